// Device commands: short diagnostics the backend asks of this device
// through the heartbeat answer, each run at most once and reported by a
// durable receipt in every later heartbeat.
//
// `Manager` validates each command of an answer, records a receipt for it
// in the ledger (`device_config`, key "device_command_states_v1") before
// anything runs, runs the accepted ones one after another through the
// handler of their kind and keeps every receipt until one hour after its
// command's expiry. A command id with a finished receipt never runs again;
// an unfinished one ("accepted") runs again when the backend sends it
// again before its expiry, also after a restart.
//
//   devicecommand::Manager m(&configs, snapshot);
//   if (base::Error err = m.Load()) ...;      // start-up goes on
//   m.Register(kApplyLatencyProfileKind, handler);
//   m.Receive(ctx, answer.commands);          // runs the batch here
//   request.command_results = m.Results();
//
// Handlers get the context of `Receive`: when it ends (shutdown), a handler
// that waits returns its error and the command ends "failed"; commands of
// the batch not yet started are left "accepted".
//
// Thread safety: every method is safe for concurrent use. Handlers run
// without the lock, in the task that called `Receive`; one batch at a time
// is the caller's rule (the heartbeat client drops a batch while one runs).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "orvel-drive/client/internal/backendreq/wire_constants.h"
#include "orvel-drive/client/internal/store/dao/device.h"

namespace orveldrive::devicecommand {

inline constexpr std::string_view kStatesKey = "device_command_states_v1";
inline constexpr size_t kMaxCommandsPerBatch = 20;
inline constexpr size_t kMaxResults = 20;
inline constexpr size_t kMaxTargets = 20;
inline constexpr size_t kMaxPayloadBytes = 4096;
inline constexpr size_t kMaxSummaryBytes = 4096;
inline constexpr int64_t kMaxIssueAheadMs = 5 * 60 * 1000;
inline constexpr int64_t kMaxExpiryAheadMs = 30 * 60 * 1000;
inline constexpr int64_t kReceiptRetentionMs = 60 * 60 * 1000;

// Receipt statuses.
inline constexpr std::string_view kStatusAccepted = "accepted";
inline constexpr std::string_view kStatusRunning = "running";  // read as "accepted"; never written
inline constexpr std::string_view kStatusSucceeded = "succeeded";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusExpired = "expired";
inline constexpr std::string_view kStatusUnsupported = "unsupported";

// One command of a heartbeat answer; every value is text as it travelled.
struct Command {
  std::string CommandID;
  std::string Kind;
  std::vector<std::string> TargetVolumeIDs;
  std::string IssuedAtMs;
  std::string ExpiresAtMs;
  std::string PayloadJSON;
  friend bool operator==(const Command&, const Command&) = default;
};

// The receipt of one command as the heartbeat request carries it.
struct Result {
  std::string CommandID;
  std::string Status;
  std::string ResultCode;
  std::string SummaryJSON;
  std::string LogSinceMs;
  std::string LogUntilMs;
  friend bool operator==(const Result&, const Result&) = default;
};

// Wire forms: keys in order, empty optional members left out.
base::ordered_json ToJSON(const Command& c);
base::ordered_json ToJSON(const Result& r);
// One element of an answer's "commands" (names matched without letter
// case; null or missing members stay empty; other types are an error).
base::Result<Command> CommandFromJSON(const base::ordered_json& v);

// Integer summary of a diagnostic.
using Summary = std::map<std::string, int64_t>;
// Serves one command kind: the command and its parsed target ids.
using Handler = std::function<base::Result<Summary>(const base::Context&, const Command&, const std::vector<int64_t>&)>;
// Serves the runtime snapshot kind: the parsed target ids.
using Snapshot = std::function<base::Result<Summary>(const std::vector<int64_t>&)>;

// The verdict on one command at receive time: an empty code when it may
// run. expiry is the parsed expiry once it could be read (else 0).
struct Validation {
  std::string code;
  int64_t expiry = 0;
  std::vector<int64_t> targets;
};
Validation Validate(const Command& c, int64_t now_ms);

// Whether payload suits kind: {"schema_version":1} with "duration_seconds"
// absent or 0 for the snapshot and stack kinds, 1 to 60 for the profiles.
bool ValidPayloadForKind(std::string_view kind, std::string_view payload);

// A stored receipt.
struct State {
  devicecommand::Result Result;
  int64_t ExpiresAtMs = 0;
  friend bool operator==(const State&, const State&) = default;
};
// The stored row's value: members by command id in byte order.
std::string EncodeStates(const std::map<std::string, State>& states);
// nullopt when text is not such an object.
std::optional<std::map<std::string, State>> DecodeStates(std::string_view text);

class Manager {
 public:
  // configs may be null: receipts then live in memory only. snapshot may be
  // empty: the runtime snapshot kind is then unsupported.
  Manager(dao::DeviceConfigDAO* configs, Snapshot snapshot, base::Clock& clock = base::SystemClock());
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Loads the stored receipts (until a load succeeds), prunes them and
  // saves when something was pruned. The read or save error.
  base::Error Load();

  // Sets the handler of one of the three handler kinds; anything else is
  // ignored.
  void Register(std::string_view kind, Handler handler);

  // Takes the commands of one answer (the first 20), records their
  // receipts and runs the accepted ones here, in order. Returns when they
  // have finished or ctx ended.
  void Receive(const base::Context& ctx, const std::vector<Command>& commands);

  // At most 20 receipts for the next heartbeat: the latest expiries (ties
  // by id), ordered by id.
  std::vector<devicecommand::Result> Results();

 private:
  struct Scheduled {
    Command command;
    std::vector<int64_t> targets;
    int64_t expiry = 0;
  };

  base::Error LoadLocked();
  bool PruneLocked(int64_t now);
  base::Error SaveLocked(int64_t now);
  bool HasHandlerLocked(std::string_view kind) const;
  void Run(const base::Context& ctx, const Scheduled& s);
  int64_t NowMs() const;

  dao::DeviceConfigDAO* configs_;
  Snapshot snapshot_;
  base::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Handler, std::less<>> handlers_;
  std::map<std::string, State> states_;
  std::set<std::string> executing_;
  bool loaded_ = false;
};

// Forms that accept a missing manager: Load gives no error, Results an
// empty list, the rest do nothing.
base::Error Load(Manager* m);
std::vector<Result> Results(Manager* m);

}  // namespace orveldrive::devicecommand
