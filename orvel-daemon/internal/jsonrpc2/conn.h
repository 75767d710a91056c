// The JSON-RPC 2.0 connection engine: one bidirectional conversation over a
// message reader and a message writer.
//
// A Connection issues calls (identifiers 1, 2, 3, ... per connection) and
// matches their responses on its read task, sends notifications, hands
// incoming requests to its handler one at a time in arrival order on a
// handler task, and writes their answers. It winds down when Close is
// called, when reading ends or when a write fails: new calls are refused
// with ErrClientClosing, new incoming calls answered with ErrServerClosing,
// and once nothing is in flight the Closer is closed (once) and the
// connection is done.
//
// Reading never watches a context: a blocked read ends only when the stream
// under the reader is closed. Close waits for work in flight (an unanswered
// call, a handler that has not returned); close the stream first for a
// prompt end.
//
// Thread safety: every method may be called from any thread. The state lock
// is never held while the handler, the internal-error callback or a write
// runs; the Closer and OnDone run under it and must not call back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/jsontoken.h"
#include "base/result.h"
#include "base/task.h"
#include "orvel-daemon/internal/jsonrpc2/messages.h"
#include "orvel-daemon/internal/jsonx/jsonx.h"

namespace orveldaemon::jsonrpc2 {

// Reads messages; an error ends reading for good. One task reads.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Result<Message> Read(const base::Context& ctx) = 0;
};

// Writes messages; safe for concurrent use.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Error Write(const base::Context& ctx, const Message& msg) = 0;
};

// Makes message readers and writers over byte streams.
class Framer {
 public:
  virtual ~Framer() = default;
  virtual std::shared_ptr<Reader> NewReader(std::shared_ptr<base::ByteReader> in) = 0;
  virtual std::shared_ptr<Writer> NewWriter(std::shared_ptr<base::ByteWriter> out) = 0;
};

// What a handler returns: exactly one of a result, an error, or (for calls)
// ErrAsyncResponse with the answer to come through Connection::Respond.
// ErrNotHandled or ErrMethodNotFound itself: the method is not served.
struct Answer {
  Value result;
  base::Error error;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual Answer Handle(const base::Context& ctx, const Request& req) = 0;
};

class HandlerFunc final : public Handler {
 public:
  explicit HandlerFunc(std::function<Answer(const base::Context&, const Request&)> fn) : fn_(std::move(fn)) {}
  Answer Handle(const base::Context& ctx, const Request& req) override { return fn_(ctx, req); }

 private:
  std::function<Answer(const base::Context&, const Request&)> fn_;
};

class Connection;

struct ConnectionConfig {
  std::shared_ptr<Reader> reader;
  std::shared_ptr<Writer> writer;
  // Closed once when the connection has wound down (usually the byte
  // streams under reader and writer); may be empty.
  std::function<base::Error()> closer;
  // Gives the connection's handler; an empty one or a null handler leaves
  // every request not handled.
  std::function<std::shared_ptr<Handler>(Connection&)> bind;
  // Runs once just before the connection is done.
  std::function<void()> on_done;
  // Receives every internal error (a handler breaking its contract,
  // Respond for an unknown identifier).
  std::function<void(const base::Error&)> on_internal_error;
};

// One outgoing call: retired exactly once with its response.
class AsyncCall {
 public:
  explicit AsyncCall(ID id) : id_(std::move(id)) {}
  const ID& id() const { return id_; }
  bool IsReady() const { return ready_.Fired(); }

  // Waits for the response or the end of ctx (whose error is returned; the
  // call stays registered). The response's error as it came, else nil with
  // the raw result in *result when asked for.
  base::Error Await(const base::Context& ctx, std::string* result = nullptr) const;
  // As Await, decoding the result into out.
  template <class T>
  base::Error AwaitInto(const base::Context& ctx, T& out) const {
    std::string raw;
    if (base::Error err = Await(ctx, &raw)) return err;
    return jsonx::Unmarshal(raw, out);
  }

 private:
  friend class Connection;
  void Retire(Response resp);

  ID id_;
  base::DoneSignal ready_;
  std::atomic<bool> retired_{false};
  Response response_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Starts the read task. The connection keeps ctx's values, not its
  // cancellation.
  static std::shared_ptr<Connection> New(const base::Context& ctx, ConnectionConfig config);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Issues a call; every failure arrives as the call's response error.
  std::shared_ptr<AsyncCall> Call(const base::Context& ctx, std::string method, const Value& params = {});
  // Writes a notification.
  base::Error Notify(const base::Context& ctx, std::string method, const Value& params = {});
  // Answers an incoming call whose handler returned ErrAsyncResponse; the
  // error of writing the answer, or an internal error.
  base::Error Respond(const ID& id, const Value& result, base::Error err);
  // Stops new work and waits until done; the Closer's error.
  base::Error Close();
  // Stops new work as Close does, without waiting: the Closer still runs
  // once nothing is in flight, and the connection is done once reading has
  // ended too.
  void Shutdown();
  // Waits until done; the Closer's error.
  base::Error Wait();

 private:
  struct Incoming;
  struct State {
    bool conn_closing = false;
    bool reading = false;
    base::Error read_err;
    base::Error write_err;
    std::function<base::Error()> closer;
    base::Error close_err;
    std::map<ID, std::shared_ptr<AsyncCall>> outgoing_calls;
    int64_t outgoing_notifications = 0;
    int64_t incoming = 0;
    std::map<ID, std::shared_ptr<Incoming>> incoming_by_id;
    std::deque<std::shared_ptr<Incoming>> handler_queue;
    bool handler_running = false;

    bool Idle() const;
    base::Error ShuttingDown(const base::Error& closing) const;
  };

  explicit Connection(ConnectionConfig& config);
  template <class Fn>
  void UpdateInFlight(Fn&& change);
  void ReadIncoming();
  void AcceptRequest(Request req);
  void HandleAsync();
  base::Error ProcessResult(const std::string& from, const std::shared_ptr<Incoming>& in, Answer answer);
  base::Error WriteMessage(const base::Context& ctx, const Message& msg);
  base::Error InternalError(std::string text);

  std::atomic<int64_t> seq_{0};
  std::mutex state_mu_;
  State state_;
  base::DoneSignal done_;
  base::Turn writer_turn_;
  std::shared_ptr<Writer> writer_;
  std::shared_ptr<Reader> reader_;
  std::shared_ptr<Handler> handler_;
  std::function<void(const base::Error&)> on_internal_error_;
  std::function<void()> on_done_;
  base::Context read_ctx_ = base::Context::Background();
};

}  // namespace orveldaemon::jsonrpc2
