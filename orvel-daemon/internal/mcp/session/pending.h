// The registry of the requests in flight on one MCP connection, and the
// tracking connection that stands between the MCP client library and the
// line transport.
//
// `PendingTransport` wraps one transport. Its connection routes every
// write: an explicit cancellation attempt or a tracked call found among the
// writer's context values goes through their hooks; an ordinary request is
// registered by id (a duplicate is refused and closes the connection) and
// leaves the registry by its response, a failed write, its context ending
// or the registry closing, retired exactly once in every case; anything
// else is written as it comes. Every response read is matched against the
// registry, every message read passes the optional validator, and any read
// failure other than the reader's own context ending, an uncertain write, a
// rejected message or a failed registration closes the registry for good.
//
// `ConnectClient` connects the library's client over such a transport and
// owns the transport until the connect has succeeded: every failure closes
// it, and a connect whose context ends first closes the transport (which
// makes the library's connect return) and still waits for it.
//
// Locks: a tracked call takes its own lock before the registry's; the
// registry never takes a tracked call's lock and calls its hooks outside
// its own, except the atomic claim by a response.
//
// Thread safety: every type here is safe for concurrent use.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-daemon/internal/mcp/sdk/client.h"
#include "orvel-daemon/internal/mcp/sdk/jsonrpc.h"
#include "orvel-daemon/internal/mcp/transport/transport.h"

namespace orveldaemon::mcp::session {

// The library's "connection closed".
extern const base::Error& ErrConnectionClosed;
// "mcp session: incoming message rejected"
extern const base::Error ErrIncomingRejected;
// "mcp session: physical request ID is already outstanding"
extern const base::Error ErrDuplicatePhysicalCallID;
// "mcp session: pending invocation must write a JSON-RPC call"
extern const base::Error ErrPendingRequiresCall;

class Calls;

// What the tracking connection needs of a tracked call.
class TrackedCall {
 public:
  virtual ~TrackedCall() = default;
  // The library's own cancellation notice for this call, to be swallowed.
  virtual bool ShouldSuppressAutoCancellation(const sdk::Message& msg) = 0;
  // Registers the request (Calls::Add) before it is written.
  virtual base::Error BeginPhysicalCall(Calls& calls, const sdk::Message& msg) = 0;
  // The context that governs the physical write.
  virtual base::Context PhysicalContext() = 0;
  // After the write; true keeps an already claimed response for the
  // library by hiding the write's error.
  virtual bool FinishPhysicalWrite(const transport::WriteResult& result) = 0;
  // A response with the call's id was read. Called under the registry's
  // lock: atomics only.
  virtual void ClaimByResponse() = 0;
  // Then, outside the registry's lock.
  virtual void ObserveResponse() = 0;
  // The response has been handed to the library, which has had the moment
  // to pass it on to the call: told when the next read begins (or the
  // connection closes), so that whatever this wakes never delays that.
  virtual void ResponseHandedOver() {}
};

// What the tracking connection needs of an explicit cancellation notice.
class CancellationAttempt {
 public:
  virtual ~CancellationAttempt() = default;
  virtual base::Error Begin(Calls& calls, const sdk::Message& msg) = 0;
  virtual void Finish(const transport::WriteResult& result) = 0;
};

// Writer context values; the cancellation attempt is looked at first.
inline const base::ContextKey<std::shared_ptr<TrackedCall>> kPendingCallContextKey;
inline const base::ContextKey<std::shared_ptr<CancellationAttempt>> kCancellationContextKey;

// A write's outcome from its error: none committed; one wrapping the
// uncertain-outcome error uncertain; any other pre-write.
transport::WriteResult ClassifyWrite(const base::Error& err);

class Calls {
 public:
  struct Entry;
  using EntryPtr = std::shared_ptr<Entry>;

  Calls() = default;
  Calls(const Calls&) = delete;
  Calls& operator=(const Calls&) = delete;

  // An ordinary request; it leaves by itself when ctx ends.
  base::Result<EntryPtr> RegisterOutgoing(const base::Context& ctx, const sdk::ID& id);
  // A tracked call's request.
  base::Result<EntryPtr> Add(const sdk::ID& id, std::shared_ptr<TrackedCall> call);
  // Removes the entry only if it belongs to call / is entry.
  void Remove(const sdk::ID& id, const TrackedCall* call);
  void RemoveOutgoing(const sdk::ID& id, const EntryPtr& entry);
  // The response's entry: its tracked call (if any, claimed for the
  // response) and whether there was one.
  std::pair<std::shared_ptr<TrackedCall>, bool> Take(const sdk::ID& id);

  // Closes for good and takes every entry.
  std::vector<EntryPtr> BeginClose();
  // Retires the entries and waits until every ordinary entry is retired.
  void RetireAndWait(std::vector<EntryPtr> entries);
  void CloseAndRetire() { RetireAndWait(BeginClose()); }

  bool closed() const;
  size_t size() const;

 private:
  void CountDown();

  mutable std::mutex mu_;
  std::map<sdk::ID, EntryPtr> requests_;
  bool closed_ = false;
  std::mutex count_mu_;
  std::condition_variable count_cv_;
  int64_t ordinary_retirements_ = 0;
};

struct IncomingMessage {
  const sdk::Message& message;
  bool matched_outgoing = false;  // a response whose id was in the registry
  bool matched_pending = false;   // ... of a tracked call
};
using IncomingValidator = std::function<base::Error(const IncomingMessage&)>;

class PendingTransport final : public sdk::OwnedTransport {
 public:
  static base::Result<std::shared_ptr<PendingTransport>> New(std::shared_ptr<sdk::OwnedTransport> delegate,
                                                             IncomingValidator validate = nullptr);

  const std::shared_ptr<Calls>& calls() const { return calls_; }
  base::Result<std::shared_ptr<sdk::Connection>> Connect(const base::Context& ctx) override;
  base::Error Close() override;

 private:
  PendingTransport(std::shared_ptr<sdk::OwnedTransport> delegate, IncomingValidator validate);

  std::shared_ptr<sdk::OwnedTransport> delegate_;
  std::shared_ptr<Calls> calls_;
  IncomingValidator validate_;
};

// Connects client over transport at version; on any failure the transport
// is closed and the errors of every close are joined to the cause.
base::Result<std::shared_ptr<sdk::ClientSession>> ConnectClient(const base::Context& ctx, sdk::Client* client,
                                                                std::shared_ptr<sdk::OwnedTransport> transport,
                                                                std::string_view version);

}  // namespace orveldaemon::mcp::session
