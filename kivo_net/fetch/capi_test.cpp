// The fetch exports in one initialised process, against real peers: the
// loopback recording server, nginx over TLS and tinyproxy.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kivo_net/fetch/client.h"
#include "kivo_net/kivo_net.h"
#include "platform/halvane/testhooks.h"
#include "testing/loopback_http/nginx.h"
#include "testing/loopback_http/server.h"
#include "testing/loopback_http/tinyproxy.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kProxyUser = "kivo-user";
constexpr const char* kProxyPassword = "p4ss-w0rd-secret";

// Waits on one condition variable for state changed by callbacks.
class Monitor {
 public:
  // The predicate runs with the lock held, so it must not lock this monitor again. On a timeout
  // the result is the predicate's last value.
  template <class F>
  bool WaitFor(F pred, std::chrono::seconds limit = 120s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, pred);
  }
  template <class F>
  void Update(F f) {
    {
      std::lock_guard l(mu_);
      f();
    }
    cv_.notify_all();
  }
  // For callbacks that must hold the lock over several steps, or drop it before they call back
  // into the library, which Update cannot do.
  std::mutex& mu() { return mu_; }
  void NotifyLocked() { cv_.notify_all(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// What the host's process-wide callbacks saw.
struct Host {
  Monitor m;
  std::vector<std::string> logs;
  struct Report {
    std::string url;
    int32_t code;
    std::string log;
  };
  std::vector<Report> reports;
  // Atomic because OnLimit reads it without the monitor while a test switches it.
  std::atomic<int> limited{0};
};
// Set before the library is initialised and never freed, because the callbacks below use it
// without a check and can run as long as the process does.
Host* g_host = nullptr;
// Notified after every on_complete of any fetch (never destroyed: the
// library's workers outlive the tests).
Monitor& g_any = *new Monitor;

void OnLog(const char* level, const char* message) {
  std::string line = std::string(level) + " " + message;
  g_host->m.Update([&] { g_host->logs.push_back(std::move(line)); });
}
void OnReport(const char* url, int32_t code, const char* log) {
  // The texts are copied into strings here, so the report stays readable after the callback has
  // returned.
  Host::Report r{url, code, log};
  g_host->m.Update([&] { g_host->reports.push_back(std::move(r)); });
}
uint8_t OnLimit(char* reason) {
  if (g_host->limited.load() == 0) return 0;
  // The callback returns the length of the reason, so the seven bytes go out without a closing
  // NUL. A return of 0 means there is no limit.
  std::memcpy(reason, "offline", 7);
  return 7;
}

// A TCP port that accepts connections into its backlog and never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one, and getsockname
    // reads it back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1024);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  // The kernel completes the connection from the backlog, but nobody reads the request. A fetch to
  // this address therefore stays in its request phase until it is canceled.
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A port nobody listens on.
uint16_t RefusedPort() {
  // Binding makes the kernel choose a free port, and closing the socket leaves it without a
  // listener. Connections are refused as long as nothing else binds it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Copies the library's text and gives the original back to be freed. "<null>" stands for a null
// return, which is how the exports report success.
std::string Take(char* text) {
  std::string out = text ? text : "<null>";
  KivoNet_Error_free(text);
  return out;
}

// ---- one fetch, recorded ----

struct Call {
  std::string kind;  // "read", "response", "data", "complete"
};

// The recorder for one fetch and, through user_data, the target of its callbacks. The settings at
// the top are made before the start, and the rest is filled in by the callbacks under the
// monitor's lock. It has to stay alive until on_complete has set done.
struct Fetch {
  Monitor m;
  // Request body: pieces handed out one per read, then 0.
  std::vector<std::string> pieces;
  // Moves on by one per read. Once it has passed the last piece, reads are answered with length 0,
  // which ends the body.
  size_t next_piece = 0;
  bool hold_reads = false;  // keep the notifier instead of answering
  ReqBodyNotifier* held = nullptr;
  // Answer reads with this instead (ok, length, error).
  std::optional<std::tuple<bool, uint32_t, const char*>> answer;

  // The order of the callbacks. Data calls in a row are stored as one entry, so the list does not
  // depend on how the body was split.
  std::vector<std::string> calls;
  uint32_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string protocol;
  std::string body;
  bool done = false;
  int completes = 0;
  // Set when any callback comes in after done, which the library must never let happen.
  bool after_complete = false;
  FetchResult result{};
  std::optional<std::string> message;
  // The number of callbacks now running for this fetch. It must never pass one, since the library
  // calls them under one lock per fetch.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};

  std::string Header(const std::string& name) const {
    for (auto& [n, v] : headers)
      if (n == name) return v;
    return "<none>";
  }
  int HeaderCount(const std::string& name) const {
    int n = 0;
    for (auto& [k, v] : headers) n += k == name;
    return n;
  }

  struct Enter {
    Fetch* f;
    explicit Enter(Fetch* f) : f(f) {
      // fetch_add returns the old value, so anything but 0 means that another callback of this
      // fetch is still running.
      if (f->inside.fetch_add(1) != 0) f->overlapped = true;
    }
    ~Enter() { f->inside.fetch_sub(1); }
  };

  static void ReadBody(void* ud, uint8_t* buffer, uint32_t capacity, ReqBodyNotifier* n) {
    auto* f = static_cast<Fetch*>(ud);
    Enter e(f);
    std::unique_lock l(f->m.mu());
    f->calls.push_back("read");
    if (f->done) f->after_complete = true;
    if (f->hold_reads) {
      // Keeping the notifier leaves the read open, and the test decides when to answer it. Waiting
      // tests are woken by the change of held.
      f->held = n;
      f->m.NotifyLocked();
      l.unlock();
      return;
    }
    if (f->answer) {
      auto [ok, len, err] = *f->answer;
      // The lock is released before read_done, so that no library code runs while the recorder's
      // lock is held.
      l.unlock();
      KivoNet_Error_free(KivoNet_ReqBodyNotifier_read_done(n, ok, len, err));
      return;
    }
    // A script of two pieces gives three reads: the first piece, the second piece and an empty one
    // that ends the body.
    std::string piece = f->next_piece < f->pieces.size() ? f->pieces[f->next_piece++] : "";
    l.unlock();
    EXPECT_LE(piece.size(), capacity);
    std::memcpy(buffer, piece.data(), piece.size());
    // The answer is given from inside read_body, the case in which the library must take it
    // without locking the callbacks again.
    KivoNet_Error_free(KivoNet_ReqBodyNotifier_read_done(n, true, static_cast<uint32_t>(piece.size()), nullptr));
  }
  static void OnResponse(void* ud, const FetchResponseHead* head) {
    auto* f = static_cast<Fetch*>(ud);
    Enter e(f);
    f->m.Update([&] {
      f->calls.push_back("response");
      if (f->done) f->after_complete = true;
      f->status = head->status;
      f->protocol = head->protocol;
      // The names and values belong to the library, so they are copied during the call.
      for (uint32_t i = 0; i < head->headers_len; ++i) f->headers.emplace_back(head->headers[i].name, head->headers[i].value);
    });
  }
  static void OnData(void* ud, const uint8_t* data, uint32_t len) {
    auto* f = static_cast<Fetch*>(ud);
    Enter e(f);
    f->m.Update([&] {
      // Three data calls after the head give "response", "data" and not "data" three times.
      if (f->calls.empty() || f->calls.back() != "data") f->calls.push_back("data");
      if (f->done) f->after_complete = true;
      f->body.append(reinterpret_cast<const char*>(data), len);
    });
  }
  static void OnComplete(void* ud, const FetchResult* r) {
    auto* f = static_cast<Fetch*>(ud);
    {
      // This scope closes before done is set, because the destructor of Enter still writes to the
      // recorder.
      Enter e(f);
      std::lock_guard l(f->m.mu());
      f->calls.push_back("complete");
      if (f->done) f->after_complete = true;
      ++f->completes;
      f->result = *r;
      // The copied result holds only the library's pointer, which ends with the callback. Tests
      // read this copy of the text instead.
      if (r->message) f->message = r->message;
    }
    {
      // The waiter may release f once it sees done: nothing of f is touched
      // after this block.
      std::lock_guard l(f->m.mu());
      f->done = true;
      f->m.NotifyLocked();
    }
    // Uses the global monitor because the recorder may be gone by now. No recorder lock is held
    // here, so a waiter on g_any may lock recorders inside its predicate.
    g_any.Update([] {});
  }

  bool Wait() {
    return m.WaitFor([&] { return done; });
  }
};

// The tests fill this by position, as in {"GET", url, {}, 0, token}, so the order of the fields
// matters.
struct Order {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  int32_t body_len = 0;
  CancellationToken* token = nullptr;
  bool follow = true;
};

// Starts a fetch recorded into f; the text KivoNet_fetch returned.
std::string Start(const Order& s, Fetch& f) {
  std::vector<FetchHeader> hs;
  // These pointers lead into the caller's Order. That is enough, because KivoNet_fetch copies the
  // texts before it returns.
  for (auto& [n, v] : s.headers) hs.push_back(FetchHeader{n.c_str(), v.c_str()});
  FetchRequest r{};
  r.method = s.method.c_str();
  r.url = s.url.c_str();
  r.headers = hs.empty() ? nullptr : hs.data();
  r.headers_len = static_cast<uint32_t>(hs.size());
  r.body_len = s.body_len;
  r.read_body = &Fetch::ReadBody;
  r.on_response = &Fetch::OnResponse;
  r.on_data = &Fetch::OnData;
  r.on_complete = &Fetch::OnComplete;
  // The library keeps this address until on_complete, so f must neither move nor end before that.
  r.user_data = &f;
  r.cancel_token = s.token;
  r.follow_redirect = s.follow ? 1 : 0;
  return Take(KivoNet_fetch(&r));
}

// Runs a fetch to its end.
void RunFetch(const Order& s, Fetch& f) {
  // A failed ASSERT leaves only this helper. The calling test goes on with its own checks.
  ASSERT_EQ(Start(s, f), "<null>");
  ASSERT_TRUE(f.Wait()) << "no on_complete for " << s.url;
}

std::string ResultText(const Fetch& f) {
  // Puts the outcome on one line as canceled flag, code and message: a good fetch gives "0 0
  // NULL", and a canceled one "1 0 Request canceled by user".
  return std::to_string(f.result.canceled) + " " + std::to_string(f.result.code) + " " + f.message.value_or("NULL");
}

std::string LastHeader(const loopback_http::RecordedRequest& r, const std::string& name, int* count = nullptr) {
  std::string out = "<none>";
  int n = 0;
  for (auto& [k, v] : r.headers) {
    // Only the recorded name is lowered, so callers have to pass the wanted name in lower case.
    // The last match wins, and count shows whether there was more than one.
    std::string lk = k;
    for (auto& c : lk) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lk == name) {
      out = v;
      ++n;
    }
  }
  if (count) *count = n;
  return out;
}

// ---- the process: peers and one initialisation ----

struct Peers {
  std::unique_ptr<loopback_http::Nginx> nginx;          // trusted
  std::unique_ptr<loopback_http::Nginx> untrusted;      // its authority is not
  std::unique_ptr<loopback_http::Tinyproxy> auth_proxy;  // Basic authentication
  std::unique_ptr<loopback_http::Tinyproxy> open_proxy;
  std::string why;
  std::unique_ptr<loopback_http::Server> server;
  std::filesystem::path dir;
};
// Created in SetUp and left in place after TearDown, which only ends the peers inside it.
Peers* g_peers = nullptr;

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The order matters: the host record comes first because the callbacks use it, then the peers,
    // and the library last, once the extra root certificate has been announced.
    g_host = new Host;
    g_peers = new Peers;
    auto& p = *g_peers;
    p.dir = std::filesystem::temp_directory_path() / ("kivo-fetch-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p.dir);
    // Child processes first, while this process has one thread.
    p.nginx = loopback_http::Nginx::Start(&p.why);
    // A second server whose certificate is not added to the extra roots below, which gives the
    // tests a peer that fails TLS verification.
    if (p.nginx) p.untrusted = loopback_http::Nginx::Start(&p.why);
    p.auth_proxy = loopback_http::Tinyproxy::Start(&p.why, kProxyUser, kProxyPassword);
    p.open_proxy = loopback_http::Tinyproxy::Start(&p.why);
    if (p.nginx) {
      // d2i_X509 moves the pointer it is given past the parsed bytes, so it works on a local copy.
      const unsigned char* d = reinterpret_cast<const unsigned char*>(p.nginx->cert_der().data());
      X509* cert = d2i_X509(nullptr, &d, static_cast<long>(p.nginx->cert_der().size()));
      // The certificate goes into a PEM file whose path is put in the environment before
      // KivoNet_init, so it is there when the library starts.
      std::string pem = (p.dir / "extra.pem").string();
      FILE* out = std::fopen(pem.c_str(), "w");
      PEM_write_X509(out, cert);
      std::fclose(out);
      X509_free(cert);
      ::setenv("HALVANE_EXTRA_ROOTS_PEM", pem.c_str(), 1);
    }
    // Started after the child processes, because this server runs threads in the test process.
    p.server = std::make_unique<loopback_http::Server>();

    InitConfig c{};
    c.tarvex_params.domain_httpdns = "dns.example";
    c.tarvex_params.domain_netlog = "log.example";
    c.tarvex_params.app_id = "1";
    c.tarvex_params.device_id = "d";
    c.tarvex_params.zelk_host_first = "";
    // A named string, because the configuration stores only its pointer and needs it during
    // KivoNet_init.
    std::string storage = (p.dir / "store").string();
    c.storage_path = storage.c_str();
    c.enable_http2 = true;
    c.enable_opaque_data_store = true;
    c.log_callback = &OnLog;
    c.report_callback = &OnReport;
    c.network_limit_callback = &OnLimit;
    ASSERT_EQ(Take(KivoNet_init(nullptr, &c)), "<null>");
  }
  // The peers end here (the server joins its connection threads); the
  // library and its workers stay until the process ends.
  void TearDown() override {
    g_peers->server.reset();
    g_peers->nginx.reset();
    g_peers->untrusted.reset();
    g_peers->auth_proxy.reset();
    g_peers->open_proxy.reset();
    std::error_code ec;
    // The overload with an error code does not throw, so a leftover file cannot break the
    // teardown.
    std::filesystem::remove_all(g_peers->dir, ec);
  }
};
// Registered during static initialisation, so SetUp has run before the first test uses the peers.
[[maybe_unused]] const auto* g_env = ::testing::AddGlobalTestEnvironment(new Environment);

// ---- what the server receives ----

TEST(FetchWire, ServerReceivesTable) {
  auto& server = *g_peers->server;
  struct Case {
    std::string name;
    Order order;
    std::vector<std::string> body;  // request body pieces
    // header name → wanted last value ("<none>": absent), at the server
    std::map<std::string, std::string> at_server;
  };
  Case cases[] = {
      {"bypass cookie replaced", {"GET", server.Url("/echo"), {{"X-Tarvex-Bypass-Cookie", "1"}}}, {},
       {{"x-tarvex-bypass-cookie", "0"}, {"accept", "*/*"}}},
      {"control headers never leave",
       {"GET", server.Url("/echo"),
        {{"X-KivoNet-Proxy", "\"System\""}, {"x-kivo-request-timeout", "30"}, {"X-KivoNet-BypassDynamicTimeout", "1"}}},
       {},
       {{"x-kivonet-proxy", "<none>"}, {"x-kivo-request-timeout", "<none>"}, {"x-kivonet-bypassdynamictimeout", "<none>"}}},
      {"the host's request id and accept are kept",
       {"GET", server.Url("/echo"), {{"X-Request-Id", "host-id-1"}, {"Accept", "text/plain"}}}, {},
       {{"x-request-id", "host-id-1"}, {"accept", "text/plain"}}},
      {"known length: content-length, never transfer-encoding",
       {"PUT", server.Url("/echo"), {{"Transfer-Encoding", "chunked"}}, 11}, {"hello", " world"},
       {{"content-length", "11"}, {"transfer-encoding", "<none>"}}},
      {"unknown length: chunked, never content-length",
       {"PUT", server.Url("/echo"), {{"Content-Length", "999"}}, -1}, {"hel", "lo w", "orld"},
       {{"content-length", "<none>"}, {"transfer-encoding", "chunked"}}},
      {"empty body: no transfer-encoding", {"POST", server.Url("/echo"), {}, 0}, {},
       {{"transfer-encoding", "<none>"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Together with the size check below, this proves that exactly one request arrived and that
    // the last record belongs to this row.
    size_t before = server.Requests().size();
    Fetch f;
    f.pieces = c.body;
    RunFetch(c.order, f);
    EXPECT_EQ(ResultText(f), "0 0 NULL");
    ASSERT_EQ(f.status, 200u);
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const auto& got = reqs.back();
    for (auto& [name, want] : c.at_server) {
      int count = 0;
      EXPECT_EQ(LastHeader(got, name, &count), want) << name;
      if (want != "<none>") {
        // A count of one shows that a header was replaced. With an added value, the last one could
        // match while the host's own was still sent.
        EXPECT_EQ(count, 1) << name;
      }
    }
    std::string sent;
    // In the row of unknown length, "hel", "lo w" and "orld" join to "hello world". The split of
    // the reads must not show in what the server gets or echoes.
    for (auto& p : c.body) sent += p;
    EXPECT_EQ(got.body, sent);
    EXPECT_EQ(f.body, sent) << "the echo";
    // The request id the server saw comes back when the response has none.
    std::string id = LastHeader(got, "x-request-id");
    EXPECT_EQ(f.Header("x-request-id"), id);
    // Rows that do not set the id check the generated one, which has ten letters or digits.
    if (c.at_server.count("x-request-id") == 0) {
      EXPECT_EQ(id.size(), 10u);
      EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)); }))
          << id;
    }
  }
}

TEST(FetchWire, FreshRequestIdsDiffer) {
  auto& server = *g_peers->server;
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    Fetch f;
    RunFetch({"GET", server.Url("/hello")}, f);
    ids.insert(LastHeader(server.Requests().back(), "x-request-id"));
  }
  // A set drops duplicates, so three entries mean three different ids.
  EXPECT_EQ(ids.size(), 3u);
}

TEST(FetchWire, ContentEncodingTable) {
  auto& server = *g_peers->server;
  // The first two bytes of every gzip stream. Seeing them in the body proves that it was delivered
  // still compressed.
  std::string raw_prefix = "\x1f\x8b";
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string encoding;
    bool decoded;
  } cases[] = {
      {"/gzip", {}, "identity", true},
      {"/gzip", {{"x-tarvex-bypass-decompression", "1"}, {"accept-encoding", "gzip"}}, "gzip", false},
      {"/gzip-upper", {}, "GZIP", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path + (c.headers.empty() ? "" : " bypass"));
    Fetch f;
    RunFetch({"GET", server.Url(c.path), c.headers}, f);
    EXPECT_EQ(ResultText(f), "0 0 NULL");
    // In the last row the header keeps its "GZIP" spelling although the body arrives decoded, so
    // this header alone does not tell whether the bytes are compressed.
    EXPECT_EQ(f.Header("content-encoding"), c.encoding);
    if (c.decoded) {
      EXPECT_EQ(f.body, loopback_http::kGzipText);
    } else {
      EXPECT_EQ(f.body.substr(0, 2), raw_prefix);
    }
  }
}

TEST(FetchWire, RedirectChainIsFollowedOrDelivered) {
  auto& server = *g_peers->server;
  Fetch f;
  RunFetch({"GET", server.Url("/redirect-chain?n=3")}, f);
  EXPECT_EQ(f.status, 200u);
  EXPECT_EQ(f.body, "hello world");
  Fetch g;
  // The last field switches following off, so the first redirect is delivered as the response. Its
  // location already counts down from 3 to 2.
  RunFetch({"GET", server.Url("/redirect-chain?n=3"), {}, 0, nullptr, false}, g);
  EXPECT_EQ(g.status, 302u);
  EXPECT_EQ(g.Header("location"), "/redirect-chain?n=2");
  Fetch h;
  RunFetch({"GET", server.Url("/redirect-chain?n=11")}, h);
  // The chain of eleven is over the limit. The fetch fails with a code and delivers no last
  // redirect.
  EXPECT_EQ(ResultText(h), "0 1006 Request failed: Too many redirect");
}

TEST(FetchWire, ProtocolOfTheConnection) {
  Fetch f;
  RunFetch({"GET", g_peers->server->Url("/hello")}, f);
  EXPECT_EQ(f.protocol, "http/1.1");
  // The plain HTTP half has already run, so only the h2 half depends on nginx.
  if (!g_peers->nginx) GTEST_SKIP() << g_peers->why;
  Fetch g;
  RunFetch({"GET", "https://127.0.0.1:" + std::to_string(g_peers->nginx->h2_port()) + "/hello.txt"}, g);
  EXPECT_EQ(ResultText(g), "0 0 NULL");
  EXPECT_EQ(g.protocol, "h2");
  EXPECT_EQ(g.body, "hello over tls");
}

TEST(FetchWire, RewriteRulesReachTheEngineParameters) {
  auto& server = *g_peers->server;
  auto configs = fetch::GlobalHttpClient().cloud_configs();
  {
    fetch::CloudConfig rule;
    fetch::Filter f;
    f.kind = fetch::Filter::kUrlPrefix;
    // The prefix matches only the first of the two fetches below. The second shows that requests
    // outside the filter keep the engine's defaults.
    f.items = {server.Url("/echo")};
    rule.filters.push_back(f);
    fetch::Action t;
    t.kind = fetch::Action::kSetTimeouts;
    t.request_timeout = 5000;
    t.read_timeout = 6000;
    t.write_timeout = 7000;
    t.connect_timeout = 0;  // not set
    rule.actions.push_back(t);
    fetch::Action retry;
    retry.kind = fetch::Action::kSetRetry;
    // The retry count shows up in the engine record as idempotent=1, against 0 for the fetch
    // without the rule.
    retry.count = 1;
    rule.actions.push_back(retry);
    // The rules are shared with running fetches, so they change only under this lock.
    std::unique_lock lock(configs->mu);
    configs->rules.push_back(rule);
  }
  Fetch f;
  RunFetch({"GET", server.Url("/echo")}, f);
  Fetch g;
  RunFetch({"GET", server.Url("/hello")}, g);
  {
    std::unique_lock lock(configs->mu);
    // The client is global to the process; rules left behind would change the fetches of later
    // tests.
    configs->rules.clear();
  }
  std::string all = HalvaneTest_url_requests();
  EXPECT_NE(all.find(server.Url("/echo") + " load_flags=unset user= password= connect=0 read=6000 write=7000 "
                     "request=5000 idempotent=1"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find(server.Url("/hello") + " load_flags=unset user= password= connect=0 read=0 write=0 request=0 "
                     "idempotent=0"),
            std::string::npos)
      << all;
}

// ---- proxies ----

std::string ViaOfLast(const loopback_http::Server& s) { return LastHeader(s.Requests().back(), "via"); }

std::string LastEngineRequest() {
  std::string all = HalvaneTest_url_requests();
  if (all.empty()) return "";
  // Each record ends with a line feed. Without the last one, rfind finds the break before the last
  // record. With a single record it returns npos, and npos + 1 wraps to 0, which keeps the whole
  // text.
  all.pop_back();
  return all.substr(all.rfind('\n') + 1);
}

TEST(FetchProxy, PerRequestModes) {
  if (!g_peers->auth_proxy || !g_peers->open_proxy) GTEST_SKIP() << g_peers->why;
  auto& server = *g_peers->server;
  std::string port = std::to_string(g_peers->auth_proxy->port());
  // Builds the object form of the mode with named fields. The library proxy test further down uses
  // the array form.
  auto fixed = [&](const std::string& user, const std::string& password) {
    return R"({"Fixed":{"host":"127.0.0.1","port":)" + port + R"(,"username":")" + user + R"(","password":")" +
           password + R"("}})";
  };
  struct Case {
    std::string name;
    std::optional<std::string> header;
    uint32_t status;
    bool via_proxy;
    std::string engine;  // what the engine was asked, in the recorder's words
  } cases[] = {
      {"Fixed with credentials", fixed(kProxyUser, kProxyPassword), 200, true,
       std::string("load_flags=0 user=") + kProxyUser + " password=" + kProxyPassword},
      {"Fixed without a username", fixed("", kProxyPassword), 407, false, "load_flags=0 user= password="},
      {"None", "\"None\"", 200, false, "load_flags=128 user= password="},
      {"System", "\"System\"", 200, false, "load_flags=0 user= password="},
      {"no header", std::nullopt, 200, false, "load_flags=unset user= password="},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = server.Requests().size();
    Order s{"GET", server.Url("/hello")};
    if (c.header) s.headers.emplace_back("X-KivoNet-Proxy", *c.header);
    Fetch f;
    RunFetch(s, f);
    // Also holds for the row with status 407: the proxy's refusal is a normal response and not a
    // failed fetch.
    EXPECT_EQ(ResultText(f), "0 0 NULL");
    EXPECT_EQ(f.status, c.status);
    EXPECT_NE(LastEngineRequest().find(c.engine), std::string::npos) << LastEngineRequest();
    if (c.status == 200) {
      ASSERT_EQ(server.Requests().size(), before + 1);
      // The proxy adds its name to the Via header, so the server's record shows which way the
      // request came.
      EXPECT_EQ(ViaOfLast(server).find(loopback_http::Tinyproxy::kViaName) != std::string::npos, c.via_proxy)
          << ViaOfLast(server);
      EXPECT_EQ(LastHeader(server.Requests().back(), "x-nimsk-proxy-location") != "<none>", c.via_proxy);
    } else {
      // Without a username no credentials are set, although a password was given. The proxy
      // answers by itself and the server sees nothing.
      EXPECT_EQ(server.Requests().size(), before) << "the proxy let an unauthenticated request through";
    }
  }
  // The password is in no log line, also not in the request's start event.
  std::lock_guard l(g_host->m.mu());
  bool saw_start = false;
  for (auto& line : g_host->logs) {
    EXPECT_EQ(line.find(kProxyPassword), std::string::npos) << line;
    // The search for the password proves something only if start events were logged at all, so the
    // test also demands at least one.
    saw_start = saw_start || line.find("start request") != std::string::npos;
  }
  EXPECT_TRUE(saw_start);
}

TEST(FetchProxy, LibraryProxyCarriesPlainFetches) {
  if (!g_peers->open_proxy) GTEST_SKIP() << g_peers->why;
  auto& server = *g_peers->server;
  std::string mode = R"({"Fixed":["127.0.0.1",)" + std::to_string(g_peers->open_proxy->port()) + "]}";
  // This mode holds for the whole library. The fetch below carries no proxy header and still has
  // to go through the proxy.
  ASSERT_EQ(Take(KivoNet_set_proxy(mode.c_str())), "<null>");
  Fetch f;
  RunFetch({"GET", server.Url("/hello")}, f);
  EXPECT_EQ(f.status, 200u);
  EXPECT_NE(ViaOfLast(server).find(loopback_http::Tinyproxy::kViaName), std::string::npos);
  // Goes back to the system mode, both to test the switch and to keep later tests off the proxy.
  ASSERT_EQ(Take(KivoNet_set_proxy("\"System\"")), "<null>");
  Fetch g;
  RunFetch({"GET", server.Url("/hello")}, g);
  EXPECT_EQ(ViaOfLast(server), "<none>");
}

// ---- cancellation and completion ----

TEST(FetchCancel, BeforeTheHead) {
  SilentListener silent;
  CancellationToken* token = KivoNet_CancellationToken_create();
  Fetch f;
  ASSERT_EQ(Start({"GET", silent.Url("/"), {}, 0, token}, f), "<null>");
  // Works whether or not the task has polled its waiter yet: an early cancel is stored as a permit
  // and taken at the first poll.
  KivoNet_CancellationToken_cancel(token);
  ASSERT_TRUE(f.Wait());
  EXPECT_EQ(ResultText(f), "1 0 Request canceled by user");
  // A single entry shows that a canceled fetch reports neither a head nor data.
  EXPECT_EQ(f.calls, std::vector<std::string>{"complete"});
  KivoNet_CancellationToken_destroy(token);
}

TEST(FetchCancel, StoredPermitCancelsTheNextFetchAndOnlyOne) {
  SilentListener silent;
  CancellationToken* token = KivoNet_CancellationToken_create();
  // Nobody waits on the token yet, so this wake-up is stored and stops the fetch that is started
  // next.
  KivoNet_CancellationToken_cancel(token);
  KivoNet_CancellationToken_cancel(token);  // still one permit
  Fetch a;
  ASSERT_EQ(Start({"GET", silent.Url("/"), {}, 0, token}, a), "<null>");
  ASSERT_TRUE(a.Wait());
  EXPECT_EQ(ResultText(a), "1 0 Request canceled by user");
  // Two fetches on one token: each cancel stops one of them.
  Fetch b, c;
  ASSERT_EQ(Start({"GET", silent.Url("/"), {}, 0, token}, b), "<null>");
  ASSERT_EQ(Start({"GET", silent.Url("/"), {}, 0, token}, c), "<null>");
  KivoNet_CancellationToken_cancel(token);
  auto done = [&] {
    // scoped_lock takes both recorder locks without a fixed order between them, so it cannot
    // deadlock over which comes first.
    std::scoped_lock l(b.m.mu(), c.m.mu());
    return int(b.done) + int(c.done);
  };
  // Either fetch may be the one that is stopped, so the test waits on the monitor that every
  // completion notifies and not on one recorder.
  ASSERT_TRUE(g_any.WaitFor([&] { return done() >= 1; }));
  // If the second cancel above had been counted, a permit would be left over and both fetches
  // would end here.
  EXPECT_EQ(done(), 1) << "one cancel stopped both";
  KivoNet_CancellationToken_cancel(token);
  ASSERT_TRUE(b.Wait());
  ASSERT_TRUE(c.Wait());
  EXPECT_EQ(ResultText(b), "1 0 Request canceled by user");
  EXPECT_EQ(ResultText(c), "1 0 Request canceled by user");
  KivoNet_CancellationToken_destroy(token);
}

TEST(FetchCancel, AfterTheHeadHasNoEffect) {
  loopback_http::Server server;
  CancellationToken* token = KivoNet_CancellationToken_create();
  Fetch f;
  ASSERT_EQ(Start({"GET", server.Url("/stall"), {}, 0, token}, f), "<null>");
  // A status other than 0 means that on_response has run. The task drops its waiter before that
  // call, so the cancel below finds nobody to stop.
  ASSERT_TRUE(f.m.WaitFor([&] { return f.status != 0; }));
  KivoNet_CancellationToken_cancel(token);
  // Lets the stalled response go on. The body "after" arrives complete, although the cancel came
  // first.
  server.Release();
  ASSERT_TRUE(f.Wait());
  EXPECT_EQ(ResultText(f), "0 0 NULL");
  EXPECT_EQ(f.body, "after");
  KivoNet_CancellationToken_destroy(token);
}

TEST(FetchCancel, DestroyedTokenLeavesTheFetchRunning) {
  CancellationToken* token = KivoNet_CancellationToken_create();
  Fetch f;
  ASSERT_EQ(Start({"GET", g_peers->server->Url("/hello"), {}, 0, token}, f), "<null>");
  // This ends only the token's share of the notifier. The fetch holds its own, and nothing is
  // canceled.
  KivoNet_CancellationToken_destroy(token);
  ASSERT_TRUE(f.Wait());
  EXPECT_EQ(ResultText(f), "0 0 NULL");
  EXPECT_EQ(f.body, "hello world");
}

TEST(FetchCancel, BodyAnswerAfterCancelIsRefused) {
  SilentListener silent;
  CancellationToken* token = KivoNet_CancellationToken_create();
  Fetch f;
  f.hold_reads = true;
  ASSERT_EQ(Start({"PUT", silent.Url("/"), {}, -1, token}, f), "<null>");
  // Makes sure that a read is open before the cancel, so the answer below really comes too late.
  ASSERT_TRUE(f.m.WaitFor([&] { return f.held != nullptr; }));
  KivoNet_CancellationToken_cancel(token);
  ASSERT_TRUE(f.Wait());
  EXPECT_EQ(ResultText(f), "1 0 Request canceled by user");
  // The refusal is certain once Wait has returned, because completed is set before on_complete
  // runs. The call also frees the notifier, so held must not be used again.
  EXPECT_EQ(Take(KivoNet_ReqBodyNotifier_read_done(f.held, true, 0, nullptr)), "Failed to send result");
  EXPECT_EQ(Take(KivoNet_ReqBodyNotifier_read_done(nullptr, true, 0, nullptr)), "request body notifier is null");
  KivoNet_CancellationToken_destroy(token);
}

TEST(FetchBody, FailedReadsFailTheRequest) {
  auto& server = *g_peers->server;
  struct Case {
    std::string name;
    bool ok;
    uint32_t length;
    const char* error;
  } cases[] = {
      {"ok false without a text", false, 0, nullptr},
      {"ok false with a text", false, 0, "disk gone"},
      {"a length above the buffer", true, 9000, nullptr},
  };
  // The log grows over the whole run, so each row compares the count before and after itself.
  auto pull_failures = [] {
    std::lock_guard l(g_host->m.mu());
    return std::count_if(g_host->logs.begin(), g_host->logs.end(),
                         [](const std::string& line) { return line.find("tarvex sender pull failed") != std::string::npos; });
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = server.Requests().size();
    auto failures_before = pull_failures();
    Fetch f;
    // The same answer is given to every read, so the body already fails at the first one. The
    // length 9000 is refused because the buffer holds 8192 bytes.
    f.answer.emplace(c.ok, c.length, c.error);
    RunFetch({"PUT", server.Url("/echo"), {}, -1}, f);
    EXPECT_EQ(f.result.canceled, 0);
    // An upload error is an engine failure without an internal code: never
    // the success code.
    EXPECT_EQ(f.result.code, 1) << ResultText(f);
    EXPECT_EQ(f.message.value_or("").rfind("Request failed: Cronet Error: code=", 0), 0u) << ResultText(f);
    EXPECT_EQ(f.calls.back(), "complete");
    EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), "response"), 0);
    // The body ended with an error, so the server must not have recorded a complete request.
    EXPECT_EQ(server.Requests().size(), before) << "a failed body reached the server whole";
    EXPECT_EQ(pull_failures(), failures_before + 1);
  }
}

// ---- codes ----

TEST(FetchCodes, RefusedPortIsRetriedTwice) {
  // Clears the engine's record, so the count below belongs to this fetch alone.
  HalvaneTest_reset_url_requests();
  std::string url = "http://127.0.0.1:" + std::to_string(RefusedPort()) + "/";
  Fetch f;
  RunFetch({"GET", url}, f);
  // One first attempt and two retries make three engine requests.
  EXPECT_EQ(HalvaneTest_url_request_count(), 3);
  EXPECT_LT(f.result.code, 0) << "the engine's internal code";
  EXPECT_EQ(f.message.value_or("").rfind("Request failed: Cronet Error: code=7 / internal_code=", 0), 0u)
      << ResultText(f);
}

TEST(FetchCodes, NetworkLimitFailsBeforeTheEngine) {
  HalvaneTest_reset_url_requests();
  // The limit applies to the whole process, so it is lifted as soon as this fetch has ended.
  g_host->limited = 1;
  Fetch f;
  RunFetch({"GET", g_peers->server->Url("/hello")}, f);
  g_host->limited = 0;
  EXPECT_EQ(ResultText(f), "0 1004 Request failed: network is limited: offline");
  // No engine request was made, so the limit is checked above the engine.
  EXPECT_EQ(HalvaneTest_url_request_count(), 0);
}

TEST(FetchCodes, ServerErrorIsDeliveredAndLogged) {
  Fetch f;
  RunFetch({"GET", g_peers->server->Url("/status?code=503")}, f);
  EXPECT_EQ(f.status, 503u);
  // A server error counts as a delivered response: the code stays 0 and the host reads the 503
  // from the head.
  EXPECT_EQ(ResultText(f), "0 0 NULL");
  // Waits for the log line instead of looking once, so the test does not depend on its arriving
  // before on_complete.
  EXPECT_TRUE(g_host->m.WaitFor([] {
    for (auto& l : g_host->logs)
      if (l.find("response failed") != std::string::npos && l.find("503") != std::string::npos) return true;
    return false;
  }));
}

TEST(FetchCodes, ReportFunctionGetsTheOutcome) {
  auto report_of = [](const std::string& url) -> std::optional<Host::Report> {
    std::optional<Host::Report> out;
    g_host->m.WaitFor([&] {
      for (auto& r : g_host->reports)
        if (r.url == url) out = r;
      return out.has_value();
    });
    return out;
  };
  std::string url = g_peers->server->Url("/status?code=404");
  Fetch f;
  RunFetch({"GET", url}, f);
  EXPECT_EQ(f.status, 404u);
  auto r = report_of(url);
  ASSERT_TRUE(r.has_value());
  // A fetch with a response reports the HTTP status. The failed TLS fetch below reports the
  // engine's code 11, the one that is also in its message.
  EXPECT_EQ(r->code, 404);
  EXPECT_FALSE(r->log.empty());

  if (!g_peers->untrusted) GTEST_SKIP() << g_peers->why;
  std::string bad = "https://127.0.0.1:" + std::to_string(g_peers->untrusted->h2_port()) + "/hello.txt";
  Fetch g;
  RunFetch({"GET", bad}, g);
  EXPECT_NE(g.message.value_or("").find("Cronet Error: code=11 "), std::string::npos) << ResultText(g);
  auto rb = report_of(bad);
  ASSERT_TRUE(rb.has_value());
  EXPECT_EQ(rb->code, 11);
}

// ---- a soak of random fetches ----

TEST(FetchSoak, TenThousandRandomFetches) {
  auto& server = *g_peers->server;
  const std::string refused = "http://127.0.0.1:" + std::to_string(RefusedPort()) + "/";
  SilentListener silent;
  constexpr int kTotal = 10000;
  constexpr int kInFlight = 32;
  // A fixed seed repeats the same draws on every run, although the timing between the threads
  // still varies.
  std::mt19937 rng(12345);
  struct Slot {
    // Held by pointer, so the address given to the library stays the same when the slot moves
    // within the vector.
    std::unique_ptr<Fetch> f;
    CancellationToken* token = nullptr;
  };
  std::vector<Slot> live;
  int started = 0, finished = 0, canceled = 0, failed = 0;
  auto check = [&](Slot& s) {
    Fetch& f = *s.f;
    // The promises that hold for every outcome: one completion, nothing after it, no two callbacks
    // at once, and "complete" as the last call.
    EXPECT_EQ(f.completes, 1);
    EXPECT_FALSE(f.after_complete);
    EXPECT_FALSE(f.overlapped);
    EXPECT_EQ(f.calls.back(), "complete");
    // The flag is 0 or 1, so the sum counts the canceled fetches.
    canceled += f.result.canceled;
    failed += f.result.code != 0;
    if (s.token) KivoNet_CancellationToken_destroy(s.token);
  };
  while (finished < kTotal) {
    // Refills to 32 fetches in flight, so that completions, cancels and starts keep overlapping.
    while (started < kTotal && static_cast<int>(live.size()) < kInFlight) {
      Slot s;
      s.f = std::make_unique<Fetch>();
      Order order;
      switch (rng() % 5) {
        case 0: order.url = server.Url("/hello"); break;
        case 1: order.url = server.Url("/bytes?n=40000"); break;
        case 2:
          // The pieces "abcd" and "efghi" make nine bytes, which matches the known length. The
          // other half of these requests send the same body with an unknown length.
          order = {"PUT", server.Url("/echo"), {}, (rng() % 2) ? -1 : 9};
          s.f->pieces = {"abcd", "efghi"};
          break;
        case 3: order.url = refused; break;
        case 4: order.url = silent.Url("/"); break;  // only a cancel ends it
      }
      // The silent peer never answers, so its fetches always need a cancel. The others get one in
      // about a third of the cases.
      bool cancel = order.url == silent.Url("/") || rng() % 3 == 0;
      if (cancel) {
        s.token = KivoNet_CancellationToken_create();
        order.token = s.token;
        if (rng() % 2) KivoNet_CancellationToken_cancel(s.token);  // a stored permit
      }
      ASSERT_EQ(Start(order, *s.f), "<null>");
      // Comes right after the start and races with the fetch, so it may stop the request, arrive
      // after the head or find the fetch already over. All of these are valid ends.
      if (s.token) KivoNet_CancellationToken_cancel(s.token);
      ++started;
      live.push_back(std::move(s));
    }
    // Reap what has ended; wait for the oldest otherwise.
    auto& oldest = live.front();
    // Blocks on the oldest fetch, so each round of the outer loop reaps at least one and the loop
    // moves on.
    ASSERT_TRUE(oldest.f->Wait()) << "a fetch never completed";
    for (size_t i = 0; i < live.size();) {
      bool done;
      {
        std::lock_guard l(live[i].f->m.mu());
        done = live[i].f->done;
      }
      if (!done) {
        ++i;
        continue;
      }
      check(live[i]);
      // The index stays put, because erasing moves the next slot into this place.
      live.erase(live.begin() + static_cast<long>(i));
      ++finished;
    }
  }
  // Shows that the random mix really produced cancels and failures. Without them the soak would
  // have tested only the easy path.
  EXPECT_GT(canceled, 0);
  EXPECT_GT(failed, 0);
}

}  // namespace
