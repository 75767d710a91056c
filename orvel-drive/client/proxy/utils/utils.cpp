/*
 * Joins and splits slash-separated paths and classifies them by their first segment. The functions
 * keep no state and work on views, copying only into returned strings; the cloud test alone looks
 * at the environment.
 */
#include "orvel-drive/client/proxy/utils/utils.h"

#include <cstdlib>

#include "base/text.h"
#include "orvel-drive/pkg/pathrule/pathrule.h"

namespace orveldrive::utils {

std::string JoinLogical(std::string_view prefix, std::string_view key) {
  prefix = pathrule::Trim(prefix);
  key = pathrule::Trim(key);
  if (prefix.empty()) return std::string(key);
  if (key.empty()) return std::string(prefix);
  std::string out(prefix);
  out += '/';
  out += key;
  return out;
}

std::string Relativize(std::string_view prefix, std::string_view full) {
  if (prefix.empty()) return std::string(full);
  if (prefix.ends_with('/')) prefix.remove_suffix(1);
  std::string pre(prefix);
  pre += '/';
  // Comparing with the slash included keeps "px/y" from counting as below "p".
  if (full.starts_with(pre)) return std::string(full.substr(pre.size()));
  return std::string(full);
}

std::pair<std::string, bool> RelativizeUnder(std::string_view prefix, std::string_view full) {
  prefix = pathrule::Trim(prefix);
  if (prefix.empty()) return {std::string(full), !full.empty()};
  // The size test comes first so that full[prefix.size()] stays in range. The slash test then
  // rejects "px" for prefix "p".
  if (full.size() <= prefix.size() || !full.starts_with(prefix) || full[prefix.size()] != '/') return {"", false};
  std::string rest(full.substr(prefix.size() + 1));
  // "p/" under "p" leaves an empty rest, which does not count as being below it.
  bool ok = !rest.empty();
  return {std::move(rest), ok};
}

namespace {
std::string_view FirstSegment(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  // Without a slash find gives npos and substr returns the whole path. Only one leading slash is
  // dropped, so "//x" has an empty first segment.
  return path.substr(0, path.find('/'));
}
}  // namespace

bool IsTrashRel(std::string_view path) {
  std::string_view first = FirstSegment(path);
  // The closing underscore matters: ".orvel_trash_2024" is a trash folder, ".orvel_trashcan" is
  // not.
  return first == ".orvel_trash" || first.starts_with(".orvel_trash_");
}

std::string JoinKeyFull(std::string_view prefix, std::string_view key) {
  if (prefix.ends_with('/')) prefix.remove_suffix(1);
  if (key.starts_with('/')) key.remove_prefix(1);
  std::string out(prefix);
  out += '/';
  out += key;
  return out;
}

bool IsL2(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  return path == "L2" || path.starts_with("L2/");
}

bool IsCloudPlatform(std::string_view platform) {
  std::string_view p = base::TrimUnicodeSpace(platform);
  return base::EqualFoldASCII(p, "ecs") || base::EqualFoldASCII(p, "pimsora");
}

bool IsCloudEnvironment() {
  const char* v = std::getenv("ORVEL_CLI_PLATFORM");
  // getenv returns null for an unset variable, and a string_view must not be built from null.
  return IsCloudPlatform(v ? v : "");
}

}  // namespace orveldrive::utils
