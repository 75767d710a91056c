// The environment access policy of the process: hides parts of a volume or
// makes them read-only, independently of the volume's own view rules.
//
// A Policy is a plain value, never changed once stored. The Store holds the
// current one behind one shared_ptr swapped whole: readers copy the pointer
// (under a spinning lock held for that copy alone, which ThreadSanitizer
// understands, unlike libstdc++'s std::atomic<std::shared_ptr>) and see the
// old or the new policy whole.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/adaptive_mutex.h"
#include "base/json.h"
#include "orvel-drive/client/proxy/volumemanager/volumemanager.h"

namespace orveldrive::accesspolicy {

enum Runtime : int { kRuntimeCloud = 0, kRuntimeLocal = 1 };
enum Scope : int { kScopeNone = 0, kScopeChat = 1, kScopeProject = 2, kScopeExternal = 3 };

// Roots are path patterns: a logical path (it and everything below it
// match), or a pattern with "*" in a segment and "**" for any number of
// segments (matched against the whole path); slashes at both ends do not
// matter, an empty root matches every path.
struct Policy {
  accesspolicy::Runtime Runtime = kRuntimeCloud;
  accesspolicy::Scope Scope = kScopeNone;
  std::vector<std::string> WritableRoots;  // full access in scopes 1 and 2
  std::vector<std::string> ReadonlyRoots;
  std::vector<std::string> AllowRoots;  // the only visible roots in scope 3, read-only
  std::vector<std::string> HiddenRoots;  // hidden in every scope
  bool operator==(const Policy&) const = default;
};

// The policy's fields under their own names, in order.
base::ordered_json ToJSON(const Policy& p);

// Hidden wins: a hidden path is never also read-only.
struct Decision {
  bool Hidden = false;
  bool Readonly = false;
  bool operator==(const Decision&) const = default;
};

Policy New(Runtime runtime);
Policy ForCloud();
// Runtime local, no scope, the hidden root "shared".
Policy ForLocal();

// The decision for a logical path; route may be null. The write flag does
// not change it: callers decide whether read-only refuses their operation.
Decision Decide(const Policy* p, const volumemanager::VolumeRuntime* route, std::string_view logical, bool write);

class Store {
 public:
  // Holds policy, or an empty Policy when null.
  explicit Store(std::shared_ptr<const Policy> policy);
  // Replaces the current policy; null stores an empty Policy.
  void Update(std::shared_ptr<const Policy> policy);
  // The current policy; null when none was ever stored.
  std::shared_ptr<const Policy> Current() const;
  Decision Decide(const volumemanager::VolumeRuntime* route, std::string_view logical, bool write) const;

 private:
  mutable base::AdaptiveMutex mu_;
  std::shared_ptr<const Policy> v_;
};

std::shared_ptr<Store> NewStore(std::shared_ptr<const Policy> policy);
// Decide of an absent store allows everything.
Decision Decide(const Store* store, const volumemanager::VolumeRuntime* route, std::string_view logical, bool write);

}  // namespace orveldrive::accesspolicy
