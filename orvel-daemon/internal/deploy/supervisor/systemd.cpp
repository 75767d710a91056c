// The systemd user back end: a unit in the user's systemd configuration,
// driven with `systemctl --user`. The captured environment (credentials
// among it) lives in its own 0600 file in a 0700 directory under
// ~/.orvel/daemon, named by EnvironmentFile=, so the unit (which
// `systemctl --user cat` prints) holds no value of it.
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "base/io.h"
#include "base/text.h"
#include "orvel-daemon/internal/deploy/supervisor/internal.h"
#include "orvel-daemon/internal/deploy/supervisor/supervisor.h"

namespace orveldaemon::deploy::supervisor {

namespace {

// Specifiers ("%") are expanded in every unit setting; "$" in command lines.
std::string Specifiers(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

std::string ExecWord(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

std::string Field(std::string_view out, std::string_view key) {
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    std::string_view line = out.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == '=')
      return std::string(base::TrimSpace(line.substr(key.size() + 1)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return "";
}

class SystemdUser final : public Supervisor {
 public:
  SystemdUser(internal::Resolved r, std::string config_dir, std::string systemctl)
      : r_(std::move(r)), systemctl_(std::move(systemctl)) {
    unit_ = r_.service.name + ".service";
    path_ = internal::CleanPath(config_dir + "/" + unit_);
    env_dir_ = internal::CleanPath(r_.home + "/.orvel/daemon/service");
    if (!r_.service.env.empty()) env_path_ = env_dir_ + "/" + r_.service.name + ".env";
  }

  std::string Definition() const override { return RenderUnit(r_.service, env_path_); }
  Kind GetKind() const override { return Kind(kSystemdUser); }

  base::Error Install(const base::Context&) override {
    if (base::Error e = internal::CreateLogFile(r_.service.log_file)) return e;
    if (!env_path_.empty()) {
      if (base::Error e = WriteAtomically(env_path_, RenderEnvironmentFile(r_.service.env), 0700)) return e;
      if (::chmod(env_dir_.c_str(), 0700) != 0)
        return base::Errorf("supervisor: create {}: {}", env_dir_, base::ErrnoError("chmod", errno));
    }
    return WriteAtomically(path_, Definition());
  }

  base::Error Restart(const base::Context& ctx) override {
    auto def = internal::ReadIfExists(path_);
    if (!def.ok()) return def.error();
    if (!def->has_value())
      return base::Errorf("supervisor: systemd unit {} does not exist, so the service cannot be restarted from it",
                          path_);
    (void)Bootout(ctx);
    return Bootstrap(ctx);
  }

  base::Error Start(const base::Context& ctx) override {
    (void)Bootstrap(ctx);
    return Systemctl(ctx, {"start", unit_});
  }

  base::Error Stop(const base::Context& ctx) override { return Bootout(ctx); }

  base::Error Status(const base::Context& ctx, State* st) override {
    *st = State{};
    auto def = internal::ReadIfExists(path_);
    if (!def.ok()) return def.error();
    if (def->has_value()) {
      st->installed = true;
      st->definition = **def;
    }
    std::string out;
    if (base::Error err = Systemctl(ctx, {"show", "-p", "MainPID,LoadState", unit_}, &out)) return Unreachable(err);
    std::string pid = Field(out, "MainPID");
    int64_t n = 0;
    auto [p, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), n);
    if (!pid.empty() && ec == std::errc() && p == pid.data() + pid.size() && n > 0) {
      st->pid = n;
      st->running = true;
    }
    return {};
  }

  base::Error Uninstall(const base::Context& ctx) override {
    if (base::Error e = Bootout(ctx))
      return base::Errorf("{} (the definition {} was kept because the service may still be running)", e, path_);
    if (base::Error e = internal::RemoveIfExists(path_)) return e;
    if (!env_path_.empty())
      if (base::Error e = internal::RemoveIfExists(env_path_)) return e;
    (void)Systemctl(ctx, {"daemon-reload"});
    return {};
  }

 private:
  base::Error Systemctl(const base::Context& ctx, std::vector<std::string> args, std::string* output = nullptr) {
    args.insert(args.begin(), "--user");
    std::string ignored;
    return r_.runner->Run(ctx, systemctl_, args, output ? output : &ignored);
  }

  static base::Error Unreachable(const base::Error& err) {
    return base::Errorf("{}: no systemd user manager is reachable: {}", ErrUnsupported, err);
  }

  base::Error Bootstrap(const base::Context& ctx) {
    if (base::Error e = Systemctl(ctx, {"daemon-reload"})) return Unreachable(e);
    return Systemctl(ctx, {"enable", "--now", unit_});
  }

  base::Error Bootout(const base::Context& ctx) {
    base::Error err = Systemctl(ctx, {"disable", "--now", unit_});
    if (!err) return {};
    if (internal::Answered(ctx, err)) {
      std::string out;
      if (!Systemctl(ctx, {"show", "-p", "MainPID,LoadState", unit_}, &out) && Field(out, "LoadState") == "not-found")
        return {};
    }
    return err;
  }

  internal::Resolved r_;
  std::string systemctl_, unit_, path_, env_dir_, env_path_;
};

}  // namespace

std::string RenderUnit(const Service& s, const std::string& env_file) {
  std::string out = "[Unit]\n";
  if (!s.description.empty()) out += "Description=" + Specifiers(s.description) + "\n";
  out += "\n[Service]\nType=simple\nExecStart=" + ExecWord(s.program);
  for (const auto& a : s.args) out += " " + ExecWord(a);
  out += "\n";
  if (!s.working_dir.empty()) out += "WorkingDirectory=" + Specifiers(s.working_dir) + "\n";
  if (!env_file.empty()) out += "EnvironmentFile=" + Specifiers(env_file) + "\n";
  if (!s.log_file.empty()) {
    out += "StandardOutput=append:" + Specifiers(s.log_file) + "\n";
    out += "StandardError=append:" + Specifiers(s.log_file) + "\n";
  }
  out += "Restart=always\n\n[Install]\nWantedBy=default.target\n";
  return out;
}

// Double-quoted values: a backslash keeps the next of \ " ` $ literal, and
// nothing else is expanded, so every value reads back as it was.
std::string RenderEnvironmentFile(const std::map<std::string, std::string>& env) {
  std::string out;
  for (const auto& [name, value] : env) {
    out += name + "=\"";
    for (char c : value) {
      if (c == '\\' || c == '"' || c == '`' || c == '$') out += '\\';
      out += c;
    }
    out += "\"\n";
  }
  return out;
}

base::Result<std::unique_ptr<Supervisor>> NewSystemdUser(const Service& s, const Options& o, std::string systemctl) {
  auto r = internal::Resolve(s, o, "the daemon must not run as root (uid 0)");
  if (!r.ok()) return r.error();
  std::string dir = o.config_dir;
  if (dir.empty()) {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    dir = (xdg != nullptr && xdg[0] == '/') ? std::string(xdg) + "/systemd/user" : r->home + "/.config/systemd/user";
  }
  return std::unique_ptr<Supervisor>(new SystemdUser(std::move(*r), std::move(dir), std::move(systemctl)));
}

}  // namespace orveldaemon::deploy::supervisor
