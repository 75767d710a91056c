/*
 * Keeps git working copies out of sync by feeding the proxy's reported roots to the exclusion
 * registry and clearing work already queued under them. RunGitRootLoop drives RefreshGitRoots on a
 * timer, and GitRootSource hides the proxy so that another source can stand in. The registry is
 * updated first and cleanup follows only if that succeeded. The loop keeps nothing between passes,
 * so a failed pass is simply repeated from a new snapshot.
 */
#include "orvel-drive/client/cmd/orveldrive-core/git_roots.h"

#include <string>

#include "base/text.h"
#include "orvel-drive/client/internal/logs/logs.h"

namespace orveldrive::corecmd {
namespace {

constexpr base::Duration kDefaultGitRootsInterval = std::chrono::seconds(600);

// Stops at the first failure: if the queued downloads cannot be deleted, this root's history is
// left alone until a later refresh that still reports the root.
base::Error CleanupRoot(const GitRootCleanup& cleanup, const syncexclude::Root& root) {
  if (cleanup.applies) {
    if (base::Result<int64_t> n = cleanup.applies->DeleteAtOrBelow(root.VolumeID, root.LogicalPath); !n.ok()) {
      return n.error();
    }
  }
  if (cleanup.history) {
    if (base::Result<int64_t> n = cleanup.history->DeleteActiveAtOrBelow(root.VolumeID, root.LogicalPath); !n.ok()) {
      return n.error();
    }
  }
  return {};
}

class ProxyGitRoots final : public GitRootSource {
 public:
  explicit ProxyGitRoots(std::shared_ptr<proxy::Proxy> p) : p_(std::move(p)) {}
  base::Duration GitRootsRefreshInterval() const override {
    return p_ ? p_->GitRootsRefreshInterval() : kDefaultGitRootsInterval;
  }
  std::vector<resolver::GitRoot> GitRootsSnapshot() const override {
    return p_ ? p_->GitRootsSnapshot() : std::vector<resolver::GitRoot>{};
  }

 private:
  std::shared_ptr<proxy::Proxy> p_;
};

}  // namespace

std::unique_ptr<GitRootSource> ProxyGitRootSource(std::shared_ptr<proxy::Proxy> proxy) {
  return std::make_unique<ProxyGitRoots>(std::move(proxy));
}

void RefreshGitRoots(const GitRootSource& source, syncexclude::Registry& registry, const GitRootCleanup& cleanup,
                     int64_t now_ms) {
  const std::vector<resolver::GitRoot> snapshot = source.GitRootsSnapshot();
  std::vector<syncexclude::Root> roots;
  roots.reserve(snapshot.size());
  for (const resolver::GitRoot& r : snapshot) {
    // Both the registry and the deletes use this form, a text volume ID and a normalized path:
    // volume 7 with "/repo/" becomes "7" and "repo".
    roots.push_back({std::to_string(r.VolumeID), syncexclude::NormalizeLogicalPath(r.LogicalPath)});
  }
  syncexclude::ObserveResult observed = registry.ObserveGitRoots(roots, now_ms);
  if (observed.err) {
    logs::Warnf("[git-exclude] persist proxy snapshot failed: {}", observed.err);
    // Returning here means no rows are deleted for roots whose exclusion was not stored.
    return;
  }
  // Covers the whole snapshot, not just observed.added, because work may have been queued below a
  // known root since the last pass.
  for (const syncexclude::Root& root : roots) {
    if (base::Error err = CleanupRoot(cleanup, root)) {
      logs::Warnf("[git-exclude] cleanup activation state volume={} root={}: {}", root.VolumeID,
                  base::Quote(root.LogicalPath), err);
    }
  }
  for (const syncexclude::Root& root : observed.added) {
    logs::Infof("[git-exclude] activated volume={} root={} reason=git_dir", root.VolumeID,
                base::Quote(root.LogicalPath));
  }
  // The guard avoids listing and joining the registry's roots when debug output is off.
  if (logs::DebugEnabled()) {
    std::vector<std::string> active;
    for (const auto& r : registry.Roots()) active.push_back(r.VolumeID + ":" + r.LogicalPath);
    logs::Debugf("[git-exclude] snapshot observed={} active=[{}]", roots.size(), fmt::join(active, " "));
  }
}

void RunGitRootLoop(const base::Context& ctx, const GitRootSource* source, syncexclude::Registry* registry,
                    const GitRootCleanup& cleanup, base::Clock& clock) {
  if (!source || !registry) return;
  while (!ctx.Done()) {
    RefreshGitRoots(*source, *registry, cleanup, base::UnixMillis(clock.Now()));
    base::Duration wait = source->GitRootsRefreshInterval();
    // Without this fallback, an interval of zero or less would leave no pause between refreshes.
    if (wait <= base::Duration::zero()) wait = kDefaultGitRootsInterval;
    // The wait is tied to ctx, so cancelling ends the loop without waiting out the interval.
    if (base::Sleep(ctx, wait, clock)) return;
  }
}

}  // namespace orveldrive::corecmd
