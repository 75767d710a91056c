// The listing filter by a volume's readable prefixes: the prefixes, what
// lies below them and the directories on the way down to them stay
// visible. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "orvel-drive/pkg/viewrule/viewrule.h"

namespace orveldrive::readableprefix {

// The entries whose Path is visible, in order; all of them when the
// prefixes do not restrict (none, or one that is empty or "/").
std::vector<viewrule::Entry> Filter(std::vector<viewrule::Entry> entries, const std::vector<std::string>& prefixes);

namespace internal {
bool Restricts(const std::vector<std::string>& prefixes);
bool Visible(std::string_view path, const std::vector<std::string>& prefixes);
bool IsAncestor(std::string_view ancestor, std::string_view descendant);
}  // namespace internal

}  // namespace orveldrive::readableprefix
