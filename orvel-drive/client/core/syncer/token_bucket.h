// A token bucket on the injectable clock: Rate tokens per second, at most
// Burst held, full at start. Wait takes one token, sleeping on the clock
// until it is there; a context that ends gives the token back. SetAt
// changes rate and burst as of a time (tokens earned so far are kept, cut
// to the new burst).
//
// Thread safety: safe for concurrent use; waiters are served in the order
// they reserved their token.
#pragma once

#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace orveldrive::syncer {

class TokenBucket {
 public:
  // rate > 0, burst >= 1; clock must outlive the bucket.
  TokenBucket(double rate, int burst, base::Clock& clock);
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  base::Error Wait(const base::Context& ctx);
  // Takes a token only if one is there now.
  bool Allow();
  void SetAt(base::Time now, double rate, int burst);

  double rate() const;
  int burst() const;

 private:
  void AdvanceLocked(base::Time now);

  base::Clock& clock_;
  mutable std::mutex mu_;
  double rate_;
  int burst_;
  double tokens_;
  base::Time last_;
};

}  // namespace orveldrive::syncer
