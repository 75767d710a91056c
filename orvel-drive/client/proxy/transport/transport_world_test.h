// A zorb transport wired to an in-process fake of the object storage
// service through the loopback transport, with hooks around every exchange
// and the drive core's log captured. For the transport's tests.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/io.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/proxy/transport/zorb_transport.h"
#include "testing/fake_zorb/fake_zorb.h"
#include "testing/fake_zorb_transport/hooked_transport.h"
#include "testing/fake_zorb_transport/loopback_transport.h"

namespace orveldrive::transport {

// Routes the drive core's log into memory while it lives.
class LogCapture {
 public:
  // The output is shared by the whole log, so lines from any code that logs in the meantime are
  // captured too.
  LogCapture() : log_(std::make_shared<base::MemoryWriter>()) { logs::SetOutput(log_); }
  // Puts stderr back, not whatever output was set before, so captures should not be nested. The
  // deleter does nothing because the stderr writer is not owned here.
  ~LogCapture() { logs::SetOutput(std::shared_ptr<base::Writer>(&base::StderrWriter(), [](base::Writer*) {})); }
  size_t Count(std::string_view needle) const { return log_->Count(needle); }
  std::string Text() const { return log_->Text(); }

 private:
  std::shared_ptr<base::MemoryWriter> log_;
};

// Members are destroyed in reverse order, so the transport goes before the hooks and the fake
// server it talks to.
struct StorageWorld {
  std::unique_ptr<fake_zorb::Server> fake;
  std::shared_ptr<fake_zorb_transport::HookedTransport> hooked;
  std::unique_ptr<ZorbTransport> transport;
  Credential cred;

  // A null head_timeout leaves HEAD requests without a budget of their own, and a null clock
  // selects the system clock.
  explicit StorageWorld(HeadTimeoutFunc head_timeout = nullptr, base::Clock* clock = nullptr) {
    fake_zorb::Options o;
    o.buckets = {"b-1"};
    o.credentials = {{"fake-access-key", "fake-secret-key", ""}};
    auto s = fake_zorb::Server::Start(std::move(o));
    EXPECT_TRUE(s.ok()) << s.error().text();
    fake = std::move(*s);
    // Shared with the SDK client options below, so a test can reach the same hooks the client's
    // requests pass through.
    hooked = std::make_shared<fake_zorb_transport::HookedTransport>(
        std::make_shared<fake_zorb_transport::LoopbackTransport>(fake->port()));
    ZorbTransportOptions opts;
    opts.head_timeout = std::move(head_timeout);
    opts.client_options = {zorb::WithTransport(hooked)};
    opts.clock = clock;
    transport = std::make_unique<ZorbTransport>(std::move(opts));
    cred.VolumeID = 7;
    cred.STSGeneration = 1;
    // The key pair, like the bucket, must match what the fake was started with above.
    cred.AccessKeyID = "fake-access-key";
    cred.SecretAccessKey = "fake-secret-key";
    cred.Endpoint = "http://127.0.0.1:" + std::to_string(fake->port());
    cred.Region = "zorb-local";
    cred.Bucket = "b-1";
  }

  // Counts by exact method name: after PUT, HEAD, PUT, Received("PUT") is 2.
  size_t Received(std::string_view method) const {
    size_t n = 0;
    for (const auto& r : fake->Requests()) n += r.method == method;
    return n;
  }
  std::string Current(const std::string& key) const {
    auto v = fake->Versions("b-1", key);
    return v.empty() ? std::string("<none>") : fake_zorb::Server::Content(*v.back());
  }
};

inline const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// Waits, bounded generously, until ctx ends; then its error.
inline base::Error WaitForEnd(const base::Context& ctx) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate never holds, so the wait ends through the stop token or after 120 seconds.
  cv.wait_for(lock, ctx.stop_token(), std::chrono::seconds(120), [] { return false; });
  return ctx.Err() ? ctx.Err() : base::NewError("test: context did not end");
}

// A read error fails the test but does not stop it; the bytes read so far are still returned.
inline std::string ReadAll(base::Body& body) {
  base::ReadAllResult r = base::ReadUpTo(body, SIZE_MAX);
  EXPECT_FALSE(r.err) << r.err.text();
  return r.data;
}

}  // namespace orveldrive::transport
