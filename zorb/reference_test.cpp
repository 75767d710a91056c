// The signer against the reference signer (botocore's version-4 signers
// with this scheme's changes) on the same generated requests.
#include <gtest/gtest.h>

#include <random>

#include "testing/fake_zorb/reference.h"
#include "zorb/signer.h"

namespace zorb {
namespace {

// One case in two shapes. The signer under test gets req, cred, extra and time, and the reference
// gets ref, filled from the same values, so a mismatch comes from the signing and not from the
// input.
struct Generated {
  fake_zorb::ReferenceRequest ref;
  Request req;
  Credential cred;
  std::map<std::string, std::string> extra;
  base::Time time;
};

// Draws one case from rng. The draws are taken in sequence from one generator, so adding, removing
// or moving one changes the rest of this case and the cases after it.
Generated Generate(std::mt19937& rng) {
  auto pick = [&](const auto& list) { return list[std::uniform_int_distribution<size_t>(0, std::size(list) - 1)(rng)]; };
  // Draws 0 to 99, so chance(35) is true for 0 to 34, that is 35 draws in 100.
  auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
  static const char* const methods[] = {"GET", "PUT", "HEAD", "DELETE", "POST"};
  static const char* const hosts[] = {"b.zorb.test:9000", "127.0.0.1:9000", "zorb.test", "[::1]:8443"};
  static const char* const key_pieces[] = {"a", "B", "dir/", "a b", "+", "x+y", "\xC3\xA9", "\xE6\x8A\xA5",
                                           ".txt", "~", "-_", "%", "=", "(1)", "&", "  "};
  static const char* const query_names[] = {"Zeta", "versionId", "prefix", "X-Custom", "a", "B-2", "max-keys",
                                            "continuation-token", "uploadId", "partNumber", "response-content-type"};
  static const char* const query_values[] = {"", "1", "a/b", "v 1/2", "x+y", "\xC3\xA9/\xE6\x8A\xA5", "a=b&c",
                                             "~ok", "text/plain; charset=utf-8"};
  static const char* const header_names[] = {"Content-Type",     "X-Zorb-Meta-Note", "x-zorb-meta-Author",
                                             "X-Zorb-Forbid-Overwrite", "User-Agent", "Range", "If-Match",
                                             "X-Zorb-If-Match",  "Cache-Control", "X-Zorb-Storage-Class"};
  // Runs of blanks, tabs and leading white space are here because both signers must normalize them
  // alike before hashing.
  static const char* const header_values[] = {"text/plain", "  a   b  ", "a\t\tb", "x \t y\tz", "true",
                                              "bytes=0-9", "\"etag\"", "t/1 (linux)", "%C3%A9", "\tlead"};
  Generated g;
  g.time = base::Time(std::chrono::seconds(std::uniform_int_distribution<int64_t>(1'600'000'000, 1'900'000'000)(rng)));
  // The elements of a braced list are evaluated left to right, which keeps the order of these
  // draws fixed. An empty token stands for a credential without one.
  g.cred = {"AK" + std::to_string(rng() % 1000), "secret/" + std::to_string(rng()), chance(50) ? "tok+en/" + std::to_string(rng() % 100) : ""};
  bool query_mode = chance(35);
  std::string path = "/";
  int n = std::uniform_int_distribution<int>(0, 6)(rng);
  for (int i = 0; i < n; ++i) path += pick(key_pieces);
  std::string host = pick(hosts);
  g.req.method = pick(methods);
  g.req.host = host;
  g.req.path = path;
  int nq = std::uniform_int_distribution<int>(0, 4)(rng);
  // A name drawn twice is skipped without drawing a value, so nq is an upper bound and each name
  // ends up with one value.
  for (int i = 0; i < nq; ++i) {
    std::string name = pick(query_names);
    if (g.req.query.count(name)) continue;
    g.req.query[name] = {pick(query_values)};
  }
  int nh = std::uniform_int_distribution<int>(0, 5)(rng);
  for (int i = 0; i < nh; ++i) g.req.header.Set(pick(header_names), pick(header_values));
  if (chance(20)) g.req.header.Set("X-Zorb-Content-Sha256", base::Sha256Hex(std::to_string(rng())));
  // Extra headers exist only in query mode, as SignHeader has no parameter for them. Content-Type
  // may then be both here and in the request's own headers.
  if (query_mode && chance(50)) g.extra = {{"Content-Type", "text/plain"}, {"X-Extra", " e  1 "}};

  fake_zorb::ReferenceRequest& r = g.ref;
  r.mode = query_mode ? "query" : "header";
  r.method = g.req.method;
  r.host = host;
  r.path = path;
  // Each name was given exactly one value above, so front() exists and loses nothing.
  for (const auto& [name, values] : g.req.query) r.query.emplace_back(name, values.front());
  for (const auto& [name, values] : g.req.header.All()) r.headers.emplace_back(name, values.front());
  r.access_key = g.cred.access_key_id;
  r.secret = g.cred.access_key_secret;
  r.token = g.cred.security_token;
  r.region = "zorb-local";
  r.time = fake_zorb::SigningTime(g.time);
  // Drawn in header mode too, though only the query branch of the test reads it.
  r.expires = std::uniform_int_distribution<int64_t>(1, 604800)(rng);
  for (const auto& [name, value] : g.extra) r.extra_headers.emplace_back(name, value);
  return g;
}

TEST(SignV4Reference, GeneratedRequestsMatchTheReference) {
  // The fixed seed makes a failing case number point to the same case on the next run.
  std::mt19937 rng(20261215);
  int header_mode = 0, with_token = 0;
  for (int i = 0; i < 300; ++i) {
    Generated g = Generate(rng);
    // The signer reads its time from this clock, so it must stand at the time that also went into
    // ref.
    base::FakeClock clock(g.time);
    SignV4 signer(std::make_shared<StaticCredentials>(g.cred), g.ref.region, &clock);
    SignedParts ours;
    if (g.ref.mode == "header") {
      signer.SignHeader(g.req, &ours);
      ++header_mode;
    } else {
      signer.SignQueryWithHeader(g.req, std::chrono::seconds(g.ref.expires), g.extra, &ours);
    }
    with_token += !g.cred.security_token.empty();
    auto ref = fake_zorb::ReferenceSigner::Shared().Sign(g.ref);
    ASSERT_TRUE(ref.ok()) << ref.error().text();
    // Compared in the order in which one is derived from the other. The first assertion to fail
    // names the earliest stage that differs, where the signature alone would only show that
    // something does.
    ASSERT_EQ(ours.canonical_request, ref->canonical_request) << "request " << i << " (" << g.ref.mode << ")";
    ASSERT_EQ(ours.string_to_sign, ref->string_to_sign) << "request " << i;
    ASSERT_EQ(ours.signature, ref->signature) << "request " << i;
  }
  // Both modes and both credential forms were covered.
  EXPECT_GT(header_mode, 100);
  EXPECT_LT(header_mode, 250);
  EXPECT_GT(with_token, 100);
  EXPECT_LT(with_token, 200);
}

}  // namespace
}  // namespace zorb
