// The read deadline shared by the read paths of the access objects: the
// 5-second deadline itself, the read-only snapshot transaction taken under
// it, and the rewrite of an error that happened after it had passed.
#pragma once

#include <chrono>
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

// Once ctx has ended, err becomes "<ctx error>: <err text>" with only the
// context's error in the chain; otherwise (no error, no context, context
// still running) err unchanged.
base::Error NormalizeReadSnapshotError(const base::Context* ctx, const base::Error& err);
inline base::Error NormalizeReadSnapshotError(const base::Context& ctx, const base::Error& err) {
  return NormalizeReadSnapshotError(&ctx, err);
}

// A context carrying a read deadline (the read deadline unless told),
// released when destroyed.
struct ReadDeadline {
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  explicit ReadDeadline(base::Clock& clock, base::Duration d = kReadSnapshotTimeout);
  // The same deadline below a caller's context.
  ReadDeadline(const base::Context& parent, base::Clock& clock, base::Duration d = kReadSnapshotTimeout);
  ~ReadDeadline() { cancel(); }
  ReadDeadline(const ReadDeadline&) = delete;
  ReadDeadline& operator=(const ReadDeadline&) = delete;
};

// A read-only transaction on the read side (the read pool while it is
// routed, else the writer) under the read deadline, on the handle's clock.
// The caller commits tx or lets it roll back, and calls cancel, which
// releases the deadline; whatever is left open is rolled back and released
// when the snapshot is destroyed. After a failed begin there is no snapshot
// to release.
struct ReadSnapshot {
  base::Context ctx = base::Context::Background();
  std::unique_ptr<store::Tx> tx;
  std::function<void()> cancel = [] {};

  ReadSnapshot() = default;
  ReadSnapshot(ReadSnapshot&& other) noexcept;
  ReadSnapshot& operator=(ReadSnapshot&& other) noexcept;
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  ~ReadSnapshot() { Release(); }

 private:
  void Release() noexcept;
};
base::Result<ReadSnapshot> BeginReadOnlySnapshot(store::DB& db);

}  // namespace orveldrive::dao
