// A volume for applier tests: a temporary sync root with the volume folder
// "Docs", a real ledger, an in-memory object store behind the real
// download chain, the path locker's mutation fence and a recording
// own-write observer.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/failpoint.h"
#include "orvel-drive/client/core/applier/applier.h"
#include "orvel-drive/client/core/syncer/pathlock.h"
#include "orvel-drive/client/internal/store/dao/pending_upload.h"
#include "testing/fake_objects/fake_objects.h"

namespace orveldrive::applier::testutil {

namespace fs = std::filesystem;

// The file most tests apply changes to.
inline const std::string kPlan = "docs/plan.txt";

inline std::string ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteAll(const std::string& p, const std::string& content) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

inline int64_t MtimeNs(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

inline int64_t Count(store::DB& db, std::string_view sql, store::Args args = {}) {
  auto st = db.SQL().QueryRow(sql, args);
  if (!st) {
    ADD_FAILURE() << sql << ": " << st.error().text();
    return -1;
  }
  return st->Int64(0);
}

// A pending row of volume "7" whose apply id is "7", so that its conflict
// backups are tagged "conflict-7".
// While it lives, the failpoint `name` saves "saved again" over `path` as
// editors save: a new file renamed over the old one. One at a time.
class SaveAtFailpoint {
 public:
  SaveAtFailpoint(std::string name, std::string path) {
    Name() = std::move(name);
    Path() = std::move(path);
    base::SetFailpointHook(&Hook);
  }
  ~SaveAtFailpoint() {
    base::SetFailpointHook(nullptr);
    Name().clear();
    Path().clear();
  }
  SaveAtFailpoint(const SaveAtFailpoint&) = delete;
  SaveAtFailpoint& operator=(const SaveAtFailpoint&) = delete;

 private:
  static std::string& Name() {
    static std::string name;
    return name;
  }
  static std::string& Path() {
    static std::string path;
    return path;
  }
  static void Hook(std::string_view name) {
    if (name != Name() || Path().empty()) return;
    WriteAll(Path() + ".saving", "saved again");
    fs::rename(Path() + ".saving", Path());
  }
};

// While it lives, the first hit of each named failpoint saves its content
// over `path` by rename, as SaveAtFailpoint does. One at a time.
class SavesAtFailpoints {
 public:
  SavesAtFailpoints(std::string path, std::map<std::string, std::string> saves) {
    State& st = Get();
    std::lock_guard lock(st.mu);
    st.path = std::move(path);
    st.saves = std::move(saves);
    base::SetFailpointHook(&Hook);
  }
  ~SavesAtFailpoints() {
    base::SetFailpointHook(nullptr);
    State& st = Get();
    std::lock_guard lock(st.mu);
    st.saves.clear();
  }
  SavesAtFailpoints(const SavesAtFailpoints&) = delete;
  SavesAtFailpoints& operator=(const SavesAtFailpoints&) = delete;

 private:
  struct State {
    std::mutex mu;
    std::string path;
    std::map<std::string, std::string> saves;
  };
  static State& Get() {
    static State st;
    return st;
  }
  static void Hook(std::string_view name) {
    State& st = Get();
    std::lock_guard lock(st.mu);
    auto it = st.saves.find(std::string(name));
    if (it == st.saves.end()) return;
    WriteAll(st.path + ".saving", it->second);
    fs::rename(st.path + ".saving", st.path);
    st.saves.erase(it);
  }
};

// While it lives, the first hit of the failpoint `name` rewrites `path` in
// place with `content` (truncated, then written: the same file), as an
// editor saving over the file it has open does. One at a time.
class RewriteAtFailpoint {
 public:
  RewriteAtFailpoint(std::string name, std::string path, std::string content) {
    State& st = Get();
    st.name = std::move(name);
    st.path = std::move(path);
    st.content = std::move(content);
    st.hits = 0;
    base::SetFailpointHook(&Hook);
  }
  ~RewriteAtFailpoint() { base::SetFailpointHook(nullptr); }
  RewriteAtFailpoint(const RewriteAtFailpoint&) = delete;
  RewriteAtFailpoint& operator=(const RewriteAtFailpoint&) = delete;
  // How often the failpoint was hit.
  int hits() const { return Get().hits.load(); }

 private:
  struct State {
    std::string name, path, content;
    std::atomic<int> hits{0};
  };
  static State& Get() {
    static State st;
    return st;
  }
  static void Hook(std::string_view name) {
    State& st = Get();
    if (name == st.name && st.hits.fetch_add(1) == 0) WriteAll(st.path, st.content);
  }
};

inline model::PendingApply Row(std::string op, std::string path, int64_t seq = 10) {
  model::PendingApply r;
  r.ApplyID = "7";
  r.VolumeID = "7";
  r.Seq = seq;
  r.Op = std::move(op);
  r.Kind = "file";
  r.LogicalPath = std::move(path);
  r.State = "pending";
  r.CreatedAt = 1000;
  r.UpdatedAt = 1000;
  return r;
}

struct VolumeOptions {
  bool unavailable_conflict_root = false;
  bool paused = false;
  bool unfenced = false;
  std::function<base::Error()> root_health;
  std::function<bool(const std::string&)> excluded;
  // Fetches through this instead of the in-memory store.
  std::shared_ptr<ObjectFetcher> fetcher;
  // Runs inside the mutation fence before the fenced work: a local change
  // that races the apply.
  std::function<void()> in_fence;
  // The remote directory probe; absent: none is bound.
  RemoteDirectoryFunc remote_directory;
  // The remote file probe; absent: none is bound.
  RemoteObjectFunc remote_object;
  // The detector's rescan of a path; absent: none is bound.
  std::function<void(const std::string&, const std::string&)> local_rescan;
  // Local paths keep the names entries have on disk and in the ledger, as
  // the volume's pipeline sets it up.
  bool keep_local_names = false;
};

// A store probe that answers `held` for every path and records the paths
// it was asked about in `asked`.
inline RemoteObjectFunc RecordingRemoteObject(std::vector<std::string>& asked,
                                              base::Result<std::optional<std::string>> held) {
  return [&asked, held](const base::Context&, const std::string& path) -> base::Result<std::optional<std::string>> {
    asked.push_back(path);
    return held;
  };
}

class Volume {
 public:
  using Options = VolumeOptions;

  // A fresh volume in a new temporary directory, removed at the end.
  Volume() : Volume(NewBase(), true) {}
  // The volume another Volume (or process) made in base; left in place.
  explicit Volume(const std::string& base) : Volume(base, false) {}

  Volume(const std::string& base, bool owner) : base_(base), owner_(owner) {
    sync_root_ = base_ + "/root";
    vol_root_ = sync_root_ + "/Docs";
    fs::create_directories(vol_root_);
    auto db = store::DB::OpenWithOptions(base_ + "/core.db", store::OpenOptions{});
    if (!db) throw std::runtime_error(db.error().text());
    db_ = std::move(*db);
    fetcher_ = std::make_shared<fake_objects::MemoryFetcher>();
    proxy_ = std::make_shared<ProxyDownloader>(fetcher_, vol_root_ + "/.orvel-drive/tmp/downloads", sync_root_);
  }
  ~Volume() {
    applier_.reset();
    if (db_) (void)db_->Close();
    std::error_code ec;
    if (owner_) fs::remove_all(base_, ec);
  }

  static std::string NewBase() {
    char tmpl[] = "/tmp/orvel-applier-XXXXXX";
    return ::mkdtemp(tmpl);
  }

  Applier& Build() { return Build(Options{}); }
  Applier& Build(const Options& o) {
    auto mapper = o.unavailable_conflict_root ? pathmap::NewMapperWithUnavailableConflictRoot("7", vol_root_)
                                              : pathmap::NewMapper("7", vol_root_);
    if (o.fetcher) proxy_ = std::make_shared<ProxyDownloader>(o.fetcher, TmpDir(), sync_root_);
    std::shared_ptr<Downloader> dl = proxy_;
    if (o.paused) dl = std::make_shared<LimitedDownloader>(proxy_, ratelimit::New(0));
    pathmap::LocalNames names;
    if (o.keep_local_names) {
      names.recorded = [this](std::string_view logical) -> std::optional<std::string> {
        auto st = db_->ReadSQL().QueryRow("SELECT local_path FROM file_index WHERE volume_id = '7' AND logical_path = ?",
                                          {logical});
        if (!st) return std::nullopt;
        return st->Text(0);
      };
      names.exists = [](const std::string& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0;
      };
    }
    applier_ = std::make_unique<Applier>("7", "device-1", *db_, dl, NewOSLocalFS(sync_root_),
                                         NewPathMapper(std::move(mapper), std::move(names)));
    applier_->WithPendingCurrentGuard();
    applier_->WithLocalWriteObserver([this](const std::string& p) { Record("begin " + Rel(p)); },
                                     [this](const std::string& p, const std::string&, int64_t) {
                                       Record("commit " + Rel(p));
                                     },
                                     [this](const std::string& p) { Record("abort " + Rel(p)); });
    applier_->WithDirectoryLocalWriteObserver(
        [this](const std::string& p, const std::string&) { Record("commit-dir " + Rel(p)); });
    if (!o.unfenced) {
      applier_->WithMutationFence(
          [this, in_fence = o.in_fence](const model::PendingApply& pa, const std::function<base::Error()>& fn) {
            return locker_.WithMutationFence(syncer::ApplyLockPaths(pa), [&] {
              if (in_fence) in_fence();
              return fn();
            });
          });
    }
    if (o.root_health) applier_->WithRootHealthGuard(o.root_health);
    if (o.excluded) applier_->WithExcludedPath(o.excluded);
    if (o.remote_directory) applier_->WithRemoteDirectory(o.remote_directory);
    if (o.remote_object) applier_->WithRemoteObject(o.remote_object);
    if (o.local_rescan) applier_->WithLocalRescan(o.local_rescan);
    applier_->WithConversionState([this](const std::string& p, bool active) {
      Record(std::string(active ? "mark " : "unmark ") + p);
    });
    applier_->WithConversionRecovered([this](const model::PendingApply& pa) { Record("recovered " + pa.LogicalPath); });
    return *applier_;
  }

  // Disk, relative to the sync root: file contents, "<dir>" for a directory;
  // the reserved state folders are left out.
  std::map<std::string, std::string> Disk() const {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(sync_root_); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), sync_root_).string();
      if (it->path().filename() == ".orvel-drive") {
        it.disable_recursion_pending();
        continue;
      }
      out[rel] = it->is_directory() ? "<dir>" : ReadAll(it->path());
    }
    return out;
  }

  // "kind state" (+ " marker") of every file_index row of the volume.
  std::map<std::string, std::string> Index() const {
    std::map<std::string, std::string> out;
    auto st = db_->SQL().Query("SELECT logical_path, kind, state, directory_marker FROM file_index WHERE volume_id = '7'");
    if (!st) {
      ADD_FAILURE() << st.error().text();
      return out;
    }
    while (*st->Step()) {
      out[st->Text(0)] = st->Text(1) + " " + st->Text(2) + (st->Int64(3) ? " marker" : "");
    }
    return out;
  }

  // A file_index row: size and hash from recorded content (none: no hash).
  void Index(const std::string& path, const std::string& kind, const std::string& state,
             std::optional<std::string> recorded, std::optional<int64_t> mtime, std::optional<std::string> version,
             bool marker = false) {
    auto r = db_->SQL().Exec(
        "INSERT INTO file_index(volume_id, logical_path, local_path, kind, directory_marker, remote_version_id, size, "
        "local_mtime_ns, local_hash, state, last_seq, updated_at) VALUES ('7', ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, 1)",
        {path, Local(path), kind, marker, version,
         recorded ? std::optional<int64_t>(int64_t(recorded->size())) : std::nullopt, mtime,
         recorded ? std::optional<std::string>(base::Sha256Hex(*recorded)) : std::nullopt, state});
    ASSERT_TRUE(r.ok()) << r.error().text();
  }

  // A queued local intent of a file at `path` (a move names its source).
  // An upsert of a path the ledger has a remote version of is an edit on
  // that version; else it is a create.
  void Queue(const std::string& op, const std::string& path, std::optional<std::string> from = std::nullopt) {
    model::PendingUpload u;
    if (op == "upsert") {
      auto base = db_->SQL().QueryRow("SELECT remote_version_id FROM file_index WHERE volume_id = '7' AND "
                                      "logical_path = ? AND remote_version_id IS NOT NULL",
                                      {path});
      if (base.ok()) {
        u.BaseVersionID = base->Text(0);
        u.BaseEtag = "etag-" + base->Text(0);
      }
    }
    u.OpID = "op-" + path;
    u.ClientOpID = u.OpID;
    u.VolumeID = "7";
    u.Op = op;
    u.Kind = "file";
    u.LogicalPath = path;
    u.FromLogicalPath = std::move(from);
    u.State = op == "delete" ? "deleted_local" : "dirty";
    u.CreatedAt = 1;
    u.UpdatedAt = 1;
    ASSERT_FALSE(dao::PendingUploadDAO(*db_).Upsert(u));
  }
  void Upload(const std::string& path) { Queue("upsert", path); }
  // An upsert queued at queued_at_ms (by this run when not before the
  // applier was made), tried `retries` times.
  void UploadQueuedAt(const std::string& path, int64_t queued_at_ms, int64_t retries = 0) {
    Queue("upsert", path);
    auto r = db_->SQL().Exec(
        "UPDATE pending_uploads SET created_at = ?, updated_at = ?, retry_count = ? WHERE logical_path = ?",
        {queued_at_ms, queued_at_ms, retries, path});
    ASSERT_TRUE(r.ok()) << r.error().text();
  }

  void Pending(const model::PendingApply& row) { ASSERT_FALSE(dao::PendingApplyDAO(*db_).Upsert(row)); }

  void Record(const std::string& ev) {
    std::lock_guard lock(mu_);
    writes_.push_back(ev);
  }
  std::vector<std::string> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

  std::string Local(const std::string& logical) const { return logical.empty() ? vol_root_ : vol_root_ + "/" + logical; }
  std::string Rel(const std::string& local) const { return fs::relative(local, sync_root_).string(); }
  std::string TmpDir() const { return vol_root_ + "/.orvel-drive/tmp/downloads"; }

  store::DB& db() { return *db_; }
  fake_objects::MemoryFetcher& fetcher() { return *fetcher_; }
  ProxyDownloader& proxy() { return *proxy_; }
  syncer::PathLocker& locker() { return locker_; }
  const std::string& sync_root() const { return sync_root_; }
  const std::string& vol_root() const { return vol_root_; }
  const std::string& base() const { return base_; }

 private:
  std::string base_;
  bool owner_ = true;
  std::string sync_root_, vol_root_;
  std::unique_ptr<store::DB> db_;
  std::shared_ptr<fake_objects::MemoryFetcher> fetcher_;
  std::shared_ptr<ProxyDownloader> proxy_;
  syncer::PathLocker locker_;
  std::unique_ptr<Applier> applier_;
  std::mutex mu_;
  std::vector<std::string> writes_;
};

}  // namespace orveldrive::applier::testutil
