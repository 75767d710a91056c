#include "orvel-drive/client/proxy/gitbind/errors.h"
#include "base/sentinel.h"

namespace orveldrive::gitbind {

const base::Error ErrStaleFileHandle = base::NewSentinel("stale file handle");
const base::Error ErrMountRootNotReady = base::NewSentinel("git mount root not ready");
const base::Error ErrMountSourceMissing = base::NewSentinel("git mount source missing");
const base::Error ErrMountTargetUnsafe = base::NewSentinel("git mount target unsafe");
const base::Error ErrMountTargetConflict = base::NewSentinel("git mount target conflict");
const base::Error ErrMountBindFailed = base::NewSentinel("git mount bind failed");
const base::Error ErrMountSnapshotFailed = base::NewSentinel("git mount snapshot failed");
const base::Error ErrMountInstanceMismatch = base::NewSentinel("git mount instance mismatch");
const base::Error ErrMountSnapshotStale = base::NewSentinel("git mount snapshot stale");
const base::Error ErrGitNotAvailable = base::NewSentinel("git executable is not available");

}  // namespace orveldrive::gitbind
