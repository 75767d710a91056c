// The machine code and user message of a sync failure, by direction.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "orvel-drive/client/internal/model/model.h"

namespace orveldrive::syncer {

inline constexpr std::string_view kDirectionUpload = "upload";
inline constexpr std::string_view kDirectionDownload = "download";

struct FailureText {
  std::string code;
  std::string message;
  friend bool operator==(const FailureText&, const FailureText&) = default;
};

// Maps the failure code of cause (syncerror::CodeOf) to what the failure
// list shows: disk full, request time-out, cloud storage full, network and
// permission failures keep a code of their own; anything else is
// "download_failed" for the direction "download", else "upload_failed".
FailureText FailurePresentation(const base::Error& cause, std::string_view direction);

// The failure row of a failed history row: its identity, paths and progress,
// its error, state "failed", first failed and updated at now_ms.
model::SyncFailure FailureFromHistory(const model::SyncHistory& h, int64_t now_ms);

}  // namespace orveldrive::syncer
