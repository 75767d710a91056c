#include "kivo_net/fetch/backend.h"

#include <fmt/format.h>

#include <atomic>
#include <random>

#include "kivo_net/engine/client.h"
#include "kivo_net/engine/error.h"
#include "kivo_net/fetch/composite.h"
#include "kivo_net/fetch/layers.h"
#include "kivo_net/fetch/task.h"
#include "kivo_net/ffi/config.h"
#include "kivo_net/ffi/log.h"
#include "kivo_net/ffi/utf8.h"

namespace fetch {

namespace eng = kivo_net::engine;
namespace ffi = kivo_net::ffi;

namespace {

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string_view VersionName(eng::HttpVersion v) {
  switch (v) {
    case eng::HttpVersion::kHttp09: return "http/0.9";
    case eng::HttpVersion::kHttp10: return "http/1.0";
    case eng::HttpVersion::kHttp11: return "http/1.1";
    case eng::HttpVersion::kHttp2: return "h2";
    case eng::HttpVersion::kHttp3: return "h3";
  }
  return "http/1.1";
}

int VersionNumber(eng::HttpVersion v) {
  switch (v) {
    case eng::HttpVersion::kHttp09: return 9;
    case eng::HttpVersion::kHttp10: return 10;
    case eng::HttpVersion::kHttp11: return 11;
    case eng::HttpVersion::kHttp2: return 20;
    case eng::HttpVersion::kHttp3: return 30;
  }
  return 11;
}

using StopSender = eng::OneshotSender<bool>;
using StopReceiver = eng::OneshotReceiver<bool>;

// The body pump: forwards the request body's chunks into the engine's queue
// of one chunk until the body ends or fails, the engine side closes the
// queue, or the stop slot closes (the backend call was released).
class Pump {
 public:
  Pump(Body body, eng::Sender sender, StopReceiver stop)
      : body_(std::move(body)), sender_(std::move(sender)), stop_(std::move(stop)), state_(std::make_shared<State>()) {}

  bool Step(const Waker& waker) {
    // Neither branch is preferred.
    if (CoinFlip()) {
      if (Stopped(waker)) return true;
      return Loop(waker);
    }
    if (Loop(waker)) return true;
    return Stopped(waker);
  }

 private:
  struct State {
    std::atomic<bool> sending{false};
    std::atomic<bool> closed{false};
  };

  bool Stopped(const Waker& waker) {
    std::optional<bool> v;
    return stop_.Poll(waker, v) != eng::RecvStatus::kPending;
  }

  bool Loop(const Waker& waker) {
    for (;;) {
      if (state_->closed.load()) return true;
      if (state_->sending.load()) return false;  // the queue's answer wakes the task
      Frame f = body_.PollFrame(waker);
      switch (f.kind) {
        case Frame::kPending: return false;
        case Frame::kTrailers: continue;
        case Frame::kEnd: return true;
        case Frame::kError:
          ffi::Log(ffi::Level::kWarn, kBackendTarget, "tarvex sender pull failed",
                   {ffi::Field::Display("err", f.error.text())});
          sender_.SendError(eng::AnyError(f.error), nullptr);
          return true;
        case Frame::kData: {
          state_->sending.store(true);
          sender_.SendData(std::move(f.data), nullptr, [state = state_, waker](std::optional<std::string> back) {
            if (back) state->closed.store(true);
            state->sending.store(false);
            waker();
          });
          continue;
        }
      }
    }
  }

  Body body_;
  eng::Sender sender_;
  StopReceiver stop_;
  std::shared_ptr<State> state_;
};

// The report task's step: waits for the request's receipt.
class Report {
 public:
  Report(Request head, eng::LogReceiptReceiver receipt) : head_(std::move(head)), receipt_(std::move(receipt)) {}
  bool Step(const Waker& waker) {
    std::optional<eng::ReceiptValue> got;
    eng::RecvStatus st = receipt_.Poll(waker, got);
    if (st == eng::RecvStatus::kPending) return false;
    if (st == eng::RecvStatus::kReady) {
      ffi::Config* config = ffi::GetConfig();
      if (config && config->report) {
        const HeaderEntry* id = head_.headers.First(kRequestIdHeader);
        ffi::Outcome outcome = std::visit([](auto& v) { return ffi::Outcome(v); }, got->end);
        config->report(id ? std::string_view(id->value) : std::string_view(), std::string(head_.url.buffer()),
                       outcome, got->log.Get());
      }
    }
    return true;
  }

 private:
  Request head_;
  eng::LogReceiptReceiver receipt_;
};

class BackendFuture : public Future<ResponseResult> {
 public:
  BackendFuture(base::Result<eng::SendFuture> send, StopSender stop, bool bypass_decompression)
      : send_(std::move(send)), stop_(std::move(stop)), bypass_decompression_(bypass_decompression) {}

  std::optional<ResponseResult> Poll(const Waker& waker) override {
    if (!send_.ok()) {
      stop_.Release();
      return ResponseResult(send_.error());
    }
    auto r = send_->Poll(waker);
    if (!r) return std::nullopt;
    stop_.Release();
    if (!r->ok()) return ResponseResult(r->error());
    eng::Response er = std::move(**r);
    Response resp;
    resp.status = er.head.status;
    resp.version = VersionNumber(er.head.version);
    bool first_encoding = true;
    for (auto& [name, value] : er.head.headers) {
      if (first_encoding && LowerAscii(name) == "content-encoding") {
        first_encoding = false;
        if (!bypass_decompression_ && (value == "gzip" || value == "deflate" || value == "br")) value = "identity";
      }
      resp.headers.Append(name, std::move(value));
    }
    std::string protocol = er.head.invalid.http_protocol ? ffi::Utf8Lossy(*er.head.invalid.http_protocol)
                                                         : std::string(VersionName(er.head.version));
    resp.extensions.Insert(Protocol{std::move(protocol)});
    resp.body = Body::FromEngine(std::move(er.body));
    return ResponseResult(std::move(resp));
  }

 private:
  base::Result<eng::SendFuture> send_;
  StopSender stop_;
  bool bypass_decompression_;
};

}  // namespace

std::optional<std::string> ProxyLocation(const ffi::ProxyScheme& s) {
  std::string text = fmt::format("http://{}:{};https={}:{}", s.host, s.port, s.host, s.port);
  if (!ValidHeaderValue(text)) return std::nullopt;
  return text;
}

void SetupLoadFlag(const std::optional<ffi::ProxyMode>& mode, eng::RequestParams& params) {
  if (!mode) return;
  int32_t flags = 0;
  switch (mode->kind) {
    case ffi::ProxyMode::Kind::kNone:
      flags = kLoadFlagBypassProxy;
      break;
    case ffi::ProxyMode::Kind::kSystem:
      break;
    case ffi::ProxyMode::Kind::kFixed: {
      const auto& f = mode->fixed;
      if (!f.username.empty() && !HasNul(f.username) && !HasNul(f.password)) {
        Cronet_AuthCredentialsPtr cred = eng::CronetAuthCredentialsCreate();
        Cronet_AuthCredentials_username_set(cred, f.username.c_str());
        Cronet_AuthCredentials_password_set(cred, f.password.c_str());
        params.SetAuthCredentials(cred);
      }
      break;
    }
  }
  Cronet_UrlRequestParams_load_flags_set(params.get(), flags);
}

std::optional<ffi::ProxyMode> PrepareEngineHeaders(Request& req) {
  req.headers.Set(kBypassCookieHeader, "0");
  if (req.body.size_hint().exact()) req.headers.Remove("transfer-encoding");
  else req.headers.Remove("content-length");
  if (const auto* iso = req.extensions.Get<IsolationKey>()) {
    req.headers.Set(kIsolationHeader, ValidHeaderValue(iso->key) ? iso->key : std::string("default-isolation"));
  }
  if (req.extensions.Has<QuicBypass>()) req.headers.Set(kQuicBrokenHeader, "1");
  std::optional<ffi::ProxyMode> mode;
  auto values = req.headers.Remove(kProxyHeader);
  auto from_ext = req.extensions.Remove<ffi::ProxyMode>();
  if (!values.empty()) mode = ffi::ParseProxyHeader(values.front());
  else mode = std::move(from_ext);
  if (mode && mode->kind == ffi::ProxyMode::Kind::kFixed) {
    if (auto loc = ProxyLocation(mode->fixed)) req.headers.Set(kProxyLocationHeader, *loc);
  }
  return mode;
}

ResponseFuture TarvexCall(Request req) {
  ffi::Config* config = ffi::GetConfig();
  eng::Client* client = eng::GlobalClient::TryGet();
  // A failed engine start leaves the client unset.
  if (config == nullptr || client == nullptr) return Ready(ffi::kNotReady);

  std::string url(req.url.buffer());
  const HeaderEntry* bypass = req.headers.First(kBypassDecompressionHeader);
  bool bypass_decompression = bypass != nullptr && bypass->value == "1";
  std::optional<ffi::ProxyMode> mode = PrepareEngineHeaders(req);

  eng::RequestHead head;
  head.method = req.method;
  head.url = url;
  for (const auto& e : req.headers.entries()) head.headers.emplace_back(e.name, e.value);
  eng::RequestParams params = eng::RequestParams::FromHead(head);
  if (const auto* t = req.extensions.Get<EngineTimeouts>()) {
    if (t->connect) Cronet_UrlRequestParams_connect_timeout_set(params.get(), *t->connect);
    if (t->read) Cronet_UrlRequestParams_read_timeout_set(params.get(), *t->read);
    if (t->write) Cronet_UrlRequestParams_write_timeout_set(params.get(), *t->write);
    if (t->request) Cronet_UrlRequestParams_request_timeout_set(params.get(), *t->request);
  }
  if (req.extensions.Has<Idempotent>()) Cronet_UrlRequestParams_idempotency_set(params.get(), 1);
  SetupLoadFlag(mode, params);

  auto [stop_tx, stop_rx] = eng::Oneshot<bool>();
  std::optional<eng::Body> engine_body;
  if (req.body.is_full()) {
    std::optional<Body> copy = req.body.CopyFull();
    std::optional<std::string> chunk;
    Frame f = copy->PollFrame([] {});
    if (f.kind == Frame::kData) chunk = std::move(f.data);
    engine_body.emplace(eng::Body::Full(std::move(chunk)));
    stop_rx.Release();
  } else {
    std::optional<uint64_t> exact = req.body.size_hint().exact();
    auto [sender, body] = eng::Body::Channel(exact);
    engine_body.emplace(std::move(body));
    auto pump = std::make_shared<Pump>(std::move(req.body), std::move(sender), std::move(stop_rx));
    PollTask::Start(config->spawn, [pump](const Waker& w) { return pump->Step(w); });
  }

  auto [receipt, receipt_rx] = eng::PairLogReceipt();
  std::optional<eng::LogReceipt> receipt_opt;
  if (config->report) {
    auto report = std::make_shared<Report>(CloneRequest(req), std::move(receipt_rx));
    PollTask::Start(config->spawn, [report](const Waker& w) { return report->Step(w); });
    receipt_opt.emplace(std::move(receipt));
  } else {
    receipt_rx.Release();
  }

  auto send = client->SendRaw(url.c_str(), std::move(params), false, std::move(*engine_body), std::move(receipt_opt));
  return std::make_unique<BackendFuture>(std::move(send), std::move(stop_tx), bypass_decompression);
}

Service DynamicBackend() {
  return [](Request req) { return TarvexCall(std::move(req)); };
}

}  // namespace fetch
