#include "orvel-drive/client/core/heartbeat/client.h"

#include <string_view>
#include <utility>

#include "orvel-drive/client/internal/backendreq/backendreq.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/safego/safego.h"

namespace orveldrive::heartbeat {
namespace {

// The call's log line and metric, written on every way out.
struct EndOfCall {
  windowmetrics::Collector* metrics;
  base::Time started = base::SystemClock().Now();
  std::string log_id;
  int status = 0;
  int32_t code = 0;
  base::Error err;

  ~EndOfCall() {
    logs::BackendCall("Heartbeat", log_id, status, code, started, err);
    windowmetrics::Observe(metrics, windowmetrics::Target::kServer, windowmetrics::Operation::kHeartbeat,
                           windowmetrics::Classify(err), base::SystemClock().Now() - started, 0);
  }
};

}  // namespace

Client::Client(ClientConfig cfg)
    : base_url_(httpclient::TrimTrailingSlashes(cfg.BaseURL)),
      http_(cfg.HTTPClient ? std::move(cfg.HTTPClient)
                           : std::make_shared<httpclient::Client>(httpclient::Options{.timeout = kHTTPTimeout})),
      metrics_(cfg.Metrics),
      go_(std::move(cfg.Go)),
      batches_(std::make_shared<Batches>()),
      cookie_(base_url_, std::move(cfg.Cookie), "[heartbeat]") {
  batches_->commands = std::move(cfg.Commands);
  if (!go_) {
    go_ = [](std::function<void(const base::Context&)> fn) {
      safego::Go(base::Context::Background(), [fn = std::move(fn)] { fn(base::Context::Background()); });
      return true;
    };
  }
}

void Client::UpdateCookie(std::string cookie) { cookie_.Update(std::move(cookie)); }

bool Client::BatchRunning() const { return batches_->busy.load(std::memory_order_acquire); }

base::Result<runtimepolicy::Policy> Client::Heartbeat(const base::Context& ctx, const Request& in) {
  EndOfCall rec{metrics_};
  auto failed = [&rec](base::Error err) -> base::Result<runtimepolicy::Policy> {
    rec.err = err;
    return err;
  };
  std::string body = EncodeRequest(in);
  auto req = httpclient::NewRequest("POST", base_url_ + std::string(kHeartbeatPath), std::move(body));
  if (!req.ok()) return failed(base::Errorf("build heartbeat request: {}", req.error()));
  req->header.Set("Content-Type", "application/json");
  req->header.Set("Quon-Js-Conv", "str");
  rec.log_id = backendreq::AttachLogID(req->header);
  if (std::string cookie = cookie_.ToSend(); !cookie.empty()) req->header.Set("Cookie", std::move(cookie));

  auto res = http_->Do(ctx, *req);
  if (!res.ok()) return failed(base::Errorf("heartbeat request{}: {}", backendreq::LogIDSuffix(rec.log_id), res.error()));
  rec.status = res->status;
  rec.log_id = backendreq::ResponseLogID(&res->header, rec.log_id);
  const std::string suffix = backendreq::LogIDSuffix(rec.log_id);
  if (res->body_error) return failed(base::Errorf("read heartbeat response{}: {}", suffix, res->body_error));
  if (res->status >= 300) {
    return failed(base::Errorf("heartbeat http {}{}{}", res->status_text, suffix, backendreq::BodySuffix(res->body)));
  }
  DecodedAnswer decoded = DecodeAnswer(res->body, rec.log_id);
  if (decoded.fault != AnswerFault::kNone) {
    rec.code = decoded.code;
    return failed(decoded.error);
  }
  HandOver(std::move(decoded.answer.Commands));
  return decoded.answer.Policy;
}

void Client::HandOver(std::vector<devicecommand::Command> commands) {
  if (!batches_->commands || commands.empty()) return;
  bool idle = false;
  if (!batches_->busy.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) return;  // dropped
  auto started = go_([batches = batches_, commands = std::move(commands)](const base::Context& ctx) {
    struct Release {
      Batches& b;
      ~Release() { b.busy.store(false, std::memory_order_release); }
    } release{*batches};
    batches->commands(ctx, commands);
  });
  if (!started) batches_->busy.store(false, std::memory_order_release);
}

std::unique_ptr<Client> NewClient(std::string base_url, std::string cookie, windowmetrics::Collector* metrics,
                                  CommandsFunc commands, GoFunc go) {
  return std::make_unique<Client>(ClientConfig{.BaseURL = std::move(base_url),
                                               .Cookie = std::move(cookie),
                                               .Metrics = metrics,
                                               .Commands = std::move(commands),
                                               .Go = std::move(go)});
}

}  // namespace orveldrive::heartbeat
