// The connectivity tracker: the process's view of whether the backend can
// be reached.
//
// Backend clients report failures and successes. Only failures whose sync
// failure code is "network_unavailable" turn the tracker offline; the first
// success after that turns it online and runs every recovery callback (the
// volume runners wake their change-feed pull with it). The tracker starts
// "unknown" and never returns there.
//
// Thread safety: safe for concurrent use; callbacks run outside the lock,
// on the task that reported the success, and may use the tracker.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orveldrive::connectivity {

enum class State { kUnknown, kOnline, kOffline };
// "unknown", "online" or "offline".
std::string_view StateString(State s);

// The failure code of an error ("network_unavailable", "local_disk_full",
// ...; empty when none applies).
using FailureCodeFunc = std::function<std::string(const base::Error&)>;

// The classification used when no other is given: the chain's own code
// when it carries one; else "local_disk_full" for ENOSPC,
// "local_permission_denied" for EACCES or EPERM, "network_unavailable" for
// ENETDOWN, ENETUNREACH, EHOSTUNREACH, ECONNREFUSED or ECONNRESET anywhere in
// the chain; else empty. The composition root passes the sync error codes'
// own classification instead.
std::string DefaultFailureCode(const base::Error& err);

inline constexpr std::string_view kNetworkUnavailable = "network_unavailable";

class Tracker {
 public:
  explicit Tracker(FailureCodeFunc code_of = DefaultFailureCode);
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  connectivity::State State() const;
  bool Offline() const;
  // Counts only network failures; true when this one turned the tracker
  // offline.
  bool ObserveFailure(const base::Error& err);
  // Turns the tracker online; true (after running every recovery callback)
  // when it was offline.
  bool ObserveSuccess();
  // Registers fn; the returned function removes it (once). An empty fn
  // registers nothing.
  std::function<void()> SubscribeRecovery(std::function<void()> fn);

 private:
  FailureCodeFunc code_of_;
  mutable std::mutex mu_;
  connectivity::State state_ = State::kUnknown;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::function<void()>> recovered_;
};

// Forms that accept a missing tracker: "unknown", not offline, false, and an
// unsubscribe that does nothing.
State GetState(const Tracker* t);
bool Offline(const Tracker* t);
bool ObserveFailure(Tracker* t, const base::Error& err);
bool ObserveSuccess(Tracker* t);
std::function<void()> SubscribeRecovery(Tracker* t, std::function<void()> fn);

}  // namespace orveldrive::connectivity
