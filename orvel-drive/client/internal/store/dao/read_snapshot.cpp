#include "orvel-drive/client/internal/store/dao/read_snapshot.h"

namespace orveldrive::dao {

base::Error NormalizeReadSnapshotError(const base::Context* ctx, const base::Error& err) {
  if (!err || ctx == nullptr) return err;
  base::Error ended = ctx->Err();
  if (!ended) return err;
  return base::Errorf("{}: {}", ended, err.text());
}

base::Result<ReadSnapshot> BeginReadOnlySnapshot(store::DB& db) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kReadSnapshotTimeout, db.clock());
  store::Pool pool = db.ReadSQL();
  auto tx = pool.Begin(ctx);
  if (!tx.ok()) {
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
