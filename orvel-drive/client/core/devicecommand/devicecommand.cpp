/*
 * Validates batches of device commands, runs the handlers of the accepted ones and keeps a receipt
 * per command id to report back. Receive decides and records under mu_, then passes the chosen
 * commands one by one to Run, which calls the handler without the lock and stores the final
 * receipt. states_ holds the receipts and is saved whole as one JSON text; executing_ lives only
 * in memory and marks ids already claimed. Methods ending in Locked need mu_ held by the caller.
 * Handlers must be registered before Receive, or a new command of their kind gets a final
 * "unsupported" receipt.
 */
#include "orvel-drive/client/core/devicecommand/devicecommand.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <utility>

#include "base/text.h"
#include "orvel-drive/client/internal/backendreq/wire.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/store/dao/dao.h"

namespace orveldrive::devicecommand {
namespace {

using base::ordered_json;
namespace wire = backendreq::wire;

constexpr std::string_view kCodeAccepted = "accepted";
constexpr std::string_view kCodeOK = "ok";
constexpr std::string_view kCodeCollectionFailed = "collection_failed";
constexpr std::string_view kCodeSummaryInvalid = "summary_invalid";
constexpr std::string_view kCodeInvalidCommand = "invalid_command";
constexpr std::string_view kCodeInvalidIssuedAt = "invalid_issued_at";
constexpr std::string_view kCodeInvalidExpiry = "invalid_expiry";
constexpr std::string_view kCodeExpired = "expired";
constexpr std::string_view kCodeUnsupportedKind = "unsupported_kind";
constexpr std::string_view kCodeInvalidPayload = "invalid_payload";
constexpr std::string_view kCodeTooManyTargets = "too_many_target_volumes";
constexpr std::string_view kCodeDuplicateTarget = "duplicate_target_volume";
constexpr std::string_view kCodeInvalidTarget = "invalid_target_volume";

// Both limits count bytes, not characters, and a value of exactly the limit still passes.
constexpr size_t kMaxCommandIDBytes = 128;
constexpr size_t kMaxKindBytes = 64;

bool KnownKind(std::string_view kind) {
  return kind == backendreq::kRuntimeSnapshotKind || kind == backendreq::kTaskStackProfileKind ||
         kind == backendreq::kApplyLatencyProfileKind || kind == backendreq::kSyncPipelineProfileKind;
}

// The kinds that need a duration in their payload. kTaskStackProfileKind is not among them, so its
// duration must be 0 or left out.
bool ProfileKind(std::string_view kind) {
  return kind == backendreq::kApplyLatencyProfileKind || kind == backendreq::kSyncPipelineProfileKind;
}

// A non-negative decimal written exactly as the value prints: no sign,
// blank or leading zero.
std::optional<int64_t> ParseMs(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) return std::nullopt;
  // from_chars also takes "007" and "-0"; printing the value back gives "7" and "0", which differ
  // from the text and are refused.
  if (std::to_string(v) != text) return std::nullopt;
  return v;
}

// An integer member as a strict decoder into an int takes it: missing or
// null leaves 0; anything but an integral number is a fault.
bool ReadPayloadInt(const ordered_json& obj, std::string_view key, int64_t& out) {
  const ordered_json* v = wire::Present(obj, key);
  if (v == nullptr) return true;
  if (v->is_number_unsigned()) {
    // A larger unsigned value would turn negative in the cast below.
    if (v->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(v->get<uint64_t>());
    return true;
  }
  if (!v->is_number_integer()) return false;
  out = v->get<int64_t>();
  return true;
}

// A receipt for a command that has not run: summary and log bounds stay empty, and ToJSON then
// leaves them out.
State Receipt(std::string_view id, std::string_view status, std::string_view code, int64_t expiry) {
  State s;
  s.Result.CommandID = std::string(id);
  s.Result.Status = std::string(status);
  s.Result.ResultCode = std::string(code);
  s.ExpiresAtMs = expiry;
  return s;
}

// Receive may start or expire a command again only while this holds; any other status is final.
bool Unfinished(const State& s) {
  return s.Result.Status == kStatusAccepted || s.Result.Status == kStatusRunning;
}

// Stops at the first member that cannot be read, so r may be partly filled when an error comes
// back.
base::Error ReadResult(const ordered_json& obj, devicecommand::Result& r) {
  BASE_RETURN_IF_ERROR(wire::ReadString(obj, "command_id", r.CommandID));
  BASE_RETURN_IF_ERROR(wire::ReadString(obj, "status", r.Status));
  BASE_RETURN_IF_ERROR(wire::ReadString(obj, "result_code", r.ResultCode));
  BASE_RETURN_IF_ERROR(wire::ReadString(obj, "summary_json", r.SummaryJSON));
  BASE_RETURN_IF_ERROR(wire::ReadString(obj, "log_since_ms", r.LogSinceMs));
  return wire::ReadString(obj, "log_until_ms", r.LogUntilMs);
}

}  // namespace

ordered_json ToJSON(const Command& c) {
  ordered_json j;
  j["command_id"] = c.CommandID;
  j["kind"] = c.Kind;
  if (!c.TargetVolumeIDs.empty()) j["target_volume_ids"] = c.TargetVolumeIDs;
  j["issued_at_ms"] = c.IssuedAtMs;
  j["expires_at_ms"] = c.ExpiresAtMs;
  if (!c.PayloadJSON.empty()) j["payload_json"] = c.PayloadJSON;
  return j;
}

ordered_json ToJSON(const devicecommand::Result& r) {
  ordered_json j;
  j["command_id"] = r.CommandID;
  j["status"] = r.Status;
  if (!r.ResultCode.empty()) j["result_code"] = r.ResultCode;
  if (!r.SummaryJSON.empty()) j["summary_json"] = r.SummaryJSON;
  if (!r.LogSinceMs.empty()) j["log_since_ms"] = r.LogSinceMs;
  if (!r.LogUntilMs.empty()) j["log_until_ms"] = r.LogUntilMs;
  return j;
}

base::Result<Command> CommandFromJSON(const ordered_json& v) {
  Command c;
  // Null decodes to an empty command, which Validate then refuses for its empty id.
  if (v.is_null()) return c;
  if (!v.is_object()) return wire::Mismatch(v, "commands", "object");
  BASE_RETURN_IF_ERROR(wire::ReadString(v, "command_id", c.CommandID));
  BASE_RETURN_IF_ERROR(wire::ReadString(v, "kind", c.Kind));
  if (const ordered_json* ids = wire::Present(v, "target_volume_ids")) {
    if (!ids->is_array()) return wire::Mismatch(*ids, "target_volume_ids", "array");
    for (const ordered_json& id : *ids) {
      if (id.is_null()) {
        // A null id becomes "" and keeps its place in the list; ParseMs rejects it later, so the
        // command fails as a whole instead of losing a target unnoticed.
        c.TargetVolumeIDs.emplace_back();
      } else if (id.is_string()) {
        c.TargetVolumeIDs.push_back(id.get<std::string>());
      } else {
        return wire::Mismatch(id, "target_volume_ids", "string");
      }
    }
  }
  BASE_RETURN_IF_ERROR(wire::ReadString(v, "issued_at_ms", c.IssuedAtMs));
  BASE_RETURN_IF_ERROR(wire::ReadString(v, "expires_at_ms", c.ExpiresAtMs));
  BASE_RETURN_IF_ERROR(wire::ReadString(v, "payload_json", c.PayloadJSON));
  return c;
}

// Accepts {"schema_version":1,"duration_seconds":30} for the profile kinds and
// {"schema_version":1} for the others. A missing schema_version reads as 0 and fails.
bool ValidPayloadForKind(std::string_view kind, std::string_view payload) {
  if (payload.empty()) return false;
  auto doc = base::ParseOrderedJSON(payload);
  if (!doc.ok() || !doc->is_object()) return false;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    // One unknown member refuses the whole payload, so a newer option is not silently ignored.
    if (!base::EqualFoldASCII(it.key(), "schema_version") && !base::EqualFoldASCII(it.key(), "duration_seconds")) {
      return false;
    }
  }
  int64_t schema = 0, duration = 0;
  if (!ReadPayloadInt(*doc, "schema_version", schema) || !ReadPayloadInt(*doc, "duration_seconds", duration)) {
    return false;
  }
  if (schema != 1) return false;
  if (ProfileKind(kind)) return duration >= 1 && duration <= 60;
  return duration == 0;
}

// Returns at the first failed check; an empty code means valid. The order decides which code is
// reported: an expired command of an unknown kind comes back as expired, not as unsupported.
Validation Validate(const Command& c, int64_t now) {
  Validation v;
  auto fail = [&](std::string_view code) {
    v.code = std::string(code);
    // Drops the targets parsed so far, so a refused command never carries a partial list.
    v.targets.clear();
    return v;
  };
  if (c.CommandID.empty() || c.CommandID.size() > kMaxCommandIDBytes || c.Kind.empty() ||
      c.Kind.size() > kMaxKindBytes || c.PayloadJSON.size() > kMaxPayloadBytes) {
    return fail(kCodeInvalidCommand);
  }
  std::optional<int64_t> issued = ParseMs(c.IssuedAtMs);
  if (!issued || *issued > now + kMaxIssueAheadMs) return fail(kCodeInvalidIssuedAt);
  std::optional<int64_t> expiry = ParseMs(c.ExpiresAtMs);
  if (!expiry) return fail(kCodeInvalidExpiry);
  // Stored before the remaining checks, so that a receipt for a later failure still has the
  // command's own expiry.
  v.expiry = *expiry;
  if (*expiry > now + kMaxExpiryAheadMs) return fail(kCodeInvalidExpiry);
  if (now >= *expiry) return fail(kCodeExpired);
  // Can still happen after the expiry check, because issued may lie somewhat ahead of now: with
  // now 1000, issued 1500 and expiry 1200 the command is not expired, yet ends before it was
  // issued.
  if (*expiry < *issued) return fail(kCodeInvalidExpiry);
  if (!KnownKind(c.Kind)) return fail(kCodeUnsupportedKind);
  if (!ValidPayloadForKind(c.Kind, c.PayloadJSON)) return fail(kCodeInvalidPayload);
  // Checked before the loop, which also bounds the linear search for duplicates.
  if (c.TargetVolumeIDs.size() > kMaxTargets) return fail(kCodeTooManyTargets);
  for (const std::string& text : c.TargetVolumeIDs) {
    std::optional<int64_t> id = ParseMs(text);
    if (!id || *id < 1) return fail(kCodeInvalidTarget);
    if (std::find(v.targets.begin(), v.targets.end(), *id) != v.targets.end()) return fail(kCodeDuplicateTarget);
    v.targets.push_back(*id);
  }
  // The apply latency profile needs exactly one volume, the sync pipeline profile at least one.
  // Other kinds may name none.
  if ((c.Kind == backendreq::kApplyLatencyProfileKind && v.targets.size() != 1) ||
      (c.Kind == backendreq::kSyncPipelineProfileKind && v.targets.empty())) {
    return fail(kCodeInvalidTarget);
  }
  return v;
}

std::string EncodeStates(const std::map<std::string, State>& states) {
  ordered_json doc = ordered_json::object();
  for (const auto& [id, s] : states) {  // std::map: byte order of the ids
    ordered_json st;
    st["result"] = ToJSON(s.Result);
    st["expires_at_ms"] = s.ExpiresAtMs;
    doc[id] = std::move(st);
  }
  return base::MarshalJSON(doc);
}

// All or nothing: one malformed entry makes the whole text nullopt. A null document gives an empty
// map, and a null entry a default State.
std::optional<std::map<std::string, State>> DecodeStates(std::string_view text) {
  auto doc = base::ParseOrderedJSON(text);
  if (!doc.ok()) return std::nullopt;
  std::map<std::string, State> out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) return std::nullopt;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    State s;
    const ordered_json& v = it.value();
    if (!v.is_null()) {
      if (!v.is_object()) return std::nullopt;
      auto result = wire::ReadObject(v, "result");
      if (!result.ok()) return std::nullopt;
      // An error converts to true, so this branch is the failure case.
      if (*result != nullptr && ReadResult(**result, s.Result)) return std::nullopt;
      if (const ordered_json* e = wire::Present(v, "expires_at_ms")) {
        if (e->is_number_unsigned() && e->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
          s.ExpiresAtMs = static_cast<int64_t>(e->get<uint64_t>());
        } else if (e->is_number_integer() && !e->is_number_unsigned()) {
          s.ExpiresAtMs = e->get<int64_t>();
        } else {
          return std::nullopt;
        }
      }
    }
    out[it.key()] = std::move(s);  // a later duplicate overrides
  }
  return out;
}

Manager::Manager(dao::DeviceConfigDAO* configs, Snapshot snapshot, base::Clock& clock)
    : configs_(configs), snapshot_(std::move(snapshot)), clock_(clock) {}

int64_t Manager::NowMs() const { return base::UnixMillis(clock_.Now()); }

// Reads the stored receipts once; later calls return at once. Without a DAO the manager works from
// memory alone, and a missing row counts as loaded and empty.
base::Error Manager::LoadLocked() {
  if (loaded_) return {};
  if (configs_ == nullptr) {
    loaded_ = true;
    return {};
  }
  auto row = configs_->Get(kStatesKey);
  if (!row.ok()) {
    if (!base::Is(row.error(), dao::ErrNotFound)) {
      // Not read: stay unloaded, so the next Receive or Load reads again
      // and no save replaces a row that was never seen.
      return base::Errorf("device command receipts: {}", row.error());
    }
    loaded_ = true;
    return {};
  }
  loaded_ = true;
  // Text that does not decode leaves states_ as it is, and the manager still counts as loaded.
  if (auto states = DecodeStates(row->Value)) states_ = std::move(*states);
  return {};
}

// Drops receipts whose retention after expiry has passed. With expiry 1000 and retention R, the
// receipt stays at 1000 + R and goes one millisecond later. Returns whether anything was removed,
// so the caller knows to save.
bool Manager::PruneLocked(int64_t now) {
  bool changed = false;
  for (auto it = states_.begin(); it != states_.end();) {
    if (it->second.ExpiresAtMs + kReceiptRetentionMs < now) {
      executing_.erase(it->first);
      // erase returns the next iterator; advancing the erased one would be invalid.
      it = states_.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  return changed;
}

// Writes the full map each time, so one successful save also carries changes that an earlier
// failed save left in memory.
base::Error Manager::SaveLocked(int64_t now) {
  if (configs_ == nullptr) return {};
  return configs_->Set(model::DeviceConfig{std::string(kStatesKey), EncodeStates(states_), now});
}

bool Manager::HasHandlerLocked(std::string_view kind) const {
  // This kind is served by the constructor's snapshot and never appears in handlers_.
  if (kind == backendreq::kRuntimeSnapshotKind) return static_cast<bool>(snapshot_);
  auto it = handlers_.find(kind);
  return it != handlers_.end() && it->second;
}

base::Error Manager::Load() {
  std::lock_guard lock(mu_);
  BASE_RETURN_IF_ERROR(LoadLocked());
  const int64_t now = NowMs();
  // Writes only when pruning removed something; a plain load leaves the row untouched.
  if (PruneLocked(now)) return SaveLocked(now);
  return {};
}

void Manager::Register(std::string_view kind, Handler handler) {
  // An empty handler, an unknown kind and the snapshot kind are ignored without notice.
  // Registering a kind again replaces its handler.
  if (!handler || kind == backendreq::kRuntimeSnapshotKind || !KnownKind(kind)) return;
  std::lock_guard lock(mu_);
  handlers_[std::string(kind)] = std::move(handler);
}

// Handlers run on the calling thread, so this returns only after the last chosen command has
// finished or ctx is done.
void Manager::Receive(const base::Context& ctx, const std::vector<Command>& commands) {
  std::vector<Scheduled> chosen;
  {
    std::lock_guard lock(mu_);
    // Without the stored receipts a finished command could not be told from a new one, so nothing
    // is run or recorded.
    if (LoadLocked()) return;
    const int64_t now = NowMs();
    bool changed = PruneLocked(now);
    std::set<std::string> fresh;  // accepted in this batch
    // Commands beyond the limit get no receipt at all and are not looked at.
    const size_t n = std::min(commands.size(), kMaxCommandsPerBatch);
    for (size_t i = 0; i < n; ++i) {
      const Command& c = commands[i];
      Validation v = Validate(c, now);
      auto found = states_.find(c.CommandID);
      if (found != states_.end()) {
        // A finished command that is sent again is skipped, which keeps it from running twice.
        if (!Unfinished(found->second)) continue;
        if (v.code == kCodeExpired || now >= v.expiry) {
          found->second = Receipt(c.CommandID, kStatusExpired, kCodeExpired, v.expiry);
          executing_.erase(c.CommandID);
          // Resumes a command whose receipt says accepted but which nobody is running, as after a
          // restart, since executing_ is not stored. The receipt is already there, so nothing has
          // changed to save.
          changed = true;
        } else if (v.code.empty() && HasHandlerLocked(c.Kind) && !executing_.contains(c.CommandID)) {
          executing_.insert(c.CommandID);
          chosen.push_back({c, v.targets, v.expiry});
        }
        continue;
      }
      if (v.code == kCodeExpired) {
        states_[c.CommandID] = Receipt(c.CommandID, kStatusExpired, kCodeExpired, v.expiry);
      } else if (v.code == kCodeUnsupportedKind) {
        states_[c.CommandID] = Receipt(c.CommandID, kStatusUnsupported, kCodeUnsupportedKind, v.expiry);
      } else if (!v.code.empty()) {
        // An expiry that could not be read would otherwise date the receipt to the epoch, and the
        // next prune would drop it before it could be reported.
        states_[c.CommandID] = Receipt(c.CommandID, kStatusFailed, v.code, v.expiry < 1 ? now : v.expiry);
      } else if (HasHandlerLocked(c.Kind)) {
        states_[c.CommandID] = Receipt(c.CommandID, kStatusAccepted, kCodeAccepted, v.expiry);
        // Claimed before the lock is released, so a concurrent Receive, or the same id later in
        // this batch, does not start it a second time.
        executing_.insert(c.CommandID);
        fresh.insert(c.CommandID);
        chosen.push_back({c, v.targets, v.expiry});
      } else {
        states_[c.CommandID] = Receipt(c.CommandID, kStatusUnsupported, kCodeUnsupportedKind, v.expiry);
      }
      changed = true;
    }
    // An accepted command must not run unless its receipt was stored. On a failed save the new
    // ones are withdrawn and can be accepted afresh when sent again. Resumed commands are not in
    // fresh and still run, and refusals stay in memory.
    if (changed && SaveLocked(now)) {
      for (const std::string& id : fresh) {
        states_.erase(id);
        executing_.erase(id);
      }
      std::erase_if(chosen, [&](const Scheduled& s) { return fresh.contains(s.command.CommandID); });
    }
  }
  for (size_t i = 0; i < chosen.size(); ++i) {
    if (ctx.Done()) {
      // Shutdown: what has not started keeps its "accepted" receipt and
      // runs when the backend sends it again.
      std::lock_guard lock(mu_);
      // Starts at i, not 0: the earlier commands have run, and Run has already released their
      // claims.
      for (size_t j = i; j < chosen.size(); ++j) executing_.erase(chosen[j].command.CommandID);
      return;
    }
    Run(ctx, chosen[i]);
  }
}

// Expects the id to be claimed in executing_ and mu_ to be free, as it takes the lock itself, once
// to fetch the handler and once to store the outcome.
void Manager::Run(const base::Context& ctx, const Scheduled& s) {
  const Command& c = s.command;
  const int64_t since = NowMs();
  State st;
  st.ExpiresAtMs = s.expiry;
  st.Result.CommandID = c.CommandID;
  st.Result.LogSinceMs = std::to_string(since);
  // Checked again because earlier commands of the batch may have run past this one's expiry.
  if (since >= s.expiry) {
    st.Result.Status = kStatusExpired;
    st.Result.ResultCode = kCodeExpired;
  } else {
    // Copied out under the lock and called without it, so a slow handler does not block Results,
    // Register or another Receive.
    Handler handler;
    {
      std::lock_guard lock(mu_);
      if (c.Kind == backendreq::kRuntimeSnapshotKind) {
        handler = [snapshot = snapshot_](const base::Context&, const Command&, const std::vector<int64_t>& targets) {
          return snapshot(targets);
        };
      } else if (auto it = handlers_.find(c.Kind); it != handlers_.end()) {
        handler = it->second;
      }
    }
    base::Result<Summary> summary = handler ? handler(ctx, c, s.targets)
                                            : base::Result<Summary>(base::NewError("no handler"));
    if (!summary.ok()) {
      st.Result.Status = kStatusFailed;
      st.Result.ResultCode = kCodeCollectionFailed;
    } else {
      std::string encoded = base::MarshalJSON(base::json(*summary));
      // An oversized summary is dropped entirely rather than cut, since truncated JSON could not
      // be parsed. The limit applies to the encoded bytes.
      if (encoded.size() > kMaxSummaryBytes) {
        st.Result.Status = kStatusFailed;
        st.Result.ResultCode = kCodeSummaryInvalid;
      } else {
        st.Result.Status = kStatusSucceeded;
        st.Result.ResultCode = kCodeOK;
        st.Result.SummaryJSON = std::move(encoded);
      }
    }
  }
  // Taken before waiting for the lock, so the log range ends with the handler's work.
  const int64_t until = NowMs();
  st.Result.LogUntilMs = std::to_string(until);

  std::lock_guard lock(mu_);
  // Claim and receipt change under one lock, so no other thread sees the command unclaimed while
  // its receipt still says accepted.
  executing_.erase(c.CommandID);
  logs::Infof("[device-command] command_id={} kind={} status={} result_code={} log_since_ms={} log_until_ms={}",
              base::Quote(c.CommandID), base::Quote(c.Kind), base::Quote(st.Result.Status),
              base::Quote(st.Result.ResultCode), since, until);
  states_[c.CommandID] = std::move(st);
  (void)SaveLocked(until);  // kept in memory; the next save carries it
}

// Sorts twice: first by latest expiry to choose which receipts fit, then by id for a stable order.
// With room for two and expiries a=10, b=30, c=20, it returns b, c.
std::vector<devicecommand::Result> Manager::Results() {
  std::lock_guard lock(mu_);
  // Pointers into states_ avoid copying receipts that are cut off; they stay valid because the
  // lock is held until the results are copied.
  std::vector<const State*> all;
  all.reserve(states_.size());
  for (const auto& [id, s] : states_) all.push_back(&s);
  std::sort(all.begin(), all.end(), [](const State* a, const State* b) {
    if (a->ExpiresAtMs != b->ExpiresAtMs) return a->ExpiresAtMs > b->ExpiresAtMs;
    return a->Result.CommandID < b->Result.CommandID;
  });
  if (all.size() > kMaxResults) all.resize(kMaxResults);
  std::sort(all.begin(), all.end(),
            [](const State* a, const State* b) { return a->Result.CommandID < b->Result.CommandID; });
  std::vector<devicecommand::Result> out;
  out.reserve(all.size());
  for (const State* s : all) out.push_back(s->Result);
  return out;
}

// Both helpers accept a null manager, which loads without error and has no results.
base::Error Load(Manager* m) { return m == nullptr ? base::Error() : m->Load(); }
std::vector<Result> Results(Manager* m) { return m == nullptr ? std::vector<Result>{} : m->Results(); }

}  // namespace orveldrive::devicecommand
