/*
 * Maps volume paths to paths on disk and back, and builds and recognises the folder names used
 * under a sync root. SanitizeSegment is the common step: logical paths, conflict copies and volume
 * names pass through it before they are joined to a root. The factory functions fill a Mapper with
 * cleaned roots, which its methods then use without cleaning them again. ToLocalKeepingNames also
 * asks the caller's ledger and disk callbacks, so that names already on disk survive. VolumeDir
 * refuses the names that IsConflictRootName and IsVolumeArchiveName accept, which keeps live
 * volumes apart from backups and archives.
 */
#include "orvel-drive/client/core/pathmap/pathmap.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <unordered_set>

#include "base/text.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/syncpath/syncpath.h"
#include "platform/filepath/filepath.h"

namespace orveldrive::pathmap {

namespace fp = platform::filepath;
using base::ParseInt64;

namespace {

constexpr std::string_view kDefaultRootSubPath[] = {"Orvel", "Drive"};
constexpr std::string_view kWorkspaceRootName = "Drive";

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

using base::EqualFoldASCII;

// Volume folder names compare equal when they differ only in letter case.
std::string FoldKey(std::string_view s) { return syncpath::FoldUnicode(s); }

// The 22 device names that Windows refuses as file names, with or without
// an extension. Built once.
const std::unordered_set<std::string_view>& WindowsReservedNames() {
  // Never freed, so the set stays usable while other statics are destroyed at exit. The views
  // point at string literals, which live as long as the program.
  static const auto* names = new std::unordered_set<std::string_view>{
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
  };
  return *names;
}

// Writes "%" and two upper-case hex digits, so ':' (0x3A) becomes "%3A". The unsigned parameter
// keeps both table indexes within 0 to 15 for bytes above 0x7F.
void AppendEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

// '/' cannot occur in a segment from SplitLogical, but volume names and conflict suffixes are
// sanitised whole and may contain it; unescaped, it would add a folder level.
bool IsEscapedPunct(char c) {
  switch (c) {
    case '<': case '>': case ':': case '"': case '\\': case '|': case '?': case '*': case '/':
      return true;
    default:
      return false;
  }
}

// Splits at "/", dropping empty and "." elements; ".." stays.
std::vector<std::string_view> SplitLogical(std::string_view p) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // The "<=" allows one last, empty element after a trailing "/", which is then dropped: "a//./b/"
  // gives "a" and "b". The views point into p, so p must outlive them.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(start, end - start);
    if (!seg.empty() && seg != ".") out.push_back(seg);
    start = end + 1;
  }
  return out;
}

std::string JoinAll(std::string_view head, const std::vector<std::string>& elems) {
  std::string joined(head);
  for (const auto& e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined += e;
  }
  if (joined.empty()) return "";
  return fp::Clean(joined);
}

// A ".." element becomes ".%2E" here, so the Clean in JoinAll finds nothing to climb with and the
// result stays below its head.
std::vector<std::string> SanitizedElements(std::string_view logical) {
  std::vector<std::string> out;
  for (std::string_view seg : SplitLogical(logical)) out.push_back(SanitizeSegment(seg));
  return out;
}

// "report.txt" + X -> "report (X).txt"; the extension starts at the last ".".
std::string AppendSuffixBeforeExt(std::string_view name, std::string_view suffix) {
  size_t dot = name.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  std::string out(stem);
  out += " (";
  out += SanitizeSegment(suffix);
  out += ")";
  out += ext;
  return out;
}

}  // namespace

// Escaping '%' as well keeps names apart: "a?b" becomes "a%3Fb", while a literal "a%3Fb" becomes
// "a%253Fb". It follows that a second pass changes an escaped name again, so apply this once per
// segment, except where ToLocalKeepingNames wants a further form.
std::string SanitizeSegment(std::string_view seg) {
  if (seg.empty()) return "";
  std::string out;
  out.reserve(seg.size() + 8);
  for (size_t i = 0; i < seg.size();) {
    size_t width = 0;
    char32_t r = base::DecodeRune(seg, i, &width);
    unsigned char c = static_cast<unsigned char>(seg[i]);
    // Width 1 marks a byte that is not valid UTF-8; a genuine U+FFFD is three bytes long and is
    // copied below. Different bad bytes all become the same character, so this step cannot be
    // undone.
    if (r == 0xFFFD && width == 1) {
      base::AppendRune(out, 0xFFFD);
    } else if (r < 32) {
      AppendEscape(out, c);
    } else if (c == '%' || IsEscapedPunct(char(c))) {
      AppendEscape(out, c);
    } else {
      out.append(seg.substr(i, width));
    }
    i += width;
  }
  // The loop has written something for a non-empty segment, so back() is valid. Only the last
  // character is escaped: "a.." becomes "a.%2E", and "." and ".." lose their special meaning as
  // "%2E" and ".%2E".
  if (out.back() == ' ' || out.back() == '.') {
    unsigned char last = static_cast<unsigned char>(out.back());
    out.pop_back();
    AppendEscape(out, last);
  }
  // Runs after the trailing character is escaped, so "con" becomes "con_" while "con." is already
  // "con%2E" and needs no underscore.
  std::string stem = out.substr(0, out.find('.'));
  for (char& ch : stem) ch = AsciiUpper(ch);
  if (WindowsReservedNames().contains(stem)) out.push_back('_');
  return out;
}

Mapper NewMapper(std::string volume_id, std::string_view root, std::string_view conflict_root) {
  Mapper m;
  m.volume_id_ = std::move(volume_id);
  m.root_ = fp::Clean(root);
  if (!conflict_root.empty()) {
    m.conflict_root_ = fp::Clean(conflict_root);
  } else {
    // A root of /s/Docs gives /s/Conflict/Docs.
    m.conflict_root_ = fp::Join({fp::Dir(m.root_), kConflictRootName, fp::Base(m.root_)});
  }
  return m;
}

Mapper NewMapperWithSelectedConflictRoot(std::string volume_id, std::string_view root, std::string_view conflict_root,
                                         std::string_view volume_name) {
  // ConflictVolumeRootInRoot always ends in a folder name, the fallback if need be, so NewMapper
  // never sees an empty conflict root here and does not choose its default.
  Mapper m = NewMapper(std::move(volume_id), root, ConflictVolumeRootInRoot(conflict_root, volume_name));
  m.selected_root_ = true;
  return m;
}

Mapper NewMapperWithUnavailableConflictRoot(std::string volume_id, std::string_view root) {
  Mapper m = NewMapper(std::move(volume_id), root);
  // conflict_root_ still holds the default path, and the path methods do not look at this flag;
  // callers must ask ConflictRootUnavailable before they write a copy.
  m.root_unavailable_ = true;
  return m;
}

std::string Mapper::ReservedDir() const { return fp::Join({root_, kReservedDirName}); }

std::string Mapper::ToLocal(std::string_view logical_path) const {
  return JoinAll(root_, SanitizedElements(logical_path));
}

namespace {

// Names made here that block one another's escaped forms come in short
// chains (k%3Fz.txt, k%253Fz.txt); past this many the last form is used.
constexpr int kMaxReescapes = 8;

// Whether the ledger records the local path as that of a logical path
// other than this one (letter case aside: a case-only rename elsewhere
// keeps the name the entry has here).
bool OwnedElsewhere(const LocalNames& names, const std::string& local, const std::string& logical) {
  // With no callback or no recorded owner the name counts as free, so an unreadable ledger does
  // not force another escape.
  if (!names.owner) return false;
  std::optional<std::string> owner = names.owner(local);
  return owner && syncpath::FoldUnicode(*owner) != syncpath::FoldUnicode(logical);
}

}  // namespace

std::string Mapper::ToLocalKeepingNames(std::string_view logical_path, const LocalNames& names) const {
  std::vector<std::string_view> segs = SplitLogical(logical_path);
  bool escaped = false;
  for (std::string_view seg : segs) escaped = escaped || SanitizeSegment(seg) != seg;
  // The common case ends here without a single ledger or disk query.
  if (!escaped) return ToLocal(logical_path);
  std::string logical;
  std::string local = root_;
  bool escaped_above = false;  // up to here ToLocal's answer is the only one
  for (std::string_view seg : segs) {
    if (!logical.empty()) logical.push_back('/');
    logical += seg;
    const std::string escaped_seg = SanitizeSegment(seg);
    // Stays true for all deeper segments: below a folder whose disk name may differ from its
    // escaped form, even a plain name has to be looked up.
    escaped_above = escaped_above || escaped_seg != seg;
    if (!escaped_above) {
      local += "/" + escaped_seg;
      continue;
    }
    if (names.recorded) {
      std::optional<std::string> known = names.recorded(logical);
      // The record replaces the whole path built so far, not just this segment, and deeper
      // segments continue from it. It must lie below the root and still exist, or a stale or
      // foreign record would redirect everything beneath it.
      if (known && PathWithin(root_, *known) && names.exists && names.exists(*known)) {
        local = fp::Clean(*known);
        continue;
      }
    }
    // ".." exists in every folder and would climb out of the parent, and a NUL would cut the path
    // short in system calls, so neither may be used as it is.
    const bool plain_name = seg != ".." && seg.find('\0') == std::string_view::npos;
    std::string as_is = local + "/" + std::string(seg);
    if (escaped_seg != seg && plain_name && names.exists && names.exists(as_is) &&
        !OwnedElsewhere(names, as_is, logical)) {
      local = std::move(as_is);
      continue;
    }
    // The escaped name may be the name as is of another path made here (a
    // user's own k%3Fz.txt beside a remote k?z.txt): escaping its percent
    // signs once more gives a name that is neither's, as long as the ledger
    // does not record that one elsewhere too.
    std::string name = escaped_seg;
    // For a remote k?z.txt the first try is k%3Fz.txt; if the ledger gives that to a file really
    // called k%3Fz.txt, the next is k%253Fz.txt. A plain name under an escaped folder has nothing
    // to escape and gets "_" instead. After eight rounds the name is used even if it is owned
    // elsewhere.
    for (int i = 0; i < kMaxReescapes && OwnedElsewhere(names, local + "/" + name, logical); ++i) {
      std::string further = SanitizeSegment(name);
      if (further == name) further += "_";  // a device name's "_" has no percent sign to escape
      name = std::move(further);
    }
    local += "/" + name;
  }
  return fp::Clean(local);
}

std::optional<std::string> Mapper::ToLogical(std::string_view abs_path) const {
  // Cleaning first resolves any ".." in the input, so a path that only starts with the root's text
  // but leads out of it is refused.
  auto rel = fp::Rel(root_, fp::Clean(abs_path));
  if (!rel || *rel == "." || fp::EscapesBase(*rel)) return std::nullopt;
  if (syncpath::IsReserved(*rel)) return std::nullopt;
  return rel;
}

std::string Mapper::ConflictCopyPathInRoot(std::string_view logical_path, std::string_view suffix,
                                           std::string_view conflict_root) const {
  // Only the last element of this mapper's own conflict root is kept: with /s/Conflict/Docs and
  // another root /b, "x/y?.txt" with suffix "pc" lands at /b/Docs/x/y%3F (pc).txt.
  std::string head = fp::Join({fp::Clean(conflict_root), fp::Base(conflict_root_)});
  std::vector<std::string> elems = SanitizedElements(logical_path);
  // The volume root has no file name to carry a suffix, so the suffix is ignored.
  if (elems.empty()) return head;
  if (!suffix.empty()) elems.back() = AppendSuffixBeforeExt(elems.back(), suffix);
  return JoinAll(head, elems);
}

std::string Mapper::ConflictCopyPath(std::string_view logical_path, std::string_view suffix) const {
  // Passes the parent because ConflictCopyPathInRoot appends the last element again, which leads
  // back to conflict_root_.
  return ConflictCopyPathInRoot(logical_path, suffix, fp::Dir(conflict_root_));
}

std::vector<std::string> Mapper::ConflictRootCandidates(int max) const {
  return pathmap::ConflictRootCandidates(fp::Dir(root_), max);
}

std::string ConflictRoot(std::string_view sync_root) { return fp::Join({sync_root, kConflictRootName}); }

std::vector<std::string> ConflictRootCandidates(std::string_view sync_root, int max) {
  std::vector<std::string> out;
  if (max <= 0) return out;
  std::string first = ConflictRoot(sync_root);
  out.push_back(first);
  // For max = 3 the folders are "Conflict", "Conflict (1)" and "Conflict (2)". IsConflictRootName
  // must accept every name made here, so change the two together.
  for (int i = 1; i < max; ++i) out.push_back(first + " (" + std::to_string(i) + ")");
  return out;
}

std::string ConflictVolumeRootInRoot(std::string_view conflict_root, std::string_view volume_name) {
  std::string name = SanitizeSegment(volume_name);
  if (name.empty()) name = kFallbackVolumeDirName;
  return fp::Join({fp::Clean(conflict_root), name});
}

bool IsConflictRootName(std::string_view name) {
  if (EqualFoldASCII(name, kConflictRootName)) return true;
  // Twelve is the shortest numbered form: ten characters of "Conflict (", one digit and ")". For
  // "Conflict (12)", 13 long, the number is the 13 - 11 = 2 characters from position 10. Zero is
  // refused, as numbering starts at 1.
  if (name.size() < 12 || !EqualFoldASCII(name.substr(0, 10), "Conflict (") || name.back() != ')') return false;
  auto n = ParseInt64(name.substr(10, name.size() - 11));
  return n && *n > 0;
}

bool IsConflictPath(std::string_view sync_root, std::string_view local_path) {
  if (sync_root.empty() || local_path.empty()) return false;
  return IsConflictPathInCleanRoot(fp::Clean(sync_root), local_path);
}

namespace {

// The part of path below root when path is root, a separator and a clean
// relative path (no empty, "." or ".." element, no trailing separator):
// then path is clean too and that part is its relative path from root.
std::optional<std::string_view> CleanPathBelow(std::string_view root, std::string_view path) {
  // The separator check keeps /s/Docs2 from counting as below /s/Docs. nullopt means only that
  // this quick test cannot decide, not that the path lies outside.
  if (root == "." || root == "/" || path.size() <= root.size() + 1 || path.substr(0, root.size()) != root ||
      path[root.size()] != '/') {
    return std::nullopt;
  }
  std::string_view rest = path.substr(root.size() + 1);
  size_t start = 0;
  // The "<=" also visits the empty element after a trailing "/", so "a/" is rejected as not clean.
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view elem = rest.substr(start, end - start);
    if (elem.empty() || elem == "." || elem == "..") return std::nullopt;
    start = end + 1;
  }
  return rest;
}

}  // namespace

bool IsConflictPathInCleanRoot(std::string_view clean_sync_root, std::string_view local_path) {
  if (clean_sync_root.empty() || local_path.empty()) return false;
  // Saves the Clean and Rel calls for paths that are already clean; both routes must give the same
  // answer. Only the first element below the sync root counts: /s/Conflict/x is a conflict path,
  // /s/Docs/Conflict/x is not.
  if (std::optional<std::string_view> below = CleanPathBelow(clean_sync_root, local_path)) {
    return IsConflictRootName(below->substr(0, below->find('/')));
  }
  auto rel = fp::Rel(clean_sync_root, fp::Clean(local_path));
  if (!rel || *rel == "." || fp::EscapesBase(*rel)) return false;
  return IsConflictRootName(std::string_view(*rel).substr(0, rel->find('/')));
}

bool PathWithin(std::string_view root, std::string_view path) {
  if (root.empty() || path.empty()) return false;
  auto rel = fp::Rel(fp::Clean(root), fp::Clean(path));
  return rel && *rel != "." && !fp::EscapesBase(*rel);
}

base::Result<std::string> DefaultRoot() {
  std::string home;
  // An empty HOME is treated like a missing one, and the password database is asked instead.
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    home = h;
  } else {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::array<char, 4096> buf{};
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    // getpwuid_r returns 0 with a null result when the user has no entry, so both have to be
    // checked.
    if (rc != 0 || found == nullptr || pw.pw_dir == nullptr || *pw.pw_dir == '\0') {
      return base::Errorf("pathmap: resolve home dir: {}", base::NewError("$HOME is not defined"));
    }
    // pw_dir points into buf, so it has to be copied before this block ends.
    home = pw.pw_dir;
  }
  return fp::Join({home, kDefaultRootSubPath[0], kDefaultRootSubPath[1]});
}

base::Result<std::string> RootFromWorkspace(std::string_view workspace) {
  if (workspace.empty()) return base::NewError("pathmap: DEFAULT_WORKSPACE required");
  // A relative workspace is resolved against the working directory, so the same value can give
  // different roots in different processes.
  auto abs = fp::Abs(workspace);
  if (!abs) return base::Errorf("pathmap: resolve DEFAULT_WORKSPACE {}: {}", base::Quote(workspace), abs.error());
  return fp::Join({*abs, kWorkspaceRootName});
}

std::string AccountDBPath(std::string_view base_dir, int64_t user_id, int64_t account_id) {
  // User 7 with account 42 gets the folder "7_42". An existing ledger is found again only as long
  // as this layout stays the same.
  std::string folder = std::to_string(user_id) + "_" + std::to_string(account_id);
  return fp::Join({base_dir, "orvel-drive", "accounts", folder, "core.db"});
}

std::string SharedStatePath(std::string_view base_dir) {
  // The path holds no user or account id, so all accounts under one base_dir share this file.
  return fp::Join({base_dir, "orvel-drive", "last_sync_account.json"});
}

base::Result<std::string> VolumeDir(std::string_view volume_id, std::string_view volume_name,
                                    const std::vector<ExistingVolume>& existing) {
  std::string name = SanitizeSegment(volume_name);
  if (name.empty()) name = kFallbackVolumeDirName;
  // The checks look at the sanitised name, since that is what would appear on disk.
  if (IsConflictRootName(name)) {
    logs::Warnf("[pathmap] volume dir name {} is reserved for conflict backups", base::Quote(volume_name));
    return ErrReservedVolumeDir;
  }
  if (IsVolumeArchiveName(name)) return ErrReservedVolumeDir;
  const std::string key = FoldKey(name);
  for (const auto& ev : existing) {
    // A volume never conflicts with its own entry, so it may keep its name or change only the
    // letter case; "Docs" and "docs" conflict only between different volumes.
    if (ev.VolumeID == volume_id) continue;
    if (FoldKey(ev.DirName) == key) {
      logs::Warnf(
          "[pathmap] volume dir name conflict: name={} already used by volume={}; skipping volume={} (server should "
          "guarantee unique names)",
          base::Quote(volume_name), ev.VolumeID, volume_id);
      return ErrNameConflict;
    }
  }
  return name;
}

base::Result<std::string> VolumeRoot(std::string_view sync_root, std::string_view volume_id,
                                     std::string_view volume_name, const std::vector<ExistingVolume>& existing) {
  BASE_TRY(std::string dir, VolumeDir(volume_id, volume_name, existing));
  return fp::Join({sync_root, dir});
}

base::Result<std::string> VolumeArchiveDirFromLocalName(std::string_view local_name, int64_t user_id,
                                                        int64_t account_id, std::string_view volume_id) {
  // Base differs from the name as soon as it contains a separator; "." and ".." are their own base
  // and need separate tests.
  if (local_name.empty() || fp::Base(local_name) != local_name || local_name == "." || local_name == "..") {
    return base::NewError("pathmap: invalid local volume directory name");
  }
  if (user_id < 0 || account_id < 0 || volume_id.empty()) {
    return base::NewError("pathmap: invalid volume archive identity");
  }
  // The id must be a number because ParseVolumeArchiveDir demands one; it also means the id holds
  // no "_", so the fields can be told apart again.
  if (!ParseInt64(volume_id)) {
    return base::NewError("pathmap: invalid archive volume id " + base::Quote(volume_id));
  }
  std::string out = ".";
  out += local_name;
  out += "_" + std::to_string(user_id) + "_" + std::to_string(account_id) + "_";
  out += volume_id;
  out += kArchiveSuffix;
  return out;
}

std::optional<VolumeArchive> ParseVolumeArchiveDir(std::string_view name) {
  // Five characters are just the leading "." and ".blk" with nothing between them.
  if (name.size() <= 5 || name.front() != '.' || !name.ends_with(kArchiveSuffix)) return std::nullopt;
  std::string_view body = name.substr(1, name.size() - 1 - kArchiveSuffix.size());
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t us = body.find('_', start);
    pieces.push_back(body.substr(start, us == std::string_view::npos ? std::string_view::npos : us - start));
    if (us == std::string_view::npos) break;
    start = us + 1;
  }
  const size_t n = pieces.size();
  if (n < 4) return std::nullopt;
  // The ids are read from the right because the folder name may itself contain "_":
  // ".My_Docs_7_42_99.blk" splits into My, Docs, 7, 42 and 99, and the pieces before the last
  // three are joined again as "My_Docs".
  auto user = ParseInt64(pieces[n - 3]);
  auto account = ParseInt64(pieces[n - 2]);
  if (!user || *user < 0 || !account || *account < 0) return std::nullopt;
  if (pieces[n - 1].empty() || !ParseInt64(pieces[n - 1])) return std::nullopt;
  std::string dir_name;
  for (size_t i = 0; i + 3 < n; ++i) {
    if (i > 0) dir_name.push_back('_');
    dir_name.append(pieces[i]);
  }
  // "._1_2_3.blk" has enough pieces but an empty name, which VolumeArchiveDirFromLocalName never
  // produces.
  if (dir_name.empty()) return std::nullopt;
  return VolumeArchive{std::move(dir_name), *user, *account, std::string(pieces[n - 1])};
}

bool IsVolumeArchiveName(std::string_view name) { return ParseVolumeArchiveDir(name).has_value(); }

}  // namespace orveldrive::pathmap
