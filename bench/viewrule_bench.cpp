// The listing overlay of one volume: ApplyOverlay of 1,000 physical
// entries on an engine with 100 rules and 10,000 node attributes, against
// matching the same entries' paths with the same rules' globs alone
// (pathrule::Match of each rule's pattern against each path), timed in the
// same iteration.
//
// Counters:
//   overlay_s, globs_s      seconds of each, summed over the iterations;
//   overlay_vs_globs        the overlay's rate over the glob loop's
//                           (globs_s / overlay_s; 1.0: as fast).

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "orvel-drive/pkg/pathrule/pathrule.h"
#include "orvel-drive/pkg/viewrule/viewrule.h"

namespace {

using namespace orveldrive;
using Steady = std::chrono::steady_clock;

// Builds a fixed set of rules, node attributes and entries, then times the engine's overlay and a
// plain glob loop on them, one after the other in each iteration. The builders derive their data
// from loop indexes alone, so each run sees the same input. Their number ranges overlap only in
// part, which gives both hits and misses. The engine is constructed before the loop, so its setup
// is in neither total.
std::vector<viewrule::ViewRule> Rules() {
  std::vector<viewrule::ViewRule> rules;
  for (int i = 0; i < 100; ++i) {
    viewrule::ViewRule r;
    r.Enabled = true;
    // Since 7 and 5 share no factor, each of the five rule shapes occurs at each priority from 0
    // to 6. Rules 0 and 35 agree in both.
    r.Priority = i % 7;
    const std::string n = std::to_string(i);
    switch (i % 5) {
      case 0:
        r.Type = viewrule::kRulePrefixRewrite;
        r.Action.From = "space" + n;
        r.Action.To = "store/space" + n;
        r.Match.LogicalPath = "space" + n + "/**";
        break;
      case 1:
        r.Type = viewrule::kRuleReadonly;
        r.Match.LogicalPath = "team" + n + "/**/archive/**";
        break;
      case 2:
        r.Type = viewrule::kRuleHide;
        r.Match.LogicalPath = "**/cache" + n + "/*.tmp";
        break;
      case 3:
        r.Type = viewrule::kRuleHide;
        // Entries makes no path with a "build" or "locked" part, so this shape and the next cost
        // matching time without a hit.
        r.Match.LogicalPath = "proj*/build" + n + "/**";
        break;
      default:
        r.Type = viewrule::kRuleReadonly;
        r.Match.LogicalPath = "**/locked" + n + "*";
        break;
    }
    rules.push_back(std::move(r));
  }
  return rules;
}

std::shared_ptr<const viewrule::NodeAttributes> Attributes() {
  auto attrs = std::make_shared<viewrule::NodeAttributes>();
  for (int i = 0; i < 10'000; ++i) {
    auto& node = (*attrs)["projects/p" + std::to_string(i % 100) + "/doc" + std::to_string(i) + ".md"];
    // Every third node gets "2" and the others "L1", so both spellings of the value occur.
    node["classification_override"] = i % 3 ? "L1" : "2";
    if (i % 97 == 0) node["readonly"] = "true";
    if (i % 499 == 0) node["git_dir"] = "{}";
  }
  return attrs;
}

std::vector<viewrule::Entry> Entries() {
  std::vector<viewrule::Entry> out;
  for (int i = 0; i < 1000; ++i) {
    viewrule::Entry e;
    switch (i % 4) {
      case 0:
        // Few of these paths have a node in Attributes, where document n lies in directory n %
        // 100. Entry 100 gives "projects/p0/doc700.md", which exists there; entry 4 gives
        // "projects/p4/doc28.md", but node 28 lies in p28.
        e.Path = "projects/p" + std::to_string(i % 100) + "/doc" + std::to_string(i * 7) + ".md";
        break;
      case 1:
        // The space numbers are multiples of 5, like those of the rewrite rules: entry 1 lies in
        // "store/space5", the target of rule 5.
        e.Path = "store/space" + std::to_string((i % 20) * 5) + "/notes/2026/file" + std::to_string(i) + ".txt";
        break;
      case 2:
        e.Path = "team" + std::to_string(i % 100) + "/q/archive/r" + std::to_string(i) + ".pdf";
        break;
      default:
        e.Path = "src/module" + std::to_string(i % 13) + "/sub/cache" + std::to_string(i % 100) + "/x.tmp";
        break;
    }
    e.Type = viewrule::kEntryFile;
    e.Size = i;
    e.ETag = "etag" + std::to_string(i);
    out.push_back(std::move(e));
  }
  return out;
}

void BM_ApplyOverlayVsGlobs(benchmark::State& state) {
  const auto rules = Rules();
  const viewrule::Engine engine(rules, Attributes());
  const auto entries = Entries();
  double overlay_s = 0, globs_s = 0;
  for (auto _ : state) {
    auto t0 = Steady::now();
    auto out = engine.ApplyOverlay(entries);
    auto t1 = Steady::now();
    size_t matched = 0;
    for (const auto& e : entries) {
      // Every pattern meets every path with no early exit, so an iteration makes 100,000 calls.
      for (const auto& r : rules) matched += pathrule::Match(r.Match.LogicalPath, e.Path);
    }
    auto t2 = Steady::now();
    // Keeps the compiler from dropping either computation; it stands after t2, so it adds to
    // neither time.
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(matched);
    overlay_s += std::chrono::duration<double>(t1 - t0).count();
    globs_s += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["overlay_s"] = overlay_s;
  state.counters["globs_s"] = globs_s;
  // Both sides handle the same entries, so the ratio of rates is the inverse ratio of times: 2 s
  // of overlay against 1 s of globs gives 0.5.
  state.counters["overlay_vs_globs"] = globs_s / overlay_s;
  // The 1000 is the number of entries Entries returns and must change with it.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
}
BENCHMARK(BM_ApplyOverlayVsGlobs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
