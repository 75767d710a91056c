#include "orvel-drive/client/proxy/gitbind/errors.h"

namespace orveldrive::gitbind {

const base::Error ErrStaleFileHandle = base::NewError("stale file handle");
const base::Error ErrMountRootNotReady = base::NewError("git mount root not ready");
const base::Error ErrMountSourceMissing = base::NewError("git mount source missing");
const base::Error ErrMountTargetUnsafe = base::NewError("git mount target unsafe");
const base::Error ErrMountTargetConflict = base::NewError("git mount target conflict");
const base::Error ErrMountBindFailed = base::NewError("git mount bind failed");
const base::Error ErrMountSnapshotFailed = base::NewError("git mount snapshot failed");
const base::Error ErrMountInstanceMismatch = base::NewError("git mount instance mismatch");
const base::Error ErrMountSnapshotStale = base::NewError("git mount snapshot stale");
const base::Error ErrGitNotAvailable = base::NewError("git executable is not available");

}  // namespace orveldrive::gitbind
