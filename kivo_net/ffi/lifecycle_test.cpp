// The C interface end to end, each test in a process of its own: the
// library's state is set once per process.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/failpoint.h"
#include "kivo_net/engine/client.h"
#include "kivo_net/engine/error.h"
#include "kivo_net/ffi/config.h"
#include "kivo_net/ffi/fresh_process.h"
#include "kivo_net/ffi/roots.h"
#include "kivo_net/kivo_net.h"
#include "platform/halvane/testhooks.h"
#include "testing/loopback_http/nginx.h"
#include "testing/loopback_http/server.h"
#include "testing/loopback_http/tinyproxy.h"

namespace kivo_net::ffi {
namespace {

using testing::InFreshProcess;

// Waits for a condition set by other threads; generous bound for loaded machines.
class Waiter {
 public:
  // The predicate runs with mu_ held, so it may read shared state directly but must not call
  // Update or WaitFor on the same Waiter. Returns false if the condition still fails after the 60
  // seconds.
  template <class F>
  bool WaitFor(F pred) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(60), pred);
  }
  // Tests also use this to read or check shared state, as f runs under the same lock as the
  // callbacks' writes. The lock is released before waiters are woken.
  template <class F>
  void Update(F f) {
    {
      std::lock_guard l(mu_);
      f();
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// What the host callbacks of a test saw.
struct Seen {
  // Guards the vectors and hold_reports, which callbacks change from other threads. limit_mode is
  // set without it, because the test calls the limit function on its own thread.
  Waiter w;
  std::vector<std::pair<std::string, std::string>> logs;  // level, message
  std::vector<std::tuple<std::string, int32_t, std::string>> reports;
  std::vector<std::string> region_calls;
  std::vector<std::string> event_threads;
  bool hold_reports = false;
  int limit_mode = 0;
};
// Not deleted, so a callback arriving late from an engine or runtime thread still finds it.
Seen* g_host = new Seen;

// The "A:" and "B:" prefixes tell a test which of two log functions the library kept.
void LogA(const char* level, const char* message) {
  g_host->w.Update([&] { g_host->logs.emplace_back(level, std::string("A:") + message); });
}
void LogB(const char* level, const char* message) {
  g_host->w.Update([&] { g_host->logs.emplace_back(level, std::string("B:") + message); });
}
// Records the call before it may block, so a test can wait until "u0" has arrived and know that
// the draining task is now held inside this function. Other URLs return at once.
void Report(const char* url, int32_t code, const char* log) {
  g_host->w.Update([&] { g_host->reports.emplace_back(url, code, log); });
  if (std::strcmp(url, "u0") == 0) g_host->w.WaitFor([] { return !g_host->hold_reports; });
}
// Plays a host callback in four moods: a proper reason, bytes that are not UTF-8, an overstated
// length, and no limit. No NUL is written, because the returned count carries the length.
uint8_t Limit(char* buf) {
  switch (g_host->limit_mode) {
    case 1:
      std::memcpy(buf, "offline", 7);
      return 7;
    case 2:
      buf[0] = '\xFF';
      return 1;
    case 3:  // claims more than it wrote
      std::memcpy(buf, "of", 2);
      return 5;
    default:
      return 0;
  }
}
// The prefix shows which of two registered functions was really called.
void RegionFirst(const char* a, const char* b) {
  g_host->w.Update([&] { g_host->region_calls.push_back(std::string("first:") + a + "," + b); });
}
void RegionSecond(const char* a, const char* b) {
  g_host->w.Update([&] { g_host->region_calls.push_back(std::string("second:") + a + "," + b); });
}
// Records the name of the thread it runs on, not the event, so a test can tell where listeners are
// called and count the calls.
void EventFn(const char*, const char*) {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  g_host->w.Update([&] { g_host->event_threads.push_back(name); });
}

// Turns an export's result into a comparable string and frees it. "<null>" keeps success apart
// from an empty error text. The argument must be a text that KivoNet_Error_free may release.
std::string Take(char* err) {
  if (err == nullptr) return "<null>";
  std::string s(err);
  KivoNet_Error_free(err);
  return s;
}

// A minimal InitConfig that KivoNet_init accepts, with a store directory of its own. Tests copy
// cfg and change single fields; the copies still point into storage, so the Fixture must outlive
// them.
struct Fixture {
  std::filesystem::path dir;
  InitConfig cfg{};
  Fixture() {
    // Each test body runs in its own process, so the process id keeps the directories of parallel
    // tests apart.
    dir = std::filesystem::temp_directory_path() / ("kivo-ffi-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    cfg.tarvex_params.domain_httpdns = "dns.example";
    cfg.tarvex_params.domain_netlog = "log.example";
    cfg.tarvex_params.app_id = "1";
    cfg.tarvex_params.device_id = "d";
    // Empty but not null: the field is required, and a null is refused with "zelk_host_first is
    // required".
    cfg.tarvex_params.zelk_host_first = "";
    storage = (dir / "store").string();
    cfg.storage_path = storage.c_str();
  }
  ~Fixture() {
    // The error_code overload is used so that a failed removal does not throw out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string storage;
};

std::string LastProxyString() {
  std::string all = HalvaneTest_proxy_strings();
  if (all.empty()) return "<none>";
  all.pop_back();
  size_t nl = all.rfind('\n');
  return nl == std::string::npos ? all : all.substr(nl + 1);
}

TEST(KivoNetLifecycle, BeforeInit) {
  if (!InFreshProcess()) return;
  EXPECT_EQ(Take(KivoNet_init(nullptr, nullptr)), "init_config is null");
  // The text is valid here, so the call gets past parsing and fails for want of a Config.
  EXPECT_EQ(Take(KivoNet_set_proxy("\"None\"")), "Update proxy failed: net2 not ready init");
  EXPECT_EQ(Take(KivoNet_set_proxy(nullptr)), "proxy_json is null");
  EXPECT_EQ(Take(KivoNet_set_proxy("\xFF")), "Invalid proxy string");
  EXPECT_EQ(Take(KivoNet_set_proxy("none")).rfind("Invalid proxy JSON: ", 0), 0u);
  EXPECT_EQ(Take(KivoNet_trigger_get_domains(nullptr)), "tarvex_params is null");
  Fixture f;
  // With no engine the parameters are built and dropped: the call succeeds, the trigger count
  // stays 0 and no parameter object is left.
  EXPECT_EQ(Take(KivoNet_trigger_get_domains(&f.cfg.tarvex_params)), "<null>");
  EXPECT_EQ(HalvaneTest_trigger_count(), 0);
  EXPECT_EQ(HalvaneTest_live_params(), 0);
  EXPECT_EQ(KivoNet_add_event_listener("x", &EventFn), nullptr);
  KivoNet_add_store_region_listener(&RegionFirst);  // kept, no engine listener yet
  KivoNet_Error_free(nullptr);
  _KivoNet_dummy();

  // Refused configurations store nothing and start nothing.
  struct Case {
    void (*change)(InitConfig&);
    std::string want;
  } cases[] = {
      {[](InitConfig& c) { c.proxy = "\"Sys\xFFtem\""; }, "Invalid proxy string"},
      {[](InitConfig& c) { c.proxy = "\"none\""; },
       "Invalid proxy JSON: unknown variant `none`, expected one of `None`, `System`, `Fixed` at line 1 column 6"},
      {[](InitConfig& c) { c.tarvex_params.domain_httpdns = nullptr, c.tarvex_params.app_id = nullptr; },
       "domain_httpdns is required"},
      {[](InitConfig& c) { c.tarvex_params.zelk_host_first = nullptr; }, "zelk_host_first is required"},
      {[](InitConfig& c) { c.storage_path = nullptr; }, "storage_path is required"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so one case's change does not carry over to the next.
    InitConfig cfg = f.cfg;
    c.change(cfg);
    bool first = true;
    EXPECT_EQ(Take(KivoNet_init(&first, &cfg)), c.want);
    EXPECT_TRUE(first) << "the flag was written on a refused call";
  }
  // Refusals happen before the Config is published, so the cell must still be unset after these
  // calls.
  EXPECT_EQ(GetConfig(), nullptr);
  EXPECT_EQ(HalvaneTest_engine_starts(), 0);
  EXPECT_EQ(HalvaneTest_live_params(), 0) << "a refused call left a parameter object alive";
}

TEST(KivoNetLifecycle, FirstValidCallWins) {
  if (!InFreshProcess()) return;
  Fixture f;
  // This call is refused for its storage path, but its log function has been installed by then.
  // That is why LogA, not LogB, is expected further down.
  InitConfig bad = f.cfg;
  bad.storage_path = nullptr;
  bad.log_callback = &LogA;
  bool first = true;
  EXPECT_EQ(Take(KivoNet_init(&first, &bad)), "storage_path is required");

  InitConfig good = f.cfg;
  good.log_callback = &LogB;
  good.report_callback = &Report;
  good.network_limit_callback = &Limit;
  good.inner_log_flags = KIVO_NET_INNER_LOG_REQUESTS | KIVO_NET_INNER_LOG_EVENTS;
  // Starts as the opposite of the expected value, so the check below proves that the flag was
  // written.
  first = false;
  EXPECT_EQ(Take(KivoNet_init(&first, &good)), "<null>");
  EXPECT_TRUE(first);
  // The flag pointer is optional; a null one must be accepted on a repeated call as well.
  EXPECT_EQ(Take(KivoNet_init(nullptr, &good)), "<null>");

  InitConfig again = f.cfg;
  again.proxy = "\"None\"";
  // Again preset to the opposite, as a later call has to write false.
  first = true;
  EXPECT_EQ(Take(KivoNet_init(&first, &again)), "<null>");
  EXPECT_FALSE(first);
  EXPECT_EQ(GetConfig()->Proxy(), ProxyMode::System()) << "a later call's proxy was applied";
  EXPECT_EQ(HalvaneTest_engine_starts(), 1);
  EXPECT_EQ(HalvaneTest_proxy_string_count(), 0) << "System sends nothing at start";

  // The first log function stays installed.
  EXPECT_EQ(Take(KivoNet_set_proxy("\"System\"")), "<null>");
  // The proxy update just made logs a line, which gives the loop below something to look at.
  g_host->w.WaitFor([] { return !g_host->logs.empty(); });
  g_host->w.Update([] {
    for (auto& [level, msg] : g_host->logs) EXPECT_EQ(msg.rfind("A:", 0), 0u) << msg;
  });

  // Each call's parameter objects are gone; only the stored ones live.
  EXPECT_EQ(HalvaneTest_live_params(), 1);

  // Network limit through the host function.
  auto check = GetConfig()->network_limit;
  // In mode 3 the host writes two bytes and claims five, so the reason is "of" plus three zero
  // bytes. The expected string needs its explicit length 5, as a plain literal would stop at "of".
  struct LimitCase {
    int mode;
    std::string want;
  } limits[] = {
      {0, ""},
      {1, "offline"},
      {2, "invalid utf-8 sequence of 1 bytes from index 0"},
      {3, std::string("of\0\0\0", 5)},
  };
  for (const auto& c : limits) {
    g_host->limit_mode = c.mode;
    base::Error e = check();
    EXPECT_EQ(e ? e.text() : "", c.want) << c.mode;
  }
}

// Walks through the forms a proxy text may take and checks three things after each: the result,
// the last string the engine got, and the stored mode.
TEST(KivoNetLifecycle, ProxyUpdates) {
  if (!InFreshProcess()) return;
  Fixture f;
  InitConfig cfg = f.cfg;
  cfg.log_callback = &LogA;
  cfg.proxy = R"({"Fixed":{"host":"p","port":3128,"password":"hunter2"}})";
  ASSERT_EQ(Take(KivoNet_init(nullptr, &cfg)), "<null>");
  EXPECT_EQ(LastProxyString(), "http=p:3128;https=p:3128") << "Fixed is sent at start";

  // A Fixed mode may be an object with named fields or an array in field order. Two of the numbers
  // can be worked out: in "http=a" the letter sits at index 5, so the NUL after it is at position
  // 6; 65536 is one above the u16 maximum, and its last digit stands in column 33.
  struct Case {
    const char* json;
    std::string result;
    std::string engine;  // last string the engine got
  } cases[] = {
      {R"({"Fixed":["10.0.0.2",8080,"u","hunter2","localhost"]})", "<null>",
       "http=10.0.0.2:8080;https=10.0.0.2:8080~BYPASS~localhost"},
      {R"("None")", "<null>", ""},
      {R"({"Fixed":{"host":"h","port":80}})", "<null>", "http=h:80;https=h:80"},
      {R"({"Fixed":{"host":"a\u0000b","port":1}})",
       "Update proxy failed: nul byte found in provided data at position: 6", "http=h:80;https=h:80"},
      {R"({"Fixed":{"host":"h","port":65536}})",
       "Invalid proxy JSON: invalid value: integer `65536`, expected u16 at line 1 column 33", "http=h:80;https=h:80"},
      {R"({"System":null})", "<null>", ""},
  };
  for (const auto& c : cases) {
    // Taken before the call so that a refusal can be shown to keep the old mode.
    ProxyMode before = GetConfig()->Proxy();
    std::string got = Take(KivoNet_set_proxy(c.json));
    EXPECT_EQ(got, c.result) << c.json;
    // A refused update must send nothing, so its expected engine string is that of the case before
    // it.
    EXPECT_EQ(LastProxyString(), c.engine) << c.json;
    if (got != "<null>") EXPECT_EQ(GetConfig()->Proxy(), before) << "a refused mode replaced the stored one";
  }

  // None makes the configuration requests bypass the proxy.
  EXPECT_EQ(Take(KivoNet_set_proxy("\"None\"")), "<null>");
  ASSERT_EQ(Take(KivoNet_trigger_get_domains(&f.cfg.tarvex_params)), "<null>");
  EXPECT_EQ(HalvaneTest_trigger_count(), 1);
  EXPECT_STREQ(HalvaneTest_last_trigger_flags(), "128,128");
  EXPECT_EQ(Take(KivoNet_set_proxy("\"System\"")), "<null>");
  ASSERT_EQ(Take(KivoNet_trigger_get_domains(&f.cfg.tarvex_params)), "<null>");
  EXPECT_STREQ(HalvaneTest_last_trigger_flags(), "-1,-1");

  // Racing updates: the engine ends with the stored mode's string.
  std::vector<std::thread> threads;
  // Eight threads make 25 updates each, mixing None with Fixed modes. For t=1, i=0 the text names
  // host h1 and port 0; for t=1, i=2 the sum is 3, so it is None.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 25; ++i) {
        std::string json = (i + t) % 3 == 0 ? "\"None\""
                                             : R"({"Fixed":["h)" + std::to_string(t) + R"(",)" + std::to_string(i) + "]}";
        char* err = KivoNet_set_proxy(json.c_str());
        EXPECT_EQ(err, nullptr);
        KivoNet_Error_free(err);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Which update comes last is not predictable, so the engine's last string is compared with the
  // string derived from the stored mode. They agree because UpdateProxy sends and stores under one
  // lock.
  EXPECT_EQ(LastProxyString(), *EngineProxyString(GetConfig()->Proxy()));

  // Passwords never reach the log.
  bool saw_update = false;
  g_host->w.Update([&] {
    for (auto& [level, msg] : g_host->logs) {
      EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;
      if (level == "DEBUG" && msg.rfind("A:update proxy old=", 0) == 0) saw_update = true;
    }
  });
  EXPECT_TRUE(saw_update);
}

// One GET through the engine binding; the status or the error text.
std::string BindingGet(const std::string& url) {
  // A request can fail in two places, when it is handed to the engine and while its response head
  // is awaited. Both give the error text, so callers compare a single string.
  engine::RequestHead head;
  head.method = "GET";
  head.url = url;
  // tx moves into the request, while rx stays in scope until this function returns.
  auto [tx, rx] = engine::PairLogReceipt();
  auto f = engine::GlobalClient::Get().SendRaw(url.c_str(), engine::RequestParams::FromHead(head), false,
                                               engine::Body::Full(std::nullopt), std::move(tx));
  if (!f.ok()) return f.error().text();
  auto r = f->Wait(base::Context::Background());
  if (!r.ok()) return r.error().text();
  return "status " + std::to_string(r->head.status);
}

// A proxy announces itself in the Via header, so the value shows whether the last request passed
// through one. An empty result means it came directly; "<no request>" means nothing arrived.
std::string ViaOfLast(const loopback_http::Server& server) {
  auto reqs = server.Requests();
  if (reqs.empty()) return "<no request>";
  for (auto& [name, value] : reqs.back().headers) {
    std::string n = name;
    // Header names are case-insensitive. The cast to unsigned char is needed because tolower is
    // undefined for negative char values.
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n == "via") return value;
  }
  return "";
}

TEST(KivoNetLifecycle, FixedProxyCarriesRequests) {
  if (!InFreshProcess()) return;
  std::string why;
  auto proxy = loopback_http::Tinyproxy::Start(&why);
  ASSERT_NE(proxy, nullptr) << why;
  loopback_http::Server server;
  Fixture f;
  // The port is known once the proxy has started, so the text is built at run time. The string
  // must live until KivoNet_init returns, as cfg.proxy points into it.
  std::string mode = R"({"Fixed":{"host":"127.0.0.1","port":)" + std::to_string(proxy->port()) + "}}";
  InitConfig cfg = f.cfg;
  cfg.proxy = mode.c_str();
  ASSERT_EQ(Take(KivoNet_init(nullptr, &cfg)), "<null>");

  EXPECT_EQ(BindingGet(server.Url("/hello")), "status 200");
  EXPECT_NE(ViaOfLast(server).find(loopback_http::Tinyproxy::kViaName), std::string::npos) << ViaOfLast(server);

  // The array form needs empty user and password entries to reach the fifth position, the bypass
  // list. It names the test server's own host, so the next request must arrive without Via.
  std::string bypass = R"({"Fixed":["127.0.0.1",)" + std::to_string(proxy->port()) + R"(,"","","127.0.0.1"]})";
  ASSERT_EQ(Take(KivoNet_set_proxy(bypass.c_str())), "<null>");
  EXPECT_EQ(BindingGet(server.Url("/hello")), "status 200");
  EXPECT_EQ(ViaOfLast(server), "") << "a bypassed host went through the proxy";

  // Goes back to the Fixed mode without a bypass list first, so the direct request that follows is
  // due to None and not to the earlier bypass.
  ASSERT_EQ(Take(KivoNet_set_proxy(mode.c_str())), "<null>");
  ASSERT_EQ(Take(KivoNet_set_proxy("\"None\"")), "<null>");
  EXPECT_EQ(BindingGet(server.Url("/hello")), "status 200");
  EXPECT_EQ(ViaOfLast(server), "");
  // One for each BindingGet call, so no request was lost or sent twice.
  EXPECT_EQ(server.Requests().size(), 3u);
}

// With the embedded store the engine trusts public roots only: the test
// server's own authority is refused unless given as an extra root.
void RootStoreScenario(bool trust_test_authority) {
  std::string why;
  auto nginx = loopback_http::Nginx::Start(&why);
  ASSERT_NE(nginx, nullptr) << why;
  Fixture f;
  if (trust_test_authority) {
    // d2i_X509 advances the pointer it is given, so it works on a separate variable.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(nginx->cert_der().data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(nginx->cert_der().size()));
    ASSERT_NE(cert, nullptr);
    // The certificate is rewritten from DER to PEM inside the fixture's directory, so it goes away
    // with it. The environment variable is set before KivoNet_init, which is where the engine
    // starts.
    std::string pem = (f.dir / "extra.pem").string();
    FILE* out = std::fopen(pem.c_str(), "w");
    ASSERT_NE(out, nullptr);
    PEM_write_X509(out, cert);
    std::fclose(out);
    X509_free(cert);
    ::setenv("HALVANE_EXTRA_ROOTS_PEM", pem.c_str(), 1);
  }
  InitConfig cfg = f.cfg;
  cfg.enable_opaque_data_store = true;
  ASSERT_EQ(Take(KivoNet_init(nullptr, &cfg)), "<null>");
  // The expected count is the same with and without the extra authority, so the extra root is not
  // part of this number.
  EXPECT_EQ(HalvaneTest_started_roots(), static_cast<int64_t>(RootCertificates().size()));
  std::string got = BindingGet("https://127.0.0.1:" + std::to_string(nginx->h1_port()) + "/hello.txt");
  // Both branches make the same request to the same kind of server; the extra root alone decides
  // between a 200 and a failed verification.
  if (trust_test_authority) {
    EXPECT_EQ(got, "status 200");
  } else {
    // The stand-in reports curl's result: -60 is a peer certificate that failed verification.
    EXPECT_NE(got.find("internal_code=-60"), std::string::npos) << got;
    EXPECT_NE(got, "status 200") << "a private authority was trusted";
  }
}

TEST(KivoNetLifecycle, RootStoreRefusesPrivateAuthorities) {
  if (!InFreshProcess()) return;
  RootStoreScenario(false);
}

// Separate from the refusing case because the engine starts once per process and the environment
// variable would carry over.
TEST(KivoNetLifecycle, RootStoreWithExtraRoot) {
  if (!InFreshProcess()) return;
  RootStoreScenario(true);
}

TEST(KivoNetLifecycle, ListenersAndReports) {
  if (!InFreshProcess()) return;
  Fixture f;
  InitConfig cfg = f.cfg;
  cfg.report_callback = &Report;
  cfg.log_callback = &LogA;
  // Only the request flag is set, so the event-log function stays absent and its queue drops its
  // records.
  cfg.inner_log_flags = KIVO_NET_INNER_LOG_REQUESTS;
  ASSERT_EQ(Take(KivoNet_init(nullptr, &cfg)), "<null>");

  // Store region: two listeners, the first function called by both.
  KivoNet_add_store_region_listener(&RegionFirst);
  KivoNet_add_store_region_listener(&RegionSecond);
  HalvaneTest_emit_store_region("us", "eu");
  // Expects two calls from one change: both registrations lead to StoreRegionChanged, which calls
  // the function stored first.
  ASSERT_TRUE(g_host->w.WaitFor([] { return g_host->region_calls.size() >= 2; }));
  EXPECT_EQ(g_host->region_calls, (std::vector<std::string>{"first:us,eu", "first:us,eu"}));

  // The pair with a null value is left out of what the engine receives, though the count passed is
  // 3.
  NameValuePair pairs[] = {{"a", "1"}, {"b", nullptr}, {"c", "3"}};
  KivoNet_update_store_region_config_from_response(pairs, 3, "body");
  EXPECT_STREQ(HalvaneTest_store_region_update(), "a: 1\nc: 3\nbody");

  // Event listeners run on the engine executor.
  EXPECT_NE(KivoNet_add_event_listener("ev", &EventFn), nullptr);
  HalvaneTest_emit_event("ev", "x");
  ASSERT_TRUE(g_host->w.WaitFor([] { return !g_host->event_threads.empty(); }));
  EXPECT_EQ(g_host->event_threads[0], "t:tarvex");

  // Inner requests: success 200, failure 0.
  HalvaneTest_emit_inner_request("https://ok/", true, 5, "log-ok");
  HalvaneTest_emit_inner_request("https://bad/", false, 6, "log-bad");
  // One task drains the queue in order, so the two reports can be checked by index.
  ASSERT_TRUE(g_host->w.WaitFor([] { return g_host->reports.size() == 2; }));
  EXPECT_EQ(g_host->reports[0], std::make_tuple(std::string("https://ok/"), 200, std::string("log-ok")));
  EXPECT_EQ(g_host->reports[1], std::make_tuple(std::string("https://bad/"), 0, std::string("log-bad")));

  // With the report function held, 64 records wait and the 66th is dropped.
  g_host->w.Update([] {
    g_host->reports.clear();
    g_host->hold_reports = true;
  });
  // Sent alone and waited for, so that it has left the queue and is blocking the draining task
  // before the queue is filled.
  HalvaneTest_emit_inner_request("u0", true, 0, "l");
  ASSERT_TRUE(g_host->w.WaitFor([] { return g_host->reports.size() == 1; }));
  // u1 to u64 take the 64 places and u65 finds the queue full.
  for (int i = 1; i < 66; ++i) HalvaneTest_emit_inner_request(("u" + std::to_string(i)).c_str(), true, 0, "l");
  // The executor runs callbacks in order: once this event is seen, all 66 were offered.
  HalvaneTest_emit_event("ev", "barrier");
  ASSERT_TRUE(g_host->w.WaitFor([] { return g_host->event_threads.size() == 2; }));
  g_host->w.Update([] { g_host->hold_reports = false; });
  // 65 reports are u0, which was being consumed, plus the 64 that waited.
  ASSERT_TRUE(g_host->w.WaitFor([] { return g_host->reports.size() == 65; }));
  // Shows that the queue still works after overflowing. As records are drained in order, a kept
  // u65 would have been reported before the marker.
  HalvaneTest_emit_inner_request("marker", true, 0, "l");
  ASSERT_TRUE(g_host->w.WaitFor([] { return g_host->reports.size() == 66; }));
  g_host->w.Update([] {
    std::set<std::string> urls;
    for (auto& r : g_host->reports) urls.insert(std::get<0>(r));
    EXPECT_EQ(urls.count("u65"), 0u) << "the record beyond the queue's room was kept";
    EXPECT_EQ(urls.count("u64"), 1u);
    EXPECT_EQ(std::get<0>(g_host->reports.back()), "marker");
    g_host->reports.clear();
  });

  // Finished requests: the code the host sees for each outcome.
  struct Case {
    // The Failed error has two numbers, and the host gets the first, 11. The message-only error
    // has no code and becomes 0.
    Outcome outcome;
    int32_t code;
  } cases[] = {
      {uint16_t{404}, 404},
      {engine::FailedError(11, -7, std::nullopt), 11},
      {engine::MsgError("x"), 0},
      {engine::CodeError(-200), -200},
  };
  // ReportWrapper calls the host function directly on this thread, not through a queue, so the
  // reports keep the order of the cases.
  for (const auto& c : cases) ReportWrapper("rid", "https://h/p", c.outcome, "rlog");
  ReportWrapper("rid", "https://h/none", uint16_t{200}, std::nullopt);  // no log: no report
  ASSERT_TRUE(g_host->w.WaitFor([] { return g_host->reports.size() == 4; }));
  g_host->w.Update([&] {
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(std::get<1>(g_host->reports[i]), cases[i].code) << i;
  });

  // What the host's log function was told.
  ReportWrapper("bad\x01id", "https://h/p", uint16_t{200}, std::string_view("a\xFF"));
  std::set<std::string> infos;
  g_host->w.Update([&] {
    for (auto& [level, msg] : g_host->logs) {
      if (level == "INFO") infos.insert(msg);
    }
  });
  for (const char* want : {"A:inner request info url=\"https://ok/\" succ=true cost=5 request_log=\"log-ok\"",
                           "A:inner request info url=\"https://bad/\" succ=false cost=6 request_log=\"log-bad\"",
                           "A:[rlog] req_id=rid ret=Ok(404) request_log=rlog",
                           "A:[rlog] req_id= ret=Ok(200) request_log=a\xEF\xBF\xBD"}) {
    EXPECT_EQ(infos.count(want), 1u) << want;
  }
}

TEST(KivoNetLifecycle, EngineStartFailure) {
  if (!InFreshProcess()) return;
  Fixture f;
  std::string file = (f.dir / "plain-file").string();
  // A regular file cannot hold a directory, so a store path below it makes the engine start fail
  // although the configuration passes the checks.
  std::ofstream(file) << "x";
  std::string under = file + "/store";
  InitConfig cfg = f.cfg;
  cfg.storage_path = under.c_str();
  bool first = true;
  std::string got = Take(KivoNet_init(&first, &cfg));
  // Just the start of the text is compared; the rest depends on the engine's result.
  EXPECT_EQ(got.rfind("Cronet Result Code: ", 0), 0u) << got;
  EXPECT_TRUE(first) << "the flag was written on failure";
  // The failed call had already published its Config, so this one counts as a later call: no
  // error, a false flag and no new start.
  EXPECT_EQ(Take(KivoNet_init(&first, &f.cfg)), "<null>");
  EXPECT_FALSE(first);
  EXPECT_EQ(HalvaneTest_engine_starts(), 0);
  // A Config exists by now but no engine client, which is enough for kNotReady.
  EXPECT_EQ(Take(KivoNet_set_proxy("\"None\"")), "Update proxy failed: net2 not ready init");
}

TEST(KivoNetLifecycle, ConcurrentInitStartsOnce) {
  if (!InFreshProcess()) return;
  Fixture f;
  std::atomic<int> firsts{0}, errors{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The threads share one configuration, which Init only reads. One of them publishes its
    // Config; the other seven return without an error and with a false flag.
    threads.emplace_back([&] {
      bool first = false;
      char* err = KivoNet_init(&first, &f.cfg);
      if (err) ++errors;
      KivoNet_Error_free(err);
      if (first) ++firsts;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(firsts.load(), 1);
  // Read after the joins, when the winning thread has finished its start.
  EXPECT_EQ(HalvaneTest_engine_starts(), 1);
}

TEST(KivoNetLifecycle, CrashesNeverUnwindIntoTheHost) {
  if (!InFreshProcess()) return;
  Fixture f;
  InitConfig cfg = f.cfg;
  cfg.log_callback = &LogA;
  ASSERT_EQ(Take(KivoNet_init(nullptr, &cfg)), "<null>");
  // The hook throws at the failpoint that each guard passes before its body, so these exports fail
  // without doing their work. It is set after a successful KivoNet_init, which has to run
  // normally.
  base::SetFailpointHook([](std::string_view) { throw std::runtime_error("injected"); });
  // Freed after the hook is gone: KivoNet_Error_free fails too while it is set.
  std::vector<char*> texts = {KivoNet_init(nullptr, &cfg), KivoNet_set_proxy("\"None\""),
                              KivoNet_trigger_get_domains(&cfg.tarvex_params), KivoNet_add_event_listener("e", &EventFn)};
  KivoNet_add_store_region_listener(&RegionFirst);
  KivoNet_update_store_region_config_from_response(nullptr, 0, "t");
  KivoNet_Error_free(nullptr);
  // Removed before the texts are taken, because Take frees them through an export that would
  // otherwise fail as well.
  base::SetFailpointHook(nullptr);
  for (char* t : texts) EXPECT_EQ(Take(t), "panic error");
  std::vector<std::string> warnings;
  g_host->w.Update([&] {
    for (auto& [level, msg] : g_host->logs) {
      if (level == "WARN") warnings.push_back(msg);
    }
  });
  // The three exports without a result log a warning each, in call order. The four that return a
  // text add none, as their failure is in the text itself.
  EXPECT_EQ(warnings, (std::vector<std::string>{"A:panic _add_store_region_listener",
                                                "A:panic _update_store_region_config_from_response",
                                                "A:panic _Error_free"}));

  // A build that fails inside leaves no object alive.
  int64_t live = HalvaneTest_live_params();
  TarvexParamsConfig empty = cfg.tarvex_params;
  // Empty differs from null here: a null is refused with "domain_httpdns is required", while an
  // empty one fails by an exception that the guard turns into "panic error".
  empty.domain_httpdns = "";
  EXPECT_EQ(Take(KivoNet_trigger_get_domains(&empty)), "panic error");
  EXPECT_EQ(HalvaneTest_live_params(), live);
}

}  // namespace
}  // namespace kivo_net::ffi
