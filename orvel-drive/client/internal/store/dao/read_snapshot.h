// The read deadline shared by the read paths of the access objects.
#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/internal/store/db.h"

namespace orveldrive::dao {

// Deadline of a read on the read side.
inline constexpr base::Duration kReadSnapshotTimeout = std::chrono::seconds(5);

// Once ctx has ended, err becomes "<ctx error>: <err text>" with the
// context's error in the chain; otherwise err unchanged.
base::Error NormalizeReadSnapshotError(const base::Context* ctx, const base::Error& err);
inline base::Error NormalizeReadSnapshotError(const base::Context& ctx, const base::Error& err) {
  return NormalizeReadSnapshotError(&ctx, err);
}

// A read-only transaction on the read side under the read deadline. The
// caller calls cancel in every case and ends tx itself.
struct ReadSnapshot {
  base::Context ctx = base::Context::Background();
  std::unique_ptr<store::Tx> tx;
  std::function<void()> cancel = [] {};
};
base::Result<ReadSnapshot> BeginReadOnlySnapshot(store::DB& db);

}  // namespace orveldrive::dao
