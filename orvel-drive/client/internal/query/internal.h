// Shared pieces of the query service's implementation files.
#pragma once

#include <string_view>

#include "base/error.h"

namespace orveldrive::query::internal {

// A problem with the caller's parameters (answered -32602 with the text).
base::Error ParamErr(std::string_view text);

// These texts reach the client word for word as the error message. The endpoint test compares some
// of them byte for byte, so a new wording changes what clients see.
inline constexpr std::string_view kLocalPathCombined = "localPath cannot be combined with volumeId or logicalPath";
inline constexpr std::string_view kVolumeRequired = "volumeId is required when logicalPath is specified";
inline constexpr std::string_view kLocalPathNotAbsolute = "localPath must be an absolute path";
inline constexpr std::string_view kLocalPathAmbiguous = "localPath matches multiple synced volumes";
inline constexpr std::string_view kLocalPathOutside = "localPath is outside synced volumes";
inline constexpr std::string_view kLocalPathReserved = "localPath is inside Core reserved directory";
inline constexpr std::string_view kLogicalPathNotRelative = "logicalPath must be volume-relative";
inline constexpr std::string_view kLogicalPathNotNormalized = "logicalPath is not normalized";
// Status cursors have no "expired" text: they hold a row position (rank, time, volume and path)
// and name no snapshot that could be gone.
inline constexpr std::string_view kInvalidSyncStatusCursor = "invalid sync status cursor";
inline constexpr std::string_view kSyncStatusCursorMismatch = "sync status cursor does not match query scope";
inline constexpr std::string_view kInvalidHistoryCursor = "invalid history cursor";
// Given when either the scope lookup or the page read does not find the snapshot.
inline constexpr std::string_view kHistoryCursorExpired = "history cursor expired";
// The snapshot still exists, but MatchesRecorded refused it for the scope of the present query.
inline constexpr std::string_view kHistoryCursorMismatch = "history cursor does not match query scope";
inline constexpr std::string_view kInvalidFailureCursor = "invalid sync failure cursor";
inline constexpr std::string_view kFailureCursorExpired = "sync failure cursor expired";
inline constexpr std::string_view kFailureCursorMismatch = "sync failure cursor does not match query scope";

}  // namespace orveldrive::query::internal
