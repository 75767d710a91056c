/*
 * Both functions put the trimmed paths of the listing into a set, then append the additions that
 * the set lacks. Each appended path joins the set as well, so a path repeated among the additions
 * is taken once. Existing entries keep their order and spelling.
 */
#include "orvel-drive/client/proxy/gitroot/gitroot.h"

#include <set>

#include "orvel-drive/pkg/pathrule/pathrule.h"

namespace orveldrive::gitroot {

namespace {
// The transparent comparator lets a string_view be looked up without building a string.
std::set<std::string, std::less<>> Collect(const std::vector<viewrule::Entry>& entries) {
  std::set<std::string, std::less<>> seen;
  for (const auto& e : entries) seen.emplace(pathrule::Trim(e.Path));
  return seen;
}
}  // namespace

std::vector<viewrule::Entry> AddMissingChildren(std::vector<viewrule::Entry> entries,
                                                const std::vector<viewrule::Entry>& children) {
  auto seen = Collect(entries);
  for (const auto& c : children) {
    std::string_view path = pathrule::Trim(c.Path);
    if (path.empty() || seen.count(path)) continue;
    viewrule::Entry e = c;
    e.Path = std::string(path);
    seen.insert(e.Path);
    entries.push_back(std::move(e));
  }
  return entries;
}

std::vector<viewrule::Entry> AddMissingDirectChildren(std::vector<viewrule::Entry> entries, std::string_view dir,
                                                      const std::vector<std::string>& roots) {
  dir = pathrule::Trim(dir);
  auto seen = Collect(entries);
  for (const auto& raw : roots) {
    std::string_view root = pathrule::Trim(raw);
    if (root.empty() || root == dir) continue;
    std::string_view rel = root;
    if (!dir.empty()) {
      // For dir "d", "dx/g" passes the prefix test but fails at the slash; the size test keeps
      // that index in range.
      if (!root.starts_with(dir) || root.size() <= dir.size() || root[dir.size()] != '/') continue;
      rel = root.substr(dir.size() + 1);
    }
    // Under "d", the root "d/x/g2" leaves "x/g2", whose slash marks it as deeper.
    if (rel.empty() || rel.find('/') != std::string_view::npos || seen.count(root)) continue;
    viewrule::Entry e;
    e.Path = std::string(root);
    e.Type = viewrule::kEntryGitRoot;
    seen.insert(e.Path);
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace orveldrive::gitroot
