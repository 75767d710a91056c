// Fixtures of the volume folder tests: a real sync root in a temporary
// directory, a real ledger beside it, and small helpers to lay out folders
// and markers and to read the result back (also through the system's own
// tools, stat and sqlite3, so the code is not checked against itself).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/failpoint.h"
#include "orvel-drive/client/core/coordinator/owner_marker.h"
#include "orvel-drive/client/core/coordinator/root_preparer.h"
#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/store/dao/volume_binding.h"
#include "orvel-drive/client/internal/store/db.h"

namespace orveldrive::coordinator::testutil {

namespace fs = std::filesystem;

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFileText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The standard output of a shell command, trailing line break removed.
inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "<popen failed>";
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Every regular file below dir (links not followed), by relative path, with
// its content; the reserved state directory left out.
inline std::map<std::string, std::string> TreeFiles(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), dir).string();
    if (rel == std::string(kReservedDir)) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = ReadFileText(it->path().string());
    }
  }
  return out;
}

// The crash harness: runs body in a forked child that stops at the named
// failpoint and is killed there with SIGKILL. stop is "name" or "name#n"
// (the n-th hit); "" runs the body to its end. Answers 'h' when the child
// was killed at the failpoint, 'd' when the body ended and returned true,
// 'e' when it returned false, and 0 when the child died before reporting.
namespace crash {
inline std::string stop_name;
inline int stop_hit = 1, hits = 0, report_fd = -1;
inline void StopHere(std::string_view name) {
  if (name != stop_name || ++hits < stop_hit) return;
  char c = 'h';
  (void)!::write(report_fd, &c, 1);
  for (;;) ::pause();  // until the test kills this process
}
}  // namespace crash

inline char RunChildUntilFailpoint(const std::string& stop, const std::function<bool()>& body) {
  int report[2];
  if (::pipe(report) != 0) return 0;
  crash::stop_name = stop.substr(0, stop.find('#'));
  crash::stop_hit = stop.find('#') == std::string::npos ? 1 : std::stoi(stop.substr(stop.find('#') + 1));
  crash::hits = 0;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    crash::report_fd = report[1];
    if (!crash::stop_name.empty()) base::SetFailpointHook(crash::StopHere);
    char c = body() ? 'd' : 'e';
    (void)!::write(report[1], &c, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  char c = 0;
  if (::read(report[0], &c, 1) != 1) c = 0;
  ::close(report[0]);
  if (c == 'h') ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  return c;
}

// Forwards to a root-state store, counting the reads of rows; Get fails
// with get_error while that is set.
class CountingRootStates final : public VolumeRootStateStore {
 public:
  explicit CountingRootStates(std::shared_ptr<VolumeRootStateStore> inner) : inner_(std::move(inner)) {}
  base::Error Delete(std::string_view volume_id) override { return inner_->Delete(volume_id); }
  base::Result<model::VolumeRootState> Get(std::string_view volume_id) override {
    ++gets;
    if (get_error) return get_error;
    return inner_->Get(volume_id);
  }
  base::Error Upsert(const model::VolumeRootState& state) override { return inner_->Upsert(state); }

  std::atomic<int> gets{0};
  base::Error get_error;

 private:
  std::shared_ptr<VolumeRootStateStore> inner_;
};

// A sync root "<tmp>/Drive" (not created) and a ledger "<tmp>/core.db".
class VolumeFolderTest : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/orvel-coordinator-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    sync_root_ = base_ + "/Drive";
    ledger_path_ = base_ + "/core.db";
    auto db = store::DB::OpenWithOptions(ledger_path_, store::OpenOptions{1, &clock_});
    ASSERT_TRUE(db.ok()) << db.error().text();
    db_ = std::move(*db);
    states_ = NewLedgerRootStateStore(db_.get());
    bindings_ = NewLedgerBindingStore(db_.get());
  }
  void TearDown() override {
    if (db_) (void)db_->Close();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  std::string Root(const std::string& name) const { return sync_root_ + "/" + name; }

  std::shared_ptr<VolumeRootPreparerImpl> Plain() {
    return NewVolumeRootPreparer(sync_root_, bindings_, states_, &clock_);
  }
  std::shared_ptr<VolumeRootPreparerImpl> Archiving(VolumeOwnerIdentity owner = {56, 0}) {
    return NewArchivingVolumeRootPreparer(sync_root_, bindings_, states_, owner, &clock_);
  }

  // A folder with a marker holding value (no marker when value is empty)
  // and one file whose content names the folder.
  void MakeFolder(const std::string& path, const std::string& value, const std::string& tag) {
    fs::create_directories(path);
    WriteFileText(path + "/doc.txt", tag);
    if (!value.empty()) WriteMarker(path, value + "\n");
  }
  static void WriteMarker(const std::string& folder, const std::string& content) {
    WriteFileText(folder + "/" + std::string(kReservedDir) + "/" + std::string(kOwnerMarkerFile), content);
  }
  static std::string Marker(const std::string& folder) {
    std::string path = folder + "/" + std::string(kReservedDir) + "/" + std::string(kOwnerMarkerFile);
    return fs::exists(fs::symlink_status(path)) ? ReadFileText(path) : "<none>";
  }

  std::optional<model::VolumeRootState> Row(const std::string& volume_id) {
    base::Result<model::VolumeRootState> row = states_->Get(volume_id);
    if (!row.ok()) {
      EXPECT_TRUE(base::Is(row.error(), dao::ErrNotFound)) << row.error().text();
      return std::nullopt;
    }
    return *row;
  }
  void PutRow(const model::VolumeRootState& row) { ASSERT_FALSE(states_->Upsert(row)); }
  void PutBinding(const std::string& volume_id, const std::string& root) {
    model::VolumeBinding b;
    b.VolumeID = volume_id;
    b.VolumeName = volume_id;
    b.LocalRoot = root;
    b.Enabled = true;
    b.CreatedAt = b.UpdatedAt = base::UnixMillis(clock_.Now());
    ASSERT_FALSE(dao::VolumeBindingDAO(db_.get()).Upsert(b));
  }
  // Rows with local paths, written through the ledger (the paths use its
  // own collation), and the paths read back.
  void AddIndexedFile(const std::string& volume_id, const std::string& local_path) {
    auto r = db_->SQL().Exec(
        "INSERT INTO file_index(volume_id, logical_path, local_path, kind, state, updated_at) VALUES (?, ?, ?, "
        "'file', 'synced', 1)",
        {volume_id, local_path, local_path});
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
  void AddPendingScan(const std::string& volume_id, const std::string& local_path) {
    auto r = db_->SQL().Exec(
        "INSERT INTO pending_scans(volume_id, local_path, reason, first_seen_at, last_seen_at, scan_after_at) "
        "VALUES (?, ?, 'fs_event', 1, 1, 1)",
        {volume_id, local_path});
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
  // "<file_index paths>|<pending_scans paths>", each list sorted and
  // separated by commas.
  std::string StoredPaths(const std::string& volume_id) {
    std::string out;
    for (const char* table : {"file_index", "pending_scans"}) {
      if (std::string_view(table) == "pending_scans") out += "|";
      auto st = db_->SQL().Query(std::string("SELECT local_path FROM ") + table +
                                     " WHERE volume_id = ? ORDER BY local_path COLLATE BINARY",
                                 {volume_id});
      if (!st.ok()) return st.error().text();
      std::string list;
      while (true) {
        auto more = st->Step();
        if (!more.ok() || !*more) break;
        list += (list.empty() ? "" : ",") + st->Text(0);
      }
      out += list;
    }
    return out;
  }
  // The row as the sqlite3 tool reads it from the ledger file.
  std::string RowBySqlite3(const std::string& volume_id) {
    return Shell("sqlite3 -separator '|' " + ShellQuote(ledger_path_) +
                 " \"SELECT volume_id, root_file_id, root_status, error_code, error_message, updated_at FROM "
                 "volume_root_states WHERE volume_id = '" +
                 volume_id + "'\"");
  }
  // The file number the stat tool reports for path itself.
  static std::string InodeByStat(const std::string& path) { return Shell("stat -c %i " + ShellQuote(path)); }
  static std::string CurrentIdentity(const std::string& path) {
    base::Result<std::string> id = RootIdentity(path);
    return id.ok() ? *id : "<" + id.error().text() + ">";
  }

  base::FakeClock clock_;
  std::string base_, sync_root_, ledger_path_;
  std::unique_ptr<store::DB> db_;
  std::shared_ptr<VolumeRootStateStore> states_;
  std::shared_ptr<VolumeRootBindingStore> bindings_;
};

}  // namespace orveldrive::coordinator::testutil
