/*
 * Signatures are checked against fixed expected values, with the canonical request compared first
 * so that a mismatch shows which part of the text differs. The fake clock is set to one known
 * moment, which makes every date, scope and signature repeatable. Header mode and query mode are
 * covered separately, then the encoding of single bytes, and last the order of parameters and the
 * effect of a moving clock.
 */
#include "zorb/signer.h"

#include <gtest/gtest.h>

#include "base/crypto.h"

namespace zorb {
namespace {

const base::Time kTime = base::Time(std::chrono::seconds(1735787045));  // 20250102T030405Z
// The payload line expected when a request carries no content hash.
const std::string kEmpty = base::Sha256Hex("");

// The signer keeps a reference to the clock, so the caller's clock must outlive the returned
// object.
SignV4 MakeSignV4(base::FakeClock& clock, Credential cred, std::string region) {
  return SignV4(std::make_shared<StaticCredentials>(std::move(cred)), std::move(region), &clock);
}

// Canonical forms written out by hand, signatures worked out with nothing
// but hmac and hashlib.
TEST(SignV4, HeaderModeKnownAnswer) {
  base::FakeClock clock(kTime);
  SignV4 s = MakeSignV4(clock, {"AKID", "wJalrXUtnFEMI", ""}, "cn-test-1");
  Request r;
  r.method = "GET";
  r.host = "127.0.0.1:9000";
  r.path = "/b/dir/a b+c.txt";
  // Values hold a blank and a slash: in a query both are escaped, while the slashes of the path
  // above stay.
  r.query = {{"versionId", {"v 1/2"}}, {"Zeta", {"1"}}};
  r.header.Set("Content-Type", "text/plain");
  // This header and Range are set to show that they stay out of the canonical request.
  r.header.Set("User-Agent", "t/1");
  r.header.Set("Range", "bytes=0-9");
  SignedParts parts;
  base::Header h = s.SignHeader(r, &parts);
  EXPECT_EQ(parts.canonical_request,
            "GET\n"
            "/b/dir/a%20b%2Bc.txt\n"
            "Zeta=1&versionId=v%201%2F2\n"
            "content-type:text/plain\n"
            "host:127.0.0.1:9000\n"
            "x-zorb-date:20250102T030405Z\n"
            "\n"
            "content-type;host;x-zorb-date\n" +
                kEmpty);
  EXPECT_EQ(parts.string_to_sign, "ZORB4-HMAC-SHA256\n20250102T030405Z\n20250102/cn-test-1/zorb/request\n" +
                                      base::Sha256Hex(parts.canonical_request));
  const std::string sig = "cdde61cd42299cb9baee408ae664730d10747d6881b368eebb7113aa7c9eb26d";
  EXPECT_EQ(parts.signature, sig);
  EXPECT_EQ(h.Get("Authorization"), "ZORB4-HMAC-SHA256 Credential=AKID/20250102/cn-test-1/zorb/request,"
                                    "SignedHeaders=content-type;host;x-zorb-date,Signature=" + sig);
  EXPECT_EQ(h.Get("X-Zorb-Date"), "20250102T030405Z");
  EXPECT_FALSE(h.Has("X-Zorb-Security-Token"));
  // Only Authorization and X-Zorb-Date come back; the signer returns the headers to add, not a
  // copy of the request's.
  EXPECT_EQ(h.All().size(), 2u);
}

TEST(SignV4, TokenEmptyPathAndWhiteSpaceRuns) {
  base::FakeClock clock(kTime);
  SignV4 s = MakeSignV4(clock, {"ak", "sk", "tok"}, "r1");
  Request r;
  r.method = "PUT";
  r.host = "h.test";
  // The empty path must appear as "/" in the canonical request, followed by an empty query line.
  r.path = "";
  // Leading and trailing white space goes and each inner run, tabs included, shrinks to one blank:
  // "x y z".
  r.header.Set("X-Zorb-Meta-A", " x  \t y\t\tz ");
  // None of this header and the next three may be signed; the retry count in particular changes
  // between attempts.
  r.header.Set("Content-Length", "5000");
  r.header.Set("X-Sdk-Retry-Count", "attempt=1; max=3");
  r.header.Set("Authorization", "old");
  r.header.Set("Expect", "100-continue");
  base::MemoryBody body(std::string(5000, 'x'));
  r.content = &body;  // the payload line stays the hash of nothing
  SignedParts parts;
  base::Header h = s.SignHeader(r, &parts);
  EXPECT_EQ(parts.canonical_request,
            "PUT\n/\n\n"
            "host:h.test\n"
            "x-zorb-date:20250102T030405Z\n"
            "x-zorb-meta-a:x y z\n"
            "x-zorb-security-token:tok\n"
            "\n"
            "host;x-zorb-date;x-zorb-meta-a;x-zorb-security-token\n" +
                kEmpty);
  EXPECT_EQ(parts.signature, "403578faf1182e4a8f60cb050613457bc576e1926c3ebc1ca4ceb66e9e2763c8");
  EXPECT_EQ(h.Get("X-Zorb-Security-Token"), "tok");
  // A sent content hash is the payload line.
  r.header.Set("X-Zorb-Content-Sha256", "abc");
  // The same parts object is overwritten. The new header is signed for its prefix, sorting ahead
  // of x-zorb-date, and its value also ends the text.
  s.SignHeader(r, &parts);
  EXPECT_TRUE(parts.canonical_request.ends_with("x-zorb-content-sha256;x-zorb-date;x-zorb-meta-a;"
                                                "x-zorb-security-token\nabc"))
      << parts.canonical_request;
}

TEST(SignV4, QueryModeKnownAnswer) {
  base::FakeClock clock(kTime);
  SignV4 s = MakeSignV4(clock, {"ak", "sk", ""}, "r1");
  Request r;
  r.method = "GET";
  r.host = "b.h.test";
  r.path = "/k";
  r.header.Set("Content-Type", "text/plain");  // not signed in query mode
  r.header.Set("User-Agent", "ua");
  SignedParts parts;
  // With no extra headers, only host is signed, and the missing content hash turns into the
  // UNSIGNED-PAYLOAD line.
  Query q = s.SignQueryWithHeader(r, std::chrono::seconds(3600), {}, &parts);
  EXPECT_EQ(parts.canonical_request,
            "GET\n/k\n"
            "X-Zorb-Algorithm=ZORB4-HMAC-SHA256&X-Zorb-Credential=ak%2F20250102%2Fr1%2Fzorb%2Frequest&"
            "X-Zorb-Date=20250102T030405Z&X-Zorb-Expires=3600&X-Zorb-SignedHeaders=host\n"
            "host:b.h.test\n\nhost\nUNSIGNED-PAYLOAD");
  EXPECT_EQ(parts.signature, "16670ab9fa4811bb1c1dbedfd01cbf2de857925287b851f98088a4840482cb7a");
  EXPECT_EQ(q.at("X-Zorb-Signature"), std::vector<std::string>{parts.signature});
  EXPECT_EQ(q.count("X-Zorb-Security-Token"), 0u);
  // Algorithm, credential, date, expiry, signed headers and signature; a token would make it
  // seven.
  EXPECT_EQ(q.size(), 6u);
  // Extra headers are signed (content-type too), the token is a parameter.
  SignV4 with_token = MakeSignV4(clock, {"ak", "sk", "tok"}, "r1");
  // The request's own Content-Type is passed over in query mode, so the one signed here comes from
  // the extra map and appears once.
  Query q2 = with_token.SignQueryWithHeader(r, std::chrono::seconds(300), {{"Content-Type", "text/plain"}}, &parts);
  EXPECT_EQ(q2.at("X-Zorb-SignedHeaders"), std::vector<std::string>{"content-type;host"});
  EXPECT_EQ(q2.at("X-Zorb-Security-Token"), std::vector<std::string>{"tok"});
  EXPECT_EQ(q2.at("X-Zorb-Expires"), std::vector<std::string>{"300"});
  EXPECT_NE(parts.canonical_request.find("content-type:text/plain\nhost:b.h.test\n"), std::string::npos);
}

TEST(URIEncode, Table) {
  struct Case {
    const char* in;
    bool slash;
    const char* want;
  } cases[] = {
      {"a b+c", false, "a%20b%2Bc"},
      {"a/b", false, "a/b"},
      {"a/b", true, "a%2Fb"},
      {"-_.~AZaz09", true, "-_.~AZaz09"},
      {"\xC3\xA9*", true, "%C3%A9%2A"},
      {"", true, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(URIEncode(c.in, c.slash), c.want) << c.in;
}

TEST(SignV4, CapitalsSortBeforeSmallLettersAndTheClockMoves) {
  base::FakeClock clock(kTime);
  SignV4 s = MakeSignV4(clock, {"ak", "sk", ""}, "r1");
  Request r;
  r.method = "GET";
  r.host = "h";
  r.path = "/";
  // "Z" is byte 0x5A and "a" is 0x61, so Z comes first; an order that ignored case would put it
  // last.
  r.query = {{"a", {"1"}}, {"Z", {"2"}}};
  SignedParts first;
  s.SignHeader(r, &first);
  EXPECT_NE(first.canonical_request.find("\nZ=2&a=1\n"), std::string::npos);
  // One second is enough to change the signature, as the full time is part of the string to sign.
  // It also shows that the signer reads the clock at each call.
  clock.Advance(std::chrono::seconds(1));
  SignedParts second;
  base::Header h = s.SignHeader(r, &second);
  EXPECT_EQ(h.Get("X-Zorb-Date"), "20250102T030406Z");
  EXPECT_NE(first.signature, second.signature);
}

}  // namespace
}  // namespace zorb
