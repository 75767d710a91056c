// Read-side helpers shared by the data-access objects: the 5-second read
// deadline, the read-only snapshot transaction and the rewrite of an error
// that happened after that deadline. Internal to dao.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/internal/store/db.h"

namespace orveldrive::dao::detail {

inline constexpr base::Duration kReadSnapshotTimeout = std::chrono::seconds(5);

// err unchanged when it is nil or ctx has not ended; else
// "<ctx error>: <err text>", wrapping only the context's error.
base::Error NormalizeReadSnapshotError(const base::Context& ctx, const base::Error& err);

// A context carrying the read deadline; released when destroyed.
struct ReadDeadline {
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  explicit ReadDeadline(base::Clock& clock, base::Duration d = kReadSnapshotTimeout);
  ~ReadDeadline() { cancel(); }
  ReadDeadline(const ReadDeadline&) = delete;
  ReadDeadline& operator=(const ReadDeadline&) = delete;
};

// A read-only transaction on the read side (read pool when routed, else the
// writer) under the read deadline. The caller commits; destroying it rolls
// back and releases the deadline.
struct ReadSnapshot {
  std::optional<store::Tx> tx;
  std::unique_ptr<ReadDeadline> deadline;
  const base::Context& ctx() const { return deadline->ctx; }
};
base::Result<ReadSnapshot> BeginReadOnlySnapshot(store::DB& db, base::Clock& clock);

// Reports one measured ledger operation to the SQLite metrics.
inline void ObserveOperation(store::DB& db, store::SQLiteOperation op, base::Time start, const base::Error& err) {
  db.ObserveSQLite(op, start, err);
}

}  // namespace orveldrive::dao::detail
