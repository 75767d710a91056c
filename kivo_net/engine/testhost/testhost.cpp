#include "kivo_net/engine/testhost/testhost.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kivo_net/engine/client.h"
#include "testing/loopback_http/server.h"

using namespace kivo_net::engine;

namespace {

loopback_http::Server* g_server = nullptr;

loopback_http::Server& TheServer() {
  if (!g_server) g_server = new loopback_http::Server;
  return *g_server;
}

// Counts wake-ups and where they came from.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  int wakes = 0;
  int off_executor = 0;
  Waker MakeWaker(std::shared_ptr<Waiter> self) {
    return [self] {
      char name[32] = {0};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard l(self->mu);
      ++self->wakes;
      if (std::strcmp(name, "t:tarvex") != 0) ++self->off_executor;
      self->woken = true;
      self->cv.notify_all();
    };
  }
  void Wait() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return woken; });
    woken = false;
  }
};

void Copy(char* dst, size_t n, const std::string& s) {
  std::snprintf(dst, n, "%s", s.c_str());
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int kivo_test_init(void) {
  TheServer();
  Cronet_EngineParamsPtr p = Cronet_EngineParams_Create();
  auto r = GlobalClient::Init(p, {"t:tarvex"});
  Cronet_EngineParams_Destroy(p);
  if (!r.ok()) return -1;
  return *r ? 1 : 0;
}

__attribute__((visibility("default"))) int kivo_test_run(kivo_test_fetch* f) {
  Client* client = GlobalClient::TryGet();
  if (!client) return -1;
  std::string url = f->url;
  if (!url.empty() && url[0] == '/') url = TheServer().Url(url);
  RequestHead head;
  head.method = f->method ? f->method : "GET";
  head.url = url;

  std::unique_ptr<Sender> sender;
  Body body = Body::Full(std::nullopt);
  std::string payload = f->body ? std::string(f->body, f->body_len) : std::string();
  if (f->body && f->body_mode == 0) {
    body = Body::Full(payload);
  } else if (f->body) {
    std::optional<uint64_t> len;
    if (f->body_mode == 1) len = payload.size();
    if (f->body_mode == 3) len = payload.size() + 5;
    auto [tx, b] = Body::Channel(len);
    sender = std::make_unique<Sender>(std::move(tx));
    body = std::move(b);
  }
  auto [receipt_tx, receipt_rx] = PairLogReceipt();
  auto future = client->SendRaw(url.c_str(), RequestParams::FromHead(head), f->follow_redirects != 0, std::move(body),
                                std::move(receipt_tx));
  if (!future.ok()) {
    Copy(f->error, sizeof f->error, future.error().text());
    return 0;
  }
  // The host's body: pieces of at most 1000 bytes from a thread of its own.
  std::thread pump;
  if (sender) {
    pump = std::thread([&sender, payload] {
      for (size_t off = 0; off < payload.size(); off += 1000) {
        if (!sender->SendDataBlocking(payload.substr(off, 1000), base::Context::Background())) break;
      }
      sender.reset();
    });
  }
  auto waiter = std::make_shared<Waiter>();
  Waker waker = waiter->MakeWaker(waiter);
  std::optional<base::Result<Response>> got;
  if (f->cancel == 1) {
    got = future->Poll(waker);
    if (!got) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      base::Result<SendFuture> gone = std::move(future);
    }
  } else {
    while (!(got = future->Poll(waker))) waiter->Wait();
  }
  if (got && !got->ok()) Copy(f->error, sizeof f->error, got->error().text());
  if (got && got->ok()) {
    Response resp = std::move(got->value());
    f->status = resp.head.status;
    f->http_version = resp.head.version == HttpVersion::kHttp2 ? 20 : 11;
    auto chunked = resp.head.Values("x-echo-chunked");
    if (!chunked.empty()) Copy(f->echo_chunked, sizeof f->echo_chunked, chunked[0]);
    std::string out;
    if (f->cancel == 2) {
      Body gone = std::move(resp.body);
    } else {
      bool stalled = false;
      for (;;) {
        Body::Frame fr = resp.body.PollFrame(waker);
        if (fr.kind == Body::FrameKind::kPending) {
          if (f->drip) TheServer().Drip();
          waiter->Wait();
          continue;
        }
        if (fr.kind == Body::FrameKind::kData) {
          out += fr.data;
          if (f->stall_ms > 0 && !stalled) {
            stalled = true;
            uint64_t before = TheServer().SettledBytesSent(std::chrono::milliseconds(200), std::chrono::seconds(60));
            std::this_thread::sleep_for(std::chrono::milliseconds(f->stall_ms));
            f->stalled_sent = before;
            f->stalled_growth = TheServer().BytesSent() - before;
          }
          continue;
        }
        if (fr.kind == Body::FrameKind::kError) Copy(f->error, sizeof f->error, fr.error.text());
        break;
      }
    }
    f->body_out = static_cast<char*>(std::malloc(out.size() + 1));
    std::memcpy(f->body_out, out.data(), out.size());
    f->body_out[out.size()] = 0;
    f->body_out_len = out.size();
  }
  if (pump.joinable()) pump.join();
  {
    std::lock_guard l(waiter->mu);
    f->wakes = waiter->wakes;
    f->wakes_off_executor = waiter->off_executor;
  }
  auto r = receipt_rx.Wait(base::Context::Background());
  if (r.ok() && r->has_value()) {
    auto& end = (*r)->end;
    if (auto* s = std::get_if<uint16_t>(&end)) {
      Copy(f->receipt, sizeof f->receipt, "status " + std::to_string(*s));
    } else {
      Copy(f->receipt, sizeof f->receipt, std::get<base::Error>(end).text());
    }
  }
  return 0;
}

__attribute__((visibility("default"))) void kivo_test_shutdown(void) {
  delete g_server;
  g_server = nullptr;
}

__attribute__((visibility("default"))) void kivo_test_fetch_free(kivo_test_fetch* f) {
  std::free(f->body_out);
  f->body_out = nullptr;
}

}  // extern "C"
