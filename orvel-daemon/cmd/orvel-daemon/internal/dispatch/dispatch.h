// The daemon's one router for gateway JSON-RPC messages: it resolves the
// answers to the daemon's own requests, checks the target device of
// directed requests, runs the registered handler of each inbound request
// or notification in a task of its own and sends the answer back on the
// sender that delivered the request (with a small error in its place when
// the answer does not fit the channel).
//
// Thread safety: every method may be called from any thread; the lock is
// never held while a handler, a sender or a callback runs.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/jsonrpc/jsonrpc.h"

namespace orveldaemon::dispatch {

// One JSON-RPC 2.0 message; numbers stay as their source text, so ids
// and codes go back digit for digit.
using Message = jsonrpc::Message;
using Value = jsonrpc::Value;

// The connection's way out. Send must tolerate concurrent use.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual base::Error Send(const base::Context& ctx, const Message& msg) = 0;
};

// A JSON-RPC error a handler returns to give its own code and data.
class ExtensionError : public base::ErrorNode {
 public:
  ExtensionError(int64_t code, std::string message, std::optional<Value> data = std::nullopt);
  int64_t code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::optional<Value>& data() const { return data_; }

 private:
  int64_t code_;
  std::string message_;
  std::optional<Value> data_;
};

// A remote JSON-RPC error answer: "JSON-RPC error code=<code> <message>".
class RemoteError : public base::ErrorNode {
 public:
  RemoteError(int64_t code, std::string msg, std::optional<Value> data);
  int64_t code() const { return code_; }
  const std::string& msg() const { return msg_; }
  const std::optional<Value>& data() const { return data_; }

 private:
  int64_t code_;
  std::string msg_;
  std::optional<Value> data_;
};

// Result value (null for none) or error.
using ExtensionHandler = std::function<base::Result<Value>(const base::Context&, const Message&)>;

// The order key of an inbound message: messages of one method with the
// same key are handed to the handler one at a time, in arrival order;
// nullopt leaves the message to run on its own. Given the frame source and
// the message.
using OrderKeyFunc = std::function<std::optional<std::string>(const std::string& source, const Message& msg)>;

struct ExtensionOptions {
  // Sent in place of an answer that does not fit the channel.
  std::shared_ptr<ExtensionError> response_too_large;
  // Empty: every message in a task of its own.
  OrderKeyFunc order_key;
};

class TargetDeviceValidator {
 public:
  explicit TargetDeviceValidator(std::string hardware_device_id = "") : id_(std::move(hardware_device_id)) {}
  // "" (accepted), "unavailable", "mismatch" or "invalid".
  std::string Verdict(const Value& target) const;

 private:
  std::string id_;
};

// Context values.
std::optional<std::string> FrameSourceFromContext(const base::Context& ctx);
base::Context WithResponseBudget(const base::Context& ctx, int64_t max_bytes);
std::optional<int64_t> ResponseBudgetFromContext(const base::Context& ctx);
// A request's return route rides on its context as
// messagechannel::WithReturnRoute puts it there; read it back with
// messagechannel::ReturnRouteFromContext.

using ResolveFunc = std::function<base::Error(const Value& result)>;

class Dispatcher {
 public:
  Dispatcher();
  void RegisterExtension(const std::string& method, ExtensionHandler handler);
  void RegisterExtensionWithOptions(const std::string& method, ExtensionHandler handler, ExtensionOptions options);
  void SetTargetDeviceValidator(std::shared_ptr<TargetDeviceValidator> validator);
  void SetSender(std::shared_ptr<Sender> sender);

  void EnqueueFrameFromSource(const base::Context& ctx, const std::string& source, const Message* msg);
  void EnqueueFrame(const base::Context& ctx, const Message* msg) { EnqueueFrameFromSource(ctx, "", msg); }
  void HandleFrame(const base::Context& ctx, const Message& msg);

  base::Error SendRequest(const base::Context& ctx, const std::string& method,
                          const std::optional<Value>& params, base::Duration timeout,
                          Value* out);
  base::Error SendRequestWithResolve(const base::Context& ctx, const std::string& method,
                                     const std::optional<Value>& params, base::Duration timeout,
                                     Value* out, ResolveFunc resolve);
  base::Error SendNotification(const base::Context& ctx, const std::string& method,
                               const std::optional<Value>& params);
  void RejectAllPending(const base::Error& err);

  size_t PendingCount();

 private:
  struct Waiter;
  struct Registration {
    ExtensionHandler handler;
    ExtensionOptions options;
  };
  void Handle(const base::Context& ctx, const Message& msg, const std::shared_ptr<Sender>& sender);
  void Resolve(const Message& msg);
  void Respond(const base::Context& ctx, const std::shared_ptr<Sender>& sender, const Message& response,
               const std::shared_ptr<ExtensionError>& too_large);

  std::mutex mu_;
  std::shared_ptr<Sender> sender_;
  std::map<std::string, std::shared_ptr<Waiter>> pending_;
  // Shared with the tasks that run them: a lookup takes a reference, not a
  // copy of the handler.
  std::map<std::string, std::shared_ptr<const Registration>, std::less<>> extensions_;
  // Messages waiting for their turn, by method and order key; a key is
  // there while its one runner task drains it. Shared with the runners,
  // which may finish after the dispatcher.
  struct OrderedQueues {
    std::mutex mu;
    std::map<std::string, std::deque<std::function<void()>>> queues;
  };
  const std::shared_ptr<OrderedQueues> ordered_ = std::make_shared<OrderedQueues>();
  std::atomic<uint64_t> seq_{0};
  std::shared_ptr<TargetDeviceValidator> target_;
};

}  // namespace orveldaemon::dispatch
