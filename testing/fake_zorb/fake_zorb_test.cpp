/*
 * Drives the storage fake over loopback connections and checks what a client sees: signatures,
 * object and version rules, conditions, listings, multipart uploads, copies, scripted faults,
 * storage folders, TLS and separate programs. A test fills a Call, Sign turns it into a Signed
 * through the reference signer, and Send puts it on the wire; tests tamper with the Signed between
 * these two steps. The fixture starts a fresh server per test on a fake clock that signing reads
 * too, so both sides agree on the time. Requests to other servers set Host themselves, and the
 * time as well where the system clock rules.
 */
#include "testing/fake_zorb/fake_zorb.h"
#include "testing/fake_zorb/reference.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>
#include <thread>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "testing/fakehttp/client.h"
#include "testing/fakehttp/process.h"
#include "testing/fakehttp/url.h"
#include "testing/proc_audit/proc_audit.h"

extern char** environ;

namespace fake_zorb {
namespace {

using fakehttp::ClientResponse;
using fakehttp::Headers;
using Query = std::vector<std::pair<std::string, std::string>>;

const Credential kPlain{"AKPLAIN", "plain-secret", ""};
// The token contains a slash, a plus, an equals sign and a space, which need escaping in a query,
// so presigned calls with it show that encoding and signature agree.
const Credential kSession{"AKSESSION", "session secret/+=", "session-token/+= 1"};

// One request as a client of the service would make it.
struct Call {
  std::string mode = "header";  // or "query": a presigned URL
  std::string method = "GET";
  std::string host;  // the Host value; empty: 127.0.0.1:<port>
  std::string path;  // unescaped, "/<bucket>/<key>" or "/<key>" for a virtual host
  Query query;
  Headers headers;
  std::string body;
  Credential cred = kPlain;
  std::string time;  // empty: the server clock's now
  int64_t expires = 3600;
  Headers extra_headers;  // presign: headers to sign and send
};

// What goes on the wire, kept apart from the Call so that a test can change one part after
// signing. Send takes method and body from the Call and everything else from here.
struct Signed {
  std::string target;
  Headers headers;  // Host first, then the call's, then the signer's
  std::string signature;
};

// clock_ is declared before fake_ and so outlives it: the server is given a pointer to the clock.
// Requests are signed with the same clock's time unless the Call names another.
class FakeZorbTest : public testing::Test {
 protected:
  void SetUp() override { Start(); }

  // Callable again within a test: the new server replaces the one from SetUp, and edit runs last
  // so it can override any default. A failed ASSERT here leaves only Start, not the calling test.
  void Start(std::function<void(Options&)> edit = nullptr) {
    Options o;
    o.http.clock = &clock_;
    o.credentials = {kPlain, kSession};
    o.buckets = {"b", "src"};
    if (edit) edit(o);
    auto s = Server::Start(std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().text();
    fake_ = std::move(*s);
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(fake_->port()); }

  Signed Sign(const Call& c) {
    ReferenceRequest r;
    r.mode = c.mode;
    r.method = c.method;
    r.scheme = tls_ ? "https" : "http";
    r.host = c.host.empty() ? Host() : c.host;
    r.path = c.path;
    r.query = c.query;
    r.headers = c.headers;
    r.access_key = c.cred.access_key;
    r.secret = c.cred.secret;
    r.token = c.cred.token;
    r.region = fake_->region();
    // An empty time signs with the fake clock's now; a test fills it to get an old signature, or
    // the real time for a server on the system clock.
    r.time = c.time.empty() ? SigningTime(clock_.Now()) : c.time;
    r.expires = c.expires;
    r.extra_headers = c.extra_headers;
    auto answer = ReferenceSigner::Shared().Sign(r);
    Signed s;
    EXPECT_TRUE(answer.ok()) << answer.error().text();
    if (!answer.ok()) return s;
    s.target = answer->target;
    s.signature = answer->signature;
    // Host comes from the same value the signer saw, and Send sets add_host to false, so the
    // client adds no second one. A name in both headers and extra_headers is sent once, with the
    // value from headers.
    s.headers.emplace_back("Host", r.host);
    for (const auto& h : c.headers) s.headers.push_back(h);
    for (const auto& h : c.extra_headers) {
      if (!fakehttp::FindHeader(s.headers, h.first)) s.headers.push_back(h);
    }
    for (const auto& h : answer->headers) s.headers.push_back(h);
    return s;
  }

  ClientResponse Send(const Call& c, const Signed& s) {
    fakehttp::ClientRequest req;
    req.method = c.method;
    req.target = s.target;
    req.headers = s.headers;
    req.body = c.body;
    req.add_host = false;
    auto resp = fakehttp::RoundTrip(fake_->port(), req, tls_, fake_->ca_pem());
    EXPECT_TRUE(resp.ok()) << resp.error().text();
    return resp.ok() ? *resp : ClientResponse{};
  }

  ClientResponse Do(const Call& c) { return Send(c, Sign(c)); }

  ClientResponse Put(const std::string& path, std::string body, Headers headers = {}) {
    Call c;
    c.method = "PUT";
    c.path = path;
    c.body = std::move(body);
    c.headers = std::move(headers);
    return Do(c);
  }
  ClientResponse Get(const std::string& path, Query query = {}, Headers headers = {}, std::string method = "GET") {
    Call c;
    c.method = std::move(method);
    c.path = path;
    c.query = std::move(query);
    c.headers = std::move(headers);
    return Do(c);
  }

  // Gives an empty string for a body that is not a JSON object or has no Code, so a comparison
  // with an expected code simply fails.
  static std::string Code(const ClientResponse& r) {
    auto doc = base::ParseJSON(r.body);
    return doc.ok() && doc->is_object() && doc->contains("Code") ? (*doc)["Code"].get<std::string>() : "";
  }

  base::FakeClock clock_{base::Time(std::chrono::seconds(1'750'000'000))};
  bool tls_ = false;
  std::unique_ptr<Server> fake_;
};

// ---------------------------------------------------------------------------
// Signatures against the reference signer.

struct Generated {
  Call call;
  std::string mutable_header;  // a signed header (besides the date) to tamper with, or ""
};

// Builds one random but well-formed call from rng, so a fixed seed repeats the sequence with the
// same standard library. Both addressing styles reach bucket b: a virtual host names it in Host
// and the path starts at the key, otherwise the path carries /b/.
Generated Generate(std::mt19937& rng, const std::string& port_host, const std::string& virtual_host) {
  auto pick = [&](std::initializer_list<const char*> options) {
    std::vector<const char*> v(options);
    return std::string(v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)]);
  };
  auto coin = [&] { return std::uniform_int_distribution<int>(0, 1)(rng) == 1; };
  Generated g;
  Call& c = g.call;
  c.mode = coin() ? "header" : "query";
  c.method = c.mode == "header" ? pick({"GET", "HEAD", "PUT", "DELETE"}) : pick({"GET", "HEAD", "PUT"});
  c.cred = coin() ? kPlain : kSession;
  // The keys hold characters that test path escaping: spaces, plus signs, UTF-8, a literal percent
  // sign, semicolons. The number appended spreads the calls over many keys, so a 404 is an
  // ordinary answer here.
  std::string key = pick({"a.txt", "dir/x y.bin", "plus+sign", "caf\xC3\xA9/\xE6\x96\x87.md", "tilde~_-.", "%25lit",
                          "deep/a/b/c", "semi;colon=eq&amp"}) +
                    std::to_string(rng() % 1000);
  bool virtual_style = coin();
  c.host = virtual_style ? virtual_host : port_host;
  c.path = (virtual_style ? "/" : "/b/") + key;
  if (coin()) c.query.emplace_back("versionId", pick({"v 1/2", "null", "abc"}));
  if (coin()) c.query.emplace_back("response-content-type", pick({"text/plain; charset=utf-8", "a+b"}));
  if (coin()) c.query.emplace_back("Zeta", std::to_string(rng() % 100));
  if (coin()) c.headers.emplace_back("Content-Type", pick({"text/plain", "application/octet-stream"}));
  if (coin()) {
    c.headers.emplace_back("X-Zorb-Meta-Author", pick({"alice", "  bob   smith ", "x%20y"}));
    g.mutable_header = "X-Zorb-Meta-Author";
  }
  if (coin()) c.headers.emplace_back("User-Agent", "fake-zorb-test/1");
  if (c.mode == "query" && coin()) {
    c.extra_headers.emplace_back("X-Custom-Signed", "v" + std::to_string(rng() % 10));
    if (g.mutable_header.empty()) g.mutable_header = "X-Custom-Signed";
  }
  // Content-Type stands in only for header mode. A call with no candidate keeps mutable_header
  // empty, and the test then skips the header tampering.
  if (c.mode == "header" && g.mutable_header.empty() && fakehttp::FindHeader(c.headers, "Content-Type")) {
    g.mutable_header = "Content-Type";
  }
  if (c.method == "PUT") c.body = std::string(rng() % 2000, char('a' + rng() % 26));
  // A presigned URL lasts 60 to 3659 seconds; the expiry case later goes back by this value plus
  // one.
  c.expires = c.mode == "query" ? int64_t(60 + rng() % 3600) : 3600;
  return g;
}

// Always changes the character: a 0 becomes 1 and anything else becomes 0, so the tampered
// signature cannot equal the real one. The index must lie inside the string; the callers pass its
// last position.
void ChangeLastDigit(std::string& s, size_t at_end_of) {
  char& ch = s[at_end_of];
  ch = ch == '0' ? '1' : '0';
}

// Each generated request must pass as signed, then fail with 403 after each single change, so a
// refusal is due to that change alone. A server that refused everything would fail the first half,
// one that accepted everything the second.
TEST_F(FakeZorbTest, AcceptsReferenceSignedRequestsAndRefusesTamperedOnes) {
  std::mt19937 rng(20250102);
  std::string virtual_host = fake_->VirtualHost("b");
  int refusals = 0;
  for (int i = 0; i < 300; ++i) {
    Generated g = Generate(rng, Host(), virtual_host);
    const Call& c = g.call;
    SCOPED_TRACE("request " + std::to_string(i) + ": " + c.mode + " " + c.method + " " + c.path);
    Signed s = Sign(c);
    ClientResponse ok = Send(c, s);
    // Only a refusal of the signature or a server error counts as failure; a 404 for an absent key
    // means the signature was accepted.
    ASSERT_NE(ok.status, 403) << ok.body;
    ASSERT_LT(ok.status, 500) << ok.body;

    auto refused = [&](const Signed& t, const std::string& what) {
      ClientResponse r = Send(c, t);
      EXPECT_EQ(r.status, 403) << what << ": " << r.body;
      if (c.method != "HEAD") {
        EXPECT_FALSE(Code(r).empty()) << what << ": " << r.body;
      }
      ++refusals;
    };
    {  // one digit of the signature
      Signed t = s;
      // The change relies on the signature being last, both in the Authorization value and in the
      // presigned target.
      if (c.mode == "header") {
        for (auto& [n, v] : t.headers) {
          if (n == "Authorization") ChangeLastDigit(v, v.size() - 1);
        }
      } else {
        ChangeLastDigit(t.target, t.target.size() - 1);
      }
      refused(t, "signature digit");
    }
    if (!g.mutable_header.empty()) {  // one signed header's value
      Signed t = s;
      for (auto& [n, v] : t.headers) {
        if (n == g.mutable_header) v += "x";
      }
      refused(t, "header " + g.mutable_header);
    }
    if (c.mode == "query" || !c.query.empty()) {  // one query value
      Signed t = s;
      // Inserting a 1 at the start of a value changes it without breaking the query. In query mode
      // this is the lifetime, after the 15 characters of the name and equals sign, so 3600 becomes
      // 13600; otherwise it is the first parameter's value.
      size_t eq = c.mode == "query" ? t.target.find("X-Zorb-Expires=") + 15 : t.target.find('=', t.target.find('?')) + 1;
      t.target.insert(eq, "1");
      refused(t, "query value");
    }
    if (c.mode == "query") {  // a presign signed longer ago than it lasts
      Call old = c;
      // Signed correctly, but for a moment one second further back than the lifetime: with 60
      // seconds it was signed 61 seconds ago. Only the expiry can refuse it.
      old.time = SigningTime(clock_.Now() - std::chrono::seconds(c.expires + 1));
      refused(Sign(old), "expired presign");
    }
    if (!c.cred.token.empty()) {  // the token left out
      Signed t = s;
      if (c.mode == "header") {
        fakehttp::RemoveHeader(t.headers, "X-Zorb-Security-Token");
      } else {
        // The parameter is cut from its leading ampersand up to the next one, so the rest stays a
        // valid query. This needs a parameter before it and one after.
        size_t at = t.target.find("&X-Zorb-Security-Token=");
        size_t end = t.target.find('&', at + 1);
        t.target.erase(at, end - at);
      }
      refused(t, "missing token");
    }
  }
  // The signature case alone gives 300 refusals. More than 900 shows that the conditional cases
  // above really ran and that the generator still produces calls for them.
  EXPECT_GT(refusals, 900);
}

// edit changes the call before signing, so the signature fits the wrong value; tamper changes the
// signed request, so signature and request disagree. Each case must answer 403 with its own Code
// and the matching EC header.
TEST_F(FakeZorbTest, RefusalsAnswerTheErrorDocument) {
  struct Case {
    std::string name;
    std::function<void(Call&)> edit;         // before signing
    std::function<void(Signed&)> tamper;     // after signing
    std::string code;
  };
  const Credential unknown{"AKUNKNOWN", "x", ""};
  std::vector<Case> cases = {
      {"unknown access key", [&](Call& c) { c.cred = unknown; }, nullptr, "InvalidAccessKeyId"},
      {"skewed clock", [&](Call& c) { c.time = SigningTime(clock_.Now() - std::chrono::minutes(16)); }, nullptr,
       "RequestTimeTooSkewed"},
      {"a token for a credential without one", [](Call& c) { c.cred.token = "made-up"; }, nullptr, "InvalidToken"},
      {"an unsigned x-zorb header", nullptr,
       [](Signed& s) { s.headers.emplace_back("X-Zorb-Forbid-Overwrite", "true"); }, "AccessDenied"},
      {"no signature at all", nullptr,
       [](Signed& s) {
         fakehttp::RemoveHeader(s.headers, "Authorization");
       },
       "AccessDenied"},
      {"another region", nullptr,
       [](Signed& s) {
         for (auto& [n, v] : s.headers) {
           // Both region names have ten characters, so only the region in the Authorization value
           // changes and not its length.
           if (n == "Authorization") v.replace(v.find("zorb-local"), 10, "elsewhere1");
         }
       },
       "SignatureDoesNotMatch"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Call c;
    c.path = "/b/a.txt";
    if (k.edit) k.edit(c);
    Signed s = Sign(c);
    if (k.tamper) k.tamper(s);
    ClientResponse r = Send(c, s);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(Code(r), k.code) << r.body;
    EXPECT_EQ(r.Header("X-Zorb-Ec"), ErrorCodeEC(k.code));
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_FALSE(r.Header("X-Zorb-Request-Id").empty());
  }
}

TEST_F(FakeZorbTest, ACredentialPastItsExpiryIsRefused) {
  ASSERT_EQ(Put("/b/a.txt", "x").status, 200);
  fake_->SetCredentialExpiry(kPlain.access_key, clock_.Now() + std::chrono::seconds(60));
  // The expiry is inclusive: at exactly 60 seconds the credential still works, at 61 it is
  // refused. The refusal is a 400 with ExpiredToken, unlike the 403 answers in the test above. A
  // later expiry set for the same key makes it valid again.
  clock_.Advance(std::chrono::seconds(60));
  EXPECT_EQ(Get("/b/a.txt").status, 200) << "valid to its last moment";
  clock_.Advance(std::chrono::seconds(1));
  ClientResponse r = Get("/b/a.txt");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Code(r), "ExpiredToken") << r.body;
  EXPECT_EQ(r.Header("X-Zorb-Ec"), ErrorCodeEC("ExpiredToken"));
  Call other;
  other.path = "/b/a.txt";
  other.cred = kSession;
  EXPECT_EQ(Do(other).status, 200) << "a credential without an expiry never runs out";
  fake_->SetCredentialExpiry(kPlain.access_key, clock_.Now() + std::chrono::hours(1));
  EXPECT_EQ(Get("/b/a.txt").status, 200) << "issued again";
}

// ---------------------------------------------------------------------------
// The object contract.

TEST_F(FakeZorbTest, EveryWriteIsANewVersionReadableByItsId) {
  // The two bodies differ in content and length, and the clock moves 10 seconds between the
  // writes, so a Last-Modified left over from the first version would be noticed on the second.
  ClientResponse v1 = Put("/b/doc.txt", "first", {{"Content-Type", "text/plain"}, {"X-Zorb-Meta-A%20b", "%C3%A9"}});
  ASSERT_EQ(v1.status, 200) << v1.body;
  clock_.Advance(std::chrono::seconds(10));
  ClientResponse v2 = Put("/b/doc.txt", "second!", {{"Content-Type", "text/plain"}});
  ASSERT_EQ(v2.status, 200);
  std::string id1 = v1.Header("X-Zorb-Version-Id"), id2 = v2.Header("X-Zorb-Version-Id");
  EXPECT_EQ(id1.size(), 32u);
  EXPECT_NE(id1, id2);
  EXPECT_EQ(v1.Header("ETag").front(), '"');
  EXPECT_EQ(v1.Header("ETag").back(), '"');
  EXPECT_EQ(v1.Header("X-Zorb-Hash-Crc64ecma"), std::to_string(base::Crc64Of("first")));
  EXPECT_EQ(v2.Header("Last-Modified"), base::FormatHTTPDate(clock_.Now()));
  EXPECT_EQ(v2.Header("Date"), base::FormatHTTPDate(clock_.Now()));

  ClientResponse current = Get("/b/doc.txt");
  EXPECT_EQ(current.status, 200);
  EXPECT_EQ(current.body, "second!");
  EXPECT_EQ(current.Header("X-Zorb-Version-Id"), id2);
  EXPECT_EQ(current.Header("Content-Type"), "text/plain");
  ClientResponse old = Get("/b/doc.txt", {{"versionId", id1}});
  EXPECT_EQ(old.body, "first");
  EXPECT_EQ(old.Header("X-Zorb-Meta-a%20b"), "%C3%A9");  // user metadata as sent
  ClientResponse head = Get("/b/doc.txt", {{"versionId", id1}}, {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "5");
  EXPECT_EQ(head.Header("ETag"), v1.Header("ETag"));
  EXPECT_EQ(Get("/b/doc.txt", {{"versionId", "0123"}}).status, 404);
  // Ranges are inclusive and count from zero: bytes 1 to 3 of second! are eco, out of 7 in all.
  // The last byte is number 6, so a range from 7 has nothing to give and answers 416.
  ClientResponse ranged = Get("/b/doc.txt", {}, {{"Range", "bytes=1-3"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, "eco");
  EXPECT_EQ(ranged.Header("Content-Range"), "bytes 1-3/7");
  EXPECT_EQ(Get("/b/doc.txt", {}, {{"Range", "bytes=7-"}}).status, 416);

  // Deleting the current version makes the one before current again.
  Call del;
  del.method = "DELETE";
  del.path = "/b/doc.txt";
  del.query = {{"versionId", id2}};
  EXPECT_EQ(Do(del).status, 204);
  EXPECT_EQ(Get("/b/doc.txt").body, "first");
  ASSERT_EQ(fake_->Versions("b", "doc.txt").size(), 1u);
  EXPECT_EQ(fake_->Versions("b", "doc.txt")[0]->id, id1);

  // A delete with If-Match removes the object only when the ETag matches.
  del.query.clear();
  del.headers = {{"If-Match", "\"0000\""}};
  EXPECT_EQ(Do(del).status, 412);
  // The mismatched ETag before this left the object in place, or this delete could not match it.
  // Afterwards the key has no versions left, so reading it gives NoSuchKey.
  del.headers = {{"If-Match", v1.Header("ETag")}};
  EXPECT_EQ(Do(del).status, 204);
  ClientResponse gone = Get("/b/doc.txt");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(Code(gone), "NoSuchKey");
  EXPECT_EQ(Get("/nobucket/doc.txt").status, 404);
  EXPECT_TRUE(fake_->Versions("b", "doc.txt").empty());
}

// Written through the host name and read through the path, with a space and a plus in the key: one
// stored version shows that both forms decode to the same key.
TEST_F(FakeZorbTest, VirtualHostAndPathStyleReachTheSameObject) {
  Call put;
  put.method = "PUT";
  put.host = fake_->VirtualHost("b");
  put.path = "/dir/a b+c.txt";
  put.body = "hosted";
  ASSERT_EQ(Do(put).status, 200);
  EXPECT_EQ(Get("/b/dir/a b+c.txt").body, "hosted");
  EXPECT_EQ(fake_->Versions("b", "dir/a b+c.txt").size(), 1u);
}

// The cases run in order and share state: t must keep its seeded content throughout, while t2 is
// created by one case and then used by later ones. Each call is therefore built by a function just
// before it is sent, since etag_of reads the newest version and needs the key to exist.
TEST_F(FakeZorbTest, ConditionsRefuseWithPreconditionFailed) {
  auto etag_of = [&](const std::string& key) { return fake_->Versions("b", key).back()->etag; };
  ASSERT_TRUE(fake_->Seed("b", "t", "target").ok());
  ASSERT_TRUE(fake_->Seed("src", "s", "source").ok());
  // Opens an upload with one stored part and returns its id and the part's ETag. Neither request
  // adds a version, so the version count taken before stays comparable.
  auto upload = [&](const std::string& key) {
    Call create;
    create.method = "POST";
    create.path = "/b/" + key;
    create.query = {{"uploads", ""}};
    std::string id = base::ParseJSON(Do(create).body).value_or(base::json::object()).value("UploadId", "");
    Call part;
    part.method = "PUT";
    part.path = "/b/" + key;
    part.query = {{"partNumber", "1"}, {"uploadId", id}};
    part.body = "part";
    std::string etag = Do(part).Header("ETag");
    return std::make_pair(id, etag);
  };
  struct Case {
    std::string name;
    std::function<Call()> call;
    int want;
  };
  auto put = [](std::string key, Headers h) {
    Call c;
    c.method = "PUT";
    c.path = "/b/" + key;
    c.body = "new";
    c.headers = std::move(h);
    return c;
  };
  auto read = [](std::string method, Headers h) {
    Call c;
    c.method = std::move(method);
    c.path = "/b/t";
    c.headers = std::move(h);
    return c;
  };
  auto copy = [](Headers h) {
    Call c;
    c.method = "PUT";
    c.path = "/b/t";
    c.headers = {{"X-Zorb-Copy-Source", "/src/s"}, {"X-Zorb-Metadata-Directive", "REPLACE"}};
    for (auto& x : h) c.headers.push_back(x);
    return c;
  };
  auto complete = [&](std::string key, Headers h) {
    auto [id, etag] = upload(key);
    Call c;
    c.method = "POST";
    c.path = "/b/" + key;
    c.query = {{"uploadId", id}};
    c.headers = std::move(h);
    // The ETag includes its own quotation marks, so it is marshalled as a JSON string to have them
    // escaped.
    c.body = R"({"Parts":[{"PartNumber":1,"ETag":)" + base::MarshalJSON(base::json(etag)) + "}]}";
    return c;
  };
  std::vector<Case> cases = {
      {"put, X-Zorb-If-Match of another ETag", [&] { return put("t", {{"X-Zorb-If-Match", "\"other\""}}); }, 412},
      {"put, X-Zorb-If-Match on a missing key", [&] { return put("missing", {{"X-Zorb-If-Match", "\"x\""}}); }, 412},
      {"put, forbid overwrite of an existing key", [&] { return put("t", {{"X-Zorb-Forbid-Overwrite", "true"}}); },
       412},
      {"put, forbid overwrite false", [&] { return put("t2", {{"X-Zorb-Forbid-Overwrite", "false"}}); }, 200},
      {"put, forbid overwrite of a new key", [&] { return put("t3", {{"X-Zorb-Forbid-Overwrite", "true"}}); }, 200},
      {"put, X-Zorb-If-Match of the current ETag", [&] { return put("t2", {{"X-Zorb-If-Match", etag_of("t2")}}); },
       200},
      {"get, If-Match of another ETag", [&] { return read("GET", {{"If-Match", "\"other\""}}); }, 412},
      {"head, If-Match of another ETag", [&] { return read("HEAD", {{"If-Match", "\"other\""}}); }, 412},
      {"get, If-Match of the ETag", [&] { return read("GET", {{"If-Match", etag_of("t")}}); }, 200},
      {"delete, If-Match of another ETag", [&] { return read("DELETE", {{"If-Match", "\"other\""}}); }, 412},
      {"copy, source If-Match of another ETag",
       [&] { return copy({{"X-Zorb-Copy-Source-If-Match", "\"other\""}}); }, 412},
      {"copy, target If-Match of another ETag", [&] { return copy({{"X-Zorb-If-Match", "\"other\""}}); }, 412},
      {"copy, forbid overwrite of the target", [&] { return copy({{"X-Zorb-Forbid-Overwrite", "true"}}); }, 412},
      {"completion, forbid overwrite", [&] { return complete("t", {{"X-Zorb-Forbid-Overwrite", "true"}}); }, 412},
      {"completion, X-Zorb-If-Match of another ETag",
       [&] { return complete("t", {{"X-Zorb-If-Match", "\"other\""}}); }, 412},
      {"completion, X-Zorb-If-Match of the ETag", [&] { return complete("t2", {{"X-Zorb-If-Match", etag_of("t2")}}); },
       200},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    size_t versions_before = fake_->Versions("b", "t").size();
    Call c = k.call();
    ClientResponse r = Do(c);
    EXPECT_EQ(r.status, k.want) << r.body;
    // No case that succeeds writes to t, so after a refusal the key must have the same number of
    // versions and still read target, also when the case dealt with another key.
    if (k.want == 412) {
      if (c.method != "HEAD") {
        EXPECT_EQ(Code(r), "PreconditionFailed");
      }
      EXPECT_EQ(fake_->Versions("b", "t").size(), versions_before) << "a refused write stored something";
      EXPECT_EQ(Get("/b/t").body, "target");
    }
  }
}

TEST_F(FakeZorbTest, ListingPagesUnderTheServerLimit) {
  // The page limit of 400 is below the 1000 keys asked for, so the client must follow tokens: 400,
  // 400 and 200 keys. MaxKeys repeats the number asked for, not the limit. Four-digit numbers make
  // text order equal number order, so the second page starts at k0400.
  fake_->SetPageLimit(400);
  for (int i = 0; i < 1000; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%04d", i);
    ObjectAttributes a;
    if (i == 0) a.meta = {{"author", "alice"}};
    ASSERT_TRUE(fake_->Seed("b", key, "x", a).ok());
  }
  auto list = [&](Query q) {
    q.insert(q.begin(), {{"fetch-owner", "true"}, {"list-type", "2"}});
    ClientResponse r = Get("/b", q);
    EXPECT_EQ(r.status, 200) << r.body;
    return base::ParseJSON(r.body).value_or(base::json::object());
  };
  // As a client gathers 1000 keys: asking for what is left after each page.
  base::json p1 = list({{"fetch-meta", "true"}, {"max-keys", "1000"}});
  EXPECT_EQ(p1["KeyCount"], 400);
  EXPECT_EQ(p1["MaxKeys"], 1000);
  EXPECT_EQ(p1["IsTruncated"], true);
  EXPECT_EQ(p1["Contents"][0]["Key"], "k0000");
  EXPECT_EQ(p1["Contents"][0]["UserMeta"], base::json::parse(R"([{"Key":"author","Value":"alice"}])"));
  EXPECT_EQ(p1["Contents"][0]["HashCrc64Ecma"], std::to_string(base::Crc64Of("x")));
  EXPECT_EQ(p1["Contents"][0]["Size"], 1);
  EXPECT_EQ(p1["Contents"][0]["Owner"]["ID"], "fake-owner");
  EXPECT_FALSE(p1["Contents"][1].contains("UserMeta"));
  base::json p2 = list({{"continuation-token", p1["NextContinuationToken"].get<std::string>()}, {"max-keys", "600"}});
  EXPECT_EQ(p2["KeyCount"], 400);
  EXPECT_EQ(p2["Contents"][0]["Key"], "k0400");
  base::json p3 = list({{"continuation-token", p2["NextContinuationToken"].get<std::string>()}, {"max-keys", "200"}});
  EXPECT_EQ(p3["KeyCount"], 200);
  EXPECT_EQ(p3["Contents"][199]["Key"], "k0999");
  EXPECT_EQ(p3["IsTruncated"], false);
  EXPECT_FALSE(p3.contains("NextContinuationToken"));
  EXPECT_FALSE(list({{"max-keys", "1"}})["Contents"][0].contains("UserMeta"));  // without fetch-meta
  // Asking for no keys gives an empty page that is not truncated, so a client looping on
  // IsTruncated ends. start-after excludes its own key: after k0997 come k0998 and k0999.
  base::json none = list({{"max-keys", "0"}});
  EXPECT_EQ(none["KeyCount"], 0);
  EXPECT_EQ(none["IsTruncated"], false);
  EXPECT_EQ(list({{"start-after", "k0997"}})["KeyCount"], 2);

  // Prefix and delimiter, one entry a page.
  for (const char* k : {"d/a/1", "d/a/2", "d/b", "d/c/x", "e"}) ASSERT_TRUE(fake_->Seed("b", k, "y").ok());
  // Keys d/a/1 and d/a/2 fold into the prefix d/a/, and e lies outside d/, so three entries
  // remain. With one entry per page the token after d/a/ must skip the whole group, or the prefix
  // would appear twice. The loop is bounded so that a listing that never ends fails instead of
  // hanging.
  fake_->SetPageLimit(1);
  std::vector<std::string> seen;
  std::string token;
  for (int i = 0; i < 10; ++i) {
    Query q = {{"delimiter", "/"}, {"prefix", "d/"}};
    if (!token.empty()) q.emplace_back("continuation-token", token);
    base::json page = list(q);
    for (const auto& p : page.value("CommonPrefixes", base::json::array())) seen.push_back(p["Prefix"].get<std::string>());
    for (const auto& o : page["Contents"]) seen.push_back(o["Key"].get<std::string>());
    if (!page["IsTruncated"].get<bool>()) break;
    token = page["NextContinuationToken"].get<std::string>();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"d/a/", "d/b", "d/c/"}));
  EXPECT_EQ(Get("/b", {{"continuation-token", "***"}, {"list-type", "2"}}).status, 400);
}

TEST_F(FakeZorbTest, MultipartUploadWithPartCopyAndCompletion) {
  // Part 1 is sent as a body, part 2 is copied on the server: bytes 2 to 5 of 0123456789 are 2345,
  // so the finished object reads hello 2345.
  ASSERT_TRUE(fake_->Seed("src", "big", "0123456789").ok());
  Call create;
  create.method = "POST";
  create.path = "/b/mp.bin";
  create.query = {{"uploads", ""}};
  create.headers = {{"Content-Type", "application/x-test"}, {"X-Zorb-Meta-Author", "bob"}};
  ClientResponse created = Do(create);
  ASSERT_EQ(created.status, 200);
  base::json doc = base::ParseJSON(created.body).value_or(base::json::object());
  EXPECT_EQ(doc["Bucket"], "b");
  EXPECT_EQ(doc["Key"], "mp.bin");
  std::string id = doc.value("UploadId", "");
  ASSERT_EQ(id.size(), 32u);

  Call part;
  part.method = "PUT";
  part.path = "/b/mp.bin";
  part.query = {{"partNumber", "1"}, {"uploadId", id}};
  part.body = "hello ";
  ClientResponse p1 = Do(part);
  ASSERT_EQ(p1.status, 200);
  EXPECT_EQ(p1.Header("X-Zorb-Hash-Crc64ecma"), std::to_string(base::Crc64Of("hello ")));
  Call pcopy;
  pcopy.method = "PUT";
  pcopy.path = "/b/mp.bin";
  pcopy.query = {{"partNumber", "2"}, {"uploadId", id}};
  pcopy.headers = {{"X-Zorb-Copy-Source", "/src/big"}, {"X-Zorb-Copy-Source-Range", "bytes=2-5"}};
  ClientResponse p2 = Do(pcopy);
  ASSERT_EQ(p2.status, 200) << p2.body;
  base::json p2doc = base::ParseJSON(p2.body).value_or(base::json::object());
  std::string etag2 = p2doc.value("ETag", "");
  EXPECT_FALSE(etag2.empty());
  EXPECT_FALSE(p2.Header("Last-Modified").empty());

  Call complete;
  complete.method = "POST";
  complete.path = "/b/mp.bin";
  complete.query = {{"uploadId", id}};
  auto parts = [&](int first, std::string e1, int second, std::string e2) {
    base::json list = base::json::array();
    list.push_back(base::json::object({{"PartNumber", first}, {"ETag", e1}}));
    list.push_back(base::json::object({{"PartNumber", second}, {"ETag", e2}}));
    base::json doc = base::json::object();
    doc["Parts"] = list;
    return base::MarshalJSON(doc, {false, -1});
  };
  // The first attempt lists part 2 before part 1, the second gives a wrong ETag. Both refusals
  // must leave the upload open, because the third attempt completes it with the same id and parts.
  complete.body = parts(2, etag2, 1, p1.Header("ETag"));
  EXPECT_EQ(Code(Do(complete)), "InvalidPartOrder");
  complete.body = parts(1, "\"wrong\"", 2, etag2);
  EXPECT_EQ(Code(Do(complete)), "InvalidPart");
  complete.body = parts(1, p1.Header("ETag"), 2, etag2);
  ClientResponse done = Do(complete);
  ASSERT_EQ(done.status, 200) << done.body;
  base::json d = base::ParseJSON(done.body).value_or(base::json::object());
  // The document's CRC is compared as a number, while the headers carry it as decimal text. The
  // ETag of a completed upload ends in a dash and the number of parts, before the closing quote.
  EXPECT_EQ(d["HashCrc64ecma"], base::Crc64Of("hello 2345"));
  EXPECT_EQ(d["VersionID"], done.Header("X-Zorb-Version-Id"));
  EXPECT_TRUE(d["ETag"].get<std::string>().ends_with("-2\""));
  ClientResponse got = Get("/b/mp.bin");
  EXPECT_EQ(got.body, "hello 2345");
  EXPECT_EQ(got.Header("Content-Type"), "application/x-test");
  EXPECT_EQ(got.Header("X-Zorb-Meta-author"), "bob");
  EXPECT_EQ(Code(Do(complete)), "NoSuchUpload");  // a completed upload is gone

  // Abort ends an upload; its parts are refused afterwards.
  ClientResponse again = Do(create);
  std::string id2 = base::ParseJSON(again.body).value_or(base::json::object()).value("UploadId", "");
  Call abort;
  abort.method = "DELETE";
  abort.path = "/b/mp.bin";
  abort.query = {{"uploadId", id2}};
  EXPECT_EQ(Do(abort).status, 204);
  // The old part request is reused with the new id; after the abort even a well-formed part is
  // refused, and a second abort answers 404.
  part.query = {{"partNumber", "1"}, {"uploadId", id2}};
  EXPECT_EQ(Code(Do(part)), "NoSuchUpload");
  EXPECT_EQ(Do(abort).status, 404);
}

TEST_F(FakeZorbTest, CopyReplacesMetadataAndSetMetadataKeepsTheVersion) {
  ObjectAttributes a;
  a.content_type = "text/plain";
  a.meta = {{"author", "alice"}};
  auto src = fake_->Seed("src", "dir/a b.txt", "payload", a);
  ASSERT_TRUE(src.ok());
  // The source key dir/a b.txt is named as dir%2Fa+b.txt in the copy header, so the server must
  // decode both the slash and the plus. REPLACE takes the metadata from the request, so the
  // source's author does not carry over.
  Call copy;
  copy.method = "PUT";
  copy.path = "/b/copied.md";
  copy.headers = {{"Content-Type", "text/markdown"},
                  {"X-Zorb-Copy-Source", "/src/dir%2Fa+b.txt"},
                  {"X-Zorb-Metadata-Directive", "REPLACE"},
                  {"X-Zorb-Meta-Client-Op-Id", "op1"},
                  {"X-Zorb-Forbid-Overwrite", "false"}};
  ClientResponse r = Do(copy);
  ASSERT_EQ(r.status, 200) << r.body;
  base::json doc = base::ParseJSON(r.body).value_or(base::json::object());
  EXPECT_EQ(doc["ETag"], (*src)->etag);
  EXPECT_EQ(doc["LastModified"], base::FormatRFC3339(clock_.Now(), 3));
  EXPECT_EQ(r.Header("X-Zorb-Copy-Source-Version-Id"), (*src)->id);
  ClientResponse got = Get("/b/copied.md");
  EXPECT_EQ(got.body, "payload");
  EXPECT_EQ(got.Header("Content-Type"), "text/markdown");
  EXPECT_EQ(got.Header("X-Zorb-Meta-client-op-id"), "op1");
  EXPECT_EQ(got.Header("X-Zorb-Meta-author"), "");
  // Index 1 is the copy source, so the order of the header list above matters here.
  copy.headers[1].second = "/src/missing";
  EXPECT_EQ(Code(Do(copy)), "NoSuchKey");

  // Setting metadata swaps the whole set on the existing version: client-op-id disappears, while
  // ETag and version count stay as they were.
  Call meta;
  meta.method = "POST";
  meta.path = "/b/copied.md";
  meta.query = {{"metadata", ""}};
  meta.headers = {{"Content-Type", "text/x-new"}, {"Cache-Control", "no-cache"}, {"X-Zorb-Meta-Author", "carol"}};
  ASSERT_EQ(Do(meta).status, 200);
  ClientResponse head = Get("/b/copied.md", {}, {}, "HEAD");
  EXPECT_EQ(head.Header("Content-Type"), "text/x-new");
  EXPECT_EQ(head.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(head.Header("X-Zorb-Meta-author"), "carol");
  EXPECT_EQ(head.Header("X-Zorb-Meta-client-op-id"), "");
  EXPECT_EQ(head.Header("ETag"), got.Header("ETag"));
  EXPECT_EQ(fake_->Versions("b", "copied.md").size(), 1u);
  meta.path = "/b/none";
  EXPECT_EQ(Do(meta).status, 404);
}

// ---------------------------------------------------------------------------
// Scripted faults as they look on the wire.

TEST_F(FakeZorbTest, ScriptedFaultsOnTheWire) {
  // Each case puts one rule on the same 16-byte object and limits it to two uses. Two requests
  // must show the fault, the third is served normally, and a request for another key is untouched.
  ASSERT_TRUE(fake_->Seed("b", "f/obj", "0123456789abcdef").ok());
  struct Case {
    std::string name;
    fakehttp::Rule rule;
    std::function<void(const ClientResponse&)> check;
  };
  auto status_rule = [](int status, std::string body, Headers headers = {}) {
    fakehttp::Rule r;
    r.method = "GET";
    r.pattern = "f/.*";
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
  };
  // Without a status the request is served as usual and only the listed headers change, which is
  // why the loop expects 200 when rule.status is empty.
  auto edit_rule = [](Headers headers, std::vector<std::string> remove = {}) {
    fakehttp::Rule r;
    r.method = "GET";
    r.pattern = "f/.*";
    r.headers = std::move(headers);
    r.remove_headers = std::move(remove);
    return r;
  };
  auto error_doc = [](std::string code, std::string ec) {
    // code and ec are captured by value because the returned function outlives this call.
    return [code, ec](const ClientResponse& r) {
      auto doc = base::ParseJSON(r.body);
      ASSERT_TRUE(doc.ok()) << r.body;
      EXPECT_EQ((*doc)["Code"], code);
      EXPECT_EQ(doc->value("EC", ""), ec);
      EXPECT_EQ(r.Header("X-Zorb-Ec"), ec);
      EXPECT_FALSE(r.Header("X-Zorb-Request-Id").empty());
    };
  };
  fakehttp::Rule slow;
  slow.method = "GET";
  slow.pattern = "f/.*";
  slow.slow_chunk = 3;
  std::vector<Case> cases = {
      {"503 with an error document", ErrorFault("GET", "f/.*", 503, "ServiceUnavailable"),
       error_doc("ServiceUnavailable", "0001-00000002")},
      {"500", ErrorFault("GET", "f/.*", 500, "InternalError"), error_doc("InternalError", "0001-00000001")},
      {"429 with Retry-After",
       [] {
         fakehttp::Rule r = ErrorFault("GET", "f/.*", 429, "SlowDown");
         r.headers.emplace_back("Retry-After", "3");
         return r;
       }(),
       [&](const ClientResponse& r) {
         error_doc("SlowDown", "0001-00000003")(r);
         EXPECT_EQ(r.Header("Retry-After"), "3");
       }},
      {"408", ErrorFault("GET", "f/.*", 408, "RequestTimeout"), error_doc("RequestTimeout", "0001-00000004")},
      {"400 with a retryable EC", ErrorFault("GET", "f/.*", 400, "InvalidArgument", "0005-00000044"),
       error_doc("InvalidArgument", "0005-00000044")},
      {"a body that is not JSON", status_rule(503, "<html>busy</html>"),
       [](const ClientResponse& r) { EXPECT_EQ(r.body, "<html>busy</html>"); }},
      {"no body", status_rule(503, ""), [](const ClientResponse& r) { EXPECT_EQ(r.body, ""); }},
      {"a redirect", status_rule(302, "", {{"Location", "http://127.0.0.1:1/elsewhere"}}),
       [](const ClientResponse& r) { EXPECT_EQ(r.Header("Location"), "http://127.0.0.1:1/elsewhere"); }},
      {"a wrong CRC", edit_rule({{"X-Zorb-Hash-Crc64ecma", "12345"}}),
       [](const ClientResponse& r) {
         EXPECT_EQ(r.Header("X-Zorb-Hash-Crc64ecma"), "12345");
         EXPECT_EQ(r.body, "0123456789abcdef");
       }},
      {"an unparsable CRC", edit_rule({{"X-Zorb-Hash-Crc64ecma", "not-a-number"}}),
       [](const ClientResponse& r) { EXPECT_EQ(r.Header("X-Zorb-Hash-Crc64ecma"), "not-a-number"); }},
      {"no Date and no Last-Modified", edit_rule({}, {"Date", "Last-Modified"}),
       [](const ClientResponse& r) {
         EXPECT_FALSE(fakehttp::FindHeader(r.headers, "Date"));
         EXPECT_FALSE(fakehttp::FindHeader(r.headers, "Last-Modified"));
         EXPECT_FALSE(r.Header("ETag").empty());
       }},
      {"a slow body", slow, [](const ClientResponse& r) { EXPECT_EQ(r.body, "0123456789abcdef"); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fake_->faults().Clear();
    fakehttp::Rule rule = k.rule;
    rule.times = 2;
    int index = fake_->faults().Add(rule);
    ASSERT_GE(index, 0);
    int want = rule.status.value_or(200);
    for (int attempt = 0; attempt < 2; ++attempt) {
      ClientResponse r = Get("/b/f/obj");
      EXPECT_EQ(r.status, want);
      k.check(r);
    }
    ClientResponse after = Get("/b/f/obj");  // the third is served again
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.body, "0123456789abcdef");
    // Matched also counts the request that came after the two uses were spent, so it is 3 and not
    // 2.
    EXPECT_EQ(fake_->faults().Matched(index), 3);
    EXPECT_EQ(Get("/b/other").status, 404) << "a rule for f/.* acted on another key";
  }
}

TEST_F(FakeZorbTest, CopyAnswered200WithAnErrorBody) {
  ASSERT_TRUE(fake_->Seed("src", "s", "data").ok());
  // The fault answers status 200 with an error document in place of the copy result. A client that
  // looks at the status alone would take it for success; the missing ETag and the empty version
  // list show that nothing was copied.
  fakehttp::Rule r = ErrorFault("PUT", "t", 200, "InternalError");
  fake_->faults().Add(r);
  Call copy;
  copy.method = "PUT";
  copy.path = "/b/t";
  copy.headers = {{"X-Zorb-Copy-Source", "/src/s"}};
  ClientResponse got = Do(copy);
  EXPECT_EQ(got.status, 200);
  base::json doc = base::ParseJSON(got.body).value_or(base::json::object());
  EXPECT_EQ(doc["Code"], "InternalError");
  EXPECT_FALSE(doc.contains("ETag"));
  EXPECT_TRUE(fake_->Versions("b", "t").empty());
}

TEST_F(FakeZorbTest, HeldResetAndRefusedExchangesAndTheRequestLog) {
  ASSERT_TRUE(fake_->Seed("b", "f/obj", std::string(100, 'z')).ok());
  // Held before the answer's headers, and after the request body was read.
  for (bool before_headers : {true, false}) {
    fakehttp::Rule hold;
    hold.pattern = "f/obj";
    (before_headers ? hold.before_headers : hold.after_body) = fakehttp::Delay::Hold();
    fake_->faults().Clear();
    fake_->faults().Add(hold);
    ClientResponse held;
    // The request runs on its own thread because it blocks while held. The response may be read
    // only after join, which also makes the thread's write visible here.
    std::thread t([&] { held = Get("/b/f/obj"); });
    ASSERT_TRUE(fake_->http().WaitForHeld(1, std::chrono::seconds(60)));
    fake_->http().ReleaseHeld();
    t.join();
    EXPECT_EQ(held.status, 200);
    EXPECT_EQ(held.body.size(), 100u);
  }
  // A reset after 10 bytes of the body.
  fakehttp::Rule reset;
  // The body is 100 bytes long and the connection breaks after 10, so the client must report an
  // error rather than a short body.
  reset.pattern = "f/obj";
  reset.reset_after = 10;
  fake_->faults().Clear();
  fake_->faults().Add(reset);
  Call get;
  get.path = "/b/f/obj";
  Signed s = Sign(get);
  // Signed once and sent several times: the fake clock is not advanced, so the same signature
  // stays valid for the reset, the refusal and the accepted request.
  fakehttp::ClientRequest raw{"GET", s.target, s.headers, "", false};
  EXPECT_FALSE(fakehttp::RoundTrip(fake_->port(), raw).ok());
  fake_->faults().Clear();

  // Connections refused for a while.
  fake_->http().RefuseConnections();
  EXPECT_FALSE(fakehttp::RoundTrip(fake_->port(), raw).ok());
  fake_->http().AcceptConnections();
  EXPECT_TRUE(fakehttp::RoundTrip(fake_->port(), raw).ok());

  // The log: method, target, headers and body length of each request.
  fake_->http().ClearRequests();
  // The count is taken just before the request, so one PUT must add exactly one connection, and
  // the cleared log must hold one entry.
  uint64_t connections = fake_->AcceptedConnections();
  ASSERT_EQ(Put("/b/logged", std::string(70000, 'q')).status, 200);
  auto log = fake_->Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "PUT");
  EXPECT_EQ(log[0].target, "/b/logged");
  EXPECT_EQ(log[0].body_length, 70000u);
  EXPECT_EQ(log[0].status, 200);
  EXPECT_TRUE(fakehttp::FindHeader(log[0].headers, "Authorization"));
  EXPECT_EQ(fake_->AcceptedConnections(), connections + 1);
  EXPECT_EQ(fake_->Versions("b", "logged").back()->blob.size, 70000u);
}

// ---------------------------------------------------------------------------
// CRC-64 against python3-crcmod.

TEST_F(FakeZorbTest, StoredCrcMatchesCrcmod) {
  // A fixed value for the nine digits is checked first, so a wrong algorithm shows even before the
  // Python comparison.
  ASSERT_EQ(Put("/b/check", "123456789").Header("X-Zorb-Hash-Crc64ecma"), std::to_string(0x995DC9BBDF1939FAULL));
  std::mt19937 rng(7);
  std::string script =
      "import crcmod, sys\n"
      "f = crcmod.mkCrcFun(0x142F0E1EBA9EA3693, initCrc=0, rev=True, xorOut=0xFFFFFFFFFFFFFFFF)\n"
      "for line in sys.stdin:\n"
      "    print(f(bytes.fromhex(line.strip())))\n";
  std::string input;
  std::vector<std::string> stored;
  // Up to bodies that are received in place (from 1 MiB).
  for (size_t size : {0, 1, 7, 8, 9, 63, 4096, 65537, 300000, 3 << 20}) {
    std::string body(size, '\0');
    for (char& c : body) c = char(rng());
    ClientResponse r = Put("/b/crc" + std::to_string(size), body);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(Server::Content(*fake_->Versions("b", "crc" + std::to_string(size)).back()), body);
    stored.push_back(r.Header("X-Zorb-Hash-Crc64ecma"));
    EXPECT_EQ(Get("/b/crc" + std::to_string(size), {}, {}, "HEAD").Header("X-Zorb-Hash-Crc64ecma"), stored.back());
    input += base::HexEncode(body) + "\n";
  }
  auto out = fakehttp::RunProgram({FAKE_ZORB_PYTHON, "-c", script}, input);
  ASSERT_TRUE(out.ok()) << out.error().text();
  ASSERT_EQ(out->exit_code, 0) << out->err;
  std::vector<std::string> want;
  std::string line;
  for (char c : out->out) {
    if (c == '\n') {
      want.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  EXPECT_EQ(stored, want);
}

// ---------------------------------------------------------------------------
// Storage under a folder, TLS, and several instances.

TEST_F(FakeZorbTest, ObjectBytesUnderAFolder) {
  std::string dir = (std::filesystem::temp_directory_path() / ("fake-zorb-" + NewId())).string();
  Start([&](Options& o) { o.dir = dir; });
  ASSERT_EQ(Put("/b/on-disk", "bytes in a file").status, 200);
  Call refused;  // signed for another region: its body leaves no file behind
  refused.method = "PUT";
  refused.path = "/b/refused";
  refused.body = "never stored";
  Signed s = Sign(refused);
  for (auto& [n, v] : s.headers) {
    if (n == "Authorization") v.replace(v.find("zorb-local"), 10, "elsewhere1");
  }
  EXPECT_EQ(Send(refused, s).status, 403);
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(Get("/b/on-disk").body, "bytes in a file");
  // A range without a start counts from the end: the last 4 bytes of the text are file.
  EXPECT_EQ(Get("/b/on-disk", {}, {{"Range", "bytes=-4"}}).body, "file");
  fake_.reset();
  std::filesystem::remove_all(dir);
}

// Two stores work on one folder: the first writes and exports its state as JSON, the second
// imports it and must show the same ids, ETags, times, checksums and bytes, an empty bucket
// included.
TEST(FakeZorbStoreTest, ExportAndImportKeepEveryVersionAcrossStores) {
  const std::string dir = (std::filesystem::temp_directory_path() / ("fake-zorb-" + NewId())).string();
  std::filesystem::create_directories(dir);
  ObjectAttributes attrs;
  attrs.content_type = "text/plain";
  attrs.meta = {{"x-zorb-meta-author", "device-1"}};
  std::vector<std::shared_ptr<const Version>> written;
  {
    Store store(dir);
    store.CreateBucket("b");
    store.CreateBucket("empty");
    for (const char* text : {"one", "two"}) {
      auto blob = store.BlobOf(text);
      ASSERT_TRUE(blob.ok());
      auto v = store.Put("b", "k", *blob, attrs, ETagOf(*blob), {}, base::FromUnixMillis(1000));
      ASSERT_TRUE(v.has_value());
      written.push_back(*v);
    }
    // Bytes without a file of their own (a piece of another object) get one.
    Blob piece = written[1]->blob;
    // The slice starts at byte 1 of two and has 2 bytes, so its text is wo. With file cleared,
    // Export has to give these bytes a file, without which the second store could not read them.
    piece.data = fakehttp::SliceBody(piece.data, 1, 2);
    piece.size = 2;
    piece.file.clear();
    ASSERT_TRUE(store.Put("b", "dir/piece", piece, {}, ETagOf(piece), {}, base::FromUnixMillis(2000)).has_value());
    auto state = store.Export();
    ASSERT_TRUE(state.ok()) << state.error().text();

    Store restored(dir);
    // An error converts to true, so false here means success, and the EXPECT_TRUE checks on Import
    // below mean refusal.
    ASSERT_FALSE(restored.Import(*state));
    EXPECT_TRUE(restored.HasBucket("empty"));
    auto versions = restored.Versions("b", "k");
    ASSERT_EQ(versions.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(versions[i]->id, written[i]->id);
      EXPECT_EQ(versions[i]->etag, written[i]->etag);
      EXPECT_EQ(versions[i]->modified, written[i]->modified);
      EXPECT_EQ(versions[i]->blob.crc64, written[i]->blob.crc64);
      EXPECT_EQ(versions[i]->attrs.content_type, "text/plain");
      EXPECT_EQ(versions[i]->attrs.meta, attrs.meta);
    }
    EXPECT_EQ(fakehttp::BodyText(versions[1]->blob.data.get()), "two");
    EXPECT_EQ(fakehttp::BodyText(restored.Get("b", "dir/piece")->blob.data.get()), "wo");

    // A state naming a file outside the folder, or one that is gone, is refused.
    base::json outside = *state;
    outside["b"]["k"][0]["file"] = "../elsewhere";
    EXPECT_TRUE(Store(dir).Import(outside));
    base::json gone = *state;
    gone["b"]["k"][0]["file"] = "missing.blob";
    EXPECT_TRUE(Store(dir).Import(gone));
    EXPECT_TRUE(Store("").Import(*state)) << "a store in memory has no folder to read";
  }
  std::filesystem::remove_all(dir);
}

TEST_F(FakeZorbTest, GeneratedObjectsReadThroughAPresignedURL) {
  std::string dir = (std::filesystem::temp_directory_path() / ("fake-zorb-" + NewId())).string();
  for (bool on_disk : {false, true}) {
    // Presigned URLs carry the system time.
    Start([&](Options& o) {
      o.http.clock = nullptr;
      if (on_disk) o.dir = dir;
    });
    const uint64_t size = (3u << 20) + 5;
    auto v = fake_->SeedPattern("b", "gen/big.bin", size);
    ASSERT_TRUE(v.ok()) << v.error().text();
    EXPECT_EQ((*v)->blob.size, size);
    std::string url = fake_->Presign("GET", "b", "gen/big.bin");
    // rfind with position 0 tests only the start, so this checks the prefix. What follows scheme
    // and host becomes the request target; the signature is in the URL, so no headers are set for
    // it.
    ASSERT_EQ(url.rfind("http://" + Host() + "/b/gen/big.bin?", 0), 0u) << url;
    fakehttp::ClientRequest req;
    req.target = url.substr(std::string("http://").size() + Host().size());
    auto r = fakehttp::RoundTrip(fake_->port(), req);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->status, 200) << r->body;
    ASSERT_EQ(r->body.size(), size);
    // One flag stops the loop at the first wrong byte and gives one failure instead of one for
    // each of three million bytes.
    bool same = true;
    for (uint64_t i = 0; i < size && same; ++i) same = r->body[i] == Server::PatternByte(i);
    EXPECT_TRUE(same) << "on_disk=" << on_disk;
    fake_.reset();
  }
  std::filesystem::remove_all(dir);
}

TEST_F(FakeZorbTest, TlsWithAVirtualHostName) {
  Start([](Options& o) { o.http.tls = true; });
  // Sign takes the scheme from tls_, so it must be set before the request is signed. The client
  // connects to the loopback port but passes b.zorb.test as the server name, which is the bucket's
  // host name without the port.
  tls_ = true;
  Call put;
  put.method = "PUT";
  put.host = fake_->VirtualHost("b");
  put.path = "/secure.txt";
  put.body = "over tls";
  Signed s = Sign(put);
  auto client = fakehttp::Client::Connect(fake_->port(), true, fake_->ca_pem(), "b.zorb.test");
  ASSERT_TRUE(client.ok()) << client.error().text();
  auto r = (*client)->Send({"PUT", s.target, s.headers, put.body, false});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(fake_->Versions("b", "secure.txt").size(), 1u);
}

TEST_F(FakeZorbTest, TwoInstancesInOneProcess) {
  // Both servers have a bucket b and the same keys, written at the same time, so mixed-up storage
  // would show as two versions or the wrong text. clock2 is declared before the second server and
  // so outlives it. Stopping that server must not disturb the first.
  base::FakeClock clock2{clock_.Now()};
  Options o;
  o.http.clock = &clock2;
  o.credentials = {kPlain};
  o.buckets = {"b"};
  auto second = Server::Start(std::move(o));
  ASSERT_TRUE(second.ok());
  ASSERT_NE((*second)->port(), fake_->port());
  // Both serve at once, each its own objects.
  std::thread other([&] {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE((*second)->Seed("b", "k" + std::to_string(i), "two").ok());
  });
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Put("/b/k" + std::to_string(i), "one").status, 200);
  other.join();
  EXPECT_EQ(fake_->Versions("b", "k3").size(), 1u);
  EXPECT_EQ(Server::Content(*fake_->Versions("b", "k3").back()), "one");
  EXPECT_EQ(Server::Content(*(*second)->Versions("b", "k3").back()), "two");
  (*second)->Stop();
  EXPECT_FALSE(fakehttp::RoundTrip((*second)->port(), {}).ok());
  EXPECT_EQ(Get("/b/k3").body, "one");
}

// A fake-zorb program: its port from the first line of its output.
struct Program {
  // The defaults mean failure: no process, no pipe and port 0, which the test checks before use.
  // in is the write end of the program's standard input; it stays open until the test closes it.
  pid_t pid = -1;
  int in = -1;
  uint16_t port = 0;
};

Program StartProgram(std::vector<std::string> args) {
  int in[2], out[2];
  Program p;
  // Close-on-exec keeps these pipe ends out of the child; dup2 gives it only copies as 0 and 1.
  // Without it the second program would inherit the write end of the first one's input, and
  // closing a.in in the test would not end that input.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return p;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawnattr_t attr;  // a process group of its own, for the teardown check
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child leader of a new group whose id is its own pid, which is what
  // TrackGroup later receives.
  posix_spawnattr_setpgroup(&attr, 0);
  args.insert(args.begin(), FAKE_ZORB_BIN);
  // The pointers refer to the strings in args, so args must not change after this point;
  // posix_spawn needs the closing null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::posix_spawn(&p.pid, argv[0], &actions, &attr, argv.data(), environ) != 0) p.pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  p.in = in[1];
  // The first output line is the port. The parent's copy of the write end is closed by now, so the
  // read also ends if the program exits without printing a line; the port is then 0.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  p.port = uint16_t(base::ParseUint64(line).value_or(0));
  return p;
}

TEST_F(FakeZorbTest, TwoProgramsInParallelStopWithoutLeavingAProcess) {
  Call warm_up;  // the reference signer's pipes are open before the count starts
  warm_up.path = "/b/x";
  Sign(warm_up);
  proc_audit::Audit audit;
  std::string cred = kPlain.access_key + ":" + kPlain.secret;
  Program a = StartProgram({"--bucket", "b", "--credential", cred, "--region", "zorb-local"});
  // This program gets no region, yet Sign uses the fixture's region for both, so its default must
  // be the same zorb-local.
  Program b = StartProgram({"--bucket", "b", "--credential", cred, "--page-limit", "5"});
  ASSERT_GT(a.port, 0);
  ASSERT_GT(b.port, 0);
  audit.TrackGroup(a.pid);
  audit.TrackGroup(b.pid);
  ASSERT_NE(a.port, b.port);
  for (const Program* p : {&a, &b}) {
    // Signed with the real time: the programs run on the system clock.
    Call put;
    put.method = "PUT";
    put.host = "127.0.0.1:" + std::to_string(p->port);
    put.path = "/b/from-test";
    put.body = "program";
    put.time = SigningTime(base::SystemClock().Now());
    Signed s = Sign(put);
    auto r = fakehttp::RoundTrip(p->port, {"PUT", s.target, s.headers, put.body, false});
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 200) << r->body;
  }
  // One stops at the end of its input, the other on SIGTERM.
  ::close(a.in);
  ::kill(b.pid, SIGTERM);
  // WIFEXITED is false for a process killed by a signal, so the second program must handle SIGTERM
  // and exit with 0 itself. Its input is closed only after this wait, so the end of input cannot
  // be what stopped it.
  for (Program* p : {&a, &b}) {
    int status = 0;
    ASSERT_EQ(::waitpid(p->pid, &status, 0), p->pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  ::close(b.in);
  EXPECT_FALSE(fakehttp::RoundTrip(a.port, {}).ok());
  EXPECT_EQ(audit.Leftovers(), "");
}

}  // namespace
}  // namespace fake_zorb
