// Rewrite of legacy "<device>-<inode>" file identities to the stable
// "<volume uuid>:<file id>" form.

#include <sys/stat.h>

#include <charconv>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "orvel-drive/client/internal/store/db.h"

namespace orveldrive::store {

using base::Error;
using base::Errorf;

namespace {

// Digits alone are not enough, the value must also fit 64 bits: "18446744073709551616" is refused
// as out of range. Leading zeros pass.
bool ParseUnsigned(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

// The stable identity of path, or "" when it cannot be had.
std::string StableFileID(platform::FileIdentifier& identifier, const std::string& path) {
  // A C path call would stop at the NUL and identify some other file.
  if (path.find('\0') != std::string::npos) return "";
  auto id = identifier.Identify(path);
  if (!id.ok()) return "";
  return id->String();
}

// The NUL keeps the two parts apart: volume "1" with "23-4" and volume "12" with "3-4" would
// otherwise give the same key.
std::string RewriteKey(std::string_view volume, std::string_view legacy) {
  std::string key(volume);
  key.push_back('\0');
  key.append(legacy);
  return key;
}

using Mapping = std::map<std::string, std::string>;

// Works in two passes: read and judge every row, then update. The result maps volume and legacy id
// to the stable id, for use on the tables that refer to it.
base::Result<Mapping> MigrateFileIndex(Tx& tx, platform::FileIdentifier& identifier) {
  struct Rewrite {
    int64_t rowid;
    std::string key;
    std::string stable;
  };
  std::vector<Rewrite> rewrites;
  std::map<std::string, std::string> seen;
  std::set<std::string> ambiguous;
  {
    auto st = tx.Query("SELECT rowid, volume_id, local_path, platform_file_id FROM file_index "
                       "WHERE platform_file_id IS NOT NULL");
    if (!st.ok()) return Errorf("store: inspect legacy Darwin file index ids: {}", st.error());
    while (true) {
      auto row = st->Step();
      if (!row.ok()) return Errorf("store: read legacy Darwin file index id: {}", row.error());
      if (!*row) break;
      std::string legacy = st->Text(3);
      if (!IsLegacyDarwinFileID(legacy)) continue;
      std::string path = st->Text(2);
      struct stat sb {};
      // `lstat` does not follow links, so a symlink is skipped instead of being judged by its
      // target. Rows whose file is gone keep their legacy id.
      if (path.find('\0') != std::string::npos || ::lstat(path.c_str(), &sb) != 0 || S_ISLNK(sb.st_mode)) continue;
      std::string stable = StableFileID(identifier, path);
      if (!LegacyDarwinIDMatches(legacy, stable)) continue;
      std::string key = RewriteKey(st->Text(1), legacy);
      auto [it, inserted] = seen.emplace(key, stable);
      // Two files under one legacy id but with different stable ids leave no way to tell which one
      // a reference means. Paths that share the stable id, such as hard links, are no conflict.
      if (!inserted && it->second != stable) {
        ambiguous.insert(key);
        continue;
      }
      rewrites.push_back({st->Int64(0), std::move(key), std::move(stable)});
    }
  }
  Mapping mapping;
  for (const Rewrite& r : rewrites) {
    // Checked only now because a conflict may show up after the first row of its key was already
    // queued.
    if (ambiguous.count(r.key) != 0) continue;
    if (auto res = tx.Exec("UPDATE file_index SET platform_file_id = ? WHERE rowid = ?", {r.stable, r.rowid});
        !res.ok()) {
      return Errorf("store: migrate legacy Darwin file index id: {}", res.error());
    }
    mapping[r.key] = r.stable;
  }
  return mapping;
}

// Names of tables and columns cannot be bound as parameters, so they are joined into the SQL; pass
// only constants.
Error MigrateReferences(Tx& tx, std::string_view table, std::string_view column, const Mapping& mapping) {
  std::vector<std::pair<int64_t, std::string>> noted;
  {
    std::string sql = "SELECT rowid, volume_id, " + std::string(column) + " FROM " + std::string(table) + " WHERE " +
                      std::string(column) + " IS NOT NULL";
    auto st = tx.Query(sql);
    if (!st.ok()) return Errorf("store: inspect legacy Darwin ids in {}.{}: {}", table, column, st.error());
    while (true) {
      auto row = st->Step();
      if (!row.ok()) return Errorf("store: read legacy Darwin id in {}.{}: {}", table, column, row.error());
      if (!*row) break;
      // Matches on volume and id together; a reference without a mapping stays as it is.
      auto it = mapping.find(RewriteKey(st->Text(1), st->Text(2)));
      if (it != mapping.end()) noted.emplace_back(st->Int64(0), it->second);
    }
  }
  std::string update =
      "UPDATE " + std::string(table) + " SET " + std::string(column) + " = ? WHERE rowid = ?";
  // The updates start only after the reading statement is gone, so no scan runs over rows being
  // changed.
  for (const auto& [rowid, stable] : noted) {
    if (auto res = tx.Exec(update, {stable, rowid}); !res.ok()) {
      return Errorf("store: migrate legacy Darwin id in {}.{}: {}", table, column, res.error());
    }
  }
  return {};
}

}  // namespace

// Splitting at the last dash makes "1-2-3" fail, since "1-2" is not a number; "-5" and "5-" fail
// for an empty half.
bool IsLegacyDarwinFileID(std::string_view value) {
  size_t dash = value.rfind('-');
  if (dash == std::string_view::npos || dash < 1 || dash + 1 >= value.size()) return false;
  return ParseUnsigned(value.substr(0, dash)) && ParseUnsigned(value.substr(dash + 1));
}

bool LegacyDarwinIDMatches(std::string_view legacy, std::string_view stable) {
  if (stable.empty()) return false;
  size_t dash = legacy.rfind('-');
  size_t colon = stable.rfind(':');
  if (dash == std::string_view::npos || dash < 1 || colon == std::string_view::npos || colon < 1) return false;
  if (!IsLegacyDarwinFileID(legacy)) return false;
  // The legacy form names the inode; the stable one a file id made from it.
  uint64_t file_id = 0;
  const std::string_view number = stable.substr(colon + 1);
  auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), file_id);
  if (ec != std::errc() || p != number.data() + number.size()) return false;
  // Compared as text, so a legacy inode with leading zeros never matches. The device half is not
  // compared, which is why one legacy id can fit several files.
  return legacy.substr(dash + 1) == std::to_string(platform::InodeOfFileID(file_id));
}

Error DB::MigrateDarwinLegacyFileIDs() { return MigrateDarwinLegacyFileIDs(platform::SystemFileIdentifier()); }

Error DB::MigrateDarwinLegacyFileIDs(platform::FileIdentifier& identifier) {
  if (!sql_) return base::NewError("store: nil db");
  return WithTx([&](Tx& tx) -> Error {
    BASE_TRY(Mapping mapping, MigrateFileIndex(tx, identifier));
    // Without a rewritten index row there is nothing to translate references with.
    if (mapping.empty()) return {};
    // An error on any column also rolls back the file_index updates. That matters because the
    // mapping is derived from the legacy ids still stored there; had they been committed alone, a
    // later run could not rebuild it.
    for (const char* column : {"target_platform_file_id", "local_platform_file_id", "platform_file_id"}) {
      BASE_RETURN_IF_ERROR(MigrateReferences(tx, "pending_uploads", column, mapping));
    }
    return {};
  });
}

}  // namespace orveldrive::store
