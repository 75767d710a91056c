/*
 * Keeps the identity that last synced in a JSON record and rewrites it when the current identity
 * differs. EnsureAccount loads the record, compares user and account, and saves only on a
 * difference or when no file exists; a load error stops it before any write. A save goes through
 * the FileOps interface in a fixed order: make the directory, write a temporary file, rename it,
 * flush the directory. Loading reads the file system directly, so it does not pass through
 * FileOps.
 */
#include "orvel-drive/client/core/accountswitch/accountswitch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/io.h"
#include "base/json.h"
#include "base/text.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "platform/filepath/filepath.h"
#include "platform/fsops/fsops.h"

namespace orveldrive::accountswitch {
namespace {

class Disk final : public FileOps {
 public:
  base::Error MkdirAll(const std::string& dir) override { return platform::fsops::MkdirAll(dir, 0755); }

  // The first failure is the one reported: a failed write skips the fsync, and a close error
  // counts only when nothing failed before it. Once opened, the descriptor is closed whether or
  // not the write succeeded.
  base::Error WriteSynced(const std::string& path, std::string_view data) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return base::ErrnoError("open " + path, errno);
    base::Error err = base::FdWriter(fd).Write(data);
    if (!err && ::fsync(fd) != 0) err = base::ErrnoError("fsync " + path, errno);
    if (::close(fd) != 0 && !err) err = base::ErrnoError("close " + path, errno);
    return err;
  }

  base::Error Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return base::ErrnoError("rename " + from + " " + to, errno);
    return {};
  }

  base::Error SyncDir(const std::string& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::ErrnoError("open " + dir, errno);
    base::Error err;
    // errno is turned into an error before close, which could overwrite it.
    if (::fsync(fd) != 0) err = base::ErrnoError("fsync " + dir, errno);
    ::close(fd);
    return err;
  }

  // Ignores the result, so a path that does not exist, as after a failed open, is no error.
  void Remove(const std::string& path) override { ::unlink(path.c_str()); }
};

base::Result<int64_t> Int64Member(const base::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return int64_t{0};
  if (it->is_number_integer()) {
    // Checked while still unsigned: 9223372036854775808 is one above INT64_MAX and would turn
    // negative in the conversion below.
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) {
      return base::NewError(fmt::format("json: cannot unmarshal number {} into field {} of type int64", it->dump(),
                                        base::Quote(name)));
    }
    return it->get<int64_t>();
  }
  // The last branch is left for numbers with a fraction or exponent, such as 1.5; integers and
  // null have returned earlier.
  std::string kind = it->is_string() ? "string" : it->is_boolean() ? "bool" : it->is_array() ? "array"
                     : it->is_object() ? "object" : "number " + it->dump();
  return base::NewError(
      fmt::format("json: cannot unmarshal {} into field {} of type int64", kind, base::Quote(name)));
}

// Unknown members are ignored and missing ones read as 0. A bare null gives an all-zero record,
// which callers see as a record and not as a missing file.
base::Result<LastAccount> ParseRecord(std::string_view text) {
  BASE_TRY(base::json v, base::ParseJSON(text));
  LastAccount rec;
  if (v.is_null()) return rec;
  if (!v.is_object()) return base::NewError("json: cannot unmarshal " + std::string(v.type_name()) + " into record");
  BASE_TRY(rec.UserID, Int64Member(v, "user_id"));
  BASE_TRY(rec.AccountID, Int64Member(v, "account_id"));
  BASE_TRY(rec.UpdatedAtMs, Int64Member(v, "updated_at_ms"));
  return rec;
}

}  // namespace

FileOps& DiskFileOps() {
  static Disk disk;
  return disk;
}

base::Result<std::optional<LastAccount>> LoadLastAccount(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file, or a missing directory above it, is the normal first run and not an error.
    if (errno == ENOENT) return std::optional<LastAccount>();
    return base::Errorf("accountswitch: read {}: {}", base::Quote(path), base::ErrnoError("open " + path, errno));
  }
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return base::Errorf("accountswitch: read {}: {}", base::Quote(path), base::ErrnoError("read " + path, e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  base::Result<LastAccount> rec = ParseRecord(text);
  if (!rec.ok()) return base::Errorf("accountswitch: parse {}: {}", base::Quote(path), rec.error());
  return std::optional<LastAccount>(*rec);
}

base::Error SaveLastAccount(const std::string& path, const LastAccount& rec, FileOps& ops) {
  std::string dir = platform::filepath::Dir(path);
  if (base::Error err = ops.MkdirAll(dir)) return base::Errorf("accountswitch: mkdir for {}: {}", base::Quote(path), err);
  // Ordered, so the members are written in the sequence they are set here.
  base::ordered_json j = base::ordered_json::object();
  j["user_id"] = rec.UserID;
  j["account_id"] = rec.AccountID;
  j["updated_at_ms"] = rec.UpdatedAtMs;
  std::string text = base::MarshalJSON(j);
  // In the same directory as the record, so the rename stays within one file system and replaces
  // the record in one step.
  std::string tmp = path + ".tmp";
  if (base::Error err = ops.WriteSynced(tmp, text)) {
    ops.Remove(tmp);
    return base::Errorf("accountswitch: write {}: {}", base::Quote(tmp), err);
  }
  if (base::Error err = ops.Rename(tmp, path)) {
    ops.Remove(tmp);
    return base::Errorf("accountswitch: rename {}: {}", base::Quote(path), err);
  }
  // By now the new record is in place, so a failure here returns an error although the file has
  // changed, and no temporary file remains to be removed.
  if (base::Error err = ops.SyncDir(dir)) return base::Errorf("accountswitch: sync dir for {}: {}", base::Quote(path), err);
  return {};
}

Guard::Guard(std::string state_path, int64_t user_id, int64_t account_id, NowMs now_ms, FileOps& ops)
    : state_path_(std::move(state_path)),
      user_id_(user_id),
      account_id_(account_id),
      now_ms_(std::move(now_ms)),
      ops_(ops) {}

base::Error Guard::EnsureAccount(const base::Context&) {
  // Only the user id is required; an account id of 0 passes.
  if (user_id_ <= 0) {
    logs::Warnf("[accountswitch] skip: current identity incomplete (user_id={}), not touching any account", user_id_);
    return {};
  }
  base::Result<std::optional<LastAccount>> last = LoadLastAccount(state_path_);
  if (!last.ok()) return base::Errorf("accountswitch: load last account: {}", last.error());
  if (last->has_value()) {
    const LastAccount& prev = **last;
    // The time is not compared, so a run with the same identity leaves updated_at_ms as it was.
    if (prev.UserID == user_id_ && prev.AccountID == account_id_) return {};
    logs::Infof("[accountswitch] account switched {}_{} -> {}_{}: preserving local directories and account ledgers",
                prev.UserID, prev.AccountID, user_id_, account_id_);
  }
  // Reached when there is no record or after a switch; an empty now_ms_ records time 0.
  return SaveLastAccount(state_path_, LastAccount{user_id_, account_id_, now_ms_ ? now_ms_() : 0}, ops_);
}

}  // namespace orveldrive::accountswitch
