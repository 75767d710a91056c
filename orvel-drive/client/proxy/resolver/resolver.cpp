/*
 * Answers path questions per volume from a published State that bundles route, rules, engine,
 * attributes and generation. A bootstrap gets its rules through LoadRules, which tries the cache
 * and then a shared fetch; PublishLocked builds the engine and swaps the State in. The two
 * refreshes publish again only when rules or attributes differ by value, so an unchanged refresh
 * keeps the generation. Queries take the State pointer through Get and then work without the lock.
 * Cached rules go in Remove, together with the last volume of their business line.
 */
#include "orvel-drive/client/proxy/resolver/resolver.h"

#include <algorithm>
#include <mutex>

#include "orvel-drive/client/proxy/apiclient/client.h"
#include "orvel-drive/pkg/pathrule/pathrule.h"

namespace orveldrive::resolver {

namespace {

// Adapts the concrete client to the interface the resolver depends on, so a test can put its own
// rule source in its place.
class ClientAPI final : public APIClient {
 public:
  explicit ClientAPI(std::shared_ptr<apiclient::Client> c) : c_(std::move(c)) {}
  base::Result<apiclient::RuleSetResult> GetActiveRule(const base::Context& ctx,
                                                       const std::string& business_line) override {
    return c_->GetActiveRule(ctx, business_line);
  }

 private:
  std::shared_ptr<apiclient::Client> c_;
};

// An unknown number becomes kNone instead of being dropped, so the converted list keeps its
// length: {1, 2, 3, 9} gives kCloud, kWeb, kLocal, kNone.
viewrule::Scope ScopeOf(int32_t v) {
  switch (v) {
    case 1:
      return viewrule::Scope::kCloud;
    case 2:
      return viewrule::Scope::kWeb;
    case 3:
      return viewrule::Scope::kLocal;
    default:
      return viewrule::Scope::kNone;
  }
}

constexpr std::string_view kGitDir = "git_dir";

}  // namespace

std::shared_ptr<APIClient> APIFromClient(std::shared_ptr<apiclient::Client> client) {
  return std::make_shared<ClientAPI>(std::move(client));
}

Rules ToViewRules(const apiclient::RuleSetResult* set) {
  Rules out;
  if (!set) return out;
  out.reserve(set->Rules.size());
  for (const auto& d : set->Rules) {
    viewrule::ViewRule r;
    r.ID = d.ID;
    r.Enabled = d.Enabled;
    r.Priority = d.Priority;
    r.Type = d.Type;
    // Filled by position, here and for Action: the order must follow the engine's field order, and
    // two fields of one type swapped would still compile.
    r.Match = {d.Match.PhysicalPath, d.Match.LogicalPath, d.Match.FileNameIn, d.Match.DirNameIn, d.Match.ExtIn};
    r.Action = {d.Action.From, d.Action.To, d.Action.Visible, d.Action.Mode};
    for (int32_t s : d.ExcludeScopes) r.ExcludeScopes.push_back(ScopeOf(s));
    out.push_back(std::move(r));
  }
  return out;
}

// A zero or negative FetchTimeout falls back to 60 seconds, so the shared fetch gets a positive
// limit.
Resolver::Resolver(std::shared_ptr<APIClient> api, viewrule::Scope scope, Options opts)
    : api_(std::move(api)),
      scope_(scope),
      rule_sf_(opts.FetchTimeout > base::Duration::zero() ? opts.FetchTimeout : base::seconds(60)) {}

// The returned shared_ptr keeps the State alive for the caller even if a refresh or Remove takes
// it out of the map meanwhile.
std::shared_ptr<const Resolver::State> Resolver::Get(int64_t volume_id) const {
  std::shared_lock lock(mu_);
  auto it = states_.find(volume_id);
  return it == states_.end() ? nullptr : it->second;
}

int Resolver::FetchWaiters(const std::string& business_line) const { return rule_sf_.Waiting(business_line); }

// Leaves the cache alone: LoadRules stores the result inside the flight, RefreshBusinessLine after
// it, when it can compare old with new under the write lock.
base::Result<Resolver::RulesPtr> Resolver::Fetch(const base::Context& ctx, const std::string& business_line) {
  auto set = api_->GetActiveRule(ctx, business_line);
  if (!set) return set.error();
  return std::make_shared<const Rules>(ToViewRules(&*set));
}

base::Result<Resolver::RulesPtr> Resolver::LoadRules(const base::Context& ctx, const std::string& business_line) {
  {
    std::shared_lock lock(mu_);
    if (auto it = rules_by_business_line_.find(business_line); it != rules_by_business_line_.end()) {
      return it->second;
    }
  }
  // The business line is captured by value because the fetch may outlive a caller that gives up,
  // and with it the string behind the reference.
  return rule_sf_.Do(ctx, business_line, [this, business_line](const base::Context& c) -> base::Result<RulesPtr> {
    {
      std::shared_lock lock(mu_);
      // Looks again inside the flight: an earlier flight may have filled the cache between the
      // check above and the start of this one.
      if (auto it = rules_by_business_line_.find(business_line); it != rules_by_business_line_.end()) {
        return it->second;
      }
    }
    auto rules = Fetch(c, business_line);
    // An error leaves before the cache is written, so the next call tries the backend again.
    if (!rules) return rules.error();
    std::unique_lock lock(mu_);
    rules_by_business_line_[business_line] = *rules;
    return *rules;
  });
}

void Resolver::PublishLocked(const VolumeRoute& route, RulesPtr rules, std::shared_ptr<const Attributes> attrs) {
  auto st = std::make_shared<State>();
  st->route = route;
  // Must come before the moves below, which leave both parameters null.
  st->engine = viewrule::NewEngine(*rules, attrs, viewrule::WithScene(scope_));
  st->rules = std::move(rules);
  st->attrs = std::move(attrs);
  // The first generation is 1. The counter is not reset by Remove, so a volume that comes back
  // gets a higher number than it had before.
  st->generation = ++next_generation_;
  states_[route.VolumeID] = std::move(st);
}

base::Error Resolver::BootstrapWithNodeAttributes(const base::Context& ctx, const VolumeRoute& route,
                                                  std::shared_ptr<const Attributes> attrs) {
  // Runs before the write lock is taken, since LoadRules locks mu_ itself and a shared_mutex is
  // not recursive. On failure the volume keeps whatever State it had.
  auto rules = LoadRules(ctx, route.BusinessLine);
  if (!rules) return rules.error();
  // A State's attrs must not be null: the git root queries and the comparison in
  // RefreshNodeAttributesWithSnapshot dereference it without a check.
  if (!attrs) attrs = std::make_shared<const Attributes>();
  std::unique_lock lock(mu_);
  PublishLocked(route, *rules, std::move(attrs));
  return {};
}

base::Error Resolver::RefreshBusinessLine(const base::Context& ctx, const std::string& business_line) {
  // Goes to Fetch and not through LoadRules, which would answer from the cache.
  auto fresh = rule_sf_.Do(ctx, business_line,
                           [this, business_line](const base::Context& c) { return Fetch(c, business_line); });
  if (!fresh) return fresh.error();
  std::unique_lock lock(mu_);
  RulesPtr before;
  if (auto it = rules_by_business_line_.find(business_line); it != rules_by_business_line_.end()) before = it->second;
  rules_by_business_line_[business_line] = *fresh;
  // Compares the rules themselves, as a new fetch makes a new list and the pointers would differ.
  // With nothing cached before, the rules count as changed.
  const bool changed = !before || *before != **fresh;
  if (!changed) return {};
  // Holding the old States keeps st->route valid while PublishLocked, which takes it by reference,
  // replaces the map entry that owned it.
  std::vector<std::shared_ptr<const State>> affected;
  for (const auto& [id, st] : states_) {
    if (st->route.BusinessLine == business_line) affected.push_back(st);
  }
  for (const auto& st : affected) PublishLocked(st->route, *fresh, st->attrs);
  return {};
}

base::Error Resolver::RefreshNodeAttributesWithSnapshot(const VolumeRoute& route,
                                                        std::shared_ptr<const Attributes> attrs) {
  if (!attrs) attrs = std::make_shared<const Attributes>();
  std::unique_lock lock(mu_);
  auto it = states_.find(route.VolumeID);
  // The whole route is compared, so a volume remounted under another account or prefix does not
  // receive attributes gathered for its former route.
  if (it == states_.end() || it->second->route != route) return ErrRouteChanged;
  if (*it->second->attrs == *attrs) return {};
  RulesPtr rules = it->second->rules;
  // The cached rules take precedence over those of the old State, which serve when the cache has
  // no entry.
  if (auto r = rules_by_business_line_.find(route.BusinessLine); r != rules_by_business_line_.end()) rules = r->second;
  PublishLocked(route, std::move(rules), std::move(attrs));
  return {};
}

void Resolver::Remove(int64_t volume_id) {
  std::unique_lock lock(mu_);
  auto it = states_.find(volume_id);
  if (it == states_.end()) return;
  // A copy, because the erase below may destroy the State that owns the string.
  const std::string line = it->second->route.BusinessLine;
  states_.erase(it);
  for (const auto& [id, st] : states_) {
    if (st->route.BusinessLine == line) return;
  }
  rules_by_business_line_.erase(line);
}

std::optional<std::string> Resolver::LogicalToPhysical(int64_t volume_id, std::string_view logical) const {
  auto st = Get(volume_id);
  if (!st) return std::nullopt;
  return st->engine->LogicalToPhysical(logical);
}

std::optional<std::string> Resolver::PhysicalToLogical(int64_t volume_id, std::string_view physical) const {
  auto st = Get(volume_id);
  if (!st) return std::nullopt;
  return st->engine->PhysicalToLogical(physical);
}

std::optional<std::vector<std::string>> Resolver::LogicalDirToPrefixes(int64_t volume_id, std::string_view dir) const {
  auto st = Get(volume_id);
  if (!st) return std::nullopt;
  return st->engine->LogicalDirToPrefixes(dir);
}

std::optional<std::vector<viewrule::Entry>> Resolver::ApplyOverlay(int64_t volume_id,
                                                                   std::vector<viewrule::Entry> entries) const {
  auto st = Get(volume_id);
  if (!st) return std::nullopt;
  return st->engine->ApplyOverlay(std::move(entries));
}

std::optional<AccessDecision> Resolver::CheckAccess(int64_t volume_id, std::string_view logical) const {
  auto st = Get(volume_id);
  if (!st) return std::nullopt;
  const auto& e = *st->engine;
  AccessDecision d;
  // All four answers come from the one State fetched above, so a refresh in between cannot mix two
  // views in a decision.
  d.Hidden = e.IsHidden(logical);
  d.Readonly = e.IsReadonly(logical);
  d.ZorbKeyOverride = e.ZorbKeyOverride(logical);
  d.GitRoot = e.GitRootForPath(logical).value_or("");
  return d;
}

std::optional<std::string> Resolver::PhysicalKeyForAccess(int64_t volume_id, std::string_view logical,
                                                          const AccessDecision* decision) const {
  auto st = Get(volume_id);
  if (!st) return std::nullopt;
  // Checked after the State, so a volume without one gives nullopt even when the decision carries
  // an override.
  if (decision && !decision->ZorbKeyOverride.empty()) return decision->ZorbKeyOverride;
  return st->engine->LogicalToPhysical(logical);
}

std::optional<std::vector<std::string>> Resolver::GitRootsUnder(int64_t volume_id, std::string_view dir) const {
  auto st = Get(volume_id);
  if (!st) return std::nullopt;
  dir = pathrule::Trim(dir);
  std::vector<std::string> out;
  for (const auto& [path, kv] : *st->attrs) {
    if (!kv.count(std::string(kGitDir))) continue;
    std::string_view root = pathrule::Trim(path);
    if (root.empty() || st->engine->IsHidden(root)) continue;  // a git_dir on the volume root never counts
    // The slash test keeps siblings out: for dir "a", "a/b" passes but "ax" does not. The size
    // test before it keeps the index in range when root and dir are equally long.
    if (dir.empty() || root == dir || (root.starts_with(dir) && root.size() > dir.size() && root[dir.size()] == '/')) {
      out.emplace_back(root);
    }
  }
  // The map orders untrimmed keys, so trimming can upset the order: "/a/c/d/" comes before "a/b"
  // there, but "a/c/d" belongs after it.
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::vector<viewrule::Entry>> Resolver::GitRootChildren(int64_t volume_id, std::string_view dir) const {
  auto roots = GitRootsUnder(volume_id, dir);
  if (!roots) return std::nullopt;
  dir = pathrule::Trim(dir);
  std::map<std::string, int32_t> children;
  for (const std::string& root : *roots) {
    // dir is not its own child, and the substr below would throw for a root no longer than dir.
    if (root == dir) continue;
    std::string_view rel = dir.empty() ? std::string_view(root) : std::string_view(root).substr(dir.size() + 1);
    // Without a further slash find gives npos, and the whole rest is the name. Under "a", root
    // "a/c/d" gives "c", and "a/b" gives "b".
    std::string_view name = rel.substr(0, rel.find('/'));
    std::string path = dir.empty() ? std::string(name) : std::string(dir) + "/" + std::string(name);
    const int32_t type = path == root ? viewrule::kEntryGitRoot : viewrule::kEntryDirectory;
    // Roots that share a first segment give one entry. Roots "a" and "a/b" under the volume root
    // yield just "a", and it stays a git root because emplace leaves an existing entry as it is.
    auto [it, added] = children.emplace(path, type);
    if (!added && type == viewrule::kEntryGitRoot) it->second = type;
  }
  std::vector<viewrule::Entry> out;
  for (auto& [path, type] : children) {
    viewrule::Entry e;
    e.Path = path;
    e.Type = type;
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<uint64_t> Resolver::EffectiveTreeSnapshotGeneration(int64_t volume_id) const {
  auto st = Get(volume_id);
  if (!st) return std::nullopt;
  return st->generation;
}

std::vector<GitRoot> Resolver::GitRoots() const {
  std::vector<GitRoot> out;
  for (const auto& b : GitBindings()) out.push_back({b.VolumeID, b.LogicalPath});
  return out;
}

// Copies the State pointers under the read lock and walks the attributes after releasing it. Paths
// are given as stored, untrimmed, and a git_dir on the volume root is included, unlike in
// GitRootsUnder.
std::vector<GitBinding> Resolver::GitBindings() const {
  std::vector<std::shared_ptr<const State>> states;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, st] : states_) states.push_back(st);
  }
  std::vector<GitBinding> out;
  for (const auto& st : states) {
    for (const auto& [path, kv] : *st->attrs) {
      if (auto it = kv.find(std::string(kGitDir)); it != kv.end()) out.push_back({st->route.VolumeID, path, it->second});
    }
  }
  return out;  // states_ and each attribute map are ordered: by volume, then by path
}

std::vector<GitRoot> GitRoots(const Resolver* r) { return r ? r->GitRoots() : std::vector<GitRoot>{}; }
std::vector<GitBinding> GitBindings(const Resolver* r) { return r ? r->GitBindings() : std::vector<GitBinding>{}; }

}  // namespace orveldrive::resolver
