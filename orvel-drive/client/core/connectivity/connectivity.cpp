/*
 * Classifies errors into failure codes and keeps one connectivity state that moves with the
 * reported outcomes. A failure first passes through the tracker's classifier, and just the network
 * code changes the state; a success sets it online whatever it was before. Both report whether
 * they crossed the offline boundary, so among concurrent reporters one gets true for a given
 * change. The state and the callback map share one mutex.
 */
#include "orvel-drive/client/core/connectivity/connectivity.h"

#include <atomic>
#include <cerrno>
#include <initializer_list>
#include <memory>
#include <vector>

#include "base/io.h"

namespace orveldrive::connectivity {
namespace {

// Whether any errno error in the chain holds one of codes.
bool ChainHasErrno(const base::Error& err, std::initializer_list<int> codes) {
  if (!err) return false;
  if (auto* n = dynamic_cast<const base::ErrnoErrorNode*>(err.node())) {
    for (int c : codes)
      if (n->err() == c) return true;
  }
  for (const base::Error& cause : err.causes())
    if (ChainHasErrno(cause, codes)) return true;
  return false;
}

}  // namespace

std::string_view StateString(State s) {
  switch (s) {
    case State::kOnline:
      return "online";
    case State::kOffline:
      return "offline";
    default:
      return "unknown";
  }
}

std::string DefaultFailureCode(const base::Error& err) {
  if (!err) return "";
  // A code carried by the chain wins over errno. Below, the order decides for mixed chains: ENOSPC
  // together with ECONNRESET gives "local_disk_full".
  if (std::string code = base::CodeOf(err); !code.empty()) return code;
  if (ChainHasErrno(err, {ENOSPC})) return "local_disk_full";
  if (ChainHasErrno(err, {EACCES, EPERM})) return "local_permission_denied";
  if (ChainHasErrno(err, {ENETDOWN, ENETUNREACH, EHOSTUNREACH, ECONNREFUSED, ECONNRESET}))
    return std::string(kNetworkUnavailable);
  return "";
}

Tracker::Tracker(FailureCodeFunc code_of) : code_of_(code_of ? std::move(code_of) : DefaultFailureCode) {}

State Tracker::State() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

bool Tracker::Offline() const { return State() == State::kOffline; }

bool Tracker::ObserveFailure(const base::Error& err) {
  // The classifier runs before the lock is taken, so it may be slow or read the tracker itself
  // without blocking other callers.
  if (!err || code_of_(err) != kNetworkUnavailable) return false;
  std::lock_guard<std::mutex> lock(mu_);
  bool was_offline = state_ == State::kOffline;
  state_ = State::kOffline;
  return !was_offline;
}

bool Tracker::ObserveSuccess() {
  // Callbacks are copied under the lock and run after it. mu_ is not recursive, so a callback that
  // reads the state or unsubscribes would deadlock under it, and its erase would destroy the
  // function being run.
  std::vector<std::function<void()>> run;
  {
    std::lock_guard<std::mutex> lock(mu_);
    bool was_offline = state_ == State::kOffline;
    state_ = State::kOnline;
    if (!was_offline) return false;
    for (auto& [id, fn] : recovered_) run.push_back(fn);
  }
  for (auto& fn : run) fn();
  return true;
}

std::function<void()> Tracker::SubscribeRecovery(std::function<void()> fn) {
  if (!fn) return [] {};
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t id = next_id_++;
  recovered_.emplace(id, std::move(fn));
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The unsubscribe function must not outlive the tracker.
  return [this, id, done] {
    // Copies of this function share the flag, so a repeated call returns before it touches the
    // tracker.
    if (done->exchange(true)) return;
    std::lock_guard<std::mutex> lock(mu_);
    recovered_.erase(id);
  };
}

State GetState(const Tracker* t) { return t ? t->State() : State::kUnknown; }
bool Offline(const Tracker* t) { return t && t->Offline(); }
bool ObserveFailure(Tracker* t, const base::Error& err) { return t && t->ObserveFailure(err); }
bool ObserveSuccess(Tracker* t) { return t && t->ObserveSuccess(); }
std::function<void()> SubscribeRecovery(Tracker* t, std::function<void()> fn) {
  if (!t) return [] {};
  return t->SubscribeRecovery(std::move(fn));
}

}  // namespace orveldrive::connectivity
