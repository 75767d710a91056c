// Opaque stdio streams: one dedicated plugin server process per stream ID,
// its standard input and output handed to the caller as plain bytes (the
// reverse tunnels' plugin channel moves them).
//
// The manager keeps one live stream per ID, counts every stream against
// the shared instance quota, starts processes through an
// OpaqueStdioBackend, ends a stream that has been idle too long, notices a
// process that ends by itself, and cleans every stream up exactly once.
// A stream's terminal cause is claimed once; Wait reports it:
//
//   Close                  nil
//   Abort(cause)           cause (ErrStreamClosed without one)
//   idle too long          ErrStreamInactivityTimeout
//   manager Close          ErrStreamManagerClosed
//   process ended itself   ErrInstanceExited joined with its wait error
//
// A cleanup that could not be confirmed (ErrCleanupBarrierFailed) keeps the
// stream's quota place for good and is reported by Wait, Close and the
// manager's Close.
//
// Thread safety: every operation may be called from any thread; one stream
// may be read, written, touched, aborted, closed and waited for at once.
// Locks: the manager's lock before the quota's and before a stream's own;
// no lock is held while a process is started, stopped or waited for. Touch
// never waits.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "base/task.h"
#include "orvel-daemon/internal/plugin/opaque_backend.h"
#include "orvel-daemon/internal/plugin/quota.h"

namespace orveldaemon::plugin {

inline constexpr base::Duration kDefaultInactivityTimeout = std::chrono::minutes(30);
inline constexpr base::Duration kMinInactivityTimeout = std::chrono::seconds(1);
inline constexpr base::Duration kMaxInactivityTimeout = std::chrono::minutes(30);
inline constexpr base::Duration kDefaultStreamCloseTimeout = std::chrono::seconds(5);

struct StreamOpenOptions {
  base::Duration inactivity_timeout{0};  // 0: 30 minutes; else 1 s to 30 min
  // The reuse identity of a shared instance (client streams only).
  std::string target_device_id;
  std::string reuse_kind;
  std::string reuse_id;
};

// 0 → 30 minutes; 1 s to 30 min unchanged; anything else ErrInvalidStreamOptions.
base::Result<base::Duration> EffectiveInactivityTimeout(base::Duration d);

struct OpaqueStreamManagerOptions {
  std::shared_ptr<OpaqueStdioBackend> backend;  // required
  std::shared_ptr<InstanceQuota> quota;         // required
  base::Duration close_timeout{0};              // one graceful close; 0: 5 s; negative refused
  base::Clock* clock = nullptr;                 // activity times and idle timers; nullptr: the system clock
};

class OpaqueStreamManager;

// The caller's handle of one stream; copies share it. A default-made
// handle is missing: Touch and Abort do nothing, Close and Wait give
// ErrStreamNotFound.
class OpaqueStream {
 public:
  OpaqueStream() = default;
  explicit operator bool() const { return entry_ != nullptr; }

  // The process's streams (null for a missing handle). Moving bytes is not
  // activity: call Touch.
  base::ByteReader* Stdout() const;
  base::ByteWriter* Stdin() const;
  void Touch() const;
  void Abort(base::Error cause = {}) const;
  // Graceful end, then Wait's wait: ctx's error, else the cleanup error.
  base::Error Close(const base::Context& ctx) const;
  // Fires once the stream has left the manager and its cleanup is known.
  const base::DoneSignal& Done() const;
  // ctx's error when ctx ends before Done (a fired Done wins); else the
  // cleanup error; else the terminal cause.
  base::Error Wait(const base::Context& ctx) const;

 private:
  friend class OpaqueStreamManager;
  struct Entry;
  explicit OpaqueStream(std::shared_ptr<Entry> e) : entry_(std::move(e)) {}
  std::shared_ptr<Entry> entry_;
};

class OpaqueStreamManager : public std::enable_shared_from_this<OpaqueStreamManager> {
 public:
  static base::Result<std::shared_ptr<OpaqueStreamManager>> New(OpaqueStreamManagerOptions options);
  OpaqueStreamManager(const OpaqueStreamManager&) = delete;
  OpaqueStreamManager& operator=(const OpaqueStreamManager&) = delete;

  // ctx bounds the opening only.
  base::Result<OpaqueStream> Open(const base::Context& ctx, std::string_view stream_id, const StdioLaunch& launch,
                                  const StreamOpenOptions& options);
  // Stops every stream by force and waits for their cleanups within ctx;
  // then the first cleanup-barrier failure, if any.
  base::Error Close(const base::Context& ctx);

  // Streams being opened or not yet done, for diagnostics and tests.
  size_t StreamCount() const;

 private:
  struct Start;
  friend struct OpaqueStream::Entry;
  explicit OpaqueStreamManager(OpaqueStreamManagerOptions o);

  base::Result<OpaqueStream> OpenStarted(const std::string& id, const std::shared_ptr<Start>& start,
                                         const InstanceKey& key, const StdioLaunch& launch,
                                         base::Duration inactivity);
  void RecordCloseErrorLocked(const base::Error& err);
  void WatchProcess(std::shared_ptr<OpaqueStream::Entry> e);
  void WatchInactivity(std::shared_ptr<OpaqueStream::Entry> e);

  const std::shared_ptr<OpaqueStdioBackend> backend_;
  const std::shared_ptr<InstanceQuota> quota_;
  const base::Duration close_timeout_;
  base::Clock& clock_;

  mutable std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<Start>, std::less<>> starting_;
  std::map<std::string, std::shared_ptr<OpaqueStream::Entry>, std::less<>> streams_;
  base::Error close_err_;
};

}  // namespace orveldaemon::plugin
