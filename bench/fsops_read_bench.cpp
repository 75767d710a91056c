// The file command Read of the last lines of a 200 MiB text file (the
// streamed way: every chunk read, its line feeds counted) against `wc -l`
// of the same file, timed in the same iteration with the file in the page
// cache.
//
// Counters:
//   read_s, wc_s        seconds of each, summed over the iterations;
//   throughput_vs_wc    wc's time over Read's (1.0: as fast; above: faster).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "orvel-daemon/internal/fsops/fsops.h"

namespace {

using Steady = std::chrono::steady_clock;
namespace fsops = orveldaemon::fsops;

constexpr int64_t kFileSize = fsops::kDefaultMaxFileBytes;

[[noreturn]] void Die(const std::string& what) {
  fprintf(stderr, "%s\n", what.c_str());
  abort();
}

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

std::string FirstWord(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) Die("popen " + cmd);
  char buf[128] = {};
  std::string out = fgets(buf, sizeof buf, p) ? std::string(buf) : "";
  ::pclose(p);
  return out.substr(0, out.find(' '));
}

// Lines of 1 to 120 characters, as source code and logs have.
void WriteTextFile(const std::string& path) {
  std::string block;
  unsigned x = 12345;
  while (block.size() < (8 << 20)) {
    x = x * 1103515245 + 12345;
    block.append(1 + (x >> 16) % 120, static_cast<char>('a' + (x >> 8) % 26));
    block += '\n';
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Die("create " + path);
  for (int64_t written = 0; written < kFileSize;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(block.size()), kFileSize - written));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) Die("write " + path);
    written += static_cast<int64_t>(n);
  }
  ::close(fd);
}

void BM_ReadLastLinesVsWc(benchmark::State& state) {
  std::string dir = (std::filesystem::temp_directory_path() / "orvel-fsops-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) Die("mkdtemp");
  const std::string file = dir + "/big.txt";
  WriteTextFile(file);
  fsops::Commands commands(orveldaemon::pathguard::Resolver{"/", "/"}, [file] { return std::vector<std::string>{file}; });
  const std::string wc = "wc -l " + file;
  const int64_t lines = std::stoll(FirstWord(wc));  // also warms the page cache
  double read_s = 0, wc_s = 0;
  for (auto _ : state) {
    auto t0 = Steady::now();
    FirstWord(wc);
    auto t1 = Steady::now();
    auto r = commands.Read(base::Context::Background(), fsops::ReadRequest{file, lines - 9, 10, ""});
    auto t2 = Steady::now();
    if (r.err_code != 0 || r.total_line != lines + 1) {
      Die("read: " + r.err_msg + " total " + std::to_string(r.total_line));
    }
    wc_s += Seconds(t1 - t0);
    read_s += Seconds(t2 - t1);
  }
  state.counters["read_s"] = read_s;
  state.counters["wc_s"] = wc_s;
  state.counters["throughput_vs_wc"] = wc_s / read_s;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReadLastLinesVsWc)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

