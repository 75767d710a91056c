/*
 * Turns patterns and paths into lists of non-empty segments and compares them segment by segment.
 * Match splits both texts and passes them through MatchSegments to MatchCounted, which deals with
 * "**" and asks MatchOneSegment about the rest; HasPrefix shares only the splitting. Segments are
 * views, so the caller's text must outlive them.
 */
#include "orvel-drive/pkg/pathrule/pathrule.h"

namespace orveldrive::pathrule {

Segments Split(std::string_view p) {
  Segments out;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    // Trailing slashes leave an empty range here, so "a/" gives one segment.
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string_view Trim(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

bool MatchOneSegment(std::string_view pattern, std::string_view seg) {
  size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == seg;
  if (pattern.size() == 1) return true;
  std::string_view first = pattern.substr(0, star);
  size_t last_star = pattern.rfind('*');
  std::string_view last = pattern.substr(last_star + 1);
  // Keeps the two ends from sharing text: "a*a" needs 2 bytes, so "a" fails. It also keeps the
  // length taken for rest from wrapping.
  if (seg.size() < first.size() + last.size()) return false;
  if (!seg.starts_with(first) || !seg.ends_with(last)) return false;
  // The middle parts, in order, within what lies between first and last.
  std::string_view rest = seg.substr(first.size(), seg.size() - first.size() - last.size());
  if (last_star == star) return true;
  std::string_view middle = pattern.substr(star + 1, last_star - star - 1);
  while (!middle.empty()) {
    size_t next = middle.find('*');
    std::string_view part = middle.substr(0, next);
    if (!part.empty()) {
      // The leftmost hit leaves the most text for later parts, so no retry is needed.
      size_t at = rest.find(part);
      if (at == std::string_view::npos) return false;
      rest.remove_prefix(at + part.size());
    }
    if (next == std::string_view::npos) break;
    middle.remove_prefix(next + 1);
  }
  return true;
}

namespace internal {

bool MatchCounted(const Segments& pattern, const Segments& path, size_t* steps) {
  size_t p = 0, s = 0;
  size_t star = SIZE_MAX, star_s = 0;  // the last "**" and the path position it took from
  while (s < path.size()) {
    if (steps) ++*steps;
    // Tested first because MatchOneSegment would take "**" as exactly one segment.
    if (p < pattern.size() && pattern[p] == "**") {
      star = p++;
      star_s = s;
    } else if (p < pattern.size() && MatchOneSegment(pattern[p], path[s])) {
      ++p;
      ++s;
    } else if (star != SIZE_MAX) {
      p = star + 1;
      s = ++star_s;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == "**") ++p;
  return p == pattern.size();
}

}  // namespace internal

bool MatchSegments(const Segments& pattern, const Segments& path) {
  return internal::MatchCounted(pattern, path, nullptr);
}

bool Match(std::string_view pattern, std::string_view path) { return MatchSegments(Split(pattern), Split(path)); }

bool HasPrefix(std::string_view prefix, std::string_view path) {
  if (prefix.empty()) return true;
  Segments pre = Split(prefix);
  Segments segs = Split(path);
  if (segs.size() < pre.size()) return false;
  for (size_t i = 0; i < pre.size(); ++i) {
    // Compared as plain text: "*" in a prefix is not a wildcard.
    if (pre[i] != segs[i]) return false;
  }
  return true;
}

}  // namespace orveldrive::pathrule
