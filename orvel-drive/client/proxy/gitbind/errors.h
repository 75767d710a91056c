// The git binding's failure values. Each is compared by identity through an
// error chain (base::Is), so callers such as the metric reporter's
// lifecycle classifier can tell the binding's failures apart however deeply
// they are wrapped.
#pragma once

#include "base/error.h"

namespace orveldrive::gitbind {

extern const base::Error ErrStaleFileHandle;  // "stale file handle"
extern const base::Error ErrMountRootNotReady;  // "git mount root not ready"
extern const base::Error ErrMountSourceMissing;  // "git mount source missing"
extern const base::Error ErrMountTargetUnsafe;  // "git mount target unsafe"
extern const base::Error ErrMountTargetConflict;  // "git mount target conflict"
extern const base::Error ErrMountBindFailed;  // "git mount bind failed"
extern const base::Error ErrMountSnapshotFailed;  // "git mount snapshot failed"
extern const base::Error ErrMountInstanceMismatch;  // "git mount instance mismatch"
extern const base::Error ErrMountSnapshotStale;  // "git mount snapshot stale"
extern const base::Error ErrGitNotAvailable;  // "git executable is not available"

}  // namespace orveldrive::gitbind
