/*
 * Handles paths as text, with Clean at the centre: Join, Dir, Rel and Abs pass paths through it,
 * so Rel can compare element by element without meeting doubled slashes or inner "." elements.
 * Base, IsAbs and EscapesBase look at the text as given. Abs and EvalSymlinks ask the system and
 * return its errno on failure.
 */
#include "platform/filepath/filepath.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/io.h"

namespace platform::filepath {

// Copies elements into out and shortens it again at "..". "/a/../../b" grows to "/a", falls back
// to "/", ignores the second ".." and ends as "/b"; the relative "a/../../b" gives "../b".
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] cannot be walked back by ".."
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // A final "." was taken by the branch before, so reading path[r + 1] in this condition stays
      // in range.
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // Moves the mark past the ".." just written, so the next one is added behind it instead of
        // removing it.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    // Skipping empty elements keeps a leading "" from turning a relative path into a rooted one.
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(e);
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

std::string Dir(std::string_view path) {
  size_t i = path.rfind('/');
  if (i == std::string_view::npos) return ".";
  // The slash stays in the cut, so "/a" gives "/" and not "."; "a/b/" gives "a/b".
  return Clean(path.substr(0, i + 1));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 0 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t i = path.rfind('/');
  if (i != std::string_view::npos) path = path.substr(i + 1);
  return std::string(path);
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::optional<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  std::string targ = Clean(targpath);
  if (targ == base) return std::string(".");
  // "." stands for no elements at all; cleared, it leaves the whole target as the answer.
  if (base == ".") base.clear();
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) return std::nullopt;
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    // Whole elements are compared, so "/a/b" is no prefix of "/a/bc". The loop ends because equal
    // paths returned earlier.
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (std::string_view(base).substr(b0, bi - b0) == "..") return std::nullopt;
  // Base elements remain: one ".." for the first and one per slash after it. From "/a/b/c" to
  // "/a/d", "b/c" is left, which gives "../../d".
  if (b0 != bl) {
    std::string out = "..";
    for (size_t i = b0; i < bl; ++i) {
      if (base[i] == '/') out += "/..";
    }
    if (t0 != tl) {
      out.push_back('/');
      out.append(targ, t0);
    }
    return out;
  }
  return targ.substr(t0);
}

base::Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return base::ErrnoError("getwd", errno);
  return Join({buf, path});
}

base::Result<std::string> EvalSymlinks(std::string_view path) {
  // realpath needs a terminated string, which a string_view does not promise.
  std::string p(path);
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return base::ErrnoError("realpath " + p, errno);
  return std::string(buf);
}

// The slash in the prefix matters: "..a" is an ordinary name and does not climb.
bool EscapesBase(std::string_view rel) { return rel == ".." || rel.starts_with("../"); }

}  // namespace platform::filepath
