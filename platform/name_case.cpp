#include "platform/name_case.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/io.h"

namespace platform {

namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char ToggleCase(char c) { return (c >= 'a' && c <= 'z') ? char(c - 0x20) : char(c + 0x20); }

// The first ASCII letter of path at or after from; npos when there is none.
size_t FirstLetter(const std::string& path, size_t from) {
  for (size_t i = from; i < path.size(); ++i)
    if (IsLetter(path[i])) return i;
  return std::string::npos;
}

std::string Parent(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Whether name (an existing entry) is found again with its letter at `at`
// in the other case, as the same entry.
base::Result<bool> SensitiveAt(const std::string& name, size_t at) {
  struct stat want {};
  if (::lstat(name.c_str(), &want) != 0) return base::ErrnoError("lstat " + name, errno);
  std::string other = name;
  other[at] = ToggleCase(other[at]);
  struct stat got {};
  if (::lstat(other.c_str(), &got) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return true;
    return base::ErrnoError("lstat " + other, errno);
  }
  return !(got.st_dev == want.st_dev && got.st_ino == want.st_ino);
}

}  // namespace

base::Result<bool> NamesCaseSensitive(const std::string& dir) {
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st {};
  while (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return base::ErrnoError("lstat " + path, errno);
    if (path == "/" || path == ".") return base::ErrnoError("lstat " + dir, ENOENT);
    path = Parent(path);
  }
  // The last element with a letter, looked up in its parent directory.
  for (std::string p = path; p != "/" && p != ".";) {
    size_t slash = p.find_last_of('/');
    size_t at = FirstLetter(p, slash == std::string::npos ? 0 : slash + 1);
    if (at != std::string::npos) return SensitiveAt(p, at);
    p = Parent(p);
  }
  // No letter anywhere: a probe file of our own, removed at once.
  std::string probe = (path == "/" ? std::string() : path) + "/.orvel-name-case-XXXXXX";
  int fd = ::mkstemp(probe.data());
  if (fd < 0) return base::ErrnoError("create name case probe in " + path, errno);
  ::close(fd);
  size_t at = FirstLetter(probe, probe.find_last_of('/') + 1);
  base::Result<bool> out = SensitiveAt(probe, at);
  ::unlink(probe.c_str());
  return out;
}

}  // namespace platform
