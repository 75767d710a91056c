// Git-root entries added to a logical directory listing where storage does
// not show them. Pure functions; paths are logical paths of one volume.
#pragma once

#include <string>
#include <vector>

#include "orvel-drive/pkg/viewrule/viewrule.h"

namespace orveldrive::gitroot {

// Appends each child (path trimmed of "/") whose path is not empty and not
// yet in the listing.
std::vector<viewrule::Entry> AddMissingChildren(std::vector<viewrule::Entry> entries,
                                                const std::vector<viewrule::Entry>& children);
// Appends a git-root entry (Type 4, only Path set) for every root that is a
// direct child of dir and not yet in the listing.
std::vector<viewrule::Entry> AddMissingDirectChildren(std::vector<viewrule::Entry> entries, std::string_view dir,
                                                      const std::vector<std::string>& roots);

}  // namespace orveldrive::gitroot
