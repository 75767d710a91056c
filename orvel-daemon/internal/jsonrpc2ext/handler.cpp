/*
 * Builds JSON-RPC wire errors and wraps a handler so that calls run in tasks of their own. For a
 * call, Handle returns ErrAsyncResponse at once and the task later sends the real answer through
 * the connection; anything else runs inline. A shared counter caps the calls in progress.
 */
#include <atomic>

#include "base/io.h"
#include "base/panic.h"
#include "base/task.h"
#include "orvel-daemon/internal/jsonrpc2ext/jsonrpc2ext.h"

namespace orveldaemon::jsonrpc2ext {

// Raw JSON is passed on unparsed. If a value fails to encode, the error is still built, just
// without data.
base::Error NewError(int64_t code, std::string message, const jsonrpc2::Value& data) {
  std::string raw;
  if (const jsonrpc2::RawJSON* r = data.raw()) {
    raw = r->text;
  } else if (data.present()) {
    auto encoded = data.Encode();
    if (encoded.ok()) raw = std::move(*encoded);
  }
  return jsonrpc2::NewWireError(code, std::move(message), std::move(raw));
}

base::Error MethodNotFound(std::string_view method) {
  return NewError(kCodeMethodNotFound, "Method not found", base::ordered_json(std::string(method)));
}

base::Error InternalError(const jsonrpc2::Value& data) { return NewError(kCodeInternal, "Internal error", data); }

namespace {

void ReportPanic(const base::PanicInfo& crash) {
  (void)base::StderrWriter().Write("jsonrpc: handler panic: " + crash.value + "\n" + crash.stack + "\n");
}

class AsyncHandlerImpl final : public jsonrpc2::Handler, public std::enable_shared_from_this<AsyncHandlerImpl> {
 public:
  AsyncHandlerImpl(std::weak_ptr<jsonrpc2::Connection> conn, std::shared_ptr<jsonrpc2::Handler> inner)
      : conn_(std::move(conn)), inner_(std::move(inner)) {}

  jsonrpc2::Answer Handle(const base::Context& ctx, const jsonrpc2::Request& req) override {
    if (!req.IsCall()) return Inner(ctx, req);
    std::shared_ptr<jsonrpc2::Connection> conn = conn_.lock();
    if (!conn) return {{}, jsonrpc2::ErrServerClosing};
    // fetch_add returns the count before the increment. Reserving first and undoing on refusal
    // keeps two simultaneous calls from both taking the last slot.
    if (running_.fetch_add(1) >= kMaxConcurrentCalls) {
      running_.fetch_sub(1);
      return {{}, InternalError(base::ordered_json("too many concurrent requests"))};
    }
    base::GoRecovering(
        [self = shared_from_this(), conn = std::move(conn), ctx, req] {
          jsonrpc2::Answer answer;
          // A panicking handler still yields an answer, so the peer is not left waiting.
          if (auto crash = base::RunRecovering([&] { answer = self->Inner(ctx, req); })) {
            ReportPanic(*crash);
            answer = {{}, InternalError(base::ordered_json("internal error"))};
          }
          // Guarded separately so that a panic while responding still reaches the decrement;
          // otherwise the slot would stay taken.
          if (auto crash = base::RunRecovering([&] { (void)conn->Respond(req.id, answer.result, answer.error); })) {
            ReportPanic(*crash);
          }
          self->running_.fetch_sub(1);
        },
        ReportPanic);
    return {{}, jsonrpc2::ErrAsyncResponse};
  }

 private:
  jsonrpc2::Answer Inner(const base::Context& ctx, const jsonrpc2::Request& req) {
    if (!inner_) return {{}, jsonrpc2::ErrNotHandled};
    return inner_->Handle(ctx, req);
  }

  std::weak_ptr<jsonrpc2::Connection> conn_;
  std::shared_ptr<jsonrpc2::Handler> inner_;
  std::atomic<int> running_{0};
};

}  // namespace

std::shared_ptr<jsonrpc2::Handler> AsyncHandler(jsonrpc2::Connection& conn, std::shared_ptr<jsonrpc2::Handler> handler) {
  // The connection must be owned by a shared_ptr, or lock() fails and calls get ErrServerClosing.
  // The weak pointer keeps the handler from prolonging its life.
  return std::make_shared<AsyncHandlerImpl>(conn.weak_from_this(), std::move(handler));
}

}  // namespace orveldaemon::jsonrpc2ext
