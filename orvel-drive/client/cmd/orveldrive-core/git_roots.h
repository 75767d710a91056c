// The git-root loop: the folders of git working copies that the proxy's
// view rules report are kept out of sync. Every refresh hands the whole
// snapshot to the exclusion registry (which only adds), then drops the
// queued downloads and the active history rows at or below every root, so
// work queued before a root was known does not linger.
//
//   RunGitRootLoop(workers, source, registry, GitRootCleanup{&applies, writer});
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "orvel-drive/client/core/syncexclude/syncexclude.h"
#include "orvel-drive/client/internal/store/dao/history_writer.h"
#include "orvel-drive/client/internal/store/dao/pending_apply.h"
#include "orvel-drive/client/proxy/proxy.h"
#include "orvel-drive/client/proxy/resolver/resolver.h"

namespace orveldrive::corecmd {

// Where the git roots come from: the proxy.
class GitRootSource {
 public:
  virtual ~GitRootSource() = default;
  // How long to wait between refreshes; 0 or less: 600 s.
  virtual base::Duration GitRootsRefreshInterval() const = 0;
  virtual std::vector<resolver::GitRoot> GitRootsSnapshot() const = 0;
};

// The proxy as the source; a null proxy reports no roots and 600 s.
std::unique_ptr<GitRootSource> ProxyGitRootSource(std::shared_ptr<proxy::Proxy> proxy);

// What a refresh clears below every root; either may be absent.
struct GitRootCleanup {
  const dao::PendingApplyDAO* applies = nullptr;
  std::shared_ptr<dao::BufferedSyncHistoryWriter> history;
};

// One refresh at now_ms: excludes the snapshot's roots, clears below each
// and logs the newly activated ones. Failures are logged; nothing answers.
void RefreshGitRoots(const GitRootSource& source, syncexclude::Registry& registry, const GitRootCleanup& cleanup,
                     int64_t now_ms);

// Refreshes, then waits the source's interval, until ctx ends. Ends at
// once without a source or a registry.
void RunGitRootLoop(const base::Context& ctx, const GitRootSource* source, syncexclude::Registry* registry,
                    const GitRootCleanup& cleanup, base::Clock& clock = base::SystemClock());

}  // namespace orveldrive::corecmd
