// Fixture of the detector tests: a volume root in a temporary directory, a
// real ledger beside it, the ledger bindings, and file probes that count
// their calls, fail on demand and can ignore letter case like a default
// macOS volume.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/io.h"
#include "orvel-drive/client/core/detector/detector.h"
#include "orvel-drive/client/core/detector/ledger.h"
#include "orvel-drive/client/core/detector/osfs.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/store/test_util.h"

namespace orveldrive::detector::testutil {

namespace fs = std::filesystem;
using store::testutil::MustExec;
using store::testutil::QueryInt;

// Runs a detector over a real directory and a real database, and turns the ledger's tables into
// text lines that a test can compare. A test puts entries on disk, records them with Index,
// changes the disk, calls Inspect and then reads Uploads, IndexRows or Sources. Write and Index
// also fill two name maps, through which those lines show sha(hello) or id(a.txt) instead of a
// digest or a file id. All times hang on kT0: indexed rows are stamped 1000 ms before it, queued
// intents by default 500 ms before it, and scans at kT0 itself.
inline constexpr int64_t kT0 = 1'700'000'000'000;
inline constexpr const char* kVolume = "vol";

// The real probes, counted, with errors by path and optional case folding.
class ProbeFS : public FS {
 public:
  base::Result<std::string> HashFile(const std::string& p) override {
    // Counted before the error lookup, so a probe made to fail counts too.
    ++hashes;
    // Errors are looked up under the path as asked, before folding: one set for /v/a.txt does not
    // fire for /v/A.txt.
    if (auto it = hash_errors.find(p); it != hash_errors.end()) return base::ErrnoError("open " + p, it->second);
    return os.HashFile(Fold(p));
  }
  base::Result<StatResult> Stat(const std::string& p) override {
    ++stats;
    if (auto it = stat_errors.find(p); it != stat_errors.end()) return base::ErrnoError("lstat " + p, it->second);
    return os.Stat(Fold(p));
  }
  // Leaves both counters alone. What os calls internally is not counted either, since os is an
  // object of its own and does not come back through these overrides.
  base::Result<bool> IsEmptyDirectory(const std::string& p) override {
    if (auto it = dir_errors.find(p); it != dir_errors.end()) return base::ErrnoError("open " + p, it->second);
    return os.IsEmptyDirectory(Fold(p));
  }

  // With fold_case, p with each missing element replaced by the entry of
  // its directory that equals it ignoring ASCII letter case.
  std::string Fold(const std::string& p) const {
    struct stat st {};
    // A path that exists as spelled is returned untouched, so folding can never turn it into a
    // sibling that differs only in case.
    if (!fold_case || ::lstat(p.c_str(), &st) == 0) return p;
    std::string out;
    // Starts behind the leading slash, so p must be absolute. With a.txt on disk, /v/A.txt becomes
    // /v after the first round and /v/a.txt after the second.
    size_t at = 1;
    while (at <= p.size()) {
      size_t slash = p.find('/', at);
      std::string elem = p.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
      // Searches the directory resolved so far, not the one spelled in p; otherwise an element
      // below a folded parent would not be found.
      out += "/" + FoldedEntry(out.empty() ? "/" : out, elem);
      if (slash == std::string::npos) break;
      at = slash + 1;
    }
    return out;
  }

  bool fold_case = false;
  std::map<std::string, int> stat_errors;  // errno by path
  std::map<std::string, int> hash_errors;
  std::map<std::string, int> dir_errors;  // of IsEmptyDirectory
  int hashes = 0;
  int stats = 0;
  OSFS os;

 private:
  static std::string FoldedEntry(const std::string& dir, const std::string& elem) {
    DIR* d = ::opendir(dir.c_str());
    // With no readable directory the element stays as asked, so the path remains missing and the
    // probe reports it that way.
    if (d == nullptr) return elem;
    std::string found = elem;
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      // An exact match ends the search and replaces a folded match seen earlier. Without this the
      // order of readdir would choose between A and a.
      if (name == elem) {
        found = name;
        break;
      }
      // The sizes must be compared first: this form of std::equal takes its length from name alone
      // and would run past the end of a shorter elem.
      if (name.size() == elem.size() &&
          std::equal(name.begin(), name.end(), elem.begin(), [](char a, char b) { return tolower(a) == tolower(b); })) {
        // The search goes on, because a later entry may still match exactly.
        found = name;
      }
    }
    ::closedir(d);
    return found;
  }
};

// The same, also answering exact-case existence (as the real probes do).
class ExactProbeFS final : public ProbeFS, public ExactPather {
 public:
  // Passes the path on without Fold. With fold_case set, Stat can therefore find a.txt for A.txt
  // while this still asks for A.txt as spelled.
  base::Result<bool> ExactPathExists(const std::string& p) override { return os.ExactPathExists(p); }
};

// "id-1", "id-2", ... or, once empty is set, "".
class SeqIDs final : public IDGen {
 public:
  // The counter stands still while empty is set, so numbering goes on without a gap once it is
  // cleared.
  std::string NewID() override { return empty ? "" : "id-" + std::to_string(++n); }
  int n = 0;
  bool empty = false;
};

class LogCapture final : public base::Writer {
 public:
  base::Error Write(std::string_view p) override {
    text += p;
    return {};
  }
  std::string text;
};

// Where the ledger goes: memory-backed when the machine has it, since the
// tests do not need its flushes to reach a disk.
inline std::string LedgerBase() {
  // W_OK also fails when the directory does not exist, so one check covers both a missing and a
  // read-only /dev/shm.
  return ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : fs::temp_directory_path().string();
}

// How Index records a row.
struct Row {
  // Goes into the state column as it stands.
  std::string state = "clean";
  bool marker = false;
  bool identity = true;     // the entry's identity, else null
  // A path relative to the volume root, read only while identity is true. It lets a row carry the
  // identity of an entry that now lives elsewhere, as after a rename.
  std::string identity_of;  // another entry's identity
  std::optional<std::string> conflict_copy;
};

// Owns everything the detector refers to. Members are destroyed in reverse order of declaration,
// so det_ goes before the stores, the stores before db_, and db_ before clock_ and the temporary
// directories. Keep that order when adding a member.
class DetectorTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Installed before Open, so whatever is logged while the parts are built is captured too.
    log_ = std::make_shared<LogCapture>();
    logs::SetOutput(log_);
    // The root is a subdirectory of dir_, which leaves room beside it for paths outside the
    // volume.
    Open(dir_.path() + "/vol");
  }
  void TearDown() override {
    // The stderr writer is not owned here, so the shared_ptr gets a deleter that does nothing; the
    // default one would delete it.
    logs::SetOutput(std::shared_ptr<base::Writer>(&base::StderrWriter(), [](base::Writer*) {}));
  }

  // Builds everything over the volume root root (created when missing).
  void Open(const std::string& root) {
    // A test may call this again for another root. The parts are then replaced one by one while
    // the old det_ still refers to their predecessors, so nothing may be inspected until Build has
    // run. The ledger file stays the same, and its rows with it.
    root_ = root;
    fs::create_directories(root_);
    auto db = store::DB::OpenWithOptions(ledger_dir_.path() + "/core.db", store::OpenOptions{1, &clock_});
    // Leaves only Open. After a failure here the parts below are not built, and a test that called
    // Open itself goes on running.
    ASSERT_TRUE(db.ok()) << db.error().text();
    db_ = std::move(*db);
    mapper_ = std::make_unique<pathmap::Mapper>(pathmap::NewMapper(kVolume, root_));
    paths_ = std::make_unique<MapperPaths>(*mapper_);
    index_ = std::make_unique<LedgerFileIndex>(dao::FileIndexDAO(*db_));
    uploads_ = std::make_unique<LedgerUploads>(dao::PendingUploadDAO(*db_));
    moves_ = std::make_unique<LedgerMoveSources>(dao::PendingMoveSourceDAO(*db_));
    applies_ = std::make_unique<LedgerApplies>(dao::PendingApplyDAO(*db_));
    Build();
  }
  // A detector over the current parts; moves false: built with New.
  void Build(bool with_moves = true) {
    // The detector keeps references to these objects. After replacing probe_, ids_ or a store,
    // call Build again before the next inspection, or it would use a destroyed object.
    det_ = with_moves ? Detector::NewWithMoves(kVolume, *probe_, *index_, *uploads_, *moves_, *paths_,
                                               applies_.get(), *ids_, &policy_)
                      : Detector::New(kVolume, *probe_, *index_, *uploads_, *paths_, applies_.get(), *ids_, &policy_);
    // Set here because hooks must be in place before the first call. enqueued_ is not reset, so it
    // counts across all detectors built in one test.
    det_->SetOnUploadEnqueued([this] { ++enqueued_; });
  }
  void SetLimit(int64_t bytes) {
    // Reads the whole policy and writes it back, so the other settings keep their values.
    auto p = policy_.Get();
    p.MaxUploadFileSizeBytes = bytes;
    policy_.Set(p);
  }

  // An empty rel means the root itself; without the special case it would end in a slash and
  // differ from the root's own path.
  std::string Local(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }

  // Disk.
  void Write(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(Local(rel)).parent_path());
    // Truncates an existing file in place, so it keeps its inode. To get a new file at the same
    // path, remove the old one first.
    std::ofstream(Local(rel), std::ios::binary | std::ios::trunc) << content;
    // Only content written here gets a name; a file made in another way shows its raw digest in
    // the lines.
    hash_names_[base::Sha256Hex(content)] = "sha(" + content + ")";
  }
  void Mkdir(const std::string& rel) { fs::create_directories(Local(rel)); }
  // Keeps the inode, which is what a move is recognised by. The target's parent must exist
  // already, otherwise this throws.
  void Rename(const std::string& from, const std::string& to) { fs::rename(Local(from), Local(to)); }
  // Takes a whole tree, and does nothing when the path is missing.
  void Remove(const std::string& rel) { fs::remove_all(Local(rel)); }
  void SetMtime(const std::string& rel, int64_t ns) {
    // UTIME_OMIT leaves the access time alone. The time is split into seconds and a remainder:
    // 1500000000 ns becomes 1 s and 500000000 ns. ns must not be negative, since a negative
    // remainder is refused by utimensat.
    struct timespec ts[2] = {{0, UTIME_OMIT}, {ns / 1000000000, ns % 1000000000}};
    // Sets the time of a symbolic link itself, matching Stat, which reports the link and not its
    // target.
    ASSERT_EQ(::utimensat(AT_FDCWD, Local(rel).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }
  // Goes straight to os, so preparing a ledger neither counts as a probe nor meets the errors set
  // by path. The result is not checked: the stat has to succeed.
  StatResult Probe(const std::string& rel) { return *probe_->os.Stat(Local(rel)); }

  // Ledger.
  // A file_index row for what is at rel now: kind, size, mtime, hash and
  // identity from the disk, remote version "v:<rel>", ETag "e:<rel>".
  void Index(const std::string& rel, Row r = {}) {
    StatResult st = Probe(rel);
    // The entry must still be on disk, so index it before renaming or removing it.
    ASSERT_TRUE(st.Exists) << rel;
    std::optional<std::string> id;
    if (r.identity) id = r.identity_of.empty() ? st.PlatformFileID : Probe(r.identity_of).PlatformFileID;
    // The latest path indexed under an identity names it. After indexing a, then b with
    // identity_of a, both rows read id(b).
    if (id) id_names_[*id] = "id(" + rel + ")";
    std::optional<std::string> hash;
    std::optional<int64_t> size, mtime;
    // Folders keep null for hash, size and mtime.
    if (!st.IsDir) {
      hash = *probe_->os.HashFile(Local(rel));
      size = st.Size;
      mtime = st.MtimeNs;
    }
    auto pool = db_->SQL();
    // updated_at lies before the FirstSeenAt of every scan made by Scan, so HasPersistedDescendant
    // does not take a seeded row for a recent change.
    MustExec(pool,
             "INSERT INTO file_index(volume_id, logical_path, local_path, kind, directory_marker, platform_volume_id, "
             "platform_file_id, remote_version_id, remote_etag, size, local_mtime_ns, local_hash, state, "
             "conflict_copy_path, updated_at) VALUES (?, ?, ?, ?, ?, 'pv', ?, ?, ?, ?, ?, ?, ?, ?, ?)",
             {kVolume, rel, Local(rel), st.IsDir ? "directory" : "file", r.marker, id, "v:" + rel, "e:" + rel, size,
              mtime, hash, r.state, r.conflict_copy, kT0 - 1000});
  }
  // A queued intent of op for rel.
  // An intent of rel, made at created_at and retried retries times.
  void Queue(const std::string& rel, const std::string& op = "upsert", int64_t created_at = kT0 - 500,
             int64_t retries = 0, std::optional<int64_t> earlier_upsert_queued_at = std::nullopt) {
    auto pool = db_->SQL();
    // created_at fills updated_at as well. The default precedes the scans; pass kT0 or later for
    // an intent that counts as written since the scan. The kind is file whatever lies at rel.
    MustExec(pool,
             "INSERT INTO pending_uploads(op_id, client_op_id, volume_id, op, kind, logical_path, state, retry_count, "
             "created_at, updated_at, earlier_upsert_queued_at) VALUES (?, ?, ?, ?, 'file', ?, 'dirty', ?, ?, ?, ?)",
             {"q:" + rel, "q:" + rel, kVolume, op, rel, retries, created_at, created_at, earlier_upsert_queued_at});
  }
  // A pending remote change of rel.
  void PendingApply(const std::string& rel, const std::string& state = "pending") {
    auto pool = db_->SQL();
    // seq is 1 in every row; the path inside apply_id tells them apart.
    MustExec(pool,
             "INSERT INTO pending_applies(apply_id, volume_id, seq, op, kind, logical_path, state, retry_count, "
             "created_at, updated_at) VALUES (?, ?, 1, 'upsert', 'file', ?, ?, 0, ?, ?)",
             {"pull:vol:" + rel, kVolume, rel, state, kT0 - 500, kT0 - 500});
  }

  model::PendingScan Scan(const std::string& rel, std::optional<std::string> hint = std::nullopt) {
    model::PendingScan s;
    // Ids count up from 1 within a test, so the scans of a batch can be told apart. The scan is
    // only built, not stored, and rel need not exist.
    s.ID = ++scan_id_;
    s.VolumeID = kVolume;
    s.LocalPath = Local(rel);
    s.LogicalPathHint = std::move(hint);
    s.FirstSeenAt = s.LastSeenAt = s.ScanAfterAt = kT0;
    return s;
  }
  // at moves only the time of the inspection; the scan's own times stay at kT0.
  InspectResult Inspect(const std::string& rel, int64_t at = kT0) { return det_->Inspect(Scan(rel), at); }

  // The ledger's tables, one line per row, ordered by path. Hashes read
  // sha(<content>) and identities id(<path indexed>) where known.
  std::vector<std::string> Uploads() {
    return Lines(
        "SELECT op, kind, logical_path, from_logical_path, state, target_must_not_exist, move_followup, local_hash, "
        "size, target_base_etag, target_platform_file_id FROM pending_uploads WHERE volume_id = 'vol' "
        "ORDER BY logical_path",
        [this](const store::Stmt& st) {
          // A null source path, target ETag or target identity is left out of the line, and a null
          // follow-up reads as a dash. A null hash reads null while an empty one reads as two
          // quotes, so a test can tell them apart.
          std::string s = st.Text(0) + " " + st.Text(1) + " " + st.Text(2);
          if (!st.IsNull(3)) s += " from=" + st.Text(3);
          s += " state=" + st.Text(4) + " tmne=" + std::to_string(st.Int64(5));
          s += " fu=" + (st.IsNull(6) ? std::string("-") : st.Text(6));
          s += " hash=" + (st.IsNull(7) ? std::string("null") : Name(hash_names_, st.Text(7), "\"\""));
          // Shown for files only, null included; a folder's line has no size at all.
          if (st.Text(1) == "file") s += " size=" + (st.IsNull(8) ? std::string("null") : st.Text(8));
          if (!st.IsNull(9)) s += " tetag=" + st.Text(9);
          if (!st.IsNull(10)) s += " tfid=" + Name(id_names_, st.Text(10), "\"\"");
          return s;
        });
  }
  std::vector<std::string> IndexRows() {
    return Lines(
        "SELECT logical_path, kind, state, dirty_base_version_id, platform_file_id FROM file_index "
        "WHERE volume_id = 'vol' ORDER BY logical_path",
        [this](const store::Stmt& st) {
          std::string s = st.Text(0) + " " + st.Text(1) + " " + st.Text(2);
          if (!st.IsNull(3)) s += " base=" + st.Text(3);
          s += " id=" + (st.IsNull(4) ? std::string("null") : Name(id_names_, st.Text(4), "\"\""));
          return s;
        });
  }
  std::vector<std::string> Sources() {
    return Lines(
        "SELECT logical_path, kind, platform_file_id, detected_at, expires_at FROM pending_move_sources "
        "WHERE volume_id = 'vol' ORDER BY logical_path",
        [this](const store::Stmt& st) {
          // Times are printed relative to kT0: a source found at kT0 and held for the 10 s window
          // reads detected=+0 expires=+10000.
          return st.Text(0) + " " + st.Text(1) + " " + Name(id_names_, st.Text(2), "\"\"") +
                 " detected=+" + std::to_string(st.Int64(3) - kT0) + " expires=+" + std::to_string(st.Int64(4) - kT0);
        });
  }
  std::string Log() const { return log_->text; }

  store::testutil::TempDir dir_;  // the volume root's parent
  store::testutil::TempDir ledger_dir_{LedgerBase()};
  base::FakeClock clock_;
  runtimepolicy::Store policy_{clock_};
  std::string root_;
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<pathmap::Mapper> mapper_;
  std::unique_ptr<MapperPaths> paths_;
  std::unique_ptr<LedgerFileIndex> index_;
  std::unique_ptr<LedgerUploads> uploads_;
  std::unique_ptr<LedgerMoveSources> moves_;
  std::unique_ptr<LedgerApplies> applies_;
  // Offers ExactPather by default. For a detector without that capability, assign a plain ProbeFS
  // and call Build.
  std::unique_ptr<ProbeFS> probe_ = std::make_unique<ExactProbeFS>();
  // Gives random ids; assign a SeqIDs and call Build where a test needs to know them.
  std::unique_ptr<IDGen> ids_ = std::make_unique<UUIDGen>();
  std::unique_ptr<Detector> det_;
  int enqueued_ = 0;

 private:
  static std::string Name(const std::map<std::string, std::string>& names, const std::string& v,
                          const std::string& empty) {
    // Checked before the map, because Index may have registered an empty identity, which would
    // then read as a named one.
    if (v.empty()) return empty;
    auto it = names.find(v);
    // An unknown value is shown raw, so a mismatch still tells what was stored.
    return it == names.end() ? v : it->second;
  }
  template <class Fn>
  std::vector<std::string> Lines(const std::string& sql, Fn line) {
    std::vector<std::string> out;
    auto pool = db_->SQL();
    auto st = pool.Query(sql);
    // EXPECT with an explicit return, since ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(st.ok()) << st.error().text();
    if (!st.ok()) return out;
    while (true) {
      auto row = st->Step();
      EXPECT_TRUE(row.ok());
      // Stops on an error as well as after the last row; otherwise a failing Step could repeat
      // forever.
      if (!row.ok() || !*row) break;
      // line sees the statement on its current row and must copy what it needs before the next
      // Step.
      out.push_back(line(*st));
    }
    return out;
  }

  std::shared_ptr<LogCapture> log_;
  std::map<std::string, std::string> hash_names_;
  std::map<std::string, std::string> id_names_;
  int64_t scan_id_ = 0;
};

}  // namespace orveldrive::detector::testutil
