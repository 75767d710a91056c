// Apply latency profile: for a short window opened by a device command,
// latency histograms of the steps of applying remote changes on one
// volume (whole apply, path lock wait, download, atomic replace, ledger
// commit).
//
// The command handler reads its payload with `DurationFromPayload`, opens
// the window with `Begin`, waits the requested time and calls the returned
// finish for the window's `Summary`. The collector never closes a window by
// itself. Observations outside a window, or for another volume, are
// dropped.
//
// Thread safety: safe for concurrent use; `Observe` takes no lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"

namespace orveldrive::applyprofile {

enum class Stage : uint8_t {
  kApplyTotal = 1,
  kPathLockWait = 2,
  kDownload = 3,
  kAtomicReplace = 4,
  kSqliteCommit = 5,
};
// "apply_total", "path_lock_wait", "download", "atomic_replace",
// "sqlite_commit"; "unknown" otherwise.
std::string_view String(Stage s);

// Upper bounds (ms) of the first 15 histogram bins; bin 16 takes the rest.
inline constexpr std::array<int64_t, 15> kBucketUpperMs = {1,   5,    10,   25,    50,    100,   250,   500,
                                                            1000, 2500, 5000, 10000, 30000, 60000, 300000};

// "apply_profile_<stage>_count", "_sum_ms", "_max_ms", "_p50_ms",
// "_p95_ms", "_p99_ms" for each stage that saw an observation.
using Summary = std::map<std::string, int64_t>;
// Closes the window (if it is still the open one) and returns its summary.
using FinishFunc = std::function<Summary()>;

extern const base::Error ErrUnavailable;        // "apply profile unavailable"
extern const base::Error ErrInvalidDuration;    // "invalid apply profile duration"
extern const base::Error ErrInvalidTarget;      // "invalid target volume"
extern const base::Error ErrExactlyOneTarget;   // "apply profile requires exactly one target volume"
extern const base::Error ErrAlreadyActive;      // "apply profile already active"
extern const base::Error ErrInvalidPayload;     // "invalid apply profile payload"

class Collector {
 public:
  Collector();
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Opens a window for exactly one target volume (repeats allowed) lasting
  // 1 to 60 seconds. The finish may be called from any thread, once.
  base::Result<FinishFunc> Begin(const std::vector<int64_t>& target_volume_ids, base::Duration duration);
  // Records one step of an apply on volume_id (decimal text).
  void Observe(std::string_view volume_id, Stage stage, base::Duration elapsed);

  struct Window;

 private:
  Summary Close(const std::shared_ptr<Window>& w);

  std::atomic<Window*> active_{nullptr};
  // Observe calls in progress; Close waits for them before reading.
  std::atomic<int64_t> observers_{0};
};

// Begin on a missing collector fails with ErrUnavailable; Observe ignores.
base::Result<FinishFunc> Begin(Collector* c, const std::vector<int64_t>& target_volume_ids, base::Duration duration);
void Observe(Collector* c, std::string_view volume_id, Stage stage, base::Duration elapsed);

// Reads {"schema_version": 1, "duration_seconds": 1..60} strictly (no other
// keys, nothing after the object). Any refusal is ErrInvalidPayload.
base::Result<base::Duration> DurationFromPayload(std::string_view raw);

}  // namespace orveldrive::applyprofile
