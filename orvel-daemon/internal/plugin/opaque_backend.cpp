// The raw opaque stdio backend and its processes.
#include "orvel-daemon/internal/plugin/opaque_backend.h"

#include <fcntl.h>

#include "orvel-daemon/internal/mcp/manager.h"
#include "orvel-daemon/internal/plugin/sandbox_start.h"
#include "platform/process/process.h"

namespace orveldaemon::plugin {

namespace {

// Adapts mcp::RawProcess to the opaque interface by plain forwarding. It keeps no state of its own
// beyond the shared pointer.
class OpaqueRawProcess final : public OpaqueStdioProcess {
 public:
  explicit OpaqueRawProcess(std::shared_ptr<mcp::RawProcess> p) : process_(std::move(p)) {}
  void Abort(base::Error cause) override { process_->Abort(std::move(cause)); }
  base::Error Close(const base::Context& ctx) override { return process_->Close(ctx); }
  base::ByteWriter* Stdin() override { return process_->Stdin(); }
  base::ByteReader* Stdout() override { return process_->Stdout(); }
  // Drops the first half of the raw result and returns the error half.
  base::Error Wait(const base::Context& ctx) override { return process_->Wait(ctx).second; }

 private:
  const std::shared_ptr<mcp::RawProcess> process_;
};

// Checks the key, then the launch (inside MCPSpec), then that both name the same server and plugin
// root. The stream ID serves as the process ID.
base::Result<mcp::Spec> StartSpec(const InstanceKey& key, const StdioLaunch& launch) {
  if (base::Error err = key.Validate()) return err;
  BASE_TRY(mcp::Spec spec, launch.MCPSpec(key.stream_id));
  if (launch.ServerName() != key.server_name) {
    return base::Errorf("{}: launch server does not match instance key", ErrInvalidPreparation);
  }
  if (launch.PluginRoot() != key.plugin_root) {
    return base::Errorf("{}: launch plugin root does not match instance key", ErrInvalidPreparation);
  }
  // The spec has no policy field filled by MCPSpec, so the launch's policy reaches the child
  // through this starter.
  spec.start_process = SandboxStarter(launch.SandboxPolicy());
  return spec;
}

}  // namespace

base::Result<std::shared_ptr<RawOpaqueStdioBackend>> RawOpaqueStdioBackend::New(RawOpaqueStdioBackendOptions o) {
  if (o.close_grace < base::Duration::zero()) {
    return base::Errorf("{}: close grace must not be negative", ErrInvalidStreamOptions);
  }
  return std::shared_ptr<RawOpaqueStdioBackend>(new RawOpaqueStdioBackend(std::move(o)));
}

base::Result<std::shared_ptr<OpaqueStdioProcess>> RawOpaqueStdioBackend::Start(const base::Context& ctx,
                                                                               const InstanceKey& key,
                                                                               const StdioLaunch& launch) {
  // Two references on purpose: sink is what the child gets, while opened is set just for a null
  // device opened here. A configured file therefore stays open after release().
  subprocess::FileRef sink;
  subprocess::FileRef opened;  // the null device of this start, closed on every way out
  if (options_.stderr_file) {
    sink = *options_.stderr_file;
  } else {
    auto null = platform::process::OpenFile("/dev/null", O_WRONLY);
    if (!null.ok()) return base::Errorf("plugin: open opaque stderr sink: {}", null.error());
    sink = opened = *null;
  }
  auto release = [&opened] {
    // Closed explicitly: layers below may still hold the reference, but
    // the child has its own copy once spawned.
    if (opened) (void)opened->Close();
  };
  // From here on the null device may be open, so a failure has to call release() before returning.
  auto spec = StartSpec(key, launch);
  if (!spec.ok()) {
    release();
    return spec.error();
  }
  spec->stderr_file = sink;
  auto process = mcp::StartRawProcess(ctx, *spec, {options_.close_grace});
  // Runs before the result is looked at, so a failed spawn closes the null device as well.
  release();
  if (!process.ok()) return process.error();
  return std::shared_ptr<OpaqueStdioProcess>(std::make_shared<OpaqueRawProcess>(std::move(*process)));
}

}  // namespace orveldaemon::plugin
