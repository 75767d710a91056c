// The per-volume resolver: for every mounted volume, the view-rule engine
// built from its business line's rule set and its node attributes, and the
// path questions of the object service, the tree delete and the proxy core
// answered over it.
//
// Rule sets are fetched from the backend once per business line and shared
// by its volumes; fetches are single-flight per business line and run on a
// task of their own, bounded by their own time limit, so a caller that
// gives up does not fail the others. Every change of a volume's effective
// view takes a fresh generation from one counter shared by all volumes.
//
// Thread safety: every member may be called from any thread. A volume's
// state is an immutable value behind shared_ptr, replaced whole under the
// write lock; queries take the read lock only to fetch it, so a query that
// overlaps a refresh answers wholly from the old or the new state. No lock
// is held while fetching from the backend.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/singleflight.h"
#include "orvel-drive/client/proxy/apiclient/types.h"
#include "orvel-drive/pkg/viewrule/viewrule.h"
#include "base/sentinel.h"

namespace orveldrive::apiclient {
class Client;
}

namespace orveldrive::resolver {

inline const base::Error ErrRouteChanged = base::NewSentinel("resolver route changed during refresh");

struct VolumeRoute {
  int64_t VolumeID = 0;
  int64_t AccountID = 0;
  std::string BusinessLine;
  std::string PrefixPath;  // the volume's key prefix
  bool operator==(const VolumeRoute&) const = default;
};

struct AccessDecision {
  bool Hidden = false;
  bool Readonly = false;
  std::string ZorbKeyOverride;  // the node's own physical path; empty when none
  std::string GitRoot;          // the git root holding the path; empty when none
  bool operator==(const AccessDecision&) const = default;
};

struct GitRoot {
  int64_t VolumeID = 0;
  std::string LogicalPath;
  bool operator==(const GitRoot&) const = default;
};

struct GitBinding {
  int64_t VolumeID = 0;
  std::string LogicalPath;
  std::string AttrValue;  // the node's "git_dir" value
  bool operator==(const GitBinding&) const = default;
};

using Rules = std::vector<viewrule::ViewRule>;
using Attributes = viewrule::NodeAttributes;

// What the resolver needs of the backend.
class APIClient {
 public:
  virtual ~APIClient() = default;
  virtual base::Result<apiclient::RuleSetResult> GetActiveRule(const base::Context& ctx,
                                                               const std::string& business_line) = 0;
};
// The backend API client as the resolver's.
std::shared_ptr<APIClient> APIFromClient(std::shared_ptr<apiclient::Client> client);

// The server's rules as engine rules, in order; none for a null set.
Rules ToViewRules(const apiclient::RuleSetResult* set);

struct Options {
  // Upper bound of one shared rule fetch.
  base::Duration FetchTimeout = base::seconds(60);
};

class Resolver {
 public:
  Resolver(std::shared_ptr<APIClient> api, viewrule::Scope scope, Options opts = {});
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Per-volume queries: nullopt when the volume has no state.
  std::optional<std::string> LogicalToPhysical(int64_t volume_id, std::string_view logical) const;
  std::optional<std::string> PhysicalToLogical(int64_t volume_id, std::string_view physical) const;
  std::optional<std::vector<std::string>> LogicalDirToPrefixes(int64_t volume_id, std::string_view dir) const;
  std::optional<std::vector<viewrule::Entry>> ApplyOverlay(int64_t volume_id,
                                                           std::vector<viewrule::Entry> entries) const;
  // Hidden paths are reported, not refused.
  std::optional<AccessDecision> CheckAccess(int64_t volume_id, std::string_view logical) const;
  // The decision's key override when it has one, else the rule mapping.
  std::optional<std::string> PhysicalKeyForAccess(int64_t volume_id, std::string_view logical,
                                                  const AccessDecision* decision) const;
  // The visible git roots at or below dir, sorted.
  std::optional<std::vector<std::string>> GitRootsUnder(int64_t volume_id, std::string_view dir) const;
  // The children of dir on the way to its git roots: git-root entries and
  // directory entries, sorted by path.
  std::optional<std::vector<viewrule::Entry>> GitRootChildren(int64_t volume_id, std::string_view dir) const;
  std::optional<uint64_t> EffectiveTreeSnapshotGeneration(int64_t volume_id) const;

  // Loads the business line's rules (fetched once, then shared) and
  // publishes a new state for the volume. attrs may be null.
  base::Error BootstrapWithNodeAttributes(const base::Context& ctx, const VolumeRoute& route,
                                          std::shared_ptr<const Attributes> attrs);
  // Fetches the business line's rules again; its volumes whose rules
  // changed get a new state.
  base::Error RefreshBusinessLine(const base::Context& ctx, const std::string& business_line);
  // ErrRouteChanged when the volume has no state or another route.
  base::Error RefreshNodeAttributesWithSnapshot(const VolumeRoute& route, std::shared_ptr<const Attributes> attrs);
  void Remove(int64_t volume_id);

  // Across volumes, hidden nodes included, sorted by volume and path.
  std::vector<GitRoot> GitRoots() const;
  std::vector<GitBinding> GitBindings() const;

  // How many callers wait for the rule fetch of a business line now
  // running (diagnostics, tests).
  int FetchWaiters(const std::string& business_line) const;

 private:
  struct State {
    VolumeRoute route;
    std::shared_ptr<const Rules> rules;
    std::shared_ptr<const viewrule::Engine> engine;
    std::shared_ptr<const Attributes> attrs;
    uint64_t generation = 0;
  };
  using RulesPtr = std::shared_ptr<const Rules>;

  std::shared_ptr<const State> Get(int64_t volume_id) const;
  base::Result<RulesPtr> LoadRules(const base::Context& ctx, const std::string& business_line);
  base::Result<RulesPtr> Fetch(const base::Context& ctx, const std::string& business_line);
  // Under the write lock.
  void PublishLocked(const VolumeRoute& route, RulesPtr rules, std::shared_ptr<const Attributes> attrs);

  std::shared_ptr<APIClient> api_;
  const viewrule::Scope scope_;
  mutable std::shared_mutex mu_;
  std::map<int64_t, std::shared_ptr<const State>> states_;
  std::map<std::string, RulesPtr> rules_by_business_line_;
  uint64_t next_generation_ = 0;
  base::SingleFlight<RulesPtr> rule_sf_;  // last: its calls use the members above
};

// Of an absent resolver: empty lists.
std::vector<GitRoot> GitRoots(const Resolver* r);
std::vector<GitBinding> GitBindings(const Resolver* r);

}  // namespace orveldrive::resolver
