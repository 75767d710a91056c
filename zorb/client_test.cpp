/*
 * Checks client construction, the name and content type rules, and the sharing of one client
 * between threads. The table-driven tests run rows of input and expected result through the free
 * functions or `NewClientV2`. The `Client` tests put a `ScriptedTransport` in place of the default
 * one and read its counters to see what reached it. `Creds` supplies the key pair wherever a
 * signer, and with it a region, is required.
 */
#include "zorb/client.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "testing/fake_zorb_transport/scripted_transport.h"

namespace zorb {
namespace {

std::shared_ptr<const Credentials> Creds() {
  return std::make_shared<StaticCredentials>(Credential{"ak", "sk", ""});
}

TEST(NewClientV2, Endpoints) {
  // The expected values below come from this row; the assertion stops the test if the table is
  // reordered.
  const RegionEndpoints& sh = RegionTable()[2];
  ASSERT_EQ(sh.region, "cn-shanghai");
  struct Case {
    std::string endpoint;
    std::string scheme, host;
    URLMode mode;
    std::string region;  // with credentials and no region option
  } cases[] = {
      {"http://10.0.0.5:9000", "http", "10.0.0.5:9000", URLMode::kPath, ""},
      {"10.0.0.5", "https", "10.0.0.5", URLMode::kPath, ""},
      {"http://[::1]:9000", "http", "[::1]:9000", URLMode::kPath, ""},
      {"::1", "https", "::1", URLMode::kPath, ""},
      {"https://storage.example.test", "https", "storage.example.test", URLMode::kVirtualHost, ""},
      {"storage.example.test:8443", "https", "storage.example.test:8443", URLMode::kVirtualHost, ""},
      {"http://intranet.example.test", "http", "intranet.example.test", URLMode::kVirtualHost, ""},
      {std::string(sh.endpoint), "https", std::string(sh.endpoint), URLMode::kVirtualHost, "cn-shanghai"},
      {"https://" + std::string(sh.endpoint), "https", std::string(sh.endpoint), URLMode::kVirtualHost,
       "cn-shanghai"},
      // The region is looked up with the port: none found.
      {std::string(sh.endpoint) + ":443", "https", std::string(sh.endpoint) + ":443", URLMode::kVirtualHost, ""},
  };
  // Each row is checked twice: the split alone, then a client built from the same endpoint.
  for (const Case& c : cases) {
    SchemeHost got = SplitEndpoint(c.endpoint);
    EXPECT_EQ(got.scheme, c.scheme) << c.endpoint;
    EXPECT_EQ(got.host, c.host) << c.endpoint;
    EXPECT_EQ(got.mode, c.mode) << c.endpoint;
    auto client = NewClientV2(c.endpoint, {WithCredentials(Creds())});
    // An empty region in a row stands for "none can be derived": with credentials the construction
    // must fail, without them it must succeed and leave the region empty.
    if (c.region.empty()) {
      ASSERT_FALSE(client.ok()) << c.endpoint;
      EXPECT_EQ(client.error().text(), "zorb: request error:  Message=zorb: missing Region option, RequestID=, EC=");
      auto unsigned_client = NewClientV2(c.endpoint);
      ASSERT_TRUE(unsigned_client.ok()) << c.endpoint;
      EXPECT_EQ((*unsigned_client)->config().region, "");
    } else {
      ASSERT_TRUE(client.ok()) << c.endpoint;
      EXPECT_EQ((*client)->config().region, c.region);
      EXPECT_EQ((*client)->control_endpoint(), sh.control_endpoint);
    }
  }
}

TEST(NewClientV2, RefusesS3CompatibleEndpoints) {
  int refused = 0;
  for (const RegionEndpoints& r : RegionTable()) {
    for (std::string_view name : {r.s3_endpoint, r.s3_internal_endpoint}) {
      for (std::string prefix : {"", "https://", "http://", "bucket."}) {
        // Region and credentials are valid here, so a failure can only come from the endpoint
        // itself.
        auto c = NewClientV2(prefix + std::string(name), {WithRegion("cn-beijing"), WithCredentials(Creds())});
        ASSERT_FALSE(c.ok()) << name;
        EXPECT_TRUE(base::Is(c.error(), InvalidS3Endpoint));
        ++refused;
      }
      // A port after the name: not a suffix, accepted.
      EXPECT_TRUE(NewClientV2(std::string(name) + ":443", {WithRegion("cn-beijing")}).ok());
    }
  }
  // Five regions with two names and four prefixes each make 40. The count guards against a loop
  // that passes because it ran over nothing.
  EXPECT_EQ(refused, 5 * 2 * 4);
  EXPECT_EQ(InvalidS3Endpoint.text(),
            "zorb: request error:  Message=do not support s3 endpoint, please use zorb endpoint, RequestID=, EC=");
}

// "zorb-local" is in no table row, yet it is enough to make a signer; only the control endpoint
// stays empty.
TEST(NewClientV2, RegionOptionAndDefaults) {
  auto c = NewClientV2("http://127.0.0.1:9000", {WithRegion("zorb-local"), WithCredentials(Creds())});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->config().region, "zorb-local");
  EXPECT_EQ((*c)->control_endpoint(), "");
  const TransportConfig& t = (*c)->config().transport;
  EXPECT_EQ(t.max_idle_conns_per_host, 1024);
  EXPECT_EQ(t.dns_cache_time, std::chrono::seconds(900));
  // The setting is an optional, so this holds only if it has a value and that value is 100.
  EXPECT_EQ(t.high_latency_log_threshold, 100);
  // Three waits, each double the one before, compared before any jitter is applied.
  std::vector<base::Duration> want = {std::chrono::milliseconds(100), std::chrono::milliseconds(200),
                                      std::chrono::milliseconds(400)};
  EXPECT_EQ((*c)->retryer().backoff(), want);
  EXPECT_EQ((*c)->retryer().jitter(), 0.25);
  EXPECT_EQ(SupportedRegion().size(), 5u);
  // The map is a fresh copy, so indexing it changes nothing shared. A missing name would yield an
  // empty string and fail the comparison.
  EXPECT_EQ(SupportedRegion()["ap-southeast-1"], RegionTable()[4].endpoint);
}

TEST(UserAgent, NamesTheBuildTarget) {
  std::string ua = DefaultUserAgent();
  EXPECT_TRUE(ua.starts_with(std::string(kUserAgentProduct) + "/v2.9.6 (")) << ua;
#if defined(__x86_64__)
  // The system name is spelled out as linux, so on these two CPUs the test expects a Linux build.
  EXPECT_NE(ua.find("(linux/amd64;"), std::string::npos) << ua;
#elif defined(__aarch64__)
  EXPECT_NE(ua.find("(linux/arm64;"), std::string::npos) << ua;
#endif
  EXPECT_TRUE(ua.ends_with(")"));
  // No credentials are given, so a host outside the region table is accepted.
  auto c = NewClientV2("h.test");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->user_agent(), ua);
}

TEST(Names, BucketAndKeyChecks) {
  struct Case {
    std::string bucket;
    bool custom;
    base::Error want;
  } cases[] = {
      {"ab", false, InvalidBucketNameLength},
      {std::string(64, 'a'), false, InvalidBucketNameLength},
      {"Bucket1", false, InvalidBucketNameCharacter},
      {"b\xC3\xA9t", false, InvalidBucketNameCharacter},
      {"a_b", false, InvalidBucketNameCharacter},
      {"-bucket", false, InvalidBucketNameStartingOrEnding},
      {"bucket-", false, InvalidBucketNameStartingOrEnding},
      {"a-b", false, {}},
      {std::string(63, 'a'), false, {}},
      {"ab", true, {}},
      {"Bucket_1", true, {}},
  };
  // Rows break one rule at a time where they can. The name with \xC3\xA9 is four bytes long,
  // passes the length check and fails at its third rule-breaking candidate, the first byte above
  // ASCII. The last two rows repeat bad names that a custom domain lets through.
  for (const Case& c : cases) EXPECT_EQ(IsValidBucketName(c.bucket, c.custom), c.want) << c.bucket;
  EXPECT_EQ(IsValidNames("a-b", "", false), InvalidObjectNameLength);
  EXPECT_EQ(InvalidObjectNameLength.text(),
            "zorb: request error:  Message=invalid object name, the length must be [1, 696], RequestID=, EC=");
  EXPECT_TRUE(IsValidNames("a-b", std::string(2000, 'k'), false).ok());
  // The main key is valid and the empty one comes second, so the loop has to look past the first
  // further key.
  std::vector<std::string> further = {"x", ""};
  EXPECT_EQ(IsValidNames("a-b", "k", false, further), InvalidObjectNameLength);
  // The key is fine here, which shows that the bucket's error is passed on unchanged.
  EXPECT_EQ(IsValidNames("ab", "k", false), InvalidBucketNameLength);
}

TEST(ContentType, FromTheKeysExtension) {
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {
      {"", ""},
      {"x.json", "application/json"},
      {"x.md", "binary/octet-stream"},
      {"dir.d/file", "binary/octet-stream"},
      {"a.b/readme", "binary/octet-stream"},
      {"a/b.tar.gz", "application/gzip"},
      {"photo.JPG", "binary/octet-stream"},
      {"photo.jpg", "image/jpeg"},
      {"noext", "binary/octet-stream"},
      {"v.ts", "video/MP2T"},
      {"s.php", "#application/x-httpd-php"},
      {"n.nokia-op-logo", "image/vnd.nok-oplogo-color"},
      {"old.x-gzip", "application/x-gzip"},
      {"d.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"b.bmp", "image/x-ms-bmp"},
      {"k.key", "application/pgp-keys"},
      {"m.m4a", "audio/mpeg"},
      {"t.t", "application/x-troff"},
      {"z.z", "application/x-compress"},
      {"dot.", "binary/octet-stream"},
      {"f.pcf.Z", "binary/octet-stream"},  // "Z" alone is not listed; "pcf.Z" can never match
  };
  // The pairs to watch are "photo.JPG" and "photo.jpg", which show that case counts, and
  // "dir.d/file" and "a.b/readme", where the dot lies in a directory name.
  for (const Case& c : cases) EXPECT_EQ(ContentType(c.key), c.want) << c.key;
}

TEST(ContentType, TableHas821DistinctRows) {
  auto table = ContentTypeTable();
  EXPECT_EQ(table.size(), 821u);
  // Extensions must be unique because the lookup map drops a repeated one without notice; here the
  // failed insert names it.
  std::set<std::string_view> seen;
  for (const auto& [ext, type] : table) {
    EXPECT_TRUE(seen.insert(ext).second) << ext;
    EXPECT_FALSE(type.empty()) << ext;
  }
  // The first and last rows are pinned because the table's order is part of what
  // `ContentTypeTable` promises.
  EXPECT_EQ(table.front().first, "3gp");
  EXPECT_EQ(table.back().first, "zac");
}

TEST(Client, CloseIsHarmlessAndRepeatable) {
  auto transport = std::make_shared<fake_zorb_transport::ScriptedTransport>();
  // Without credentials no region is needed and the requests below go out unsigned.
  auto c = NewClientV2("http://127.0.0.1:1", {WithTransport(transport)});
  ASSERT_TRUE(c.ok());
  (*c)->Close();
  (*c)->Close();
  // Two closes counted for two calls: the second is passed on as well, not swallowed.
  EXPECT_EQ(transport->idle_closes(), 2);
  // Built and sent after both closes, to show that a closed client still works.
  Request req = (*c)->NewBuilder("b-1", "k").Build("GET", nullptr);
  auto resp = (*c)->RoundTrip(base::Context::Background(), req, 200);
  EXPECT_TRUE(resp.ok());
  EXPECT_EQ(transport->sent().size(), 1u);
}

// One client serves many tasks at once: builders made, signed and sent
// in parallel (and Close in between) give the same signatures as alone.
TEST(Client, ConcurrentRequestsShareOneClient) {
  // A signature depends on the signing time. Nothing moves this clock during the test, so the same
  // request must give the same signature in any thread. It is declared before the client, which
  // holds a pointer to it, and so is destroyed after it.
  base::FakeClock clock;
  auto transport = std::make_shared<fake_zorb_transport::ScriptedTransport>();
  auto c = NewClientV2("http://127.0.0.1:1", {WithRegion("zorb-local"), WithCredentials(Creds()),
                                              WithTransport(transport), WithClock(&clock)});
  ASSERT_TRUE(c.ok());
  ClientV2& client = **c;
  // Builds and signs but sends nothing. The index goes into the key, so a mix-up between
  // concurrent builders would show as a different signature.
  auto sign = [&](int i) {
    return client.NewBuilder("b-1", "dir/k" + std::to_string(i) + ".txt").Build("PUT", nullptr).header.Get("Authorization");
  };
  std::vector<std::string> want;
  // Filled on one thread before the others start and only read afterwards, so it needs no lock.
  for (int i = 0; i < 40; ++i) want.push_back(sign(i));
  std::vector<std::thread> threads;
  // Six threads may add to this at once, so it has to be atomic.
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        if (sign(i) != want[i]) ++mismatches;
        Request req = client.NewBuilder("b-1", "k").Build("GET", nullptr);
        (void)client.RoundTrip(base::Context::Background(), req, 200);
        // Only thread 0 closes, at i = 0, 10, 20 and 30, while the other threads go on building
        // and sending.
        if (t == 0 && i % 10 == 0) client.Close();
      }
    });
  }
  // Joining comes before the checks, so the counters are final and no thread still uses the client
  // or the locals captured by reference.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  // Only `RoundTrip` reaches the transport, once per pass, which makes 240; the calls to `sign`
  // add none.
  EXPECT_EQ(transport->sent().size(), 6u * 40u);
}

}  // namespace
}  // namespace zorb
