// The health check of a healthy volume root against its raw steps, timed
// in the same run: two lstat calls, one statx, the marker read and one
// prepared SELECT of the root's ledger row. The reported ratio is the
// check's cost over the raw steps'.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench/bench_util.h"
#include "orvel-drive/client/core/coordinator/root_preparer.h"

namespace {

using namespace orveldrive;
using bench::Check;

// Sets up one prepared volume root and measures it from two sides: through the preparer's
// CheckHealth, and through RawSteps, which reads the same paths and queries the same database file
// over a read-only connection of its own. Two benchmarks time each side alone, and a third
// alternates them in blocks to get the ratio. The root has to be built before RawSteps, because
// the raw side opens an existing ledger and prepares its SELECT against it.
struct HealthyRoot {
  // Member order matters: the paths and the preparer are initialised from the ledger, and the
  // preparer, whose stores are given a raw database pointer, is destroyed before it.
  bench::TempLedger ledger{"root-health-bench"};
  std::string sync_root = ledger.dir.File("Drive");
  std::string docs = sync_root + "/Docs";
  std::shared_ptr<coordinator::VolumeRootPreparerImpl> preparer = coordinator::NewVolumeRootPreparer(
      sync_root, coordinator::NewLedgerBindingStore(ledger.db.get()),
      coordinator::NewLedgerRootStateStore(ledger.db.get()));

  HealthyRoot() { Check(preparer->Prepare("1234", docs).error()); }
};

// The raw steps, with the statement prepared once.
class RawSteps {
 public:
  RawSteps(const std::string& ledger_path, std::string docs)
      : docs_(std::move(docs)), reserved_(docs_ + "/.orvel-drive"), marker_(reserved_ + "/volume-owner") {
    // The prepare is tried only when the open succeeded; a failure of either ends in the same
    // Check.
    if (sqlite3_open_v2(ledger_path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_,
                           "SELECT root_file_id, root_status, error_code, error_message, updated_at "
                           "FROM volume_root_states WHERE volume_id = ?",
                           -1, &stmt_, nullptr) != SQLITE_OK) {
      Check(base::NewError("prepare the raw SELECT"));
    }
  }
  ~RawSteps() {
    // The statement goes first, since sqlite3_close refuses to close a connection that still has
    // an unfinalized statement.
    sqlite3_finalize(stmt_);
    sqlite3_close(db_);
  }
  void Run() {
    struct stat st {};
    benchmark::DoNotOptimize(::lstat(docs_.c_str(), &st));
    benchmark::DoNotOptimize(::lstat(reserved_.c_str(), &st));
    struct statx sx {};
    // Asks for the inode number only, and of a symlink itself instead of its target, as lstat
    // does.
    benchmark::DoNotOptimize(::statx(AT_FDCWD, docs_.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO, &sx));
    int fd = ::open(marker_.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[64];
    benchmark::DoNotOptimize(::read(fd, buf, sizeof buf));
    ::close(fd);
    // The previous run left the statement on a row, and SQLite rejects a bind until it is reset.
    sqlite3_reset(stmt_);
    // The length 4 leaves out the terminator. SQLITE_STATIC avoids a copy, which is fine for a
    // literal that outlives the statement.
    sqlite3_bind_text(stmt_, 1, "1234", 4, SQLITE_STATIC);
    if (sqlite3_step(stmt_) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(stmt_, 0));
      benchmark::DoNotOptimize(sqlite3_column_int64(stmt_, 4));
    }
  }

 private:
  // Declaration order is relied on: reserved_ is built from docs_, and marker_ from reserved_.
  std::string docs_, reserved_, marker_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

void BM_CheckHealthOfHealthyRoot(benchmark::State& state) {
  HealthyRoot root;
  for (auto _ : state) {
    base::Result<coordinator::RootHealth> health = root.preparer->CheckHealth("1234", root.docs);
    // Tests ok() before reading Status, and stops a root in another state from being timed as a
    // healthy one.
    if (!health.ok() || health->Status != "healthy") Check(base::NewError("root is not healthy"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckHealthOfHealthyRoot);

void BM_RawStepsOfTheCheck(benchmark::State& state) {
  HealthyRoot root;
  RawSteps raw(root.ledger.dir.File("core.db"), root.docs);
  for (auto _ : state) raw.Run();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawStepsOfTheCheck);

// Both, interleaved in rounds so that both see the same machine; the
// counter "ratio" is check time over raw time.
void BM_CheckHealthOverRawSteps(benchmark::State& state) {
  HealthyRoot root;
  RawSteps raw(root.ledger.dir.File("core.db"), root.docs);
  using Clock = std::chrono::steady_clock;
  Clock::duration check{}, steps{};
  // Blocks of 200 calls keep clock reads rare: three per iteration, for 400 calls.
  constexpr int kRound = 200;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    for (int i = 0; i < kRound; ++i) benchmark::DoNotOptimize(root.preparer->CheckHealth("1234", root.docs));
    Clock::time_point t1 = Clock::now();
    for (int i = 0; i < kRound; ++i) raw.Run();
    Clock::time_point t2 = Clock::now();
    check += t1 - t0;
    steps += t2 - t1;
  }
  // Calls made on each side: 10 iterations give 2,000, so a total of 6 ms reads as 3 us per call.
  const double rounds = static_cast<double>(state.iterations()) * kRound;
  state.counters["check_us"] = std::chrono::duration<double, std::micro>(check).count() / rounds;
  state.counters["raw_us"] = std::chrono::duration<double, std::micro>(steps).count() / rounds;
  state.counters["ratio"] = std::chrono::duration<double>(check).count() / std::chrono::duration<double>(steps).count();
}
BENCHMARK(BM_CheckHealthOverRawSteps)->Unit(benchmark::kMillisecond);

}  // namespace
