// The request metric vocabulary of the backend proxy: one `Record` per
// request of the logical object service or the S3-compatible front, with
// the object-storage calls (`ZORBCall`) it made, and `LifecycleEvent`s of
// the proxy's own steps. A `Sink` takes finished records; a `Sender`
// carries batches to the backend (the backend API client is one).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace orveldrive::metricreporter {

enum class Environment : int32_t { kDesktop = 1, kCloud = 2 };
enum class Protocol : int32_t { kS3 = 1, kLocal = 3 };

enum class LifecycleStage : int32_t {
  kProxyStart = 1,         // end of the proxy's construction
  kListVolumes = 2,        // listing the user's volumes failed
  kMountVolume = 3,        // mounting one volume failed (carries its id)
  kRefreshCredential = 4,  // refreshing the user-level credential failed
  kGitBinding = 5,         // git binding reconcile failures and state changes
};

// One object-storage call of a request.
struct ZORBCall {
  std::string InterfaceName;
  std::string Method;
  std::optional<int64_t> VolumeID;
  int64_t StartedAtMs = 0;
  int64_t FinishedAtMs = 0;
  bool Success = false;
  std::optional<int32_t> StatusCode;
  std::string ErrorType;
  std::optional<int64_t> RequestBytes;
  std::optional<int64_t> ResponseBytes;
  uint64_t sequence = 0;  // given by the span; never sent
};

// One request.
struct Record {
  metricreporter::Environment Environment = metricreporter::Environment::kDesktop;
  metricreporter::Protocol Protocol = metricreporter::Protocol::kLocal;
  std::string InterfaceName;
  std::string Method;  // "LOCAL" for the object service
  std::optional<int64_t> UserID;
  std::optional<int64_t> AccountID;
  std::optional<std::string> DeviceID;
  std::optional<int64_t> VolumeID;
  std::optional<int64_t> SourceVolumeID;
  int64_t StartedAtMs = 0;
  int64_t FinishedAtMs = 0;
  bool Success = false;
  std::optional<int32_t> StatusCode;
  std::string ErrorType;  // "none" on success
  std::optional<int64_t> RequestBytes;
  std::optional<int64_t> ResponseBytes;
  std::vector<ZORBCall> ZORBCalls;  // in sequence order
};

struct LifecycleEvent {
  metricreporter::Environment Environment = metricreporter::Environment::kDesktop;
  LifecycleStage Stage = LifecycleStage::kProxyStart;
  std::optional<int64_t> UserID;
  std::optional<int64_t> AccountID;
  std::optional<std::string> DeviceID;
  std::optional<int64_t> VolumeID;
  int64_t StartedAtMs = 0;
  int64_t FinishedAtMs = 0;
  bool Success = false;
  std::string ErrorCode;                    // from ClassifyLifecycleError
  std::optional<std::string> ErrorMessage;  // from SanitizeLifecycleErrorMessage
};

// The backend's answer to one batch; the reporter does not read it.
struct ReportResult {
  int32_t AcceptedCount = 0;
  int32_t InvalidCount = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Report(const Record& record) = 0;
};

class Sender {
 public:
  virtual ~Sender() = default;
  virtual base::Result<ReportResult> ReportProxyMetrics(const base::Context& ctx, const std::vector<Record>& records,
                                                        const std::vector<LifecycleEvent>& events, int64_t dropped,
                                                        int64_t lifecycle_dropped,
                                                        int64_t change_log_event_time_fallback) = 0;
};

// Wrapped into the proxy core's mount errors so that
// ClassifyLifecycleError can find them.
extern const base::Error ErrDuplicateMountPath;  // "duplicate mount path"
extern const base::Error ErrInvalidVolumeRoute;  // "invalid volume route"
extern const base::Error ErrResolverBootstrap;   // "resolver bootstrap"

// The lifecycle error code of err at stage: "none" without an error, else
// the first rule that holds (the stage, then the sentinels in the chain).
std::string ClassifyLifecycleError(LifecycleStage stage, const base::Error& err);

// Text fit for the backend: redacted as log lines are, Latin-1 control
// characters blanked, invalid UTF-8 as U+FFFD, cut to at most 1024 bytes
// on a character boundary, then trimmed of white space.
std::string SanitizeLifecycleErrorMessage(std::string_view text);

}  // namespace orveldrive::metricreporter
