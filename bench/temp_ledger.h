// A ledger of its own for one benchmark: a fresh temporary directory that
// goes away with the ledger.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "orvel-drive/client/internal/store/db.h"

namespace orveldrive::bench {

struct TempLedger {
  std::string dir;
  std::unique_ptr<store::DB> db;
  // prefix names the directory ("<prefix>-XXXXXX" under the temp directory).
  explicit TempLedger(std::string_view prefix) {
    dir = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(dir.data()) == nullptr) abort();
    auto opened = store::DB::OpenWithOptions(dir + "/core.db", store::OpenOptions{1});
    if (!opened.ok()) abort();
    db = std::move(*opened);
  }
  ~TempLedger() {
    if (db) (void)db->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  TempLedger(const TempLedger&) = delete;
  TempLedger& operator=(const TempLedger&) = delete;
};

}  // namespace orveldrive::bench
