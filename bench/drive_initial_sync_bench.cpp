// The initial sync of a large tree by the real orveldrive-core ("full"
// mode, as a child process) against the cloud emulator in this process:
// 10,000 files of 1 KiB to 1 MiB, about 1 GiB in all, generated once with a
// fixed seed in a temporary folder.
//
//   BM_InitialUpload    the tree moved into the folder of an empty volume,
//                       timed until the emulator's store holds all of it;
//   BM_InitialDownload  the volume holding the tree, its sync switched on
//                       over an empty folder, timed until the folder holds
//                       all of it.
//
// Both report "files/s" and "MB/s" next to "cp_files/s" and "cp_MB/s", a
// `cp -r` of the same tree on the same file system measured in the same
// iteration, and "vs_cp", the cp time over the core's (1 = as fast as a
// local copy). Arrival is checked on paths and sizes while the clock runs
// and on the contents' SHA-256 after it stops. Everything is removed at
// the end; the run needs about 3 GiB free in the temporary folder.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "bench/bench_util.h"
#include "testing/cloud_emulator/harness.h"
#include "testing/fakehttp/process.h"

namespace {

namespace fs = std::filesystem;
using cloud_emulator::Harness;
using cloud_emulator::Node;
using cloud_emulator::Tree;
using Clock = std::chrono::steady_clock;

constexpr int64_t kVolume = 7;
constexpr int kFiles = 10'000;
constexpr uint64_t kMinSize = 1 << 10;
constexpr uint64_t kMaxSize = 1 << 20;
constexpr uint64_t kTotal = 1ull << 30;
// The tree's top folder, inside the volume's folder.
constexpr const char* kTop = "tree";
// Bound on one wait for the tree to arrive, and the pause between looks.
constexpr auto kArrivalLimit = std::chrono::minutes(30);
constexpr auto kPoll = std::chrono::milliseconds(200);

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "drive_initial_sync_bench: %s\n", what.c_str());
  std::abort();
}

uint64_t SplitMix(uint64_t& s) {
  uint64_t z = (s += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Sizes between kMinSize and kMaxSize, skewed towards small files like a
// real tree: size = kMinSize * (kMaxSize / kMinSize)^(u^k) for uniform u,
// with k found by bisection so that the sizes add up to about kTotal.
std::vector<uint64_t> Sizes() {
  uint64_t seed = 61;
  std::vector<double> u(kFiles);
  for (double& x : u) x = double(SplitMix(seed) >> 11) * 0x1p-53;
  const double span = std::log(double(kMaxSize) / double(kMinSize));
  auto sizes = [&](double k) {
    std::vector<uint64_t> out;
    out.reserve(u.size());
    for (double x : u) out.push_back(uint64_t(std::llround(double(kMinSize) * std::exp(span * std::pow(x, k)))));
    return out;
  };
  auto total = [](const std::vector<uint64_t>& s) {
    uint64_t t = 0;
    for (uint64_t x : s) t += x;
    return t;
  };
  double lo = 0.2, hi = 20;  // a larger k gives smaller files
  for (int i = 0; i < 60; ++i) {
    const double mid = (lo + hi) / 2;
    (total(sizes(mid)) > kTotal ? lo : hi) = mid;
  }
  return sizes(hi);
}

// The generated tree: kTop/dNN/eNN/fNNN.bin, 10 × 10 folders of 100 files
// of incompressible bytes.
struct SourceTree {
  orveldrive::bench::TempDir dir{"drive-initial-sync"};
  std::string top;              // dir/kTop
  std::vector<std::string> files;  // paths below the volume's folder
  uint64_t bytes = 0;
  Tree want;   // paths, kinds, sizes and SHA-256, below the volume's folder
  Tree shape;  // the same without the hashes

  SourceTree() {
    top = dir.File(kTop);
    const std::vector<uint64_t> sizes = Sizes();
    want[kTop] = Node{.dir = true};
    std::string buf(kMaxSize, '\0');
    for (int i = 0; i < kFiles; ++i) {
      char rel[64];
      std::snprintf(rel, sizeof rel, "%s/d%02d/e%02d", kTop, i / 1000, i / 100 % 10);
      const std::string folder = rel;
      if (i % 100 == 0) {
        want[folder.substr(0, folder.rfind('/'))] = Node{.dir = true};
        want[folder] = Node{.dir = true};
        fs::create_directories(dir.File(folder));
      }
      std::snprintf(rel, sizeof rel, "/f%03d.bin", i % 100);
      const std::string path = folder + rel;
      uint64_t s = 0x61b0000ull + uint64_t(i);
      for (size_t at = 0; at < sizes[size_t(i)]; at += 8) {
        const uint64_t r = SplitMix(s);
        std::memcpy(buf.data() + at, &r, std::min<size_t>(8, sizes[size_t(i)] - at));
      }
      const std::string_view data(buf.data(), sizes[size_t(i)]);
      std::ofstream out(dir.File(path), std::ios::binary);
      out.write(data.data(), std::streamsize(data.size()));
      if (!out.flush()) Fail("write " + dir.File(path));
      want[path] = Node{false, data.size(), base::Sha256Hex(data)};
      files.push_back(path);
      bytes += data.size();
    }
    for (const auto& [path, node] : want) shape[path] = Node{node.dir, node.size, ""};
  }
};

const SourceTree& Source() {
  static const std::unique_ptr<SourceTree> tree = [] {
    std::error_code ec;
    const auto space = fs::space(fs::temp_directory_path(), ec);
    if (!ec && space.available < 3 * kTotal + (512ull << 20)) {
      Fail("needs about 3.5 GiB free in " + fs::temp_directory_path().string());
    }
    return std::make_unique<SourceTree>();
  }();
  return *tree;
}

// Seconds of one `cp -r from to`.
double CopySeconds(const std::string& from, const std::string& to) {
  const auto t0 = Clock::now();
  auto r = fakehttp::RunProgram({"cp", "-r", from, to});
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!r.ok() || r->exit_code != 0) Fail("cp -r: " + (r.ok() ? r->err : r.error().text()));
  return seconds;
}

// The emulator and the core; scan_rate is the local scan rate the
// backend's policy hands out (default 50 per second, at most 200).
std::unique_ptr<Harness> StartWorld(int64_t scan_rate) {
  cloud_emulator::HarnessOptions o;
  o.core_binary = ORVELDRIVE_CORE_BIN;
  o.emulator.control = false;
  o.emulator.policy = {{"local_scan_config", {{"rate_limit_per_second", scan_rate}}}};
  o.wait_limit = std::chrono::minutes(10);
  auto h = Harness::Start(std::move(o));
  if (!h.ok()) Fail(h.error().text());
  return std::move(*h);
}

// Polls read() until it equals want; the seconds since t0 at the first
// look that matched.
template <typename Read>
double WaitForTree(Harness& h, const Tree& want, Clock::time_point t0, Read read, const char* side) {
  base::Result<Tree> got = Tree();
  while (Clock::now() - t0 < kArrivalLimit) {
    got = read();
    if (got.ok() && *got == want) return std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(kPoll);
  }
  std::string diff = got.ok() ? cloud_emulator::DiffTrees(*got, want) : got.error().text();
  if (diff.size() > 4000) diff = diff.substr(0, 4000) + "...";
  std::string log = h.core().Log();
  if (log.size() > 6000) log = "..." + log.substr(log.size() - 6000);
  Fail(std::string("the tree did not arrive ") + side + " in time:\n" + diff + "core log:\n" + log);
}

void Report(benchmark::State& state, double core_total, double cp_total) {
  const SourceTree& src = Source();
  const double n = double(state.iterations());
  state.counters["files/s"] = n * kFiles / core_total;
  state.counters["MB/s"] = n * double(src.bytes) / 1e6 / core_total;
  state.counters["cp_files/s"] = n * kFiles / cp_total;
  state.counters["cp_MB/s"] = n * double(src.bytes) / 1e6 / cp_total;
  state.counters["vs_cp"] = cp_total / core_total;
}

void BM_InitialUpload(benchmark::State& state) {
  const SourceTree& src = Source();
  double core_total = 0, cp_total = 0;
  for (auto _ : state) {
    auto h = StartWorld(state.range(0));
    auto root = h->EnableVolume(kVolume);
    if (!root.ok()) Fail(root.error().text());
    // The reference copy is also the tree the core gets: it is moved into
    // the volume's folder on the same file system, as one would drop it in.
    const std::string staged = h->dir() + "/staged";
    const double cp = CopySeconds(src.top, staged);
    const auto t0 = Clock::now();
    std::error_code ec;
    fs::rename(staged, *root + "/" + kTop, ec);
    if (ec) Fail("move the tree in: " + ec.message());
    const double seconds = WaitForTree(*h, src.shape, t0, [&] { return h->RemoteShape(kVolume); }, "in the store");
    state.SetIterationTime(seconds);
    core_total += seconds;
    cp_total += cp;
    auto stored = h->RemoteTree(kVolume);
    if (!stored.ok() || *stored != src.want) {
      Fail("the store holds other bytes:\n" + (stored.ok() ? cloud_emulator::DiffTrees(*stored, src.want).substr(0, 4000)
                                                            : stored.error().text()));
    }
  }
  Report(state, core_total, cp_total);
}

BENCHMARK(BM_InitialUpload)->ArgName("scan_rate")->Arg(50)->Arg(200)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_InitialDownload(benchmark::State& state) {
  const SourceTree& src = Source();
  double core_total = 0, cp_total = 0;
  for (auto _ : state) {
    auto h = StartWorld(state.range(0));
    // Another device wrote the tree before this one switches sync on.
    for (const std::string& path : src.files) {
      std::ifstream in(src.dir.File(path), std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), {});
      auto w = h->emulator().WriteFile(kVolume, path, std::move(data));
      if (!w.ok()) Fail(w.error().text());
    }
    const std::string copied = h->dir() + "/copied";
    const double cp = CopySeconds(src.top, copied);
    std::error_code ec;
    fs::remove_all(copied, ec);
    if (auto err = h->WaitForReady(kVolume)) Fail(err.text());
    const auto t0 = Clock::now();
    auto root = h->EnableVolume(kVolume);
    if (!root.ok()) Fail(root.error().text());
    const double seconds = WaitForTree(*h, src.shape, t0, [&] { return h->LocalShape(kVolume); }, "in the folder");
    state.SetIterationTime(seconds);
    core_total += seconds;
    cp_total += cp;
    auto local = h->LocalTree(kVolume);
    if (!local.ok() || *local != src.want) {
      Fail("the folder holds other bytes:\n" + (local.ok() ? cloud_emulator::DiffTrees(*local, src.want).substr(0, 4000)
                                                           : local.error().text()));
    }
  }
  Report(state, core_total, cp_total);
}

BENCHMARK(BM_InitialDownload)->ArgName("scan_rate")->Arg(50)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
