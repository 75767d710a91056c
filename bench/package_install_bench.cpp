// Installing a 10,000-file ZIP package from the HTTPS fixture into a plugin
// release directory that already holds an earlier install of it, against
// `curl -so` of the same URL followed by `unzip -qo` into a directory of
// the same kind, timed in the same iteration.
//
// Counters:
//   install_s, reference_s   seconds of each, summed over the iterations;
//   speed_vs_curl_unzip      the reference's time over the installer's
//                            (1.0: as fast; 0.4: the floor we hold to).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "orvel-daemon/internal/packageinstall/packageinstall.h"
#include "orvel-drive/client/internal/httpclient/httpclient.h"
#include "testing/fakehttp/process.h"
#include "testing/https_fixture/fixture.h"

namespace {

using Steady = std::chrono::steady_clock;
namespace stdfs = std::filesystem;
namespace pi = orveldaemon::packageinstall;

constexpr int kDirs = 100;
constexpr int kFilesPerDir = 100;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "package install bench: %s\n", what.c_str());
  std::abort();
}

void Run(const std::vector<std::string>& argv) {
  auto r = fakehttp::RunProgram(argv);
  if (!r.ok()) Die(r.error().text());
  if (r->exit_code != 0) Die(argv[0] + ": " + r->err);
}

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_InstallVsCurlUnzip(benchmark::State& state) {
  auto fixture = https_fixture::Fixture::Start();
  if (!fixture.ok()) Die(fixture.error().text());
  std::string home = (stdfs::temp_directory_path() / "package-install-bench-XXXXXX").string();
  if (::mkdtemp(home.data()) == nullptr) Die("mkdtemp");

  // Files of 200 bytes to 4 KiB, as a plugin's scripts and assets.
  const std::string src = home + "/src/pkg";
  unsigned x = 7;
  for (int d = 0; d < kDirs; ++d) {
    stdfs::create_directories(src + "/d" + std::to_string(d));
    for (int f = 0; f < kFilesPerDir; ++f) {
      x = x * 1103515245 + 12345;
      std::string data(200 + (x >> 8) % 3900, static_cast<char>('a' + (x >> 4) % 26));
      std::ofstream(src + "/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt", std::ios::binary) << data;
    }
  }
  const std::string zip = (*fixture)->dir() + "/pkg.zip";
  Run({"/bin/sh", "-c", "cd \"$0\" && zip -qr \"$1\" .", home + "/src", zip});
  if (base::Error err = (*fixture)->Route("/pkg.zip", {{"file", "pkg.zip"}})) Die(err.text());
  const std::string url = (*fixture)->Url("/pkg.zip");

  orveldrive::httpclient::Options o;
  o.timeout = base::Duration::zero();
  o.ca_file = (*fixture)->certs().ca_file;
  pi::Config cfg;
  cfg.home_dir = home;
  cfg.http_client = std::make_shared<orveldrive::httpclient::Client>(o);
  pi::Installer installer(cfg);
  const std::string target = home + "/Orvel/.Plugins/bench/releases/1";
  const std::string reference = home + "/Orvel/.Plugins/bench/releases/ref";
  const std::string download = home + "/ref.zip";
  stdfs::create_directories(reference);
  const std::string script = "curl -so \"$1\" --cacert \"$2\" \"$3\" && unzip -qo \"$1\" -d \"$0\"";

  double install_s = 0, reference_s = 0;
  for (auto _ : state) {
    auto t0 = Steady::now();
    Run({"/bin/sh", "-c", script, reference, download, o.ca_file, url});
    auto t1 = Steady::now();
    auto r = installer.Install(base::Context::Background(), {url, target, {}});
    auto t2 = Steady::now();
    if (!r.ok()) Die(r.error().text());
    reference_s += Seconds(t1 - t0);
    install_s += Seconds(t2 - t1);
  }
  if (!stdfs::exists(target + "/d99/f99.txt") || !stdfs::exists(reference + "/pkg/d99/f99.txt")) {
    Die("the package did not land");
  }
  state.counters["install_s"] = install_s;
  state.counters["reference_s"] = reference_s;
  state.counters["speed_vs_curl_unzip"] = install_s > 0 ? reference_s / install_s : 0;
  std::error_code ec;
  stdfs::remove_all(home, ec);
}
BENCHMARK(BM_InstallVsCurlUnzip)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
