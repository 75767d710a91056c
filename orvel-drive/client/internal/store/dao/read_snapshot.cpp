/*
 * Opens a read transaction under a timeout on the handle's clock and passes both on as one movable
 * snapshot. The transaction and its cancel function change owner together, so one snapshot ends
 * them.
 */
#include "orvel-drive/client/internal/store/dao/read_snapshot.h"

#include <utility>

namespace orveldrive::dao {

base::Error NormalizeReadSnapshotError(const base::Context* ctx, const base::Error& err) {
  if (!err || ctx == nullptr) return err;
  base::Error ended = ctx->Err();
  if (!ended) return err;
  return base::Errorf("{}: {}", ended, err.text());
}

ReadDeadline::ReadDeadline(base::Clock& clock, base::Duration d) : ReadDeadline(base::Context::Background(), clock, d) {}

ReadDeadline::ReadDeadline(const base::Context& parent, base::Clock& clock, base::Duration d) {
  auto [c, cancel_fn] = base::WithTimeout(parent, d, clock);
  ctx = std::move(c);
  cancel = std::move(cancel_fn);
}

// The source is left with no transaction and a cancel that does nothing, so its destructor has
// nothing to end.
ReadSnapshot::ReadSnapshot(ReadSnapshot&& other) noexcept
    : ctx(other.ctx), tx(std::move(other.tx)), cancel(std::exchange(other.cancel, [] {})) {}

ReadSnapshot& ReadSnapshot::operator=(ReadSnapshot&& other) noexcept {
  if (this != &other) {
    Release();
    ctx = other.ctx;
    tx = std::move(other.tx);
    cancel = std::exchange(other.cancel, [] {});
  }
  return *this;
}

void ReadSnapshot::Release() noexcept {
  // The transaction ends before the context it began with; swapping cancel for an empty function
  // makes a second Release do nothing.
  tx.reset();
  if (cancel) std::exchange(cancel, [] {})();
}

base::Result<ReadSnapshot> BeginReadOnlySnapshot(store::DB& db) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kReadSnapshotTimeout, db.clock());
  auto tx = db.ReadSQL().Begin(ctx);
  if (!tx.ok()) {
    // No snapshot owns the timeout yet, so it is released here.
    cancel();
    return tx.error();
  }
  ReadSnapshot snap;
  snap.ctx = ctx;
  snap.tx = std::make_unique<store::Tx>(std::move(*tx));
  snap.cancel = [cancel = cancel] { cancel(); };
  return snap;
}

}  // namespace orveldrive::dao
