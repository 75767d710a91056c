#include "orvel-daemon/internal/jsonrpc2/conn.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/panic.h"
#include "base/text.h"

namespace orveldaemon::jsonrpc2 {

struct Connection::Incoming {
  Request req;
  base::Context ctx;
  base::CancelFunc cancel;
};

// ---------------------------------------------------------------------------
// AsyncCall

void AsyncCall::Retire(Response resp) {
  if (retired_.exchange(true)) {
    std::fprintf(stderr, "jsonrpc2: call %s retired twice\n", id_.Text().c_str());
    std::abort();
  }
  response_ = std::move(resp);
  ready_.Fire();
}

base::Error AsyncCall::Await(const base::Context& ctx, std::string* result) const {
  // An answer from a local process often comes within microseconds: the
  // signal's wait looks for it for a moment before it sleeps.
  if (base::Error err = ready_.Wait(ctx)) return err;
  if (response_.error) return response_.error;
  if (result) *result = response_.result;
  return {};
}

// ---------------------------------------------------------------------------
// State

bool Connection::State::Idle() const {
  return outgoing_calls.empty() && outgoing_notifications == 0 && incoming == 0 && !handler_running;
}

base::Error Connection::State::ShuttingDown(const base::Error& closing) const {
  if (conn_closing) return closing;
  if (read_err) return base::Errorf("{}: {}", closing, read_err.text());
  if (write_err) return base::Errorf("{}: {}", closing, write_err.text());
  return {};
}

template <class Fn>
void Connection::UpdateInFlight(Fn&& change) {
  std::lock_guard<std::mutex> lock(state_mu_);
  change(state_);
  // Once done the state stays idle: every way to start work first tests
  // for shutting down, which a done connection always is.
  if (done_.Fired()) return;
  if (state_.Idle() && state_.ShuttingDown(ErrUnknown)) {
    if (state_.closer) {
      state_.close_err = state_.closer();
      state_.closer = nullptr;
    }
    if (!state_.reading) {
      if (on_done_) on_done_();
      done_.Fire();
    }
  }
}

// ---------------------------------------------------------------------------
// Construction and closing

namespace {

void ReportTaskCrash(const base::PanicInfo& crash) {
  std::string report = "jsonrpc2: connection task panic: " + crash.value + "\n" + crash.stack + "\n";
  (void)base::StderrWriter().Write(report);
}

}  // namespace

Connection::Connection(ConnectionConfig& config)
    : writer_(std::move(config.writer)),
      reader_(std::move(config.reader)),
      on_internal_error_(std::move(config.on_internal_error)),
      on_done_(std::move(config.on_done)) {
  state_.closer = std::move(config.closer);
}

Connection::~Connection() = default;

std::shared_ptr<Connection> Connection::New(const base::Context& ctx, ConnectionConfig config) {
  std::shared_ptr<Connection> c(new Connection(config));
  if (config.bind) c->handler_ = config.bind(*c);
  c->read_ctx_ = base::WithoutCancel(ctx);
  c->UpdateInFlight([](State& s) { s.reading = true; });
  base::GoRecovering([c] { c->ReadIncoming(); }, ReportTaskCrash);
  return c;
}

base::Error Connection::Close() {
  Shutdown();
  return Wait();
}

void Connection::Shutdown() {
  UpdateInFlight([](State& s) { s.conn_closing = true; });
}

base::Error Connection::Wait() {
  (void)done_.Wait(base::Context::Background());
  std::lock_guard<std::mutex> lock(state_mu_);
  return state_.close_err;
}

base::Error Connection::InternalError(std::string text) {
  base::Error report = base::NewError(text);
  if (on_internal_error_) on_internal_error_(report);
  return base::Errorf("{}: {}", ErrInternal, text);
}

// ---------------------------------------------------------------------------
// Reading

void Connection::ReadIncoming() {
  base::Error err;
  for (;;) {
    base::Result<Message> msg = base::NewError("jsonrpc2: no read");
    if (auto crash = base::RunRecovering([&] { msg = reader_->Read(read_ctx_); })) {
      msg = base::MakePanicError(std::move(*crash));
    }
    if (!msg.ok()) {
      err = msg.error();
      break;
    }
    if (auto* req = std::get_if<Request>(&*msg)) {
      AcceptRequest(std::move(*req));
      continue;
    }
    auto& resp = std::get<Response>(*msg);
    UpdateInFlight([&](State& s) {
      auto it = s.outgoing_calls.find(resp.id);
      if (it == s.outgoing_calls.end()) return;  // stray: dropped
      std::shared_ptr<AsyncCall> call = std::move(it->second);
      s.outgoing_calls.erase(it);
      call->Retire(std::move(resp));
    });
  }
  UpdateInFlight([&](State& s) {
    s.reading = false;
    s.read_err = err;
    for (auto& [id, call] : s.outgoing_calls) call->Retire(Response{{}, err, id});
    s.outgoing_calls.clear();
  });
}

void Connection::AcceptRequest(Request req) {
  auto [ctx, cancel] = base::WithCancel(read_ctx_);
  auto in = std::make_shared<Incoming>(Incoming{std::move(req), std::move(ctx), std::move(cancel)});
  base::Error err;
  UpdateInFlight([&](State& s) {
    ++s.incoming;
    if (!in->req.IsCall()) return;
    if (s.incoming_by_id.count(in->req.id)) {
      err = base::Errorf("{}: request ID {} already in use", ErrInvalidRequest, in->req.id.Text());
      in->req.id = ID();  // from here on a notification: the earlier call is untouched
      return;
    }
    s.incoming_by_id.emplace(in->req.id, in);
    err = s.ShuttingDown(ErrServerClosing);
  });
  if (err) {
    (void)ProcessResult("acceptRequest", in, Answer{{}, err});
    return;
  }
  bool start = false;
  UpdateInFlight([&](State& s) {
    err = s.ShuttingDown(ErrServerClosing);
    if (err) return;
    s.handler_queue.push_back(in);
    if (!s.handler_running) start = s.handler_running = true;
  });
  if (err) {
    (void)ProcessResult("acceptRequest", in, Answer{{}, err});
    return;
  }
  if (start) {
    std::shared_ptr<Connection> self = shared_from_this();
    base::GoRecovering([self] { self->HandleAsync(); }, ReportTaskCrash);
  }
}

void Connection::HandleAsync() {
  for (;;) {
    std::shared_ptr<Incoming> in;
    base::Error write_err;
    UpdateInFlight([&](State& s) {
      if (s.handler_queue.empty()) {
        s.handler_running = false;
        return;
      }
      in = std::move(s.handler_queue.front());
      s.handler_queue.pop_front();
      write_err = s.write_err;
    });
    if (!in) return;
    if (in->ctx.Done()) {
      base::Error err = in->ctx.Err();
      if (write_err) err = base::Errorf("{}: {}", ErrServerClosing, write_err.text());
      (void)ProcessResult("handleAsync", in, Answer{{}, err});
      continue;
    }
    Answer answer{{}, ErrNotHandled};
    if (handler_) {
      if (auto crash = base::RunRecovering([&] { answer = handler_->Handle(in->ctx, in->req); })) {
        answer = Answer{{}, base::Errorf("{}: handler panic: {}", ErrInternal, crash->value)};
      }
    }
    (void)ProcessResult("", in, std::move(answer));
  }
}

// ---------------------------------------------------------------------------
// Answers

namespace {

// The source of an outcome as a diagnostic text: the quoted label, or the
// handler itself.
std::string Source(const std::string& from) { return from.empty() ? "handler" : base::Quote(from); }

std::string Rendered(const Value& v) {
  auto text = v.Encode();
  return text.ok() ? *text : "<unencodable>";
}

}  // namespace

base::Error Connection::ProcessResult(const std::string& from, const std::shared_ptr<Incoming>& in, Answer answer) {
  const Request& req = in->req;
  base::Error err = answer.error;
  Value result = std::move(answer.result);
  if (err == ErrAsyncResponse && req.IsCall()) return {};
  if (err == ErrNotHandled || err == ErrMethodNotFound) {
    err = base::Errorf("{}: {}", ErrMethodNotFound, base::Quote(req.method));
  }
  if (result.present() && err) {
    (void)InternalError(Source(from) + " returned a non-nil result with a non-nil error for " + req.method + ":\n" +
                        err.text() + "\n" + Rendered(result));
    result = Value();
  }
  if (req.IsCall()) {
    if (!result.present() && !err) {
      err = InternalError(Source(from) + " returned a nil result and nil error for a " + base::Quote(req.method) +
                          " Request that requires a Response");
    }
    auto resp = NewResponse(req.id, result, err);
    UpdateInFlight([&](State& s) { s.incoming_by_id.erase(req.id); });
    bool malformed = !resp.ok();
    if (malformed) {
      // The peer still gets an answer: the internal error in place of the
      // result that could not be encoded.
      err = InternalError(Source(from) + " returned a malformed result for " + base::Quote(req.method) + ": " +
                          resp.error().text());
      resp = Response{{}, err, req.id};
    }
    base::Error write_err = WriteMessage(base::WithoutCancel(in->ctx), *resp);
    if (!malformed) err = write_err;
  } else if (result.present()) {
    err = InternalError(Source(from) + " returned a non-nil result for a " + base::Quote(req.method) +
                        " Request without an ID");
  } else if (err) {
    err = base::Errorf("{}: {} notification failed: {}", ErrInternal, base::Quote(req.method), err.text());
  }
  in->cancel();
  UpdateInFlight([](State& s) {
    if (s.incoming > 0) --s.incoming;
  });
  return err;
}

// ---------------------------------------------------------------------------
// Writing

base::Error Connection::WriteMessage(const base::Context& ctx, const Message& msg) {
  (void)writer_turn_.Take(base::Context::Background());
  base::Error err = writer_->Write(ctx, msg);
  std::vector<base::CancelFunc> cancels;
  if (err && !ctx.Done()) {
    UpdateInFlight([&](State& s) {
      if (s.write_err) return;
      s.write_err = err;
      for (auto& [id, in] : s.incoming_by_id) cancels.push_back(in->cancel);
    });
  }
  writer_turn_.Give();
  for (auto& cancel : cancels) cancel();
  return err;
}

std::shared_ptr<AsyncCall> Connection::Call(const base::Context& ctx, std::string method, const Value& params) {
  ID id = Int64ID(seq_.fetch_add(1) + 1);
  auto call = std::make_shared<AsyncCall>(id);
  auto req = NewCall(id, std::move(method), params);
  if (!req.ok()) {
    call->Retire(Response{{}, base::Errorf("marshaling call parameters: {}", req.error()), id});
    return call;
  }
  bool refused = false;
  UpdateInFlight([&](State& s) {
    if (base::Error err = s.ShuttingDown(ErrClientClosing)) {
      call->Retire(Response{{}, err, id});
      refused = true;
      return;
    }
    s.outgoing_calls.emplace(id, call);
  });
  if (refused) return call;
  if (base::Error err = WriteMessage(ctx, *req)) {
    UpdateInFlight([&](State& s) {
      auto it = s.outgoing_calls.find(id);
      if (it == s.outgoing_calls.end() || it->second != call) return;  // the read task retired it
      s.outgoing_calls.erase(it);
      call->Retire(Response{{}, err, id});
    });
  }
  return call;
}

base::Error Connection::Notify(const base::Context& ctx, std::string method, const Value& params) {
  base::Error err;
  UpdateInFlight([&](State& s) {
    if (s.outgoing_calls.empty() && s.incoming_by_id.empty()) {
      err = s.ShuttingDown(ErrClientClosing);
      if (err) return;
    }
    ++s.outgoing_notifications;
  });
  if (err) return err;
  auto note = NewNotification(std::move(method), params);
  if (!note.ok()) {
    err = base::NewError("marshaling notify parameters: " + note.error().text());
  } else {
    err = WriteMessage(ctx, *note);
  }
  UpdateInFlight([](State& s) { --s.outgoing_notifications; });
  return err;
}

base::Error Connection::Respond(const ID& id, const Value& result, base::Error err) {
  std::shared_ptr<Incoming> in;
  UpdateInFlight([&](State& s) {
    auto it = s.incoming_by_id.find(id);
    if (it != s.incoming_by_id.end()) in = it->second;
  });
  if (!in) return InternalError("Request not found for ID " + id.Text());
  if (err == ErrAsyncResponse) {
    err = InternalError("Respond called with ErrAsyncResponse for " + base::Quote(in->req.method));
  }
  return ProcessResult("Respond", in, Answer{result, err});
}

}  // namespace orveldaemon::jsonrpc2
