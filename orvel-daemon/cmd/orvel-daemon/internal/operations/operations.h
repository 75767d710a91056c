// The remote operations service: the gateway methods with which a remote
// agent reads, writes and edits files, uploads a file to the service,
// installs a package and runs shell commands on this machine. It decodes and checks each request, binds the file commands to
// the requested path and shapes their results, and hands shell commands to
// the sandboxed shell executor.
//
// The start-up builds one Service and registers it with the dispatcher
// before the first gateway connection; the dispatcher runs every request in
// a task of its own.
//
// Thread safety: a Service is read-only after construction; every file
// request builds its own fsops::Commands.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/dispatch/dispatch.h"
#include "orvel-daemon/internal/packageinstall/packageinstall.h"
#include "orvel-daemon/internal/shellexec/shellexec.h"
#include "orvel-daemon/internal/upload/upload.h"

namespace orveldaemon::operations {

// What runs shell commands: the daemon's sandboxed executor, or a
// recording one in tests.
class ShellExecutor {
 public:
  virtual ~ShellExecutor() = default;
  virtual shellexec::ExecResult Exec(const base::Context& ctx, const shellexec::ExecRequest& req) = 0;
};

// The executor over a SandboxExecutor.
std::shared_ptr<ShellExecutor> WrapSandboxExecutor(std::shared_ptr<shellexec::SandboxExecutor> executor);

// A SandboxExecutor over the given shell resolver and environment provider
// whose default writable roots are the default workspace.
std::shared_ptr<shellexec::SandboxExecutor> NewShellExecutorWithEnvProvider(
    std::shared_ptr<shellenv::ShellResolver> resolver, std::shared_ptr<shellexec::EnvProvider> env_provider);

// One step of a shell request that ended before or instead of running.
struct ExecLogEvent {
  std::string phase;  // "skipped" or "failed"
  std::string cwd;
  base::Duration duration{};
  std::string exit_code;
  std::string system_error;
  base::Error cause;
};

// The start-up's preparation log: a "warn" record "daemon shell command
// preparation failed" for every event with a system error or a cause.
void LogShellPreparation(const ExecLogEvent& event);

// What sends files to the upload API: the upload client, or a scripted
// one in tests.
using FileUploader = std::function<base::Result<upload::Result>(const base::Context&, const upload::Request&)>;
FileUploader WrapUploadClient(std::shared_ptr<upload::Client> client);

// What installs packages: the package installer, or a scripted one.
using PackageInstaller =
    std::function<base::Result<packageinstall::Result>(const base::Context&, const packageinstall::Request&)>;
PackageInstaller WrapInstaller(std::shared_ptr<packageinstall::Installer> installer);

struct ServiceConfig {
  std::shared_ptr<ShellExecutor> executor;  // required
  std::function<void(const ExecLogEvent&)> shell_exec_preparation_log;
  FileUploader uploader;              // null: fs/uploadfile answers "file uploader is unavailable"
  int64_t max_upload_file_bytes = 0;  // <= 0: 100 MiB
  PackageInstaller installer;         // null: package/install answers "package installer is unavailable"
  // The user's home directory: its secrets (and everything below ~/.orvel
  // for writes) are refused to the file methods. Empty: $HOME.
  std::string home_dir;
  // The current session token, masked in shell output. Null: the process
  // variable ORVEL_API_TOKEN at every command.
  std::function<std::string()> session_token;
};

class Service {
 public:
  explicit Service(ServiceConfig cfg);

  base::Result<dispatch::Value> ReadFile(const base::Context& ctx, const dispatch::Message& msg) const;
  base::Result<dispatch::Value> WriteFile(const base::Context& ctx, const dispatch::Message& msg) const;
  base::Result<dispatch::Value> EditFile(const base::Context& ctx, const dispatch::Message& msg) const;
  base::Result<dispatch::Value> UploadFile(const base::Context& ctx, const dispatch::Message& msg) const;
  base::Result<dispatch::Value> InstallPackage(const base::Context& ctx, const dispatch::Message& msg) const;
  base::Result<dispatch::Value> ShellExec(const base::Context& ctx, const dispatch::Message& msg) const;

  int64_t max_upload_file_bytes() const { return cfg_.max_upload_file_bytes; }

 private:
  ServiceConfig cfg_;
};

// "operations: nil shell executor" without an executor.
base::Result<std::shared_ptr<Service>> NewWithShellExecutor(ServiceConfig cfg);

// Registers fs/readfile, fs/writefile, fs/editfile, fs/uploadfile,
// package/install and shell/exec, in this order, with empty options.
base::Error Register(const std::shared_ptr<Service>& service, dispatch::Dispatcher* dispatcher);

}  // namespace orveldaemon::operations
