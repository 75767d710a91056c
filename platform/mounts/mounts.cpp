/*
 * Parses the kernel's mount table and wraps bind mounting, unmounting and file identity checks.
 * ReadMountInfo feeds /proc/self/mountinfo to ParseMountInfo, whose entries BindSource then
 * searches to turn a mount's root within its filesystem into a path visible in the same table.
 * System call failures come back as errors carrying errno.
 */
#include "platform/mounts/mounts.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/io.h"
#include "base/text.h"

namespace platform::mounts {

namespace {

// Undoes the \ooo escapes the kernel writes for space, tab, newline and
// backslash.
std::string Unescape(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs three octal digits after the backslash; anything else is copied as it
    // stands. For \040 the sum is 0*64 + 4*8 + 0 = 32, a space.
    if (s[i] == '\\' && s.size() - i > 3 && oct(s[i + 1]) && oct(s[i + 2]) &&
        oct(s[i + 3])) {
      out.push_back(char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// Splits on spaces and drops empty pieces, so runs of spaces count as one. The views point into
// line and are valid only as long as its text is.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    if (end > pos) out.push_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Whether root lies at or below base (both absolute, clean).
bool Within(std::string_view root, std::string_view base) {
  if (base == "/") return true;
  // The slash test keeps /a/bc from counting as below /a/b. The index is in range because root is
  // longer than base once equality is ruled out.
  return root == base || (root.starts_with(base) && root[base.size()] == '/');
}

}  // namespace

// One malformed line rejects the whole table. Blank lines are skipped but still counted, so the
// number in the error matches the text.
base::Result<std::vector<MountInfo>> ParseMountInfo(std::string_view text) {
  std::vector<MountInfo> out;
  size_t line_no = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++line_no;
    if (base::TrimSpace(line).empty()) continue;
    auto bad = [&] { return base::NewError(fmt::format("mountinfo line {}: malformed", line_no)); };
    auto f = Fields(line);
    // Six fixed fields, the separator and three fields after it make ten.
    if (f.size() < 10) return bad();
    MountInfo m;
    auto id = base::ParseInt64(f[0]);
    auto parent = base::ParseInt64(f[1]);
    if (!id || !parent || f[2].find(':') == std::string_view::npos) return bad();
    m.id = *id;
    m.parent_id = *parent;
    m.device = std::string(f[2]);
    m.root = Unescape(f[3]);
    m.target = Unescape(f[4]);
    m.options = std::string(f[5]);
    size_t i = 6;
    for (; i < f.size() && f[i] != "-"; ++i) m.optional_fields.emplace_back(f[i]);
    // After the separator: type, source and super options.
    if (i + 2 >= f.size()) return bad();
    m.fs_type = std::string(f[i + 1]);
    m.source = Unescape(f[i + 2]);
    if (i + 3 < f.size()) m.super_options = std::string(f[i + 3]);
    out.push_back(std::move(m));
  }
  return out;
}

base::Result<std::vector<MountInfo>> ReadMountInfo() {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return base::ErrnoError("open /proc/self/mountinfo", errno);
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseMountInfo(ss.str());
}

// Looks for another mount of the same device whose root contains the entry's root, and rebuilds
// the path through that mount's target. The deepest such root wins, and the lowest id breaks a
// tie. With root /data/app and a candidate of root /data mounted at /srv, the rest is /app and the
// result /srv/app. If nothing covers the root, the entry's source is returned.
std::string BindSource(const std::vector<MountInfo>& table, const MountInfo& entry) {
  if (entry.root == "/") return entry.source;
  const MountInfo* best = nullptr;
  for (const auto& c : table) {
    if (c.id == entry.id || c.device != entry.device || !Within(entry.root, c.root)) continue;
    if (!best || c.root.size() > best->root.size() || (c.root.size() == best->root.size() && c.id < best->id)) {
      best = &c;
    }
  }
  if (!best) return entry.source;
  // A root of "/" is not cut off, since its slash is also the first character of the rest.
  std::string rest = best->root == "/" ? entry.root : entry.root.substr(best->root.size());
  // Joining to a target of "/" would double the slash, so the rest stands alone, or "/" when it is
  // empty.
  if (best->target == "/") return rest.empty() ? "/" : rest;
  return best->target + rest;
}

base::Error Bind(const std::string& source, const std::string& target) {
  // Without MS_REC the bind covers only the mount holding source, not other mounts below it.
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return base::ErrnoError(fmt::format("bind {} {}", source, target), errno);
  }
  return {};
}

base::Error Unmount(const std::string& target) {
  // UMOUNT_NOFOLLOW keeps a symbolic link at target from redirecting the unmount elsewhere.
  if (::umount2(target.c_str(), UMOUNT_NOFOLLOW) != 0) return base::ErrnoError("unmount " + target, errno);
  return {};
}

// Inode numbers are unique only within a device, so both must agree. stat follows symbolic links,
// so a link and the file it leads to compare as the same; a path that cannot be read is an error,
// not false.
base::Result<bool> SameFile(const std::string& first, const std::string& second) {
  struct stat a {}, b {};
  if (::stat(first.c_str(), &a) != 0) return base::ErrnoError("stat " + first, errno);
  if (::stat(second.c_str(), &b) != 0) return base::ErrnoError("stat " + second, errno);
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace platform::mounts
