// Helpers of the benchmarks: a check that ends the run on an error, a fresh
// temporary directory, and a ledger of its own in one. Everything here goes
// away with its owner.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"
#include "orvel-drive/client/internal/store/db.h"

namespace orveldrive::bench {

// Ends the run with err's text when err is set.
inline void Check(const base::Error& err) {
  if (err) {
    fprintf(stderr, "%s\n", err.text().c_str());
    abort();
  }
}

// A fresh directory "<prefix>-XXXXXX" under the temporary directory,
// removed with everything in it when destroyed.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix) {
    path_ = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(path_.data()) == nullptr) {
      perror("mkdtemp");
      abort();
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Opens the ledger at path with one reader, or ends the run.
inline std::unique_ptr<store::DB> OpenLedger(const std::string& path) {
  auto db = store::DB::OpenWithOptions(path, store::OpenOptions{1});
  if (!db.ok()) {
    fprintf(stderr, "open %s: %s\n", path.c_str(), db.error().text().c_str());
    abort();
  }
  return std::move(*db);
}

// A ledger ("core.db") in a TempDir of its own: closed, then removed, when
// destroyed.
struct TempLedger {
  TempDir dir;
  std::unique_ptr<store::DB> db;

  explicit TempLedger(std::string_view prefix) : dir(prefix), db(OpenLedger(dir.File("core.db"))) {}
  ~TempLedger() {
    if (db) (void)db->Close();
  }
  TempLedger(const TempLedger&) = delete;
  TempLedger& operator=(const TempLedger&) = delete;
};

}  // namespace orveldrive::bench
