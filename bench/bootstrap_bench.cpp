// Flat bootstrap of a large remote tree into an empty ledger, against the
// bare writes it cannot avoid: the same rows staged page by page and then
// written as pending applies in 500-row transactions, in the same run.
//
// Counters: vs_bare (bootstrap time over the bare writes), bootstrap_s,
// bare_s, peak_mib (the bootstrap's peak resident size above the size
// before it).

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "orvel-drive/client/core/runtimepolicy/runtimepolicy.h"
#include "orvel-drive/client/core/syncer/bootstrap.h"
#include "orvel-drive/client/core/syncer/bootstrap_stores.h"
#include "orvel-drive/client/core/syncer/pull_stores.h"
#include "orvel-drive/client/internal/logs/logs.h"

namespace {

using namespace orveldrive;
using bench::Check;
using bench::TempLedger;

// Used by the lister, the policy and the bare writes alike, so both sides of the ratio stage pages
// of the same size.
constexpr int kPage = 1000;

// The index in the last part keeps paths unique while the directories repeat: 8 gives "d8/s1/f8"
// and 1001 gives "d1/s0/f1001".
std::string PathOf(int i) { return "d" + std::to_string(i % 1000) + "/s" + std::to_string(i % 7) + "/f" + std::to_string(i); }

// Bare builds its rows from the same values; a change here has to be made there too, or the ratio
// compares different data.
syncer::TreeEntry EntryOf(int i) {
  return syncer::TreeEntry{.LogicalPath = PathOf(i), .Kind = "file", .Size = 1024, .Etag = "e" + std::to_string(i),
                           .ModifiedAtMs = 1};
}

// Pages of a generated tree; entries are made on demand.
class GeneratedLister final : public syncer::TreeLister {
 public:
  explicit GeneratedLister(int n) : n_(n) {}
  base::Result<syncer::ListEffectiveTreeResult> ListEffectiveTree(const base::Context&,
                                                                  const syncer::ListEffectiveTreeInput& in) override {
    // The cursor is the decimal index of the next entry, and empty means the start. For 100,000
    // entries the cursor "99000" yields the last page, with HasMore false and no next cursor.
    const int from = in.Cursor.empty() ? 0 : std::stoi(in.Cursor);
    const int to = std::min(n_, from + kPage);
    syncer::ListEffectiveTreeResult r;
    r.Entries.reserve(to - from);
    for (int i = from; i < to; ++i) r.Entries.push_back(EntryOf(i));
    r.HasMore = to < n_;
    if (r.HasMore) r.NextCursor = std::to_string(to);
    return r;
  }

 private:
  int n_;
};

// A change feed with nothing in it: each pull returns no changes and the fixed cursor 1, and
// acknowledgements succeed without effect, so the tree listing is the only source of rows.
class IdleFeed final : public syncer::PullClient {
 public:
  base::Result<syncer::PullChangesResult> PullChanges(const base::Context&, const syncer::PullChangesInput&) override {
    return syncer::PullChangesResult{.NextCursor = 1};
  }
  base::Error AckCursor(const base::Context&, const syncer::AckCursorInput&) override { return {}; }
};

double RssMiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps a key from matching a longer name. The kernel gives these values in kB; stod
    // skips the padding and stops before the unit.
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The floor for the ratio. Opening the ledger is outside the timed span, but building the rows is
// inside it. 100,000 rows make 100 staged pages and 200 apply transactions.
double Bare(int n) {
  TempLedger l("bootstrap-bare");
  syncer::LedgerTreeScanStaging staging(*l.db);
  syncer::LedgerBootstrapApplies applies(*l.db);
  const auto start = std::chrono::steady_clock::now();
  Check(staging.Begin("v"));
  for (int from = 0; from < n; from += kPage) {
    std::vector<dao::TreeScanEntry> rows;
    for (int i = from; i < std::min(n, from + kPage); ++i) {
      rows.push_back({.LogicalPath = PathOf(i), .Kind = "file", .Size = 1024, .RemoteEtag = "e" + std::to_string(i),
                      .ModifiedAtMs = 1});
    }
    Check(staging.UpsertBatch("scan", "v", rows));
  }
  std::vector<model::PendingApply> batch;
  for (int i = 0; i < n; ++i) {
    model::PendingApply a;
    a.ApplyID = "pull:v:" + PathOf(i);
    a.VolumeID = "v";
    a.Seq = 1;
    a.Op = "upsert";
    a.Kind = "file";
    a.LogicalPath = PathOf(i);
    a.Size = 1024;
    a.RemoteEtag = "e" + std::to_string(i);
    a.State = "pending";
    batch.push_back(std::move(a));
    if (batch.size() == 500) {
      Check(applies.UpsertBatch(batch));
      batch.clear();
    }
  }
  // Writes the remainder when n is not a multiple of 500.
  if (!batch.empty()) Check(applies.UpsertBatch(batch));
  return Seconds(start);
}

void BM_FlatBootstrap(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto sink = std::make_shared<base::MemoryWriter>();
  logs::SetOutput(sink);
  double ratio = 0, boot = 0, bare = 0, peak = 0;
  for (auto _ : state) {
    bare = Bare(n);
    // Declared before the stores that refer to its database, so it is destroyed after them. The
    // runner likewise comes after everything it is given a pointer to.
    TempLedger l("bootstrap-flat");
    syncer::LedgerPullProgress progress(*l.db);
    syncer::LedgerBootstrapApplies applies(*l.db);
    syncer::LedgerFileIndexReader index(*l.db);
    syncer::LedgerTreeScanStaging staging(*l.db);
    runtimepolicy::Store policy;
    // p is a copy, so the flat listing and page size take effect only through the Set below.
    auto p = policy.Get();
    p.ProxyRequestConfig.FlatTreeListEnabled = true;
    p.ProxyRequestConfig.TreeListPageSize = kPage;
    policy.Set(p);
    GeneratedLister lister(n);
    IdleFeed feed;
    syncer::BootstrapRunner r({.VolumeID = "v", .DeviceID = "d", .Policy = &policy, .Staging = &staging}, &lister,
                              &feed, &progress, &applies, &index);
    // Writing 5 resets the process's peak resident size to its current size. Without it VmHWM
    // would still hold the peak of the bare run above. The temporary stream is flushed and closed
    // at the end of this statement, before the next reading.
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = RssMiB("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    auto ran = r.Bootstrap(base::Context::Background());
    boot = Seconds(start);
    peak = RssMiB("VmHWM") - before;
    if (!ran.ok()) state.SkipWithError(ran.error().text().c_str());
    ratio = boot / bare;
  }
  logs::SetOutput(nullptr);
  state.counters["vs_bare"] = ratio;
  state.counters["bootstrap_s"] = boot;
  state.counters["bare_s"] = bare;
  state.counters["peak_mib"] = peak;
}
// The benchmark's own time column covers the whole loop body, including Bare and the setup;
// bootstrap_s is the bootstrap alone. With one iteration the counters describe that single run.
BENCHMARK(BM_FlatBootstrap)->Arg(100'000)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

