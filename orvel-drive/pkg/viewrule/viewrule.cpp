/*
 * Compiles rules and node attributes into split patterns and hash sets once, in the constructor,
 * then answers path queries by reading them. A query path becomes a PathView: rules compare its
 * segments, node checks look up its ancestors as text. ApplyOverlay joins the parts, taking a
 * physical entry back to its logical path before the git, hiding, classification and read-only
 * checks. The compiled rules point into rules_ and the node tables view keys of attrs_, so neither
 * may change after construction.
 */
#include "orvel-drive/pkg/viewrule/viewrule.h"

#include <algorithm>

#include "base/json.h"
#include "base/text.h"

namespace orveldrive::viewrule {

using pathrule::Segments;

std::string_view ScopeName(Scope s) {
  switch (s) {
    case Scope::kCloud:
      return "cloud";
    case Scope::kWeb:
      return "web";
    case Scope::kLocal:
      return "local";
    default:
      return "";
  }
}

base::Result<std::string> MarshalScope(Scope s) {
  std::string_view name = ScopeName(s);
  if (name.empty()) return base::Errorf("viewrule: invalid scope {}", static_cast<int32_t>(s));
  return base::MarshalJSON(base::json(std::string(name)));
}

base::Result<Scope> UnmarshalScope(std::string_view json_text) {
  auto v = base::ParseJSON(json_text);
  if (!v) return base::Errorf("viewrule: scope must be a string: {}", v.error());
  if (!v->is_string()) {
    return base::Errorf("viewrule: scope must be a string: {}",
                        base::NewError(std::string("json: cannot read ") + v->type_name() + " as a string"));
  }
  const std::string& s = v->get_ref<const std::string&>();
  // Going through ScopeName keeps one spelling for reading and writing. The comparison is exact,
  // so "Local" is unknown.
  for (Scope c : {Scope::kCloud, Scope::kWeb, Scope::kLocal}) {
    if (s == ScopeName(c)) return c;
  }
  return base::Errorf("viewrule: unknown scope {}", base::Quote(s));
}

bool AttributeTrue(std::string_view value) {
  // Only outer white space goes; the quoted forms are compared as they stand, so a space inside
  // the quotes makes the value false.
  std::string_view v = base::TrimSpace(value);
  return v == "true" || v == "\"true\"" || v == "1" || v == "\"1\"";
}

namespace {

// Strips the whole run of c at both ends, not just one: "//k//" gives "k". Inner occurrences stay.
std::string_view TrimChar(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// Compares whole segments, so a is a prefix of a/b but not of ab. An empty prefix fits any path.
bool SegPrefix(const Segments& pre, const Segments& path) {
  if (path.size() < pre.size()) return false;
  for (size_t i = 0; i < pre.size(); ++i) {
    if (pre[i] != path[i]) return false;
  }
  return true;
}

// Joins the tail of a from from_a with the tail of b from from_b. The slash is added only once out
// has text, so an empty tail leaves no stray slash at either end.
std::string Join(const Segments& a, size_t from_a, const Segments& b, size_t from_b) {
  std::string out;
  for (size_t i = from_a; i < a.size(); ++i) {
    if (!out.empty()) out += '/';
    out += a[i];
  }
  for (size_t i = from_b; i < b.size(); ++i) {
    if (!out.empty()) out += '/';
    out += b[i];
  }
  return out;
}

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The part from the last "." on, dot included; empty without a dot.
std::string_view Ext(std::string_view base) {
  // "a.tar.gz" gives ".gz", and ".bashrc" gives itself.
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

}  // namespace

// A path with its segments, both views into the caller's text, which must outlive this object.
// path is declared before segs because segs is split from it.
struct Engine::PathView {
  std::string_view path;  // trimmed
  Segments segs;
  explicit PathView(std::string_view p) : path(pathrule::Trim(p)), segs(pathrule::Split(path)) {}
  // The ancestor ending with segment i (a, a/b, a/b/c).
  std::string_view Ancestor(size_t i) const {
    // In "a/bc/d" segment 1 starts at 2 and is 2 long, so Ancestor(1) is the first 4 characters,
    // "a/bc".
    return path.substr(0, static_cast<size_t>(segs[i].data() + segs[i].size() - path.data()));
  }
  std::string_view Base() const { return segs.empty() ? std::string_view() : segs.back(); }
};

// Null attributes become an empty map, so the rest of the engine can dereference attrs_ without a
// check.
Engine::Engine(std::vector<ViewRule> rules, std::shared_ptr<const NodeAttributes> attrs, Option opt)
    : attrs_(attrs ? std::move(attrs) : std::make_shared<const NodeAttributes>()), scene_(opt.scene) {
  for (auto& r : rules) {
    if (r.Enabled) rules_.push_back(std::move(r));
  }
  std::stable_sort(rules_.begin(), rules_.end(),
                   [](const ViewRule& a, const ViewRule& b) { return a.Priority > b.Priority; });
  // rules_ must be final and sorted by now: each Compiled keeps a pointer to its rule and views
  // into its strings, which a later insertion or sort would upset.
  for (const ViewRule& r : rules_) {
    // Without a scene the exclusion lists are not looked at and all enabled rules become active.
    if (scene_ != Scope::kNone &&
        std::find(r.ExcludeScopes.begin(), r.ExcludeScopes.end(), scene_) != r.ExcludeScopes.end()) {
      continue;
    }
    Compiled c{&r};
    c.has_logical = !r.Match.LogicalPath.empty();
    c.has_physical = !r.Match.PhysicalPath.empty();
    c.logical_glob = pathrule::Split(r.Match.LogicalPath);
    c.physical_glob = pathrule::Split(r.Match.PhysicalPath);
    c.from = pathrule::Split(r.Action.From);
    c.to = pathrule::Split(r.Action.To);
    active_.push_back(std::move(c));
  }
  // These tables borrow keys and values from the map, which attrs_ keeps alive.
  for (const auto& [path, kv] : *attrs_) {
    nodes_.emplace(path, &kv);
    if (auto it = kv.find("hidden"); it != kv.end() && AttributeTrue(it->second)) hidden_nodes_.insert(path);
    if (auto it = kv.find("readonly"); it != kv.end() && AttributeTrue(it->second)) readonly_nodes_.insert(path);
    // The key alone marks a git root, whatever its value. The path is trimmed first, so "/repo/"
    // is found as "repo", and the volume root, being empty, is left out.
    if (kv.count("git_dir")) {
      std::string_view root = pathrule::Trim(path);
      if (!root.empty()) git_roots_.insert(root);
    }
  }
}

std::shared_ptr<const Engine> NewEngine(std::vector<ViewRule> rules, std::shared_ptr<const NodeAttributes> attrs,
                                        Option opt) {
  return std::make_shared<const Engine>(std::move(rules), std::move(attrs), opt);
}

const std::map<std::string, std::string>* Engine::Node(std::string_view path) const {
  auto it = nodes_.find(path);
  return it == nodes_.end() ? nullptr : it->second;
}

// Empty segments are dropped on both sides, so the rewrite removes exactly
// the segments the prefix test compared.
std::string Engine::Rewrite(const Segments& path, const Compiled& c, bool to_physical) const {
  // The caller has already checked that the from side is a prefix of path. With a/b mapped to x/y,
  // a/b/c loses two segments and becomes x/y/c.
  const Segments& from = to_physical ? c.from : c.to;
  const Segments& to = to_physical ? c.to : c.from;
  return Join(to, 0, path, std::min(from.size(), path.size()));
}

std::string Engine::LogicalToPhysical(std::string_view logical) const {
  PathView lv(logical);
  // A node's own key wins over the rules. It holds for that exact path only; children go on to the
  // rewrites.
  if (std::string key = ZorbKeyOverride(lv.path); !key.empty()) return key;
  for (const Compiled& c : active_) {
    if (c.rule->Type != kRulePrefixRewrite || c.rule->Action.From.empty() || c.rule->Action.To.empty()) continue;
    // The first match in priority order decides, even if a later rule has a longer prefix.
    if (SegPrefix(c.from, lv.segs)) return Rewrite(lv.segs, c, true);
  }
  return std::string(lv.path);
}

// Runs the same rules backwards, matching on To. Key overrides are not consulted, so a key that
// came from one is not led back to its node.
std::string Engine::PhysicalToLogical(std::string_view physical) const {
  PathView pv(physical);
  for (const Compiled& c : active_) {
    if (c.rule->Type != kRulePrefixRewrite || c.rule->Action.From.empty() || c.rule->Action.To.empty()) continue;
    if (SegPrefix(c.to, pv.segs)) return Rewrite(pv.segs, c, false);
  }
  return std::string(pv.path);
}

std::vector<std::string> Engine::LogicalDirToPrefixes(std::string_view dir) const {
  PathView dv(dir);
  std::vector<std::string> out;
  // Keeps the first occurrence, so the result stays in rule order without repeats.
  auto add = [&](std::string p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
  for (const Compiled& c : active_) {
    if (c.rule->Type != kRulePrefixRewrite) continue;
    // Two cases for a rule docs to store/docs: the directory docs/a lies inside the prefix and is
    // rewritten to store/docs/a, while the root lies above it and needs the whole target,
    // store/docs. For docs itself both hold and give the same text, which add keeps once.
    if (SegPrefix(c.from, dv.segs)) add(Rewrite(dv.segs, c, true));
    if (SegPrefix(dv.segs, c.from)) add(Join(c.to, 0, {}, 0));
  }
  // The directory's own path is listed only when no rule gave a prefix.
  if (out.empty()) out.emplace_back(dv.path);
  if (out.size() > 8) out.resize(8);
  return out;
}

namespace {

// The criteria are alternatives: one hit is enough, and a rule with none matches nothing. With a
// null physical path the physical glob is passed over.
bool MatchRuleImpl(const ViewRule& r, bool has_logical, const Segments& logical_glob, bool has_physical,
                   const Segments& physical_glob, const Segments& logical, std::string_view base,
                   const Segments* physical) {
  if (has_logical && pathrule::MatchSegments(logical_glob, logical)) return true;
  if (has_physical && physical && pathrule::MatchSegments(physical_glob, *physical)) return true;
  if (!r.Match.FileNameIn.empty() && Contains(r.Match.FileNameIn, base)) return true;
  if (!r.Match.ExtIn.empty() && Contains(r.Match.ExtIn, Ext(base))) return true;
  if (!r.Match.DirNameIn.empty()) {
    // Tests the last segment too, so the named directory itself matches along with what lies below
    // it.
    for (std::string_view seg : logical) {
      if (Contains(r.Match.DirNameIn, seg)) return true;
    }
  }
  return false;
}

}  // namespace

bool Engine::Hidden(const PathView& lv, const Segments* physical) const {
  if (!hidden_nodes_.empty()) {
    // The last ancestor is the path itself, so a mark on a node covers the node and its whole
    // subtree. The root has no segment and is not looked up.
    for (size_t i = 0; i < lv.segs.size(); ++i) {
      if (hidden_nodes_.count(lv.Ancestor(i))) return true;
    }
  }
  bool includes = false, included = false;
  std::string_view base = lv.Base();
  for (const Compiled& c : active_) {
    const ViewRule& r = *c.rule;
    switch (r.Type) {
      case kRuleHide:
        if (MatchRuleImpl(r, c.has_logical, c.logical_glob, c.has_physical, c.physical_glob, lv.segs, base,
                          physical)) {
          return true;
        }
        break;
      case kRuleHideFileName:
        if (!r.Match.FileNameIn.empty()) {
          // A name list takes the place of the glob; the glob is read only when the list is empty.
          if (Contains(r.Match.FileNameIn, base)) return true;
        } else if (c.has_logical && pathrule::MatchSegments(c.logical_glob, pathrule::Split(base))) {
          return true;
        }
        break;
      case kRuleInclude:
        // No early return here: a hide rule further down must still be able to win over a matched
        // include.
        includes = true;
        if (!included && MatchRuleImpl(r, c.has_logical, c.logical_glob, c.has_physical, c.physical_glob, lv.segs,
                                       base, physical)) {
          included = true;
        }
        break;
      default:
        break;
    }
  }
  // A single include rule is enough to hide whatever no include rule matches.
  return includes && !included;
}

// Marks are inherited from ancestors as in Hidden. One matching rule suffices, so priority plays
// no part.
bool Engine::Readonly(const PathView& lv, const Segments* physical) const {
  if (!readonly_nodes_.empty()) {
    for (size_t i = 0; i < lv.segs.size(); ++i) {
      if (readonly_nodes_.count(lv.Ancestor(i))) return true;
    }
  }
  std::string_view base = lv.Base();
  for (const Compiled& c : active_) {
    if (c.rule->Type == kRuleReadonly && MatchRuleImpl(*c.rule, c.has_logical, c.logical_glob, c.has_physical,
                                                       c.physical_glob, lv.segs, base, physical)) {
      return true;
    }
  }
  return false;
}

// No physical path is known here, so a rule with only a physical glob takes effect in ApplyOverlay
// alone.
bool Engine::IsHidden(std::string_view logical) const { return Hidden(PathView(logical), nullptr); }
bool Engine::IsReadonly(std::string_view logical) const { return Readonly(PathView(logical), nullptr); }

std::string Engine::ZorbKeyOverride(std::string_view logical) const {
  const auto* node = Node(pathrule::Trim(logical));
  if (!node) return {};
  auto it = node->find("zorb_key_override");
  if (it == node->end()) return {};
  // Quotes must go before slashes, since they enclose them: "/k/x.bin/" in quotes becomes k/x.bin.
  // An empty result means no override to LogicalToPhysical.
  return std::string(TrimChar(TrimChar(it->second, '"'), '/'));
}

int32_t Engine::ClassificationOverride(std::string_view logical) const {
  const auto* node = Node(pathrule::Trim(logical));
  if (!node) return 0;
  auto it = node->find("classification_override");
  if (it == node->end()) return 0;
  // Quotes go first, then the space inside them, so a quoted " L2 " gives 2. Case counts: "l3"
  // gives 0.
  std::string_view v = base::TrimSpace(TrimChar(it->second, '"'));
  if (v == "1" || v == "L1") return 1;
  if (v == "2" || v == "L2") return 2;
  if (v == "3" || v == "L3") return 3;
  return 0;
}

std::optional<std::string_view> Engine::GitRoot(const PathView& lv) const {
  if (git_roots_.empty()) return std::nullopt;
  // Walks from the deepest ancestor up, so with roots a/b and a/b/c the path a/b/c/d belongs to
  // a/b/c. The returned view points into the text behind lv.
  for (size_t i = lv.segs.size(); i-- > 0;) {
    std::string_view a = lv.Ancestor(i);
    if (git_roots_.count(a)) return a;
  }
  return std::nullopt;
}

std::optional<std::string> Engine::GitRootForPath(std::string_view logical) const {
  PathView lv(logical);
  if (auto r = GitRoot(lv)) return std::string(*r);
  return std::nullopt;
}

std::vector<Entry> Engine::ApplyOverlay(std::vector<Entry> entries) const {
  std::vector<Entry> out;
  out.reserve(entries.size());
  for (Entry& e : entries) {
    // These segments view e.Path, so e.Path may be replaced only after the Hidden and Readonly
    // checks below.
    Segments physical = pathrule::Split(e.Path);
    std::string logical = PhysicalToLogical(e.Path);
    PathView lv(logical);
    if (auto root = GitRoot(lv)) {
      // The root is a leading part of the path, so equal lengths mean the entry is the root
      // itself.
      if (root->size() != lv.path.size()) continue;  // inside a git working tree
      e.Type = kEntryGitRoot;
    }
    const Segments* phys = physical.empty() ? nullptr : &physical;
    if (Hidden(lv, phys)) continue;
    // Zero means no override and leaves the entry's classification as it came.
    if (int32_t cls = ClassificationOverride(lv.path)) e.Classification = cls;
    if (Readonly(lv, phys)) e.Readonly = true;
    e.Path = std::move(logical);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace orveldrive::viewrule
