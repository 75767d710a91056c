/*
 * Decides from the text of a path alone whether an entry stays out of sync. The matcher normalises
 * the path, walks its elements for bad encoding and system folders, then tests the base name
 * against fixed names and a table of patterns. The compiled table is shared: Init returns its
 * error at start-up, and the matcher checks the same error before using it.
 */
#include "orvel-drive/client/core/ignore/ignore.h"

#include <re2/re2.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/text.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "platform/filepath/filepath.h"

namespace orveldrive::ignore {

namespace {

struct PatternRule {
  CloudDriveExclusionRule name;
  const char* pattern;
};

// Rules 5 to 13 that are regular expressions, in rule order (desktop_ini,
// between them, is a plain comparison).
constexpr PatternRule kPatternRules[] = {
    {kAppleDouble, R"(^\._.+$)"},
    {kWindowsThumbnail, R"((?i)^(Thumbs|ehthumbs)(?:_v[0-9]+)?\.db$)"},
    {kOfficeLock, R"(^~\$.*$)"},
    {kLibreOfficeLock, R"(^\.~lock\..*#$)"},
    {kVimSwap, R"((?i)^.*\.(swp|swo|swn|swm)$)"},
    {kEditorBackup, R"(^.+~$)"},
    {kIncompleteDownload, R"((?i)^.*\.(crdownload|download|part)$)"},
    {kTemporaryFile, R"((?i)^.*\.(tmp|temp)$)"},
};

// An index into kPatternRules is valid in res only while err is empty, since compilation stops at
// the first failure and leaves res shorter.
struct Compiled {
  std::vector<std::unique_ptr<RE2>> res;  // one per kPatternRules entry
  base::Error err;
};

// Errors are returned to the caller, so RE2 need not log them. With dot_nl off, "." stops at a
// newline, which is why "line\nbreak.tmp" is not a temporary file.
RE2::Options PatternOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_dot_nl(false);
  return o;
}

const Compiled& Patterns() {
  // A function-local static is initialised once even when threads arrive together. The object is
  // never deleted, so it stays usable while the process shuts down.
  static const Compiled* compiled = [] {
    auto* c = new Compiled();
    for (const auto& r : kPatternRules) {
      auto re = std::make_unique<RE2>(r.pattern, PatternOptions());
      if (!re->ok()) {
        c->err = base::NewError(fmt::format("ignore: compile rule {} pattern {}: {}", r.name, base::Quote(r.pattern),
                                            re->error()));
        break;
      }
      c->res.push_back(std::move(re));
    }
    return c;
  }();
  return *compiled;
}

using base::EqualFoldASCII;

bool IsMacOSSystemDir(std::string_view e) {
  return EqualFoldASCII(e, ".Spotlight-V100") || EqualFoldASCII(e, ".fseventsd") || EqualFoldASCII(e, ".Trashes") ||
         EqualFoldASCII(e, ".TemporaryItems");
}

bool IsWindowsSystemDir(std::string_view e) {
  return EqualFoldASCII(e, "$RECYCLE.BIN") || EqualFoldASCII(e, "System Volume Information");
}

}  // namespace

base::Error Init() { return Patterns().err; }

base::Error CheckPattern(std::string_view pattern) {
  RE2 re(pattern, PatternOptions());
  if (!re.ok()) return base::NewError("ignore: compile pattern " + base::Quote(pattern) + ": " + re.error());
  return {};
}

std::pair<CloudDriveExclusionRule, bool> MatchCloudDriveExclusion(std::string_view logical_path, bool is_directory) {
  std::string p(logical_path);
  for (char& c : p) {
    // Done before cleaning, so that "docs\.DS_Store" splits into a folder and a name.
    if (c == '\\') c = '/';
  }
  const std::string cleaned = platform::filepath::Clean(p);

  // Outer slashes would otherwise produce empty elements. For "/" nothing is left, and the loop
  // runs once on an empty element.
  std::string_view trimmed = cleaned;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  for (size_t start = 0;;) {
    size_t end = trimmed.find('/', start);
    const bool last = end == std::string_view::npos;
    std::string_view elem = trimmed.substr(start, last ? std::string_view::npos : end - start);
    if (!base::ValidUTF8(elem)) return {kInvalidUTF8Name, true};
    // In "a/.Trashes/b.txt" the first two elements are folders by position; a last element counts
    // as one only if the caller says so.
    if (!last || is_directory) {
      if (IsMacOSSystemDir(elem)) return {kMacOSSystemDir, true};
      if (IsWindowsSystemDir(elem)) return {kWindowsSystemDir, true};
    }
    if (last) break;
    start = end + 1;
  }

  const std::string name = platform::filepath::Base(cleaned);
  if (EqualFoldASCII(name, ".DS_Store")) return {kDSStore, true};
  if (name == std::string_view("Icon\r", 5)) return {kFinderIcon, true};
  const Compiled& compiled = Patterns();
  if (compiled.err) logs::Fatalf("{}", compiled.err.text());
  for (size_t i = 0; i < std::size(kPatternRules); ++i) {
    // desktop.ini has no table entry. Testing it on reaching kOfficeLock gives it its place in the
    // rule order, so it depends on that entry staying in the table.
    if (kPatternRules[i].name == kOfficeLock && EqualFoldASCII(name, "desktop.ini")) return {kDesktopIni, true};
    // PartialMatch accepts a match anywhere; the patterns cover the whole name only through their
    // own ^ and $.
    if (RE2::PartialMatch(name, *compiled.res[i])) return {kPatternRules[i].name, true};
  }
  return {"", false};
}

}  // namespace orveldrive::ignore
