// The contracts between the instance coordinator and whatever starts plugin
// MCP server processes for it, and the coordinator itself.
//
// A Backend starts one server instance for a prepared launch and hands back
// a Connection that is fully connected with its tool list loaded. The
// coordinator (Manager) keeps instances keyed by a stream identifier, lets
// any number of callers share one, forwards the four hosted MCP requests
// with deduplication by request identifier, closes an instance when its
// process exits, when a request fails at transport level or returns an
// invalid result, or when it has been idle too long, and closes everything
// on Close.
//
// Thread safety: every Manager operation may be called from any thread. The
// manager lock comes before any record's request lock; no lock is held
// while a backend starts, while a connection is called or while anything is
// waited for.
#pragma once

#include <array>
#include <atomic>
#include <thread>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/task.h"
#include "orvel-daemon/internal/plugin/plugin.h"

namespace orveldaemon::plugin {

struct ToolSummary {
  std::string name;
  std::string description;
  bool operator==(const ToolSummary&) const = default;
};

// A JSON-RPC error answered by the server.
struct MessageError {
  int64_t code = 0;
  std::string message;
  std::optional<std::string> data;  // raw JSON
  bool operator==(const MessageError&) const = default;
};

// The outcome of one forwarded request: well-formed when exactly one of
// result (raw JSON) and error is present.
struct MessageResult {
  std::optional<std::string> result;
  std::optional<MessageError> error;
  bool operator==(const MessageResult&) const = default;
  // errInvalidMessageResult ("plugin: invalid backend message result")
  // wrapped with the reason, or nil.
  base::Error Validate() const;
};

// The life signs of one connection, as two queues: activity marks (one
// slot deep, a mark into a full slot is dropped; closed when the
// connection's background task ends) and the exit (at most one error
// value, then closed).
class ConnectionEvents {
 public:
  enum class Kind { kActivity, kActivityClosed, kExited, kDoneClosed, kCanceled };
  struct Event {
    Kind kind = Kind::kCanceled;
    base::Error err;  // kExited: the exit result (nil for a clean exit)
  };

  // Producer side; none of these blocks.
  void Mark();
  void Exit(base::Error err);  // delivers err once; later calls are dropped
  void CloseDone();
  void CloseActivity();

  // Consumer side: the next event of the sources still watched, done before
  // activity; kCanceled when ctx ends first. A closed source is reported
  // once; the consumer then stops watching it.
  Event Next(const base::Context& ctx, bool watch_activity, bool watch_done);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool mark_ = false;
  bool activity_closed_ = false;
  std::optional<base::Error> exit_;
  bool exit_sent_ = false;
  bool done_closed_ = false;
};

// One running server instance.
class Connection {
 public:
  virtual ~Connection() = default;
  // The connection's activity and done queues.
  virtual std::shared_ptr<ConnectionEvents> Events() = 0;
  // Stops the instance; every call returns the result of the first.
  virtual base::Error Close(const base::Context& ctx) = 0;
  // Forwards one MCP request; a server-side JSON-RPC error is a result.
  virtual base::Result<MessageResult> Message(const base::Context& ctx, std::string_view method,
                                              std::string_view params) = 0;
  // A copy of the current tool list.
  virtual std::vector<ToolSummary> Tools() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Starts one instance; on success it is connected and its tools are loaded.
  virtual base::Result<std::shared_ptr<Connection>> Start(const base::Context& ctx, const InstanceKey& key,
                                                          const StdioLaunch& launch) = 0;
};

// The canonical form of request params: one JSON value, compact, object
// members sorted by key bytes (a repeated key keeps its last value), number
// literals as written, strings re-escaped ("<", ">", "&", U+2028, U+2029 as
// \u escapes, invalid UTF-8 as U+FFFD); empty or white-space params are
// "null".
base::Result<std::string> CanonicalJSON(std::string_view params);
// SHA-256 over method, one zero byte and the canonical params; a params
// failure wraps ErrInvalidRequest.
base::Result<std::array<uint8_t, 32>> RequestFingerprint(std::string_view method, std::string_view params);

struct InstanceInfo {
  InstanceKey key;
  std::vector<ToolSummary> tools;
};

struct ManagerOptions {
  std::shared_ptr<Backend> backend;          // required
  int64_t max_instances_per_plugin_root = 0;  // 0: 100; at most 100
  base::Duration idle_timeout{0};             // 0: 30 minutes
  int64_t recent_results = 0;                 // 0: 32
  base::Duration sweep_interval{0};           // 0: half the idle time-out, at most 60 s
  base::Duration close_timeout{0};            // 0: 5 s
  base::Clock* clock = nullptr;               // nullptr: the system clock
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Starts the sweeper.
  static base::Result<std::shared_ptr<Manager>> New(ManagerOptions options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Makes sure a ready instance exists for key.stream_id; concurrent callers
  // share one start and its outcome.
  base::Error Ensure(const base::Context& ctx, const InstanceKey& key, const StdioLaunch& launch);
  // The ready instance of stream_id (empty when absent, starting or closing).
  base::Result<std::vector<InstanceInfo>> ListInstances(std::string_view stream_id);
  // Forwards one request ("initialize", "ping", "tools/list", "tools/call")
  // to the ready instance; requests with the same id and equal params share
  // one dispatch while in flight and for the last completions.
  base::Result<MessageResult> MessageConcurrent(const base::Context& ctx, std::string_view stream_id,
                                                std::string_view request_id, std::string_view method,
                                                std::string_view params);
  // Closes every instance; waits for that or for ctx (closing goes on).
  // Later calls return the joined close errors.
  base::Error Close(const base::Context& ctx);

  // Records in the table (starting, ready and closing ones), and callers
  // waiting for another caller's start: for diagnostics and tests.
  size_t InstanceCount() const;
  int StartWaiters() const { return start_waiters_.load(); }

 private:
  struct Instance;
  struct Request;
  explicit Manager(ManagerOptions options);

  base::Error RunStart(const base::Context& ctx, const std::shared_ptr<Instance>& inst,
                       const base::Context& start_ctx, const StdioLaunch& launch);
  base::Error AwaitStart(const base::Context& ctx, const std::shared_ptr<Instance>& inst);
  bool BeginClosingLocked(Instance& inst, base::Error cause);
  void RemoveLocked(const std::shared_ptr<Instance>& inst);
  void StartCleanup(std::shared_ptr<Instance> inst);
  void Cleanup(const std::shared_ptr<Instance>& inst);
  void Watch(const std::shared_ptr<Instance>& inst);
  static void Sweeper(std::weak_ptr<Manager> weak, base::Context stop, std::shared_ptr<base::Ticker> ticker,
                      std::shared_ptr<base::DoneSignal> done);
  void Sweep();
  void Touch(Instance& inst);
  void CloseAfterFailure(const std::shared_ptr<Instance>& inst, base::Error cause);
  base::Result<MessageResult> Dispatch(const base::Context& ctx, const std::shared_ptr<Instance>& inst,
                                       std::string method, std::string params);
  void Complete(Instance& inst, const std::shared_ptr<Request>& rec, const base::Result<MessageResult>& outcome);
  static base::Result<MessageResult> Await(const base::Context& ctx, const std::shared_ptr<Request>& rec);
  static base::Error ExitError(const Instance& inst);
  void FinishClose(std::vector<std::shared_ptr<Instance>> all, std::vector<std::shared_ptr<Instance>> begun);

  const std::shared_ptr<Backend> backend_;
  const int64_t limit_;
  const base::Duration idle_timeout_;
  const int64_t recent_results_;
  const base::Duration sweep_interval_;
  const base::Duration close_timeout_;
  base::Clock& clock_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Instance>, std::less<>> instances_;
  std::map<std::string, int64_t, std::less<>> root_counts_;
  bool closed_ = false;
  base::DoneSignal close_done_;
  base::Error close_err_;  // written before close_done_ fires
  // Cancelled to stop the sweeper; sweep_done_ fires when it has left.
  base::Context sweep_ctx_ = base::Context::Background();
  base::CancelFunc stop_sweep_;
  std::shared_ptr<base::DoneSignal> sweep_done_ = std::make_shared<base::DoneSignal>();
  std::atomic<std::thread::id> sweeper_thread_{};
  std::atomic<int> start_waiters_{0};
};

}  // namespace orveldaemon::plugin
