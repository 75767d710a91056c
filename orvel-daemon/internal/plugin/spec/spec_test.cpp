/*
 * Builds throwaway package trees on disk, loads them and compares whole outcomes: the exact error
 * text, the SPEC_* code, and the ordered lists of diagnostics and server names. Small string
 * builders supply a valid manifest or mcp.json, so that a table row spells out little more than
 * what it varies. Fatal problems surface as a failed Load, the rest as diagnostics on a loaded
 * Plugin, and the tables keep the two apart. Further tests call the internal readers and path
 * checks directly, or swap files between two steps to reach states a plain Load would not meet.
 * The casefold pair works across two processes, where the parent re-executes this binary and reads
 * the child's verdict from its output.
 */
#include "orvel-daemon/internal/plugin/spec/spec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/panic.h"
#include "orvel-daemon/internal/errcode/errcode.h"
#include "orvel-daemon/internal/plugin/spec/internal.h"
#include "orvel-daemon/internal/sandboxruntime/test_util.h"
#include "platform/process/process.h"

namespace orveldaemon::plugin::spec {
namespace {

using sandboxruntime::testutil::Tree;

// Pastes members unparsed after $schema, which lets a row supply repeated names, wrong types or
// raw bytes. The text must not be empty, because a comma already stands in front of it.
std::string Manifest(const std::string& members = R"("name":"notes")") {
  return R"({"$schema":")" + ManifestSchemaURL() + R"(",)" + members + "}";
}

// The servers text goes in unquoted and unchecked, so "{}" gives an empty set and "[]" a value of
// the wrong kind.
std::string MCP(const std::string& servers) {
  return R"({"$schema":")" + MCPSchemaURL() + R"(","mcpServers":)" + servers + "}";
}

// A package whose mcp.json holds the one entry "s".
std::function<void(Tree&)> Entry(const std::string& entry) {
  // Captures entry by value because the returned function outlives the argument it was made from.
  // The manifest is valid, so whatever Load reports comes from the entry.
  return [entry](Tree& t) {
    t.File("pkg/plugin.json", Manifest());
    t.File("pkg/mcp.json", MCP(R"({"s":)" + entry + "}"));
  };
}

// A manifest of exactly n bytes.
std::string ManifestOfSize(size_t n) {
  // Pads with blanks right after the opening brace, where JSON allows them, so that size is the
  // only thing that changes. The padding is computed because the length of the schema URL depends
  // on the build. n must be at least the length of Manifest(), or the unsigned subtraction wraps
  // round.
  std::string m = Manifest();
  m.insert(1, n - m.size(), ' ');
  return m;
}

struct Diag {
  std::string location, text;
  bool operator==(const Diag&) const = default;
};
// Lets gtest print both lists readably when the comparison fails.
std::ostream& operator<<(std::ostream& os, const Diag& d) { return os << d.location << " | " << d.text; }

// One row of FixtureTable. The defaulted diags and servers are still compared when Load succeeds,
// so a row that leaves them out asserts that there were no diagnostics and no servers.
struct LoadCase {
  std::string name;
  std::function<void(Tree&)> build;
  // When this is set, Load must fail with exactly this code, and diags and servers are not looked
  // at.
  std::string code;  // empty: Load succeeds
  // Compared only for a failing row, and only if not empty; a row with a code and no text checks
  // the code alone.
  std::string text;  // "{root}" stands for the tree's directory
  std::vector<Diag> diags = {};
  std::vector<std::string> servers = {};
  // The value "-" makes the loop call Load with an empty string instead of a path under the tree.
  std::string load = "pkg";  // relative to the tree
};

// Searches again from the start after each replacement, so root must not itself contain "{root}"
// or the loop would not end. The 6 is the length of that marker.
std::string Fill(std::string s, const std::string& root) {
  for (size_t at; (at = s.find("{root}")) != std::string::npos;) s.replace(at, 6, root);
  return s;
}

// Stops just after an opening quote; the row appends the schema URL, which is known only from the
// build, and the closing quote.
const std::string kSchemaWant = "plugin: unsupported $schema: plugin.json declares \"https://x/s.json\", want \"";

// Gives every row a tree of its own, so no row sees another's files. The rows run from the root
// and the manifest through skills to mcp.json. Up to the manifest most problems make Load fail;
// from the skills on they leave it successful with diagnostics.
TEST(LoadTest, FixtureTable) {
  const std::string e64(64, 'e');
  std::string ee64, ee65;
  // Each "é" is one code point but two bytes in UTF-8, so ee64 is 64 characters in 128 bytes. Its
  // row expects the complaint about allowed characters, not about length, which shows that code
  // points are counted. ee65 breaks both rules and expects the length message, so length is tested
  // first.
  for (int i = 0; i < 64; ++i) ee64 += "é";
  ee65 = ee64 + "é";
  const LoadCase cases[] = {
      // Root and manifest file.
      {"minimal", [](Tree& t) { t.File("pkg/plugin.json", Manifest()); }, "", ""},
      {"empty root", [](Tree&) {}, "SPEC_ROOT_UNUSABLE", "plugin: unusable plugin root: plugin root is empty", {}, {},
       "-"},
      {"missing root", [](Tree&) {}, "SPEC_ROOT_UNUSABLE",
       "plugin: unusable plugin root: stat {root}/pkg: No such file or directory"},
      {"root is a file", [](Tree& t) { t.File("pkg"); }, "SPEC_ROOT_UNUSABLE",
       "plugin: unusable plugin root: plugin root is not a directory"},
      {"root through a link",
       [](Tree& t) {
         // The package is reached only through the link, and the Root() check at the end of the
         // loop then expects the path of "real", not of "pkg".
         t.File("real/plugin.json", Manifest());
         t.Link("pkg", t.root() + "/real");
       },
       "", ""},
      {"no manifest", [](Tree& t) { t.Dir("pkg"); }, "SPEC_MANIFEST_MISSING", "plugin: manifest not found: plugin.json"},
      {"manifest in other letter case", [](Tree& t) { t.File("pkg/Plugin.json", Manifest()); }, "SPEC_MANIFEST_MISSING",
       "plugin: manifest not found: plugin.json"},
      {"manifest linked outside",
       [](Tree& t) {
         // The target is a valid manifest, so the refusal can come only from where it lies.
         t.File("outside.json", Manifest());
         t.Link("pkg/plugin.json", t.root() + "/outside.json");
       },
       "SPEC_OUTSIDE_ROOT", "plugin: path escapes the plugin root: plugin.json"},
      {"manifest linked inside",
       [](Tree& t) {
         // The link text is relative and resolves from pkg, the directory that holds the link. A
         // link as such is allowed as long as its target stays under the root.
         t.File("pkg/meta/real.json", Manifest());
         t.Link("pkg/plugin.json", "meta/real.json");
       },
       "", ""},
      {"manifest is a directory", [](Tree& t) { t.Dir("pkg/plugin.json"); }, "SPEC_MANIFEST_INVALID",
       "plugin: invalid manifest: plugin.json must be a regular file"},
      {"manifest is a FIFO",
       [](Tree& t) {
         // mkfifo does not create parent directories, so pkg has to exist first.
         t.Dir("pkg");
         // A failed ASSERT inside this lambda leaves only the lambda; the loop would still go on
         // to call Load for the row.
         ASSERT_EQ(::mkfifo((t.root() + "/pkg/plugin.json").c_str(), 0600), 0);
       },
       "SPEC_MANIFEST_INVALID", "plugin: invalid manifest: plugin.json must be a regular file"},
      {"exactly the size cap", [](Tree& t) { t.File("pkg/plugin.json", ManifestOfSize(1048576)); }, "", ""},
      {"one byte over the cap", [](Tree& t) { t.File("pkg/plugin.json", ManifestOfSize(1048577)); },
       "SPEC_MANIFEST_INVALID",
       "plugin: invalid manifest: plugin: configuration is too large: is 1048577 bytes, over the 1048576-byte limit"},
      {"bad UTF-8", [](Tree& t) { t.File("pkg/plugin.json", Manifest(R"("name":"notes","description":"a)" "\xff" R"(")")); },
       "SPEC_MANIFEST_INVALID", "plugin: invalid manifest: plugin: configuration is not valid UTF-8"},
      // Manifest members.
      {"array", [](Tree& t) { t.File("pkg/plugin.json", "[]"); }, "SPEC_MANIFEST_INVALID",
       "plugin: invalid manifest: must be a JSON object"},
      {"null", [](Tree& t) { t.File("pkg/plugin.json", " null"); }, "SPEC_MANIFEST_INVALID",
       "plugin: invalid manifest: must be a JSON object"},
      {"no $schema", [](Tree& t) { t.File("pkg/plugin.json", R"({"name":"notes"})"); }, "SPEC_MANIFEST_INVALID",
       "plugin: invalid manifest: $schema is required"},
      {"other $schema", [](Tree& t) { t.File("pkg/plugin.json", R"({"$schema":"https://x/s.json","name":"n"})"); },
       "SPEC_SCHEMA_UNSUPPORTED", kSchemaWant + ManifestSchemaURL() + "\""},
      {"$schema differing in case only",
       [](Tree& t) {
         std::string url = ManifestSchemaURL();
         url[0] = 'H';
         t.File("pkg/plugin.json", R"({"$schema":")" + url + R"(","name":"n"})");
       },
       "SPEC_SCHEMA_UNSUPPORTED", ""},
      {"unknown members",
       [](Tree& t) { t.File("pkg/plugin.json", Manifest(R"("zeta":1,"name":"notes","a/b~":{})")); },
       "",
       "",
       {{"plugin.json#/a~1b~0", "plugin: unknown manifest field: \"a/b~\" is ignored"},
        {"plugin.json#/zeta", "plugin: unknown manifest field: \"zeta\" is ignored"}}},
      {"repeated name: the last wins", [](Tree& t) { t.File("pkg/plugin.json", Manifest(R"("name":"Bad","name":"good")")); },
       "", ""},
      {"version null", [](Tree& t) { t.File("pkg/plugin.json", Manifest(R"("name":"n","version":null)")); },
       "SPEC_MANIFEST_INVALID", "plugin: invalid manifest: version must be a string"},
      {"version empty", [](Tree& t) { t.File("pkg/plugin.json", Manifest(R"("name":"n","version":"")")); }, "", ""},
      {"license number", [](Tree& t) { t.File("pkg/plugin.json", Manifest(R"("name":"n","license":1)")); },
       "SPEC_MANIFEST_INVALID", "plugin: invalid manifest: license must be a string"},
      {"author not an object", [](Tree& t) { t.File("pkg/plugin.json", Manifest(R"("name":"n","author":"me")")); },
       "SPEC_MANIFEST_INVALID", "plugin: invalid manifest: author must be a JSON object"},
      {"author unknown member",
       [](Tree& t) { t.File("pkg/plugin.json", Manifest(R"("name":"n","author":{"name":"a","phone":"1"})")); },
       "SPEC_MANIFEST_INVALID", "plugin: invalid manifest: author has unknown field \"phone\""},
      {"author name not a string",
       [](Tree& t) { t.File("pkg/plugin.json", Manifest(R"("name":"n","author":{"name":1})")); },
       "SPEC_MANIFEST_INVALID", "plugin: invalid manifest: author.name must be a string"},
      {"keywords empty", [](Tree& t) { t.File("pkg/plugin.json", Manifest(R"("name":"n","keywords":[])")); }, "", ""},
      {"keywords with a number",
       [](Tree& t) { t.File("pkg/plugin.json", Manifest(R"("name":"n","keywords":["a",1])")); },
       "SPEC_MANIFEST_INVALID", "plugin: invalid manifest: keywords must be an array of strings"},
      {"extensions a number", [](Tree& t) { t.File("pkg/plugin.json", Manifest(R"("name":"n","extensions":5)")); }, "",
       "",
       {{"plugin.json#/extensions", "plugin: invalid manifest: must be a JSON object"}}},
      {"extensions member a number",
       [](Tree& t) { t.File("pkg/plugin.json", Manifest(R"("name":"n","extensions":{"a":{},"b":1})")); },
       "SPEC_MANIFEST_INVALID", "plugin: invalid manifest: extensions[\"b\"] must be an object"},
      // Name rules.
      {"name absent", [](Tree& t) { t.File("pkg/plugin.json", Manifest(R"("version":"1")")); }, "SPEC_MANIFEST_INVALID",
       "plugin: invalid manifest: name is required"},
      {"name empty", [](Tree& t) { t.File("pkg/plugin.json", Manifest(R"("name":"")")); }, "SPEC_MANIFEST_INVALID",
       "plugin: invalid manifest: name must not be empty"},
      {"name of 64", [&](Tree& t) { t.File("pkg/plugin.json", Manifest(R"("name":")" + e64 + "\"")); }, "", ""},
      {"name of 65", [&](Tree& t) { t.File("pkg/plugin.json", Manifest(R"("name":")" + e64 + "e\"")); },
       "SPEC_MANIFEST_INVALID", "plugin: invalid manifest: name is 65 characters, want at most 64"},
      {"multibyte name of 64",
       [&](Tree& t) { t.File("pkg/plugin.json", Manifest(R"("name":")" + ee64 + "\"")); },
       "SPEC_MANIFEST_INVALID",
       "plugin: invalid manifest: name must contain only lowercase alphanumerics, \"-\", and \".\", got \"" + ee64 +
           "\""},
      {"multibyte name of 65", [&](Tree& t) { t.File("pkg/plugin.json", Manifest(R"("name":")" + ee65 + "\"")); },
       "SPEC_MANIFEST_INVALID", "plugin: invalid manifest: name is 65 characters, want at most 64"},
      {"name with doubled hyphen", [](Tree& t) { t.File("pkg/plugin.json", Manifest(R"("name":"a--b")")); },
       "SPEC_MANIFEST_INVALID", "plugin: invalid manifest: name must not repeat \"-\", got \"a--b\""},
      {"name with doubled dot", [](Tree& t) { t.File("pkg/plugin.json", Manifest(R"("name":"a..b")")); },
       "SPEC_MANIFEST_INVALID", "plugin: invalid manifest: name must not repeat \".\", got \"a..b\""},
      {"name with hyphen and dot", [](Tree& t) { t.File("pkg/plugin.json", Manifest(R"("name":"a-.b.c-9")")); }, "", ""},
      {"name ending in a dot", [](Tree& t) { t.File("pkg/plugin.json", Manifest(R"("name":"ab.")")); },
       "SPEC_MANIFEST_INVALID",
       "plugin: invalid manifest: name must start and end with a lowercase alphanumeric character, got \"ab.\""},
      {"name in upper case", [](Tree& t) { t.File("pkg/plugin.json", Manifest(R"("name":"Notes")")); },
       "SPEC_MANIFEST_INVALID",
       "plugin: invalid manifest: name must contain only lowercase alphanumerics, \"-\", and \".\", got \"Notes\""},
      // Skills.
      {"skills: file and directory without SKILL.md skipped",
       [](Tree& t) {
         // A plain file, an empty directory and a directory with only a lower-case skill.md are
         // all passed over without a diagnostic. SKILL.md is thus matched by exact letter case.
         t.File("pkg/plugin.json", Manifest());
         t.File("pkg/skills/readme.txt");
         t.Dir("pkg/skills/empty");
         t.File("pkg/skills/good/SKILL.md");
         t.File("pkg/skills/lower/skill.md");
       },
       "", ""},
      {"skills: a skill linked outside, SKILL.md linked outside",
       [](Tree& t) {
         // Covers both ways out of the root: "out" is itself a link to a directory elsewhere,
         // while "half" is a real directory whose SKILL.md is the link. Each diagnostic is located
         // at the entry under skills/, and its text names the path that escaped. They are expected
         // in name order, half before out, although out is created first.
         t.File("pkg/plugin.json", Manifest());
         t.File("elsewhere/SKILL.md");
         t.Link("pkg/skills/out", t.root() + "/elsewhere");
         t.Link("pkg/skills/half/SKILL.md", t.root() + "/elsewhere/SKILL.md");
         t.File("pkg/skills/ok/SKILL.md");
       },
       "",
       "",
       {{"skills/half", "plugin: path escapes the plugin root: skills/half/SKILL.md"},
        {"skills/out", "plugin: path escapes the plugin root: skills/out"}}},
      {"skills linked to nothing",
       [](Tree& t) {
         // A dangling link is reported, whereas a package with no skills entry at all, as in the
         // "minimal" row, loads without a diagnostic.
         t.File("pkg/plugin.json", Manifest());
         t.Link("pkg/skills", "missing");
       },
       "",
       "",
       {{"skills", "plugin: component location is not the expected kind: skills resolves to nothing"}}},
      {"skills is a file",
       [](Tree& t) {
         t.File("pkg/plugin.json", Manifest());
         t.File("pkg/skills");
       },
       "",
       "",
       {{"skills", "plugin: component location is not the expected kind: skills must be a directory"}}},
      // mcp.json as a whole.
      {"mcp.json empty servers",
       [](Tree& t) {
         t.File("pkg/plugin.json", Manifest());
         t.File("pkg/mcp.json", MCP("{}"));
       },
       "", ""},
      {"mcp.json with an unknown member",
       [](Tree& t) {
         t.File("pkg/plugin.json", Manifest());
         // An unknown top-level member rejects the whole file, so the well-formed server "a" is
         // not loaded either; in the manifest such a member is merely ignored with a diagnostic.
         // Here $schema comes last, which must not matter.
         t.File("pkg/mcp.json", R"({"mcpServers":{"a":{"type":"stdio","command":"node"}},"extra":1,"$schema":")" +
                                    MCPSchemaURL() + "\"}");
       },
       "",
       "",
       {{"mcp.json", "plugin: invalid mcp.json: unknown field \"extra\""}}},
      {"mcp.json other schema",
       [](Tree& t) {
         t.File("pkg/plugin.json", Manifest());
         t.File("pkg/mcp.json", R"({"$schema":"s","mcpServers":{}})");
       },
       "",
       "",
       {{"mcp.json", "plugin: unsupported $schema: mcp.json declares \"s\", want \"" + MCPSchemaURL() + "\""}}},
      {"mcp.json without servers",
       [](Tree& t) {
         t.File("pkg/plugin.json", Manifest());
         t.File("pkg/mcp.json", R"({"$schema":")" + MCPSchemaURL() + "\"}");
       },
       "",
       "",
       {{"mcp.json", "plugin: invalid mcp.json: mcpServers is required"}}},
      {"mcp.json servers an array",
       [](Tree& t) {
         t.File("pkg/plugin.json", Manifest());
         t.File("pkg/mcp.json", MCP("[]"));
       },
       "",
       "",
       {{"mcp.json", "plugin: invalid mcp.json: mcpServers must be a JSON object"}}},
      {"mcp.json over the cap, after manifest diagnostics",
       [](Tree& t) {
         // Two problems in two files fix the order of the list: the manifest's unknown member
         // comes before the mcp.json failure. The file is one byte over the 1048576-byte cap.
         t.File("pkg/plugin.json", Manifest(R"("name":"n","x":1)"));
         t.File("pkg/mcp.json", std::string(1048577, ' '));
       },
       "",
       "",
       {{"plugin.json#/x", "plugin: unknown manifest field: \"x\" is ignored"},
        {"mcp.json",
         "plugin: invalid mcp.json: plugin: configuration is too large: is 1048577 bytes, over the 1048576-byte "
         "limit"}}},
      {"mcp.json linked to nothing",
       [](Tree& t) {
         t.File("pkg/plugin.json", Manifest());
         t.Link("pkg/mcp.json", "gone.json");
       },
       "",
       "",
       {{"mcp.json", "plugin: component location is not the expected kind: mcp.json resolves to nothing"}}},
      {"mcp.json linked outside",
       [](Tree& t) {
         // The same escape that makes Load fail for plugin.json is only a diagnostic here, because
         // mcp.json is optional.
         t.File("pkg/plugin.json", Manifest());
         t.File("other.json", MCP("{}"));
         t.Link("pkg/mcp.json", t.root() + "/other.json");
       },
       "",
       "",
       {{"mcp.json", "plugin: path escapes the plugin root: mcp.json"}}},
      {"entries: one refused, the others kept",
       [](Tree& t) {
         // Entry "a/b" lacks a command and is dropped alone. Its slash is written "~1" in the
         // location, or the pointer would seem to descend one level further. The kept servers come
         // back sorted, m before z, although z is written first.
         t.File("pkg/plugin.json", Manifest());
         t.File("pkg/mcp.json", MCP(R"({"z":{"type":"stdio","command":"node"},"a/b":{"type":"stdio"},)"
                                    R"("m":{"type":"sse","url":"https://h.example/sse"}})"));
       },
       "",
       "",
       {{"mcp.json#/mcpServers/a~1b", "plugin: invalid MCP server entry: command is required"}},
       {"m", "z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    c.build(t);
    // Load gets the path as built, links and all; resolving it is part of what is under test.
    auto r = Load(c.load == "-" ? "" : t.root() + "/" + c.load);
    if (c.code.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      std::vector<Diag> got;
      for (const auto& d : r.value().diagnostics) {
        got.push_back({d.location, d.err.text()});
        // rfind with start position 0 can match only at the very beginning, so this is a prefix
        // test. It goes through AsError() to show that the wrapped sentinel can still be found
        // after the location has been added.
        EXPECT_EQ(errcode::Of(d.AsError()).rfind("SPEC_", 0), 0u) << d.Text();
        EXPECT_EQ(d.Text(), d.location + ": " + d.err.text());
      }
      EXPECT_EQ(got, c.diags);
      std::vector<std::string> servers;
      for (const auto& s : r.value().servers) servers.push_back(s.name);
      EXPECT_EQ(servers, c.servers);
      // The expected root is resolved independently with realpath, since the tree's directory or
      // the package may be reached through a link.
      char real[PATH_MAX];
      ASSERT_NE(::realpath((t.root() + "/" + c.load).c_str(), real), nullptr);
      EXPECT_EQ(r.value().Root(), real);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(errcode::Of(r.error()), c.code);
      if (!c.text.empty()) {
        EXPECT_EQ(r.error().text(), Fill(c.text, t.root()));
      }
    }
  }
}

// The code reported for a failure is that of the outer error, SPEC_MANIFEST_INVALID, for an
// oversized file and for bad UTF-8 alike. Callers who need the cause must find it with base::Is,
// so both sentinels have to remain in one chain.
TEST(LoadTest, CausesStayInTheChain) {
  Tree t;
  t.File("pkg/plugin.json", std::string(1048577, ' '));
  auto r = Load(t.root() + "/pkg");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), ErrInvalidManifest));
  EXPECT_TRUE(base::Is(r.error(), ErrTooLarge));
  // 0xC3 begins a two-byte UTF-8 sequence, and the file ends before the second byte.
  t.File("pkg/plugin.json", "\xc3");
  r = Load(t.root() + "/pkg");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), ErrNotUTF8));
}

TEST(LoadTest, SkillsAndManifestValues) {
  Tree t;
  // The extension object has a blank before it and one after it. The value expected below is
  // exactly {"k":[1]}, so the raw text is kept from brace to brace without the surrounding blanks.
  t.File("pkg/plugin.json",
         Manifest(R"("name":"notes","version":"1.0","keywords":["a","b"],"author":{"email":"e"},)"
                  R"("extensions":{"acme": {"k":[1]} })"));
  // Created in the order b, a so that the sorted result expected below cannot simply be creation
  // order.
  t.File("pkg/skills/b/SKILL.md");
  t.File("pkg/skills/a/SKILL.md");
  auto r = Load(t.root() + "/pkg");
  ASSERT_TRUE(r.ok()) << r.error().text();
  const Plugin& p = r.value();
  EXPECT_EQ(p.manifest.name, "notes");
  EXPECT_EQ(p.manifest.version, "1.0");
  EXPECT_EQ(p.manifest.keywords, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(p.manifest.author);
  EXPECT_EQ(p.manifest.author->email, "e");
  ASSERT_TRUE(p.manifest.extensions);
  EXPECT_EQ(p.manifest.extensions->at("acme"), R"({"k":[1]})");
  ASSERT_EQ(p.skills.size(), 2u);
  EXPECT_EQ(p.skills[0].name, "a");
  EXPECT_EQ(p.skills[0].dir, p.Root() + "/skills/a");
  EXPECT_EQ(p.skills[1].file, p.Root() + "/skills/b/SKILL.md");
}

// Refused before it was opened: an inotify watch on the file sees no open.
TEST(LoadTest, OverSizeManifestIsNeverOpened) {
  // The file at exactly the cap is the control: it must be opened and so proves that the watch
  // works. Without it, seeing no event for the larger file would prove nothing.
  for (size_t size : {size_t{1048576}, size_t{1048577}}) {
    SCOPED_TRACE(size);
    Tree t;
    std::string file = t.File("pkg/plugin.json", ManifestOfSize(size));
    // Non-blocking, because in the oversized case no event is expected and a plain read would wait
    // for ever.
    int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    // The watch is added only after the file has been written; set earlier, it would record the
    // open that created the content.
    ASSERT_GE(::inotify_add_watch(in, file.c_str(), IN_OPEN), 0);
    auto r = Load(t.root() + "/pkg");
    EXPECT_EQ(r.ok(), size == 1048576);
    // Events are read in place through a cast pointer, so the buffer needs the alignment of the
    // event struct.
    alignas(struct inotify_event) char buf[4096];
    ssize_t n = ::read(in, buf, sizeof buf);
    bool opened = false;
    // Records vary in length: a fixed header followed by len bytes of name, so each step adds
    // both. When nothing was queued, read returns -1 and the n > 0 test skips the loop, leaving
    // opened false.
    for (ssize_t at = 0; n > 0 && at < n;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(buf + at);
      opened |= (ev->mask & IN_OPEN) != 0;
      at += sizeof(struct inotify_event) + ev->len;
    }
    EXPECT_EQ(opened, size == 1048576);
    ::close(in);
  }
}

// A FIFO or a device put where the stat saw a regular file is refused on
// the descriptor, without blocking and without reading.
TEST(ReadAtMostTest, SwappedInSpecialFilesAreRefused) {
  // Passes ReadAtMost a stat result that no longer matches the path, which is what a file replaced
  // between the stat and the open looks like. The first call, with nothing swapped, shows that the
  // pair works when it does match.
  Tree t;
  std::string file = t.File("plugin.json", Manifest());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  auto ok = internal::ReadAtMost(file, st);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok.value(), Manifest());

  // From here st still describes the deleted regular file while the path names a FIFO, so only a
  // check after the open can notice.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto fifo = internal::ReadAtMost(file, st);  // would block for ever on a plain open
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().text(), "plugin.json must be a regular file");

  // A file that grew past the cap after its stat.
  std::string grown = t.File("grown.json", "{}");
  // Records a size of 2 bytes; the file is then rewritten far larger, so the recorded size says
  // nothing about what will be read.
  struct stat small {};
  ASSERT_EQ(::stat(grown.c_str(), &small), 0);
  t.File("grown.json", std::string(1048577, ' '));
  auto big = internal::ReadAtMost(grown, small);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text(), "plugin: configuration is too large: grew past the 1048576-byte limit");
  // At exactly the cap the read succeeds although the stat said 2 bytes. The limit applied while
  // reading is therefore the cap, not the earlier size.
  t.File("grown.json", std::string(1048576, ' '));
  EXPECT_EQ(internal::ReadAtMost(grown, small).value().size(), 1048576u);

  // This device never reaches an end of file, so it must be refused by kind. The message carries
  // the last part of the path, here "zero".
  auto dev = internal::ReadAtMost("/dev/zero", st);
  ASSERT_FALSE(dev.ok());
  EXPECT_EQ(dev.error().text(), "zero must be a regular file");
}

// One server entry as raw JSON, with the diagnostic text expected for it.
struct EntryCase {
  std::string entry;
  std::string text;  // empty: accepted
};

TEST(ServerEntryTest, FormsTable) {
  const EntryCase cases[] = {
      {R"({"type":"stdio","command":"node","args":[],"env":{"A":"1"},"cwd":"./"})", ""},
      {R"({"type":"stdio","command":"./bin/server","cwd":"${PLUGIN_ROOT}"})", ""},
      {R"({"type":"stdio","command":"./. .","cwd":"./. ."})", ""},
      {R"({"type":"stdio","command":"node","cwd":"${PLUGIN_DATA}/a/../b"})", ""},
      {R"({})", "plugin: invalid MCP server entry: type is required"},
      {R"([])", "plugin: invalid MCP server entry: must be a JSON object"},
      {R"({"type":"ws"})", "plugin: invalid MCP server entry: unknown type \"ws\""},
      {R"({"type":"stdio","command":"node","url":"https://h"})",
       "plugin: invalid MCP server entry: unknown field \"url\" for this type"},
      {R"({"type":"stdio","command":""})", "plugin: invalid MCP server entry: command must not be empty"},
      {R"({"type":"stdio","command":"bin/node"})",
       "plugin: invalid MCP server entry: command \"bin/node\" must be a bare name or a \"./\" path"},
      {R"({"type":"stdio","command":"c:node"})",
       "plugin: invalid MCP server entry: command \"c:node\" must be a bare name or a \"./\" path"},
      {R"({"type":"stdio","command":"./"})", "plugin: invalid MCP server entry: command \"./\" must name an executable"},
      {R"({"type":"stdio","command":"./a/../../x"})", "plugin: path escapes the plugin root: command \"./a/../../x\""},
      {R"({"type":"stdio","command":"./..."})", "plugin: path escapes the plugin root: command \"./...\""},
      {R"({"type":"stdio","command":"./.. "})", "plugin: path escapes the plugin root: command \"./.. \""},
      {R"({"type":"stdio","command":"./a\\..\\..\\x"})",
       "plugin: path escapes the plugin root: command \"./a\\\\..\\\\..\\\\x\""},
      {R"({"type":"stdio","command":"./out/sh"})", "plugin: path escapes the plugin root: command \"./out/sh\""},
      {R"({"type":"stdio","command":"node","args":null})",
       "plugin: invalid MCP server entry: args must be an array of strings"},
      {R"({"type":"stdio","command":"node","env":[]})", "plugin: invalid MCP server entry: env must be a JSON object"},
      {R"({"type":"stdio","command":"node","env":{"A":1}})", "plugin: invalid MCP server entry: env.A must be a string"},
      {R"({"type":"stdio","command":"node","env":{"A=B":"1"}})",
       "plugin: invalid MCP server entry: env name \"A=B\" must not be empty or contain \"=\" or a NUL byte"},
      {R"({"type":"stdio","command":"node","env":{"":"1"}})",
       "plugin: invalid MCP server entry: env name \"\" must not be empty or contain \"=\" or a NUL byte"},
      {R"({"type":"stdio","command":"node","env":{"PLUGIN_DATA":"1"}})",
       "plugin: invalid MCP server entry: env must not set the reserved PLUGIN_DATA"},
      {R"({"type":"stdio","command":"node","cwd":""})",
       "plugin: invalid MCP server entry: cwd \"\" must be a \"./\" path, ${PLUGIN_ROOT}, or ${PLUGIN_DATA}"},
      {R"({"type":"stdio","command":"node","cwd":"/usr"})",
       "plugin: invalid MCP server entry: cwd \"/usr\" must be a \"./\" path, ${PLUGIN_ROOT}, or ${PLUGIN_DATA}"},
      {R"({"type":"stdio","command":"node","cwd":"./..."})", "plugin: path escapes the plugin root: cwd \"./...\""},
      {R"({"type":"stdio","command":"node","cwd":"${PLUGIN_ROOT}/../x"})",
       "plugin: path escapes the plugin root: cwd \"${PLUGIN_ROOT}/../x\""},
      {R"({"type":"stdio","command":"node","cwd":"${PLUGIN_DATA}/.."})",
       "plugin: path escapes the plugin data directory: cwd \"${PLUGIN_DATA}/..\""},
      {R"({"type":"stdio","command":"node","cwd":1})", "plugin: invalid MCP server entry: cwd must be a string"},
      // Remote entries.
      {R"({"type":"sse","url":"http://LocalHost:8080/sse","headers":{"Authorization":"Bearer x\ty"}})", ""},
      {R"({"type":"streamable-http","url":"http://127.0.0.1/mcp"})", ""},
      {R"({"type":"streamable-http","url":"https://h.example:0/mcp"})", ""},
      {R"({"type":"sse","command":"node","url":"https://h"})",
       "plugin: invalid MCP server entry: unknown field \"command\" for this type"},
      {R"({"type":"sse"})", "plugin: invalid MCP server entry: url is required"},
      {R"({"type":"sse","url":"http://h.example/sse"})",
       "plugin: invalid MCP server entry: url \"http://h.example/sse\" must use https outside loopback"},
      {R"({"type":"sse","url":"ftp://h.example/sse"})",
       "plugin: invalid MCP server entry: url \"ftp://h.example/sse\" must use http or https"},
      {R"({"type":"sse","url":"https:///sse"})", "plugin: invalid MCP server entry: url \"https:///sse\" must be absolute"},
      {R"({"type":"sse","url":"https://h.example:65536/"})",
       "plugin: invalid MCP server entry: url \"https://h.example:65536/\" has a port outside the 16-bit range"},
      {R"({"type":"sse","url":"https://u:p@h.example/"})",
       "plugin: invalid MCP server entry: url \"https://u:p@h.example/\" must not carry user information"},
      {R"({"type":"sse","url":"https://h.example/#top"})",
       "plugin: invalid MCP server entry: url \"https://h.example/#top\" must not carry a fragment"},
      {R"({"type":"sse","url":"https://h.example/","headers":{"bad name":"1"}})",
       "plugin: invalid MCP server entry: header name \"bad name\" is not a valid HTTP field name"},
      {R"({"type":"sse","url":"https://h.example/","headers":{"X":"a\nb"}})",
       "plugin: invalid MCP server entry: header \"X\" has a value that is not a valid HTTP field value"},
      {R"({"type":"sse","url":"https://h.example/","headers":{"x-a":"1","X-A":"2"}})",
       "plugin: invalid MCP server entry: headers repeat \"X-A\" as \"x-a\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    Tree t;
    Entry(c.entry)(t);
    // Makes "./out/sh" look as if it stays inside the package while it leads to /bin/sh. That row
    // can be refused only by following links, not by reading the text.
    t.Link("pkg/out", "/bin");
    auto r = Load(t.root() + "/pkg");
    // Load must succeed even for a bad entry; the refusal is looked for in the diagnostics.
    ASSERT_TRUE(r.ok()) << r.error().text();
    const Plugin& p = r.value();
    if (c.text.empty()) {
      EXPECT_TRUE(p.diagnostics.empty()) << p.diagnostics[0].Text();
      ASSERT_EQ(p.servers.size(), 1u);
    } else {
      EXPECT_TRUE(p.servers.empty());
      ASSERT_EQ(p.diagnostics.size(), 1u);
      EXPECT_EQ(p.diagnostics[0].location, "mcp.json#/mcpServers/s");
      EXPECT_EQ(p.diagnostics[0].err.text(), c.text);
      // An entry may be refused for its form or for a path that leaves one of the two anchors,
      // hence three possible codes. The text compared above already tells them apart.
      std::string code = errcode::Of(p.diagnostics[0].err);
      EXPECT_TRUE(code == "SPEC_SERVER_INVALID" || code == "SPEC_OUTSIDE_ROOT" || code == "SPEC_OUTSIDE_DATA") << code;
    }
  }
}

// Follows one server from the loaded entry to the values needed to start it, then feeds WorkDir
// and MakeVars input they must refuse. Neither bin/srv nor the work directory is ever created, so
// resolving a path does not depend on its existence.
TEST(VarsTest, ExpandWorkDirAndCommandPath) {
  Tree t;
  Entry(R"({"type":"stdio","command":"./bin/srv","args":["${PLUGIN_ROOT}/a","${PLUGIN_DATA}${PLUGIN_ROOT}","${HOME}"],)"
        R"("env":{"D":"${PLUGIN_DATA}","O":"${PLUGIN_OTHER}"},"cwd":"${PLUGIN_DATA}/work"})")(t);
  std::string data = t.Dir("data");
  t.Link("data-link", data);
  auto r = Load(t.root() + "/pkg");
  ASSERT_TRUE(r.ok()) << r.error().text();
  const Plugin& p = r.value();
  ASSERT_EQ(p.servers.size(), 1u);
  const Server& s = p.servers[0];
  // Loading keeps the command as written; it becomes absolute only when CommandPath is called with
  // Vars.
  EXPECT_EQ(s.command, "./bin/srv");

  // Passes the link on purpose: PluginData() must be the directory behind it, since later
  // containment checks compare resolved paths.
  auto vars = p.MakeVars(t.root() + "/data-link");
  ASSERT_TRUE(vars.ok()) << vars.error().text();
  EXPECT_EQ(vars.value().PluginRoot(), p.Root());
  EXPECT_EQ(vars.value().PluginData(), data);
  Server e = s.Expand(vars.value());
  // The second argument holds two placeholders side by side and becomes the data path directly
  // followed by the root path. ${HOME} is not one of the two known names and stays as it is.
  EXPECT_EQ(*e.args, (std::vector<std::string>{p.Root() + "/a", data + p.Root(), "${HOME}"}));
  EXPECT_EQ(e.env->at("D"), data);
  EXPECT_EQ(e.env->at("O"), "${PLUGIN_OTHER}");
  // Expand leaves cwd alone; WorkDir substitutes and checks it.
  EXPECT_EQ(e.cwd, "${PLUGIN_DATA}/work");
  EXPECT_EQ(*s.WorkDir(vars.value()), data + "/work");
  EXPECT_EQ(*s.CommandPath(vars.value()), p.Root() + "/bin/srv");

  // Editing a copy bypasses the checks made by Load, so WorkDir has to refuse "/etc" by itself.
  Server bare = s;
  bare.command = "node";
  bare.cwd = "";
  EXPECT_EQ(*bare.CommandPath(vars.value()), "node");
  EXPECT_EQ(*bare.WorkDir(vars.value()), p.Root());
  bare.cwd = "./";
  EXPECT_EQ(*bare.WorkDir(vars.value()), p.Root());
  bare.cwd = "/etc";
  EXPECT_EQ(bare.WorkDir(vars.value()).error().text(), "plugin: invalid MCP server entry: cwd \"/etc\" is not anchored");
  // A link inside the data directory that leads out is seen at preparation.
  t.Link("data/escape", "/etc");
  // The text contains no "..", and the link was made after both Load and MakeVars had run. WorkDir
  // must therefore resolve the path anew at each call.
  bare.cwd = "${PLUGIN_DATA}/escape";
  EXPECT_EQ(bare.WorkDir(vars.value()).error().text(),
            "plugin: path escapes the plugin data directory: cwd \"${PLUGIN_DATA}/escape\"");

  // One row for each condition on the data directory: it must be absolute, be a directory, and
  // exist.
  struct {
    std::string dir, text;
  } bad[] = {
      {"data", "plugin: unusable plugin data directory: \"data\" is not absolute"},
      {t.root() + "/pkg/plugin.json",
       "plugin: unusable plugin data directory: \"" + p.Root() + "/plugin.json\" is not a directory"},
      {t.root() + "/none", "plugin: unusable plugin data directory: stat " + t.root() + "/none: No such file or directory"},
  };
  for (const auto& b : bad) {
    auto v = p.MakeVars(b.dir);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().text(), b.text);
    EXPECT_EQ(errcode::Of(v.error()), "SPEC_DATA_UNUSABLE");
  }
  // A default-constructed Plugin has an empty root, so it cannot supply anchors even though /tmp
  // is a usable directory.
  EXPECT_EQ(Plugin().MakeVars("/tmp").error().text(), "plugin: unusable plugin root: plugin must come from Load");
  // Default Vars hold two empty strings. Throwing prevents placeholders from silently turning into
  // nothing, which would make "${PLUGIN_ROOT}/a" into "/a".
  EXPECT_THROW(s.Expand(Vars()), base::Panic);
  EXPECT_THROW((void)s.WorkDir(Vars()), base::Panic);
}

// On a case-insensitive directory (ext4 casefold, chattr +F) a manifest
// named in other letter case is reachable by "plugin.json" but is not
// listed under that name, so it does not count. The directory lives on a
// loop-mounted image in a private mount namespace of a child of this
// binary; where loop mounts or casefolding are unavailable the test is
// skipped with what refused it.
constexpr char kCasefoldImage[] = "ORVEL_PLUGIN_CASEFOLD_IMAGE";

// Does the real work of the pair, in the child process. It reports through printed marker lines,
// which the parent searches for: "casefold unavailable" becomes a skip there and "casefold rows
// ran" a pass.
TEST(CasefoldTest, ChildOnTheImage) {
  const char* image = ::getenv(kCasefoldImage);
  // In an ordinary run of the whole binary the variable is not set, so this test does nothing on
  // its own.
  if (!image) GTEST_SKIP() << "runs in the namespace child of ManifestNameIsComparedByBytes";
  Tree t;
  std::string mnt = t.Dir("mnt");
  std::string out;
  platform::process::SpawnRequest req;
  req.argv = {"mount", "-o", "loop", image, mnt};
  if (base::Error err = platform::process::RunCombined(base::Context::Background(), req, &out)) {
    printf("casefold unavailable: mount: %s %s\n", err.text().c_str(), out.c_str());
    return;
  }
  std::string pkg = mnt + "/pkg";
  ASSERT_EQ(::mkdir(pkg.c_str(), 0755), 0);
  // ext4 lets the casefold flag change only on an empty directory, so it is set before the
  // manifest is written.
  req.argv = {"chattr", "+F", pkg};
  if (base::Error err = platform::process::RunCombined(base::Context::Background(), req, &out)) {
    printf("casefold unavailable: chattr: %s %s\n", err.text().c_str(), out.c_str());
  } else {
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before Load runs.
    std::ofstream(pkg + "/PLUGIN.JSON") << Manifest();
    struct stat st {};
    // Confirms that the lower-case name does reach the file. On a directory that does not fold
    // case, Load would report the same missing manifest and the test would pass for the wrong
    // reason.
    EXPECT_EQ(::stat((pkg + "/plugin.json").c_str(), &st), 0) << "the directory does not fold case";
    auto r = Load(pkg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "plugin: manifest not found: plugin.json");
    // Changes nothing but the letter case of the listed name; the Load after it must succeed, so
    // the earlier refusal was about the name alone.
    ASSERT_EQ(::rename((pkg + "/PLUGIN.JSON").c_str(), (pkg + "/plugin.json").c_str()), 0);
    EXPECT_TRUE(Load(pkg).ok());
    printf("casefold rows ran\n");
  }
  // Reached whether or not chattr worked, as the image is mounted in both cases.
  req.argv = {"umount", mnt};
  EXPECT_FALSE(platform::process::RunCombined(base::Context::Background(), req, &out)) << out;
}

// Prepares the image, starts the child in its own mount namespace and turns its output into a
// result. Missing tools or privileges lead to a skip; a failed check in the child leads to a
// failure.
TEST(CasefoldTest, ManifestNameIsComparedByBytes) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop mounts need root";
  auto unshare = platform::process::LookPath("unshare");
  auto mkfs = platform::process::LookPath("mkfs.ext4");
  if (!unshare.ok() || !mkfs.ok()) GTEST_SKIP() << "needs unshare and mkfs.ext4";
  Tree t;
  std::string image = t.root() + "/casefold.img";
  // Extends the empty file to 8 << 20 = 8388608 bytes without writing data, which gives mkfs.ext4
  // a size to format.
  ASSERT_EQ(::truncate(t.File("casefold.img", "").c_str(), 8 << 20), 0);
  std::string out;
  platform::process::SpawnRequest mk;
  mk.argv = {*mkfs, "-q", "-F", "-O", "casefold", "-E", "encoding=utf8", image};
  if (base::Error err = platform::process::RunCombined(base::Context::Background(), mk, &out)) {
    GTEST_SKIP() << "mkfs.ext4 cannot make a casefold image: " << err.text() << " " << out;
  }
  std::error_code ec;
  // Names the running binary itself, so the child has this same test whatever path or working
  // directory it was started from.
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  ASSERT_FALSE(ec) << ec.message();
  platform::process::SpawnRequest req;
  // The shell runs the arguments after the second "sh", which serves as $0, and then prints their
  // exit status. The shell thus ends with 0 even if the child fails, and the status has to be read
  // from the text below.
  req.argv = {"sh", "-c", "\"$@\"; echo \"exit=$?\"", "sh", *unshare, "--mount", "--propagation", "private", self,
              "--gtest_filter=CasefoldTest.ChildOnTheImage"};
  std::vector<std::string> env;
  // Copies the current environment before adding the image path, the variable that switches
  // ChildOnTheImage on.
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kCasefoldImage) + "=" + image);
  req.env = env;
  auto child = platform::process::CombinedOutput(base::Context::Background(), std::move(req));
  ASSERT_TRUE(child.ok()) << child.error().text();
  // gtest prints this line as soon as the test starts. If it is absent, the binary never got that
  // far, so the namespace is taken as unavailable.
  if (child->find("[ RUN      ] CasefoldTest.ChildOnTheImage") == std::string::npos) {
    GTEST_SKIP() << "no private mount namespace: " << *child;
  }
  // Checked before the skip below, so that a child with failed expectations is a failure and not a
  // skip.
  EXPECT_NE(child->find("\nexit=0\n"), std::string::npos) << *child;
  if (child->find("casefold rows ran") == std::string::npos) {
    size_t at = child->find("casefold unavailable");
    // Shows only the line with the reason, from the marker to the next newline, or the whole
    // output if there is no marker.
    GTEST_SKIP() << (at == std::string::npos ? *child : child->substr(at, child->find('\n', at) - at));
  }
}

// Judges the text alone, without touching the file system. "a/.." goes down one level and back and
// stays inside, while "a/../.." ends one level above. Lookalikes are refused whatever their depth:
// "a/../b" stays inside but "a/.. /b" escapes. Backslashes count as separators, so "a\..\.."
// climbs out too, and "c:x" is refused like an absolute path.
TEST(EscapesLexicallyTest, Table) {
  struct {
    std::string rest;
    bool escapes;
  } cases[] = {
      {"", false},        {"bin/srv", false},  {"a/../b", false},   {"a/..", false},      {"./a//b/", false},
      {". .", false},     {"..a", false},      {"..", true},        {"a/../..", true},    {"a/../../b", true},
      {"/etc", true},     {"c:x", true},       {"...", true},       {"a/.. /b", true},    {"a\\..\\..", true},
      {"\\etc", true},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::EscapesLexically(c.rest), c.escapes) << c.rest;
}

TEST(EscapePointerTest, OnePass) {
  EXPECT_EQ(EscapePointer("a/b~c"), "a~1b~0c");
  // The tilde is escaped and the digit kept, so decoding "~01" gives back "~1" and not a slash.
  EXPECT_EQ(EscapePointer("~1"), "~01");
}

}  // namespace
}  // namespace orveldaemon::plugin::spec
