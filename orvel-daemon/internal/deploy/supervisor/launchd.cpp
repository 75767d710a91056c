// The launchd back end: a property list in ~/Library/LaunchAgents and
// launchctl in the user's GUI login domain.
#include <charconv>

#include "base/text.h"
#include "orvel-daemon/internal/deploy/supervisor/internal.h"
#include "orvel-daemon/internal/deploy/supervisor/supervisor.h"

namespace orveldaemon::deploy::supervisor {

namespace {

bool XmlAllowed(char32_t r) {
  return r == 0x9 || r == 0xA || r == 0xD || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

std::string XmlEscape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t w = 0;
    char32_t r = base::DecodeRune(s, i, &w);
    bool invalid = r == 0xFFFD && w == 1;
    switch (r) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default:
        if (invalid || !XmlAllowed(r))
          base::AppendRune(out, 0xFFFD);
        else
          out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

void Key(std::string& out, std::string_view indent, std::string_view name) {
  out += indent;
  out += "<key>" + XmlEscape(name) + "</key>\n";
}
void String(std::string& out, std::string_view indent, std::string_view text) {
  out += indent;
  out += "<string>" + XmlEscape(text) + "</string>\n";
}

class Launchd final : public Supervisor {
 public:
  Launchd(internal::Resolved r, std::string launchctl) : r_(std::move(r)), launchctl_(std::move(launchctl)) {
    domain_ = "gui/" + r_.uid;
    target_ = domain_ + "/" + r_.service.name;
    path_ = internal::CleanPath(r_.home + "/Library/LaunchAgents/" + r_.service.name + ".plist");
  }

  std::string Definition() const override { return RenderPlist(r_.service); }
  Kind GetKind() const override { return Kind(kLaunchd); }

  base::Error Install(const base::Context&) override {
    if (base::Error e = internal::CreateLogFile(r_.service.log_file)) return e;
    return WriteAtomically(path_, Definition());
  }

  base::Error Restart(const base::Context& ctx) override {
    auto def = internal::ReadIfExists(path_);
    if (!def.ok()) return def.error();
    if (!def->has_value())
      return base::Errorf("supervisor: launchd definition {} does not exist, so the job cannot be restarted from it",
                          path_);
    (void)Bootout(ctx);
    return Launchctl(ctx, {"bootstrap", domain_, path_});
  }

  base::Error Start(const base::Context& ctx) override {
    (void)Launchctl(ctx, {"bootstrap", domain_, path_});
    return Launchctl(ctx, {"kickstart", target_});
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
    base::Error err = Launchctl(ctx, {"print", target_}, &out);
    if (!err) {
      st->pid = PidFromPrint(out);
      st->running = st->pid > 0;
      return {};
    }
    if (!internal::Answered(ctx, err)) return err;
    if (base::Error d = Launchctl(ctx, {"print", domain_}))
      return base::Errorf("supervisor: launchd domain {} is not reachable: {}", domain_, d);
    return {};
  }

  base::Error Uninstall(const base::Context& ctx) override {
    if (base::Error e = Bootout(ctx))
      return base::Errorf("{} (the definition {} was kept because the service may still be running)", e, path_);
    return internal::RemoveIfExists(path_);
  }

 private:
  base::Error Launchctl(const base::Context& ctx, std::vector<std::string> args, std::string* output = nullptr) {
    std::string ignored;
    return r_.runner->Run(ctx, launchctl_, args, output ? output : &ignored);
  }

  base::Error Bootout(const base::Context& ctx) {
    base::Error err = Launchctl(ctx, {"bootout", target_});
    if (!err) return {};
    if (internal::Answered(ctx, err)) {
      base::Error print = Launchctl(ctx, {"print", target_});
      if (print && internal::Answered(ctx, print)) return {};
    }
    return err;
  }

  internal::Resolved r_;
  std::string launchctl_, domain_, target_, path_;
};

}  // namespace

std::string RenderPlist(const Service& s) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  const std::string_view top = "  ", inner = "    ";
  Key(out, top, "Label");
  String(out, top, s.name);
  Key(out, top, "ProgramArguments");
  out += "  <array>\n";
  String(out, inner, s.program);
  for (const auto& a : s.args) String(out, inner, a);
  out += "  </array>\n";
  Key(out, top, "RunAtLoad");
  out += "  <true/>\n";
  Key(out, top, "KeepAlive");
  out += "  <true/>\n";
  if (!s.working_dir.empty()) {
    Key(out, top, "WorkingDirectory");
    String(out, top, s.working_dir);
  }
  if (!s.log_file.empty()) {
    Key(out, top, "StandardOutPath");
    String(out, top, s.log_file);
    Key(out, top, "StandardErrorPath");
    String(out, top, s.log_file);
  }
  if (!s.env.empty()) {
    Key(out, top, "EnvironmentVariables");
    out += "  <dict>\n";
    for (const auto& [name, value] : s.env) {  // byte order
      Key(out, inner, name);
      String(out, inner, value);
    }
    out += "  </dict>\n";
  }
  out += "</dict>\n</plist>\n";
  return out;
}

int64_t PidFromPrint(std::string_view output) {
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    std::string_view line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.size() >= 2 && line[0] == '\t' && line[1] != '\t') {
      size_t eq = line.find('=');
      if (eq != std::string_view::npos && base::TrimSpace(line.substr(0, eq)) == "pid") {
        std::string_view v = base::TrimSpace(line.substr(eq + 1));
        int64_t pid = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), pid);
        if (!v.empty() && ec == std::errc() && p == v.data() + v.size() && pid > 0) return pid;
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return 0;
}

base::Result<std::unique_ptr<Supervisor>> NewLaunchd(const Service& s, const Options& o, std::string launchctl) {
  auto r = internal::Resolve(s, o, "a launchd agent needs a GUI login session, which root (uid 0) does not have");
  if (!r.ok()) return r.error();
  return std::unique_ptr<Supervisor>(new Launchd(std::move(*r), std::move(launchctl)));
}

}  // namespace orveldaemon::deploy::supervisor
