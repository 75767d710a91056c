/*
 * Keeps the process-wide state that the C exports fill and connects it to the engine and the
 * host's functions. Each cell sits behind an accessor, and GetConfig gives the published Config or
 * null until one is stored. ReportWrapper, NetworkLimitCheck and the inner-log functions are
 * installed in a Config as std::function members, and the first two look up their host function in
 * its cell at call time. Records that the engine's listeners deliver pass through an InnerQueue to
 * a task started by Config::spawn, so the host's report function does not run inside the listener
 * call. InitInnerLog does its wiring once the engine client exists.
 */
#include "kivo_net/ffi/config.h"

#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "base/text.h"
#include "kivo_net/engine/client.h"
#include "kivo_net/engine/error.h"
#include "kivo_net/ffi/log.h"
#include "kivo_net/ffi/runtime.h"
#include "kivo_net/ffi/utf8.h"
#include "base/sentinel.h"

namespace kivo_net::ffi {

const base::Error kNotReady = base::NewSentinel("net2 not ready init");

namespace {

constexpr std::string_view kTarget = "kivo_net";
// Counts waiting records: Drain removes a record before consuming it, so one in progress plus 64
// waiting can be held.
constexpr size_t kInnerQueueCapacity = 64;

// A bounded queue drained by one task at a time on the runtime: Push never
// waits (a full or closed queue drops the record), and starts the draining
// task when none runs.
template <class T>
class InnerQueue : public std::enable_shared_from_this<InnerQueue<T>> {
 public:
  InnerQueue(std::function<void(std::function<void()>)> spawn, std::function<void(T)> consume)
      : spawn_(std::move(spawn)), consume_(std::move(consume)) {}

  void Push(T record) {
    {
      std::lock_guard lock(mu_);
      if (!consume_ || items_.size() >= kInnerQueueCapacity) return;
      items_.push_back(std::move(record));
      // A set flag means a drain task will still look at items_ under this lock, so the new record
      // needs no second task.
      if (draining_) return;
      draining_ = true;
    }
    // Started after the lock is released, as Drain takes mu_ itself. The captured shared_ptr keeps
    // the queue alive, so the queue must be owned by one.
    spawn_([self = this->shared_from_this()] { self->Drain(); });
  }

 private:
  void Drain() {
    for (;;) {
      T record;
      {
        std::lock_guard lock(mu_);
        // The empty check and the flag reset share one lock. Split apart, a Push in between would
        // see draining_ still true and leave its record with no task to take it.
        if (items_.empty()) {
          draining_ = false;
          return;
        }
        record = std::move(items_.front());
        items_.pop_front();
      }
      // Runs unlocked, so a slow host function does not block Push.
      consume_(std::move(record));
    }
  }

  std::function<void(std::function<void()>)> spawn_;
  std::function<void(T)> consume_;  // empty: the receiving end is closed
  std::mutex mu_;
  std::deque<T> items_;
  bool draining_ = false;
};

std::string OutcomeDebug(const Outcome& outcome) {
  if (auto* status = std::get_if<uint16_t>(&outcome)) return fmt::format("Ok({})", *status);
  return fmt::format("Err({})", engine::DebugString(std::get<base::Error>(outcome)));
}

}  // namespace

Config::Config() {
  spawn = [](std::function<void()> task) {
    if (auto* rt = GlobalRuntime().Get()) (*rt)->Spawn(std::move(task));
  };
  network_limit = [] { return base::Error(); };
}

Config::~Config() {
  if (engine_params != nullptr) Cronet_EngineParams_Destroy(engine_params);
}

ProxyMode Config::Proxy() const {
  std::shared_lock lock(proxy_mu);
  return proxy;
}

base::Error Config::UpdateProxy(ProxyMode mode) {
  engine::Client* client = engine::GlobalClient::TryGet();
  if (client == nullptr || GetConfig() == nullptr) return kNotReady;
  // Held across both SetProxy and the store. Otherwise two writers could reach the engine as A, B
  // but store B, A.
  std::unique_lock lock(proxy_mu);
  Log(Level::kDebug, kTarget, "update proxy",
      {Field::Display("old", DebugString(proxy)), Field::Display("new", DebugString(mode))});
  // Converts before anything changes, so a failure here leaves the engine and the stored mode as
  // they were.
  BASE_TRY(std::string config, EngineProxyString(mode));
  client->SetProxy(config.c_str());
  proxy = std::move(mode);
  return {};
}

// The cells are allocated once and not deleted, so no exit-time destructor can pull one away from
// a thread still reading it.
OnceCell<std::unique_ptr<Config>>& ConfigCell() {
  static auto* cell = new OnceCell<std::unique_ptr<Config>>;
  return *cell;
}
OnceCell<KivoNetReportCallback>& ReportCallbackCell() {
  static auto* cell = new OnceCell<KivoNetReportCallback>;
  return *cell;
}
OnceCell<KivoNetNetworkLimitCallback>& NetworkLimitCell() {
  static auto* cell = new OnceCell<KivoNetNetworkLimitCallback>;
  return *cell;
}
OnceCell<bool>& InitEngineCell() {
  static auto* cell = new OnceCell<bool>;
  return *cell;
}
// A non-null result does not imply a running engine, because the Config is published before the
// start.
Config* GetConfig() {
  auto* c = ConfigCell().Get();
  return c ? c->get() : nullptr;
}

// A status of 404 gives 404 and a kCode result of -200 gives -200; an error that is no EngineError
// gives 0.
int32_t ReportCode(const Outcome& outcome) {
  if (auto* status = std::get_if<uint16_t>(&outcome)) return *status;
  const engine::EngineError* e = engine::AsEngineError(std::get<base::Error>(outcome));
  if (e == nullptr) return 0;
  switch (e->kind()) {
    case engine::ErrorKind::kCode: return e->result;
    case engine::ErrorKind::kFailed: return static_cast<int32_t>(e->code);
    default: return 0;
  }
}

void ReportWrapper(std::string_view request_id, std::string_view url, const Outcome& outcome,
                   std::optional<std::string_view> request_log) {
  if (!request_log) return;
  bool visible = true;
  // One byte outside 0x20 to 0x7e blanks the whole id in the log line.
  for (unsigned char c : request_id) visible = visible && c >= 0x20 && c < 0x7f;
  Log(Level::kInfo, kTarget, "[rlog]",
      {Field::Display("req_id", visible ? request_id : std::string_view()), Field::Display("ret", OutcomeDebug(outcome)),
       Field::Display("request_log", Utf8Lossy(*request_log))});
  KivoNetReportCallback* report = ReportCallbackCell().Get();
  if (report == nullptr || *report == nullptr) return;
  // A URL with a NUL inside goes out empty, since c_str() would show the host a cut-off one.
  std::string url_text(url.find('\0') == std::string_view::npos ? url : std::string_view());
  std::string log_text(*request_log);
  (*report)(url_text.c_str(), ReportCode(outcome), log_text.c_str());
}

base::Error NetworkLimitCheck() {
  KivoNetNetworkLimitCallback* fn = NetworkLimitCell().Get();
  if (fn == nullptr || *fn == nullptr) return {};
  // Zero-filled: a host that reports more bytes than it wrote gets zeros in
  // its reason, never stale heap bytes.
  char buffer[255] = {};
  // The count is a uint8_t, so at most 255, which is exactly the buffer's size.
  uint8_t n = (*fn)(buffer);
  if (n == 0) return {};
  std::string_view reason(buffer, n);
  if (auto bad = Utf8Error(reason)) return base::NewError(*bad);
  return base::NewError(std::string(reason));
}

void OnInnerRequest(InnerRequestInfo info) {
  Log(Level::kInfo, kTarget, "inner request info",
      {Field::Str("url", info.url), Field::Bool("succ", info.succ), Field::Int("cost", info.duration),
       Field::Str("request_log", info.request_log)});
  KivoNetReportCallback* report = ReportCallbackCell().Get();
  if (report == nullptr || *report == nullptr) return;
  (*report)(info.url.c_str(), info.succ ? 200 : 0, info.request_log.c_str());
}

void OnInnerEventLog(InnerEventLogInfo info) {
  Log(Level::kInfo, kTarget, "inner event log info",
      {Field::Str("log_type", info.log_type), Field::Str("event_log_content", info.event_log_content)});
}

void InitInnerLog(Config& config) {
  if (!config.inner_request_info && !config.inner_event_log) return;
  // Both queues are built even if one function is absent; that queue has an empty consume_ and
  // drops what it is given.
  auto requests = std::make_shared<InnerQueue<InnerRequestInfo>>(config.spawn, config.inner_request_info);
  auto events = std::make_shared<InnerQueue<InnerEventLogInfo>>(config.spawn, config.inner_event_log);
  engine::Client* client = engine::GlobalClient::TryGet();
  if (client == nullptr) return;
  base::Error err = client->InitInnerRequestInfoListener(
      [requests](std::string url, bool succ, int64_t duration, std::string log) {
        requests->Push(InnerRequestInfo{std::move(url), std::move(log), duration, succ});
      },
      [events](std::string type, std::string content) {
        events->Push(InnerEventLogInfo{std::move(type), std::move(content)});
      });
  if (err) {
    Log(Level::kWarn, "kivo_net::fetch::backend::tarvex",
        "init inner_request info listener failed: " + engine::DebugString(err));
  }
}

}  // namespace kivo_net::ffi
