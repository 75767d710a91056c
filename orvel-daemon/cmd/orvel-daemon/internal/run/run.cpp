#include "orvel-daemon/cmd/orvel-daemon/internal/run/run.h"
#include "base/sentinel.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/run/control_commands.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/run/daemon.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/json.h"
#include "base/text.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/hostservice/hostservice.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/logging/logging.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/logging/rotating_writer.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/run/flags.h"
#include "orvel-daemon/internal/daemonprotocol/environment_type.h"
#include "orvel-daemon/internal/jsonx/jsonx.h"
#include "orvel-daemon/internal/messagechannel/limits.h"
#include "orvel-daemon/internal/sandboxruntime/sandboxruntime.h"
#include "platform/signals.h"

namespace orveldaemon::run {

const base::Error ErrSandboxCheckRequested = base::NewSentinel("sandbox check requested");

namespace {

constexpr base::Duration kMinReassemblyTimeout = std::chrono::seconds(84);

constexpr std::string_view kUsageHeader =
    "Usage:\n"
    "  orvel-daemon [options] [command]\n"
    "\n"
    "Options:\n"
    "  -v, --version  Print build version\n"
    "  -h, --help     Display help\n"
    "\n"
    "Commands:\n"
    "  version   Print build version\n"
    "  status    Show daemon status\n"
    "  stop      Stop the daemon\n"
    "\n"
    "Startup options:\n";

base::Error SetVar(config::Environment& env, std::string_view name, std::string_view value) {
  if (base::Error err = env.Set(name, value)) return base::Errorf("set {}: {}", name, err);
  return {};
}

base::Result<std::string> ReadPrivateCodeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Errorf("read private code file {}: {}", base::Quote(path), base::ErrnoError("open", errno));
  constexpr size_t kMaxPrivateCodeFileBytes = 64 * 1024;
  std::string data;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::Error err = base::ErrnoError("read", errno);
      ::close(fd);
      return base::Errorf("read private code file {}: {}", base::Quote(path), err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxPrivateCodeFileBytes) {
      ::close(fd);
      return base::Errorf("private code file {} is larger than {} bytes", base::Quote(path), kMaxPrivateCodeFileBytes);
    }
  }
  ::close(fd);
  std::string code(base::TrimUnicodeSpace(data));
  if (code.empty()) return base::Errorf("private code file {} is empty", base::Quote(path));
  return code;
}

SandboxCheckResult PlatformSandboxCheck(const base::Context& ctx) {
  sandboxruntime::CheckResult c = sandboxruntime::Check(ctx);
  return SandboxCheckResult{c.ready, c.backend, c.bwrap, c.error_code, c.error, c.detail};
}

base::Writer& StdoutWriter() {
  static base::FdWriter w(STDOUT_FILENO);
  return w;
}

}  // namespace

base::Error ValidateReassemblyTimeout(base::Duration d) {
  if (d < kMinReassemblyTimeout) {
    return base::NewError(fmt::format(
        "fragment reassembly timeout {} is below minimum {} required by the gateway logical send budget",
        base::FormatDuration(d), base::FormatDuration(kMinReassemblyTimeout)));
  }
  return {};
}

base::Result<config::Config> LoadConfigWithOutput(const std::vector<std::string>& args, base::Writer& output,
                                                  config::Environment& env) {
  config::Config cfg = config::FromEnv(env);
  cfg.version = std::string(kVersion);

  bool check_sandbox = false;
  std::string private_code;
  std::string private_code_file;
  std::string account_id = cfg.account_id;
  int64_t port = cfg.control_port;
  std::string handshake_url = cfg.handshake_url;
  std::string velmora_url = cfg.velmora_url;
  std::string tunnel_http_base = cfg.tunnel_http_base;
  std::string env_flag = cfg.env_flag;
  std::string environment_type = cfg.environment_type;
  std::string orvel_dir = cfg.orvel_dir;
  std::string log_dir;
  std::string log_file = cfg.log_file;
  std::string hardware_did;
  std::string device_id_file = cfg.device_id_file;
  base::Duration health_interval = cfg.health_interval;
  base::Duration reassembly_timeout = cfg.reassembly_timeout;
  int64_t max_inflight_groups = cfg.max_inflight_groups;
  int64_t max_reassembly_bytes = cfg.max_reassembly_bytes;
  int64_t max_inflight_fragment_sends = cfg.max_inflight_fragment_sends;

  FlagSet fs("orvel-daemon", output);
  fs.Bool("check-sandbox", &check_sandbox, "check the platform sandbox and print JSON");
  fs.String("private-code", &private_code, "Orvel PAT presented to Velmora (env: ORVEL_DAEMON_PRIVATE_CODE)");
  fs.String("private-code-file", &private_code_file,
            "read the Orvel PAT from this file; keeps it out of the process list");
  fs.String("account-id", &account_id, "Orvel account ID (env: ORVEL_ACCOUNT_ID)");
  fs.Int("port", &port, "local control RPC port; 0 lets the OS choose");
  fs.String("handshake-url", &handshake_url, "override HTTP handshake origin");
  fs.String("velmora-url", &velmora_url, "override Velmora websocket origin");
  fs.String("tunnel-http-base", &tunnel_http_base,
            "override daemon tunnel HTTP origin (env: ORVEL_DAEMON_TUNNEL_HTTP_BASE)");
  fs.String("env", &env_flag, "non-production Orvel environment (PPE/VORN)");
  fs.String("environment-type", &environment_type, "daemon host category (env: ORVEL_DAEMON_ENVIRONMENT_TYPE)");
  fs.String("orvel-dir", &orvel_dir, "local Orvel root reported with system information");
  fs.String("log-dir", &log_dir,
            "default root for logs/orvel-daemon/orvel-daemon.log; used only when --log-file and "
            "ORVEL_DAEMON_LOG_FILE are empty");
  fs.String("log-file", &log_file,
            "write logs to this file and retain rotated archives (env: ORVEL_DAEMON_LOG_FILE)");
  fs.String("hardware-did", &hardware_did, "stable hardware DID (env: ORVEL_HARDWARE_DID)");
  fs.String("device-id-file", &device_id_file,
            "stable device identity file; empty uses ~/.orvel/desktop/device.json");
  fs.Duration("health-interval", &health_interval, "health heartbeat interval (e.g. 10s)");
  fs.Duration("reassembly-timeout", &reassembly_timeout, "fragment reassembly timeout");
  fs.Int("max-inflight-groups", &max_inflight_groups, "maximum in-flight fragment groups");
  fs.Int("max-reassembly-bytes", &max_reassembly_bytes,
         "process fragment reassembly and decoded-message byte budget");
  fs.Int("max-inflight-fragment-sends", &max_inflight_fragment_sends,
         "maximum large fragment groups encoding, queued, or sending");
  fs.SetUsage([&] {
    (void)output.Write(kUsageHeader);
    fs.PrintDefaults();
  });

  std::vector<std::string> options(args.begin() + (args.empty() ? 0 : 1), args.end());
  BASE_RETURN_IF_ERROR(fs.Parse(options));
  if (check_sandbox) return ErrSandboxCheckRequested;

  BASE_TRY(cfg.require_sandbox, config::RequireSandboxFromEnv(env));

  const bool hardware_did_given = fs.Visited("hardware-did");
  const bool account_id_given = fs.Visited("account-id");
  const bool environment_type_given = fs.Visited("environment-type");
  const bool log_file_given = fs.Visited("log-file");
  const bool health_interval_given = fs.Visited("health-interval");

  if (!private_code.empty()) {
    cfg.private_code = private_code;
  } else if (!private_code_file.empty()) {
    BASE_TRY(cfg.private_code, ReadPrivateCodeFile(private_code_file));
  }
  if (!cfg.private_code.empty()) BASE_RETURN_IF_ERROR(SetVar(env, "ORVEL_API_TOKEN", cfg.private_code));
  if (account_id_given) {
    cfg.account_id = account_id;
    BASE_RETURN_IF_ERROR(SetVar(env, "ORVEL_ACCOUNT_ID", account_id));
  }
  if (hardware_did_given) {
    cfg.hardware_device_id = hardware_did;
    cfg.hardware_device_id_source = "--hardware-did";
  }
  cfg.handshake_url = handshake_url;
  cfg.velmora_url = velmora_url;
  cfg.tunnel_http_base = tunnel_http_base;
  cfg.env_flag = env_flag;
  cfg.environment_type = environment_type;
  cfg.orvel_dir = orvel_dir;
  cfg.log_file = log_file;
  cfg.device_id_file = device_id_file;
  if (!log_file_given && cfg.log_file.empty() && !log_dir.empty()) {
    cfg.log_file = log_dir + "/logs/orvel-daemon/orvel-daemon.log";
  }
  cfg.control_port = port;
  cfg.health_interval = health_interval;
  cfg.reassembly_timeout = reassembly_timeout;
  cfg.max_inflight_groups = max_inflight_groups;
  cfg.max_reassembly_bytes = max_reassembly_bytes;
  cfg.max_inflight_fragment_sends = max_inflight_fragment_sends;
  cfg.health_interval_explicit = health_interval_given;

  if (cfg.control_port < 0 || cfg.control_port > 65535) return base::NewError("port must be between 0 and 65535");
  if (base::Error err = daemonprotocol::ValidateEnvironmentType(cfg.environment_type)) {
    return base::Errorf("invalid environment type: {}", err);
  }
  if (environment_type_given) {
    BASE_RETURN_IF_ERROR(SetVar(env, "ORVEL_DAEMON_ENVIRONMENT_TYPE", environment_type));
  }
  if (cfg.reassembly_timeout <= base::Duration::zero() || cfg.max_inflight_groups < 1 ||
      cfg.max_reassembly_bytes < 1) {
    return base::NewError("fragment reassembly timeout, group limit, and byte budget must be positive");
  }
  BASE_RETURN_IF_ERROR(ValidateReassemblyTimeout(cfg.reassembly_timeout));
  if (base::Error err = messagechannel::Validate(cfg.message_channel_limits)) {
    return base::Errorf("invalid message channel limits: {}", err);
  }
  if (cfg.max_reassembly_bytes < cfg.message_channel_limits.max_message_bytes) {
    return base::NewError(fmt::format("fragment reassembly byte budget {} is below maximum message bytes {}",
                                      cfg.max_reassembly_bytes, cfg.message_channel_limits.max_message_bytes));
  }
  if (cfg.max_inflight_fragment_sends < 1) return base::NewError("maximum in-flight fragment sends must be positive");
  // The health ticker needs a positive period.
  if (cfg.health_interval <= base::Duration::zero()) {
    return base::NewError(
        fmt::format("health interval {} must be positive", base::FormatDuration(cfg.health_interval)));
  }
  return cfg;
}

int WriteSandboxCheck(const base::Context& ctx, base::Writer& output, base::Writer& err,
                      const SandboxCheckFunc& check) {
  SandboxCheckResult r = check(ctx);
  base::ordered_json j;
  j["ready"] = r.ready;
  j["backend"] = r.backend;
  if (!r.bwrap.empty()) j["bwrap"] = r.bwrap;
  if (!r.error_code.empty()) j["errorCode"] = r.error_code;
  if (!r.error.empty()) j["error"] = r.error;
  if (!r.detail.empty()) j["detail"] = r.detail;
  base::Result<std::string> text = jsonx::Encode(j);
  if (!text.ok()) {
    (void)err.Write("orvel-daemon: encode sandbox check: " + text.error().text() + "\n");
    return kExitConfigError;
  }
  (void)output.Write(*text + "\n");
  return r.ready ? kExitOK : kExitSandboxNotReady;
}

int RunAfterConfigValidation(const std::vector<std::string>& args, const Runtime& rt) {
  base::Result<config::Config> cfg = LoadConfigWithOutput(args, *rt.err, *rt.env);
  if (!cfg.ok()) {
    if (cfg.error() == ErrSandboxCheckRequested) {
      return WriteSandboxCheck(base::Context::Background(), *rt.out, *rt.err, rt.check_sandbox);
    }
    if (cfg.error() == ErrHelp) return kExitOK;
    (void)rt.err->Write("orvel-daemon: " + cfg.error().text() + "\n");
    return kExitConfigError;
  }
  if (cfg->log_file.empty()) return rt.run_configured(rt.check_sandbox, *cfg);

  base::Result<std::shared_ptr<logging::RotatingWriter>> file =
      logging::RotatingWriter::Open(logging::DaemonRotation(cfg->log_file));
  if (!file.ok()) {
    (void)rt.err->Write("orvel-daemon: configure log file: " + file.error().text() + "\n");
    return kExitConfigError;
  }
  auto fanout = std::make_shared<logging::MultiWriter>(
      std::vector<std::shared_ptr<base::Writer>>{logging::Unowned(*rt.err), *file});
  std::shared_ptr<logging::Logger> previous = logging::DefaultLogger();
  logging::SetDefaultLogger(logging::NewWriter(fanout));
  int status = rt.run_configured(rt.check_sandbox, *cfg);
  logging::SetDefaultLogger(previous);
  (void)(*file)->Close();
  return status;
}

int Run(const std::vector<std::string>& args, const Runtime& rt) {
  if (args.size() >= 2) {
    const std::string& cmd = args[1];
    std::vector<std::string> rest(args.begin() + 2, args.end());
    if (cmd == "-v" || cmd == "--version" || cmd == "version") {
      (void)rt.out->Write(std::string(kVersion) + "\n");
      return kExitOK;
    }
    if (cmd == "status") return rt.status(rest, *rt.out, *rt.err);
    if (cmd == "stop") return rt.stop(rest, *rt.out, *rt.err);
    if (cmd == "service") return rt.service(rest, *rt.out, *rt.err);
  }
  return RunAfterConfigValidation(args, rt);
}

Runtime ProductionRuntime() {
  Runtime rt;
  rt.out = &StdoutWriter();
  rt.err = &base::StderrWriter();
  rt.env = &config::ProcessEnvironment();
  rt.check_sandbox = PlatformSandboxCheck;
  rt.run_configured = [](const SandboxCheckFunc& check, const config::Config& cfg) {
    return RunConfiguredDaemon(check, cfg, ProductionDaemonDeps(nullptr));
  };
  ControlDeps deps{SystemControlProcess(), ClientControlCaller()};
  config::Environment* env = rt.env;
  rt.status = [deps, env](const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
    return RunStatus(args, out, err, *env, deps);
  };
  rt.stop = [deps, env](const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
    return RunStop(args, out, err, *env, deps);
  };
  rt.service = [env](const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
    return hostservice::Run(args, out, err, *env);
  };
  return rt;
}

int Run(const std::vector<std::string>& args) {
  // The daemon takes SIGINT and SIGTERM over before any thread starts, so
  // every later thread inherits the blocked mask; the short commands keep
  // the default handlers.
  std::optional<platform::ShutdownSignals> signals;
  if (IsDaemonInvocation(args)) signals.emplace();
  Runtime rt = ProductionRuntime();
  if (signals) {
    platform::ShutdownSignals* s = &*signals;
    rt.run_configured = [s](const SandboxCheckFunc& check, const config::Config& cfg) {
      return RunConfiguredDaemon(check, cfg, ProductionDaemonDeps(s));
    };
  }
  return Run(args, rt);
}

}  // namespace orveldaemon::run
