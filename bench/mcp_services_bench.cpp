// The gateway's MCP services against the layers beneath them, in one run.
//
// Tool calls: mcp/call_tool through the dispatcher and the request service
// to one warm instance of the scripted stdio server, one call at a time,
// next to StartCallTool + Await on the same pool directly. Rounds
// alternate. Each request of a round is built before the round, and each
// goes to the dispatcher as the answer to the one before it is sent, as a
// gateway answering at once would see it, so no wake-up of the bench's
// own thread is counted on the service's side. The daemon's log lines go
// to a file, not to a pipe whose reader each completion line would wake. Counters: service_calls_per_s,
// pool_calls_per_s and ratio (service / pool).
//
// Frames: 1 KiB tools/call messages into one stream as mcp/frame requests
// through the dispatcher and the stream service (all sent, then every
// frame's answer and every server answer awaited), next to WriteMessage
// on a client stream manager of the same server until the sink has every
// answer. Rounds alternate. Counters: service_frames_per_s,
// manager_frames_per_s and ratio (service / manager).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "base/crypto.h"
#include "base/io.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/jsonrpc/jsonrpc.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/logging/logging.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/mcp/request_service.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/mcp/stream_service.h"
#include "orvel-daemon/internal/plugin/quota.h"
#include "orvel-daemon/internal/plugin/requestpool/requestpool.h"
#include "orvel-daemon/internal/plugin/stdio_backend.h"
#include "bench/plugin_package.h"

namespace {

namespace rp = orveldaemon::plugin::requestpool;
namespace plugin = orveldaemon::plugin;
namespace svc = orveldaemon::mcpservice;
namespace dispatch = orveldaemon::dispatch;
namespace jsonrpc = orveldaemon::jsonrpc;
using Clock = std::chrono::steady_clock;
const base::Context kBg = base::Context::Background();

constexpr int kCalls = 300;
constexpr int kFrames = 500;

using pluginbench::Check;
using pluginbench::Package;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Counts the dispatcher's answers and events; waits for a number of them.
// A waiter is woken only once its number is reached, not by every answer
// before it. An answer hook (optional) runs on the sending thread with the
// number of answers so far.
class CountingSender final : public dispatch::Sender {
 public:
  using Hook = std::function<void(uint64_t)>;
  base::Error Send(const base::Context&, const dispatch::Message& msg) override {
    std::shared_ptr<const Hook> hook;
    uint64_t answers = 0;
    {
      std::lock_guard lock(mu_);
      if (!msg.count("method")) {
        if (msg.count("error")) last_error_ = jsonrpc::Encode(msg);
        answers = ++answers_;
        hook = on_answer_;
      } else {
        ++events_;
      }
      if ((wanted_answers_ != 0 && answers_ == wanted_answers_) || (wanted_events_ != 0 && events_ == wanted_events_)) {
        cv_.notify_all();
      }
    }
    if (hook) (*hook)(answers);
    return {};
  }
  void OnAnswer(Hook hook) {
    std::lock_guard lock(mu_);
    on_answer_ = hook ? std::make_shared<const Hook>(std::move(hook)) : nullptr;
  }
  void WaitEvents(uint64_t n) {
    std::unique_lock lock(mu_);
    wanted_events_ = n;
    cv_.wait(lock, [&] { return events_ >= n; });
  }
  void WaitAnswers(uint64_t n) {
    std::unique_lock lock(mu_);
    wanted_answers_ = n;
    cv_.wait(lock, [&] { return answers_ >= n; });
    if (!last_error_.empty()) {
      fprintf(stderr, "mcp_services_bench: %s\n", last_error_.c_str());
      abort();
    }
  }
  uint64_t Answers() {
    std::lock_guard lock(mu_);
    return answers_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t answers_ = 0;
  uint64_t events_ = 0;
  uint64_t wanted_answers_ = 0;
  uint64_t wanted_events_ = 0;
  std::string last_error_;
  std::shared_ptr<const Hook> on_answer_;
};

// The daemon's log lines appended to a file of their own for the length
// of a benchmark.
class FileLog {
 public:
  FileLog() : path_(std::filesystem::temp_directory_path() / ("mcp_services_bench." + std::to_string(::getpid()))) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) Check(base::ErrnoError("open " + path_.string(), errno));
    file_ = std::make_shared<base::FdWriter>(fd_);
    previous_ = orveldaemon::logging::DefaultLogger();
    orveldaemon::logging::SetDefaultLogger(orveldaemon::logging::NewWriter(file_));
  }
  ~FileLog() {
    orveldaemon::logging::SetDefaultLogger(previous_);
    ::close(fd_);
    std::filesystem::remove(path_);
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::shared_ptr<base::FdWriter> file_;
  std::shared_ptr<orveldaemon::logging::Logger> previous_;
};

dispatch::Message Request(const std::string& id, const std::string& method, const std::string& params) {
  auto m = jsonrpc::DecodeMessage(R"({"jsonrpc":"2.0","id":")" + id + R"(","method":")" + method + R"(","params":)" +
                                  params + "}");
  Check(m.error());
  return *m;
}

// --- tool calls ---

void BM_CallToolThroughTheServiceVersusThePool(benchmark::State& state) {
  Package pkg;
  FileLog log;
  auto backend = rp::StdioBackend::New({.ClientName = "orvel-daemon", .ClientVersion = "1"});
  Check(backend.error());
  auto quota = plugin::InstanceQuota::New(0);
  Check(quota.error());
  auto shared = rp::SharedInstanceQuota(*quota);
  Check(shared.error());
  rp::ManagerOptions mo;
  mo.backend = *backend;
  mo.quota = *shared;
  auto m = rp::Manager::New(std::move(mo));
  Check(m.error());
  auto launch = pkg.Launch("calls");
  auto [warm, err] = (*m)->Ensure(kBg, launch, {1, base::SystemClock().Now() + std::chrono::minutes(2)});
  Check(err);
  if (warm.Instances.size() != 1) Check(warm.Errors.empty() ? base::NewError("no instance") : warm.Errors[0]);
  const std::string instance = warm.Instances[0].InstanceID;

  svc::RequestServiceOptions so;
  so.pool = svc::PoolOf(*m);
  so.home_dir = "";
  auto service = svc::RequestService::New(std::move(so));
  Check(service.error());
  dispatch::Dispatcher d;
  auto sender = std::make_shared<CountingSender>();
  d.SetSender(sender);
  d.SetTargetDeviceValidator(std::make_shared<dispatch::TargetDeviceValidator>("dev"));
  Check((*service)->Register(&d));
  Check((*service)->AttachGeneration("gen"));
  const std::string params =
      R"({"targetDeviceId":"dev","instanceId":")" + instance + R"(","name":"echo","arguments":{"text":"hello"}})";
  rp::CallParams direct;
  direct.Name = "echo";
  direct.Arguments = base::json{{"text", "hello"}};

  double service_s = 0, pool_s = 0;
  uint64_t id = 0;
  int rounds = 0;
  for (auto _ : state) {
    // Shared with the hook, which may still be returning from the last
    // answer when the round is over.
    auto requests = std::make_shared<std::vector<dispatch::Message>>();
    for (int i = 0; i < kCalls; ++i) {
      requests->push_back(Request(std::string("c").append(std::to_string(id + 1 + i)), "mcp/call_tool", params));
    }
    // Answer n of the round sends request n + 1.
    const uint64_t first = id;
    sender->OnAnswer([&d, requests, first](uint64_t answers) {
      if (answers - first < requests->size()) d.EnqueueFrameFromSource(kBg, "gen", &(*requests)[answers - first]);
    });
    auto start = Clock::now();
    d.EnqueueFrameFromSource(kBg, "gen", &(*requests)[0]);
    id += kCalls;
    sender->WaitAnswers(id);
    service_s += Since(start);
    sender->OnAnswer(nullptr);
    start = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      // As the service starts its calls: in a call context that can be
      // cancelled (the registry's), with the request's deadline (30 s,
      // the default timeout), waited for with a wait that cannot end. The
      // pool's work for the context and the deadline is then counted on
      // both sides, not on the service's alone.
      auto [call_ctx, cancel] = base::WithCancel(kBg);
      auto c = (*m)->StartCallTool(call_ctx, {instance, std::nullopt}, direct,
                                   {.Deadline = base::SystemClock().Now() + std::chrono::seconds(30), .RunInAwait = true});
      Check(c.error());
      Check(c->Await(base::WithoutCancel(call_ctx)).second);
      cancel();
    }
    pool_s += Since(start);
    ++rounds;
  }
  const double n = double(rounds) * kCalls;
  state.counters["service_calls_per_s"] = n / service_s;
  state.counters["pool_calls_per_s"] = n / pool_s;
  state.counters["ratio"] = pool_s / service_s;
  Check((*service)->DetachGeneration(kBg, "gen"));
  (void)(*service)->Close(kBg);
}
BENCHMARK(BM_CallToolThroughTheServiceVersusThePool)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// --- frames ---

// Counts the manager's answers.
class CountingSink final : public plugin::StreamSink {
 public:
  base::Error SendMessage(const base::Context&, const std::string&, const orveldaemon::jsonrpc2::Message&) override {
    std::lock_guard lock(mu_);
    ++messages_;
    cv_.notify_all();
    return {};
  }
  base::Error SendTerminal(const base::Context&, const std::string&, const base::Error& cause) override {
    fprintf(stderr, "mcp_services_bench: stream ended: %s\n", cause.text().c_str());
    abort();
  }
  void Wait(uint64_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return messages_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t messages_ = 0;
};

void BM_FramesThroughTheServiceVersusTheManager(benchmark::State& state) {
  Package pkg;
  auto quota = plugin::InstanceQuota::New(0);
  Check(quota.error());
  // The stream service with its own manager.
  auto service = svc::StreamService::NewWithQuota(*quota, {}, &Package::Env);
  Check(service.error());
  dispatch::Dispatcher d;
  auto sender = std::make_shared<CountingSender>();
  d.SetSender(sender);
  d.SetTargetDeviceValidator(std::make_shared<dispatch::TargetDeviceValidator>("dev"));
  Check((*service)->Register(&d));
  Check((*service)->AttachGeneration("gen", sender, [] {}));
  dispatch::Message open = Request("open", "mcp/open",
                                   R"({"targetDeviceId":"dev","streamId":"s","plugin":{"pluginRoot":")" + pkg.Root() +
                                       R"(","pluginData":")" + pkg.Data("svc") + R"(","serverName":"s"}})");
  d.EnqueueFrameFromSource(kBg, "gen", &open);
  sender->WaitAnswers(1);
  // A bare manager of the same server.
  plugin::StdioBackendOptions bo;
  bo.client_info.name = "orvel-daemon";
  bo.client_info.version = "1";
  auto backend = plugin::StdioBackend::New(std::move(bo));
  Check(backend.error());
  plugin::ClientStreamManagerOptions mo;
  mo.backend = *backend;
  auto sink = std::make_shared<CountingSink>();
  mo.sink = sink;
  mo.quota = *quota;
  mo.max_message_bytes = svc::kMaxStreamMessageBytes;
  auto manager = plugin::ClientStreamManager::New(std::move(mo));
  Check(manager.error());
  Check((*manager)->Open(kBg, "s", pkg.Launch("mgr", plugin::FSMode::kWorkspaceWrite),
                         {std::chrono::seconds(0), "dev", "plugin_data", pkg.Data("mgr")}));

  // One tools/call of about 1 KiB per frame, answered by the server.
  auto message = [](uint64_t id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"echo","arguments":{"pad":")" + std::string(940, 'p') + "\"}}}";
  };
  double service_s = 0, manager_s = 0;
  uint64_t answered = sender->Answers();
  uint64_t id = 0, events = 0, direct_answers = 0;
  int rounds = 0;
  for (auto _ : state) {
    std::vector<dispatch::Message> frames;
    std::vector<orveldaemon::jsonrpc2::Message> direct;
    for (int i = 0; i < kFrames; ++i) {
      ++id;
      frames.push_back(Request(std::string("f").append(std::to_string(id)), "mcp/frame",
                               R"({"targetDeviceId":"dev","streamId":"s","seq":1,"message":")" +
                                   base::Base64Encode(message(id)) + "\"}"));
      auto m = orveldaemon::jsonrpc2::DecodeMessage(message(id));
      Check(m.error());
      direct.push_back(*m);
    }
    auto start = Clock::now();
    for (auto& f : frames) d.EnqueueFrameFromSource(kBg, "gen", &f);
    answered += kFrames;
    events += kFrames;
    sender->WaitAnswers(answered);
    sender->WaitEvents(events);
    service_s += Since(start);
    start = Clock::now();
    for (auto& m : direct) Check((*manager)->WriteMessage(kBg, "s", m));
    direct_answers += kFrames;
    sink->Wait(direct_answers);
    manager_s += Since(start);
    ++rounds;
  }
  const double n = double(rounds) * kFrames;
  state.counters["service_frames_per_s"] = n / service_s;
  state.counters["manager_frames_per_s"] = n / manager_s;
  state.counters["ratio"] = manager_s / service_s;
  (void)(*manager)->Close(kBg);
  (void)(*service)->DetachGeneration(kBg, "gen");
  (void)(*service)->Close(kBg);
}
BENCHMARK(BM_FramesThroughTheServiceVersusTheManager)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
