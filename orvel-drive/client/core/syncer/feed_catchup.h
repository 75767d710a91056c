// How far the volume's change feed has been read, in time: the pull stage
// records each pull that read the feed to its end, and the upload stage asks
// whether such a pull began after a given moment, so that every remote
// change made before that moment is known to the ledger (applied, or waiting
// as a pending apply).
//
// Thread safety: safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>

namespace orveldrive::syncer {

class FeedCatchUp {
 public:
  // A pull whose request went out at requested_ms (Unix ms) ended without
  // error and without more changes waiting behind its page.
  void Drained(int64_t requested_ms);
  // Whether a drained pull went out after since_ms (in a later millisecond,
  // so that it cannot have left before something seen at since_ms).
  bool CaughtUpSince(int64_t since_ms) const;

 private:
  std::atomic<int64_t> drained_ms_{-1};
};

}  // namespace orveldrive::syncer
