// The file watcher under a burst: `tar x` of 100 000 small files (100
// folders of 1000) into a watched volume root, against the same `tar x`
// into an unwatched directory in the same iteration.
//
// Counters (ratios to the unwatched extraction):
//   tar_ratio       the watched extraction's time;
//   last_row_ratio  from the start of the watched extraction until the
//                   last row needed to cover every extracted file (its own
//                   row or a recursive row of its folder) is committed to
//                   the ledger;
//   rows            rows committed; detail_lost counts losses of event
//                   detail (a kernel or overflow-buffer overrun), which the
//                   run must not have.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "base/context.h"
#include "bench/bench_util.h"
#include "orvel-drive/client/core/watcher/watcher.h"
#include "orvel-drive/client/internal/store/dao/pending_scan.h"

namespace {

using namespace orveldrive;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;

void Shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    fprintf(stderr, "failed: %s\n", cmd.c_str());
    abort();
  }
}

// The archive, made once per process.
const std::string& Archive() {
  static bench::TempDir* dir = new bench::TempDir("watcher-bench-src");
  static std::string archive = [] {
    for (int d = 0; d < kFolders; ++d) {
      std::string folder = dir->path() + "/t/d" + std::to_string(d);
      fs::create_directories(folder);
      for (int f = 0; f < kFilesPerFolder; ++f) std::ofstream(folder + "/f" + std::to_string(f)) << "file " << f;
    }
    std::string out = dir->path() + "/t.tar";
    Shell("cd " + dir->path() + " && tar cf t.tar t");
    return out;
  }();
  return archive;
}

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// The ledger's pending scan store, noting which paths arrived and when the
// last commit happened.
class RecordingQueue final : public watcher::BatchScanQueue {
 public:
  explicit RecordingQueue(store::DB& db) : dao_(dao::PendingScanDAO(db)) {}
  base::Result<int64_t> Enqueue(const model::PendingScan& s) override {
    auto id = dao_.Enqueue(s);
    if (id.ok()) Record({s});
    return id;
  }
  base::Error EnqueueBatch(const std::vector<model::PendingScan>& s) override {
    base::Error err = dao_.EnqueueBatch(s);
    if (!err) Record(s);
    return err;
  }
  // Whether every extracted file is covered; the time of the last commit.
  bool Covered(const std::string& root, Steady::time_point* last) {
    std::lock_guard<std::mutex> lock(mu_);
    *last = last_commit_;
    if (recursive_.count(root + "/t")) return true;
    for (int d = 0; d < kFolders; ++d) {
      std::string folder = root + "/t/d" + std::to_string(d);
      if (recursive_.count(folder)) continue;
      for (int f = 0; f < kFilesPerFolder; ++f) {
        if (!paths_.count(folder + "/f" + std::to_string(f))) return false;
      }
    }
    return true;
  }
  size_t rows() {
    std::lock_guard<std::mutex> lock(mu_);
    return rows_;
  }

 private:
  void Record(const std::vector<model::PendingScan>& rows) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& r : rows) (r.Recursive ? recursive_ : paths_).insert(r.LocalPath);
    rows_ += rows.size();
    last_commit_ = Steady::now();
  }

  watcher::DAOScanQueue<dao::PendingScanDAO> dao_;
  std::mutex mu_;
  std::unordered_set<std::string> paths_, recursive_;
  size_t rows_ = 0;
  Steady::time_point last_commit_;
};

void BM_TarIntoWatchedRoot(benchmark::State& state) {
  const std::string& archive = Archive();
  for (auto _ : state) {
    // The reference: the same extraction into an unwatched directory.
    // Each extraction starts with the previous one's writes on disk.
    bench::TempDir plain("watcher-bench-plain");
    Shell("sync");
    auto p0 = Steady::now();
    Shell("tar xf " + archive + " -C " + plain.path());
    const double plain_s = Seconds(Steady::now() - p0);

    bench::TempLedger ledger("watcher-bench-ledger");
    bench::TempDir root("watcher-bench-root");
    RecordingQueue queue(*ledger.db);
    watcher::Config cfg;
    cfg.VolumeID = "bench";
    cfg.Root = root.path();
    auto w = watcher::Watcher::New(cfg, queue);
    bench::Check(w.ok() ? base::Error() : w.error());
    std::atomic<int> lost{0};
    (*w)->SetOnEventDetailLost([&] {
      ++lost;
      return base::Error();
    });
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Error run_err;
    std::atomic<bool> ended{false};
    std::thread runner([&, ctx = ctx] {
      run_err = (*w)->Run(ctx);
      ended = true;
    });
    // Watching starts with Run: touch a probe (every 2 s, longer than the
    // debounce) until its row arrives.
    for (int i = 0; queue.rows() == 0; ++i) {
      if (ended) {
        runner.join();
        bench::Check(run_err);
      }
      if (i % 400 == 0) std::ofstream(root.path() + "/probe") << i;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    Shell("sync");
    auto w0 = Steady::now();
    Shell("tar xf " + archive + " -C " + root.path());
    const double watched_s = Seconds(Steady::now() - w0);
    Steady::time_point last;
    const auto give_up = Steady::now() + std::chrono::minutes(2);
    while (!queue.Covered(root.path(), &last)) {
      if (Steady::now() > give_up) {
        state.SkipWithError("rows never covered the extracted files");
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    cancel();
    runner.join();

    state.counters["plain_s"] = plain_s;
    state.counters["watched_s"] = watched_s;
    state.counters["tar_ratio"] = watched_s / plain_s;
    state.counters["last_row_ratio"] = Seconds(last - w0) / plain_s;
    state.counters["rows"] = static_cast<double>(queue.rows());
    state.counters["detail_lost"] = lost.load();
  }
}
BENCHMARK(BM_TarIntoWatchedRoot)->Iterations(1)->Repetitions(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
