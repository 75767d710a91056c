// The engine: one transfer thread driving a libcurl multi handle, URL
// requests on it, and the upload sinks.
//
// Every transfer detail (easy handles, header parsing, pausing) lives on the
// transfer thread; the public calls post commands to it. The small state a
// public call must answer synchronously (started, read outstanding, done)
// sits behind each request's own mutex. Every callback into the caller goes
// through the caller's executor as a runnable.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/halvane/internal.h"
#include "platform/halvane/testhooks.h"

namespace platform::halvane {
namespace {

// Upper bound of the buffer offered to the upload provider in one read, in bytes.
constexpr uint64_t kUploadChunk = 16384;
constexpr int32_t kLoadBypassProxy = 128;

// Hands `body` to the caller's executor. The runnable is neither kept nor deleted here, so its
// ownership goes along with the call. Whatever the body needs must be captured by value or kept
// alive by a captured shared_ptr, since it may run much later and on another thread.
void Post(Cronet_ExecutorPtr executor, std::function<void()> body) {
  auto* r = new Cronet_Runnable;
  r->body = std::move(body);
  Cronet_Executor_Execute(executor, r);
}

std::string Base64(const std::string& in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size so that short input does not wrap an unsigned subtraction. Three bytes
  // make a 24-bit number that is cut into four 6-bit indexes. One or two bytes left over are
  // handled below with '=' padding: "M" (0x4D) gives indexes 19 and 16, hence "TQ==", and "Ma"
  // gives "TWE=".
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Joins the certificates into one PEM text, the form curl takes its trust store in. Base64 is
// broken into lines of 64 characters: a 100-byte certificate encodes to 136 characters, so lines
// of 64, 64 and 8. Empty entries are left out, as they would produce a block without content.
std::string DerToPem(const std::vector<std::string>& certs) {
  std::string pem;
  for (const auto& der : certs) {
    if (der.empty()) continue;
    std::string b64 = Base64(der);
    pem += "-----BEGIN CERTIFICATE-----\n";
    for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
    pem += "-----END CERTIFICATE-----\n";
  }
  return pem;
}

// Accepts the characters HTTP allows in a token. The method goes into the request line as given,
// so a space or a control character in it would change how that line is parsed.
bool IsToken(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    // The range test comes first and also rejects 0, which strchr would otherwise find as the
    // terminator of its list.
    if (c <= 0x20 || c >= 0x7f || std::strchr("\"(),/:;<=>?@[\\]{}", c)) return false;
  }
  return true;
}

std::string Lower(std::string s) {
  // tolower is undefined for negative values, hence the step through unsigned char for bytes above
  // 0x7f.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Engine error code and internal code for a transfer failure.
std::pair<uint32_t, int32_t> MapCurlError(CURLcode rc) {
  // The curl code is kept, negated, as the internal code, so failures that share one public code
  // stay distinguishable: CURLE_COULDNT_CONNECT is 7 and becomes -7.
  int32_t internal = -static_cast<int32_t>(rc);
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {Cronet_Error_ERROR_HOSTNAME_NOT_RESOLVED, internal};
    case CURLE_COULDNT_CONNECT:
      return {Cronet_Error_ERROR_CONNECTION_REFUSED, internal};
    case CURLE_OPERATION_TIMEDOUT:
      return {Cronet_Error_ERROR_TIMED_OUT, internal};
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return {Cronet_Error_ERROR_CONNECTION_CLOSED, internal};
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return {Cronet_Error_ERROR_CONNECTION_RESET, internal};
    default:
      return {Cronet_Error_ERROR_OTHER, internal};
  }
}

}  // namespace

// The proxy of a URL under the engine's proxy configuration
// ("http=h:p;https=h:p~BYPASS~list"): curl's proxy and no-proxy texts, empty
// for a direct connection. The bypass list's entries are separated by ',' or
// ';'.
std::pair<std::string, std::string> ProxyFor(const std::string& config, const std::string& url) {
  if (config.empty()) return {};
  std::string rules = config, bypass;
  if (size_t b = config.find("~BYPASS~"); b != std::string::npos) {
    rules = config.substr(0, b);
    bypass = config.substr(b + 8);
    for (char& c : bypass) {
      if (c == ';') c = ',';
    }
  }
  std::string scheme = url.substr(0, url.find(':'));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t pos = 0;
  // With <= the last rule is handled like the others; the loop ends because pos moves to one past
  // the end of the text after it. The first matching rule wins. A rule's key is compared as
  // written, so only a lower-case key can match the lower-cased scheme.
  while (pos <= rules.size()) {
    size_t end = rules.find(';', pos);
    if (end == std::string::npos) end = rules.size();
    std::string rule = rules.substr(pos, end - pos);
    if (size_t eq = rule.find('='); eq != std::string::npos && rule.substr(0, eq) == scheme) {
      return {"http://" + rule.substr(eq + 1), bypass};
    }
    pos = end + 1;
  }
  return {};
}

// The proxy of a URL under a request's own proxy location header
// ("http://h:p;https=h:p": per scheme, an entry "scheme=host:port" or a URL
// "scheme://host:port"); empty when it names none for the URL's scheme.
std::string RequestProxyFor(const std::string& location, const std::string& url) {
  std::string scheme = Lower(url.substr(0, url.find(':')));
  size_t pos = 0;
  while (pos <= location.size()) {
    size_t end = location.find(';', pos);
    if (end == std::string::npos) end = location.size();
    std::string entry = location.substr(pos, end - pos);
    if (size_t sep = entry.find("://"); sep != std::string::npos && Lower(entry.substr(0, sep)) == scheme) {
      return "http://" + entry.substr(sep + 3);
    }
    if (size_t eq = entry.find('='); eq != std::string::npos && Lower(entry.substr(0, eq)) == scheme) {
      return "http://" + entry.substr(eq + 1);
    }
    pos = end + 1;
  }
  return {};
}

// Filled in by Engine::Start before the transfer thread exists and not changed afterwards, which
// is why `config()` can return a reference without a lock.
struct EngineConfig {
  bool http2 = true;
  std::string user_agent;
  std::string ca_pem;  // empty: the system store
};

// Owns the curl multi handle and the one thread that drives it. Other threads reach that thread
// through `Run`, which queues a closure and wakes the poll in `Loop`. The engine goes once from
// not started to started to stopping: started_ is not reset, so a stopped engine refuses another
// Start. Requests hold it by shared_ptr, so it can outlive the handle given to the caller.
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  ~Engine() { Stop(); }

  Cronet_RESULT Start(const Cronet_EngineParams& params) {
    // Held for the whole of Start. The new thread's first act in Loop is to take mu_, so it sees
    // the finished setup.
    std::lock_guard lock(mu_);
    if (started_) return Cronet_RESULT_ILLEGAL_STATE_ENGINE_ALREADY_STARTED;
    static std::once_flag once;
    // curl's global setup is done once per process, whichever engine starts first.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (!params.storage_path.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(params.storage_path, ec);
      // Returns with started_ still false, so the caller can correct the path and call Start
      // again.
      if (ec) return Cronet_RESULT_ILLEGAL_ARGUMENT;
    }
    config_.http2 = params.enable_http2;
    config_.user_agent = params.user_agent;
    if (params.opaque_data_enabled) {
      config_.ca_pem = DerToPem(params.opaque_data);
      // Test fixtures trust their own authority on top of the given store.
      if (const char* extra = std::getenv("HALVANE_EXTRA_ROOTS_PEM"); extra && *extra) {
        std::ifstream in(extra, std::ios::binary);
        config_.ca_pem += std::string(std::istreambuf_iterator<char>(in), {});
      }
    }
    // -1 tells "no roots were passed" apart from an enabled but empty list, which reports 0. The
    // hook takes the hook state's mutex while mu_ is held; the hooks in turn call engines only
    // after releasing theirs, and that order has to stay.
    hooks::Started(params.opaque_data_enabled ? static_cast<int64_t>(params.opaque_data.size()) : -1);
    multi_ = curl_multi_init();
    // Lets several requests to one host share an HTTP/2 connection.
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    started_ = true;
    thread_ = std::thread([this] { Loop(); });
    return Cronet_RESULT_SUCCESS;
  }

  Cronet_RESULT Shutdown() {
    {
      std::lock_guard lock(mu_);
      if (!started_) return Cronet_RESULT_ILLEGAL_STATE_ENGINE_NOT_STARTED;
      // active_ counts requests from their Start to their Finish, so one that waits for a Read or
      // a FollowRedirect still blocks the shutdown.
      if (active_ > 0) return Cronet_RESULT_ILLEGAL_STATE_REQUESTS_RUNNING;
    }
    Stop();
    return Cronet_RESULT_SUCCESS;
  }

  bool started() {
    std::lock_guard lock(mu_);
    return started_ && !stopping_;
  }

  // Runs `fn` on the transfer thread.
  void Run(std::function<void()> fn) {
    // Checking stopping_ and using multi_ under the same lock is what keeps multi_ valid here:
    // Stop sets the flag under mu_ before it frees the handle. Once stopping has begun the closure
    // is dropped without running. curl_multi_wakeup is one of the few multi calls allowed from
    // another thread.
    std::lock_guard lock(mu_);
    if (!started_ || stopping_) return;
    commands_.push_back(std::move(fn));
    curl_multi_wakeup(multi_);
  }

  void AddActive(int delta) {
    std::lock_guard lock(mu_);
    active_ += delta;
  }

  // For the transfer thread: apart from the wakeup, a multi handle must not be used by two threads
  // at once.
  CURLM* multi() { return multi_; }
  const EngineConfig& config() const { return config_; }

  // Has its own mutex, apart from the engine's state. Each transfer reads the text when it begins,
  // so a change applies from the next transfer on, including the next hop of a redirect, and
  // leaves running ones alone.
  void SetProxyConfig(std::string config) {
    std::lock_guard lock(proxy_mu_);
    hooks::ProxyString(config);
    proxy_config_ = std::move(config);
  }
  std::string proxy_config() {
    std::lock_guard lock(proxy_mu_);
    return proxy_config_;
  }

  // Test hooks: deliver an event to every listener of its kind.
  void EmitInnerRequest(const std::string& url, bool succ, int64_t duration, const std::string& log) {
    // The executors are called with mu_ held, so an executor must not run a body on the spot if
    // that body calls back into this engine.
    std::lock_guard lock(mu_);
    for (const auto& [listener, ex] : log_monitors_) {
      auto l = listener;  // a lambda cannot capture a structured binding (clang 14)
      Post(ex, [l, url, succ, duration, log] {
        // The info lives on the runnable's stack: the listener may use the pointer only during the
        // call.
        Cronet_InnerRequestFinishedInfo info{url, succ, duration, log};
        l->on_inner_request(l, &info);
      });
    }
  }
  void EmitEventLog(const std::string& type, const std::string& content) {
    std::lock_guard lock(mu_);
    for (const auto& [listener, ex] : log_monitors_) {
      auto l = listener;
      Post(ex, [l, type, content] {
        Cronet_EventLog ev{type, content};
        l->on_event_log(l, &ev);
      });
    }
  }
  void EmitStoreRegion(const std::string& first, const std::string& second) {
    std::lock_guard lock(mu_);
    for (const auto& [listener, ex] : store_region_listeners_) {
      auto l = listener;
      Post(ex, [l, first, second] { l->on_changed(l, first.c_str(), second.c_str()); });
    }
  }
  void EmitEvent(const std::string& name, const std::string& content) {
    std::lock_guard lock(mu_);
    for (auto& el : event_listeners_) {
      // Exact match of the name; one registered twice is called twice.
      if (el.name != name) continue;
      auto func = el.func;
      Post(el.executor, [func, name, content] { func(name.c_str(), content.c_str()); });
    }
  }
  std::string StoreRegionUpdate() {
    std::lock_guard lock(mu_);
    // One "name: value" line per header, followed directly by the text: header a=1 with text "t"
    // gives "a: 1\nt".
    std::string out;
    for (auto& [n, v] : store_region_headers_) out += n + ": " + v + "\n";
    return out + store_region_text_;
  }

  const char* AddEventListener(const std::string& name, Cronet_EventListenerFunc func, Cronet_ExecutorPtr executor) {
    std::lock_guard lock(mu_);
    event_listeners_.push_back({name, func, executor});
    // Returns a pointer into the stored name. registrations_ is a list because its nodes stay put
    // as it grows; in a vector, growth would move short strings and break pointers handed out
    // earlier. Entries are not removed, so the pointer holds as long as the engine.
    registrations_.push_back(name);
    return registrations_.back().c_str();
  }
  void AddLogMonitor(Cronet_LogMonitorListenerPtr l, Cronet_ExecutorPtr ex) {
    std::lock_guard lock(mu_);
    log_monitors_.emplace_back(l, ex);
  }
  void AddStoreRegion(Cronet_StoreRegionListenerPtr l, Cronet_ExecutorPtr ex) {
    std::lock_guard lock(mu_);
    store_region_listeners_.emplace_back(l, ex);
  }
  void SetTarvexParams(const Cronet_TarvexParams& p) {
    std::lock_guard lock(mu_);
    tarvex_ = p;
  }
  void UpdateStoreRegion(std::vector<std::pair<std::string, std::string>> headers, std::string text) {
    // Replaces the earlier headers and text as a pair under one lock, so `StoreRegionUpdate`
    // cannot see new headers with old text.
    std::lock_guard lock(mu_);
    store_region_headers_ = std::move(headers);
    store_region_text_ = std::move(text);
  }

 private:
  // The flag is set under mu_, but the join happens after the lock is released, because Loop needs
  // mu_ to see the flag. The multi handle is freed only after the join, as the thread uses it up
  // to its last round. A second call returns at the flag check.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (!started_ || stopping_) return;
      stopping_ = true;
      curl_multi_wakeup(multi_);
    }
    if (thread_.joinable()) thread_.join();
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }

  void Loop();

  std::mutex mu_;
  bool started_ = false;
  bool stopping_ = false;
  int active_ = 0;
  EngineConfig config_;
  CURLM* multi_ = nullptr;
  std::thread thread_;
  // Filled by Run under mu_ and emptied as a whole by Loop.
  std::deque<std::function<void()>> commands_;
  std::mutex proxy_mu_;
  std::string proxy_config_;  // guarded by proxy_mu_
  struct EventListener {
    std::string name;
    Cronet_EventListenerFunc func;
    Cronet_ExecutorPtr executor;
  };
  std::vector<EventListener> event_listeners_;
  std::list<std::string> registrations_;
  std::vector<std::pair<Cronet_LogMonitorListenerPtr, Cronet_ExecutorPtr>> log_monitors_;
  std::vector<std::pair<Cronet_StoreRegionListenerPtr, Cronet_ExecutorPtr>> store_region_listeners_;
  Cronet_TarvexParams tarvex_;
  std::vector<std::pair<std::string, std::string>> store_region_headers_;
  std::string store_region_text_;
};

// Declared ahead so that StartTransfer can take their addresses and the class can befriend them;
// curl needs plain functions, not members.
size_t HeaderCb(char*, size_t, size_t, void*);
size_t WriteCb(char*, size_t, size_t, void*);
size_t ReadCb(char*, size_t, size_t, void*);

// One URL request over all its hops. The public calls check and change the state behind mu_, then
// queue the real work for the transfer thread, which alone touches the curl handle. Closures
// capture a shared_ptr, so the object lives until the last queued command or callback has run,
// even when the caller's handle is gone. For each hop StartTransfer builds a fresh easy handle,
// and Finish ends the request once, whatever the cause.
class Request : public std::enable_shared_from_this<Request> {
 public:
  // Only moves forward. Read, FollowRedirect and Cancel act in kStarted alone, and Finish sets
  // kDone.
  enum class Phase { kCreated, kInitialized, kStarted, kDone };
  enum class End { kSucceeded, kFailed, kCanceled };

  Cronet_RESULT Init(Cronet_UrlRequestPtr self, Cronet_EnginePtr engine, const char* url,
                     Cronet_UrlRequestParamsPtr params, Cronet_UrlRequestCallbackPtr callback,
                     Cronet_ExecutorPtr executor) {
    // Nothing is stored until every check has passed, so after a refused argument the phase is
    // still kCreated and Init can be called again. The request's mutex is taken before the
    // engine's here; the engine runs commands with its own mutex released, so the two are not
    // taken in the opposite order.
    std::lock_guard lock(mu_);
    if (phase_ != Phase::kCreated) return Cronet_RESULT_ILLEGAL_STATE_REQUEST_ALREADY_INITIALIZED;
    if (!engine || !url || !params || !callback || !executor) return Cronet_RESULT_NULL_POINTER;
    if (!engine->impl->started()) return Cronet_RESULT_ILLEGAL_STATE_ENGINE_NOT_STARTED;
    CURLU* u = curl_url();
    bool ok = curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK;
    char* scheme = nullptr;
    if (ok && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      ok = std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0;
    }
    curl_free(scheme);
    curl_url_cleanup(u);
    if (!ok) return Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_URL;
    std::string method = params->method.empty() ? "GET" : params->method;
    if (!IsToken(method)) return Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_HTTP_METHOD;
    self_ = self;
    engine_ = engine->impl;
    url_ = url;
    // A copy, so the caller's parameter object is not needed after Init. What its pointers refer
    // to, such as the upload provider, still has to live on.
    params_ = *params;
    params_.method = method;
    callback_ = callback;
    executor_ = executor;
    // Weak, because the sink is a member: a shared_ptr here would make the request keep itself
    // alive.
    sink_.request = weak_from_this();
    phase_ = Phase::kInitialized;
    return Cronet_RESULT_SUCCESS;
  }

  Cronet_RESULT Start() {
    {
      std::lock_guard lock(mu_);
      if (phase_ == Phase::kCreated) return Cronet_RESULT_ILLEGAL_STATE_REQUEST_NOT_INITIALIZED;
      if (phase_ != Phase::kInitialized) return Cronet_RESULT_ILLEGAL_STATE_REQUEST_ALREADY_STARTED;
      // Changed in the same locked section as the check, so of two simultaneous Starts only one
      // goes on.
      phase_ = Phase::kStarted;
    }
    engine_->AddActive(1);
    {
      std::string line = params_.method + " " + url_ + " load_flags=" +
                         (params_.load_flags_set ? std::to_string(params_.load_flags) : std::string("unset")) +
                         " user=" + params_.credentials.username + " password=" + params_.credentials.password +
                         " connect=" + std::to_string(params_.connect_timeout_ms) +
                         " read=" + std::to_string(params_.read_timeout_ms) +
                         " write=" + std::to_string(params_.write_timeout_ms) +
                         " request=" + std::to_string(params_.request_timeout_ms) +
                         " idempotent=" + std::to_string(params_.idempotency);
      hooks::UrlRequestStarted(line);
    }
    auto self = shared_from_this();
    if (params_.upload) {
      // The length is asked through the executor like every provider call.
      Cronet_UploadDataProviderPtr provider = params_.upload;
      Post(executor_, [self, provider] {
        // -1 stands for an unknown length: the length checks on the body are skipped and curl is
        // told that the size is open.
        int64_t length = provider->get_length ? provider->get_length(provider) : -1;
        self->engine_->Run([self, length] {
          // The request may have been canceled while the question was with the executor.
          if (self->ended_) return;
          self->upload_length_ = length;
          self->StartTransfer();
        });
      });
    } else {
      engine_->Run([self] {
        if (!self->ended_) self->StartTransfer();
      });
    }
    return Cronet_RESULT_SUCCESS;
  }

  Cronet_RESULT Read(Cronet_BufferPtr buffer) {
    {
      std::lock_guard lock(mu_);
      if (!buffer) return Cronet_RESULT_NULL_POINTER;
      // An empty buffer could take no bytes, so the read would complete again and again without
      // progress.
      if (buffer->data.empty()) return Cronet_RESULT_ILLEGAL_ARGUMENT;
      if (phase_ != Phase::kStarted) return Cronet_RESULT_ILLEGAL_STATE_REQUEST_NOT_STARTED;
      // One read at a time, and only for a final response. The flag set here is cleared by
      // CompleteRead just before it posts the callback. The buffer must stay valid until
      // on_read_completed or the terminal callback, because the transfer thread writes straight
      // into it.
      if (!response_started_ || redirect_pending_ || read_outstanding_)
        return Cronet_RESULT_ILLEGAL_STATE_UNEXPECTED_READ;
      read_outstanding_ = true;
    }
    auto self = shared_from_this();
    engine_->Run([self, buffer] { self->DoRead(buffer); });
    return Cronet_RESULT_SUCCESS;
  }

  Cronet_RESULT FollowRedirect() {
    {
      std::lock_guard lock(mu_);
      // The flag is cleared under the lock, so a redirect can be followed once; a second call is
      // an unexpected redirect until the next one arrives.
      if (!redirect_pending_ || phase_ != Phase::kStarted) return Cronet_RESULT_ILLEGAL_STATE_UNEXPECTED_REDIRECT;
      redirect_pending_ = false;
    }
    auto self = shared_from_this();
    engine_->Run([self] { self->DoFollowRedirect(); });
    return Cronet_RESULT_SUCCESS;
  }

  // Finish runs later on the transfer thread, so the request may still succeed or fail first; then
  // the queued cancel finds ended_ set and does nothing. `silent` suppresses the terminal
  // callback, for a caller that is destroying its handle. A request that was not started is left
  // as it is.
  void Cancel(bool silent) {
    {
      std::lock_guard lock(mu_);
      if (phase_ != Phase::kStarted) return;
      if (silent) silent_ = true;
    }
    auto self = shared_from_this();
    engine_->Run([self] { self->Finish(End::kCanceled, nullptr); });
  }

  bool IsDone() {
    std::lock_guard lock(mu_);
    return phase_ == Phase::kDone;
  }

  const char* Log() {
    std::lock_guard lock(mu_);
    // log_ is written once, in the same locked section that sets kDone, so the pointer stays good
    // after the lock is released, for as long as the request lives.
    return phase_ == Phase::kDone ? log_.c_str() : nullptr;
  }

  // Upload sink answers, from any thread.
  void SinkReadSucceeded(uint64_t bytes, bool final_chunk) {
    std::string data;
    bool too_many = false;
    // The bytes are copied out before the command is queued, since the next provider read assigns
    // this buffer anew. A count beyond the buffer copies nothing and fails the request on the
    // transfer thread.
    if (bytes > upload_buffer_.data.size()) {
      too_many = true;
    } else {
      data.assign(upload_buffer_.data.data(), bytes);
    }
    auto self = shared_from_this();
    engine_->Run([self, data = std::move(data), final_chunk, too_many] {
      if (!self->TakeUploadAnswer()) return;
      if (too_many) return self->FailCallback("upload read reported more bytes than the buffer holds");
      self->upload_sent_ += data.size();
      self->upload_stash_ += data;
      // With a declared length of 10, chunks of 6 and 6 fail here at 12, and a single final chunk
      // of 6 fails the next check. Reaching exactly 10 ends the body even without the final flag.
      // With an unknown length only the flag can end it.
      if (self->upload_length_ >= 0 && self->upload_sent_ > static_cast<uint64_t>(self->upload_length_)) {
        return self->FailCallback("upload body is longer than its declared length");
      }
      if (final_chunk && self->upload_length_ >= 0 &&
          self->upload_sent_ != static_cast<uint64_t>(self->upload_length_)) {
        return self->FailCallback("upload body is shorter than its declared length");
      }
      if (final_chunk ||
          (self->upload_length_ >= 0 && self->upload_sent_ == static_cast<uint64_t>(self->upload_length_))) {
        self->upload_eof_ = true;
      }
      // Lets curl ask again. A chunk of 0 bytes that is not final is fine: OnRead finds nothing
      // stored and issues another provider read.
      self->send_paused_ = false;
      self->UpdatePause();
    });
  }
  void SinkReadError(std::string message) {
    auto self = shared_from_this();
    engine_->Run([self, message = std::move(message)] {
      if (!self->TakeUploadAnswer()) return;
      self->FailCallback(message);
    });
  }
  void SinkRewindSucceeded() {
    auto self = shared_from_this();
    engine_->Run([self] {
      if (!self->TakeUploadAnswer()) return;
      // Back to the state before the first provider read. Bytes left from the earlier hop must go,
      // or they would be sent ahead of the repeated body. The transfer held back by
      // DoFollowRedirect begins only now.
      self->upload_stash_.clear();
      self->upload_sent_ = 0;
      self->upload_eof_ = false;
      self->upload_touched_ = false;
      self->StartTransfer();
    });
  }
  void SinkRewindError(std::string message) {
    auto self = shared_from_this();
    engine_->Run([self, message = std::move(message)] {
      if (!self->TakeUploadAnswer()) return;
      self->FailCallback(message);
    });
  }

  // Transfer-thread entry when curl reports the transfer done.
  void OnTransferDone(CURLcode rc) {
    // The handle has finished and goes first in every case; a followed redirect gets a new one.
    RemoveEasy();
    if (ended_) return;
    // Comes before the look at rc: OnHeader stopped this transfer on purpose, and curl reports
    // that as a write error, which must not fail the request.
    if (redirect_intercepted_) return;  // waiting for FollowRedirect or Cancel
    if (rc != CURLE_OK) {
      auto [code, internal] = MapCurlError(rc);
      auto err = std::make_unique<Cronet_Error>();
      err->code = code;
      err->internal_code = internal;
      // curl fills the buffer with details when it has any; otherwise the general text for the
      // code is used.
      err->message = error_text_[0] ? error_text_ : curl_easy_strerror(rc);
      return Finish(End::kFailed, std::move(err));
    }
    // The end of the transfer is not yet success. Bytes may wait in body_stash_, or the caller may
    // not have asked for more. Success is reported when a read finds nothing left, here or in
    // DoRead, and takes the place of a last on_read_completed.
    transfer_done_ = true;
    if (!response_posted_) PostResponseStarted();  // a response without a header block end
    if (pending_read_ && body_stash_.empty()) Finish(End::kSucceeded, nullptr);
  }

 private:
  friend size_t HeaderCb(char*, size_t, size_t, void*);
  friend size_t WriteCb(char*, size_t, size_t, void*);
  friend size_t ReadCb(char*, size_t, size_t, void*);

  // True when the answer belongs to a live request; on an ended request it
  // settles the provider (closed now that its read has been answered).
  bool TakeUploadAnswer() {
    // Clears the mark before anything else, so that a FailCallback after it closes the provider at
    // once instead of waiting for an answer that has already come.
    upload_op_outstanding_ = false;
    if (!ended_) return true;
    if (close_when_answered_) {
      close_when_answered_ = false;
      PostProviderClose();
    }
    return false;
  }

  void PostProviderClose() {
    // The flag makes close a one-time call, whichever path gets here first.
    if (!params_.upload || provider_closed_) return;
    provider_closed_ = true;
    Cronet_UploadDataProviderPtr provider = params_.upload;
    Post(executor_, [provider] {
      if (provider->close) provider->close(provider);
    });
  }

  void FailCallback(const std::string& message) {
    auto err = std::make_unique<Cronet_Error>();
    err->code = Cronet_Error_ERROR_CALLBACK;
    err->internal_code = 0;
    err->message = message;
    Finish(End::kFailed, std::move(err));
  }

  // Begins one hop: the first request, a followed redirect or the repeat after a rewind.
  // Everything that belongs to a single transfer is reset here. The upload counters are not, since
  // only a successful rewind may set them back, and infos_ is not, because callbacks may still
  // hold pointers to earlier responses.
  void StartTransfer() {
    RemoveEasy();
    redirect_intercepted_ = false;
    response_posted_ = false;
    transfer_done_ = false;
    recv_paused_ = send_paused_ = false;
    body_stash_.clear();
    header_block_.clear();
    status_ = 0;
    error_text_[0] = 0;

    easy_ = curl_easy_init();
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    // Loop reads this pointer back to find the request of a finished handle.
    curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
    // curl's timeouts must not use signals in a process with several threads.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_text_);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &HeaderCb);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &WriteCb);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    // Redirects are not followed by curl; OnHeader reports them and the caller decides.
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    // 2TLS asks for HTTP/2 over https only; plain http stays on 1.1.
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION,
                     engine_->config().http2 ? long(CURL_HTTP_VERSION_2TLS) : long(CURL_HTTP_VERSION_1_1));
    // Prefers waiting for a connection that may turn out to multiplex over opening another one
    // right away.
    curl_easy_setopt(easy_, CURLOPT_PIPEWAIT, 1L);
    // No proxy from the environment: the engine's proxy comes from its own
    // configuration only.
    // A request's own proxy location header wins over the engine's
    // configuration; load flag 128 always goes direct. Credentials of the
    // request are the proxy's user.
    proxy_ = {};
    std::string own_proxy;
    bool decode = true;
    for (const auto& [name, value] : params_.headers) {
      std::string lname = Lower(name);
      // Header names are compared without regard to case, and the first non-empty proxy location
      // counts.
      if (lname == "x-nimsk-proxy-location" && own_proxy.empty()) own_proxy = value;
      if (lname == "x-tarvex-bypass-decompression" && value == "1") decode = false;
    }
    if ((params_.load_flags & kLoadBypassProxy) == 0) {
      proxy_ = own_proxy.empty() ? ProxyFor(engine_->proxy_config(), url_)
                                 : std::make_pair(RequestProxyFor(own_proxy, url_), std::string());
    }
    // Set even when there is no proxy: an empty text turns proxies off, while leaving the option
    // out would let curl consult the environment variables.
    curl_easy_setopt(easy_, CURLOPT_PROXY, proxy_.first.c_str());
    if (!proxy_.second.empty()) curl_easy_setopt(easy_, CURLOPT_NOPROXY, proxy_.second.c_str());
    if (!proxy_.first.empty() && !params_.credentials.username.empty()) {
      curl_easy_setopt(easy_, CURLOPT_PROXYUSERNAME, params_.credentials.username.c_str());
      curl_easy_setopt(easy_, CURLOPT_PROXYPASSWORD, params_.credentials.password.c_str());
    }
    // The engine decodes bodies itself and leaves content-encoding as sent.
    if (decode) curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "");
    if (!engine_->config().ca_pem.empty()) {
      // curl_blob takes a non-const pointer though curl only reads the data, hence the cast.
      // CURL_BLOB_COPY has curl make its own copy.
      curl_blob blob{const_cast<char*>(engine_->config().ca_pem.data()), engine_->config().ca_pem.size(),
                     CURL_BLOB_COPY};
      curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &blob);
    }
    // Zero or less leaves curl's own default. Because each hop has its own handle, the times start
    // afresh after a redirect.
    if (params_.connect_timeout_ms > 0) curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, long(params_.connect_timeout_ms));
    if (params_.request_timeout_ms > 0) curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, long(params_.request_timeout_ms));

    const std::string& method = params_.method;
    bool has_upload = params_.upload != nullptr && !drop_body_;
    if (has_upload) {
      curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &ReadCb);
      curl_easy_setopt(easy_, CURLOPT_READDATA, this);
      curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, curl_off_t(upload_length_));
      // An upload is a PUT for curl unless told otherwise; this puts the request's own method in
      // the request line.
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
      // A declared empty body is complete from the start, so the provider is not asked for bytes.
      if (upload_length_ == 0) upload_eof_ = true;
    } else if (method == "HEAD") {
      // HEAD needs this option and not just the method name, or curl would wait for a body that
      // does not come.
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // curl does not copy the list, so it must outlive the handle that uses it. The old handle was
    // removed at the top, which makes freeing the old list possible here.
    if (header_list_) curl_slist_free_all(header_list_);
    header_list_ = nullptr;
    bool has_user_agent = false;
    for (const auto& [name, value] : params_.headers) {
      std::string lname = Lower(name);
      if (lname == "user-agent") has_user_agent = true;
      // curl frames the body itself from the length given above; the caller's versions of these
      // headers could contradict it.
      if (has_upload && (lname == "content-length" || lname == "transfer-encoding")) continue;
      header_list_ = curl_slist_append(header_list_, (name + ": " + value).c_str());
    }
    // A name without a value removes curl's own Expect header, so an upload does not pause for a
    // 100 response.
    if (has_upload) header_list_ = curl_slist_append(header_list_, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);
    if (!has_user_agent && !engine_->config().user_agent.empty()) {
      curl_easy_setopt(easy_, CURLOPT_USERAGENT, engine_->config().user_agent.c_str());
    }
    // Only registers the handle; the work begins with the curl_multi_perform that follows the
    // commands in Loop.
    curl_multi_add_handle(engine_->multi(), easy_);
  }

  // Detaches before freeing, as curl requires. Must not run inside one of curl's callbacks for
  // this handle; that is why OnHeader, OnWrite and OnRead stop a transfer through their return
  // value and do not call Finish.
  void RemoveEasy() {
    if (!easy_) return;
    curl_multi_remove_handle(engine_->multi(), easy_);
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
  }

  void UpdatePause() {
    // curl_easy_pause sets both directions at once, and a missing bit means resume. Both flags
    // therefore go into each call, or resuming the download would also resume an upload that still
    // waits for its provider. curl may call the write callback from inside this call, so callers
    // update their state before it.
    if (!easy_) return;
    int mask = 0;
    if (recv_paused_) mask |= CURLPAUSE_RECV;
    if (send_paused_) mask |= CURLPAUSE_SEND;
    curl_easy_pause(easy_, mask);
  }

  std::string Protocol() {
    long v = 0;
    curl_easy_getinfo(easy_, CURLINFO_HTTP_VERSION, &v);
    switch (v) {
      case CURL_HTTP_VERSION_1_0:
        return "http/1.0";
      case CURL_HTTP_VERSION_1_1:
        return "http/1.1";
      case CURL_HTTP_VERSION_2_0:
        return "h2";
      case CURL_HTTP_VERSION_3:
        return "h3";
      default:
        return "";
    }
  }

  // Takes one header line per call. A status line opens a new block, other lines add to it, and
  // the empty line closes it and decides between an interim response, a redirect and the final
  // response. Returning len means "go on"; any other count makes curl stop the transfer.
  size_t OnHeader(const char* data, size_t len) {
    std::string line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
      // Drops what an earlier block, such as a 103 response, has collected.
      header_block_.clear();
      size_t sp = line.find(' ');
      // "HTTP/1.1 404 Not Found" gives 404 and "Not Found"; "HTTP/2 200" has no second space, so
      // the text is empty.
      status_ = sp == std::string::npos ? 0 : std::atoi(line.c_str() + sp + 1);
      size_t sp2 = sp == std::string::npos ? std::string::npos : line.find(' ', sp + 1);
      status_text_ = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
      return len;
    }
    if (!line.empty()) {
      if ((line[0] == ' ' || line[0] == '\t') && !header_block_.empty()) {
        header_block_.back().second += " " + line.substr(line.find_first_not_of(" \t"));
        return len;
      }
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      // Cuts the blanks after the colon; a value of blanks alone becomes empty.
      size_t start = value.find_first_not_of(" \t");
      value = start == std::string::npos ? "" : value.substr(start);
      header_block_.emplace_back(std::move(name), std::move(value));
      return len;
    }
    // End of a header block.
    if (status_ >= 100 && status_ < 200 && status_ != 101) return len;
    // Interim responses have returned by now, and the header block that follows replaces theirs.
    // 101 is let through because no further response follows it.
    auto info = std::make_unique<Cronet_UrlResponseInfo>();
    info->url = url_;
    info->status = status_;
    info->status_text = status_text_;
    info->protocol = Protocol();
    for (auto& [n, v] : header_block_) {
      auto h = std::make_unique<Cronet_HttpHeader>();
      h->name = n;
      h->value = v;
      info->headers.push_back(std::move(h));
    }
    current_info_ = info.get();
    // Callbacks get raw pointers to these objects and run later, so all of them are kept until the
    // request goes. Holding them by unique_ptr keeps their addresses when the vector grows.
    infos_.push_back(std::move(info));
    std::string location = RedirectTarget();
    if (!location.empty()) {
      redirect_url_ = location;
      redirect_status_ = status_;
      // Two flags for two threads: this one tells OnTransferDone to ignore the coming error, and
      // redirect_pending_ under mu_ lets FollowRedirect through. Both are set before the callback
      // is posted, so the caller can follow from inside it.
      redirect_intercepted_ = true;
      {
        std::lock_guard lock(mu_);
        redirect_pending_ = true;
      }
      auto self = shared_from_this();
      Cronet_UrlResponseInfoPtr ip = current_info_;
      std::string loc = redirect_url_;
      Post(executor_, [self, ip, loc] {
        self->callback_->on_redirect_received(self->callback_, self->self_, ip, loc.c_str());
      });
      return 0;  // ends this transfer; the request waits for FollowRedirect
    }
    PostResponseStarted();
    return len;
  }

  // The absolute target of a redirect response, or empty.
  std::string RedirectTarget() {
    // 304 lies in the range but answers a conditional request and redirects nowhere.
    if (status_ < 300 || status_ >= 400 || status_ == 304) return "";
    std::string location;
    for (auto& [n, v] : header_block_) {
      if (Lower(n) == "location") {
        location = v;
        break;
      }
    }
    if (location.empty()) return "";
    CURLU* u = curl_url();
    std::string out;
    char* full = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url_.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
      out = full;
    }
    curl_free(full);
    curl_url_cleanup(u);
    return out;
  }

  void PostResponseStarted() {
    // Without a completed header block no info exists yet, but the callbacks and CompleteRead need
    // one.
    if (!current_info_) {
      auto info = std::make_unique<Cronet_UrlResponseInfo>();
      info->url = url_;
      info->status = status_;
      current_info_ = info.get();
      infos_.push_back(std::move(info));
    }
    response_posted_ = true;
    {
      std::lock_guard lock(mu_);
      // Set before the callback is posted, so a Read made inside on_response_started is accepted.
      response_started_ = true;
    }
    auto self = shared_from_this();
    Cronet_UrlResponseInfoPtr ip = current_info_;
    Post(executor_, [self, ip] { self->callback_->on_response_started(self->callback_, self->self_, ip); });
  }

  size_t OnWrite(const char* data, size_t len) {
    if (ended_) return 0;
    // Nobody is waiting for bytes, or older ones must go out first. On a pause curl keeps this
    // data and offers it again after resuming, so nothing is lost, and the unread body held here
    // stays at the rest of one delivery.
    if (!pending_read_ || !body_stash_.empty()) {
      recv_paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    size_t n = std::min<size_t>(len, pending_read_->data.size());
    std::memcpy(pending_read_->data.data(), data, n);
    // The whole delivery has to be accepted, so what the buffer cannot take is stored. A 4096-byte
    // buffer and 16384 incoming bytes leave 12288 here, which serve the next three reads of that
    // size without curl.
    body_stash_.assign(data + n, len - n);
    CompleteRead(n);
    return len;
  }

  size_t OnRead(char* buf, size_t len) {
    if (ended_) return CURL_READFUNC_ABORT;
    // Stored bytes go out before the end is reported, because upload_eof_ is set as soon as the
    // last chunk arrives, not when it has been sent.
    if (!upload_stash_.empty()) {
      size_t n = std::min(len, upload_stash_.size());
      std::memcpy(buf, upload_stash_.data(), n);
      upload_stash_.erase(0, n);
      return n;
    }
    if (upload_eof_) return 0;
    // At most one provider call is open at a time, since there is a single buffer. The transfer
    // then pauses until SinkReadSucceeded brings the answer.
    if (!upload_op_outstanding_) IssueUploadRead();
    send_paused_ = true;
    return CURL_READFUNC_PAUSE;
  }

  void IssueUploadRead() {
    uint64_t size = kUploadChunk;
    // Offers no more than the declared rest: for a length of 20000 the buffers are 16384 and then
    // 3616 bytes. The subtraction cannot wrap, because SinkReadSucceeded ends the request when
    // upload_sent_ passes the length.
    if (upload_length_ >= 0) size = std::min<uint64_t>(size, uint64_t(upload_length_) - upload_sent_);
    if (size == 0) size = 1;
    upload_buffer_.data.assign(size, '\0');
    upload_op_outstanding_ = true;
    // From now on the provider's position may have moved, so a redirect that keeps the body has to
    // rewind first.
    upload_touched_ = true;
    auto self = shared_from_this();
    Cronet_UploadDataProviderPtr provider = params_.upload;
    Post(executor_, [self, provider] { provider->read(provider, &self->sink_, &self->upload_buffer_); });
  }

  void DoRead(Cronet_BufferPtr buffer) {
    if (ended_) return;
    pending_read_ = buffer;
    // The order matters: stored bytes come before the check for the end, or the tail of a body
    // whose transfer is already over would be lost. If none of the three cases applies,
    // pending_read_ stays set and the next OnWrite fills it.
    if (!body_stash_.empty()) {
      size_t n = std::min<size_t>(body_stash_.size(), buffer->data.size());
      std::memcpy(buffer->data.data(), body_stash_.data(), n);
      body_stash_.erase(0, n);
      return CompleteRead(n);
    }
    if (transfer_done_) return Finish(End::kSucceeded, nullptr);
    if (recv_paused_) {
      // Cleared before the call because OnWrite may run inside it and pause again; clearing
      // afterwards would lose that.
      recv_paused_ = false;
      UpdatePause();
    }
  }

  // pending_read_ and read_outstanding_ are cleared before the callback is posted, so the caller
  // may issue the next Read from within on_read_completed. received_bytes counts what was handed
  // to the caller, not what curl has received.
  void CompleteRead(size_t n) {
    Cronet_BufferPtr buffer = pending_read_;
    pending_read_ = nullptr;
    current_info_->received_bytes += static_cast<int64_t>(n);
    {
      std::lock_guard lock(mu_);
      read_outstanding_ = false;
    }
    auto self = shared_from_this();
    Cronet_UrlResponseInfoPtr ip = current_info_;
    Post(executor_, [self, ip, buffer, n] {
      self->callback_->on_read_completed(self->callback_, self->self_, ip, buffer, n);
    });
  }

  void DoFollowRedirect() {
    if (ended_) return;
    url_ = redirect_url_;
    const std::string& m = params_.method;
    // 303 turns every method but HEAD into GET, while 301 and 302 do so only for POST. A PUT
    // answered with 302, or a POST answered with 307, keeps its method and body.
    bool to_get = (redirect_status_ == 303 && m != "HEAD") ||
                  ((redirect_status_ == 301 || redirect_status_ == 302) && m == "POST");
    if (to_get) {
      params_.method = "GET";
      // Stays set for later hops: once the method has become GET, a following 307 does not bring
      // the body back.
      drop_body_ = true;
    }
    // A body the provider was not asked for yet can be sent from its start without a rewind.
    if (params_.upload && !drop_body_ && upload_touched_) {
      // The body must be sent again: ask the provider to rewind.
      upload_op_outstanding_ = true;
      auto self = shared_from_this();
      Cronet_UploadDataProviderPtr provider = params_.upload;
      Post(executor_, [self, provider] { provider->rewind(provider, &self->sink_); });
      return;
    }
    StartTransfer();
  }

  // The one terminal step: at most once, nothing after it.
  void Finish(End end, std::unique_ptr<Cronet_Error> error) {
    // A cancel, a provider error and the end of the transfer can all be under way together; the
    // first to get here decides the outcome. A read still open gets no on_read_completed, and the
    // terminal callback stands in for it.
    if (ended_) return;
    ended_ = true;
    RemoveEasy();
    // After RemoveEasy, because the handle refers to the list until it is freed.
    if (header_list_) curl_slist_free_all(header_list_);
    header_list_ = nullptr;
    bool silent;
    {
      std::lock_guard lock(mu_);
      // The phase and the log change under one lock and before the callback is posted, so IsDone
      // and the request log already work inside the terminal callback.
      phase_ = Phase::kDone;
      silent = silent_;
      nlohmann::json log = {
          {"url", url_},
          {"status", current_info_ ? current_info_->status : 0},
          {"protocol", current_info_ ? current_info_->protocol : ""},
          {"outcome", end == End::kSucceeded ? "succeeded" : end == End::kFailed ? "failed" : "canceled"},
      };
      if (error) {
        log["error_code"] = error->code;
        log["internal_error_code"] = error->internal_code;
      }
      log_ = log.dump();
    }
    // Also ahead of the callback, so a caller that shuts the engine down from it does not find
    // this request still counted.
    engine_->AddActive(-1);
    if (params_.upload) {
      // The provider may be filling upload_buffer_ right now, so its close waits for the answer;
      // TakeUploadAnswer then posts it.
      if (upload_op_outstanding_) {
        close_when_answered_ = true;
      } else {
        PostProviderClose();
      }
    }
    if (silent) return;
    // Kept in the request because the callback receives a bare pointer to it. The response info is
    // null when the request ended before any headers came.
    error_ = std::move(error);
    auto self = shared_from_this();
    Cronet_UrlResponseInfoPtr ip = current_info_;
    Cronet_ErrorPtr ep = error_.get();
    Post(executor_, [self, ip, ep, end] {
      auto* cb = self->callback_;
      switch (end) {
        case End::kSucceeded:
          cb->on_succeeded(cb, self->self_, ip);
          break;
        case End::kFailed:
          cb->on_failed(cb, self->self_, ip, ep);
          break;
        case End::kCanceled:
          cb->on_canceled(cb, self->self_, ip);
          break;
      }
    });
  }

  // Synchronous API state.
  std::mutex mu_;
  Phase phase_ = Phase::kCreated;
  bool read_outstanding_ = false;
  bool response_started_ = false;
  bool redirect_pending_ = false;
  bool silent_ = false;
  std::string log_;

  // Set by Init, then read-only.
  Cronet_UrlRequestPtr self_ = nullptr;
  std::shared_ptr<Engine> engine_;
  Cronet_UrlRequestCallbackPtr callback_ = nullptr;
  Cronet_ExecutorPtr executor_ = nullptr;
  Cronet_UploadDataSink sink_;
  Cronet_Buffer upload_buffer_;

  // Transfer thread only.
  Cronet_UrlRequestParams params_;
  std::string url_;
  std::pair<std::string, std::string> proxy_;  // curl keeps pointers to these
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  // curl writes here as long as the handle exists, so the buffer belongs to the request and not to
  // StartTransfer.
  char error_text_[CURL_ERROR_SIZE] = {0};
  bool ended_ = false;
  int status_ = 0;
  std::string status_text_;
  std::vector<std::pair<std::string, std::string>> header_block_;
  std::vector<std::unique_ptr<Cronet_UrlResponseInfo>> infos_;
  Cronet_UrlResponseInfoPtr current_info_ = nullptr;
  std::unique_ptr<Cronet_Error> error_;
  bool response_posted_ = false;
  bool transfer_done_ = false;
  bool recv_paused_ = false;
  bool send_paused_ = false;
  std::string body_stash_;
  Cronet_BufferPtr pending_read_ = nullptr;
  bool redirect_intercepted_ = false;
  // The target as an absolute URL; it becomes url_ only when the caller follows.
  std::string redirect_url_;
  int redirect_status_ = 0;
  bool drop_body_ = false;
  int64_t upload_length_ = -1;
  uint64_t upload_sent_ = 0;
  // Provider bytes that curl has not taken yet; OnRead removes them from the front.
  std::string upload_stash_;
  bool upload_eof_ = false;
  bool upload_op_outstanding_ = false;
  bool upload_touched_ = false;
  bool close_when_answered_ = false;
  bool provider_closed_ = false;
};

// curl passes the item size and count separately, and their product is the byte count. ud is the
// Request that StartTransfer set as callback data.
size_t HeaderCb(char* data, size_t size, size_t n, void* ud) {
  return static_cast<Request*>(ud)->OnHeader(data, size * n);
}
size_t WriteCb(char* data, size_t size, size_t n, void* ud) {
  return static_cast<Request*>(ud)->OnWrite(data, size * n);
}
size_t ReadCb(char* data, size_t size, size_t n, void* ud) {
  return static_cast<Request*>(ud)->OnRead(data, size * n);
}

// The transfer thread. Each round runs the queued commands, lets curl work, settles finished
// transfers and then sleeps until there is something to do. Once stopping_ is seen the loop ends,
// and commands still queued are not run.
void Engine::Loop() {
  for (;;) {
    std::deque<std::function<void()>> commands;
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      // Swapped out so the commands run without mu_: they call Run, AddActive and others that lock
      // it themselves, which would deadlock on this non-recursive mutex.
      commands.swap(commands_);
    }
    for (auto& c : commands) c();
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Request* req = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &req);
      // Read before OnTransferDone, because removing the handle also invalidates msg.
      CURLcode rc = msg->data.result;
      // OnTransferDone removes the handle; keep the request alive meanwhile.
      auto keep = req->shared_from_this();
      keep->OnTransferDone(rc);
    }
    // Sleeps up to a second, less when a socket or one of curl's timers is due. A wakeup sent
    // before the poll begins still ends it at once, so a command queued since the swap does not
    // wait.
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
}

namespace hooks {
namespace {
// What the test hooks record, shared by all engines of the process and guarded by mu. The engines
// are held weakly, so being listed here does not keep one alive.
struct State {
  std::mutex mu;
  std::string setters;
  std::string proxies;
  int64_t proxy_count = 0;
  int64_t triggers = 0;
  std::string trigger_flags;
  int64_t started_roots = -1;
  int64_t starts = 0;
  std::string url_requests;
  int64_t url_request_count = 0;
  std::vector<std::weak_ptr<Engine>> engines;
  std::string scratch;  // the text a hook last returned
};
State& state() {
  static auto* s = new State;  // outlives every engine
  return *s;
}
std::atomic<int64_t> g_live_params{0};
}  // namespace

void Record(const char* call, std::string value) {
  std::lock_guard lock(state().mu);
  state().setters += std::string(call) + "=" + value + "\n";
}
void ParamsAlive(int delta) { g_live_params += delta; }
void ProxyString(const std::string& config) {
  std::lock_guard lock(state().mu);
  state().proxies += config + "\n";
  ++state().proxy_count;
}
void UrlRequestStarted(const std::string& line) {
  std::lock_guard lock(state().mu);
  state().url_requests += line + "\n";
  ++state().url_request_count;
}
void Started(int64_t roots) {
  std::lock_guard lock(state().mu);
  state().started_roots = roots;
  ++state().starts;
}
void Trigger(const Cronet_TarvexParams& p) {
  auto flag = [&](const char* k) {
    // A missing number reads as "-1": with only the first key set to 5 the recorded text is
    // "5,-1".
    auto it = p.numbers.find(k);
    return it == p.numbers.end() ? std::string("-1") : std::to_string(it->second);
  };
  std::lock_guard lock(state().mu);
  ++state().triggers;
  state().trigger_flags = flag("zelk_load_flags") + "," + flag("httpdns_load_flags");
}
void AddEngine(const std::shared_ptr<Engine>& e) {
  std::lock_guard lock(state().mu);
  state().engines.push_back(e);
}
// Returns strong references, so callers can use the engines after mu is released. That matters
// because the engine calls hooks while holding its own mutex. Entries of engines that are gone are
// passed over.
std::vector<std::shared_ptr<Engine>> Engines() {
  std::lock_guard lock(state().mu);
  std::vector<std::shared_ptr<Engine>> out;
  for (auto& w : state().engines) {
    if (auto e = w.lock()) out.push_back(std::move(e));
  }
  return out;
}
std::string NewestTrustRoots() {
  auto engines = Engines();
  // Engines are appended as they start, so going backwards finds the newest one still running.
  for (auto it = engines.rbegin(); it != engines.rend(); ++it) {
    if ((*it)->started()) return (*it)->config().ca_pem;
  }
  return {};
}
// All text hooks share this one scratch string: a returned pointer is good only until the next
// hook that returns text.
const char* Keep(std::string text) {
  std::lock_guard lock(state().mu);
  state().scratch = std::move(text);
  return state().scratch.c_str();
}
// Takes a pointer to the member to read and returns a copy, so the lock is free again before Keep
// takes it.
std::string Read(std::string State::*member) {
  std::lock_guard lock(state().mu);
  return state().*member;
}
}  // namespace hooks

}  // namespace platform::halvane

using platform::halvane::Engine;
using platform::halvane::Request;
using platform::halvane::Str;

extern "C" {

Cronet_EnginePtr Cronet_Engine_Create(void) {
  auto* e = new Cronet_Engine;
  e->impl = std::make_shared<Engine>();
  return e;
}
// Drops the handle's reference only; requests that still hold the engine keep it running until
// they let go.
void Cronet_Engine_Destroy(Cronet_EnginePtr self) { delete self; }
Cronet_RESULT Cronet_Engine_SetInitModeWithInject(Cronet_EnginePtr self, int32_t mode) {
  return self ? Cronet_RESULT_SUCCESS : Cronet_RESULT_NULL_POINTER;
}
Cronet_RESULT Cronet_Engine_StartWithParams(Cronet_EnginePtr self, Cronet_EngineParamsPtr params) {
  if (!self || !params) return Cronet_RESULT_NULL_POINTER;
  Cronet_RESULT rc = self->impl->Start(*params);
  // Only an engine that has started is listed for the hooks, and a refused Start leaves the stored
  // parameters as they were.
  if (rc == Cronet_RESULT_SUCCESS) {
    self->impl->SetTarvexParams(params->tarvex);
    platform::halvane::hooks::AddEngine(self->impl);
  }
  return rc;
}
Cronet_RESULT Cronet_Engine_Shutdown(Cronet_EnginePtr self) {
  if (!self) return Cronet_RESULT_NULL_POINTER;
  return self->impl->Shutdown();
}
void Cronet_Engine_SetProxyConfig(Cronet_EnginePtr self, Cronet_String config) {
  if (self) self->impl->SetProxyConfig(Str(config));
}
void Cronet_Engine_TriggerGetDomain(Cronet_EnginePtr self, Cronet_TarvexParamsPtr params) {
  if (self && params) {
    platform::halvane::hooks::Trigger(*params);
    self->impl->SetTarvexParams(*params);
  }
}
void Cronet_Engine_UpdateStoreRegionConfigFromResponse(Cronet_EnginePtr self, Cronet_HeaderListPtr headers,
                                                       Cronet_String text) {
  if (!self) return;
  // Copied, so the caller may free its list after the call. A null list counts as an empty one and
  // clears the headers stored before.
  std::vector<std::pair<std::string, std::string>> copy;
  if (headers) {
    for (auto& h : headers->headers) copy.emplace_back(h->name, h->value);
  }
  self->impl->UpdateStoreRegion(std::move(copy), Str(text));
}
Cronet_String Cronet_Engine_AddEventListener(Cronet_EnginePtr self, Cronet_String name, Cronet_EventListenerFunc func,
                                             Cronet_ExecutorPtr executor) {
  if (!self || !name) return nullptr;
  // The returned text belongs to the engine; the caller must not free it.
  return self->impl->AddEventListener(name, func, executor);
}
void Cronet_Engine_AddLogMonitorListener(Cronet_EnginePtr self, Cronet_LogMonitorListenerPtr listener,
                                         Cronet_ExecutorPtr executor) {
  if (self && listener) self->impl->AddLogMonitor(listener, executor);
}
void Cronet_Engine_AddStoreRegionListener(Cronet_EnginePtr self, Cronet_StoreRegionListenerPtr listener,
                                          Cronet_ExecutorPtr executor) {
  if (self && listener) self->impl->AddStoreRegion(listener, executor);
}

Cronet_UrlRequestPtr Cronet_UrlRequest_Create(void) {
  auto* r = new Cronet_UrlRequest;
  r->impl = std::make_shared<Request>();
  return r;
}
void Cronet_UrlRequest_Destroy(Cronet_UrlRequestPtr self) {
  if (!self) return;
  // Silent, because the terminal callback would pass the handle that the next line deletes. The
  // request itself lives on through the queued cancel until that has run.
  self->impl->Cancel(/*silent=*/true);
  delete self;
}
Cronet_RESULT Cronet_UrlRequest_InitWithParams(Cronet_UrlRequestPtr self, Cronet_EnginePtr engine, Cronet_String url,
                                               Cronet_UrlRequestParamsPtr params, Cronet_UrlRequestCallbackPtr callback,
                                               Cronet_ExecutorPtr executor) {
  if (!self) return Cronet_RESULT_NULL_POINTER;
  return self->impl->Init(self, engine, url, params, callback, executor);
}
Cronet_RESULT Cronet_UrlRequest_Start(Cronet_UrlRequestPtr self) {
  return self ? self->impl->Start() : Cronet_RESULT_NULL_POINTER;
}
Cronet_RESULT Cronet_UrlRequest_FollowRedirect(Cronet_UrlRequestPtr self) {
  return self ? self->impl->FollowRedirect() : Cronet_RESULT_NULL_POINTER;
}
Cronet_RESULT Cronet_UrlRequest_Read(Cronet_UrlRequestPtr self, Cronet_BufferPtr buffer) {
  return self ? self->impl->Read(buffer) : Cronet_RESULT_NULL_POINTER;
}
void Cronet_UrlRequest_Cancel(Cronet_UrlRequestPtr self) {
  if (self) self->impl->Cancel(/*silent=*/false);
}
// A null handle counts as done, so a caller that polls for the end does not wait forever.
bool Cronet_UrlRequest_IsDone(Cronet_UrlRequestPtr self) { return self ? self->impl->IsDone() : true; }
Cronet_String Cronet_UrlRequest_GetRequestLog(Cronet_UrlRequestPtr self) { return self ? self->impl->Log() : nullptr; }

// Builds a sink whose answers go to the given functions. Its `request` is not set, so an answer
// without a function ends in a failed lock and is ignored.
Cronet_UploadDataSinkPtr Cronet_UploadDataSink_CreateWith(
    Cronet_UploadDataSink_OnReadSucceededFunc on_read_succeeded, Cronet_UploadDataSink_OnReadErrorFunc on_read_error,
    Cronet_UploadDataSink_OnRewindSucceededFunc on_rewind_succeeded,
    Cronet_UploadDataSink_OnRewindErrorFunc on_rewind_error) {
  auto* s = new Cronet_UploadDataSink;
  s->on_read_succeeded = on_read_succeeded;
  s->on_read_error = on_read_error;
  s->on_rewind_succeeded = on_rewind_succeeded;
  s->on_rewind_error = on_rewind_error;
  return s;
}
void Cronet_UploadDataSink_Destroy(Cronet_UploadDataSinkPtr self) { delete self; }
void Cronet_UploadDataSink_SetClientContext(Cronet_UploadDataSinkPtr self, Cronet_ClientContext ctx) {
  if (self) self->context = ctx;
}
Cronet_ClientContext Cronet_UploadDataSink_GetClientContext(Cronet_UploadDataSinkPtr self) {
  return self ? self->context : nullptr;
}
void Cronet_UploadDataSink_OnReadSucceeded(Cronet_UploadDataSinkPtr self, uint64_t bytes_read, bool final_chunk) {
  if (!self) return;
  // The sink's own function has precedence; without one the answer goes to the request that owns
  // the sink. The lock fails once that request is gone, and a late answer is then dropped. The
  // other three answers work the same way.
  if (self->on_read_succeeded) return self->on_read_succeeded(self, bytes_read, final_chunk);
  if (auto r = self->request.lock()) r->SinkReadSucceeded(bytes_read, final_chunk);
}
void Cronet_UploadDataSink_OnReadError(Cronet_UploadDataSinkPtr self, Cronet_String error_message) {
  if (!self) return;
  if (self->on_read_error) return self->on_read_error(self, error_message);
  if (auto r = self->request.lock()) r->SinkReadError(Str(error_message));
}
void Cronet_UploadDataSink_OnRewindSucceeded(Cronet_UploadDataSinkPtr self) {
  if (!self) return;
  if (self->on_rewind_succeeded) return self->on_rewind_succeeded(self);
  if (auto r = self->request.lock()) r->SinkRewindSucceeded();
}
void Cronet_UploadDataSink_OnRewindError(Cronet_UploadDataSinkPtr self, Cronet_String error_message) {
  if (!self) return;
  if (self->on_rewind_error) return self->on_rewind_error(self, error_message);
  if (auto r = self->request.lock()) r->SinkRewindError(Str(error_message));
}

// ---- Test hooks ----

namespace hk = platform::halvane::hooks;

const char* HalvaneTest_setter_calls(void) { return hk::Keep(hk::Read(&hk::State::setters)); }
// Clears the recorded text alone; a pointer returned earlier refers to the scratch copy and is not
// affected.
void HalvaneTest_reset_setter_calls(void) {
  std::lock_guard lock(hk::state().mu);
  hk::state().setters.clear();
}
int64_t HalvaneTest_live_params(void) { return hk::g_live_params.load(); }
const char* HalvaneTest_proxy_strings(void) { return hk::Keep(hk::Read(&hk::State::proxies)); }
const char* HalvaneTest_url_requests(void) { return hk::Keep(hk::Read(&hk::State::url_requests)); }
int64_t HalvaneTest_url_request_count(void) {
  std::lock_guard lock(hk::state().mu);
  return hk::state().url_request_count;
}
void HalvaneTest_reset_url_requests(void) {
  std::lock_guard lock(hk::state().mu);
  hk::state().url_requests.clear();
  hk::state().url_request_count = 0;
}
int64_t HalvaneTest_proxy_string_count(void) {
  std::lock_guard lock(hk::state().mu);
  return hk::state().proxy_count;
}
int64_t HalvaneTest_trigger_count(void) {
  std::lock_guard lock(hk::state().mu);
  return hk::state().triggers;
}
const char* HalvaneTest_last_trigger_flags(void) { return hk::Keep(hk::Read(&hk::State::trigger_flags)); }
int64_t HalvaneTest_started_roots(void) {
  std::lock_guard lock(hk::state().mu);
  return hk::state().started_roots;
}
int64_t HalvaneTest_engine_starts(void) {
  std::lock_guard lock(hk::state().mu);
  return hk::state().starts;
}
void HalvaneTest_emit_inner_request(const char* url, bool succ, int64_t duration_ms, const char* request_log) {
  // Reaches the listeners of every live engine. The callbacks are posted to their executors, so
  // they may not have run when this returns.
  for (auto& e : hk::Engines()) e->EmitInnerRequest(Str(url), succ, duration_ms, Str(request_log));
}
void HalvaneTest_emit_event_log(const char* log_type, const char* content) {
  for (auto& e : hk::Engines()) e->EmitEventLog(Str(log_type), Str(content));
}
void HalvaneTest_emit_store_region(const char* first, const char* second) {
  for (auto& e : hk::Engines()) e->EmitStoreRegion(Str(first), Str(second));
}
void HalvaneTest_emit_event(const char* name, const char* content) {
  for (auto& e : hk::Engines()) e->EmitEvent(Str(name), Str(content));
}
const char* HalvaneTest_store_region_update(void) {
  std::string out;
  // Joins the texts in the order the engines started, with nothing between them.
  for (auto& e : hk::Engines()) out += e->StoreRegionUpdate();
  return hk::Keep(std::move(out));
}

}  // extern "C"
