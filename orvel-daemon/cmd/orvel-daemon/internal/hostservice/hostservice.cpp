#include "orvel-daemon/cmd/orvel-daemon/internal/hostservice/hostservice.h"

#include "base/text.h"

namespace orveldaemon::hostservice {

namespace {

constexpr std::string_view kUsage = "usage: orvel-daemon service <install|restart|uninstall>\n";

void Print(base::Writer& w, std::string_view text) { (void)w.Write(text); }

}  // namespace

supervisor::Service ServiceForHome(const std::string& home, const config::Environment* env) {
  supervisor::Service s;
  s.name = "ai.orvel.daemon";
  s.description = "Orvel daemon";
  s.program = home + "/.orvel/daemon/bin/orvel-daemon";
  s.log_file = home + "/.orvel/daemon/daemon.log";
  if (env != nullptr) {
    s.env["HOME"] = home;
    for (std::string_view name : kCapturedNames)
      if (auto v = env->Lookup(name)) s.env[std::string(name)] = *v;
  }
  return s;
}

int Run(const std::vector<std::string>& args, base::Writer& out, base::Writer& err, const config::Environment& env,
        const ManagerFactory& new_manager) {
  if (args.size() != 1) {
    Print(err, kUsage);
    return 2;
  }
  const std::string& cmd = args[0];
  if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    Print(out, kUsage);
    return 0;
  }
  if (cmd != "install" && cmd != "restart" && cmd != "uninstall") {
    Print(err, "orvel-daemon service: unknown command " + base::Quote(cmd) + "\n");
    Print(err, kUsage);
    return 2;
  }
  auto home = env.HomeDir();
  if (!home.ok()) {
    Print(err, "orvel-daemon service " + cmd + ": resolve home directory: " + home.error().text() + "\n");
    return 1;
  }
  supervisor::Service s = ServiceForHome(*home, cmd == "install" ? &env : nullptr);
  if (cmd == "install") {
    auto it = s.env.find("ORVEL_DAEMON_PRIVATE_CODE");
    if (it == s.env.end() || it->second.empty()) {
      Print(err, "orvel-daemon service install: ORVEL_DAEMON_PRIVATE_CODE is not set\n");
      return 2;
    }
  }
  supervisor::Options o;
  o.home_dir = *home;
  // Where the systemd user manager looks for units (launchd ignores it).
  if (auto xdg = env.Lookup("XDG_CONFIG_HOME"); xdg && xdg->starts_with("/")) o.config_dir = *xdg + "/systemd/user";
  auto m = new_manager(s, o);
  if (!m.ok()) {
    Print(err, "orvel-daemon service " + cmd + ": " + m.error().text() + "\n");
    bool refused = base::Is(m.error(), supervisor::ErrInvalidService) || base::Is(m.error(), supervisor::ErrUnsupported);
    return refused ? 2 : 1;
  }
  const base::Context ctx = base::Context::Background();
  base::Error e;
  if (cmd == "install") {
    e = (*m)->Install(ctx);
    if (!e) e = (*m)->Restart(ctx);
  } else if (cmd == "restart") {
    e = (*m)->Restart(ctx);
  } else {
    e = (*m)->Uninstall(ctx);
  }
  if (e) {
    Print(err, "orvel-daemon service " + cmd + ": " + e.text() + "\n");
    return 1;
  }
  Print(out, "orvel-daemon service " + cmd + ": success\n");
  return 0;
}

int Run(const std::vector<std::string>& args, base::Writer& out, base::Writer& err, const config::Environment& env) {
  return Run(args, out, err, env, [](const supervisor::Service& s, const supervisor::Options& o) {
    return supervisor::New(s, o);
  });
}

}  // namespace orveldaemon::hostservice
