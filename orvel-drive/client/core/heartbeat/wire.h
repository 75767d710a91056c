// The heartbeat's wire format: the request the drive core sends to
// POST /v1/drive/volumes/client/heartbeat and the answer it reads back.
//
// Requests carry "Quon-Js-Conv: str", so every 64-bit quantity is written
// as a JSON string of decimal digits and every 32-bit one as a number;
// keys go in a fixed order. In answers, 64-bit quantities are read as a
// number or a decimal string (null and "" count as absent), every other
// policy field is optional, and unknown keys are ignored.
//
// The server's policy is assembled over `runtimepolicy::Default()`, not
// over the policy in force, and is not yet normalised: range checks are the
// policy store's (`Store::ApplyServer`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "orvel-drive/client/core/devicecommand/devicecommand.h"
#include "orvel-drive/client/core/runtimepolicy/runtimepolicy.h"

namespace orveldrive::heartbeat {

inline constexpr std::string_view kHeartbeatPath = "/v1/drive/volumes/client/heartbeat";

// Runtime totals ("stats").
struct RuntimeStats {
  int32_t VolumeCount = 0;
  int32_t ActiveVolumeCount = 0;
  int32_t PausedVolumeCount = 0;
  int64_t PendingScanCount = 0;
  int64_t PendingUploadCount = 0;
  int64_t PendingApplyCount = 0;
  int64_t FileTooLargeCount = 0;
  int64_t ErrorFileCount = 0;
  int32_t UploadInflight = 0;
  int32_t UploadWaiting = 0;
  int32_t DownloadInflight = 0;
  int32_t DownloadWaiting = 0;
  int32_t TreeScanInflight = 0;
  int32_t TreeScanWaiting = 0;
  int32_t UploadConcurrencyLimit = 0;
  int32_t DownloadConcurrencyLimit = 0;
  int32_t TreeScanConcurrencyLimit = 0;
  bool DeviceSyncEnabled = false;
};

// Per-volume diagnostic details; empty members are left out.
struct VolumeDiagnostic {
  std::string LastFailureCode;
  std::string LastFailureStage;
  int64_t LastFailureAtMs = 0;
  int64_t FailureSinceAtMs = 0;
  int64_t NewErrorFileCount = 0;
  int64_t LastProgressAtMs = 0;
  std::string LastProgressKind;
  std::string RetryState;
  std::string WorkerExitCode;
  std::string WorkerExitStage;
  int64_t WorkerExitedAtMs = 0;
};

// Volume states of "state".
enum class VolumeState : int32_t { kUnknown = 0, kRunning = 1, kPaused = 2, kStopped = 3, kError = 4 };

struct VolumeStats {
  int64_t VolumeID = 0;
  VolumeState State = VolumeState::kUnknown;
  int64_t PendingScanCount = 0;
  int64_t PendingUploadCount = 0;
  int64_t PendingApplyCount = 0;
  int64_t FileTooLargeCount = 0;
  int64_t ErrorFileCount = 0;
  int64_t StuckChangeCount = 0;
  // With a reason code the stage and the age are written too.
  std::string ReasonCode;
  std::string BlockedStage;
  int64_t OldestPendingAgeSeconds = 0;
  std::optional<VolumeDiagnostic> Diagnostic;
  std::optional<base::ordered_json> SyncWorkMetrics;  // the volume's sync-work window
};

struct VolumeStatsCoverage {
  int32_t VolumeStatsLimit = 0;
  int32_t OmittedVolumeCount = 0;
  int32_t OmittedUnhealthyVolumeCount = 0;
  int64_t OmittedErrorFileCount = 0;
};

struct StuckChange {
  std::string VolumeID;
  int64_t Seq = 0;
  std::string ObjectKey;
  int32_t EventType = 0;
  std::string ErrorCode;
  int64_t FirstSeenAtMs = 0;
};

struct Request {
  std::string DeviceID;
  std::string ClientVersion;
  int64_t StartedAtMs = 0;
  int64_t ReportedAtMs = 0;
  RuntimeStats Stats;
  runtimepolicy::Policy EffectivePolicy;
  int64_t UserID = 0;     // left out when 0
  int64_t AccountID = 0;  // always written
  std::vector<VolumeStats> Volumes;  // null on the wire when empty
  bool VolumeStatsTruncated = false;
  VolumeStatsCoverage Coverage;
  std::string SyncRootStatus;
  std::string SyncRootErrorCode;
  int32_t AffectedVolumeCount = 0;
  std::vector<StuckChange> StuckChanges;  // at most 100
  bool StuckChangesTruncated = false;
  std::string BootID;
  // Observability windows, already in their wire form.
  std::optional<base::ordered_json> RequestMetrics;
  std::optional<base::ordered_json> ProcessResourceWindow;
  std::optional<base::ordered_json> SQLiteMetrics;
  std::vector<devicecommand::Result> CommandResults;  // at most 20
};

// The request body.
std::string EncodeRequest(const Request& r);
// The "effective_policy" object of p.
base::ordered_json PolicyJSON(const runtimepolicy::Policy& p);

// v as a 32-bit count: "heartbeat <field> out of int32 range: <v>" unless
// 0 <= v <= 2147483647.
base::Result<int32_t> CheckedInt32(int64_t v, std::string_view field);

// What an answer holds beside its envelope.
struct Answer {
  runtimepolicy::Policy Policy;
  std::vector<devicecommand::Command> Commands;
};

// The failure classes of DecodeAnswer, in the order they are checked.
enum class AnswerFault { kNone, kDecode, kBusiness, kIncomplete };

struct DecodedAnswer {
  AnswerFault fault = AnswerFault::kNone;
  base::Error error;   // the call's failure text, with log_id's suffix
  int32_t code = 0;    // the business code that failed
  Answer answer;
};

// Decodes an answer body and assembles its policy; warnings of invalid
// optional blocks and the fallback line are logged with log_id's suffix.
DecodedAnswer DecodeAnswer(std::string_view body, std::string_view log_id);

// The sampling record of a response's "diagnostic_sampling" block (null:
// none). Errors: "missing or invalid expiry/interval", "too many target
// volumes: <n>", "invalid target volume at index <i>", "duplicate target
// volume".
base::Result<runtimepolicy::DiagnosticSamplingConfig> DiagnosticSamplingFromResponse(const base::ordered_json* block);

}  // namespace orveldrive::heartbeat
