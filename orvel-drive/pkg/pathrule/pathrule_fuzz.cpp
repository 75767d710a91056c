// Fuzz entry point for Match: the input is a pattern, a newline and a path.
// Match must agree with a regular expression built from the pattern, and
// stay within its bound on segment tests.
#include <re2/re2.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "orvel-drive/pkg/pathrule/pathrule.h"

namespace orveldrive::pathrule {

namespace {

// The pattern as a regular expression over "/" + the path's segments
// joined by "/" (the empty text for the root).
std::string PatternRegex(const Segments& pattern) {
  std::string re;
  for (std::string_view seg : pattern) {
    if (seg == "**") {
      re += "(?:/[^/]+)*";
      continue;
    }
    re += "/";
    size_t start = 0;
    for (;;) {
      size_t star = seg.find('*', start);
      re += RE2::QuoteMeta(seg.substr(start, star == std::string_view::npos ? std::string_view::npos : star - start));
      if (star == std::string_view::npos) break;
      re += "[^/]*";
      start = star + 1;
    }
    if (seg == "*") re += "[^/]";  // one whole, non-empty segment
  }
  return re;
}

}  // namespace

// Empty when Match agrees with the oracle and stays bounded, else what
// went wrong.
std::string CheckMatchAgainstRegex(std::string_view pattern, std::string_view path) {
  Segments pat = Split(pattern);
  Segments segs = Split(path);
  size_t steps = 0;
  bool got = internal::MatchCounted(pat, segs, &steps);
  if (steps > (pat.size() + 1) * (segs.size() + 1)) return "too many segment tests: " + std::to_string(steps);
  std::string subject;
  for (std::string_view s : segs) {
    subject += "/";
    subject += s;
  }
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  RE2 re(PatternRegex(pat), opts);
  if (!re.ok()) return "oracle did not compile: " + re.error();
  bool want = RE2::FullMatch(subject, re);
  if (got != want) return std::string("Match gave ") + (got ? "true" : "false");
  return {};
}

}  // namespace orveldrive::pathrule

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view pattern = in.substr(0, nl);
  std::string_view path = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  if (!orveldrive::pathrule::CheckMatchAgainstRegex(pattern, path).empty()) std::abort();
  return 0;
}
