// Small pieces shared by the statements of the upload commits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/result.h"
#include "orvel-drive/client/core/syncer/upload.h"
#include "orvel-drive/client/internal/store/dao/pending_upload.h"

namespace orveldrive::syncer::commitsql {

inline constexpr std::string_view kKindDirectory = "directory";
inline constexpr std::string_view kHistorySuccess = "success";
inline constexpr std::string_view kHistoryFailed = "failed";

// The 28 parameters of a full pending_uploads row (dao::BindPendingUpload).
inline constexpr const char* kPendingUploadPlaceholders =
    "?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, "
    "?24, ?25, ?26, ?27, ?28";

inline int64_t DirectoryMarker(std::string_view kind) { return kind == kKindDirectory ? 1 : 0; }

// The result's ETag as stored: absent when empty.
inline std::optional<std::string> EtagOf(const UploadResult& r) {
  if (r.Hash.empty()) return std::nullopt;
  return r.Hash;
}

// The op id and client op id of an intent that a commit turns into another.
struct IDs {
  std::string op_id;
  std::string client_op_id;
};
inline base::Result<IDs> FreshIDs() {
  auto op = base::NewUUIDv4();
  if (!op.ok()) return op.error();
  auto client = base::NewUUIDv4();
  if (!client.ok()) return client.error();
  return IDs{std::move(*op), std::move(*client)};
}

// Inserts a full new intent inside the caller's transaction.
inline base::Error InsertPendingUpload(store::Tx& tx, const model::PendingUpload& row) {
  static const std::string sql = std::string("INSERT INTO pending_uploads(") + dao::kPendingUploadColumns +
                                 ") VALUES (" + kPendingUploadPlaceholders + ")";
  auto st = tx.Prepare(sql);
  if (!st.ok()) return st.error();
  if (base::Error err = dao::BindPendingUpload(*st, row)) return err;
  return st->Run().error();
}

}  // namespace orveldrive::syncer::commitsql
