// Whether a file system tells names apart by letter case.
//
// A sync folder may live on a file system that ignores letter case in
// names (the default on the desktop platform the product was made for) or
// on one that does not (ext4 here). The answer decides how local paths are
// compared; it is asked once per folder.
//
// Thread-safe; no state.
#pragma once

#include <string>

#include "base/result.h"

namespace platform {

// True when the file system holding the entries of dir tells "a" from "A".
// dir need not exist yet: the nearest existing ancestor is asked. The test
// looks up an existing name of the path in another letter case (lstat,
// links are not followed); only where no element of the path has a letter
// does it create and remove a probe file in that directory.
base::Result<bool> NamesCaseSensitive(const std::string& dir);

}  // namespace platform
