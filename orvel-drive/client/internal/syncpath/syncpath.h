// Path rules shared by the ledger and the sync pipeline.
//
// `IsReserved` tells whether a volume-relative logical path lies inside the
// per-volume state directory ".orvel-drive", which is never synced.
// `FoldRune` is the Unicode simple case fold that local path comparison
// (store::LocalPathEqual) and `IsReserved` share.
//
// Everything here is pure and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace orveldrive::syncpath {

// The reserved state directory at the top of every volume root.
inline constexpr std::string_view kReservedDirName = ".orvel-drive";

// The smallest code point among the case variants of r under Unicode simple
// case folding (CaseFolding.txt statuses C and S); r itself when it has no
// variants. "a" and "A" give "A"; U+212A KELVIN SIGN, "k" and "K" give "K";
// U+00DF (sharp s) stays itself, since it has only a full folding.
char32_t FoldRune(char32_t r);

// The fold of every code point of s, encoded as UTF-8. Invalid UTF-8 bytes
// become U+FFFD, one per byte. No normalisation is applied.
std::string FoldUnicode(std::string_view s);

// True when the first segment of logicalPath (after trimming every leading
// and trailing "/") equals ".orvel-drive" under simple case folding.
bool IsReserved(std::string_view logicalPath);

}  // namespace orveldrive::syncpath
