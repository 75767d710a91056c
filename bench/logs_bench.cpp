// Log lines per second through the redaction step.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/io.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/logs/rotating_writer.h"

namespace logs = orveldrive::logs;

namespace {

class NullWriter final : public base::Writer {
 public:
  base::Error Write(std::string_view p) override {
    benchmark::DoNotOptimize(p.data());
    return {};
  }
};

const std::string kPlain =
    "time=2026-03-14T10:00:00.000+08:00 level=INFO msg=\"[syncer] uploaded path=/docs/report.pdf size=1048576 "
    "volume=vol-42 duration_ms=318\" run_id=0123456789abcdef\n";
const std::string kSecrets =
    "time=2026-03-14T10:00:00.000+08:00 level=WARN msg=\"[backend] GET /v1/objects?token=abc123&x-zorb-date=1 "
    "Authorization: Bearer eyJhbGciOi cookie=a=1; b=2 {\\\"secret\\\": \\\"s3\\\"}\" run_id=0123456789abcdef\n";

void BM_RedactPlainLine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(logs::Redact(kPlain));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RedactPlainLine);

void BM_RedactLineWithSecrets(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(logs::Redact(kSecrets));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RedactLineWithSecrets);

// The whole record path: format, quote, redact, write.
void BM_InfofThroughRedaction(benchmark::State& state) {
  logs::SetOutput(std::make_shared<NullWriter>());
  logs::SetRunID("0123456789abcdef");
  int64_t i = 0;
  for (auto _ : state) {
    logs::Infof("[syncer] uploaded path={} size={} volume={}", "/docs/report.pdf", ++i, "vol-42");
  }
  state.SetItemsProcessed(state.iterations());
  logs::SetOutput(nullptr);
}
BENCHMARK(BM_InfofThroughRedaction)->Threads(1)->Threads(4);

}  // namespace
