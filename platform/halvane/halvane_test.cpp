// Contract tests of the engine library: what every caller of halvane.h may
// rely on, checked against real requests over loopback.
#include "platform/halvane/halvane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/halvane/test_executor.h"
#include "testing/loopback_http/nginx.h"
#include "testing/loopback_http/server.h"

namespace {
using halvane_testing::TestExecutor;

using namespace std::chrono_literals;


// Records the callbacks of one request; reads the body automatically unless
// told to stop.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::string body;
  std::thread::id executor_thread;
  bool wrong_thread = false;
  bool auto_read = true;
  bool follow = false;
  int status = 0;
  std::string protocol;
  std::string location;
  std::vector<std::pair<std::string, std::string>> headers;
  uint32_t error_code = 0;
  std::string error_message;
  Cronet_BufferPtr buffer = Cronet_Buffer_Create();
  Cronet_BufferPtr completed_buffer = nullptr;
  int terminals = 0;
  bool reading = false;

  Recorder() { Cronet_Buffer_InitWithAlloc(buffer, 4096); }
  ~Recorder() { Cronet_Buffer_Destroy(buffer); }

  static Recorder* Of(Cronet_UrlRequestCallbackPtr cb) {
    return static_cast<Recorder*>(Cronet_UrlRequestCallback_GetClientContext(cb));
  }
  void Note(const std::string& e) {
    if (std::this_thread::get_id() != executor_thread) wrong_thread = true;
    events.push_back(e);
    cv.notify_all();
  }
  void ReadInfo(Cronet_UrlResponseInfoPtr info) {
    status = Cronet_UrlResponseInfo_http_status_code_get(info);
    protocol = Cronet_UrlResponseInfo_negotiated_protocol_get(info);
    headers.clear();
    for (uint32_t i = 0; i < Cronet_UrlResponseInfo_all_headers_list_size(info); ++i) {
      auto* h = Cronet_UrlResponseInfo_all_headers_list_at(info, i);
      headers.emplace_back(Cronet_HttpHeader_name_get(h), Cronet_HttpHeader_value_get(h));
    }
  }
  std::string Header(const std::string& name) {
    for (auto& [n, v] : headers) {
      if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    }
    return "";
  }
  void Read(Cronet_UrlRequestPtr req) {
    reading = true;
    EXPECT_EQ(Cronet_UrlRequest_Read(req, buffer), Cronet_RESULT_SUCCESS);
  }
  bool WaitFor(const std::string& e, std::chrono::milliseconds d = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
  bool WaitTerminal(std::chrono::milliseconds d = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return terminals > 0; });
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    return events;
  }

  static void OnRedirect(Cronet_UrlRequestCallbackPtr cb, Cronet_UrlRequestPtr req, Cronet_UrlResponseInfoPtr info,
                         Cronet_String loc) {
    auto* r = Of(cb);
    std::lock_guard lock(r->mu);
    r->ReadInfo(info);
    r->location = loc;
    r->Note("redirect");
    if (r->follow) {
      EXPECT_EQ(Cronet_UrlRequest_FollowRedirect(req), Cronet_RESULT_SUCCESS);
    }
  }
  static void OnStarted(Cronet_UrlRequestCallbackPtr cb, Cronet_UrlRequestPtr req, Cronet_UrlResponseInfoPtr info) {
    auto* r = Of(cb);
    std::lock_guard lock(r->mu);
    r->ReadInfo(info);
    r->Note("started");
    if (r->auto_read) r->Read(req);
  }
  static void OnRead(Cronet_UrlRequestCallbackPtr cb, Cronet_UrlRequestPtr req, Cronet_UrlResponseInfoPtr,
                     Cronet_BufferPtr buf, uint64_t n) {
    auto* r = Of(cb);
    std::lock_guard lock(r->mu);
    r->reading = false;
    r->completed_buffer = buf;
    EXPECT_LE(n, Cronet_Buffer_GetSize(buf));
    r->body.append(static_cast<char*>(Cronet_Buffer_GetData(buf)), n);
    r->Note("read");
    if (r->auto_read) r->Read(req);
  }
  static void OnSucceeded(Cronet_UrlRequestCallbackPtr cb, Cronet_UrlRequestPtr, Cronet_UrlResponseInfoPtr) {
    auto* r = Of(cb);
    std::lock_guard lock(r->mu);
    ++r->terminals;
    r->Note("succeeded");
  }
  static void OnFailed(Cronet_UrlRequestCallbackPtr cb, Cronet_UrlRequestPtr, Cronet_UrlResponseInfoPtr,
                       Cronet_ErrorPtr err) {
    auto* r = Of(cb);
    std::lock_guard lock(r->mu);
    ++r->terminals;
    r->error_code = Cronet_Error_error_code_get(err);
    r->error_message = Cronet_Error_message_get(err);
    r->Note("failed");
  }
  static void OnCanceled(Cronet_UrlRequestCallbackPtr cb, Cronet_UrlRequestPtr, Cronet_UrlResponseInfoPtr) {
    auto* r = Of(cb);
    std::lock_guard lock(r->mu);
    ++r->terminals;
    r->Note("canceled");
  }
};

// An upload provider over a fixed text, with knobs for the contract cases.
struct Upload {
  std::string data;
  int64_t length = 0;  // reported by get_length
  bool chunked_final = false;
  bool never_answer = false;
  size_t offset = 0;
  std::atomic<int> reads{0}, closes{0}, rewinds{0}, calls_after_close{0};
  std::atomic<bool> read_outstanding{false};
  std::atomic<bool> close_with_read_outstanding{false};
  Cronet_UploadDataSinkPtr held_sink = nullptr;
  Cronet_BufferPtr held_buffer = nullptr;
  Cronet_UploadDataProviderPtr provider;

  Upload() {
    provider = Cronet_UploadDataProvider_CreateWith(&GetLength, &Read, &Rewind, &Close);
    Cronet_UploadDataProvider_SetClientContext(provider, this);
  }
  ~Upload() { Cronet_UploadDataProvider_Destroy(provider); }
  static Upload* Of(Cronet_UploadDataProviderPtr p) {
    return static_cast<Upload*>(Cronet_UploadDataProvider_GetClientContext(p));
  }
  static int64_t GetLength(Cronet_UploadDataProviderPtr p) { return Of(p)->length; }
  static void Read(Cronet_UploadDataProviderPtr p, Cronet_UploadDataSinkPtr sink, Cronet_BufferPtr buf) {
    auto* u = Of(p);
    if (u->closes > 0) ++u->calls_after_close;
    ++u->reads;
    if (u->never_answer) {
      u->read_outstanding = true;
      u->held_sink = sink;
      u->held_buffer = buf;
      return;
    }
    size_t n = std::min<size_t>(Cronet_Buffer_GetSize(buf), u->data.size() - u->offset);
    std::memcpy(Cronet_Buffer_GetData(buf), u->data.data() + u->offset, n);
    u->offset += n;
    bool final_chunk = u->chunked_final && u->offset == u->data.size();
    Cronet_UploadDataSink_OnReadSucceeded(sink, n, final_chunk);
  }
  static void Rewind(Cronet_UploadDataProviderPtr p, Cronet_UploadDataSinkPtr sink) {
    auto* u = Of(p);
    ++u->rewinds;
    u->offset = 0;
    Cronet_UploadDataSink_OnRewindSucceeded(sink);
  }
  static void Close(Cronet_UploadDataProviderPtr p) {
    auto* u = Of(p);
    if (u->read_outstanding) u->close_with_read_outstanding = true;
    ++u->closes;
  }
};

class Engine {
 public:
  explicit Engine(bool http2 = true, const std::string& cert_der = "") {
    engine_ = Cronet_Engine_Create();
    Cronet_EngineParamsPtr p = Cronet_EngineParams_Create();
    Cronet_EngineParams_enable_http2_set(p, http2);
    if (!cert_der.empty()) {
      Cronet_OpaqueDataPtr d = Cronet_OpaqueData_Create();
      for (char c : cert_der) Cronet_OpaqueData_data_add(d, static_cast<uint8_t>(c));
      Cronet_EngineParams_opaque_data_store_add(p, d);
      Cronet_OpaqueData_Destroy(d);
      Cronet_EngineParams_enable_opaque_data_store_set(p, true);
    }
    rc_ = Cronet_Engine_StartWithParams(engine_, p);
    Cronet_EngineParams_Destroy(p);  // the engine copied what it keeps
  }
  ~Engine() {
    Cronet_Engine_Shutdown(engine_);
    Cronet_Engine_Destroy(engine_);
  }
  Cronet_EnginePtr get() { return engine_; }
  Cronet_RESULT start_result() const { return rc_; }

 private:
  Cronet_EnginePtr engine_;
  Cronet_RESULT rc_;
};

// One request with its recorder and callback object.
struct Call {
  Recorder rec;
  Cronet_UrlRequestCallbackPtr cb;
  Cronet_UrlRequestPtr req = Cronet_UrlRequest_Create();

  Call() {
    cb = Cronet_UrlRequestCallback_CreateWith(&Recorder::OnRedirect, &Recorder::OnStarted, &Recorder::OnRead,
                                              &Recorder::OnSucceeded, &Recorder::OnFailed, &Recorder::OnCanceled);
    Cronet_UrlRequestCallback_SetClientContext(cb, &rec);
  }
  ~Call() {
    Cronet_UrlRequest_Destroy(req);
    Cronet_UrlRequestCallback_Destroy(cb);
  }
  Cronet_RESULT Init(Engine& e, TestExecutor& ex, const std::string& url, const std::string& method = "GET",
                     Upload* upload = nullptr, std::vector<std::pair<std::string, std::string>> headers = {}) {
    rec.executor_thread = ex.thread_id();
    Cronet_UrlRequestParamsPtr p = Cronet_UrlRequestParams_Create();
    Cronet_UrlRequestParams_http_method_set(p, method.c_str());
    Cronet_HttpHeaderPtr h = Cronet_HttpHeader_Create();
    for (auto& [n, v] : headers) {
      Cronet_HttpHeader_name_set(h, n.c_str());
      Cronet_HttpHeader_value_set(h, v.c_str());
      Cronet_UrlRequestParams_request_headers_add(p, h);
    }
    Cronet_HttpHeader_Destroy(h);
    if (upload) Cronet_UrlRequestParams_upload_data_provider_set(p, upload->provider);
    Cronet_RESULT rc = Cronet_UrlRequest_InitWithParams(req, e.get(), url.c_str(), p, cb, ex.get());
    Cronet_UrlRequestParams_Destroy(p);
    return rc;
  }
};

class HalvaneTest : public ::testing::Test {
 protected:
  // Destroyed in reverse: the engine stops before its executor goes.
  TestExecutor executor_;
  Engine engine_;
  loopback_http::Server server_;
};

TEST_F(HalvaneTest, OperationsGiveZeroOrANegativeCode) {
  Call c;
  EXPECT_LT(Cronet_UrlRequest_Start(c.req), 0) << "start before init";
  EXPECT_LT(c.Init(engine_, executor_, "not a url"), 0);
  Call bad_method;
  EXPECT_LT(bad_method.Init(engine_, executor_, server_.Url("/hello"), "GE T"), 0);

  Call ok;
  ok.rec.auto_read = false;
  // The body is held back by the server, so the first read stays outstanding.
  ASSERT_EQ(ok.Init(engine_, executor_, server_.Url("/stall")), Cronet_RESULT_SUCCESS);
  EXPECT_LT(ok.Init(engine_, executor_, server_.Url("/stall")), 0) << "second init";
  EXPECT_LT(Cronet_UrlRequest_Read(ok.req, ok.rec.buffer), 0) << "read before start";
  ASSERT_EQ(Cronet_UrlRequest_Start(ok.req), Cronet_RESULT_SUCCESS);
  EXPECT_LT(Cronet_UrlRequest_Start(ok.req), 0) << "second start";
  EXPECT_LT(Cronet_UrlRequest_FollowRedirect(ok.req), 0) << "no redirect pending";
  ASSERT_TRUE(ok.rec.WaitFor("started"));
  ASSERT_EQ(Cronet_UrlRequest_Read(ok.req, ok.rec.buffer), Cronet_RESULT_SUCCESS);
  EXPECT_LT(Cronet_UrlRequest_Read(ok.req, ok.rec.buffer), 0) << "a second read while one is outstanding";
  server_.Release();
  ASSERT_TRUE(ok.rec.WaitFor("read"));
  {
    std::lock_guard lock(ok.rec.mu);
    ok.rec.Read(ok.req);
  }
  ASSERT_TRUE(ok.rec.WaitTerminal());
  EXPECT_EQ(ok.rec.body, "after");

  Cronet_EngineParamsPtr p = Cronet_EngineParams_Create();
  EXPECT_LT(Cronet_Engine_StartWithParams(engine_.get(), p), 0) << "second engine start";
  Cronet_EngineParams_Destroy(p);
  EXPECT_LT(Cronet_Engine_StartWithParams(engine_.get(), nullptr), 0);
}

TEST_F(HalvaneTest, SettersCopyWhatTheyReceive) {
  Call c;
  Cronet_UrlRequestParamsPtr p = Cronet_UrlRequestParams_Create();
  std::string method = "PATCH";
  Cronet_UrlRequestParams_http_method_set(p, method.data());
  method[0] = 'X';
  Cronet_HttpHeaderPtr h = Cronet_HttpHeader_Create();
  std::string name = "X-Copied", value = "original";
  Cronet_HttpHeader_name_set(h, name.c_str());
  Cronet_HttpHeader_value_set(h, value.c_str());
  Cronet_UrlRequestParams_request_headers_add(p, h);
  Cronet_HttpHeader_value_set(h, "changed");
  value = "changed too";
  std::string url = server_.Url("/echo");
  c.rec.executor_thread = executor_.thread_id();
  ASSERT_EQ(Cronet_UrlRequest_InitWithParams(c.req, engine_.get(), url.c_str(), p, c.cb, executor_.get()), 0);
  Cronet_HttpHeader_Destroy(h);
  Cronet_UrlRequestParams_Destroy(p);
  url = "http://127.0.0.1:1/elsewhere";
  ASSERT_EQ(Cronet_UrlRequest_Start(c.req), 0);
  ASSERT_TRUE(c.rec.WaitTerminal());
  EXPECT_EQ(c.rec.Header("x-echo-method"), "PATCH");
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  bool found = false;
  for (auto& [n, v] : reqs[0].headers) found |= (n == "X-Copied" && v == "original");
  EXPECT_TRUE(found);
}

TEST_F(HalvaneTest, CallbacksRunThroughTheExecutorAndEveryRunnableIsDestroyed) {
  Call c;
  ASSERT_EQ(c.Init(engine_, executor_, server_.Url("/bytes?n=100000")), 0);
  ASSERT_EQ(Cronet_UrlRequest_Start(c.req), 0);
  ASSERT_TRUE(c.rec.WaitTerminal());
  auto ev = c.rec.Events();
  EXPECT_FALSE(c.rec.wrong_thread);
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev.front(), "started");
  EXPECT_EQ(ev.back(), "succeeded");
  ASSERT_EQ(c.rec.body.size(), 100000u);
  for (size_t i = 0; i < c.rec.body.size(); ++i) {
    ASSERT_EQ(c.rec.body[i], static_cast<char>('a' + i % 26)) << i;
  }
  // The buffer handed back is the one given to the read.
  EXPECT_EQ(c.rec.completed_buffer, c.rec.buffer);
  EXPECT_EQ(executor_.WaitExecuted(static_cast<int>(ev.size())), static_cast<int>(ev.size()));
  EXPECT_EQ(executor_.queued(), 0);
}

struct EndCase {
  const char* name;
  const char* path;  // nullptr: a closed port
  bool cancel_before_response;
  bool cancel_while_reading;
  const char* terminal;
};

class HalvaneEndTest : public HalvaneTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(HalvaneEndTest, ExactlyOneTerminalCallbackAndNothingAfter) {
  const EndCase& tc = GetParam();
  Call c;
  std::string url = tc.path ? server_.Url(tc.path) : "http://127.0.0.1:1/";
  if (tc.cancel_while_reading) c.rec.auto_read = false;
  ASSERT_EQ(c.Init(engine_, executor_, url), 0);
  ASSERT_EQ(Cronet_UrlRequest_Start(c.req), 0);
  if (tc.cancel_before_response) {
    // /stall sends its head only; wait for it and cancel with a read outstanding.
    ASSERT_TRUE(c.rec.WaitFor("started"));
  }
  if (tc.cancel_while_reading) {
    ASSERT_TRUE(c.rec.WaitFor("started"));
    {
      std::lock_guard lock(c.rec.mu);
      c.rec.Read(c.req);
    }
    ASSERT_TRUE(c.rec.WaitFor("read"));
  }
  if (tc.cancel_before_response || tc.cancel_while_reading) {
    // Cancel from many threads at once: still one terminal callback.
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i) ts.emplace_back([&] { Cronet_UrlRequest_Cancel(c.req); });
    for (auto& t : ts) t.join();
  }
  ASSERT_TRUE(c.rec.WaitTerminal());
  Cronet_UrlRequest_Cancel(c.req);  // after the end: no effect
  EXPECT_LT(Cronet_UrlRequest_Read(c.req, c.rec.buffer), 0);
  std::this_thread::sleep_for(100ms);
  auto ev = c.rec.Events();
  EXPECT_EQ(ev.back(), tc.terminal);
  EXPECT_EQ(c.rec.terminals, 1);
  EXPECT_TRUE(Cronet_UrlRequest_IsDone(c.req));
  const char* log = Cronet_UrlRequest_GetRequestLog(c.req);
  ASSERT_NE(log, nullptr);
  EXPECT_NE(std::string(log).find(tc.terminal), std::string::npos) << log;
  server_.Release();
}

INSTANTIATE_TEST_SUITE_P(Ends, HalvaneEndTest,
                         ::testing::Values(EndCase{"success", "/chunked", false, false, "succeeded"},
                                           EndCase{"refused", nullptr, false, false, "failed"},
                                           EndCase{"canceled_waiting_for_body", "/stall", true, false, "canceled"},
                                           EndCase{"canceled_while_reading", "/bytes?n=5000000", false, true,
                                                   "canceled"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(HalvaneTest, FailureCarriesAnEngineCode) {
  Call c;
  ASSERT_EQ(c.Init(engine_, executor_, "http://127.0.0.1:1/"), 0);
  ASSERT_EQ(Cronet_UrlRequest_Start(c.req), 0);
  ASSERT_TRUE(c.rec.WaitTerminal());
  EXPECT_EQ(c.rec.error_code, static_cast<uint32_t>(Cronet_Error_ERROR_CONNECTION_REFUSED));
}

TEST_F(HalvaneTest, AStalledReaderStopsTheTransfer) {
  Call c;
  c.rec.auto_read = false;
  ASSERT_EQ(c.Init(engine_, executor_, server_.Url("/bytes?n=50000000")), 0);
  ASSERT_EQ(Cronet_UrlRequest_Start(c.req), 0);
  ASSERT_TRUE(c.rec.WaitFor("started"));
  // The server fills the socket buffers and is then blocked by them: the
  // count settles well below the body.
  const uint64_t sent = server_.SettledBytesSent(300ms, 60s);
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, 50000000u / 2);
  Cronet_UrlRequest_Cancel(c.req);
  ASSERT_TRUE(c.rec.WaitTerminal());
}

TEST_F(HalvaneTest, RedirectPausesUntilFollowed) {
  Call c;
  ASSERT_EQ(c.Init(engine_, executor_, server_.Url("/redirect")), 0);
  ASSERT_EQ(Cronet_UrlRequest_Start(c.req), 0);
  ASSERT_TRUE(c.rec.WaitFor("redirect"));
  EXPECT_EQ(c.rec.status, 302);
  EXPECT_EQ(c.rec.location, server_.Url("/hello"));
  EXPECT_EQ(c.rec.Header("location"), "/hello");
  ASSERT_EQ(Cronet_UrlRequest_FollowRedirect(c.req), 0);
  ASSERT_TRUE(c.rec.WaitTerminal());
  EXPECT_EQ(c.rec.body, "hello world");
  EXPECT_EQ(c.rec.Events().back(), "succeeded");
}

struct UploadCase {
  const char* name;
  int64_t length;
  bool chunked_final;
  const char* want_chunked;
  const char* want_content_length;
};

class HalvaneUploadTest : public HalvaneTest, public ::testing::WithParamInterface<UploadCase> {};

TEST_P(HalvaneUploadTest, SendsTheProviderBodyAndClosesItOnce) {
  const UploadCase& tc = GetParam();
  Upload up;
  up.data = std::string(40000, 'x') + "end";
  up.length = tc.length;
  up.chunked_final = tc.chunked_final;
  Call c;
  ASSERT_EQ(c.Init(engine_, executor_, server_.Url("/echo"), "POST", &up), 0);
  ASSERT_EQ(Cronet_UrlRequest_Start(c.req), 0);
  ASSERT_TRUE(c.rec.WaitTerminal());
  ASSERT_EQ(c.rec.Events().back(), "succeeded") << c.rec.error_message;
  EXPECT_EQ(c.rec.body, up.data);
  EXPECT_EQ(c.rec.Header("x-echo-chunked"), tc.want_chunked);
  EXPECT_EQ(c.rec.Header("x-echo-content-length"), tc.want_content_length);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(up.closes, 1);
  EXPECT_GE(up.reads, 3) << "reads are at most 16384 bytes";
}

INSTANTIATE_TEST_SUITE_P(Uploads, HalvaneUploadTest,
                         ::testing::Values(UploadCase{"known_length", 40003, false, "0", "40003"},
                                           UploadCase{"chunked", -1, true, "1", "-"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(HalvaneTest, UploadEndingBeforeItsDeclaredLengthFailsWithACallbackError) {
  Upload up;
  up.data = "0123456789";
  up.length = 20;
  up.chunked_final = true;
  Call c;
  ASSERT_EQ(c.Init(engine_, executor_, server_.Url("/echo"), "PUT", &up), 0);
  ASSERT_EQ(Cronet_UrlRequest_Start(c.req), 0);
  ASSERT_TRUE(c.rec.WaitTerminal());
  EXPECT_EQ(c.rec.Events().back(), "failed");
  EXPECT_EQ(c.rec.error_code, static_cast<uint32_t>(Cronet_Error_ERROR_CALLBACK));
}

TEST_F(HalvaneTest, UnansweredUploadReadIsNeverClosedNorCalledAgain) {
  Upload up;
  up.data = "never sent";
  up.length = -1;
  up.never_answer = true;
  Call c;
  ASSERT_EQ(c.Init(engine_, executor_, server_.Url("/echo"), "POST", &up), 0);
  ASSERT_EQ(Cronet_UrlRequest_Start(c.req), 0);
  for (int i = 0; i < 500 && up.reads == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(up.reads, 1);
  Cronet_UrlRequest_Cancel(c.req);
  ASSERT_TRUE(c.rec.WaitTerminal());
  EXPECT_EQ(c.rec.Events().back(), "canceled");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(up.closes, 0);
  EXPECT_EQ(up.reads, 1);
  EXPECT_EQ(up.rewinds, 0);
  // A late answer hands the provider back: only then is it closed.
  up.read_outstanding = false;
  Cronet_UploadDataSink_OnReadSucceeded(up.held_sink, 0, true);
  for (int i = 0; i < 200 && up.closes == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(up.closes, 1);
  EXPECT_FALSE(up.close_with_read_outstanding);
  EXPECT_EQ(c.rec.terminals, 1);
}

TEST_F(HalvaneTest, TemporaryRedirectRewindsTheUpload) {
  Upload up;
  up.data = "payload";
  up.length = 7;
  Call c;
  c.rec.follow = true;
  ASSERT_EQ(c.Init(engine_, executor_, server_.Url("/redirect307"), "POST", &up), 0);
  ASSERT_EQ(Cronet_UrlRequest_Start(c.req), 0);
  ASSERT_TRUE(c.rec.WaitTerminal());
  ASSERT_EQ(c.rec.Events().back(), "succeeded") << c.rec.error_message;
  EXPECT_EQ(up.rewinds, 1);
  EXPECT_EQ(c.rec.body, "payload");
}

TEST(HalvaneValues, ReturnedTextsAreBorrowedAndTerminated) {
  Cronet_HttpHeaderPtr h = Cronet_HttpHeader_Create();
  Cronet_HttpHeader_name_set(h, "Name");
  const char* a = Cronet_HttpHeader_name_get(h);
  EXPECT_EQ(a, Cronet_HttpHeader_name_get(h));
  EXPECT_STREQ(a, "Name");
  EXPECT_STREQ(Cronet_HttpHeader_value_get(h), "");
  Cronet_UrlResponseInfoPtr info = Cronet_UrlResponseInfo_Create();
  Cronet_UrlResponseInfo_all_headers_list_add(info, h);
  Cronet_HttpHeader_Destroy(h);  // the info keeps its own copy
  EXPECT_STREQ(Cronet_HttpHeader_name_get(Cronet_UrlResponseInfo_all_headers_list_at(info, 0)), "Name");
  EXPECT_EQ(Cronet_UrlResponseInfo_all_headers_list_at(info, 1), nullptr);
  Cronet_UrlResponseInfo_Destroy(info);
}

// TLS, with the test certificate as the only trusted root.
class HalvaneTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    nginx_ = loopback_http::Nginx::Start(&why);
    if (!nginx_) GTEST_SKIP() << "no TLS server: " << why;
  }
  TestExecutor executor_;
  std::unique_ptr<loopback_http::Nginx> nginx_;
};

TEST_F(HalvaneTlsTest, NegotiatesHttp2AndHttp1OverTls) {
  struct Case {
    bool engine_http2;
    bool h2_port;
    const char* protocol;
  } cases[] = {{true, true, "h2"}, {true, false, "http/1.1"}, {false, true, "http/1.1"}};
  for (const auto& tc : cases) {
    Engine engine(tc.engine_http2, nginx_->cert_der());
    ASSERT_EQ(engine.start_result(), 0);
    Call c;
    uint16_t port = tc.h2_port ? nginx_->h2_port() : nginx_->h1_port();
    ASSERT_EQ(c.Init(engine, executor_, "https://127.0.0.1:" + std::to_string(port) + "/big.bin"), 0);
    ASSERT_EQ(Cronet_UrlRequest_Start(c.req), 0);
    ASSERT_TRUE(c.rec.WaitTerminal());
    ASSERT_EQ(c.rec.Events().back(), "succeeded") << c.rec.error_message;
    EXPECT_EQ(c.rec.protocol, tc.protocol);
    EXPECT_EQ(c.rec.body.size(), 100000u);
  }
}

TEST_F(HalvaneTlsTest, UntrustedCertificateFails) {
  Engine engine(true, "");  // the system store does not know the test certificate
  Call c;
  ASSERT_EQ(c.Init(engine, executor_, "https://127.0.0.1:" + std::to_string(nginx_->h2_port()) + "/hello.txt"), 0);
  ASSERT_EQ(Cronet_UrlRequest_Start(c.req), 0);
  ASSERT_TRUE(c.rec.WaitTerminal());
  EXPECT_EQ(c.rec.Events().back(), "failed");
}

}  // namespace
