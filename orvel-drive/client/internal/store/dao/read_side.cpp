/*
 * Puts a read-only transaction under a deadline and names that deadline in later errors. The
 * deadline is created first, the transaction begins on its context, and the snapshot holds both; a
 * failed begin returns its error instead of a snapshot.
 */
#include "orvel-drive/client/internal/store/dao/read_side.h"

namespace orveldrive::dao::detail {

base::Error NormalizeReadSnapshotError(const base::Context& ctx, const base::Error& err) {
  if (!err) return err;
  base::Error done = ctx.Err();
  if (!done) return err;
  return base::Errorf("{}: {}", done, err.text());
}

ReadDeadline::ReadDeadline(base::Clock& clock, base::Duration d) {
  auto [c, cancel_fn] = base::WithTimeout(base::Context::Background(), d, clock);
  ctx = std::move(c);
  cancel = std::move(cancel_fn);
}

base::Result<ReadSnapshot> BeginReadOnlySnapshot(store::DB& db, base::Clock& clock) {
  ReadSnapshot snap;
  snap.deadline = std::make_unique<ReadDeadline>(clock);
  auto tx = db.ReadSQL().Begin(snap.deadline->ctx);
  if (!tx.ok()) return tx.error();
  snap.tx.emplace(std::move(*tx));
  return snap;
}

}  // namespace orveldrive::dao::detail
