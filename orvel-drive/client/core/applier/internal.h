// Helpers shared by the applier's source files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "orvel-drive/client/core/applier/applier.h"
#include "base/sentinel.h"

namespace orveldrive::applier::internal {

// A seq-0 repair row lost its authorisation; the fence drops the row.
inline const base::Error ErrAncestorRepairObsolete = base::NewSentinel("applier: ancestor repair obsolete");
// The local file was saved again while a remote version replaced it; it was
// put back and the apply is retried over it.
inline const base::Error ErrLocalChangedDuringReplace =
    base::NewSentinel("applier: local file changed while it was replaced");
// The local file was saved again after the look that allowed its removal;
// it stays and the apply is retried over it.
inline const base::Error ErrLocalChangedDuringDelete =
    base::NewSentinel("applier: local file changed while it was deleted");

// An outcome of reason and error.
Outcome Fail(std::string reason, base::Error err);
// An outcome whose reason is prefix + the error's text.
Outcome Failed(std::string_view prefix, base::Error err);
Outcome Ok(Result r);
// The error says the path is not there.
bool Missing(const base::Error& err);
// The type letter (d, L, ? or -) and the nine permission characters.
std::string ModeText(const FileInfo& fi);
// "a", "a/b" for "a/b/c": the proper ancestors, top-most first.
std::vector<std::string> ProperAncestors(std::string_view logical_path);
// A ledger column's value: NULL for an empty text or a zero.
std::optional<std::string> NullIfEmpty(const std::string& s);
std::optional<int64_t> NullIfZero(int64_t v);
// An etag without the white space and double quotes around it.
std::string_view BareEtag(std::string_view etag);
// Whether the version a ledger row records came with a remote change: a
// change of the feed leaves its position (last_seq > 0); this device's own
// uploads leave none, and a remote file handed over by a refused upload
// leaves 0.
bool FromChangeFeed(const model::FileIndex& row);

}  // namespace orveldrive::applier::internal

namespace orveldrive::applier {

// What stood at a target when the applier decided what to do with it. A
// target that differs from this view inside the fence changed meanwhile.
struct Applier::LocalView {
  bool exists = false;
  FileInfo info;

  static base::Result<LocalView> Of(LocalFS& fs, const std::string& path) {
    auto fi = fs.Lstat(path);
    if (!fi) {
      if (internal::Missing(fi.error())) return LocalView{};
      return fi.error();
    }
    return LocalView{true, *fi};
  }
  bool SameAs(const LocalView& o) const {
    if (exists != o.exists) return false;
    if (!exists) return true;
    return info.kind == o.info.kind && info.size == o.info.size && info.mtime_ns == o.info.mtime_ns &&
           info.dev == o.info.dev && info.ino == o.info.ino;
  }
};

}  // namespace orveldrive::applier
