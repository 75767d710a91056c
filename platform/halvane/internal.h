// The object layouts behind the opaque types of halvane.h. Private to the
// engine library.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/halvane/halvane.h"

namespace platform::halvane {

inline std::string Str(const char* s) { return s ? std::string(s) : std::string(); }

class Request;
class Engine;

// What the test hooks (testhooks.h) report.
namespace hooks {
void Record(const char* call, std::string value);
void ParamsAlive(int delta);
void ProxyString(const std::string& config);
// One line per URL request start: what the request asked of the engine.
void UrlRequestStarted(const std::string& line);
void Started(int64_t roots);  // -1: no root store given
// The trusted roots (PEM) of the newest started engine; empty: the system's.
std::string NewestTrustRoots();
}  // namespace hooks

}  // namespace platform::halvane

struct Cronet_Executor {
  Cronet_Executor_ExecuteFunc execute = nullptr;
  Cronet_ClientContext context = nullptr;
};

// A runnable made by a caller (run function) or by the engine (body).
struct Cronet_Runnable {
  Cronet_Runnable_RunFunc run = nullptr;
  Cronet_ClientContext context = nullptr;
  std::function<void()> body;
};

struct Cronet_HttpHeader {
  std::string name;
  std::string value;
};

struct Cronet_HeaderList {
  std::vector<std::unique_ptr<Cronet_HttpHeader>> headers;
};

struct Cronet_Query {
  std::string name;
  std::string value;
};

struct Cronet_OpaqueData {
  std::string bytes;
};

struct Cronet_AuthCredentials {
  std::string username;
  std::string password;
};

struct Cronet_Buffer {
  std::string data;
};

struct Cronet_Error {
  uint32_t code = 0;
  int32_t internal_code = 0;
  std::string message;
};

struct Cronet_UrlResponseInfo {
  std::string url;
  int32_t status = 0;
  std::string status_text;
  std::string protocol;
  std::vector<std::unique_ptr<Cronet_HttpHeader>> headers;
  int64_t received_bytes = 0;
};

struct Cronet_UploadDataProvider {
  Cronet_UploadDataProvider_GetLengthFunc get_length = nullptr;
  Cronet_UploadDataProvider_ReadFunc read = nullptr;
  Cronet_UploadDataProvider_RewindFunc rewind = nullptr;
  Cronet_UploadDataProvider_CloseFunc close = nullptr;
  Cronet_ClientContext context = nullptr;
};

// A sink made by the engine routes to its request; one made with CreateWith
// calls its functions.
struct Cronet_UploadDataSink {
  std::weak_ptr<platform::halvane::Request> request;
  Cronet_UploadDataSink_OnReadSucceededFunc on_read_succeeded = nullptr;
  Cronet_UploadDataSink_OnReadErrorFunc on_read_error = nullptr;
  Cronet_UploadDataSink_OnRewindSucceededFunc on_rewind_succeeded = nullptr;
  Cronet_UploadDataSink_OnRewindErrorFunc on_rewind_error = nullptr;
  Cronet_ClientContext context = nullptr;
};

struct Cronet_UrlRequestParams {
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  Cronet_UploadDataProviderPtr upload = nullptr;
  int32_t load_flags = 0;
  bool load_flags_set = false;
  int32_t idempotency = 0;
  int32_t priority = 0;
  int64_t connect_timeout_ms = 0;
  int64_t read_timeout_ms = 0;
  int64_t write_timeout_ms = 0;
  int64_t request_timeout_ms = 0;
  Cronet_AuthCredentials credentials;
};

struct Cronet_UrlRequestCallback {
  Cronet_UrlRequestCallback_OnRedirectReceivedFunc on_redirect_received = nullptr;
  Cronet_UrlRequestCallback_OnResponseStartedFunc on_response_started = nullptr;
  Cronet_UrlRequestCallback_OnReadCompletedFunc on_read_completed = nullptr;
  Cronet_UrlRequestCallback_OnSucceededFunc on_succeeded = nullptr;
  Cronet_UrlRequestCallback_OnFailedFunc on_failed = nullptr;
  Cronet_UrlRequestCallback_OnCanceledFunc on_canceled = nullptr;
  Cronet_ClientContext context = nullptr;
};

struct Cronet_UrlRequest {
  std::shared_ptr<platform::halvane::Request> impl;
};

struct Cronet_TarvexParams {
  std::map<std::string, std::string> texts;
  std::map<std::string, int32_t> numbers;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::pair<std::string, std::string>> queries;
};

struct Cronet_EngineParams {
  bool enable_http2 = true;
  bool enable_brotli = false;
  bool enable_quic = false;
  bool enable_nqe = false;
  bool verbose_log = false;
  bool bypass_nimsksdk = false;
  bool opaque_data_enabled = false;
  std::string storage_path;
  std::string user_agent;
  std::string experimental_options;
  std::string store_idc_rule_json;
  Cronet_TarvexParams tarvex;
  std::vector<std::string> opaque_data;
};

struct Cronet_LogMonitorListener {
  Cronet_LogMonitorListener_OnEventLogFinishedInfoFunc on_event_log = nullptr;
  Cronet_LogMonitorListener_OnInnerRequestInfoFunc on_inner_request = nullptr;
};

struct Cronet_StoreRegionListener {
  Cronet_StoreRegionListener_OnStoreRegionChangedFunc on_changed = nullptr;
};

struct Cronet_InnerRequestFinishedInfo {
  std::string url;
  bool succ = false;
  int64_t duration_ms = 0;
  std::string request_log;
};

struct Cronet_EventLog {
  std::string type;
  std::string content;
};

struct Cronet_Engine {
  std::shared_ptr<platform::halvane::Engine> impl;
};
