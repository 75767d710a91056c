/*
 * Sends one JSON request to the gateway and turns what comes back into a decoded result or one
 * classified error. PostJSON serializes the body once and loops over DoOnce, which performs a
 * single exchange and judges the answer: envelope first, then HTTP status, then the body's shape.
 * DoOnce copies what it needs from cfg_ under cfg_mu_ and releases the lock before the exchange,
 * so UpdateCookie and SetRetryPolicy can run meanwhile. The identity getters take the same lock
 * themselves and must not be called while it is held.
 */
#include "orvel-drive/client/proxy/apiclient/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "base/text.h"
#include "orvel-drive/client/internal/logs/logs.h"

namespace orveldrive::apiclient {
namespace {

constexpr int kDefaultMaxRetries = 2;
constexpr base::Duration kDefaultRetryBase = std::chrono::milliseconds(100);
constexpr base::Duration kMaxRetryDelay = std::chrono::seconds(5);

// Headers the request routine sets itself; extra headers of these names are
// not sent.
constexpr std::string_view kReservedHeaders[] = {"Cookie",      "X-Kelvo-Logid", "X-Kelvo-Token",
                                                 "Quon-Js-Conv", "X-Jwt-Token",   "Content-Type",
                                                 "Authorization", "X-Orvel-Account"};

bool Reserved(std::string_view name) {
  return std::any_of(std::begin(kReservedHeaders), std::end(kReservedHeaders),
                     [&](std::string_view r) { return base::EqualFoldASCII(r, name); });
}

// attempt is 1 for the first retry. With a base of 100 ms, attempts 1, 2 and 3 wait 100, 200 and
// 400 ms; attempt 7 would reach 6.4 s and gets 5 s. The cap applies only after a doubling, so a
// base of 8 s waits 8 s first and 5 s from then on.
base::Duration BackoffDelay(base::Duration base, int attempt) {
  base::Duration d = base;
  for (int i = 1; i < attempt; ++i) {
    d *= 2;
    // Returning inside the loop also keeps a high attempt number from overflowing the duration.
    if (d > kMaxRetryDelay) return kMaxRetryDelay;
  }
  return d;
}

int64_t MillisSince(base::Clock& clock, base::Time start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - start).count();
}

// The envelope keys every answer may carry beside its own fields.
struct BaseRespDTO {
  int32_t StatusCode = 0;
  std::string StatusMessage;
};
struct Envelope {
  int32_t Code = 0;
  std::string Message;
  std::string Msg;
  std::optional<BaseRespDTO> BaseResp;
};
auto WireFields(BaseRespDTO*) {
  return std::make_tuple(wire::Field("StatusCode", &BaseRespDTO::StatusCode),
                         wire::Field("StatusMessage", &BaseRespDTO::StatusMessage));
}
auto WireFields(Envelope*) {
  return std::make_tuple(wire::Field("code", &Envelope::Code), wire::Field("message", &Envelope::Message),
                         wire::Field("msg", &Envelope::Msg), wire::Field("BaseResp", &Envelope::BaseResp));
}

}  // namespace

int32_t ClientPlatformFromString(std::string_view name) {
  std::string lower(base::TrimUnicodeSpace(name));
  // tolower is undefined for negative values, which a plain char can hold for bytes above 127;
  // hence the cast to unsigned.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "ecs") return 1;
  if (lower == "pimsora") return 2;
  if (lower == "local") return 3;
  return 0;
}

// Members are initialized in declaration order and cfg_ comes after the other three, so they read
// cfg before it is moved from.
Client::Client(Config cfg)
    : clock_(cfg.Clock ? *cfg.Clock : base::SystemClock()),
      http_(cfg.HTTPClient ? cfg.HTTPClient : std::make_shared<httpclient::Client>()),
      send_credentials_(httpclient::SecureOrLoopback(cfg.BaseURL)),
      cfg_(std::move(cfg)) {
  if (cfg_.MaxRetries <= 0) cfg_.MaxRetries = kDefaultMaxRetries;
  if (cfg_.RetryBase <= base::Duration::zero()) cfg_.RetryBase = kDefaultRetryBase;
  cfg_.HTTPClient = nullptr;
  logs::Infof("[apiclient] backend auth configured: cookie_configured={} api_token_configured={} "
              "caller_account_id={} extra_headers={}",
              !cfg_.Cookie.empty(), !cfg_.APIToken.empty(), cfg_.CallerAccountID, cfg_.ExtraHeaders.size());
  if (!send_credentials_) {
    logs::Warnf("[apiclient] base url is neither https nor a loopback host; cookie and api token will not be sent "
                "base_url={}",
                cfg_.BaseURL);
  }
}

std::shared_ptr<Client> New(Config cfg) { return std::make_shared<Client>(std::move(cfg)); }

void Client::UpdateCookie(std::string cookie) {
  std::unique_lock lock(cfg_mu_);
  cfg_.Cookie = std::move(cookie);
  // Reset in the same locked step as the cookie; otherwise the id learned under the old session
  // would keep going out with the new cookie.
  learned_caller_user_ = 0;
}

void Client::SetRetryPolicy(int max_retries, base::Duration retry_base) {
  std::unique_lock lock(cfg_mu_);
  if (max_retries > 0) cfg_.MaxRetries = max_retries;
  if (retry_base > base::Duration::zero()) cfg_.RetryBase = retry_base;
}

int64_t Client::CallerUserID(int64_t explicit_id) const {
  if (explicit_id != 0) return explicit_id;
  std::shared_lock lock(cfg_mu_);
  return cfg_.CallerUserID != 0 ? cfg_.CallerUserID : learned_caller_user_;
}

int64_t Client::CallerAccountID(int64_t explicit_id) const {
  if (explicit_id != 0) return explicit_id;
  std::shared_lock lock(cfg_mu_);
  return cfg_.CallerAccountID;
}

void Client::LearnCallerUserID(int64_t id) {
  if (id <= 0) return;
  std::unique_lock lock(cfg_mu_);
  if (cfg_.CallerUserID == 0) learned_caller_user_ = id;
}

void Client::PutIdentity(base::ordered_json& body) const {
  if (int64_t user = CallerUserID(); user != 0) body["user_id"] = user;
  // An unknown account still goes out as 0, while an unknown user leaves its key out.
  body["account_id"] = CallerAccountID();
}

base::Error Client::PostJSON(const base::Context& ctx, std::string_view path, const base::ordered_json& request,
                             const ResultSink* result) {
  std::string body;
  // Serialized before the loop, so retries send identical bytes. A request that cannot be written
  // as JSON ends here without an exchange, yet reports one attempt.
  try {
    body = base::MarshalJSON(request);
  } catch (const std::exception& e) {
    ErrorInfo info;
    info.Code = kCodeLocal;
    info.Message = fmt::format("marshal request: {}", e.what());
    info.Attempts = 1;
    return MakeError(Classified(std::move(info)));
  }
  int max_retries;
  base::Duration retry_base;
  {
    std::shared_lock lock(cfg_mu_);
    max_retries = cfg_.MaxRetries;
    retry_base = cfg_.RetryBase;
  }
  base::Error last;
  for (int attempt = 0; attempt <= max_retries; ++attempt) {
    if (attempt > 0) {
      // The wait's own error, such as a cancelled context, is returned unwrapped and takes the
      // place of the upstream failure that led to the wait.
      if (base::Error err = base::Sleep(ctx, BackoffDelay(retry_base, attempt), clock_)) return err;
    }
    base::Error err = DoOnce(ctx, path, body, result);
    if (!err) return {};
    const Error* e = base::As<Error>(err);
    if (e) {
      // DoOnce does not know the attempt number, so the error is rebuilt with it. The first cause
      // is carried over to keep base::Is working on the result, and e is looked up again because
      // it pointed into the replaced error.
      ErrorInfo info = e->info();
      info.Attempts = attempt + 1;
      base::Error cause = e->causes().empty() ? base::Error() : e->causes().front();
      err = MakeError(std::move(info), cause);
      e = base::As<Error>(err);
    }
    if (!e || !e->info().Retryable) return err;
    last = err;
  }
  return last;
}

base::Error Client::DoOnce(const base::Context& ctx, std::string_view path, const std::string& body,
                           const ResultSink* result) {
  const base::Time start = clock_.Now();
  const std::string req_suffix = backendreq::RequestBodySuffix(body);
  std::string url;
  std::string cookie, token;
  base::HeaderMap extra;
  {
    // Read anew on each attempt, so a cookie replaced during a back-off wait is used by the next
    // try.
    std::shared_lock lock(cfg_mu_);
    url = cfg_.BaseURL + std::string(path);
    cookie = cfg_.Cookie;
    token = cfg_.APIToken;
    extra = cfg_.ExtraHeaders;
  }
  // Both lambdas below capture these by reference and see the values reached when a failure
  // occurs: log_id is empty until the headers are set, and status stays 0 until an answer arrives.
  std::string log_id;
  int status = 0;
  auto suffixes = [&] {
    std::string s;
    if (!path.empty()) s += fmt::format(" path={}", path);
    s += backendreq::LogIDSuffix(log_id);
    s += req_suffix;
    return s;
  };
  auto fail = [&](ErrorInfo info, base::Error cause = {}) {
    info.HTTPStatus = status;
    info.LogID = log_id;
    base::Error err = MakeError(Classified(std::move(info)), std::move(cause));
    logs::Warnf("[apiclient] call failed path={} logid={} http_status={} duration_ms={} err={}", path, log_id, status,
                MillisSince(clock_, start), err);
    return err;
  };

  auto req = httpclient::NewRequest("POST", url, body);
  if (!req) return fail(ErrorInfo{.Code = kCodeLocal, .Message = req.error().text() + suffixes()}, req.error());

  base::Header& h = req->header;
  h.Set("Content-Type", "application/json");
  h.Set("Quon-Js-Conv", "str");
  log_id = backendreq::AttachLogID(h, clock_);
  if (send_credentials_) {
    if (!cookie.empty()) h.Set("Cookie", cookie);
    if (!token.empty()) {
      h.Set("X-Jwt-Token", token);
      h.Set("X-Kelvo-Token", token);
      h.Set("Authorization", "Bearer " + token);
    }
  }
  h.Set("X-Orvel-Account", std::to_string(CallerAccountID()));
  for (const auto& [name, values] : extra) {
    // Add appends, so without this skip an extra Cookie or Authorization would go out beside the
    // client's own, or alone to a host that is to get no credentials.
    if (Reserved(name)) continue;
    for (const std::string& v : values) h.Add(name, v);
  }

  auto res = http_->Do(ctx, *req);
  if (!res) return fail(ErrorInfo{.Code = kCodeTransport, .Message = res.error().text() + suffixes()}, res.error());
  status = res->status;
  log_id = backendreq::ResponseLogID(&res->header, log_id);
  if (res->body_error) {
    return fail(ErrorInfo{.Code = kCodeTransport, .Message = "read body: " + res->body_error.text() + suffixes()},
                res->body_error);
  }
  const std::string& text = res->body;

  std::optional<base::json> tree;
  if (!text.empty()) {
    if (auto parsed = base::ParseJSON(text); parsed.ok()) tree = std::move(*parsed);
  }
  // The envelope is judged before the HTTP status: a 503 carrying code 40440 ends as not_found
  // after one try, where a bare 503 is retried. An object whose envelope keys have the wrong type,
  // such as a text code, is treated as having no envelope.
  if (tree && tree->is_object()) {
    Envelope env;
    if (!wire::Codec<Envelope>::Decode(*tree, env, "")) {
      int32_t code = env.Code;
      if (code == 0 && env.BaseResp) code = env.BaseResp->StatusCode;
      if (code != 0) {
        std::string pub = !env.Message.empty() ? env.Message
                          : !env.Msg.empty()   ? env.Msg
                          : env.BaseResp       ? env.BaseResp->StatusMessage
                                               : std::string();
        // PublicMessage holds the gateway's words alone; the path, log id and size suffixes go
        // only into Message.
        return fail(ErrorInfo{.Code = code, .Message = pub + suffixes(), .PublicMessage = pub});
      }
    }
  }
  if (status == 429) return fail(ErrorInfo{.Code = 429, .Message = "rate limited" + suffixes()});
  if (status >= 400) {
    return fail(ErrorInfo{.Code = status,
                          .Message = fmt::format("{} {}{}{}", status < 500 ? "client" : "server", res->status_text,
                                                 suffixes(), backendreq::BodySuffix(text))});
  }
  // An empty body on a good status is a success and leaves the caller's result as it was.
  if (result && !text.empty()) {
    base::Error err;
    if (!tree) {
      // The first parse dropped its error, so the text is parsed again to obtain it.
      err = base::ParseJSON(text).error();
    } else {
      base::json normalized = std::move(*tree);
      wire::NormalizeInt64(normalized, *result->shape);
      err = result->decode(normalized);
    }
    if (err) return fail(ErrorInfo{.Code = kCodeLocal, .Message = "decode response: " + err.text() + suffixes()});
  }
  logs::Debugf("[apiclient] call done path={} logid={} http_status={} duration_ms={}", path, log_id, status,
               MillisSince(clock_, start));
  return {};
}

}  // namespace orveldrive::apiclient
