// The drive.* methods: parameter decoding and checks in their fixed order,
// one service call each, and the JSON form of every result record.
#include <charconv>

#include "base/json.h"
#include "base/text.h"
#include "orvel-drive/client/core/rpc/method_table.h"

namespace orveldrive::rpc {
namespace {

using base::ordered_json;

// ---- JSON forms ------------------------------------------------------------

void PutIfNotEmpty(ordered_json& j, const char* key, const std::string& v) {
  // The key is left out altogether instead of being written as "", so a reader has to treat a
  // missing member as empty.
  if (!v.empty()) j[key] = v;
}

template <class T, class Fn>
ordered_json List(const std::vector<T>& items, Fn&& fn) {
  // Starting from an explicit array makes an empty vector come out as []; a default-constructed
  // value would come out as null.
  ordered_json arr = ordered_json::array();
  for (const auto& it : items) arr.push_back(fn(it));
  return arr;
}

ordered_json ToJSON(const VolumeStatusResult& r) {
  ordered_json j;
  j["volumeId"] = r.VolumeID;
  j["status"] = r.Status;
  j["pendingUploads"] = r.PendingUploads;
  j["pendingApplies"] = r.PendingApplies;
  return j;
}

ordered_json ToJSON(const FileSyncStatusItem& r) {
  ordered_json j;
  j["logicalPath"] = r.LogicalPath;
  j["status"] = r.Status;
  return j;
}

// Shared by the history and the failure listing, so both write these members with the same names
// and in the same order. ordered_json keeps insertion order, which makes the order of these
// statements the order on the wire; the failure form appends its two flags after them.
void PutHistoryMembers(ordered_json& j, const HistoryItem& r) {
  j["historyId"] = r.HistoryID;
  j["volumeId"] = r.VolumeID;
  j["logicalPath"] = r.LogicalPath;
  PutIfNotEmpty(j, "fromLogicalPath", r.FromLogicalPath);
  j["displayPath"] = r.DisplayPath;
  j["kind"] = r.Kind;
  j["operation"] = r.Operation;
  j["direction"] = r.Direction;
  j["status"] = r.Status;
  j["bytesTotal"] = r.BytesTotal;
  j["bytesDone"] = r.BytesDone;
  PutIfNotEmpty(j, "errorCode", r.ErrorCode);
  PutIfNotEmpty(j, "errorMessage", r.ErrorMessage);
  j["startedAtMs"] = r.StartedAtMs;
  // Zero is the field's default and stands for no finish time, so the key is dropped and a reader
  // never meets 0 as a timestamp.
  if (r.FinishedAtMs != 0) j["finishedAtMs"] = r.FinishedAtMs;
  j["updatedAtMs"] = r.UpdatedAtMs;
}

ordered_json ToJSON(const HistoryResult& r) {
  ordered_json j;
  j["items"] = List(r.Items, [](const HistoryItem& it) {
    ordered_json o;
    PutHistoryMembers(o, it);
    return o;
  });
  ordered_json counts;
  counts["queued"] = r.StatusCounts.Queued;
  counts["syncing"] = r.StatusCounts.Syncing;
  counts["success"] = r.StatusCounts.Success;
  counts["failed"] = r.StatusCounts.Failed;
  j["statusCounts"] = std::move(counts);
  PutIfNotEmpty(j, "nextCursor", r.NextCursor);
  return j;
}

ordered_json ToJSON(const FailureResult& r) {
  ordered_json j;
  j["items"] = List(r.Items, [](const FailureItem& it) {
    ordered_json o;
    PutHistoryMembers(o, it);
    o["retryable"] = it.Retryable;
    o["retrying"] = it.Retrying;
    return o;
  });
  j["totalCount"] = r.TotalCount;
  PutIfNotEmpty(j, "nextCursor", r.NextCursor);
  return j;
}

ordered_json ToJSON(const SyncStatusResult& r) {
  ordered_json j;
  PutIfNotEmpty(j, "volumeStatus", r.VolumeStatus);
  PutIfNotEmpty(j, "rootStatus", r.RootStatus);
  PutIfNotEmpty(j, "errorCode", r.ErrorCode);
  PutIfNotEmpty(j, "errorMessage", r.ErrorMessage);
  if (r.Items) {
    j["items"] = List(*r.Items, [](const SyncStatusItem& it) {
      ordered_json o;
      o["volumeId"] = it.VolumeID;
      o["logicalPath"] = it.LogicalPath;
      o["localPath"] = it.LocalPath;
      o["kind"] = it.Kind;
      o["status"] = it.Status;
      o["updatedAtMs"] = it.UpdatedAtMs;
      return o;
    });
  } else {
    j["items"] = nullptr;
  }
  ordered_json counts;
  counts["syncing"] = r.Counts.Syncing;
  counts["failed"] = r.Counts.Failed;
  counts["conflict"] = r.Counts.Conflict;
  counts["synced"] = r.Counts.Synced;
  j["counts"] = std::move(counts);
  PutIfNotEmpty(j, "nextCursor", r.NextCursor);
  return j;
}

ordered_json ToJSON(const DeviceSyncStatusResult& r) {
  ordered_json j;
  j["enabled"] = r.Enabled;
  j["status"] = r.Status;
  PutIfNotEmpty(j, "occupancyStatus", r.OccupancyStatus);
  // Decimal text keeps every digit of a 64-bit id for JSON readers that hold numbers as doubles,
  // which are exact only up to 2^53.
  if (r.OccupiedUserID != 0) j["occupiedUserId"] = base::Int64String(r.OccupiedUserID);
  if (r.OccupiedAccountID != 0) j["occupiedAccountId"] = base::Int64String(r.OccupiedAccountID);
  PutIfNotEmpty(j, "occupiedOrganizationName", r.OccupiedOrganizationName);
  PutIfNotEmpty(j, "rootStatus", r.RootStatus);
  PutIfNotEmpty(j, "errorCode", r.ErrorCode);
  PutIfNotEmpty(j, "errorMessage", r.ErrorMessage);
  return j;
}

ordered_json ToJSON(const VolumeSyncStatusResult& r) {
  ordered_json j;
  j["volumeId"] = r.VolumeID;
  PutIfNotEmpty(j, "localPath", r.LocalPath);
  j["enabled"] = r.Enabled;
  j["status"] = r.Status;
  PutIfNotEmpty(j, "rootStatus", r.RootStatus);
  PutIfNotEmpty(j, "errorCode", r.ErrorCode);
  PutIfNotEmpty(j, "errorMessage", r.ErrorMessage);
  return j;
}

ordered_json ToJSON(const VolumeSyncResult& r) {
  ordered_json j;
  j["volumeId"] = r.VolumeID;
  j["enabled"] = r.Enabled;
  return j;
}

ordered_json ToJSON(const RetrySyncFailuresResult& r) {
  ordered_json j;
  j["items"] = List(r.Items, [](const RetrySyncFailureItem& it) {
    ordered_json o;
    o["historyId"] = it.HistoryID;
    o["accepted"] = it.Accepted;
    o["skipped"] = it.Skipped;
    PutIfNotEmpty(o, "reason", it.Reason);
    return o;
  });
  j["acceptedCount"] = r.AcceptedCount;
  j["skippedCount"] = r.SkippedCount;
  return j;
}

ordered_json ToJSON(const VolumeArchiveItem& r) {
  ordered_json j;
  j["archiveId"] = r.ArchiveID;
  j["volumeName"] = r.VolumeName;
  // Unlike the occupied ids of the device status, these are written even when zero, as "0".
  j["userId"] = base::Int64String(r.UserID);
  j["accountId"] = base::Int64String(r.AccountID);
  j["volumeId"] = r.VolumeID;
  return j;
}

ordered_json ToJSON(const SessionUpdateResult& r) {
  ordered_json j;
  j["ok"] = r.Ok;
  j["restartRequired"] = r.RestartRequired;
  PutIfNotEmpty(j, "reason", r.Reason);
  return j;
}

// Puts a list under "items", so that list answers are objects like the other results. The list is
// taken by value so that it can be moved in without copying its elements.
ordered_json Items(ordered_json list) {
  ordered_json j;
  j["items"] = std::move(list);
  return j;
}

ordered_json OkTrue() {
  ordered_json j;
  j["ok"] = true;
  return j;
}

// Maps a service answer with OkOrErr.
template <class T, class Fn>
HandlerResult Answer(const base::Result<T>& r, Fn&& toJSON) {
  // The error case has to leave first, because *r may only be read when the result is ok; toJSON
  // therefore never runs on a failed answer. Both ways end in OkOrErr, either with a null result
  // and the error or with the result and an empty error.
  if (!r.ok()) return OkOrErr(nullptr, r.error());
  return OkOrErr(toJSON(*r), {});
}

// For the checks the handlers make themselves after decoding, so that these failures carry the
// invalid-params code and not the code of a failed service.
RPCError ParamFailure(std::string message) { return NewError(kCodeInvalidParams, std::move(message)); }

// ---- Scope queries ---------------------------------------------------------

std::vector<ParamField> ScopeQueryFields(ScopeQuery& q) {
  // The fields hold pointers into q, so q must outlive the decoding that uses them. Taking the
  // base ScopeQuery lets the history, failure and status queries share one list of parameter
  // names; a member added here is accepted by all three methods.
  return {Field("localPath", &q.LocalPath), Field("volumeId", &q.VolumeID), Field("logicalPath", &q.LogicalPath),
          Field("recursive", &q.Recursive), Field("limit", &q.Limit),       Field("cursor", &q.Cursor)};
}

// ---- Session update ----------------------------------------------------------

std::string JSONKind(const base::json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// An id of drive.updateSession: a decimal text ("" is 0) or a JSON integer.
base::Result<int64_t> SessionID(std::string_view raw) {
  // The value is parsed first to learn its kind and to turn down text that is not JSON; the digits
  // themselves are converted further down.
  BASE_TRY(base::json v, base::ParseJSON(raw));
  std::string digits;
  if (v.is_string()) {
    digits = v.get<std::string>();
    if (digits.empty()) return int64_t{0};
  } else if (v.is_number()) {
    // The number's own text is used and not the parsed value, so a large id cannot lose digits on
    // the way through a double. It also keeps the "." of 1.0 and the "e" of 1e3, which then fail
    // the whole-text check below.
    digits = std::string(raw);
  } else {
    return base::NewError("json: cannot read " + JSONKind(v) + " as an integer id");
  }
  // A leading "+" is a sign like "-"; from_chars only knows the latter.
  std::string_view number = digits;
  // "+5" becomes "5". "+-5" keeps its plus, since stripping it would let it pass as -5, and a lone
  // "+" stays as it is; from_chars rejects both.
  if (number.size() > 1 && number[0] == '+' && number[1] != '-') number.remove_prefix(1);
  int64_t out = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), out);
  // Tested before the general check, which would otherwise report an overflow as a syntax error.
  // 9223372036854775808, one above the largest int64_t, ends here.
  if (ec == std::errc::result_out_of_range) {
    return base::NewError("parse " + base::Quote(digits) + ": value out of range");
  }
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // pointer must be compared too: "12a" yields 12 with ptr at the "a". It skips no leading blanks
  // either, so " 5" is refused.
  if (ec != std::errc() || ptr != number.data() + number.size()) {
    return base::NewError("parse " + base::Quote(digits) + ": invalid syntax");
  }
  return out;
}

// Works on raw JSON text, where a null is the four bare letters; the JSON string "null" still has
// its quotes and counts as given.
bool Given(const std::optional<std::string>& raw) { return raw.has_value() && *raw != "null"; }

HandlerResult UpdateSessionHandler(const SessionUpdateFunc& update, std::string_view params) {
  // The members are kept as raw text because three cases must stay apart: absent, present with
  // null, and present with a value. Decoding straight into strings or integers would merge the
  // first two, and the choice between the two names of an id depends on the difference.
  std::optional<std::string> cookie, userID, uid, accountID, accountIDSnake;
  std::string reason;
  if (auto err = UnmarshalParams(params, {RawField("cookie", &cookie), RawField("userId", &userID),
                                          RawField("uid", &uid), RawField("accountId", &accountID),
                                          RawField("account_id", &accountIDSnake), Field("reason", &reason)})) {
    return *err;
  }
  // The checks run in the order cookie, user id, account id, and the first failure is the answer.
  // The update function is called only after all of them pass, so a request with one bad member
  // changes nothing.
  SessionUpdate u;
  u.Reason = reason;
  if (Given(cookie)) {
    auto v = base::ParseJSON(*cookie);
    if (!v.ok()) return ParamFailure("invalid cookie: " + v.error().text());
    if (!v->is_string()) return ParamFailure("invalid cookie: json: cannot read " + JSONKind(*v) + " as a string");
    u.Cookie = v->get<std::string>();
    // Set for an empty string as well, so the update function can tell a cookie given as "" from a
    // request that does not mention the cookie.
    u.HasCookie = true;
  }
  // A member present with null counts as present: it shadows the other name.
  const std::optional<std::string>& user = userID.has_value() ? userID : uid;
  // With {"userId": null, "uid": "7"} the null is selected, so HasUserID stays false and the 7 is
  // not used. With {"uid": "7"} alone the id is 7.
  if (Given(user)) {
    auto id = SessionID(*user);
    if (!id.ok()) return ParamFailure("invalid userId: " + id.error().text());
    u.UserID = *id;
    u.HasUserID = true;
  }
  const std::optional<std::string>& account = accountID.has_value() ? accountID : accountIDSnake;
  if (Given(account)) {
    auto id = SessionID(*account);
    if (!id.ok()) return ParamFailure("invalid accountId: " + id.error().text());
    u.AccountID = *id;
    u.HasAccountID = true;
  }
  // Comes after the decoding, so malformed parameters are refused even when no update function is
  // bound.
  if (!update) return OkTrue();
  return OkOrErr(ToJSON(update(u)), {});
}

// ---- Batch volume switch -----------------------------------------------------

struct BatchItemParams {
  std::string volumeID;
  // Optional so that an entry that leaves it out is refused later and not taken as a request to
  // switch the volume off.
  std::optional<bool> enabled;
  std::optional<int64_t> priority;
};

HandlerResult BatchSetVolumeSyncHandler(SyncControlService& svc, std::string_view params) {
  // A request comes in one of two shapes: "items" with a switch for each volume, or "volumeIds"
  // with one "enabled" for them all. Both are reduced to a single VolumeSyncItem list, so that the
  // id and priority checks and the service call exist only once.
  std::vector<std::string> volumeIDs;
  std::optional<bool> enabled;
  std::vector<BatchItemParams> entries;
  auto decodeItem = [&entries](size_t, std::string_view raw) -> base::Error {
    // The entry is decoded into a local and appended only on success, so entries never holds a
    // half-read element.
    BatchItemParams it;
    BASE_RETURN_IF_ERROR(DecodeObject(
        raw,
        {Field("volumeId", &it.volumeID), Field("enabled", &it.enabled), Field("initialSyncPriority", &it.priority)},
        false));
    entries.push_back(std::move(it));
    return {};
  };
  // Like every other member, "items" given twice counts once, the last time.
  ParamField itemList = ListField("items", decodeItem);
  // The list decoder is wrapped because decodeItem only appends. Without the clear, "items" with A
  // and B followed by a second "items" with C would leave A, B and C; with it, only C remains.
  ParamField itemsField{itemList.name, [&entries, decode = std::move(itemList.decode)](std::string_view raw) {
                          entries.clear();
                          return decode(raw);
                        }};
  if (auto err = UnmarshalParams(params, {Field("volumeIds", &volumeIDs), Field("enabled", &enabled), itemsField})) {
    return *err;
  }
  // The clash is judged by content: an empty "items" list beside volumeIds and enabled is accepted
  // and the second shape is used. Beside a filled list, even "enabled": false is refused, because
  // has_value asks whether it was given and not what it says.
  if (!entries.empty() && (!volumeIDs.empty() || enabled.has_value())) {
    return ParamFailure("items cannot be combined with volumeIds/enabled");
  }
  std::vector<VolumeSyncItem> items;
  items.reserve(entries.size());
  for (const auto& e : entries) {
    if (!e.enabled.has_value()) return ParamFailure("missing required param: items[].enabled");
    items.push_back(VolumeSyncItem{e.volumeID, *e.enabled, e.priority.value_or(0)});
  }
  // Each entry has either added an item or ended the request, so an empty list here means that
  // there were no entries. volumeIds ["a", "b"] with enabled true then becomes {a, true, 0} and
  // {b, true, 0}.
  if (items.empty()) {
    if (volumeIDs.empty()) return ParamFailure("missing required param: volumeIds or items");
    if (!enabled.has_value()) return ParamFailure("missing required param: enabled");
    for (const auto& id : volumeIDs) items.push_back(VolumeSyncItem{id, *enabled, 0});
  }
  // The whole list is checked before the service sees any of it, so one empty id or negative
  // priority refuses the entire batch and no volume is switched.
  for (const auto& it : items) {
    if (it.VolumeID.empty()) return ParamFailure("missing required param: volumeId");
    if (it.InitialSyncPriority < 0) return ParamFailure("initialSyncPriority must be non-negative");
  }
  return Answer(svc.SetVolumeSyncBatch(items), [](const std::vector<VolumeSyncResult>& r) {
    return Items(List(r, [](const VolumeSyncResult& x) { return ToJSON(x); }));
  });
}

}  // namespace

// ---- Method groups -------------------------------------------------------------

MethodList BusinessMethods(std::shared_ptr<BusinessService> svc) {
  MethodList m;
  // The lambda copies the shared_ptr, so the service lives at least as long as the handler stored
  // in the list or the server. The handlers below follow the same steps: decode into locals, check
  // in a fixed order, call the service once, convert its answer.
  m.emplace_back("drive.getVolumeStatus", [svc](std::string_view params) -> HandlerResult {
    std::string volumeID;
    if (auto err = UnmarshalParams(params, {Field("volumeId", &volumeID)})) return *err;
    // The local starts empty, so a missing volumeId and an explicit "" end in the same failure.
    if (auto err = RequireNonEmpty("volumeId", volumeID)) return *err;
    return Answer(svc->VolumeStatus(volumeID), [](const VolumeStatusResult& r) { return ToJSON(r); });
  });
  m.emplace_back("drive.getFileSyncStatus", [svc](std::string_view params) -> HandlerResult {
    std::string volumeID, logicalPath;
    if (auto err = UnmarshalParams(params, {Field("volumeId", &volumeID), Field("logicalPath", &logicalPath)})) {
      return *err;
    }
    if (auto err = RequireNonEmpty("volumeId", volumeID)) return *err;
    if (auto err = RequireNonEmpty("logicalPath", logicalPath)) return *err;
    return Answer(svc->FileSyncStatus(volumeID, logicalPath), [](const FileSyncStatusItem& r) { return ToJSON(r); });
  });
  m.emplace_back("drive.listFileSyncStatus", [svc](std::string_view params) -> HandlerResult {
    std::string volumeID;
    std::vector<std::string> paths;
    if (auto err = UnmarshalParams(params, {Field("volumeId", &volumeID), Field("logicalPaths", &paths)})) {
      return *err;
    }
    if (auto err = RequireNonEmpty("volumeId", volumeID)) return *err;
    // The paths are not checked here: a missing or empty logicalPaths reaches the service as an
    // empty vector.
    return Answer(svc->ListFileSyncStatus(volumeID, paths), [](const std::vector<FileSyncStatusItem>& r) {
      return Items(List(r, [](const FileSyncStatusItem& x) { return ToJSON(x); }));
    });
  });
  m.emplace_back("drive.listSyncHistory", [svc](std::string_view params) -> HandlerResult {
    HistoryQuery q;
    // The fields point into q, which lives until the handler returns. No member is required and no
    // range is checked at this level, so a Limit of 0 or an empty scope goes to the service as it
    // is.
    if (auto err = UnmarshalStrictParams(params, ScopeQueryFields(q))) return *err;
    return Answer(svc->ListHistory(q), [](const HistoryResult& r) { return ToJSON(r); });
  });
  m.emplace_back("drive.listSyncFailures", [svc](std::string_view params) -> HandlerResult {
    FailureQuery q;
    if (auto err = UnmarshalStrictParams(params, ScopeQueryFields(q))) return *err;
    return Answer(svc->ListFailures(q), [](const FailureResult& r) { return ToJSON(r); });
  });
  m.emplace_back("drive.listSyncStatus", [svc](std::string_view params) -> HandlerResult {
    SyncStatusQuery q;
    if (auto err = UnmarshalStrictParams(params, ScopeQueryFields(q))) return *err;
    return Answer(svc->ListSyncStatus(q), [](const SyncStatusResult& r) { return ToJSON(r); });
  });
  return m;
}

MethodList ConflictInfoMethods(std::shared_ptr<ConflictInfoService> svc) {
  MethodList m;
  m.emplace_back("drive.getConflictInfo", [svc](std::string_view params) -> HandlerResult {
    if (auto err = UnmarshalStrictParams(params, {})) return *err;
    return Answer(svc->ConflictInfo(), [](const OrvelDriveConfInfo& r) {
      ordered_json j;
      j["conflictPath"] = r.ConflictPath;
      return j;
    });
  });
  return m;
}

MethodList LifecycleMethods(ShutdownFunc shutdown) {
  MethodList m;
  m.emplace_back("drive.shutdown", [shutdown = std::move(shutdown)](std::string_view params) -> HandlerResult {
    std::string reason;
    if (auto err = UnmarshalParams(params, {Field("reason", &reason)})) return *err;
    // Covers both a request without a reason and one that gives "".
    if (reason.empty()) reason = std::string(kDefaultShutdownReason);
    // Runs before the answer is returned, so a function that waited here for running requests to
    // end would be waiting for this one too.
    if (shutdown) shutdown(std::move(reason));
    return OkTrue();
  });
  return m;
}

MethodList SessionUpdaterMethods(SessionUpdateFunc update) {
  MethodList m;
  m.emplace_back("drive.updateSession", [update = std::move(update)](std::string_view params) {
    return UpdateSessionHandler(update, params);
  });
  return m;
}

MethodList SyncControlMethods(std::shared_ptr<SyncControlService> svc) {
  MethodList m;
  // The parameters are ignored unread, so their content has no effect on this answer.
  m.emplace_back("drive.getDeviceSyncStatus", [svc](std::string_view) -> HandlerResult {
    return Answer(svc->DeviceSyncStatus(), [](const DeviceSyncStatusResult& r) { return ToJSON(r); });
  });
  m.emplace_back("drive.setDeviceSync", [svc](std::string_view params) -> HandlerResult {
    // Optional because a plain bool would turn a missing member into false and so into a request
    // to switch sync off.
    std::optional<bool> enabled;
    if (auto err = UnmarshalParams(params, {Field("enabled", &enabled)})) return *err;
    if (!enabled.has_value()) return ParamFailure("missing required param: enabled");
    // The answer carries the state the service reports, which can differ from the one that was
    // asked for.
    return Answer(svc->SetDeviceSync(*enabled), [](bool reported) {
      ordered_json j;
      j["enabled"] = reported;
      return j;
    });
  });
  m.emplace_back("drive.getVolumeSyncStatus", [svc](std::string_view params) -> HandlerResult {
    std::string volumeID;
    if (auto err = UnmarshalParams(params, {Field("volumeId", &volumeID)})) return *err;
    if (auto err = RequireNonEmpty("volumeId", volumeID)) return *err;
    return Answer(svc->VolumeSyncStatus(volumeID), [](const VolumeSyncStatusResult& r) { return ToJSON(r); });
  });
  m.emplace_back("drive.batchGetVolumeSyncStatus", [svc](std::string_view) -> HandlerResult {
    return Answer(svc->VolumeSyncStatuses(), [](const std::vector<VolumeSyncStatusResult>& r) {
      return Items(List(r, [](const VolumeSyncStatusResult& x) { return ToJSON(x); }));
    });
  });
  m.emplace_back("drive.setVolumeSync", [svc](std::string_view params) -> HandlerResult {
    std::string volumeID;
    std::optional<bool> enabled;
    std::optional<int64_t> priority;
    if (auto err = UnmarshalParams(params, {Field("volumeId", &volumeID), Field("enabled", &enabled),
                                            Field("initialSyncPriority", &priority)})) {
      return *err;
    }
    if (auto err = RequireNonEmpty("volumeId", volumeID)) return *err;
    if (!enabled.has_value()) return ParamFailure("missing required param: enabled");
    // A missing priority counts as 0 and passes; -1 is refused. The batch method applies the same
    // rule to its entries.
    if (priority.value_or(0) < 0) return ParamFailure("initialSyncPriority must be non-negative");
    return Answer(svc->SetVolumeSync(volumeID, *enabled, priority.value_or(0)),
                  [](const VolumeSyncResult& r) { return ToJSON(r); });
  });
  // The shared helper takes a plain reference; the captured pointer keeps the service alive while
  // it runs.
  m.emplace_back("drive.batchSetVolumeSync",
                 [svc](std::string_view params) { return BatchSetVolumeSyncHandler(*svc, params); });
  return m;
}

MethodList SyncFailureRetryMethods(std::shared_ptr<SyncFailureRetryService> svc) {
  MethodList m;
  m.emplace_back("drive.retrySyncFailures", [svc](std::string_view params) -> HandlerResult {
    RetrySyncFailuresRequest req;
    if (auto err = UnmarshalStrictParams(params, {Field("historyIds", &req.HistoryIDs), Field("all", &req.All)})) {
      return *err;
    }
    if (req.HistoryIDs.empty() && !req.All.has_value()) {
      return ParamFailure("one of historyIds or all=true is required");
    }
    // Once all is given, it must be true and stand alone. all=false fails with or without ids, and
    // all=true fails when ids come with it. Past this point the request holds either some ids and
    // no all, or all=true and no ids.
    if (req.All.has_value() && (!*req.All || !req.HistoryIDs.empty())) {
      return ParamFailure("historyIds and all=true are mutually exclusive");
    }
    // One empty id refuses the whole request before anything is retried; with all=true the list is
    // empty and the loop does nothing.
    for (const auto& id : req.HistoryIDs) {
      if (id.empty()) return ParamFailure("historyIds must not contain empty value");
    }
    return Answer(svc->RetrySyncFailures(req), [](const RetrySyncFailuresResult& r) { return ToJSON(r); });
  });
  return m;
}

MethodList VolumeArchiveMethods(std::shared_ptr<VolumeArchiveService> svc) {
  MethodList m;
  m.emplace_back("drive.listVolumeArchives", [svc](std::string_view params) -> HandlerResult {
    std::optional<int64_t> userID, accountID;
    std::string volumeID;
    if (auto err =
            UnmarshalStrictParams(params, {Int64TextField("userId", &userID), Int64TextField("accountId", &accountID),
                                           Field("volumeId", &volumeID)})) {
      return *err;
    }
    // The three values are optional here: a missing id is passed on as nullopt and a missing
    // volumeId as "", which leaves their meaning to the service.
    return Answer(svc->ListVolumeArchives(userID, accountID, volumeID), [](const std::vector<VolumeArchiveItem>& r) {
      return Items(List(r, [](const VolumeArchiveItem& x) { return ToJSON(x); }));
    });
  });
  m.emplace_back("drive.deleteVolumeArchive", [svc](std::string_view params) -> HandlerResult {
    std::optional<int64_t> userID, accountID;
    std::string volumeID;
    if (auto err =
            UnmarshalStrictParams(params, {Int64TextField("userId", &userID), Int64TextField("accountId", &accountID),
                                           Field("volumeId", &volumeID)})) {
      return *err;
    }
    // Deleting needs all three values, where listing needs none. An id of 0 is accepted; a missing
    // or negative one is refused before the service is called.
    if (!userID.has_value() || *userID < 0) return ParamFailure("missing or invalid userId");
    if (!accountID.has_value() || *accountID < 0) return ParamFailure("missing or invalid accountId");
    if (auto err = RequireNonEmpty("volumeId", volumeID)) return *err;
    // The service returns a bare error with no value, so Answer does not fit. An error that is set
    // ends the handler here, which means "deleted" is written only after success.
    if (base::Error err = svc->DeleteVolumeArchive(*userID, *accountID, volumeID)) return OkOrErr(nullptr, err);
    ordered_json j;
    j["deleted"] = true;
    return j;
  });
  return m;
}

MethodList DriveMethods(const DriveServices& services) {
  MethodList all;
  // Takes its list by value and moves the entries over, which keeps their order within the group
  // and copies no handler.
  auto add = [&all](MethodList m) {
    for (auto& entry : m) all.push_back(std::move(entry));
  };
  // The presence tests matter because the handlers dereference their service without checking it.
  // A group whose service is null adds no methods at all.
  if (services.business) add(BusinessMethods(services.business));
  if (services.conflictInfo) add(ConflictInfoMethods(services.conflictInfo));
  if (services.shutdown) add(LifecycleMethods(services.shutdown));
  // Without a session function the method still answers {"ok": true}.
  add(SessionUpdaterMethods(services.sessionUpdate));
  if (services.syncControl) add(SyncControlMethods(services.syncControl));
  if (services.failureRetry) add(SyncFailureRetryMethods(services.failureRetry));
  if (services.archives) add(VolumeArchiveMethods(services.archives));
  return all;
}

namespace {
void RegisterAll(Server& s, MethodList methods) {
  // The bindings refer to the entries of the by-value list, so names and handlers are moved out of
  // it and it is of no use afterwards.
  for (auto& [name, handler] : methods) s.Register(std::move(name), std::move(handler));
}
}  // namespace

void RegisterBusiness(Server& s, std::shared_ptr<BusinessService> svc) {
  // Adds the group without a presence test, so svc must not be null here; the same holds for the
  // other functions below that take a service.
  RegisterAll(s, BusinessMethods(std::move(svc)));
}
void RegisterConflictInfo(Server& s, std::shared_ptr<ConflictInfoService> svc) {
  RegisterAll(s, ConflictInfoMethods(std::move(svc)));
}
// An empty function is accepted here and drive.shutdown then just answers ok, whereas DriveMethods
// leaves the method out in that case.
void RegisterLifecycle(Server& s, ShutdownFunc shutdown) { RegisterAll(s, LifecycleMethods(std::move(shutdown))); }
void RegisterSessionUpdater(Server& s, SessionUpdateFunc update) {
  RegisterAll(s, SessionUpdaterMethods(std::move(update)));
}
void RegisterSyncControl(Server& s, std::shared_ptr<SyncControlService> svc) {
  RegisterAll(s, SyncControlMethods(std::move(svc)));
}
void RegisterSyncFailureRetry(Server& s, std::shared_ptr<SyncFailureRetryService> svc) {
  RegisterAll(s, SyncFailureRetryMethods(std::move(svc)));
}
void RegisterVolumeArchives(Server& s, std::shared_ptr<VolumeArchiveService> svc) {
  RegisterAll(s, VolumeArchiveMethods(std::move(svc)));
}
// The handlers hold their own copies of the pointers and functions, so the services record need
// not outlive this call.
void RegisterDriveMethods(Server& s, const DriveServices& services) { RegisterAll(s, DriveMethods(services)); }

}  // namespace orveldrive::rpc
