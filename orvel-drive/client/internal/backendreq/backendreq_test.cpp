/*
 * Checks the request headers, the log id format, the suffix texts and the integer decoding. The
 * routing test goes from a file on disk through desktopconfig into the process-wide store and on
 * to a request; the others call the functions directly, with a fake clock where the time shows in
 * the result.
 */
#include "orvel-drive/client/internal/backendreq/backendreq.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "orvel-drive/client/internal/desktopconfig/desktopconfig.h"

namespace orveldrive::backendreq {
namespace {

namespace fs = std::filesystem;

bool AllDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  // An empty string does not count as digits.
  return !s.empty();
}

// Clears the process-wide headers after the test, so that they do not leak into later ones.
class RoutingTest : public ::testing::Test {
 protected:
  void TearDown() override { SetRoutingHeaders(std::nullopt); }
};

TEST_F(RoutingTest, HeadersFromEnvJsonReplaceRequestValues) {
  // The process id keeps test processes running at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("backendreq_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // loaded.
  std::ofstream(dir / "env.json") << R"({"headers":{"X-KELVO-ENV":"boe_x","x-use-ppe":"1","accept":"no"}})";
  auto loaded = desktopconfig::LoadHeaders(dir.string());
  fs::remove_all(dir);
  ASSERT_TRUE(loaded);
  SetRoutingHeaders(*loaded);

  base::Header req;
  req.Add("x-kelvo-env", "from-caller");
  // A second value in another spelling: both must give way to the single routing value.
  req.Add("X-Kelvo-Env", "second");
  req.Set("Content-Type", "application/json");
  req.Set("x-kelvo-logid", "old");
  std::string id = AttachLogID(req);
  EXPECT_EQ(req.Values("X-Kelvo-Env"), std::vector<std::string>{"boe_x"});
  EXPECT_EQ(req.Get("X-Use-Ppe"), "1");
  EXPECT_EQ(req.Get("Accept"), "");  // not a routing header
  EXPECT_EQ(req.Get("content-type"), "application/json");
  EXPECT_EQ(req.Values("X-Kelvo-Logid"), std::vector<std::string>{id});

  // The store holds a copy; clearing it stops the headers.
  SetRoutingHeaders(std::nullopt);
  base::Header plain;
  AttachLogID(plain);
  EXPECT_EQ(plain.Get("X-Kelvo-Env"), "");
  // The one header left is the log id.
  EXPECT_EQ(plain.All().size(), 1u);
}

TEST(LogID, Format) {
  base::FakeClock clock(base::Time(std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(5)));
  std::string a = NewLogID(clock);
  std::string b = NewLogID(clock);
  // 14 time digits plus 20 random ones; the fallback form would have 23.
  ASSERT_EQ(a.size(), 34u);
  EXPECT_EQ(a.substr(0, 14), "20231114221320");  // UTC
  EXPECT_EQ(b.substr(0, 14), a.substr(0, 14));
  EXPECT_TRUE(AllDigits(a));
  EXPECT_TRUE(AllDigits(b));
  // The clock stands still, so the difference can come only from the random part.
  EXPECT_NE(a.substr(14), b.substr(14));
}

TEST(ResponseLogID, FallsBackToSentID) {
  base::Header resp;
  EXPECT_EQ(ResponseLogID(nullptr, "sent"), "sent");
  EXPECT_EQ(ResponseLogID(&resp, "sent"), "sent");
  // A header that is present but empty counts as missing.
  resp.Set("X-Kelvo-Logid", "");
  EXPECT_EQ(ResponseLogID(&resp, "sent"), "sent");
  resp.Set("x-kelvo-logid", "server-id");
  EXPECT_EQ(ResponseLogID(&resp, "sent"), "server-id");
}

TEST(Suffixes, Texts) {
  EXPECT_EQ(LogIDSuffix(""), "");
  EXPECT_EQ(LogIDSuffix("abc"), " logid=abc");
  EXPECT_EQ(BodySuffix(""), "");
  EXPECT_EQ(BodySuffix("hello"), ": response_body_bytes=5");
  EXPECT_EQ(RequestBodySuffix(""), "");
  EXPECT_EQ(RequestBodySuffix("{}"), " req_body_bytes=2");
}

TEST(JSONInt64, Table) {
  struct Case {
    const char* raw;
    bool ok;
    FlexInt64 want;
  } cases[] = {
      {R"("123")", true, {123, true}},
      {"123", true, {123, true}},
      {R"("-42")", true, {-42, true}},
      {R"("+7")", true, {7, true}},
      {"-9223372036854775808", true, {INT64_MIN, true}},
      {R"("9223372036854775807")", true, {INT64_MAX, true}},
      {"null", true, {0, false}},
      {R"("")", true, {0, false}},
      {R"("12a")", false, {}},
      {R"(" 12")", false, {}},
      {R"("9223372036854775808")", false, {}},
      {"9223372036854775808", false, {}},
      {"1.5", false, {}},
      {"1e3", false, {}},
      {"true", false, {}},
      {"[1]", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto got = JSONInt64(c.raw);
    // Stops at the first mismatch, so a failed result is not dereferenced below.
    // 9223372036854775808 is refused on two paths: as a string by ParseDecimal, as a number by the
    // unsigned range check.
    ASSERT_EQ(got.ok(), c.ok) << c.raw;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.raw;
    }
  }
}

TEST(FlexInt64, UnmarshalKeepsFieldOnErrorOrUnset) {
  FlexInt64 f;
  // False means no error here, as an empty error converts to false.
  EXPECT_FALSE(f.UnmarshalJSON(R"("77")"));
  EXPECT_EQ(f, (FlexInt64{77, true}));
  EXPECT_TRUE(f.UnmarshalJSON("1.5"));
  EXPECT_EQ(f, (FlexInt64{77, true}));
  EXPECT_FALSE(f.UnmarshalJSON("null"));
  EXPECT_EQ(f, (FlexInt64{77, true}));
  FlexInt64 g;
  EXPECT_FALSE(g.UnmarshalJSON(R"("")"));
  // An empty string is no error, yet the new field stays at 0 and not set.
  EXPECT_EQ(g, FlexInt64{});
}

}  // namespace
}  // namespace orveldrive::backendreq
