/*
 * Decides which listing entries survive a volume's prefixes: Filter returns its input untouched
 * unless Restricts holds, and otherwise keeps the entries that Visible accepts, in order.
 */
#include "orvel-drive/client/proxy/readableprefix/readableprefix.h"

#include "orvel-drive/pkg/pathrule/pathrule.h"

namespace orveldrive::readableprefix {
namespace internal {

bool Restricts(const std::vector<std::string>& prefixes) {
  if (prefixes.empty()) return false;
  for (const auto& p : prefixes) {
    // One prefix that trims to nothing stands for the root, so it lifts the restriction for the
    // whole set.
    if (pathrule::Trim(p).empty()) return false;
  }
  return true;
}

bool IsAncestor(std::string_view ancestor, std::string_view descendant) {
  if (ancestor.empty()) return !descendant.empty();
  // The slash at the cut keeps siblings apart: a is above a/b but not above ab.
  return descendant.size() > ancestor.size() && descendant.starts_with(ancestor) &&
         descendant[ancestor.size()] == '/';
}

bool Visible(std::string_view path, const std::vector<std::string>& prefixes) {
  path = pathrule::Trim(path);
  for (const auto& raw : prefixes) {
    std::string_view p = pathrule::Trim(raw);
    if (p.empty() || p == path || IsAncestor(p, path) || IsAncestor(path, p)) return true;
  }
  return false;
}

}  // namespace internal

std::vector<viewrule::Entry> Filter(std::vector<viewrule::Entry> entries, const std::vector<std::string>& prefixes) {
  if (!internal::Restricts(prefixes)) return entries;
  std::vector<viewrule::Entry> out;
  for (auto& e : entries) {
    if (internal::Visible(e.Path, prefixes)) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace orveldrive::readableprefix
