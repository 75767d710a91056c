/*
 * Checks parameter decoding, the loopback rules for hosts and origins, the JSON-RPC endpoint over
 * real sockets, and the cookie store. The decoding tests call the library directly with a target
 * struct whose field descriptors point back into it. The endpoint tests share a fixture that
 * registers small handlers, starts a server on a loopback port and shuts it down after the test.
 * Requests are mostly written as raw HTTP text, so malformed headers, cut bodies and pipelined
 * input reach the server byte for byte. A fake clock and a replaceable ping error let a test steer
 * the health answer without waiting.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/clock.h"
#include "orvel-drive/client/core/rpc/rpc.h"
#include "orvel-drive/client/core/rpc/rpc_test_util.h"

namespace orveldrive::rpc {
namespace {

using testutil::Exchange;
using testutil::HttpAnswer;
using testutil::Post;

// ---- Parameter decoding ---------------------------------------------------

struct Target {
  std::string text;
  bool flag = false;
  // The optional members tell an absent or null value from a real one: here false differs from no
  // value, which a plain bool cannot show.
  std::optional<bool> maybe;
  int64_t number = 0;
  std::optional<int> small;
  std::vector<std::string> list;
  // Filled from a decimal integer inside a JSON string, such as "-12"; a bare JSON number is
  // refused for this field.
  std::optional<int64_t> as_text;
  // Receives the member's source text undecoded, so an explicit null arrives as the four
  // characters null.
  std::optional<std::string> raw;

  // The descriptors hold pointers into this object, so the Target has to stay alive and in place
  // until decoding is done.
  std::vector<ParamField> Fields() {
    return {Field("text", &text),          Field("flag", &flag),          Field("maybe", &maybe),
            Field("number", &number),      Field("small", &small),        Field("list", &list),
            Int64TextField("id", &as_text), RawField("raw", &raw)};
  }
};

TEST(ParamsTest, DecodesMembersIntoTargets) {
  Target t;
  // -9007199254740993 is -(2^53 + 1), which a double cannot represent, so the test fails if
  // integers take a detour through floating point. The null inside the list becomes an empty
  // string and keeps its position. The raw member loses the blanks before its value but keeps
  // those inside it.
  auto err = UnmarshalStrictParams(
      R"({"text":"a<b","flag":true,"maybe":false,"number":-9007199254740993,"small":7,)"
      R"("list":["x",null,"z"],"id":"-12","raw":  {"k" : [1, 2]} })",
      t.Fields());
  // The streamed message is evaluated only when the assertion fails, so err is not dereferenced
  // while it is empty.
  ASSERT_FALSE(err) << err->message;
  EXPECT_EQ(t.text, "a<b");
  EXPECT_TRUE(t.flag);
  EXPECT_EQ(t.maybe, false);
  EXPECT_EQ(t.number, -9007199254740993);
  EXPECT_EQ(t.small, 7);
  EXPECT_EQ(t.list, (std::vector<std::string>{"x", "", "z"}));
  EXPECT_EQ(t.as_text, -12);
  EXPECT_EQ(t.raw, R"({"k" : [1, 2]})");
}

TEST(ParamsTest, AbsentAndNullLeaveTargetsButRawSeesNull) {
  // Empty input, a null document, an empty object and explicit null members all have to succeed
  // and leave the targets as they were. The last input omits raw, since null does count as a value
  // there.
  for (std::string_view params : {"", "null", "{}", R"({"text":null,"maybe":null,"small":null,"id":null})"}) {
    Target t;
    t.text = "keep";
    ASSERT_FALSE(UnmarshalStrictParams(params, t.Fields())) << params;
    ASSERT_FALSE(UnmarshalParams(params, t.Fields())) << params;
    EXPECT_EQ(t.text, "keep");
    EXPECT_FALSE(t.maybe.has_value());
    EXPECT_FALSE(t.small.has_value());
    EXPECT_FALSE(t.as_text.has_value());
    EXPECT_FALSE(t.raw.has_value());
  }
  // A fresh target is needed because raw, unlike the other fields, does take a value from null.
  Target t;
  ASSERT_FALSE(UnmarshalParams(R"({"raw":null})", t.Fields()));
  EXPECT_EQ(t.raw, "null");
}

// A repeated member is no error; the later value overwrites the earlier one.
TEST(ParamsTest, LastOfARepeatedMemberCounts) {
  Target t;
  ASSERT_FALSE(UnmarshalParams(R"({"text":"first","text":"second"})", t.Fields()));
  EXPECT_EQ(t.text, "second");
}

TEST(ParamsTest, ErrorsTable) {
  struct Case {
    std::string_view params;
    bool strict;
    std::string message;  // empty: accepted
  };
  // The pairs around one input show what strict adds: unknown members and trailing values become
  // errors, while trailing white space stays fine. When both faults occur, the unknown field is
  // reported first. 9223372036854775808 is 2^63, one past int64, and 2147483648 is 2^31, one past
  // int. 1e2 is refused although it equals 100, so an integer has to be written without fraction
  // or exponent.
  const Case cases[] = {
      {R"({"text":"a","other":1})", false, ""},
      {R"({"text":"a","other":1})", true, R"(invalid params: json: unknown field "other")"},
      {R"({"text":"a"}{"text":"b"})", true, "invalid params: trailing JSON value"},
      {R"({"text":"a"} x)", true, "invalid params: trailing JSON value"},
      {"{\"text\":\"a\"} \n\t ", true, ""},
      {R"({"other":1}{})", true, R"(invalid params: json: unknown field "other")"},
      {R"({"text":5})", false, R"(invalid params: json: cannot unmarshal number 5 into field "text" of type string)"},
      {R"({"flag":"yes"})", false, R"(invalid params: json: cannot unmarshal string into field "flag" of type bool)"},
      {R"({"number":1.5})", false,
       R"(invalid params: json: cannot unmarshal number 1.5 into field "number" of type int64)"},
      {R"({"number":1e2})", false,
       R"(invalid params: json: cannot unmarshal number 1e2 into field "number" of type int64)"},
      {R"({"number":9223372036854775808})", false,
       R"(invalid params: json: cannot unmarshal number 9223372036854775808 into field "number" of type int64)"},
      {R"({"small":2147483648})", true,
       R"(invalid params: json: cannot unmarshal number 2147483648 into field "small" of type int)"},
      {R"({"list":"x"})", false,
       R"(invalid params: json: cannot unmarshal string into field "list" of type array of strings)"},
      {R"({"id":12})", true,
       R"(invalid params: json: field "id" wants a decimal integer inside a string, got number 12)"},
      {R"({"id":"1x"})", true, R"(invalid params: json: field "id" wants a decimal integer inside a string, got "1x")"},
      {R"({"id":""})", true, R"(invalid params: json: field "id" wants a decimal integer inside a string, got "")"},
      {R"([1,2])", false, "invalid params: json: cannot unmarshal array into object"},
      {R"("text")", true, "invalid params: json: cannot unmarshal string into object"},
  };
  for (const Case& c : cases) {
    Target t;
    auto err = c.strict ? UnmarshalStrictParams(c.params, t.Fields()) : UnmarshalParams(c.params, t.Fields());
    if (c.message.empty()) {
      EXPECT_FALSE(err) << c.params << ": " << err->message;
    } else {
      // A fatal assertion, because the next line dereferences err; it ends the whole table at the
      // first input that was wrongly accepted.
      ASSERT_TRUE(err) << c.params;
      EXPECT_EQ(*err, NewError(kCodeInvalidParams, c.message)) << c.params;
    }
  }
}

TEST(ParamsTest, HostileValuesAreErrorsNotCrashes) {
  // 9,990 levels stay under the nesting limit of 10,000 even with the object and the list around
  // them (9,992 in total). The input is therefore refused for the kind of the value, not for its
  // depth.
  const std::string deep_element = std::string(9'990, '[') + std::string(9'990, ']');
  struct Case {
    std::string params;
    std::string message;  // empty: any invalid-params answer
  };
  // Digits and depth are chosen to pass a limit: -1 followed by 310 nines is beyond the range of a
  // double, and 10,001 arrays exceed the nesting limit by themselves. For these inputs just the
  // code is checked, not the wording.
  const Case cases[] = {
      {R"({"list":[1e400]})", ""},
      {R"({"text":-1)" + std::string(310, '9') + "}", ""},
      {"\xEF\xBB\xBF{}", ""},
      {R"({"list":)" + std::string(10'001, '[') + std::string(10'001, ']') + "}", ""},
      // A large element of the wrong kind is named by its kind alone.
      {R"({"list":["a",)" + deep_element + "]}",
       R"(invalid params: json: cannot unmarshal array into field "list[]" of type string)"},
      {R"({"list":["a",1e5]})", R"(invalid params: json: cannot unmarshal number 1e5 into field "list[]" of type string)"},
      {R"({"text":)" + deep_element + "}",
       R"(invalid params: json: cannot unmarshal array into field "text" of type string)"},
  };
  for (const Case& c : cases) {
    // None of these inputs depends on unknown members or trailing values, so both decoders have to
    // give the same answer.
    for (bool strict : {false, true}) {
      Target t;
      auto err = strict ? UnmarshalStrictParams(c.params, t.Fields()) : UnmarshalParams(c.params, t.Fields());
      // Some inputs are about 20,000 characters long, so the failure text shows just the first 40.
      ASSERT_TRUE(err) << c.params.substr(0, 40);
      EXPECT_EQ(err->code, kCodeInvalidParams);
      if (!c.message.empty()) EXPECT_EQ(err->message, c.message);
    }
  }
}

TEST(ParamsTest, ListOfObjects) {
  struct Item {
    std::string id;
    std::optional<bool> enabled;
  };
  // The list callback captures items by reference, so the vector has to outlive fields and
  // collects across both calls below.
  std::vector<Item> items;
  std::vector<ParamField> fields = {ListField("items", [&](size_t, std::string_view raw) {
    Item item;
    // An error returns from the callback before push_back, so a bad element is not added. With
    // false as the last argument, the unknown member x in the second element is accepted.
    BASE_RETURN_IF_ERROR(DecodeObject(raw, {Field("volumeId", &item.id), Field("enabled", &item.enabled)}, false));
    items.push_back(item);
    return base::Error();
  })};
  // The second id contains a comma and closing brackets inside its string, so the split into
  // elements has to follow JSON strings and not just count brackets.
  ASSERT_FALSE(UnmarshalParams(R"({"items":[{"volumeId":"v1","enabled":true}, {"volumeId":"v,]}2","x":1}]})", fields));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, "v1");
  EXPECT_EQ(items[0].enabled, true);
  EXPECT_EQ(items[1].id, "v,]}2");
  EXPECT_FALSE(items[1].enabled.has_value());
  // The error raised inside the callback comes out as an invalid-params message that names the
  // inner field volumeId, not the list.
  auto err = UnmarshalParams(R"({"items":[{"volumeId":1}]})", fields);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, R"(invalid params: json: cannot unmarshal number 1 into field "volumeId" of type string)");
}

TEST(ParamsTest, RequireNonEmptyAndOkOrErr) {
  EXPECT_FALSE(RequireNonEmpty("volumeId", "v"));
  EXPECT_EQ(RequireNonEmpty("volumeId", ""), NewError(-32602, "missing required param: volumeId"));

  // With an empty error the value becomes the result; in the calls below the error wins and the
  // value is ignored.
  HandlerResult ok = OkOrErr(base::ordered_json{{"a", 1}}, {});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.result().dump(), R"({"a":1})");

  base::Error param = NewParamError("invalid cursor");
  EXPECT_EQ(OkOrErr(nullptr, param).error(), NewError(-32602, "invalid cursor"));
  // Only the ParamError itself maps to -32602; one wrapped is a service error.
  EXPECT_EQ(OkOrErr(nullptr, base::Wrap(param, "query")).error(), NewError(-32000, "query: invalid cursor"));
  // An ordinary error keeps its text and gets the general code -32000, so callers can tell bad
  // input from a failed service.
  EXPECT_EQ(OkOrErr(nullptr, base::NewError("dao: not found")).error(), NewError(-32000, "dao: not found"));
}

// ---- Loopback rules -----------------------------------------------------

TEST(LoopbackTest, HostRule) {
  for (std::string_view host : {"LOCALHOST:1234", "localhost", "127.0.0.5:80", "[::1]:80", "127.0.0.1", "::1"}) {
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  }
  for (std::string_view host : {"", "example.com", "example.com:80", "[::1]", "localhost.example.com",
                                "127.0.0.1.example.com", "10.0.0.1:80", "0.0.0.0"}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }
}

TEST(LoopbackTest, OriginRule) {
  // Loopback web origins and the desktop host's own schemes pass.
  for (std::string_view origin : {"http://localhost:3000", "http://127.0.0.1", "https://[::1]:8443", "HTTP://LocalHost",
                                  "http://[::1]", "app://orvel", "file://", "chrome-extension://abc"}) {
    EXPECT_TRUE(IsAllowedOrigin(origin)) << origin;
  }
  for (std::string_view origin : {"", "null", "https://example.com", "http://localhost.example.com",
                                  "http://127.0.0.1@example.com", "http://127.0.0.1/path", "localhost", "://x"}) {
    EXPECT_FALSE(IsAllowedOrigin(origin)) << origin;
  }
}

// ---- The endpoint over HTTP -----------------------------------------------

// depth arrays, each the only element of the one around it.
std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Gives each endpoint test its own running server, probe and clock, so changes to one test's state
// do not reach the next.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetVersion("0.2.13");
    // The lambda reads ping_err_ when it is called, so a test can change the ping's outcome after
    // the server has started.
    probe_ = std::make_shared<StoreProbe>(clock_.Now(), [this] { return ping_err_; });
    server_ = std::make_unique<Server>(Config{}, probe_, &clock_);
    // Returns the params text as a string, so a test can see exactly which bytes reached the
    // handler. The html member holds the characters that have to come out escaped.
    server_->Register("test.echo", [](std::string_view params) -> HandlerResult {
      return base::ordered_json{{"params", std::string(params)}, {"html", "<a>&</a>"}};
    });
    server_->Register("test.fail", [](std::string_view) -> HandlerResult { return OkOrErr(nullptr, NewParamError("bad <x>")); });
    // Turns a decoding error into the handler's answer, so strict errors can be checked through
    // the whole request path.
    server_->Register("test.strict", [](std::string_view params) -> HandlerResult {
      std::string name;
      if (auto err = UnmarshalStrictParams(params, {Field("name", &name)})) return *err;
      return base::ordered_json{{"name", name}};
    });
    // Throws on purpose: the server has to turn an exception into an error answer and keep
    // running.
    server_->Register("test.crash", [](std::string_view) -> HandlerResult { throw std::runtime_error("boom"); });
    ASSERT_FALSE(server_->Start());
    // The port is read back from the bound address, after its last colon, so this works only once
    // Start has succeeded.
    port_ = std::stoi(server_->Addr().substr(server_->Addr().rfind(':') + 1));
  }
  void TearDown() override { EXPECT_FALSE(server_->Shutdown(base::Context::Background())); }

  HttpAnswer Rpc(std::string_view body) { return Post(port_, body); }

  // Declared before server_, which holds a pointer to it: members are destroyed in reverse order,
  // so the clock outlives the server.
  base::FakeClock clock_;
  // Empty means the ping succeeds.
  base::Error ping_err_;
  std::shared_ptr<StoreProbe> probe_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

TEST_F(ServerTest, HttpLevelAnswers) {
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"drive.healthCheck"})";
  // Wraps the same valid call in varying targets and headers, so an answer depends on those alone.
  // The headers argument has to end each line with CRLF, or it would run into Content-Type.
  auto post = [&](std::string target, std::string headers) {
    return "POST " + target + " HTTP/1.1\r\n" + headers + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };
  // A wrong path gives 404, and /rpc/ is not the same as /rpc. A host in an absolute target counts
  // even when the Host header is loopback. Two Host headers are refused with 400 even when they
  // are equal, while a missing or empty one gives 403.
  const Case cases[] = {
      // The method is checked before the host.
      {"GET /rpc HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n", 405, "method not allowed\n"},
      {"PUT /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 405, "method not allowed\n"},
      {post("/other", "Host: 127.0.0.1\r\n"), 404, "404 page not found\n"},
      {post("/rpc/", "Host: 127.0.0.1\r\n"), 404, "404 page not found\n"},
      {post("/rpc", "Host: example.com\r\n"), 403, "forbidden host\n"},
      {post("/rpc", "Host: example.com:80\r\n"), 403, "forbidden host\n"},
      {post("/rpc", "Host: [::1]\r\n"), 403, "forbidden host\n"},
      {post("/rpc", "Host:\r\n"), 403, "forbidden host\n"},
      {post("/rpc", ""), 403, "forbidden host\n"},
      {post("http://example.com/rpc", "Host: 127.0.0.1\r\n"), 403, "forbidden host\n"},
      {post("/rpc", "Host: 127.0.0.1\r\nOrigin: https://example.com\r\n"), 403, "forbidden origin\n"},
      {post("/rpc", "Host: 127.0.0.1\r\nOrigin: null\r\n"), 403, "forbidden origin\n"},
      {post("/rpc", "Host: 127.0.0.1\r\nHost: example.com\r\n"), 400, "400 Bad Request: too many Host headers"},
      {post("/rpc", "Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n"), 400, "400 Bad Request: too many Host headers"},
  };
  for (const Case& c : cases) {
    HttpAnswer a = Exchange(port_, c.request);
    EXPECT_EQ(a.status, c.status) << c.request;
    EXPECT_EQ(a.body, c.body) << c.request;
    EXPECT_EQ(a.content_type, "text/plain; charset=utf-8") << c.request;
  }
  // The query string ?x=1 plays no part in matching the path, and a loopback origin may use a
  // different port than the server.
  for (std::string host : {"LOCALHOST:1234", "127.0.0.5:80", "[::1]:80", "127.0.0.1"}) {
    HttpAnswer a = Exchange(port_, post("/rpc?x=1", "Host: " + host + "\r\nOrigin: http://localhost:5173\r\n"));
    EXPECT_EQ(a.status, 200) << host;
    EXPECT_EQ(a.content_type, "application/json");
  }
  EXPECT_EQ(Exchange(port_, post("/rpc", "Host: 127.0.0.1\r\nOrigin: app://orvel\r\n")).status, 200);
}

// A secret sent as the Host or Origin of a refused request is masked in
// the warning that names the header.
TEST_F(ServerTest, RefusedHeadersAreLoggedWithoutSecrets) {
  const std::string secret = "Zq7secretVALUE";
  // The secret follows different key names, with and without a blank after the colon, and once in
  // a plain key=value pair right after a non-ASCII character, so masking cannot rely on one fixed
  // spelling.
  const std::string forms[] = {
      R"({"password":")" + secret + R"("})",
      R"({"token": ")" + secret + R"("})",
      R"({"sk":")" + secret + R"("})",
      "\xE2\x80\xA8token=" + secret,
  };
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"drive.healthCheck"})";
  // Capturing works because the server runs inside this process and shares its stderr.
  testing::internal::CaptureStderr();
  for (const std::string& form : forms) {
    // Each form is sent once as Host and once as Origin. The second request needs a loopback Host,
    // otherwise it would be refused before its origin is looked at.
    for (const std::string& header : {"Host: " + form + "\r\n", "Host: 127.0.0.1\r\nOrigin: http://" + form + "\r\n"}) {
      std::string req = "POST /rpc HTTP/1.1\r\n" + header + "Content-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
      EXPECT_EQ(Exchange(port_, req).status, 403) << header;
    }
  }
  std::string err = testing::internal::GetCapturedStderr();
  // Searching for the first three characters also catches a secret that was masked only in part.
  EXPECT_EQ(err.find("Zq7"), std::string::npos) << err;
  // Shows that a warning was written at all; without this, empty output would satisfy the check
  // above.
  EXPECT_NE(err.find("reject non-loopback origin"), std::string::npos) << err;
}

TEST_F(ServerTest, EnvelopeAnswers) {
  struct Case {
    std::string body;
    std::string answer;
  };
  // Input that cannot be read as a request gets -32700 and no id, while a readable request with a
  // bad version or empty method gets -32600 and keeps its id. The enclosing object adds one
  // nesting level: 10,000 arrays in params make 10,001 and are refused, 9,999 in the id make
  // exactly 10,000 and pass. A crash is reported by method name, without the exception's text.
  const Case cases[] = {
      {"[]", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid json"}})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"drive.healthCheck"}])",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid json"}})"},
      {"{", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid json"}})"},
      {"", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid json"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"test.echo"} {})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid json"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":7})", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid json"}})"},
      {R"({"jsonrpc":"1.0","id":7,"method":"drive.healthCheck"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"invalid jsonrpc request"}})"},
      // A member of the wrong kind does not fit the request form at all.
      {R"({"jsonrpc":1.0,"id":7,"method":"drive.healthCheck"})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid json"}})"},
      {R"({"jsonrpc":["2.0"],"id":7,"method":"drive.healthCheck"})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid json"}})"},
      {R"({"jsonrpc":null,"id":7,"method":"drive.healthCheck"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"invalid jsonrpc request"}})"},
      // Numbers beyond a double, a byte-order mark and nesting deeper than
      // 10,000 are refused as JSON, wherever they stand.
      {R"({"jsonrpc":"2.0","id":1e400,"method":"drive.healthCheck"})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid json"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"test.echo","params":{"n":1)" + std::string(310, '0') + "}}",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid json"}})"},
      {"\xEF\xBB\xBF" R"({"jsonrpc":"2.0","id":1,"method":"drive.healthCheck"})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid json"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"test.echo","params":)" + Nested(10'000) + "}",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid json"}})"},
      {R"({"jsonrpc":"2.0","id":)" + Nested(9'999) + R"(,"method":"test.fail"})",
       R"({"jsonrpc":"2.0","id":)" + Nested(9'999) + R"(,"error":{"code":-32602,"message":"bad \u003cx\u003e"}})"},
      {R"({"jsonrpc":"2.0","id":"7","method":""})",
       R"({"jsonrpc":"2.0","id":"7","error":{"code":-32600,"message":"invalid jsonrpc request"}})"},
      {R"({"jsonrpc":"2.0","id":"abc","method":"drive.nope"})",
       R"({"jsonrpc":"2.0","id":"abc","error":{"code":-32601,"message":"method not found: drive.nope"}})"},
      // Ids come back as their own source text, only compacted and with < > & escaped.
      {R"({"jsonrpc":"2.0","id":1.50,"method":"test.fail"})",
       R"({"jsonrpc":"2.0","id":1.50,"error":{"code":-32602,"message":"bad \u003cx\u003e"}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"test.fail"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32602,"message":"bad \u003cx\u003e"}})"},
      {R"({"jsonrpc":"2.0","id":{ "a" : ["<&>", 1e3] },"method":"test.fail"})",
       R"({"jsonrpc":"2.0","id":{"a":["\u003c\u0026\u003e",1e3]},"error":{"code":-32602,"message":"bad \u003cx\u003e"}})"},
      {R"({"jsonrpc":"2.0","id":"x\"<","method":"test.fail"})",
       R"({"jsonrpc":"2.0","id":"x\"\u003c","error":{"code":-32602,"message":"bad \u003cx\u003e"}})"},
      // Without an id the answer has none; params reach the handler as their source text.
      {R"({"method":"test.echo","jsonrpc":"2.0","params":{"a" : 1},"extra":true})",
       R"({"jsonrpc":"2.0","result":{"params":"{\"a\" : 1}","html":"\u003ca\u003e\u0026\u003c/a\u003e"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"test.echo"})",
       R"({"jsonrpc":"2.0","id":2,"result":{"params":"","html":"\u003ca\u003e\u0026\u003c/a\u003e"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"test.strict","params":{"name":"n","other":1}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"invalid params: json: unknown field \"other\""}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"test.strict","params":null})",
       R"({"jsonrpc":"2.0","id":4,"result":{"name":""}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"test.crash"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32000,"message":"rpc: test.crash crashed"}})"},
  };
  for (const Case& c : cases) {
    HttpAnswer a = Rpc(c.body);
    // JSON-RPC errors travel with HTTP status 200; the error stands in the body, which ends with a
    // newline.
    EXPECT_EQ(a.status, 200) << c.body;
    EXPECT_EQ(a.content_type, "application/json") << c.body;
    EXPECT_EQ(a.body, c.answer + "\n") << c.body;
  }
}

TEST_F(ServerTest, BodyIsCutAtOneMebibyte) {
  // One valid object padded inside a string to 2 MiB: cut, so not JSON.
  std::string big = R"({"jsonrpc":"2.0","id":1,"method":"test.echo","params":{"pad":")" +
                    std::string(2 << 20, 'a') + "\"}}";
  HttpAnswer a = Rpc(big);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"invalid json\"}}\n");
  // A valid object that fits is read even when white space follows past the limit.
  std::string padded = R"({"jsonrpc":"2.0","id":1,"method":"drive.healthCheck"})" + std::string((1 << 20) + 10, ' ');
  // The object is complete within the first mebibyte, so cutting off the last blanks does no harm.
  EXPECT_NE(Rpc(padded).body.find("\"result\""), std::string::npos);
  // Exactly at the limit.
  std::string head = R"({"jsonrpc":"2.0","id":1,"method":"test.fail","params":")";
  // The 2 stands for the closing quote and brace, so head, filler and ending add up to exactly
  // 1,048,576 bytes. One byte more would lose the brace.
  std::string exact = head + std::string((1 << 20) - head.size() - 2, 'b') + "\"}";
  ASSERT_EQ(exact.size(), size_t{1} << 20);
  // -32602 is the answer of test.fail itself, which proves that the body was parsed and
  // dispatched; a cut body would give -32700.
  EXPECT_NE(Rpc(exact).body.find("-32602"), std::string::npos);
}

TEST_F(ServerTest, ReadFailureAnswersReadBodyFailed) {
  // The headers are valid but zz is no hexadecimal chunk size, so the failure occurs while the
  // body is read. It is answered as a JSON-RPC error, not as an HTTP one.
  HttpAnswer a = Exchange(port_,
                          "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nxx\r\n");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"read body failed\"}}\n");
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"drive.healthCheck"})";
  // Without a Connection header, HTTP/1.1 keeps the connection open, which this test depends on.
  std::string one = "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
  // The three requests go out in one write, so the server has to keep bytes it read beyond one
  // request for the next.
  std::vector<HttpAnswer> answers = testutil::ExchangeMany(port_, one + one + one, 3);
  ASSERT_EQ(answers.size(), 3u);
  for (const HttpAnswer& a : answers) EXPECT_NE(a.body.find("\"status\":\"recovering\""), std::string::npos);
}

TEST_F(ServerTest, HeadAnswerCarriesNoBodySoTheConnectionStaysInStep) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"drive.healthCheck"})";
  // Both requests are sent together. Had the HEAD answer a body, its bytes would be taken for the
  // start of the second answer and the second read would fail.
  std::string req = "HEAD /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nPOST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  asio::io_context ioc;
  asio::ip::tcp::socket sock(ioc);
  sock.connect({asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(port_)});
  asio::write(sock, asio::buffer(req));
  // Shared by both reads, because the first may already pull in bytes of the second answer.
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> head;
  head.skip(true);  // a HEAD answer has headers only
  boost::system::error_code ec;
  http::read(sock, buf, head, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(head.get().result_int(), 405);
  http::response_parser<http::string_body> next;
  http::read(sock, buf, next, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(next.get().result_int(), 200);
  EXPECT_NE(next.get().body().find("\"status\":\"recovering\""), std::string::npos) << next.get().body();
}

TEST_F(ServerTest, HeadersThatDoNotArriveInTimeCloseTheConnection) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::socket sock(ioc);
  sock.connect({asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(port_)});
  // The blank line that ends the headers is left out, so the server goes on waiting for more until
  // its own time limit runs out.
  asio::write(sock, asio::buffer(std::string_view("POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\n")));
  timeval tv{20, 0};  // a bound for the test itself
  ASSERT_EQ(::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  char c;
  boost::system::error_code ec;
  // End of file with zero bytes means the server closed the connection without sending an answer.
  size_t n = sock.read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(ec, asio::error::eof);  // closed by the server, not by our bound
}

TEST_F(ServerTest, HealthFollowsProbe) {
  // The probe took its start time from this clock in SetUp. 1,234,999 microseconds are 1,234.999
  // ms and are reported as 1234, so uptime is cut, not rounded.
  clock_.Advance(std::chrono::microseconds(1'234'999));
  // The health check ignores its params; the array here would be an error for a method that
  // decodes an object.
  EXPECT_EQ(Rpc(R"({"jsonrpc":"2.0","id":1,"method":"drive.healthCheck","params":[1]})").body,
            R"({"jsonrpc":"2.0","id":1,"result":{"status":"recovering","uptimeMs":1234,"version":"0.2.13"}})"
            "\n");
  probe_->SetReady();
  EXPECT_NE(Rpc(R"({"jsonrpc":"2.0","id":1,"method":"drive.healthCheck"})").body.find("\"status\":\"ready\""),
            std::string::npos);
  // The probe is already ready, so the failing ping alone turns the status to degraded.
  ping_err_ = base::NewError("store: closed");
  EXPECT_NE(Rpc(R"({"jsonrpc":"2.0","id":1,"method":"drive.healthCheck"})").body.find("\"status\":\"degraded\""),
            std::string::npos);
}

// The raw answer to request on 127.0.0.1:port, sent by a child process
// running as user and group 65534; empty when the child could not switch.
std::string ExchangeAsNobody(int port, const std::string& request) {
  // Carries the answer from the child back to this process.
  int out[2];
  if (::pipe(out) != 0) return "";
  // The child inherits only the forking thread, so it keeps to plain system calls and leaves
  // through _exit, which skips the destructors and exit handlers that belong to the parent.
  pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    // The group has to change first: once the user id is no longer root, the process may not
    // change its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) ::_exit(4);
    char buf[4096];
    // Ends when the server closes the connection, so the request has to ask for that with
    // Connection: close.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) (void)!::write(out[1], buf, static_cast<size_t>(n));
    ::_exit(0);
  }
  ::close(out[1]);
  std::string resp;
  char buf[4096];
  // Reading until end of file works because the parent has closed its own copy of the write end.
  // It comes before waitpid, since a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) resp.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A failed connect or write in the child also gives an empty string, so a partial answer is not
  // mistaken for a real one.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? resp : "";
}

TEST_F(ServerTest, ConnectionsOfAnotherUserAreRefused) {
  // Switching to another user id takes root, so the test is skipped for ordinary users.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  std::string resp = ExchangeAsNobody(port_, testutil::PostRequest(R"({"jsonrpc":"2.0","id":1,"method":"test.echo"})"));
  ASSERT_FALSE(resp.empty()) << "the child could not connect as nobody";
  EXPECT_EQ(resp.substr(0, resp.find("\r\n")), "HTTP/1.1 403 Forbidden");
  // The 4 steps over the CRLF CRLF that separates headers from body.
  EXPECT_EQ(resp.substr(resp.find("\r\n\r\n") + 4), "forbidden peer\n");
  // The own user is served on the same endpoint.
  EXPECT_EQ(Rpc(R"({"jsonrpc":"2.0","id":1,"method":"test.echo"})").status, 200);
}

TEST(ServerStartTest, PortTakenIsAnError) {
  Server first(Config{}, nullptr);
  ASSERT_FALSE(first.Start());
  int port = std::stoi(first.Addr().substr(first.Addr().rfind(':') + 1));
  // Asks for the very port that first still holds, so the bind has to fail.
  Server second(Config{port}, nullptr);
  base::Error err = second.Start();
  ASSERT_TRUE(err);
  std::string addr = "127.0.0.1:" + std::to_string(port);
  // The address appears twice because the listen error, which names it already, is wrapped in a
  // message that names it again.
  EXPECT_EQ(err.text(), "rpc: listen " + addr + ": listen tcp " + addr + ": bind: Address already in use");
  // A server that failed to start reports no address.
  EXPECT_EQ(second.Addr(), "");
}

TEST(CookieStoreTest, GetSet) {
  CookieStore store("a=1");
  EXPECT_EQ(store.Get(), "a=1");
  // Set replaces the whole stored value, and an empty string is stored like any other instead of
  // being ignored.
  store.Set("");
  EXPECT_EQ(store.Get(), "");
}

}  // namespace
}  // namespace orveldrive::rpc
