// Bytes through an OpaqueStream of cat (the raw opaque backend, the
// sandboxed start, the stdio supervisor's tracked streams) next to a bare
// pipe pair through cat spawned with posix_spawn, in the same run. Each
// round pushes 8 MiB in 64 KiB writes from one thread and reads the echo
// on another; the two alternate round by round, so load changes meet both
// alike. Counters: bare_MBps, opaque_MBps and ratio (opaque / bare).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "orvel-daemon/internal/plugin/opaque_stream.h"

// Times two echo paths by passing both through the same Round template, which differs only in the
// write and read callables it is given. Package builds a launchable plugin on disk for the stream
// side, and BareCat holds the child and pipe ends for the other. Each benchmark iteration runs one
// bare round and then one opaque round, adding to separate clocks from which the counters are
// worked out after the loop.
extern char** environ;

namespace {

namespace plugin = orveldaemon::plugin;
using Clock = std::chrono::steady_clock;

// Must stay a multiple of kChunk: 8 MiB is 128 chunks of 64 KiB. The writer in Round sends whole
// chunks only, so another size would send more than the reader counts and leave bytes for the next
// round.
constexpr size_t kRoundBytes = 8 << 20;
constexpr size_t kChunk = 64 << 10;

[[noreturn]] void Fail(const std::string& what) {
  fprintf(stderr, "opaque_stream_bench: %s\n", what.c_str());
  abort();
}

// Writes kRoundBytes through write_fn while read_fn reads them back.
template <class W, class R>
void Round(W write_fn, R read_fn) {
  // Writing needs its own thread because cat echoes as it reads: with nobody draining the echo,
  // the buffers fill and both cat and the writer block.
  std::thread writer([&] {
    std::string chunk(kChunk, 'b');
    for (size_t sent = 0; sent < kRoundBytes; sent += kChunk) write_fn(chunk);
  });
  std::string buf(kChunk, '\0');
  // Short reads are fine, since only the total counts. A read_fn returning 0 would spin here
  // forever, so both callers treat it as failure.
  for (size_t got = 0; got < kRoundBytes;) got += read_fn(buf.data(), buf.size());
  writer.join();
}

// A plugin package whose one server execs cat, in a directory of its own.
struct Package {
  Package() {
    char tmpl[] = "/tmp/orvel-opaque-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    std::string root = dir + "/pkg";
    std::filesystem::create_directories(root + "/bin");
    // The temporary stream closes at the end of the statement, so the script is fully written
    // before chmod. Its exec replaces the shell, leaving no extra process between the pipes.
    std::ofstream(root + "/bin/srv") << "#!/bin/sh\nexec /bin/cat\n";
    chmod((root + "/bin/srv").c_str(), 0755);
    std::ofstream(root + "/plugin.json") << R"({"$schema":")" << plugin::spec::ManifestSchemaURL()
                                         << R"(","name":"bench","version":"1.0"})";
    std::ofstream(root + "/mcp.json") << R"({"$schema":")" << plugin::spec::MCPSchemaURL()
                                      << R"(","mcpServers":{"srv":{"type":"stdio","command":"./bin/srv"}}})";
    auto pkg = plugin::Load(root);
    if (!pkg.ok()) Fail(pkg.error().text());
    auto o = plugin::OfficialStdioPrepareOptionsWithHostEnv("srv", dir + "/data", plugin::FSMode::kWorkspaceWrite,
                                                            {"PATH=/usr/bin:/bin"});
    o.scratch_root = dir + "/scratch";
    auto l = pkg->PrepareStdio(o);
    if (!l.ok()) Fail(l.error().text());
    launch = *l;
  }
  ~Package() { std::filesystem::remove_all(dir); }
  std::string dir;
  plugin::StdioLaunch launch;
};

// cat between two pipes, spawned directly.
struct BareCat {
  BareCat() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) Fail("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // If the child kept the write end of its own input, cat would never see end of file and the
    // destructor's waitpid would hang.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    char arg0[] = "/bin/cat";
    char* argv[] = {arg0, nullptr};
    if (posix_spawn(&pid, "/bin/cat", &fa, nullptr, argv, environ) != 0) Fail("posix_spawn");
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to = in[1];
    from = out[0];
  }
  ~BareCat() {
    // Closing the input first is what makes cat exit; waiting before that would block.
    close(to);
    close(from);
    waitpid(pid, nullptr, 0);
  }
  pid_t pid = -1;
  int to = -1, from = -1;
};

void BM_OpaqueStreamVsBarePipe(benchmark::State& state) {
  const auto bg = base::Context::Background();
  // Declared first, so the package directory is removed only after the stream and manager objects
  // are destroyed.
  Package pkg;
  auto backend = plugin::RawOpaqueStdioBackend::New({});
  auto quota = plugin::InstanceQuota::New(0);
  auto m = plugin::OpaqueStreamManager::New({.backend = *backend, .quota = *quota});
  if (!m.ok()) Fail(m.error().text());
  auto stream = (*m)->Open(bg, "bench", pkg.launch, {});
  if (!stream.ok()) {
    state.SkipWithError(stream.error().text().c_str());
    return;
  }
  BareCat bare;
  Clock::duration bare_t{}, opaque_t{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    Round(
        [&](const std::string& chunk) {
          // A pipe write may take only part of the chunk, so it resumes at off.
          for (size_t off = 0; off < chunk.size();) {
            ssize_t n = write(bare.to, chunk.data() + off, chunk.size() - off);
            if (n <= 0) Fail("bare write");
            off += static_cast<size_t>(n);
          }
        },
        [&](char* p, size_t len) {
          ssize_t n = read(bare.from, p, len);
          if (n <= 0) Fail("bare read");
          return static_cast<size_t>(n);
        });
    auto t1 = Clock::now();
    Round(
        [&](const std::string& chunk) {
          if (stream->Stdin()->Write(chunk).err) Fail("stream write");
          stream->Touch();
        },
        [&](char* p, size_t len) {
          auto r = stream->Stdout()->Read(p, len);
          if (r.n == 0) Fail("stream read: " + r.err.text());
          stream->Touch();
          return r.n;
        });
    auto t2 = Clock::now();
    bare_t += t1 - t0;
    opaque_t += t2 - t1;
  }
  // Divided by 1 << 20, so the rates are MiB per second: 100 iterations move 800 MiB each way.
  double mib = static_cast<double>(kRoundBytes) * static_cast<double>(state.iterations()) / (1 << 20);
  state.counters["bare_MBps"] = mib / std::chrono::duration<double>(bare_t).count();
  state.counters["opaque_MBps"] = mib / std::chrono::duration<double>(opaque_t).count();
  // Both sides move equal bytes, so inverted times give the throughput ratio: 2 s bare against 4 s
  // opaque is 0.5.
  state.counters["ratio"] = std::chrono::duration<double>(bare_t) / std::chrono::duration<double>(opaque_t);
  // The stream's cat still has its input open, so it is aborted before the wait.
  stream->Abort();
  (void)stream->Wait(bg);
  (void)(*m)->Close(bg);
}
BENCHMARK(BM_OpaqueStreamVsBarePipe)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
