// The view-rule engine of one volume: maps logical paths to physical paths
// (object keys relative to the volume's prefix) and back, names the
// physical prefixes to list for a logical directory, decides what is hidden
// or read-only, reads the per-path overrides, finds git roots and turns a
// physical listing into the logical one.
//
// An engine is built once from the volume's rules, its node attributes and
// a scene, and never changed afterwards: any number of threads may use one
// engine at once. No I/O, no locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/result.h"
#include "orvel-drive/pkg/pathrule/pathrule.h"

namespace orveldrive::viewrule {

// 1 cloud, 2 web, 3 local; 0 none.
enum class Scope : int32_t { kNone = 0, kCloud = 1, kWeb = 2, kLocal = 3 };
// "cloud", "web", "local"; empty for any other value.
std::string_view ScopeName(Scope s);
// The JSON string of a scope; "viewrule: invalid scope %d" outside 1 to 3.
base::Result<std::string> MarshalScope(Scope s);
// A scope from its JSON string: "viewrule: scope must be a string: %w" for
// anything that is not one JSON string, "viewrule: unknown scope %q" for
// another string.
base::Result<Scope> UnmarshalScope(std::string_view json_text);

enum RuleType : int32_t {
  kRuleHide = 1,
  kRuleInclude = 2,
  kRuleHideFileName = 3,
  kRulePrefixRewrite = 4,
  kRuleReadonly = 5,
};

struct RuleMatch {
  std::string PhysicalPath;  // glob on the physical path
  std::string LogicalPath;   // glob on the logical path
  std::vector<std::string> FileNameIn;
  std::vector<std::string> DirNameIn;
  std::vector<std::string> ExtIn;  // each with its leading dot
  bool operator==(const RuleMatch&) const = default;
};

struct RuleAction {
  std::string From;  // logical prefix of a rewrite
  std::string To;    // physical prefix of a rewrite
  std::optional<bool> Visible;  // carried, not consulted
  std::string Mode;             // carried, not consulted
  bool operator==(const RuleAction&) const = default;
};

struct ViewRule {
  std::string ID;
  bool Enabled = false;
  int32_t Priority = 0;  // higher first
  std::string Description;
  int32_t Type = 0;  // RuleType; other values do nothing
  RuleMatch Match;
  RuleAction Action;
  std::vector<Scope> ExcludeScopes;
  bool operator==(const ViewRule&) const = default;
};

// Logical path -> attribute key -> value.
using NodeAttributes = std::map<std::string, std::map<std::string, std::string>>;

enum EntryType : int32_t { kEntryFile = 1, kEntryDirectory = 2, kEntryGitRoot = 4 };

// One listing entry, physical or logical.
struct Entry {
  std::string Path;
  std::string PhysicalPath;
  int32_t Type = 0;
  bool DirectoryMarker = false;
  int64_t Size = 0;
  std::string ETag;
  std::string ContentHash;
  std::string VersionID;
  int32_t Classification = 0;
  bool Readonly = false;
  bool Hidden = false;
  int64_t ModifiedAtMs = 0;
  std::string Author;
  bool operator==(const Entry&) const = default;
};

struct Option {
  Scope scene = Scope::kNone;
};
// Rules excluded for this scene do not apply in the engine.
inline Option WithScene(Scope s) { return Option{s}; }

class Engine {
 public:
  // Keeps the enabled rules, highest priority first (equal priorities in
  // the order given). attrs may be null (no attributes).
  Engine(std::vector<ViewRule> rules, std::shared_ptr<const NodeAttributes> attrs, Option opt = {});
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  std::string LogicalToPhysical(std::string_view logical) const;
  std::string PhysicalToLogical(std::string_view physical) const;
  // The physical prefixes to list for a logical directory, at most 8.
  std::vector<std::string> LogicalDirToPrefixes(std::string_view dir) const;
  // The logical listing of a physical one: paths mapped back, entries
  // inside git working trees and hidden ones dropped, git roots, read-only
  // marks and classification overrides set.
  std::vector<Entry> ApplyOverlay(std::vector<Entry> entries) const;

  bool IsHidden(std::string_view logical) const;
  bool IsReadonly(std::string_view logical) const;
  // The node's own physical path; empty when it has none.
  std::string ZorbKeyOverride(std::string_view logical) const;
  // 0 none, 1 to 3.
  int32_t ClassificationOverride(std::string_view logical) const;
  // The git root holding the path (the longest), if any.
  std::optional<std::string> GitRootForPath(std::string_view logical) const;

  const std::vector<ViewRule>& rules() const { return rules_; }
  const NodeAttributes& attributes() const { return *attrs_; }
  Scope scene() const { return scene_; }

 private:
  // An active rule with its patterns and prefixes split once.
  struct Compiled {
    const ViewRule* rule;
    bool has_logical = false, has_physical = false;
    pathrule::Segments logical_glob, physical_glob;
    pathrule::Segments from, to;  // of a rewrite
  };
  struct PathView;

  bool Hidden(const PathView& logical, const pathrule::Segments* physical) const;
  bool Readonly(const PathView& logical, const pathrule::Segments* physical) const;
  std::optional<std::string_view> GitRoot(const PathView& logical) const;
  const std::map<std::string, std::string>* Node(std::string_view path) const;
  std::string Rewrite(const pathrule::Segments& path, const Compiled& rule, bool to_physical) const;

  std::vector<ViewRule> rules_;
  std::shared_ptr<const NodeAttributes> attrs_;
  Scope scene_;
  std::vector<Compiled> active_;  // in engine order
  // Views into attrs_'s keys.
  std::unordered_map<std::string_view, const std::map<std::string, std::string>*> nodes_;
  std::unordered_set<std::string_view> hidden_nodes_, readonly_nodes_;
  std::unordered_set<std::string_view> git_roots_;  // trimmed paths
};

// The engine as the resolver shares it.
std::shared_ptr<const Engine> NewEngine(std::vector<ViewRule> rules, std::shared_ptr<const NodeAttributes> attrs,
                                        Option opt = {});

// Whether an attribute value counts as true: "true", "\"true\"", "1" or
// "\"1\"" after trimming white space (case counts).
bool AttributeTrue(std::string_view value);

}  // namespace orveldrive::viewrule
