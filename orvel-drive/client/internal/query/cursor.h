// Cursors of the status, history and failure listings: base64url (no
// padding) of a small JSON object. Decoding checks the form only; whether
// a cursor fits the query is the service's decision.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "orvel-drive/client/internal/store/dao/file_index.h"

namespace orveldrive::query {

// Keys r, u, v, p, s, d, x, o, q and l (l left out when empty).
std::string EncodeSyncStatusCursor(const dao::SyncStatusCursor& c);
// A cursor without "s" is the legacy form: whole volume, recursive, no path
// order, query volume = its "v".
base::Result<dao::SyncStatusCursor> DecodeSyncStatusCursor(std::string_view text);

// A page of a history or failure snapshot and the scope it was issued for.
struct PageCursor {
  std::string SnapshotID;
  int64_t Offset = 0;
  std::string VolumeID;
  dao::PathScope Scope;
  std::string LocalPathKey;
};

// Keys s, o, v, p, r, x and l (l left out when empty).
std::string EncodePageCursor(const PageCursor& c);
// History: "s", "o" and "v" required; "p" and "r" together or neither.
base::Result<PageCursor> DecodeHistoryCursor(std::string_view text);
// Failures: "s" and "o" required; "v", "p" and "r" together or none.
base::Result<PageCursor> DecodeFailureCursor(std::string_view text);

}  // namespace orveldrive::query
