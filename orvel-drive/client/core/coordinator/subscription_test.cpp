/*
 * Drives the HTTP subscription client, the source that keeps a local mirror of its answers, and
 * the occupancy decoder, with a fake backend server standing in for the service. A test scripts an
 * answer or a fault for a path, makes the call, then checks the decoded value, the error text and
 * class, or the request the server recorded. The split between denied and unavailable errors runs
 * through the tests: the source may answer from its mirror for an unavailable backend, while a
 * denial goes to the caller. The mirror test is one long sequence, in which a row stored by one
 * step is what later steps read.
 */
#include "orvel-drive/client/core/coordinator/subscription.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <tuple>

#include "orvel-drive/client/internal/httpclient/httpclient.h"
#include "orvel-drive/client/internal/store/dao/dao.h"
#include "testing/fake_backend/fake_backend.h"

namespace orveldrive::coordinator {
namespace {

using fake_backend::Answer;

// User 11 and account 22. The header test looks for 22, and the mirror test finds its rows under
// the key {"dev", 11, 22}.
const Identity kIdentity{11, 22};

// The body of a successful reply. One time is sent as a string and the other as a number, so a
// single record shows that both forms decode.
base::json Record(bool enabled, base::json extra = base::json::object()) {
  base::json j = {{"code", 0},
                  {"subscription",
                   {{"device_id", "dev"},
                    {"device_name", "laptop"},
                    {"device_kind", 3},
                    {"enabled", enabled},
                    {"created_at_ms", "1000"},
                    {"updated_at_ms", 2000}}}};
  // Merges beside "code" and "subscription", not inside the subscription: the occupancy fields are
  // read from the top level of the reply.
  j.update(extra);
  return j;
}

// One scripted answer with its outcome. A row with an error text must also set sentinel, because
// the loop dereferences it; a row without one is compared with want instead.
struct ExchangeCase {
  std::string name;
  Answer answer;
  // Chooses both the path that is scripted and the client method that is called, so the two stay
  // in step.
  bool upsert = false;
  // Expected: the error text (empty: success), and its class.
  std::string error;
  const base::Error* sentinel = nullptr;
  DeviceSubscription want{};
};

// The failing rows pin the whole message: class prefix, operation, HTTP status or business code,
// and the log id from the reply header. Of an HTTP error's body only the size is reported, so
// "nope" shows up as response_body_bytes=4 and its text stays out of the error.
TEST(DeviceSubscriptionClientTest, ExchangeOutcomes) {
  fake_backend::Server server;
  const std::string op_get = "GetDeviceSubscription";
  // What Record(true) has to decode to: the string "1000" and the number 2000 both become
  // integers. The values are positional and follow the field order of DeviceSubscription.
  DeviceSubscription granted{true, "laptop", 3, 1000, 2000, "", 0, 0, ""};
  // Expected for the row with mixed-case keys, where status number 1 becomes the word and the
  // string "77" becomes the id 77.
  DeviceSubscription occupied = granted;
  occupied.OccupancyStatus = "OCCUPIED_BY_OTHER_USER";
  occupied.OccupiedUserID = 77;
  occupied.OccupiedAccountID = 88;
  occupied.OccupiedOrganizationName = "acme";

  std::vector<ExchangeCase> cases = {
      {"403 without a body", Answer::Status(403).WithHeader("X-Kelvo-Logid", "L1"), false,
       "coordinator: device subscription access denied: GetDeviceSubscription http 403 Forbidden logid=L1",
       &ErrSubscriptionDenied},
      {"403 with a body", Answer::Raw("nope", 403).WithHeader("X-Kelvo-Logid", "L1"), false,
       "coordinator: device subscription access denied: GetDeviceSubscription http 403 Forbidden logid=L1: "
       "response_body_bytes=4",
       &ErrSubscriptionDenied},
      {"401", Answer::Status(401).WithHeader("X-Kelvo-Logid", "L1"), false,
       "coordinator: device subscription access denied: GetDeviceSubscription http 401 Unauthorized logid=L1",
       &ErrSubscriptionDenied},
      {"500 empty", Answer::Status(500).WithHeader("X-Kelvo-Logid", "L2"), false,
       "coordinator: device subscription service unavailable: GetDeviceSubscription http 500 Internal Server "
       "Error logid=L2",
       &ErrSubscriptionUnavailable},
      {"500 with 12 bytes", Answer::Raw("twelve bytes", 500).WithHeader("X-Kelvo-Logid", "L2"), false,
       "coordinator: device subscription service unavailable: GetDeviceSubscription http 500 Internal Server "
       "Error logid=L2: response_body_bytes=12",
       &ErrSubscriptionUnavailable},
      {"40302 in a 200", Answer::Code(40302, "gone").WithHeader("X-Kelvo-Logid", "L3"), false,
       "coordinator: device subscription access denied: GetDeviceSubscription code=40302 msg=gone logid=L3",
       &ErrSubscriptionDenied},
      {"unlisted code on upsert", Answer::Code(123, "m").WithHeader("X-Kelvo-Logid", "L"), true,
       "coordinator: device subscription service unavailable: UpsertDeviceSubscription code=123 msg=m logid=L",
       &ErrSubscriptionUnavailable},
      {"40301 on upsert", Answer::Code(40301, "m").WithHeader("X-Kelvo-Logid", "L"), true,
       "coordinator: device subscription access denied: UpsertDeviceSubscription code=40301 msg=m logid=L",
       &ErrSubscriptionDenied},
      {"BaseResp failure", Answer::BaseResp(300000003, "blocked").WithHeader("X-Kelvo-Logid", "L4"), false,
       "coordinator: device subscription access denied: GetDeviceSubscription code=300000003 msg=blocked "
       "logid=L4",
       &ErrSubscriptionDenied},
      {"empty subscription", Answer::JSON({{"code", 0}, {"subscription", nullptr}}).WithHeader("X-Kelvo-Logid", "L5"),
       false, "coordinator: device subscription service unavailable: GetDeviceSubscription empty subscription logid=L5",
       &ErrSubscriptionUnavailable},
      {"empty body", Answer::Raw("").WithHeader("X-Kelvo-Logid", "L6"), false,
       "coordinator: device subscription service unavailable: decode GetDeviceSubscription logid=L6: ",
       &ErrSubscriptionUnavailable},
      {"granted", Answer::JSON(Record(true)), false, "", nullptr, granted},
      {"keys in any case, occupancy as number 1",
       Answer::JSON({{"CODE", 0},
                     {"Subscription",
                      {{"Device_Name", "laptop"}, {"DEVICE_KIND", 3}, {"Enabled", true}, {"created_at_MS", 1000},
                       {"updated_at_ms", "2000"}}},
                     {"Occupancy_Status", 1},
                     {"occupied_user_id", "77"},
                     {"occupied_account_id", 88},
                     {"occupied_organization_name", "acme"}}),
       false, "", nullptr, occupied},
      {"occupancy as string 1", Answer::JSON(Record(true, {{"occupancy_status", "1"}})), false, "", nullptr,
       [&] {
         // This reply carries a status but no occupant, so the ids keep the zeros they have in
         // granted.
         DeviceSubscription s = granted;
         s.OccupancyStatus = "OCCUPIED_BY_OTHER_USER";
         return s;
       }()},
      {"occupancy null", Answer::JSON(Record(true, {{"occupancy_status", nullptr}})), false, "", nullptr, granted},
      {"occupancy 3", Answer::JSON(Record(true, {{"occupancy_status", 3}})).WithHeader("X-Kelvo-Logid", "L7"), false,
       "coordinator: device subscription service unavailable: decode GetDeviceSubscription logid=L7: unknown device "
       "occupancy status \"3\"",
       &ErrSubscriptionUnavailable},
      {"occupancy mixed case",
       Answer::JSON(Record(true, {{"occupancy_status", "Occupied_By_Other_User"}})).WithHeader("X-Kelvo-Logid", "L8"),
       false,
       "coordinator: device subscription service unavailable: decode GetDeviceSubscription logid=L8: unknown device "
       "occupancy status \"Occupied_By_Other_User\"",
       &ErrSubscriptionUnavailable},
  };

  // The base URL ends in three extra slashes, and the calls must still reach the scripted paths.
  // One client serves all rows, so a failed exchange must not affect the next one.
  HTTPDeviceSubscriptionClient client(server.BaseURL() + "///", "", nullptr, nullptr);
  for (const ExchangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string_view path = c.upsert ? kUpsertDeviceSubscriptionPath : kGetDeviceSubscriptionPath;
    // The answer has to be in place before the call, and on the path that this row's method uses.
    server.Script(path, c.answer);
    auto got = c.upsert ? client.Upsert(base::Context::Background(), "dev", true, kIdentity)
                        : client.Get(base::Context::Background(), "dev", kIdentity);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got.ok());
    if (c.name == "empty body") {
      // The decoder's own message follows the prefix and is not pinned here. Searching backwards
      // from position 0 makes this a starts-with test.
      EXPECT_EQ(got.error().text().rfind(c.error, 0), 0u) << got.error().text();
    } else {
      EXPECT_EQ(got.error().text(), c.error);
    }
    EXPECT_TRUE(base::Is(got.error(), *c.sentinel));
    // The classes must exclude each other. An error that matched both would leave a caller unable
    // to tell a refusal from an outage.
    const base::Error& other = c.sentinel == &ErrSubscriptionDenied ? ErrSubscriptionUnavailable : ErrSubscriptionDenied;
    EXPECT_FALSE(base::Is(got.error(), other));
  }
}

// No answer is scripted, so the fake backend handles both calls itself and records the requests.
TEST(DeviceSubscriptionClientTest, SendsTheHeadersAndTheBody) {
  fake_backend::Server server;
  HTTPDeviceSubscriptionClient client(server.BaseURL(), "", nullptr, nullptr);
  ASSERT_TRUE(client.Upsert(base::Context::Background(), "dev-1", true, kIdentity).ok());
  // Placed between the two calls so that the recorded requests differ: the upsert went out before
  // the cookie was set, the get after it.
  client.UpdateCookie("sid=abc");
  ASSERT_TRUE(client.Get(base::Context::Background(), "dev-1", kIdentity).ok());

  auto upserts = server.Requests(kUpsertDeviceSubscriptionPath);
  auto gets = server.Requests(kGetDeviceSubscriptionPath);
  ASSERT_EQ(upserts.size(), 1u);
  ASSERT_EQ(gets.size(), 1u);
  // What both operations share. Reading is a POST too, and the account id travels in a header.
  for (const auto* r : {&upserts[0], &gets[0]}) {
    EXPECT_EQ(r->method, "POST");
    EXPECT_EQ(r->Header("Content-Type"), "application/json");
    EXPECT_EQ(r->Header("Quon-Js-Conv"), "str");
    EXPECT_EQ(r->Header("X-Orvel-Account"), "22");
    EXPECT_FALSE(r->Header("X-Kelvo-Logid").empty());
  }
  EXPECT_FALSE(upserts[0].HasHeader("Cookie"));
  EXPECT_EQ(gets[0].Header("Cookie"), "sid=abc");
  // Each of the two requests gets its own log id, so an error that quotes one points to a single
  // request.
  EXPECT_NE(upserts[0].Header("X-Kelvo-Logid"), gets[0].Header("X-Kelvo-Logid"));
  // The comparison covers the whole body, so an additional field, such as the user id, would fail
  // the test.
  EXPECT_EQ(*upserts[0].json, (base::json{{"device_id", "dev-1"}, {"enabled", true}}));
  EXPECT_EQ(*gets[0].json, (base::json{{"device_id", "dev-1"}}));
  // The fake kept the switch.
  EXPECT_TRUE(server.subscription().Device("dev-1")->enabled);
}

TEST(DeviceSubscriptionClientTest, TransportFailuresAreUnavailable) {
  fake_backend::Server server;
  httpclient::Options opts;
  // The stalled request ends through this timeout; the held response would not end it.
  opts.timeout = std::chrono::milliseconds(300);
  auto http = std::make_shared<httpclient::Client>(opts);
  HTTPDeviceSubscriptionClient client(server.BaseURL(), "", http, nullptr);

  fakehttp::Rule stall;
  // Holds the reply back before its headers, so the client has neither a status nor a body to
  // classify and must report the request itself as failed.
  stall.before_headers = fakehttp::Delay::Hold();
  server.Fault(kGetDeviceSubscriptionPath, stall);
  auto stalled = client.Get(base::Context::Background(), "dev", kIdentity);
  ASSERT_FALSE(stalled.ok());
  EXPECT_TRUE(base::Is(stalled.error(), ErrSubscriptionUnavailable));
  // The log id differs from run to run, so the comparison stops right before it.
  EXPECT_EQ(stalled.error().text().rfind(
                "coordinator: device subscription service unavailable: GetDeviceSubscription request logid=", 0),
            0u)
      << stalled.error().text();

  HTTPDeviceSubscriptionClient no_url("", "", http, nullptr);
  auto empty = no_url.Get(base::Context::Background(), "dev", kIdentity);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "coordinator: device subscription service unavailable: empty QUON base url");

  // This URL fails while the request is being built. The error belongs to neither class, so it is
  // not mistaken for an outage or a refusal.
  HTTPDeviceSubscriptionClient bad_url("not a url", "", http, nullptr);
  auto bad = bad_url.Get(base::Context::Background(), "dev", kIdentity);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().rfind("coordinator: build GetDeviceSubscription request: ", 0), 0u);
  EXPECT_FALSE(base::Is(bad.error(), ErrSubscriptionUnavailable));
  EXPECT_FALSE(base::Is(bad.error(), ErrSubscriptionDenied));
}

// The cookie must stay off a plain http request to a host such as backend.test, although the
// header test shows it being sent to the fake's own base URL.
TEST(DeviceSubscriptionClientTest, NoCookieOverPlainHttpToAnotherHost) {
  fake_backend::Server server;
  httpclient::Options opts;
  // Connections for backend.test port 80 go to the fake's port on loopback. The client sees a
  // foreign host name and the request still arrives.
  opts.connect_to = {"backend.test:80:127.0.0.1:" + std::to_string(server.port())};
  auto http = std::make_shared<httpclient::Client>(opts);
  HTTPDeviceSubscriptionClient client("http://backend.test", "sid=secret", http, nullptr);
  ASSERT_TRUE(client.Get(base::Context::Background(), "dev", kIdentity).ok());
  // The first request tests the cookie given to the constructor, the second one set later; both
  // ways in must obey the same rule.
  client.UpdateCookie("sid=other");
  ASSERT_TRUE(client.Get(base::Context::Background(), "dev", kIdentity).ok());
  auto gets = server.Requests(kGetDeviceSubscriptionPath);
  // Without this count the loop below would pass on an empty list.
  ASSERT_EQ(gets.size(), 2u);
  for (const auto& r : gets) EXPECT_FALSE(r.HasHeader("Cookie"));
}

// A store in a map, keyed by device, user and account. Its methods lock mu, but the test reads
// rows and sets read_error directly, which relies on no source call running at that moment.
class MemoryMirror : public DeviceSubscriptionStore {
 public:
  base::Result<model::DeviceSubscription> Get(std::string_view device_id, int64_t user_id,
                                              int64_t account_id) override {
    std::lock_guard lock(mu);
    // A default error counts as none. Only reads fail this way; Upsert ignores the field.
    if (read_error) return read_error;
    auto it = rows.find({std::string(device_id), user_id, account_id});
    // A missing row has its own error, which keeps it apart from a failed read.
    if (it == rows.end()) return dao::ErrNotFound;
    return it->second;
  }
  base::Error Upsert(const model::DeviceSubscription& row) override {
    std::lock_guard lock(mu);
    // Replaces the whole row, so a value absent from a newer answer does not survive from the
    // older one.
    rows[{row.DeviceID, row.UserID, row.AccountID}] = row;
    return {};
  }
  std::mutex mu;
  base::Error read_error;
  std::map<std::tuple<std::string, int64_t, int64_t>, model::DeviceSubscription> rows;
};

TEST(RemoteDeviceSubscriptionSourceTest, MirrorOnlyWhenUnreachable) {
  fake_backend::Server server;
  auto client = std::make_shared<HTTPDeviceSubscriptionClient>(server.BaseURL(), "", nullptr, nullptr);
  auto mirror = std::make_shared<MemoryMirror>();
  // The fixed clock makes the stored SyncedAt exactly 5555.
  RemoteDeviceSubscriptionSource source(client, mirror, kIdentity, [] { return int64_t{5555}; });
  const auto bg = base::Context::Background();

  // No row and unreachable: fail closed, no error.
  server.Script(kGetDeviceSubscriptionPath, Answer::Status(503));
  auto closed = source.Resolve(bg, "dev");
  ASSERT_TRUE(closed.ok());
  EXPECT_FALSE(*closed);
  // The closed answer is not written down, otherwise an outage would be stored as if the backend
  // had decided it.
  EXPECT_TRUE(mirror->rows.empty());

  // A grant is mirrored with the identity and the time.
  server.Script(kGetDeviceSubscriptionPath, Answer::JSON(Record(true)));
  ASSERT_TRUE(*source.Resolve(bg, "dev"));
  const model::DeviceSubscription& row = mirror->rows.at({"dev", 11, 22});
  EXPECT_TRUE(row.Enabled);
  EXPECT_EQ(row.DeviceName, "laptop");
  EXPECT_EQ(row.DeviceKind, 3);
  EXPECT_EQ(row.CreatedAtMs, 1000);
  EXPECT_EQ(row.UpdatedAtMs, 2000);
  EXPECT_EQ(row.SyncedAt, 5555);

  // Unreachable (business code 500, an undecodable answer): the mirror answers.
  for (Answer a : {Answer::Code(500, "busy"), Answer::JSON(Record(true, {{"occupancy_status", 3}}))}) {
    server.Script(kGetDeviceSubscriptionPath, a);
    auto fallback = source.Resolve(bg, "dev");
    ASSERT_TRUE(fallback.ok());
    // Both answers fail in the client, so true comes from the row mirrored above. The second reply
    // says enabled itself, but its occupancy status 3 makes the whole reply undecodable.
    EXPECT_TRUE(*fallback);
  }
  // ResolveLatest never falls back.
  server.Script(kGetDeviceSubscriptionPath, Answer::Status(503));
  // The mirror still holds the enabled row here, so a fallback would show up as a success.
  EXPECT_FALSE(source.ResolveLatest(bg, "dev").ok());

  // Denied: false with the error, the mirror is not used.
  server.Script(kGetDeviceSubscriptionPath, Answer::Status(403));
  auto denied = source.Resolve(bg, "dev");
  // Again the row says enabled. Falling back to it would let a device through that the backend has
  // just refused.
  ASSERT_FALSE(denied.ok());
  EXPECT_TRUE(base::Is(denied.error(), ErrSubscriptionDenied));

  // A mirror that cannot be read counts as no row.
  mirror->read_error = base::NewError("disk gone");
  server.Script(kGetDeviceSubscriptionPath, Answer::Status(503));
  auto unreadable = source.Resolve(bg, "dev");
  ASSERT_TRUE(unreadable.ok());
  // The row exists and says enabled, but since it cannot be read the result is the same closed
  // answer as with an empty mirror.
  EXPECT_FALSE(*unreadable);
  mirror->read_error = {};

  // Set answers the backend's decision and mirrors it: an absent name,
  // kind and times are stored as null.
  server.Script(kUpsertDeviceSubscriptionPath, Answer::JSON({{"code", 0}, {"subscription", {{"enabled", false}}}}));
  // Asks for true while the backend answers false, so the result shows which of the two wins.
  auto set = source.Set(bg, "dev", true);
  ASSERT_TRUE(set.ok());
  EXPECT_FALSE(*set);
  const model::DeviceSubscription& after = mirror->rows.at({"dev", 11, 22});
  EXPECT_FALSE(after.Enabled);
  // The earlier grant stored "laptop" under this key; null here shows that the row was replaced
  // and not merged.
  EXPECT_FALSE(after.DeviceName.has_value());
  EXPECT_FALSE(after.DeviceKind.has_value());
  EXPECT_FALSE(after.UpdatedAtMs.has_value());
  server.Script(kUpsertDeviceSubscriptionPath, Answer::Status(503));
  // Set has no fallback: a row is in the mirror, yet the outage is returned as an error.
  EXPECT_FALSE(source.Set(bg, "dev", true).ok());
}

// The decoder takes raw JSON text. Numbers 0 to 2 and the string "1" map to words, and words must
// match exactly, so "unoccupied" passes while "Unoccupied" is unknown. A well-formed but unlisted
// value is "unknown"; one that cannot be a status number or word is "invalid".
TEST(OccupancyStatusTest, Words) {
  struct Case {
    std::string raw, want, error;
  };
  // 4294967297 is 2^32 + 1. Cut to 32 bits it would become 1 and read as occupied, so it must be
  // refused as invalid before any narrowing.
  std::vector<Case> cases = {
      {"null", "", ""},
      {" 1 ", "OCCUPIED_BY_OTHER_USER", ""},
      {"\"1\"", "OCCUPIED_BY_OTHER_USER", ""},
      {"0", "UNOCCUPIED", ""},
      {"\"\"", "UNOCCUPIED", ""},
      {"2", "OCCUPIED_BY_OTHER_ORGANIZATION", ""},
      {"\"unoccupied\"", "UNOCCUPIED", ""},
      {"\"OCCUPIED_BY_OTHER_ORGANIZATION\"", "OCCUPIED_BY_OTHER_ORGANIZATION", ""},
      {"3", "", "unknown device occupancy status \"3\""},
      {"\"Unoccupied\"", "", "unknown device occupancy status \"Unoccupied\""},
      {"4294967297", "", "invalid device occupancy status \"4294967297\""},
      {"1.5", "", "invalid device occupancy status \"1.5\""},
      {"true", "", "invalid device occupancy status \"true\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = DecodeOccupancyStatus(c.raw);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace orveldrive::coordinator
