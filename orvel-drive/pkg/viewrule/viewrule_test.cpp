/*
 * Checks the engine through its public calls, building small rule lists and attribute maps with
 * the helpers below and comparing exact results. An engine cannot change once built, so a test
 * that varies its rules builds another one. Most cases are fixed examples; the last test draws
 * random rewrites and checks that mapping there and back restores the path.
 */
#include "orvel-drive/pkg/viewrule/viewrule.h"

#include <gtest/gtest.h>

#include <random>

namespace orveldrive::viewrule {
namespace {

// Enabled is false by default and the engine drops disabled rules, so it is set here. Without
// matchers the rule matches nothing until the test fills some in.
ViewRule Rule(int32_t type, int32_t priority = 0) {
  ViewRule r;
  r.Enabled = true;
  r.Type = type;
  r.Priority = priority;
  return r;
}
ViewRule Rewrite(std::string from, std::string to, int32_t priority = 0) {
  ViewRule r = Rule(kRulePrefixRewrite, priority);
  r.Action.From = std::move(from);
  r.Action.To = std::move(to);
  return r;
}
ViewRule LogicalRule(int32_t type, std::string glob, int32_t priority = 0) {
  ViewRule r = Rule(type, priority);
  r.Match.LogicalPath = std::move(glob);
  return r;
}
std::shared_ptr<const NodeAttributes> Attrs(NodeAttributes a) { return std::make_shared<const NodeAttributes>(std::move(a)); }
// The size of 7 lets a test see that the overlay carries fields it does not work on.
Entry E(std::string path, int32_t type = kEntryFile) {
  Entry e;
  e.Path = std::move(path);
  e.Type = type;
  e.Size = 7;
  return e;
}
// Keeps the order, so comparing the result checks the sequence as well as the paths.
std::vector<std::string> Paths(const std::vector<Entry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.Path);
  return out;
}

TEST(ViewruleTest, ScopeJSONReadsAndWritesTheThreeNames) {
  EXPECT_EQ(*MarshalScope(Scope::kCloud), "\"cloud\"");
  EXPECT_EQ(*MarshalScope(Scope::kWeb), "\"web\"");
  EXPECT_EQ(*MarshalScope(Scope::kLocal), "\"local\"");
  // Neither 0 nor 9 has a name, so both fail in the same way.
  EXPECT_EQ(MarshalScope(Scope::kNone).error().text(), "viewrule: invalid scope 0");
  EXPECT_EQ(MarshalScope(static_cast<Scope>(9)).error().text(), "viewrule: invalid scope 9");
  EXPECT_EQ(*UnmarshalScope("\"local\""), Scope::kLocal);
  EXPECT_EQ(*UnmarshalScope(" \"cloud\" "), Scope::kCloud);
  EXPECT_EQ(UnmarshalScope("\"Local\"").error().text(), "viewrule: unknown scope \"Local\"");
  // The message shows the decoded string quoted again, with its inner quote escaped.
  EXPECT_EQ(UnmarshalScope("\"a\\\"b\"").error().text(), "viewrule: unknown scope \"a\\\"b\"");
  // The first three parse as JSON but are not strings; the bare word and the empty text fail to
  // parse. Both routes share the message prefix and wrap one cause.
  for (const char* bad : {"3", "null", "[\"cloud\"]", "cloud", ""}) {
    auto r = UnmarshalScope(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().text().starts_with("viewrule: scope must be a string: ")) << r.error().text();
    EXPECT_EQ(r.error().causes().size(), 1u) << bad;
  }
}

TEST(ViewruleTest, RewriteIsChosenByPriorityThenServerOrder) {
  // Equal priorities keep the server's order; a higher priority goes first.
  Engine same({Rewrite("a", "first"), Rewrite("a/b", "second")}, nullptr);
  // Both rules cover the path. With equal priorities the first one given wins, although the other
  // has the longer prefix.
  EXPECT_EQ(same.LogicalToPhysical("a/b/c"), "first/b/c");
  Engine ordered({Rewrite("a", "first", 1), Rewrite("a/b", "second", 5)}, nullptr);
  // Priority 5 is tried before 1, so a/b is replaced by second and only c remains.
  EXPECT_EQ(ordered.LogicalToPhysical("a/b/c"), "second/c");
  EXPECT_EQ(ordered.LogicalToPhysical("/a/x/"), "first/x");
  // ab is a different segment from a, although it starts with the same letter.
  EXPECT_EQ(ordered.LogicalToPhysical("ab/x"), "ab/x");
  EXPECT_EQ(ordered.PhysicalToLogical("second/c"), "a/b/c");
  EXPECT_EQ(ordered.PhysicalToLogical("first/x"), "a/x");
  // Disabled rules and rules with an empty side do not map.
  ViewRule off = Rewrite("a", "off");
  off.Enabled = false;
  // Were an empty From allowed to map, it would be a prefix of any path; b/x coming back unchanged
  // shows the rule is skipped in reverse too.
  Engine skipped({off, Rewrite("a", ""), Rewrite("", "b")}, nullptr);
  EXPECT_EQ(skipped.LogicalToPhysical("a/x"), "a/x");
  EXPECT_EQ(skipped.PhysicalToLogical("b/x"), "b/x");
}

TEST(ViewruleTest, RulesExcludedForTheSceneDoNotApply) {
  ViewRule r = Rewrite("docs", "store/docs");
  r.ExcludeScopes = {Scope::kLocal};
  EXPECT_EQ(Engine({r}, nullptr, WithScene(Scope::kLocal)).LogicalToPhysical("docs/x"), "docs/x");
  EXPECT_EQ(Engine({r}, nullptr, WithScene(Scope::kCloud)).LogicalToPhysical("docs/x"), "store/docs/x");
  // With no scene given, the exclusion list has no effect.
  EXPECT_EQ(Engine({r}, nullptr).LogicalToPhysical("docs/x"), "store/docs/x");
}

// Empty inner segments are dropped by both the prefix test and the
// rewrite, so a rule prefix or path with doubled slashes maps whole.
TEST(ViewruleTest, DoubledSlashesAreDroppedByTheRewriteAsByThePrefixTest) {
  Engine e({Rewrite("a//b", "x//y")}, nullptr);
  EXPECT_EQ(e.LogicalToPhysical("a/b/c"), "x/y/c");
  EXPECT_EQ(e.LogicalToPhysical("a//b//c/d"), "x/y/c/d");
  EXPECT_EQ(e.PhysicalToLogical("x/y/c"), "a/b/c");
  EXPECT_EQ(e.LogicalDirToPrefixes("a/b/c"), std::vector<std::string>{"x/y/c"});
  // The root lies above the rule's From, so the whole target is listed, written with single
  // slashes.
  EXPECT_EQ(e.LogicalDirToPrefixes(""), std::vector<std::string>{"x/y"});
  EXPECT_EQ(e.LogicalToPhysical("a/bc"), "a/bc");
}

TEST(ViewruleTest, AttributeTruthValues) {
  struct Case {
    const char* value;
    // Expected for both attributes, as each engine gives hidden and readonly the same value.
    bool hidden;
  } cases[] = {{" true ", true}, {"true", true},  {"\"true\"", true}, {"1", true},   {"\"1\"", true},
               {"True", false},  {"yes", false},  {"0", false},       {"false", false}, {"", false}};
  for (const auto& c : cases) {
    Engine e({}, Attrs({{"a", {{"hidden", c.value}, {"readonly", c.value}}}}));
    // The mark sits on a and must reach two levels down. Below, "/a/b/" shows the outer slashes
    // being trimmed, and ab that a shared first letter is not enough.
    EXPECT_EQ(e.IsHidden("a/b/c"), c.hidden) << "[" << c.value << "]";
    EXPECT_EQ(e.IsHidden("a"), c.hidden) << "[" << c.value << "]";
    EXPECT_EQ(e.IsReadonly("/a/b/"), c.hidden) << "[" << c.value << "]";
    EXPECT_FALSE(e.IsHidden("ab"));
  }
  // The root's own attributes are never consulted.
  Engine root({}, Attrs({{"", {{"hidden", "true"}, {"readonly", "true"}}}}));
  EXPECT_FALSE(root.IsHidden("a"));
  EXPECT_FALSE(root.IsReadonly("a"));
}

TEST(ViewruleTest, HidingWinsOverIncludeWhateverThePriority) {
  Engine inc({LogicalRule(kRuleInclude, "docs/**", 10)}, nullptr);
  // src/x is hidden only because an include rule exists and does not match it.
  EXPECT_TRUE(inc.IsHidden("src/x"));
  EXPECT_FALSE(inc.IsHidden("docs/x"));
  // The include rule is met first, at priority 10, and matches; the hide rule at priority 1 still
  // wins.
  Engine both({LogicalRule(kRuleInclude, "docs/**", 10), LogicalRule(kRuleHide, "docs/private/**", 1)}, nullptr);
  EXPECT_TRUE(both.IsHidden("docs/private/y"));
  EXPECT_FALSE(both.IsHidden("docs/public/y"));
  Engine attr({LogicalRule(kRuleInclude, "docs/**")}, Attrs({{"docs/a", {{"hidden", "1"}}}}));
  // A mark on docs/a hides its child even though the include glob matches it.
  EXPECT_TRUE(attr.IsHidden("docs/a/b"));
}

TEST(ViewruleTest, RuleMatchers) {
  ViewRule names = Rule(kRuleHide);
  names.Match.FileNameIn = {".DS_Store"};
  ViewRule exts = Rule(kRuleHide);
  exts.Match.ExtIn = {".gz", ".bashrc"};
  ViewRule dirs = Rule(kRuleHide);
  dirs.Match.DirNameIn = {"node_modules"};
  // Has no matchers. If it matched everything, the visible cases below would fail.
  ViewRule nothing = Rule(kRuleHide);
  ViewRule hide_file = Rule(kRuleHideFileName);
  hide_file.Match.LogicalPath = "*.tmp";
  ViewRule ro = Rule(kRuleReadonly);
  // An empty entry stands for names without a dot, which is why README and node_modules come out
  // read-only.
  ro.Match.ExtIn = {""};
  Engine e({names, exts, dirs, nothing, hide_file, ro}, nullptr);
  // Near misses matter here: x.gzip has the extension .gzip, not .gz, and in a/x.tmp/y.txt the
  // *.tmp glob sees only the last segment, y.txt.
  struct Case {
    const char* path;
    bool hidden;
    bool readonly;
  } cases[] = {
      {"a/.DS_Store", true, false},   {"a.tar.gz", true, false},     {"home/.bashrc", true, false},
      {"x.gzip", false, false},       {"node_modules", true, true},  {"a/node_modules/b/c.js", true, false},
      {"a/b/x.tmp", true, false},     {"a/x.tmp/y.txt", false, false}, {"README", false, true},
      {"docs/readme.md", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(e.IsHidden(c.path), c.hidden) << c.path;
    EXPECT_EQ(e.IsReadonly(c.path), c.readonly) << c.path;
  }
  // A hide-by-file-name rule with both lists reads only the names.
  ViewRule both = Rule(kRuleHideFileName);
  both.Match.FileNameIn = {"a"};
  both.Match.LogicalPath = "**";
  // The ** glob would match b, so its staying visible shows that the glob is not read.
  EXPECT_FALSE(Engine({both}, nullptr).IsHidden("b"));
  EXPECT_TRUE(Engine({both}, nullptr).IsHidden("x/a"));
}

TEST(ViewruleTest, PhysicalOnlyHideRuleHidesInListingsNotInIsHidden) {
  ViewRule r = Rule(kRuleHide);
  r.Match.PhysicalPath = "store/secret/**";
  Engine e({Rewrite("docs", "store"), r}, nullptr);
  // IsHidden has only the logical path, so the physical glob cannot match. ApplyOverlay knows both
  // and drops the entry.
  EXPECT_FALSE(e.IsHidden("docs/secret/x"));
  auto out = e.ApplyOverlay({E("store/secret/x"), E("store/open/x")});
  EXPECT_EQ(Paths(out), std::vector<std::string>{"docs/open/x"});
}

TEST(ViewruleTest, KeyOverridesAndClassification) {
  Engine e({Rewrite("a", "phys")},
           Attrs({{"a/x.bin", {{"zorb_key_override", "\"/k/x.bin/\""}, {"classification_override", "\" L2 \""}}},
                  {"a/y", {{"zorb_key_override", ""}, {"classification_override", "l3"}}},
                  {"a/z", {{"classification_override", "3"}}}}));
  // The override gives k/x.bin, with quotes and outer slashes stripped, where the rewrite would
  // give phys/x.bin.
  EXPECT_EQ(e.LogicalToPhysical("a/x.bin"), "k/x.bin");
  EXPECT_EQ(e.ZorbKeyOverride("/a/x.bin/"), "k/x.bin");
  // The override stops at its own node, so the child falls back to the rewrite. For a/y an empty
  // override counts as none, with the same outcome.
  EXPECT_EQ(e.LogicalToPhysical("a/x.bin/child"), "phys/x.bin/child");
  EXPECT_EQ(e.LogicalToPhysical("a/y"), "phys/y");
  EXPECT_EQ(e.ZorbKeyOverride("a/y"), "");
  // Overrides are not reversed.
  EXPECT_EQ(e.PhysicalToLogical("k/x.bin"), "k/x.bin");
  // The value is " L2 " in quotes, so both quotes and inner spaces have to go. The lower-case l3
  // of a/y counts as no override.
  EXPECT_EQ(e.ClassificationOverride("a/x.bin"), 2);
  EXPECT_EQ(e.ClassificationOverride("a/x.bin/child"), 0);
  EXPECT_EQ(e.ClassificationOverride("a/y"), 0);
  EXPECT_EQ(e.ClassificationOverride("a/z"), 3);
}

TEST(ViewruleTest, LogicalDirToPrefixes) {
  Engine one({Rewrite("docs", "/store/docs/")}, nullptr);
  EXPECT_EQ(one.LogicalDirToPrefixes(""), std::vector<std::string>{"store/docs"});
  EXPECT_EQ(one.LogicalDirToPrefixes("/docs/a/"), std::vector<std::string>{"store/docs/a"});
  EXPECT_EQ(one.LogicalDirToPrefixes("other"), std::vector<std::string>{"other"});
  std::vector<ViewRule> nine;
  // Makes nine distinct targets, p0 to p8. The cap of eight cuts p8, and the repeated p0 takes no
  // place.
  for (int i = 0; i < 9; ++i) nine.push_back(Rewrite("d/s" + std::to_string(i), "p" + std::to_string(i)));
  nine.push_back(Rewrite("d/s0", "p0"));  // a repeat counts once
  auto got = Engine(nine, nullptr).LogicalDirToPrefixes("d");
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got.front(), "p0");
  EXPECT_EQ(got.back(), "p7");
}

TEST(ViewruleTest, GitRootsInTheOverlay) {
  // The git_dir values differ, one being empty, as only the key counts. The key "/repo/" must be
  // found as repo, and the mark on the empty path must not affect top.
  Engine e({}, Attrs({{"/repo/", {{"git_dir", "{}"}}}, {"", {{"git_dir", "x"}}}, {"a/b", {{"git_dir", ""}}},
                      {"a/b/c", {{"git_dir", ""}}}}));
  // The file inside repo is dropped and repo itself becomes a git root; repox only shares its
  // first letters and stays.
  auto out = e.ApplyOverlay({E("repo/.git/config"), E("repo", kEntryDirectory), E("repox/f"), E("top")});
  ASSERT_EQ(Paths(out), (std::vector<std::string>{"repo", "repox/f", "top"}));
  EXPECT_EQ(out[0].Type, kEntryGitRoot);
  EXPECT_EQ(out[0].Size, 7);
  // Both a/b and a/b/c are roots above this path, and the deeper one is returned.
  EXPECT_EQ(e.GitRootForPath("a/b/c/d"), "a/b/c");
  EXPECT_EQ(e.GitRootForPath("a/b/x"), "a/b");
  // The path a lies above the root a/b, not inside it.
  EXPECT_EQ(e.GitRootForPath("a"), std::nullopt);
  EXPECT_EQ(e.GitRootForPath(""), std::nullopt);
}

TEST(ViewruleTest, OverlayMapsBackMarksReadonlyAndKeepsOrder) {
  // The read-only glob is written for logical paths, so store/ro/x matches only after it has been
  // mapped back to docs/ro/x.
  Engine e({Rewrite("docs", "store"), LogicalRule(kRuleReadonly, "docs/ro/**")},
           Attrs({{"docs/c", {{"classification_override", "1"}}}}));
  // The outer slashes must be gone from the mapped path.
  Entry marked = E("/store/ro/x/");
  marked.ETag = "e1";
  auto out = e.ApplyOverlay({E("store/b"), marked, E("store/c"), E("plain")});
  ASSERT_EQ(Paths(out), (std::vector<std::string>{"docs/b", "docs/ro/x", "docs/c", "plain"}));
  EXPECT_FALSE(out[0].Readonly);
  EXPECT_TRUE(out[1].Readonly);
  EXPECT_EQ(out[1].ETag, "e1");
  EXPECT_EQ(out[2].Classification, 1);
}

// With one rewrite rule that applies and no override, mapping a logical
// path to its physical path and back gives the path again.
TEST(ViewruleTest, PropertyRoundTripThroughOneRewrite) {
  // Holds a pair differing only in case, a name with a space and "..", which has to pass through
  // as an ordinary segment.
  static const char* const segs[] = {"a", "b", "docs", "x.md", "store", "A", "..", "d e"};
  // A fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937 rng(34);
  for (int i = 0; i < 5000; ++i) {
    auto gen = [&](int min) {
      std::string p;
      // Gives min to min + 3 segments: one to four for gen(1), none to three for gen(0).
      int n = min + static_cast<int>(rng() % 4);
      for (int j = 0; j < n; ++j) p += (j ? "/" : "") + std::string(segs[rng() % std::size(segs)]);
      return p;
    };
    // Neither from nor to may be empty, or the rule would not map. rest may be, and then the
    // logical path is the prefix itself.
    std::string from = gen(1), to = gen(1), rest = gen(0);
    std::string logical = rest.empty() ? from : from + "/" + rest;
    Engine e({Rewrite(from, to)}, nullptr);
    std::string physical = e.LogicalToPhysical(logical);
    ASSERT_EQ(e.PhysicalToLogical(physical), logical) << from << " -> " << to << " at " << logical;
  }
}

}  // namespace
}  // namespace orveldrive::viewrule
