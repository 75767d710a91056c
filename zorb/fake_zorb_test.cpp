// The client's requests against the fake object storage, which checks
// every signature: what the builder and signer make is accepted, in both
// addressing styles and both signing modes, and its answers read back.
#include <gtest/gtest.h>

#include "testing/fakehttp/client.h"
#include "zorb/client.h"
#include "zorb/fake_world_test.h"

namespace zorb {
namespace {

// Inherits the constructor, so World(true, "tok") selects virtual-host addressing and a session
// token. Each World starts its own fake server, and tests share no stored objects.
struct World : FakeWorld {
  using FakeWorld::FakeWorld;

  // Sends b through the client, with expected as the accepted status; another status comes back as
  // an error instead of a response. The callback captures by reference, so it must not be kept
  // after Call returns.
  base::Result<Response> Call(RequestBuilder& b, std::string_view method, base::Body* body, int expected) {
    return b.Send(base::Context::Background(), method, body, [&](const base::Context& ctx, Request& req) {
      return client->RoundTrip(ctx, req, expected);
    });
  }
};

// A small input type for WithParams. The kFields table ties members to headers; the metadata entry
// has no name because each map key makes a header of its own.
struct Meta {
  std::string content_disposition;
  Metadata meta;
  static constexpr auto kFields = std::to_array<Field<Meta>>({
      {"Content-Disposition", Location::kHeader, &Meta::content_disposition, true},
      {"", Location::kHeaders, &Meta::meta},
  });
};

TEST(AgainstFakeZorb, PutHeadGetInBothStyles) {
  // The space, plus sign and non-ASCII letter must be escaped alike in the URL and in the signed
  // text, or the fake refuses the signature.
  const std::string key = "dir/a b+c \xC3\xA9.txt";
  for (bool virtual_host : {false, true}) {
    // The second round adds a session token, so virtual-host addressing and token signing are
    // tried together.
    World w(virtual_host, virtual_host ? "session-token" : "");
    Meta in;
    in.content_disposition = "attachment; filename=\"\xE6\x8A\xA5.txt\"";
    in.meta = {{"a b", "\xC3\xA9"}};
    RequestBuilder put = w.client->NewBuilder("b-1", key);
    put.WithParams(in);
    base::MemoryBody body("hello");
    auto resp = w.Call(put, "PUT", &body, 200);
    ASSERT_TRUE(resp.ok()) << resp.error().text();
    EXPECT_FALSE(resp->header.Get("X-Zorb-Version-Id").empty());

    RequestBuilder head = w.client->NewBuilder("b-1", key);
    auto h = w.Call(head, "HEAD", nullptr, 200);
    ASSERT_TRUE(h.ok()) << h.error().text();
    EXPECT_EQ(h->header.Get("Content-Type"), "text/plain");
    // These are raw header values, still percent-encoded: the metadata key "a b" arrives as A%20b
    // and the two bytes C3 A9 as %C3%A9. In Content-Disposition the non-ASCII bytes alone are
    // escaped; the space and quotes stay.
    EXPECT_EQ(h->header.Get("X-Zorb-Meta-A%20b"), "%C3%A9");
    EXPECT_EQ(h->header.Get("Content-Disposition"), "attachment; filename=\"%E6%8A%A5.txt\"");

    RequestBuilder get = w.client->NewBuilder("b-1", key);
    auto g = w.Call(get, "GET", nullptr, 200);
    ASSERT_TRUE(g.ok()) << g.error().text();
    EXPECT_EQ(base::ReadUpTo(*g->body, 100).data, "hello");
  }
}

TEST(AgainstFakeZorb, ErrorsCarryTheServiceStatusAndCodes) {
  World w(false);
  RequestBuilder head = w.client->NewBuilder("b-1", "missing");
  auto h = w.Call(head, "HEAD", nullptr, 200);
  ASSERT_FALSE(h.ok());
  auto* hs = base::As<ZorbServerError>(h.error());
  ASSERT_NE(hs, nullptr);
  EXPECT_EQ(hs->status_code(), 404);
  // A HEAD answer has no document to read, so the message is the status text. Only its start is
  // compared, because the request id differs from run to run.
  EXPECT_TRUE(hs->fields().base.message.starts_with(
      "zorb: unexpected status code error: StatusCode=404, ExpectedCodes=[200], RequestID="))
      << hs->fields().base.message;

  RequestBuilder get = w.client->NewBuilder("b-1", "missing");
  auto g = w.Call(get, "GET", nullptr, 200);
  ASSERT_FALSE(g.ok());
  auto* gs = base::As<ZorbServerError>(g.error());
  ASSERT_NE(gs, nullptr);
  EXPECT_EQ(gs->fields().code, "NoSuchKey");
  EXPECT_EQ(gs->fields().ec, "0017-00000001");
  EXPECT_EQ(gs->fields().base.req_id.size(), 32u);
}

TEST(AgainstFakeZorb, RetryIsSignedAfreshAndAccepted) {
  World w(false, "tok");
  w.fake->faults().Add(fake_zorb::ErrorFault("PUT", "k", 503, "ServiceUnavailable", "", 2));
  RequestBuilder put = w.client->NewBuilder("b-1", "k");
  base::MemoryBody body("abc");
  // A failed attempt has already read the body, so it is reset before the next one; otherwise the
  // retry would have no "abc" left to send.
  put.WithRetry([](Request& req) { return req.content->Reset(); }, StatusCodeClassifier());
  auto resp = w.Call(put, "PUT", &body, 200);
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  RequestBuilder get = w.client->NewBuilder("b-1", "k");
  auto g = w.Call(get, "GET", nullptr, 200);
  ASSERT_TRUE(g.ok()) << g.error().text();
  EXPECT_EQ(base::ReadUpTo(*g->body, 100).data, "abc");
}

TEST(AgainstFakeZorb, PresignedURLIsAccepted) {
  World w(false, "tok");
  RequestBuilder put = w.client->NewBuilder("b-1", "p q.bin");
  base::MemoryBody body("presigned");
  ASSERT_TRUE(w.Call(put, "PUT", &body, 200).ok());
  PreSignedURLInput in;
  in.http_method = "GET";
  in.bucket = "b-1";
  in.key = "p q.bin";
  auto url = w.client->PreSignedURL(in);
  ASSERT_TRUE(url.ok());
  std::string prefix = "http://127.0.0.1:" + std::to_string(w.fake->port());
  // The substr below cuts off exactly this prefix, leaving the path and query as the request
  // target.
  ASSERT_TRUE(url->signed_url.starts_with(prefix)) << url->signed_url;
  fakehttp::ClientRequest req;
  req.target = url->signed_url.substr(prefix.size());
  // Sent by a plain HTTP client that adds no signature headers, so the query of the URL must carry
  // the whole authorization.
  auto got = fakehttp::RoundTrip(w.fake->port(), req);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->status, 200) << got->body;
  EXPECT_EQ(got->body, "presigned");
}

}  // namespace
}  // namespace zorb
