// The account switch guard: records in a small JSON file which user and
// account last synced on this machine, and notes when the signed-in
// identity differs. Nothing is removed on a switch: every account keeps
// its local folders and its own ledger.
//
// The record {"user_id":N,"account_id":N,"updated_at_ms":N} is replaced
// crash-safely: a temporary file beside it is written and flushed to disk,
// renamed over the record, and the directory is flushed, so a power loss
// leaves either the old record or the new one, never a torn file that
// would keep sync held.
//
// Thread safety: a Guard is used by one caller at a time (the coordinator).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace orveldrive::accountswitch {

struct LastAccount {
  int64_t UserID = 0;
  int64_t AccountID = 0;
  int64_t UpdatedAtMs = 0;
  friend bool operator==(const LastAccount&, const LastAccount&) = default;
};

// The file operations a save uses, so a test can fail one or watch the
// order.
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual base::Error MkdirAll(const std::string& dir) = 0;
  // Creates or truncates path (mode 0644), writes data whole and flushes
  // it to disk.
  virtual base::Error WriteSynced(const std::string& path, std::string_view data) = 0;
  virtual base::Error Rename(const std::string& from, const std::string& to) = 0;
  // Flushes the directory's entries to disk.
  virtual base::Error SyncDir(const std::string& dir) = 0;
  virtual void Remove(const std::string& path) = 0;
};
// The real file system.
FileOps& DiskFileOps();

// The record at path; nullopt when there is no file. Errors:
// "accountswitch: read %q: %w", "accountswitch: parse %q: %w".
base::Result<std::optional<LastAccount>> LoadLastAccount(const std::string& path);
// Replaces the record at path (directory created as needed, mode 0755).
// Errors: "accountswitch: mkdir for %q: %w", "accountswitch: write %q: %w"
// (the temporary path), "accountswitch: rename %q: %w", "accountswitch:
// sync dir for %q: %w". No temporary file is left behind on failure.
base::Error SaveLastAccount(const std::string& path, const LastAccount& rec, FileOps& ops = DiskFileOps());

class Guard {
 public:
  using NowMs = std::function<int64_t()>;
  Guard(std::string state_path, int64_t user_id, int64_t account_id, NowMs now_ms, FileOps& ops = DiskFileOps());

  // Skips (with a warning) an identity without a user; otherwise loads
  // the record, logs a switch to another identity and writes the current
  // one unless the record already names it. ctx is not used.
  base::Error EnsureAccount(const base::Context& ctx);

  const std::string& state_path() const { return state_path_; }

 private:
  std::string state_path_;
  int64_t user_id_;
  int64_t account_id_;
  NowMs now_ms_;
  FileOps& ops_;
};

}  // namespace orveldrive::accountswitch
