// The derived sync status of one file, from the facts the ledger holds
// about it: its file index row and its pending upload and apply. Pure.
#pragma once

#include <string>
#include <string_view>

namespace orveldrive::query {

inline constexpr std::string_view kFileStatusUnknown = "unknown";
inline constexpr std::string_view kFileStatusError = "error";
inline constexpr std::string_view kFileStatusBlocked = "blocked";
inline constexpr std::string_view kFileStatusConflicted = "conflicted";
inline constexpr std::string_view kFileStatusWaitingSync = "waiting_sync";
inline constexpr std::string_view kFileStatusSynced = "synced";

struct FileFacts {
  bool Indexed = false;  // the file index has a row for the path
  std::string State;     // that row's state
  bool HasPendingUpload = false;
  std::string PendingUploadState;
  bool HasPendingApply = false;
  bool UploadExhausted = false;  // the pending upload is in state "error"
  bool ApplyExhausted = false;   // the pending apply is in state "error"
  bool HasConflictCopy = false;  // the index row names a conflict copy
};

// The first rule that holds: nothing known "unknown"; an exhausted queue row
// "error"; too large "blocked"; a conflict "conflicted"; local or queued
// work "waiting_sync"; a clean row "synced"; else "unknown".
std::string_view DeriveFile(const FileFacts& f);

}  // namespace orveldrive::query
