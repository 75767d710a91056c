#include "orvel-daemon/cmd/orvel-daemon/internal/dispatch/dispatch.h"

#include <charconv>
#include <condition_variable>

#include <fmt/format.h>

#include "base/json.h"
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

const Value* Member(const Message& m, std::string_view name) {
  auto it = m.find(name);
  return it == m.end() ? nullptr : &it->second;
}

bool IsString(const Value* v) { return v && v->kind() == Value::Kind::kString; }

// An id as the pending table and the log know it: a string's text, else
// the value as JSON (numbers exactly as they were written).
std::string IDText(const Value& id) {
  if (id.kind() == Value::Kind::kString) return id.text();
  return jsonrpc::Encode(id);
}

// A number that is a plain integer literal within 64 bits.
std::optional<int64_t> IntegerOf(const Value& v) {
  if (v.kind() != Value::Kind::kNumber) return std::nullopt;
  const std::string& t = v.text();
  int64_t out = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return out;
}

Message ErrorResponse(const Value& id, int64_t code, std::string_view message,
                      const std::optional<Value>& data = std::nullopt) {
  jsonrpc::Error err{code, std::string(message), std::nullopt};
  if (data && !data->is_null()) err.data = *data;
  return jsonrpc::MakeError(id, err);
}

}  // namespace

ExtensionError::ExtensionError(int64_t code, std::string message, std::optional<Value> data)
    : base::ErrorNode(message, std::string(), {}), code_(code), message_(std::move(message)), data_(std::move(data)) {}

RemoteError::RemoteError(int64_t code, std::string msg, std::optional<Value> data)
    : base::ErrorNode(fmt::format("JSON-RPC error code={} {}", code, msg), std::string(), {}),
      code_(code),
      msg_(std::move(msg)),
      data_(std::move(data)) {}

std::string TargetDeviceValidator::Verdict(const Value& target) const {
  if (target.kind() != Value::Kind::kString || target.text().empty()) return "invalid";
  if (id_.empty()) return "unavailable";
  return target.text() == id_ ? "" : "mismatch";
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
  Value value;
  base::Error err;
  ResolveFunc resolve;
  void Put(Value v, base::Error e) {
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
  extensions_[method] = std::make_shared<const Registration>(Registration{std::move(handler), std::move(options)});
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
  if (msg == nullptr) return;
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
    const Value& id = msg->find("id")->second;
    const bool is_string = id.kind() == Value::Kind::kString;
    messagechannel::ReturnRoute route{messagechannel::ReturnKind::kSyncResponse, is_string ? id.text() : ""};
    base::Error bad = is_string ? messagechannel::Validate(route)
                                     : messagechannel::NewError(messagechannel::kFragmentInvalid, "request id must be a string");
    if (bad) {
      logging::Log("warn", "return route rejected", {{"err", SafeDiagnostic(bad)}});
      return;
    }
    c = messagechannel::WithReturnRoute(c, std::move(route));
  }
  auto copy = std::make_shared<Message>(*msg);
  auto on_crash = [](const base::PanicInfo& crash) {
    logging::Log("error", "dispatch task crashed", {{"stack", crash.stack}});
  };
  std::optional<std::string> order;
  if (const Value* mv = Member(*msg, "method"); IsString(mv)) {
    std::shared_ptr<const Registration> reg;
    {
      std::lock_guard lock(mu_);
      if (auto it = extensions_.find(mv->text()); it != extensions_.end()) reg = it->second;
    }
    if (reg && reg->options.order_key) {
      if (auto key = reg->options.order_key(source, *msg)) order = mv->text() + std::string(1, '\0') + *key;
    }
  }
  if (!order) {
    base::GoRecovering([this, c, copy, sender] { Handle(c, *copy, sender); }, on_crash);
    return;
  }
  {
    std::lock_guard lock(ordered_->mu);
    auto [it, fresh] = ordered_->queues.try_emplace(*order);
    it->second.push_back([this, c, copy, sender] { Handle(c, *copy, sender); });
    if (!fresh) return;  // its runner takes it in turn
  }
  // One runner per key hands the messages over one after another.
  base::GoRecovering(
      [ordered = ordered_, key = *order] {
        for (;;) {
          std::function<void()> next;
          {
            std::lock_guard lock(ordered->mu);
            auto it = ordered->queues.find(key);
            if (it->second.empty()) {
              ordered->queues.erase(it);
              return;
            }
            next = std::move(it->second.front());
            it->second.pop_front();
          }
          if (auto crash = base::RunRecovering(next)) {
            logging::Log("error", "dispatch task crashed", {{"stack", crash->stack}});
          }
        }
      },
      on_crash);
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
  if (msg.contains("id") && !msg.contains("method")) return Resolve(msg);
  const Value* mv = Member(msg, "method");
  if (!IsString(mv) || mv->text().empty()) {
    logging::Log("warn", "invalid JSON-RPC frame dropped", {{"reason", "missing_method"}});
    return;
  }
  const std::string method = mv->text();
  const Value* idv = Member(msg, "id");
  const bool is_request = idv != nullptr;
  Value id = is_request ? *idv : Value();
  std::shared_ptr<const Registration> reg;
  std::shared_ptr<TargetDeviceValidator> validator;
  {
    std::lock_guard lock(mu_);
    if (auto it = extensions_.find(method); it != extensions_.end()) reg = it->second;
    validator = target_;
  }
  if (const Value* p = Member(msg, "params"); p && p->kind() == Value::Kind::kObject) {
    if (auto t = p->members().find("targetDeviceId"); t != p->members().end()) {
      std::string verdict = validator->Verdict(t->second);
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
  base::Result<Value> result = Value();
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
  Message resp = jsonrpc::MakeSuccess(std::move(id), std::move(*result));
  Respond(ctx, sender, resp, reg->options.response_too_large);
}

void Dispatcher::Respond(const base::Context& ctx, const std::shared_ptr<Sender>& sender, const Message& response,
                         const std::shared_ptr<ExtensionError>& too_large) {
  base::Error err = sender ? sender->Send(ctx, response) : base::NewError("dispatch: no active sender");
  if (!err) return;
  if (messagechannel::HasCode(err, messagechannel::kFrameTooLarge) && sender) {
    const Value* idv = Member(response, "id");
    const Value id = idv ? *idv : Value();
    Message fallback =
        too_large ? ErrorResponse(id, too_large->code(), too_large->message(), too_large->data())
                  : ErrorResponse(id, -32603, "FRAME_TOO_LARGE",
                                  Value::MakeObject({{"transportCode", Value::String("FRAME_TOO_LARGE")}}));
    if (base::Error again = sender->Send(ctx, fallback)) {
      logging::Log("warn", "send frame-too-large response fallback failed",
                   {{"err", SafeDiagnostic(again)}, {"originalErr", SafeDiagnostic(err)}});
    }
    return;
  }
  logging::Log("warn", "send response failed", {{"err", SafeDiagnostic(err)}});
}

void Dispatcher::Resolve(const Message& msg) {
  std::string key = IDText(msg.find("id")->second);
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
  if (const Value* e = Member(msg, "error"); e && !e->is_null()) {
    int64_t code = -32603;
    std::string text = "invalid remote error";
    std::optional<Value> data;
    bool ok = e->kind() == Value::Kind::kObject;
    if (ok) {
      const Value* c = Member(e->members(), "code");
      const Value* m = Member(e->members(), "message");
      std::optional<int64_t> int_code = c ? IntegerOf(*c) : std::nullopt;
      ok = (c == nullptr || c->is_null() || int_code) && (m == nullptr || m->is_null() || IsString(m));
      if (ok) {
        code = int_code.value_or(0);
        text = IsString(m) ? m->text() : "";
        if (const Value* d = Member(e->members(), "data"); d && !d->is_null()) data = *d;
      }
    }
    if (!ok) {
      code = -32603;
      text = "invalid remote error";
      logging::Log("warn", "invalid remote error response", {{"requestId", key}, {"err", "error is not an object"}});
    }
    w->Put(Value(), base::MakeError<RemoteError>(code, text, data));
    return;
  }
  const Value* rv = Member(msg, "result");
  Value value = rv ? *rv : Value();
  base::Error err;
  if (w->resolve) err = w->resolve(value);
  w->Put(std::move(value), std::move(err));
}

base::Error Dispatcher::SendRequest(const base::Context& ctx, const std::string& method,
                                    const std::optional<Value>& params, base::Duration timeout,
                                    Value* out) {
  return SendRequestWithResolve(ctx, method, params, timeout, out, nullptr);
}

base::Error Dispatcher::SendRequestWithResolve(const base::Context& ctx, const std::string& method,
                                               const std::optional<Value>& params,
                                               base::Duration timeout, Value* out,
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
  Message req = jsonrpc::MakeRequest(Value::String(id), method, params);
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
  Value value = w->value;
  lock.unlock();
  cancel();
  if (err) return err;
  if (out) *out = std::move(value);
  return {};
}

base::Error Dispatcher::SendNotification(const base::Context& ctx, const std::string& method,
                                         const std::optional<Value>& params) {
  std::shared_ptr<Sender> sender;
  {
    std::lock_guard lock(mu_);
    sender = sender_;
  }
  Message m = jsonrpc::MakeNotification(method, params);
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
  for (auto& [_, w] : taken) w->Put(Value(), err);
}

}  // namespace orveldaemon::dispatch
