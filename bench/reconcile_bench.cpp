// A reconcile pass over an unchanged, clean tree of 100k files (1000
// directories of 100) whose every file and directory has its clean file
// index row,
// against `find <root> -type f -printf '%s %T@\n'` over the same tree,
// timed in the same iteration with the tree in the page cache.
//
// Counters:
//   reconcile_s, find_s     seconds of each, summed over the iterations;
//   ratio_vs_find           the pass's time over find's (1.0: as fast; the
//                           target is at most 3).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench/bench_util.h"
#include "orvel-drive/client/core/syncer/detect_ledger.h"
#include "orvel-drive/client/core/syncer/reconciler.h"

namespace {

using namespace orveldrive;
using Steady = std::chrono::steady_clock;

constexpr int kDirs = 1000;
constexpr int kFilesPerDir = 100;

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

void RunFind(const std::string& root) {
  std::string cmd = "find " + root + " -type f -printf '%s %T@\\n' >/dev/null";
  if (std::system(cmd.c_str()) != 0) bench::Check(base::NewError("failed: " + cmd));
}

void BM_ReconcileCleanTree(benchmark::State& state) {
  bench::TempLedger ledger("reconcile-bench");
  std::string root = ledger.dir.File("vol");
  std::filesystem::create_directories(root);
  bench::Check(ledger.db->WithTx([&](store::Tx& tx) -> base::Error {
    for (int d = 0; d < kDirs; ++d) {
      std::string dir = root + "/d" + std::to_string(d);
      ::mkdir(dir.c_str(), 0755);
      bench::Check(tx.Exec("INSERT INTO file_index(volume_id, logical_path, local_path, kind, size, state, "
                           "updated_at) VALUES ('vol', ?, ?, 'directory', 0, 'clean', 1)",
                           {"d" + std::to_string(d), dir})
                       .error());
      for (int f = 0; f < kFilesPerDir; ++f) {
        std::string rel = "d" + std::to_string(d) + "/f" + std::to_string(f);
        std::string path = root + "/" + rel;
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) bench::Check(base::NewError("create " + path));
        (void)!::write(fd, "x", 1);
        ::close(fd);
        struct stat st;
        ::lstat(path.c_str(), &st);
        int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
        bench::Check(tx.Exec("INSERT INTO file_index(volume_id, logical_path, local_path, kind, size, "
                               "local_mtime_ns, state, updated_at) VALUES ('vol', ?, ?, 'file', ?, ?, 'clean', 1)",
                               {rel, path, int64_t(st.st_size), mtime})
                         .error());
      }
    }
    return base::Error();
  }));
  auto scans = std::make_shared<syncer::LedgerScanQueue>(*ledger.db);
  syncer::LocalReconciler rec("vol", root, root + "/.orvel-drive", nullptr, scans,
                              std::make_shared<syncer::LedgerLocalIndex>(*ledger.db),
                              [] { return base::UnixMillis(base::SystemClock().Now()); });
  RunFind(root);  // warm the cache
  double rec_s = 0, find_s = 0;
  for (auto _ : state) {
    auto t0 = Steady::now();
    bench::Check(rec.Run(base::Context::Background()));
    auto t1 = Steady::now();
    RunFind(root);
    auto t2 = Steady::now();
    rec_s += Seconds(t1 - t0);
    find_s += Seconds(t2 - t1);
  }
  auto queued = scans->CountPendingByVolume("vol");
  if (!queued.ok() || *queued != 0) bench::Check(base::NewError("a clean tree queued scans"));
  state.counters["reconcile_s"] = rec_s;
  state.counters["find_s"] = find_s;
  state.counters["ratio_vs_find"] = find_s > 0 ? rec_s / find_s : 0;
}
BENCHMARK(BM_ReconcileCleanTree)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
