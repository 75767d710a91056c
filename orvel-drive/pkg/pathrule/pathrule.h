// Glob matching of slash-separated paths and the segment-wise prefix test.
//
// Paths and patterns are split at "/" with empty segments dropped, so
// leading, trailing and doubled slashes never count. In a pattern, "**" is
// any number of segments (none included), "*" one whole segment, and a
// segment with "*" inside matches a segment that begins with the text
// before the first "*", ends with the text after the last one and holds
// the parts between them in order, none overlapping.
//
// Matching is hand-written rather than a regular expression: a pattern is
// walked once against the path, backtracking only to the last "**", so a
// match costs at most (pattern segments + 1) x (path segments + 1) segment
// tests. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/container/small_vector.hpp>

namespace orveldrive::pathrule {

using Segments = boost::container::small_vector<std::string_view, 16>;

// The non-empty segments of p (views into p).
Segments Split(std::string_view p);
// p without its leading and trailing "/".
std::string_view Trim(std::string_view p);

// Whether pattern globs path.
bool Match(std::string_view pattern, std::string_view path);
// The same over already split segments.
bool MatchSegments(const Segments& pattern, const Segments& path);
// Whether one pattern segment matches one path segment.
bool MatchOneSegment(std::string_view pattern, std::string_view segment);

// True when prefix has no bytes; otherwise the path's non-empty segments
// begin with exactly the prefix's (a/b is a prefix of a/b/c, not of a/bc).
bool HasPrefix(std::string_view prefix, std::string_view path);

namespace internal {
// MatchSegments that adds the number of segment tests it made to *steps.
bool MatchCounted(const Segments& pattern, const Segments& path, size_t* steps);
}  // namespace internal

}  // namespace orveldrive::pathrule
