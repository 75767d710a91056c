#include "orvel-daemon/cmd/orvel-daemon/internal/dispatch/dispatch.h"

#include <condition_variable>

#include <fmt/format.h>

#include "base/panic.h"
#include "base/task.h"
#include "base/text.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/logging/logging.h"
#include "orvel-daemon/internal/errcode/errcode.h"
#include "orvel-daemon/internal/messagechannel/errors.h"
#include "orvel-daemon/internal/messagechannel/route.h"
#include "orvel-daemon/internal/redact/redact.h"

namespace orveldaemon::dispatch {
namespace {

const base::ContextKey<std::string> kFrameSource;
const base::ContextKey<int64_t> kResponseBudget;

constexpr auto kDefaultRequestTimeout = std::chrono::seconds(30);

bool IsMCP(std::string_view method) { return method.substr(0, 4) == "mcp/"; }

// A send error as it may be logged: by its message-channel name when it
// has one (never holding message content or ids), else by its text.
std::string SafeDiagnostic(const base::Error& err) {
  if (auto name = messagechannel::SafeDiagnostic(err)) return *name;
  return err.text();
}

std::string IDText(const base::ordered_json& id) {
  if (id.is_string()) return id.get<std::string>();
  return id.dump();
}

Message ErrorResponse(const base::ordered_json& id, int64_t code, std::string_view message,
                      const std::optional<base::ordered_json>& data = std::nullopt) {
  Message err = Message::object();
  err["code"] = code;
  err["message"] = std::string(message);
  if (data && !data->is_null()) err["data"] = *data;
  Message m = Message::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["error"] = std::move(err);
  return m;
}

}  // namespace

ExtensionError::ExtensionError(int64_t code, std::string message, std::optional<base::ordered_json> data)
    : base::ErrorNode(message, std::string(), {}), code_(code), message_(std::move(message)), data_(std::move(data)) {}

RemoteError::RemoteError(int64_t code, std::string msg, std::optional<base::ordered_json> data)
    : base::ErrorNode(fmt::format("JSON-RPC error code={} {}", code, msg), std::string(), {}),
      code_(code),
      msg_(std::move(msg)),
      data_(std::move(data)) {}

std::string TargetDeviceValidator::Verdict(const base::ordered_json& target) const {
  if (!target.is_string() || target.get<std::string>().empty()) return "invalid";
  if (id_.empty()) return "unavailable";
  return target.get<std::string>() == id_ ? "" : "mismatch";
}

std::optional<std::string> FrameSourceFromContext(const base::Context& ctx) {
  if (const std::string* s = ctx.Value(kFrameSource)) return *s;
  return std::nullopt;
}

base::Context WithResponseBudget(const base::Context& ctx, int64_t max_bytes) {
  if (max_bytes <= 0) return ctx;
  return base::WithValue(ctx, kResponseBudget, max_bytes);
}

std::optional<int64_t> ResponseBudgetFromContext(const base::Context& ctx) {
  if (const int64_t* v = ctx.Value(kResponseBudget); v && *v > 0) return *v;
  return std::nullopt;
}

struct Dispatcher::Waiter {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  base::ordered_json value;
  base::Error err;
  ResolveFunc resolve;
  void Put(base::ordered_json v, base::Error e) {
    std::lock_guard lock(mu);
    value = std::move(v);
    err = std::move(e);
    done = true;
    cv.notify_all();
  }
};

Dispatcher::Dispatcher() : target_(std::make_shared<TargetDeviceValidator>()) {}

void Dispatcher::RegisterExtension(const std::string& method, ExtensionHandler handler) {
  RegisterExtensionWithOptions(method, std::move(handler), {});
}

void Dispatcher::RegisterExtensionWithOptions(const std::string& method, ExtensionHandler handler,
                                              ExtensionOptions options) {
  std::lock_guard lock(mu_);
  extensions_[method] = Registration{std::move(handler), std::move(options)};
}

void Dispatcher::SetTargetDeviceValidator(std::shared_ptr<TargetDeviceValidator> validator) {
  std::lock_guard lock(mu_);
  target_ = validator ? std::move(validator) : std::make_shared<TargetDeviceValidator>();
}

void Dispatcher::SetSender(std::shared_ptr<Sender> sender) {
  std::lock_guard lock(mu_);
  sender_ = std::move(sender);
}

size_t Dispatcher::PendingCount() {
  std::lock_guard lock(mu_);
  return pending_.size();
}

void Dispatcher::EnqueueFrameFromSource(const base::Context& ctx, const std::string& source, const Message* msg) {
  if (msg == nullptr || !msg->is_object()) return;
  bool has_id = msg->contains("id");
  bool has_method = msg->contains("method");
  if (has_id && !has_method) return HandleFrame(ctx, *msg);
  std::shared_ptr<Sender> sender;
  {
    std::lock_guard lock(mu_);
    sender = sender_;
  }
  base::Context c = source.empty() ? ctx : base::WithValue(ctx, kFrameSource, source);
  if (has_id) {
    const base::ordered_json& id = (*msg)["id"];
    messagechannel::ReturnRoute route{messagechannel::ReturnKind::kSyncResponse, id.is_string() ? id.get<std::string>() : ""};
    base::Error bad = id.is_string() ? messagechannel::Validate(route)
                                     : messagechannel::NewError(messagechannel::kFragmentInvalid, "request id must be a string");
    if (bad) {
      logging::Log("warn", "return route rejected", {{"err", SafeDiagnostic(bad)}});
      return;
    }
    c = messagechannel::WithReturnRoute(c, std::move(route));
  }
  auto copy = std::make_shared<Message>(*msg);
  base::GoRecovering([this, c, copy, sender] { Handle(c, *copy, sender); },
                     [](const base::PanicInfo& crash) {
                       logging::Log("error", "dispatch task crashed", {{"stack", crash.stack}});
                     });
}

void Dispatcher::HandleFrame(const base::Context& ctx, const Message& msg) {
  std::shared_ptr<Sender> sender;
  {
    std::lock_guard lock(mu_);
    sender = sender_;
  }
  Handle(ctx, msg, sender);
}

void Dispatcher::Handle(const base::Context& ctx, const Message& msg, const std::shared_ptr<Sender>& sender) {
  if (!msg.is_object()) return;
  if (msg.contains("id") && !msg.contains("method")) return Resolve(msg);
  auto mit = msg.find("method");
  if (mit == msg.end() || !mit->is_string() || mit->get<std::string>().empty()) {
    logging::Log("warn", "invalid JSON-RPC frame dropped", {{"reason", "missing_method"}});
    return;
  }
  const std::string method = mit->get<std::string>();
  const bool is_request = msg.contains("id");
  const base::ordered_json id = is_request ? msg["id"] : base::ordered_json();
  std::optional<Registration> reg;
  std::shared_ptr<TargetDeviceValidator> validator;
  {
    std::lock_guard lock(mu_);
    if (auto it = extensions_.find(method); it != extensions_.end()) reg = it->second;
    validator = target_;
  }
  if (auto p = msg.find("params"); p != msg.end() && p->is_object()) {
    if (auto t = p->find("targetDeviceId"); t != p->end()) {
      std::string verdict = validator->Verdict(*t);
      if (!verdict.empty()) {
        logging::Log("warn", "directed push rejected", {{"method", method}, {"reason", verdict}});
        if (is_request) {
          Respond(ctx, sender, ErrorResponse(id, -32602, "target device validation failed: " + verdict), nullptr);
        }
        return;
      }
    }
  }
  if (!reg) {
    if (is_request) {
      if (!IsMCP(method)) {
        logging::Log("warn", "request method not found", {{"method", method}, {"requestId", IDText(id)}});
      }
      Respond(ctx, sender, ErrorResponse(id, -32601, "method not handled by daemon: " + method), nullptr);
    } else {
      nlohmann::json fields = {{"method", method}};
      if (!IsMCP(method)) fields["err"] = "method not handled by daemon";
      logging::Log("debug", "dropped unknown notification", fields);
    }
    return;
  }
  base::Result<base::ordered_json> result = base::ordered_json();
  std::optional<base::PanicInfo> crash = base::RunRecovering([&] { result = reg->handler(ctx, msg); });
  if (crash) {
    logging::Log("error", "extension handler panic", {{"method", method}, {"stack", crash->stack}});
    if (is_request) {
      Respond(ctx, sender, ErrorResponse(id, -32603, "internal error handling request"),
              reg->options.response_too_large);
    }
    return;
  }
  if (!result.ok()) {
    const base::Error& err = result.error();
    const ExtensionError* ext = base::As<ExtensionError>(err);
    if (!is_request) {
      nlohmann::json fields = {{"method", method}, {"kind", ext ? "extension" : "internal"}};
      if (ext) fields["code"] = ext->code();
      if (!IsMCP(method)) fields["err"] = redact::CredentialText(err.text());
      logging::Log("warn", "notification handler error", fields);
      return;
    }
    if (!IsMCP(method)) {
      nlohmann::json fields = {{"method", method},
                               {"requestId", IDText(id)},
                               {"kind", ext && ext->code() != 0 ? "extension" : "internal"},
                               {"err", redact::CredentialText(err.text())}};
      if (ext && ext->code() != 0) fields["code"] = ext->code();
      logging::Log("warn", "request handler error", fields);
    }
    Message resp = ext ? ErrorResponse(id, ext->code(), ext->message(), ext->data())
                       : ErrorResponse(id, -32603, err.text());
    Respond(ctx, sender, resp, reg->options.response_too_large);
    return;
  }
  if (!is_request) return;
  Message resp = Message::object();
  resp["jsonrpc"] = "2.0";
  resp["id"] = id;
  resp["result"] = std::move(*result);
  Respond(ctx, sender, resp, reg->options.response_too_large);
}

void Dispatcher::Respond(const base::Context& ctx, const std::shared_ptr<Sender>& sender, const Message& response,
                         const std::shared_ptr<ExtensionError>& too_large) {
  base::Error err = sender ? sender->Send(ctx, response) : base::NewError("dispatch: no active sender");
  if (!err) return;
  if (messagechannel::HasCode(err, messagechannel::kFrameTooLarge) && sender) {
    Message fallback = too_large ? ErrorResponse(response["id"], too_large->code(), too_large->message(),
                                                 too_large->data())
                                 : ErrorResponse(response["id"], -32603, "FRAME_TOO_LARGE",
                                                 base::ordered_json{{"transportCode", "FRAME_TOO_LARGE"}});
    if (base::Error again = sender->Send(ctx, fallback)) {
      logging::Log("warn", "send frame-too-large response fallback failed",
                   {{"err", SafeDiagnostic(again)}, {"originalErr", SafeDiagnostic(err)}});
    }
    return;
  }
  logging::Log("warn", "send response failed", {{"err", SafeDiagnostic(err)}});
}

void Dispatcher::Resolve(const Message& msg) {
  const base::ordered_json& id = msg["id"];
  std::string key = IDText(id);
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(key); it != pending_.end()) {
      w = it->second;
      pending_.erase(it);
    }
  }
  if (!w) {
    logging::Log("debug", "response for unknown id", {{"id", key}});
    return;
  }
  if (auto e = msg.find("error"); e != msg.end() && !e->is_null()) {
    int64_t code = -32603;
    std::string text = "invalid remote error";
    std::optional<base::ordered_json> data;
    bool ok = e->is_object();
    if (ok) {
      auto c = e->find("code");
      auto m = e->find("message");
      ok = (c == e->end() || c->is_null() || c->is_number_integer()) &&
           (m == e->end() || m->is_null() || m->is_string());
      if (ok) {
        code = (c != e->end() && c->is_number_integer()) ? c->get<int64_t>() : 0;
        text = (m != e->end() && m->is_string()) ? m->get<std::string>() : "";
        if (auto d = e->find("data"); d != e->end() && !d->is_null()) data = *d;
      }
    }
    if (!ok) {
      code = -32603;
      text = "invalid remote error";
      logging::Log("warn", "invalid remote error response", {{"requestId", key}, {"err", "error is not an object"}});
    }
    w->Put(nullptr, base::MakeError<RemoteError>(code, text, data));
    return;
  }
  base::ordered_json value = msg.contains("result") ? msg["result"] : base::ordered_json();
  base::Error err;
  if (w->resolve) err = w->resolve(value);
  w->Put(std::move(value), std::move(err));
}

base::Error Dispatcher::SendRequest(const base::Context& ctx, const std::string& method,
                                    const std::optional<base::ordered_json>& params, base::Duration timeout,
                                    base::ordered_json* out) {
  return SendRequestWithResolve(ctx, method, params, timeout, out, nullptr);
}

base::Error Dispatcher::SendRequestWithResolve(const base::Context& ctx, const std::string& method,
                                               const std::optional<base::ordered_json>& params,
                                               base::Duration timeout, base::ordered_json* out,
                                               ResolveFunc resolve) {
  if (base::Error err = ctx.Err()) return err;
  if (timeout <= base::Duration(0)) timeout = kDefaultRequestTimeout;
  auto [rctx, cancel] = base::WithTimeout(ctx, timeout);
  std::string id = "d" + std::to_string(seq_.fetch_add(1) + 1);
  auto w = std::make_shared<Waiter>();
  w->resolve = std::move(resolve);
  std::shared_ptr<Sender> sender;
  {
    std::lock_guard lock(mu_);
    pending_[id] = w;
    sender = sender_;
  }
  auto remove = [&] {
    std::lock_guard lock(mu_);
    pending_.erase(id);
  };
  Message req = Message::object();
  req["jsonrpc"] = "2.0";
  req["id"] = id;
  req["method"] = method;
  if (params) req["params"] = *params;
  base::Error send_err = sender ? sender->Send(rctx, req) : base::NewError("dispatch: no active sender");
  if (send_err) {
    remove();
    cancel();
    return send_err;
  }
  std::unique_lock lock(w->mu);
  bool got = base::WaitUntil(rctx, w->cv, lock, [&] { return w->done; });
  if (!got) {
    lock.unlock();
    remove();
    base::Error deadline = rctx.Err();
    cancel();
    if (base::Error own = ctx.Err()) return own;
    return base::Errorf("daemon request timeout: {}: {}", method, deadline);
  }
  base::Error err = w->err;
  base::ordered_json value = w->value;
  lock.unlock();
  cancel();
  if (err) return err;
  if (out) *out = std::move(value);
  return {};
}

base::Error Dispatcher::SendNotification(const base::Context& ctx, const std::string& method,
                                         const std::optional<base::ordered_json>& params) {
  std::shared_ptr<Sender> sender;
  {
    std::lock_guard lock(mu_);
    sender = sender_;
  }
  Message m = Message::object();
  m["jsonrpc"] = "2.0";
  m["method"] = method;
  if (params) m["params"] = *params;
  base::Error err = sender ? sender->Send(ctx, m) : base::NewError("dispatch: no active sender");
  if (err) logging::Log("warn", "send notification failed", {{"method", method}, {"err", SafeDiagnostic(err)}});
  return err;
}

void Dispatcher::RejectAllPending(const base::Error& err) {
  std::map<std::string, std::shared_ptr<Waiter>> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(pending_);
  }
  for (auto& [_, w] : taken) w->Put(nullptr, err);
}

}  // namespace orveldaemon::dispatch
