// Log events through the host sink of libkivo_net (an info event with five
// fields, formatted and handed to a host log function that copies it), next
// to the reference: fmt formatting the same text and the same copy.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "kivo_net/ffi/log.h"

namespace {

using kivo_net::ffi::Field;
using kivo_net::ffi::Level;

thread_local std::string t_copy;

void HostLog(const char* level, const char* message) {
  t_copy.assign(level);
  t_copy.append(message);
}

void InstallHostSink() {
  static bool once = [] {
    std::vector<std::unique_ptr<kivo_net::ffi::Sink>> sinks;
    sinks.push_back(std::make_unique<kivo_net::ffi::HostSink>());
    kivo_net::ffi::InstallDefaultSinks(std::move(sinks));
    kivo_net::ffi::HostLogger().Set(&HostLog);
    return true;
  }();
  (void)once;
}

const std::string kUrl = "https://api.example.com/v1/files/9f86d081884c7d65?part=3";

void BM_HostSinkEvent(benchmark::State& state) {
  InstallHostSink();
  int64_t n = 0;
  for (auto _ : state) {
    kivo_net::ffi::Log(Level::kInfo, "kivo_net::fetch", "request done",
                       {Field::Str("url", kUrl), Field::Int("status", 200), Field::Bool("ok", true),
                        Field::Int("bytes", 4096 + (n++ & 7)), Field::Display("method", "GET")});
    benchmark::DoNotOptimize(t_copy.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostSinkEvent);

// Reference: the same text formatted by fmt and copied the same way.
void BM_FmtFormatAndCopy(benchmark::State& state) {
  int64_t n = 0;
  for (auto _ : state) {
    std::string msg = fmt::format("request done url=\"{}\" status={} ok={} bytes={} method={}", kUrl, 200, true,
                                  4096 + (n++ & 7), "GET");
    std::string level = "INFO";
    HostLog(level.c_str(), msg.c_str());
    benchmark::DoNotOptimize(t_copy.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FmtFormatAndCopy);

}  // namespace
