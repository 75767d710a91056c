// The process-wide state of the library: the set-once cells that the first
// initialisation fills, and the configuration (`Config`) of that call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include "base/error.h"
#include "kivo_net/ffi/cell.h"
#include "kivo_net/ffi/proxy.h"
#include "kivo_net/kivo_net.h"
#include "platform/halvane/halvane.h"

namespace kivo_net::ffi {

// "net2 not ready init": the configuration or the started engine is needed
// before it exists.
extern const base::Error kNotReady;

// One request the engine made on its own.
struct InnerRequestInfo {
  std::string url;
  std::string request_log;
  int64_t duration = 0;
  bool succ = false;
};
// One event log of the engine.
struct InnerEventLogInfo {
  std::string log_type;
  std::string event_log_content;
};

// How a request ended, as the report function sees it.
using Outcome = std::variant<uint16_t, base::Error>;

struct Config {
  Config();
  ~Config();  // destroys engine_params
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Starts a task, detached, on the library runtime; dropped without one.
  std::function<void(std::function<void()>)> spawn;
  Cronet_EngineParamsPtr engine_params = nullptr;  // owned
  // Asked before each request: nil when not limited, else the reason.
  std::function<base::Error()> network_limit;
  // Present when the host gave a report function.
  std::function<void(std::string_view request_id, std::string_view url, const Outcome& outcome,
                     std::optional<std::string_view> request_log)>
      report;
  std::function<void(InnerRequestInfo)> inner_request_info;
  std::function<void(InnerEventLogInfo)> inner_event_log;

  ProxyMode Proxy() const;
  // Tells the engine the new mode and stores it, one writer at a time (the
  // engine always ends with the stored mode's string). Fails with kNotReady
  // before the engine runs, or with the NUL-byte error (mode kept).
  base::Error UpdateProxy(ProxyMode mode);

  mutable std::shared_mutex proxy_mu;
  ProxyMode proxy;  // guarded by proxy_mu
};

// The cells (first value kept).
OnceCell<std::unique_ptr<Config>>& ConfigCell();          // CONFIG
OnceCell<KivoNetReportCallback>& ReportCallbackCell();    // TARVEX_REPORT_CALLBACK
OnceCell<KivoNetNetworkLimitCallback>& NetworkLimitCell();  // NETWORK_LIMIT_CALLBACK
OnceCell<bool>& InitEngineCell();                          // INIT_ENGINE
Config* GetConfig();

// The report function of the Config: logs "[rlog]" and calls the host's
// report function with the request's URL, its code and the engine log.
void ReportWrapper(std::string_view request_id, std::string_view url, const Outcome& outcome,
                   std::optional<std::string_view> request_log);
// The host's code for an outcome: the status, Code's result, Failed's
// code, else 0.
int32_t ReportCode(const Outcome& outcome);

// The network-limit function with a host callback: nil, or the host's
// reason (or the UTF-8 error of a reason that is not valid UTF-8).
base::Error NetworkLimitCheck();

// The two inner-log functions.
void OnInnerRequest(InnerRequestInfo info);
void OnInnerEventLog(InnerEventLogInfo info);

// Connects the engine's inner-request listeners to the Config's inner-log
// functions (when either is present): two queues of 64 records, drained by
// tasks on the runtime.
void InitInnerLog(Config& config);

}  // namespace kivo_net::ffi
