/*
 * Runs the profile loader against scripted MCP servers and pins its results exactly: canonical
 * JSON, error kinds and texts, and the number of tools/list requests spent. Most tests describe a
 * server as a Server value, which ScenarioOf turns into a JSON script and LoadFrom plays through
 * an in-process fixture, an SDK client session and Load. Two tests leave that path: one edits the
 * script to put an error on the second page, the other gives Load a fake Source, or a null
 * session, to reach its checks without a wire.
 */
#include "orvel-daemon/internal/mcp/profile/profile.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/mcp_fixture_server/inprocess.h"

namespace orveldaemon::mcp::profile {
namespace {

const base::Context kBg = base::Context::Background();
// Positional: MaxPages, MaxCatalogBytes (11 MiB), MaxCachedPageBytes (22 MiB). The 100 also
// appears in the expected text and request count of the fresh-cursor case, so the two must change
// together.
const Limits kPoolLimits{100, 11534336, 23068672};

// A scripted server, by default a 2025-11-25 one with an empty catalog. Apart from revision and
// the flag, the members are raw JSON pasted into the script unescaped, so a test can also send
// values of the wrong type.
struct Server {
  std::string revision = "2025-11-25";
  std::string server_info = R"({"name":"fx","version":"1"})";  // empty: none
  std::string capabilities = R"({"tools":{}})";
  std::vector<std::string> pages = {R"({"tools":[]})"};
  // Passed on to the fixture as freshCursorPages. The case that sets it scripts one page and still
  // expects 100 requests.
  bool fresh_cursors = false;
};

// Builds an object from method name to a list of replies. Server{} gives
// {"initialize":[{"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"fx","version":"1"}}}],"tools/list":[{"result":{"tools":[]}}]}.
std::string ScenarioOf(const Server& s) {
  std::string out = "{";
  if (s.revision == "2026-07-28") {
    out += R"("server/discover":[{"result":{"supportedVersions":["2026-07-28"],"capabilities":)" + s.capabilities;
    // The modern reply has no serverInfo member of its own: the identity sits under a reserved
    // _meta key, and the added brace closes _meta.
    if (!s.server_info.empty()) out += R"(,"_meta":{"io.modelcontextprotocol/serverInfo":)" + s.server_info + "}";
    out += "}}]";
  } else {
    out += R"("initialize":[{"result":{"protocolVersion":")" + s.revision + R"(","capabilities":)" + s.capabilities;
    if (!s.server_info.empty()) out += R"(,"serverInfo":)" + s.server_info;
    out += "}}]";
  }
  out += R"(,"tools/list":[)";
  // A page is the whole result value, so the page "null" becomes {"result":null}, not an empty
  // tool list.
  for (size_t i = 0; i < s.pages.size(); ++i) out += (i ? ",{\"result\":" : "{\"result\":") + s.pages[i] + "}";
  out += "]";
  if (s.fresh_cursors) out += R"(,"freshCursorPages":true)";
  return out + "}";
}

struct Loaded {
  // Starts as an error, so a Loaded that was never filled cannot pass for a profile.
  base::Result<Profile> profile = base::NewError("not loaded");
  size_t list_requests = 0;
};

Loaded LoadFrom(const Server& s, const Limits& limits = kPoolLimits) {
  mcp_fixture::InProcessServer server(ScenarioOf(s));
  sdk::Client client(sdk::Implementation{"orvel-daemon", "", "", "1"});
  // Every revision but the modern one connects with "2025-11-25"; the server's own revision then
  // arrives in its initialize reply, which is how the older revisions reach Load.
  auto session = sdk::Connect(kBg, client, *server.transport(),
                              s.revision == "2026-07-28" ? "2026-07-28" : "2025-11-25");
  Loaded out;
  // A failed connection is reported as the profile's error with zero list requests, so the calling
  // test fails on its text.
  if (!session.ok()) {
    out.profile = session.error();
    return out;
  }
  out.profile = Load(kBg, *session, limits);
  auto methods = server.Methods();
  out.list_requests = size_t(std::count(methods.begin(), methods.end(), "tools/list"));
  (void)(*session)->Close();
  return out;
}

// extra is pasted after inputSchema and must start with a comma: Tool("t",
// R"(,"outputSchema":{})") gives {"name":"t","inputSchema":{"type":"object"},"outputSchema":{}}.
std::string Tool(std::string name, std::string extra = "") {
  return R"({"name":")" + name + R"(","inputSchema":{"type":"object"})" + extra + "}";
}

TEST(ProfileTest, EmptyCatalogAndTheCanonicalForm) {
  auto got = LoadFrom({});
  ASSERT_TRUE(got.profile.ok()) << got.profile.error().text();
  EXPECT_EQ(got.profile->CatalogJSON(), "[]");
  // The server sent "tools":{} and the canonical form still spells out listChanged as false, so an
  // absent flag and an explicit false encode alike.
  EXPECT_EQ(got.profile->MarshalJSON(),
            R"({"protocolVersion":"2025-11-25","serverInfo":{"name":"fx","version":"1"},)"
            R"("capabilities":{"tools":{"listChanged":false}},"tools":[]})");
  EXPECT_EQ(got.profile->EncodedBytes(), got.profile->MarshalJSON().size());

  Server rich;
  rich.revision = "2026-07-28";
  rich.server_info = R"({"version":"2","name":"r","icons":[{"src":"i.png","theme":"dark","x":1}],"extra":true})";
  rich.capabilities = R"({"tools":{"listChanged":false},"logging":{},"experimental":{"b":1.0,"a":"<"}})";
  rich.pages = {R"({"tools":[{"title":"T","name":"t","inputSchema":{"type":"object"},"annotations":{"destructiveHint":true},)"
                R"("_meta":{"z":[12345678901234567890]},"description":"d"}]})"};
  auto r = LoadFrom(rich);
  ASSERT_TRUE(r.profile.ok()) << r.profile.error().text();
  EXPECT_EQ(r.profile->MarshalJSON(),
            R"({"protocolVersion":"2026-07-28","serverInfo":{"name":"r","version":"2","icons":[{"src":"i.png","theme":"dark"}]},)"
            R"("capabilities":{"experimental":{"a":"\u003c","b":1.0},"logging":{},"tools":{"listChanged":false}},)"
            R"("tools":[{"_meta":{"z":[12345678901234567890]},"annotations":{"destructiveHint":true,"idempotentHint":false,)"
            R"("readOnlyHint":false},"description":"d","inputSchema":{"type":"object"},"name":"t","title":"T"}]})");
}

TEST(ProfileTest, RefusalsTable) {
  struct Case {
    const char* name;
    Server server;
    Limits limits;
    const base::Error* kind;
    std::string detail;
    // Shows how far Load got: 0 means the initialize result alone was enough to refuse, 1 that the
    // first page was fetched.
    size_t list_requests;
  };
  Server one_tool;
  one_tool.pages = {R"({"tools":[)" + Tool("a") + "]}"};
  Server fresh;
  fresh.fresh_cursors = true;
  // Page 1 points to "a", page 2 to "b", and page 3 to "a" again. The repeat is noticed when page
  // 3 is read, hence three requests and no fourth.
  Server cycle;
  cycle.pages = {R"({"tools":[],"nextCursor":"a"})", R"({"tools":[],"nextCursor":"b"})", R"({"tools":[],"nextCursor":"a"})"};
  Server list_changed;
  list_changed.capabilities = R"({"tools":{"listChanged":true}})";
  Server no_tools_cap;
  no_tools_cap.capabilities = R"({"logging":{}})";
  Server no_info;
  no_info.server_info = "";
  // The pages are copied from one_tool, and its row allows 1000 catalog bytes, enough for that
  // tool, so the 10-byte page cache limit is the one that trips.
  Server modern_cache;
  modern_cache.revision = "2026-07-28";
  modern_cache.pages = one_tool.pages;
  Server null_tools;
  null_tools.pages = {R"({"tools":null})"};
  Server null_tool;
  null_tool.pages = {R"({"tools":[null]})"};
  Server null_page;
  null_page.pages = {"null"};
  // A catalog limit of 2 is exactly the size of "[]", so a single tool already exceeds it on page
  // 1. In the fresh-cursor row no cursor repeats, so cycle detection cannot help and the page cap
  // ends the loop after exactly 100 requests.
  Case cases[] = {
      {"catalog over the limit", one_tool, {100, 2, 100}, &ErrTooLarge,
       "mcp profile: too large: Tool catalog exceeds 2 encoded bytes at page 1", 1},
      {"a fresh cursor on every page", fresh, kPoolLimits, &ErrIncompatible,
       "mcp profile: incompatible: tools/list exceeds 100 pages", 100},
      {"cursor cycle", cycle, kPoolLimits, &ErrIncompatible, "mcp profile: incompatible: tools/list cursor cycle at page 3", 3},
      {"listChanged", list_changed, kPoolLimits, &ErrIncompatible,
       "mcp profile: incompatible: tools capability has listChanged=true", 0},
      {"no tools capability", no_tools_cap, kPoolLimits, &ErrIncompatible,
       "mcp profile: incompatible: tools capability is missing", 0},
      {"no serverInfo before the modern revision", no_info, kPoolLimits, &ErrIncompatible,
       "mcp profile: incompatible: serverInfo is missing for protocol revision \"2025-11-25\"", 0},
      {"modern page cache", modern_cache, {100, 1000, 10}, &ErrTooLarge,
       "mcp profile: too large: modern SDK page cache exceeds 10 encoded bytes at page 1", 1},
      {"null tool array", null_tools, kPoolLimits, &ErrIncompatible,
       "mcp profile: incompatible: tools/list page 1 Tool array is null", 1},
      {"null tool", null_tool, kPoolLimits, &ErrIncompatible, "mcp profile: incompatible: tool is null", 1},
      {"null page", null_page, kPoolLimits, &ErrIncompatible, "mcp profile: incompatible: tools/list page 1 result is nil", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = LoadFrom(c.server, c.limits);
    ASSERT_FALSE(got.profile.ok());
    EXPECT_TRUE(base::Is(got.profile.error(), *c.kind));
    EXPECT_EQ(got.profile.error().text(), c.detail);
    EXPECT_EQ(got.list_requests, c.list_requests);
  }
}

// The outputSchema rule depends on the revision: 2025-06-18 and 2025-11-25 want type=object,
// 2026-07-28 takes any object but not an array, and the two older revisions accept even 5 or "x".
// The inputSchema rows, all at 2025-11-25, require the string "object" as type, so ["object"] is
// refused.
TEST(ProfileTest, SchemasByRevision) {
  struct Case {
    std::string revision;
    std::string tool;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"2025-06-18", Tool("t", R"(,"outputSchema":{"type":"array"})"),
       "tool \"t\" outputSchema must have type=object for protocol revision \"2025-06-18\""},
      {"2025-11-25", Tool("t", R"(,"outputSchema":{})"),
       "tool \"t\" outputSchema must have type=object for protocol revision \"2025-11-25\""},
      {"2025-11-25", Tool("t", R"(,"outputSchema":{"type":"object"})"), ""},
      {"2026-07-28", Tool("t", R"(,"outputSchema":{"type":"array"})"), ""},
      {"2026-07-28", Tool("t", R"(,"outputSchema":[])"), "tool \"t\" outputSchema must be a non-null object"},
      {"2025-03-26", Tool("t", R"(,"outputSchema":5)"), ""},
      {"2024-11-05", Tool("t", R"(,"outputSchema":"x")"), ""},
      {"2025-11-25", R"({"name":"t","inputSchema":{"type":"object","properties":{}}})", ""},
      {"2025-11-25", R"({"name":"t"})", "tool \"t\" inputSchema must be a non-null object with type=object"},
      {"2025-11-25", R"({"name":"t","inputSchema":null})", "tool \"t\" inputSchema must be a non-null object with type=object"},
      {"2025-11-25", R"({"name":"t","inputSchema":"object"})", "tool \"t\" inputSchema must be a non-null object with type=object"},
      {"2025-11-25", R"({"name":"t","inputSchema":{}})", "tool \"t\" inputSchema must be a non-null object with type=object"},
      {"2025-11-25", R"({"name":"t","inputSchema":{"type":["object"]}})", "tool \"t\" inputSchema must be a non-null object with type=object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.revision + " " + c.tool);
    Server s;
    s.revision = c.revision;
    s.pages = {R"({"tools":[)" + c.tool + "]}"};
    auto got = LoadFrom(s);
    if (c.refusal.empty()) {
      EXPECT_TRUE(got.profile.ok()) << got.profile.error().text();
    } else {
      ASSERT_FALSE(got.profile.ok());
      EXPECT_TRUE(base::Is(got.profile.error(), ErrIncompatible));
      // The table leaves out the common prefix, which is put back here before the exact
      // comparison.
      EXPECT_EQ(got.profile.error().text(), "mcp profile: incompatible: " + c.refusal);
    }
  }
}

// The counterpart of the serverInfo row in RefusalsTable: the same omission that is refused at
// 2025-11-25 loads here and is encoded as an explicit null.
TEST(ProfileTest, ServerInfoNullOnlyAtTheModernRevision) {
  Server s;
  s.revision = "2026-07-28";
  s.server_info = "";
  auto got = LoadFrom(s);
  ASSERT_TRUE(got.profile.ok()) << got.profile.error().text();
  EXPECT_NE(got.profile->MarshalJSON().find(R"("serverInfo":null)"), std::string::npos) << got.profile->MarshalJSON();
}

TEST(ProfileTest, EqualityFollowsToolOrderNotMemberOrder) {
  // ASSERT_TRUE needs a void function, so the lambda records a failure with EXPECT_TRUE and
  // returns an empty Profile. Two failed loads would compare equal, and the recorded failure is
  // what still fails the test.
  auto load = [](std::vector<std::string> pages) {
    Server s;
    s.pages = std::move(pages);
    auto got = LoadFrom(s);
    EXPECT_TRUE(got.profile.ok()) << got.profile.error().text();
    return got.profile.ok() ? *got.profile : Profile();
  };
  // a1 and a2 hold the same tool with its members reordered at three levels: the tool, its schema
  // and the property x.
  const std::string a1 = R"({"name":"a","inputSchema":{"type":"object","properties":{"x":{"type":"number","minimum":1.0}}}})";
  const std::string a2 = R"({"inputSchema":{"properties":{"x":{"minimum":1.0,"type":"number"}},"type":"object"},"name":"a"})";
  const std::string b = Tool("b");
  Profile p1 = load({R"({"tools":[)" + a1 + "," + b + "]}"});
  Profile p2 = load({R"({"tools":[)" + a2 + "," + b + "]}"});
  // The same two tools spread over two pages; page boundaries must leave no trace in the profile.
  Profile split = load({R"({"tools":[)" + a1 + R"(],"nextCursor":"n"})", R"({"tools":[)" + b + "]}"});
  Profile swapped = load({R"({"tools":[)" + b + "," + a1 + "]}"});
  EXPECT_TRUE(p1.Equal(p2));
  EXPECT_TRUE(p1.Equal(split));
  EXPECT_FALSE(p1.Equal(swapped));
  // A default Profile is a state of its own, not an empty catalog: it encodes as "null", counts 0
  // bytes and has no catalog, whereas a loaded profile without tools has the catalog "[]".
  EXPECT_FALSE(p1.Equal(Profile()));
  EXPECT_TRUE(Profile().Equal(Profile()));
  EXPECT_EQ(Profile().MarshalJSON(), "null");
  EXPECT_EQ(Profile().EncodedBytes(), 0u);
  EXPECT_FALSE(Profile().CatalogJSON().has_value());
}

// Numbers must stay as the server wrote them: 1.0 must not become 1, nor 1E+2 become 100. Passing
// them through a double would also round the 20-digit integer.
TEST(ProfileTest, NumberLiteralsAreKept) {
  Server s;
  s.pages = {R"({"tools":[{"name":"n","inputSchema":{"type":"object","default":1.0,"max":12345678901234567890,"e":1E+2}}]})"};
  auto got = LoadFrom(s);
  ASSERT_TRUE(got.profile.ok()) << got.profile.error().text();
  EXPECT_EQ(got.profile->CatalogJSON(),
            R"([{"inputSchema":{"default":1.0,"e":1E+2,"max":12345678901234567890,"type":"object"},"name":"n"}])");
}

TEST(ProfileTest, SessionErrorOnAPageIsNotARefusal) {
  Server s;
  s.pages = {R"({"tools":[],"nextCursor":"more"})"};
  // The last ']' of the script closes the tools/list array, since nothing after it holds a
  // bracket. The replacement inserts a second reply and brings its own ']'.
  std::string scenario = ScenarioOf(s);
  // The second page gets an error.
  scenario.replace(scenario.rfind(']'), 1, R"(,{"error":{"code":-32603,"message":"boom"}}])");
  mcp_fixture::InProcessServer server(scenario);
  sdk::Client client(sdk::Implementation{"c", "", "", "1"});
  auto session = sdk::Connect(kBg, client, *server.transport(), "2025-11-25");
  ASSERT_TRUE(session.ok());
  auto got = Load(kBg, *session, kPoolLimits);
  ASSERT_FALSE(got.ok());
  // The text names the page and keeps the server's message, but the error is not ErrIncompatible,
  // so a caller can tell a failed listing from a server that was refused.
  EXPECT_EQ(got.error().text(), "mcp profile: list tools page 2: boom");
  EXPECT_FALSE(base::Is(got.error(), ErrIncompatible));
  // Shows that the second request really carried the first page's cursor.
  EXPECT_NE(server.WaitLine(R"("cursor":"more")"), "");
}

// A Source without a wire. It can return initialize results that a scripted connection might not
// let through, such as none at all, and it counts list requests.
class FixedSource final : public Source {
 public:
  explicit FixedSource(std::optional<sdk::InitializeResult> init) : init_(std::move(init)) {}
  // Points into init_, so the result is valid as long as the source lives.
  const sdk::InitializeResult* initialize_result() override { return init_ ? &*init_ : nullptr; }
  base::Result<sdk::ListToolsResult> ListTools(const base::Context&, const sdk::ListToolsParams&) override {
    ++requests;
    return sdk::ListToolsResult{std::vector<std::optional<sdk::Tool>>{}, std::nullopt};
  }
  int requests = 0;

 private:
  std::optional<sdk::InitializeResult> init_;
};

TEST(ProfileTest, LimitsAndInitializeChecks) {
  // The three limit rows reuse odd, whose revision is itself unsupported. Their expected limit
  // errors therefore also fix the order of checks: limits come before the initialize result.
  sdk::InitializeResult odd;
  odd.protocol_version = "1999-01-01";
  odd.capabilities = sdk::ServerCapabilities{};
  odd.capabilities->tools = sdk::ListChangedCapability{};
  sdk::InitializeResult no_caps;
  no_caps.protocol_version = "2026-07-28";
  struct Case {
    const char* name;
    std::optional<sdk::InitializeResult> init;
    Limits limits;
    const base::Error* kind;
    std::string want;
  } cases[] = {
      {"pages", odd, {0, 2, 1}, &ErrInvalidLimits, "mcp profile: invalid limits: MaxPages must be positive"},
      {"catalog", odd, {1, 1, 1}, &ErrInvalidLimits,
       "mcp profile: invalid limits: MaxCatalogBytes must allow the empty JSON array"},
      {"cache", odd, {1, 2, 0}, &ErrInvalidLimits, "mcp profile: invalid limits: MaxCachedPageBytes must be positive"},
      {"no initialize result", std::nullopt, kPoolLimits, &ErrIncompatible, "mcp profile: incompatible: initialize result is nil"},
      {"unknown revision", odd, kPoolLimits, &ErrIncompatible,
       "mcp profile: incompatible: unsupported protocol revision \"1999-01-01\""},
      {"no capabilities", no_caps, kPoolLimits, &ErrIncompatible, "mcp profile: incompatible: server capabilities are missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixedSource source(c.init);
    auto got = Load(kBg, &source, c.limits);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), *c.kind));
    EXPECT_EQ(got.error().text(), c.want);
    // All of these refusals must come before the first page is requested.
    EXPECT_EQ(source.requests, 0);
  }
  // A null session pointer has to give an ordinary refusal instead of being dereferenced.
  auto none = Load(kBg, std::shared_ptr<sdk::ClientSession>(), kPoolLimits);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "mcp profile: incompatible: ClientSession is nil");
}

}  // namespace
}  // namespace orveldaemon::mcp::profile
