// The raw opaque stdio backend: starts one plugin MCP server as a
// sandboxed child and hands its standard input and output to the caller as
// raw byte streams, without any MCP or JSON-RPC on top. Reverse tunnels
// relay those bytes unparsed.
//
// Each Start without a configured standard-error file opens /dev/null for
// the child and closes it again once the child has been spawned.
//
// Thread safety: the backend is immutable, so Start may run concurrently;
// the processes it returns may be read, written, waited for, closed and
// aborted from several threads at once.
#pragma once

#include <memory>
#include <optional>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "orvel-daemon/internal/plugin/plugin.h"
#include "orvel-daemon/internal/subprocess/stdio.h"

namespace orveldaemon::plugin {

// One running child with raw standard streams.
class OpaqueStdioProcess {
 public:
  virtual ~OpaqueStdioProcess() = default;
  // Forced stop now; the first cause counts. Never fails.
  virtual void Abort(base::Error cause) = 0;
  // Graceful stop within ctx (then forced): the wait result, or ctx's
  // error when ctx ended first and the process had not finished.
  virtual base::Error Close(const base::Context& ctx) = 0;
  virtual base::ByteWriter* Stdin() = 0;
  virtual base::ByteReader* Stdout() = 0;
  // Waits until the process and its streams are finished. The exit code
  // is not an error.
  virtual base::Error Wait(const base::Context& ctx) = 0;
};

class OpaqueStdioBackend {
 public:
  virtual ~OpaqueStdioBackend() = default;
  // ctx bounds the start only; the child outlives it.
  virtual base::Result<std::shared_ptr<OpaqueStdioProcess>> Start(const base::Context& ctx, const InstanceKey& key,
                                                                  const StdioLaunch& launch) = 0;
};

struct RawOpaqueStdioBackendOptions {
  base::Duration close_grace{0};  // 0: the supervisor's default (5 s); negative refused
  std::optional<subprocess::FileRef> stderr_file;  // nullopt: /dev/null per start; never closed here
};

class RawOpaqueStdioBackend final : public OpaqueStdioBackend {
 public:
  static base::Result<std::shared_ptr<RawOpaqueStdioBackend>> New(RawOpaqueStdioBackendOptions options);
  base::Result<std::shared_ptr<OpaqueStdioProcess>> Start(const base::Context& ctx, const InstanceKey& key,
                                                          const StdioLaunch& launch) override;

 private:
  explicit RawOpaqueStdioBackend(RawOpaqueStdioBackendOptions o) : options_(std::move(o)) {}
  const RawOpaqueStdioBackendOptions options_;
};

}  // namespace orveldaemon::plugin
