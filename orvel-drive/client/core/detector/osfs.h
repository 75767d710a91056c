// The detector's file probes over the real disk.
//
// OSFS works on the absolute paths it is given, with no sandbox root: its
// callers pass only paths taken from scans or ledger rows of their volume.
// Platform errors come back unchanged (test them with base::ErrnoOf), the
// one own error being ErrUnsupportedLocalFileType of HashFile. A missing
// path is a normal answer of Stat and ExactPathExists and an error of
// HashFile. An identity that cannot be read is empty, never an error.
//
// Stateless; safe to use from any number of threads.
#pragma once

#include <memory>

#include "orvel-drive/client/core/detector/fs.h"

namespace orveldrive::detector {

class OSFS final : public FS, public ExactPather {
 public:
  base::Result<std::string> HashFile(const std::string& abs_path) override;
  base::Result<StatResult> Stat(const std::string& abs_path) override;
  base::Result<bool> ExactPathExists(const std::string& abs_path) override;
};

// The stable identity of what path names, a final symbolic link followed;
// empty when it cannot be read.
std::string StableFileID(const std::string& path);

}  // namespace orveldrive::detector
