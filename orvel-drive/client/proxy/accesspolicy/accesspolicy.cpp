/*
 * Decides whether a logical path is hidden, read-only or fully open under the process policy. The
 * free Decide does the work on one immutable Policy: hidden roots first, then the rules of the
 * scope, then the read-only roots. Store guards the current policy with a lock and its Decide
 * works on a copied pointer, so an Update in the middle does not mix two policies.
 */
#include "orvel-drive/client/proxy/accesspolicy/accesspolicy.h"

#include "orvel-drive/client/proxy/utils/utils.h"
#include "orvel-drive/pkg/pathrule/pathrule.h"

namespace orveldrive::accesspolicy {

base::ordered_json ToJSON(const Policy& p) {
  base::ordered_json j;
  j["Runtime"] = static_cast<int>(p.Runtime);
  j["Scope"] = static_cast<int>(p.Scope);
  j["WritableRoots"] = p.WritableRoots;
  j["ReadonlyRoots"] = p.ReadonlyRoots;
  j["AllowRoots"] = p.AllowRoots;
  j["HiddenRoots"] = p.HiddenRoots;
  return j;
}

Policy New(Runtime runtime) {
  Policy p;
  p.Runtime = runtime;
  return p;
}

Policy ForCloud() { return New(kRuntimeCloud); }

Policy ForLocal() {
  Policy p = New(kRuntimeLocal);
  p.HiddenRoots = {"shared"};
  return p;
}

namespace {

bool RootMatches(std::string_view root, std::string_view path) {
  root = pathrule::Trim(root);
  if (root.empty()) return true;
  if (root.find('*') == std::string_view::npos) return pathrule::HasPrefix(root, path);
  return pathrule::Match(root, path);
}

bool AnyMatches(const std::vector<std::string>& roots, std::string_view path) {
  for (const auto& r : roots) {
    if (RootMatches(r, path)) return true;
  }
  return false;
}

// The writable roots, or the mounted sub-tree of the route when there are
// none.
bool WritableMatches(const Policy& p, const volumemanager::VolumeRuntime* route, std::string_view path) {
  if (!p.WritableRoots.empty()) return AnyMatches(p.WritableRoots, path);
  // A route with an empty prefix opens the whole volume; without a route nothing is writable.
  return route && RootMatches(route->Sub.PrefixPath, path);
}

constexpr Decision kHidden{true, false};
constexpr Decision kReadonly{false, true};

}  // namespace

Decision Decide(const Policy* p, const volumemanager::VolumeRuntime* route, std::string_view logical, bool write) {
  if (!p) return {};
  std::string_view path = pathrule::Trim(logical);
  // Both hiding checks come before the scope, so a writable root cannot bring back a path they
  // hide.
  if (p->Runtime == kRuntimeLocal && utils::IsTrashRel(path)) return kHidden;
  if (AnyMatches(p->HiddenRoots, path)) return kHidden;
  switch (p->Scope) {
    case kScopeChat:
      // Writable roots win over read-only ones here, while in the project scope a read-only root
      // inside a writable one wins: with "proj" writable and "proj/docs" read-only, "proj/docs/x"
      // is read-only there but fully open in the chat scope.
      if (WritableMatches(*p, route, path)) return {};
      if (AnyMatches(p->ReadonlyRoots, path)) return kReadonly;
      return kHidden;
    case kScopeProject:
      if (!WritableMatches(*p, route, path)) return kHidden;
      break;
    case kScopeExternal:
      return AnyMatches(p->AllowRoots, path) ? kReadonly : kHidden;
    // No scope and unknown scope values hide nothing by themselves; just the read-only roots below
    // apply.
    default:
      break;
  }
  return AnyMatches(p->ReadonlyRoots, path) ? kReadonly : Decision{};
}

Store::Store(std::shared_ptr<const Policy> policy) { Update(std::move(policy)); }

void Store::Update(std::shared_ptr<const Policy> policy) {
  if (!policy) policy = std::make_shared<const Policy>();
  std::lock_guard lock(mu_);
  v_.swap(policy);
  // The old policy leaves with the parameter, once the lock is released.
}

std::shared_ptr<const Policy> Store::Current() const {
  std::lock_guard lock(mu_);
  return v_;
}

Decision Store::Decide(const volumemanager::VolumeRuntime* route, std::string_view logical, bool write) const {
  // The local copy keeps the policy alive for the whole decision, even if Update replaces it
  // meanwhile.
  auto p = Current();
  return accesspolicy::Decide(p.get(), route, logical, write);
}

std::shared_ptr<Store> NewStore(std::shared_ptr<const Policy> policy) {
  return std::make_shared<Store>(std::move(policy));
}

Decision Decide(const Store* store, const volumemanager::VolumeRuntime* route, std::string_view logical, bool write) {
  return store ? store->Decide(route, logical, write) : Decision{};
}

}  // namespace orveldrive::accesspolicy
