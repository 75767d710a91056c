/*
 * Checks how the transport's errors are classified: StatusCode, IsNotFound and
 * IsPreconditionFailed must find the status however deeply an error is wrapped. A table of
 * hand-built chains covers the precedence rules, then a StorageWorld supplies real failures from
 * the fake service, and a last test pins the text of a raw HTTP error.
 */
#include "orvel-drive/client/proxy/transport/transport.h"

#include <gtest/gtest.h>

#include "orvel-drive/client/proxy/transport/raw_http.h"
#include "orvel-drive/client/proxy/transport/transport_world_test.h"
#include "zorb/errors.h"

namespace orveldrive::transport {
namespace {

// Builds an SDK server error that carries just a message and a status; passing 0 gives one whose
// status is unset.
base::Error ServerError(int status) {
  zorb::ZorbServerErrorFields f;
  f.base.message = "zorb: request error";
  f.info.status_code = status;
  return base::MakeError<zorb::ZorbServerError>(std::move(f));
}

TEST(StatusCodeTest, ReadsTheStatusThroughTheChain) {
  struct Case {
    const char* name;
    base::Error err;
    int status;
    bool not_found, precondition;
  };
  // Two rules meet here. A raw HTTP status beats a server error's status in either order: 409
  // beside 500 reads as 409, and 500 beside a raw 404 reads as 404. ErrNotFound counts as not
  // found although its status is 0.
  const Case cases[] = {
      {"no error", {}, 0, false, false},
      {"no status", base::NewError("boom"), 0, false, false},
      {"server 404", ServerError(404), 404, true, false},
      {"server 412 wrapped", base::Errorf("rename: {}", ServerError(412)), 412, false, true},
      {"raw 404 wrapped", base::Errorf("read: {}", NewZorbHTTPError(404, "r-1", "404 Not Found")), 404, true, false},
      {"raw status wins over the server error it wraps",
       base::WrapWithText("x", {NewZorbHTTPError(409, "", "busy"), ServerError(500)}), 409, false, false},
      {"raw status deeper than a server error",
       base::WrapWithText("x", {ServerError(500), NewZorbHTTPError(404, "", "gone")}), 404, true, false},
      {"a server error on top keeps its own status",
       base::MakeError<zorb::ZorbServerError>([] {
         zorb::ZorbServerErrorFields f;
         f.info.status_code = 503;
         return f;
       }()),
       503, false, false},
      {"sentinel", base::Errorf("lookup: {}", ErrNotFound), 0, true, false},
      {"server without status", ServerError(0), 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatusCode(c.err), c.status);
    EXPECT_EQ(IsNotFound(c.err), c.not_found);
    EXPECT_EQ(IsPreconditionFailed(c.err), c.precondition);
  }
}

// A key that was never stored must come back as 404 from both GET and HEAD.
TEST(StatusCodeTest, ServiceAnswersAreRead) {
  StorageWorld w;
  auto get = w.transport->GetObject(Bg(), w.cred, "missing", {});
  ASSERT_FALSE(get.ok());
  EXPECT_EQ(StatusCode(get.error()), 404);
  EXPECT_TRUE(IsNotFound(get.error()));
  auto head = w.transport->HeadObject(Bg(), w.cred, "missing", {});
  ASSERT_FALSE(head.ok());
  EXPECT_TRUE(IsNotFound(head.error()));
}

// The request id stays reachable through the typed error, so callers can log it without it showing
// up in the message.
TEST(RawHTTPErrorTest, TextKeepsTheRequestIdOut) {
  base::Error err = NewZorbHTTPError(404, "req-9", "404 Not Found");
  EXPECT_EQ(err.text(), "zorb raw http: 404 404 Not Found");
  const auto* e = base::As<ZorbHTTPError>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->RequestID(), "req-9");
}

}  // namespace
}  // namespace orveldrive::transport
