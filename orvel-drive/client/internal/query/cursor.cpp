/*
 * Turns a listing position into opaque text and reads it back. The encoders fill an ordered JSON
 * object and pass it to Encode; the decoders start with DecodeObject and then take one key at a
 * time through typed getters that tell absent, valid and wrong-typed members apart. History and
 * failure cursors share one encoder and the same position and scope readers, and differ in what
 * they demand of "v". Whatever goes wrong while decoding ends in the same kMalformed error.
 * Nothing is kept between calls.
 */
#include "orvel-drive/client/internal/query/cursor.h"

#include <limits>

#include "base/crypto.h"
#include "base/json.h"
#include "base/sentinel.h"

namespace orveldrive::query {
namespace {

using base::json;
using base::ordered_json;

// Carries no reason for the failure; ListHistory and ListFailures replace it with their own
// parameter text.
const base::Error kMalformed = base::NewSentinel("query: malformed cursor");

// A member read: absent (missing or null), present with the right type, or
// present with another type.
enum class Got { kAbsent, kOk, kBad };

// Writes `out` only on kOk, so for an absent or wrong-typed member the caller's field keeps the
// value it had. The other two getters do the same.
Got GetString(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Got::kAbsent;
  if (!it->is_string()) return Got::kBad;
  out = it->get<std::string>();
  return Got::kOk;
}

Got GetInt(const json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Got::kAbsent;
  // Tested before the general integer case because an unsigned value needs a range check:
  // 9223372036854775808 would turn negative in the cast, so it is kBad.
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Got::kBad;
    out = static_cast<int64_t>(u);
    return Got::kOk;
  }
  // Fractional number types end here, so 1.0 is not taken for 1.
  if (!it->is_number_integer()) return Got::kBad;
  out = it->get<int64_t>();
  return Got::kOk;
}

Got GetBool(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Got::kAbsent;
  if (!it->is_boolean()) return Got::kBad;
  out = it->get<bool>();
  return Got::kOk;
}

base::Result<json> DecodeObject(std::string_view text) {
  if (text.empty()) return kMalformed;
  auto raw = base::Base64URLDecode(text, false);
  if (!raw.ok()) return kMalformed;
  auto v = base::ParseJSON(*raw);
  // The getters look members up by key, so an array, a number or a string at the top level is
  // refused here.
  if (!v.ok() || !v->is_object()) return kMalformed;
  return std::move(*v);
}

std::string Encode(const ordered_json& obj) { return base::Base64URLEncode(base::MarshalJSON(obj), false); }

// The keys shared by both page cursor forms after "s" and "o": "p" and "r"
// together, then the optional "x" and "l".
bool ReadPageScope(const json& obj, PageCursor& c) {
  Got p = GetString(obj, "p", c.Scope.LogicalPath);
  Got r = GetBool(obj, "r", c.Scope.Recursive);
  if (p == Got::kBad || r == Got::kBad) return false;
  // Without "p" the result depends on "r" alone: both absent is the unscoped form, "r" by itself
  // is an error. "x" and "l" are not looked at in that case.
  if (p == Got::kAbsent) return r == Got::kAbsent;
  if (r == Got::kAbsent) return false;
  if (GetBool(obj, "x", c.Scope.Exact) == Got::kBad) return false;
  if (GetString(obj, "l", c.LocalPathKey) == Got::kBad) return false;
  return true;
}

bool ReadSnapshotPosition(const json& obj, PageCursor& c) {
  // The snapshot ID must be a non-empty string; an offset of 0 is accepted, a negative one is not.
  if (GetString(obj, "s", c.SnapshotID) != Got::kOk || c.SnapshotID.empty()) return false;
  return GetInt(obj, "o", c.Offset) == Got::kOk && c.Offset >= 0;
}

}  // namespace

std::string EncodeSyncStatusCursor(const dao::SyncStatusCursor& c) {
  // The ordered object keeps insertion order, so equal cursors give equal text.
  ordered_json obj;
  obj["r"] = c.ConflictRank;
  obj["u"] = c.UpdatedAt;
  obj["v"] = c.VolumeID;
  obj["p"] = c.LogicalPath;
  obj["s"] = c.ScopePath;
  obj["d"] = c.Recursive;
  obj["x"] = c.Exact;
  obj["o"] = c.PathOrder;
  obj["q"] = c.QueryVolume;
  if (!c.LocalPathKey.empty()) obj["l"] = c.LocalPathKey;
  return Encode(obj);
}

base::Result<dao::SyncStatusCursor> DecodeSyncStatusCursor(std::string_view text) {
  BASE_TRY(json obj, DecodeObject(text));
  dao::SyncStatusCursor c;
  int64_t rank = 0;
  // Checked as 64 bits before narrowing to int; otherwise 4294967296 could pass as rank 0.
  if (GetInt(obj, "r", rank) != Got::kOk || (rank != 0 && rank != 1)) return kMalformed;
  c.ConflictRank = static_cast<int>(rank);
  if (GetInt(obj, "u", c.UpdatedAt) != Got::kOk || c.UpdatedAt < 0) return kMalformed;
  if (GetString(obj, "v", c.VolumeID) != Got::kOk || c.VolumeID.empty()) return kMalformed;
  if (GetString(obj, "p", c.LogicalPath) != Got::kOk || c.LogicalPath.empty()) return kMalformed;

  Got s = GetString(obj, "s", c.ScopePath);
  Got d = GetBool(obj, "d", c.Recursive);
  Got o = GetBool(obj, "o", c.PathOrder);
  Got q = GetString(obj, "q", c.QueryVolume);
  Got x = GetBool(obj, "x", c.Exact);
  Got l = GetString(obj, "l", c.LocalPathKey);
  if (s == Got::kBad || d == Got::kBad || o == Got::kBad || q == Got::kBad || x == Got::kBad || l == Got::kBad) {
    return kMalformed;
  }
  // A missing "s" alone marks the legacy form; an empty string counts as present. The encoder
  // writes "s" every time, so a legacy cursor that is encoded again comes out in the full form.
  if (s == Got::kAbsent) {
    if (d != Got::kAbsent || o != Got::kAbsent || q != Got::kAbsent || x != Got::kAbsent) return kMalformed;
    c.Legacy = true;
    c.ScopePath.clear();
    c.Recursive = true;
    c.Exact = false;
    c.PathOrder = false;
    c.QueryVolume = c.VolumeID;
    c.LocalPathKey.clear();
    return c;
  }
  // "x" and "l" may be missing from the full form; the fields then keep their defaults.
  if (d == Got::kAbsent || o == Got::kAbsent || q == Got::kAbsent) return kMalformed;
  return c;
}

std::string EncodePageCursor(const PageCursor& c) {
  ordered_json obj;
  obj["s"] = c.SnapshotID;
  obj["o"] = c.Offset;
  obj["v"] = c.VolumeID;
  obj["p"] = c.Scope.LogicalPath;
  obj["r"] = c.Scope.Recursive;
  obj["x"] = c.Scope.Exact;
  if (!c.LocalPathKey.empty()) obj["l"] = c.LocalPathKey;
  return Encode(obj);
}

base::Result<PageCursor> DecodeHistoryCursor(std::string_view text) {
  BASE_TRY(json obj, DecodeObject(text));
  PageCursor c;
  if (!ReadSnapshotPosition(obj, c)) return kMalformed;
  // Unlike in the status cursor, an empty "v" is accepted: a query over all volumes has an empty
  // volume ID, and EncodePageCursor still writes the key.
  if (GetString(obj, "v", c.VolumeID) != Got::kOk) return kMalformed;
  if (!ReadPageScope(obj, c)) return kMalformed;
  return c;
}

base::Result<PageCursor> DecodeFailureCursor(std::string_view text) {
  BASE_TRY(json obj, DecodeObject(text));
  PageCursor c;
  if (!ReadSnapshotPosition(obj, c)) return kMalformed;
  Got v = GetString(obj, "v", c.VolumeID);
  if (v == Got::kBad) return kMalformed;
  if (v == Got::kAbsent) {
    // contains comes first because operator[] on a mutable object would insert the missing key.
    if (obj.contains("p") && !obj["p"].is_null()) return kMalformed;
    if (obj.contains("r") && !obj["r"].is_null()) return kMalformed;
    return c;
  }
  PageCursor scoped = c;
  if (!ReadPageScope(obj, scoped)) return kMalformed;
  // With "v", the older form without "p" and "r" is not allowed.
  if (!obj.contains("p") || obj["p"].is_null()) return kMalformed;
  return scoped;
}

}  // namespace orveldrive::query
