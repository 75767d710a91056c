// 4 KiB puts against the fake object storage through the proxy's storage
// stack (observed layer, zorb transport, client pool, one request span per
// put) and, interleaved in the same loop, through PutObjectV2 on one SDK
// client. The counter "vs_sdk" is the SDK's time over the stack's (1 = the
// stack adds nothing); it should stay at 0.9 or above.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "orvel-drive/client/proxy/metricreporter/span.h"
#include "orvel-drive/client/proxy/transport/observed.h"
#include "orvel-drive/client/proxy/transport/zorb_transport.h"
#include "testing/fake_zorb/fake_zorb.h"
#include "testing/fake_zorb_transport/loopback_transport.h"
#include "zorb/objects.h"

namespace {

using orveldrive::transport::Credential;

// Stores the same 4 KiB object twice per iteration on one fake server, first with a direct SDK put
// and then through the observed transport stack. Three clock readings split each iteration into an
// SDK part and a stack part, which add up in separate totals whose ratio is reported at the end.
// Both sides share the loopback transport object, the credentials and the bucket, so they differ
// in the layers above these. A failure in the setup or in a put ends the process through Fail.
[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "transport_bench: %s\n", why.c_str());
  std::abort();
}

void BM_Put4KiB(benchmark::State& state) {
  fake_zorb::Options o;
  o.buckets = {"b-1"};
  auto fake = fake_zorb::Server::Start(std::move(o));
  if (!fake.ok()) Fail(fake.error().text());
  const auto& key = (*fake)->credentials().front();
  const std::string endpoint = "http://127.0.0.1:" + std::to_string((*fake)->port());
  auto sdk_transport = std::make_shared<fake_zorb_transport::LoopbackTransport>((*fake)->port());

  auto sdk = zorb::NewClientV2(endpoint, {zorb::WithRegion((*fake)->region()),
                                          zorb::WithCredentials(std::make_shared<zorb::StaticCredentials>(
                                              zorb::Credential{key.access_key, key.secret, key.token})),
                                          zorb::WithTransport(sdk_transport)});
  if (!sdk.ok()) Fail(sdk.error().text());

  orveldrive::transport::ZorbTransportOptions opts;
  // The stack's clients get the SDK side's transport object, so both sides reach the server by the
  // same route.
  opts.client_options = {zorb::WithTransport(sdk_transport)};
  std::shared_ptr<orveldrive::transport::Transport> zorb_transport =
      std::make_shared<orveldrive::transport::ZorbTransport>(std::move(opts));
  auto stack = orveldrive::transport::NewObservedTransport(zorb_transport);
  Credential cred;
  // Volume and generation stay 1 for the whole run, so no put shows the client pool a new
  // credential.
  cred.VolumeID = 1;
  cred.STSGeneration = 1;
  cred.AccessKeyID = key.access_key;
  cred.SecretAccessKey = key.secret;
  cred.SessionToken = key.token;
  cred.Endpoint = endpoint;
  cred.Region = (*fake)->region();
  cred.Bucket = "b-1";

  const std::string data(4096, 'p');
  const base::Context bg = base::Context::Background();
  using Clock = std::chrono::steady_clock;
  Clock::duration sdk_time{}, stack_time{};
  int64_t i = 0;
  for (auto _ : state) {
    // Keys cycle through 64 names, so iteration 64 writes "bench/0" again and the number of
    // distinct objects stays bounded. Both puts of an iteration use the same key.
    std::string k = "bench/" + std::to_string(i++ % 64);
    auto t0 = Clock::now();
    {
      base::StringBody body(data);
      zorb::PutObjectV2Input in;
      in.basic.bucket = "b-1";
      in.basic.key = k;
      in.basic.content_length = int64_t(data.size());
      // The input holds only a pointer, so body must live until the put returns.
      in.content = &body;
      auto r = (*sdk)->PutObjectV2(bg, in);
      if (!r.ok()) Fail(r.error().text());
    }
    // Read after the block has closed, so destroying the body, input and result counts as SDK
    // time; t2 does the same for the stack.
    auto t1 = Clock::now();
    {
      auto span = orveldrive::metricreporter::NewSpan({}, nullptr);
      base::Context ctx = orveldrive::metricreporter::WithSpan(bg, span);
      base::StringBody body(data);
      auto r = stack->PutObject(ctx, cred, k, &body, int64_t(data.size()), {});
      if (!r.ok()) Fail(r.error().text());
      // Finishing the span lies inside the timed part and counts as a cost of the stack.
      span->Finish();
    }
    auto t2 = Clock::now();
    sdk_time += t1 - t0;
    stack_time += t2 - t1;
  }
  // Both totals have the same clock unit, which cancels out: 90 ms for the SDK over 100 ms for the
  // stack gives 0.9.
  state.counters["vs_sdk"] = double(sdk_time.count()) / double(stack_time.count());
  // The factor 2 counts both puts, 8,192 bytes per iteration.
  state.SetBytesProcessed(state.iterations() * int64_t(data.size()) * 2);
}
BENCHMARK(BM_Put4KiB)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
