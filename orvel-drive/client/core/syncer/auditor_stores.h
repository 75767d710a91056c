// The consistency auditor's stores over the ledger, with every optional
// capability of the pending-apply store.
//
// Thread safety: as the DAOs; stateless around the ledger handle.
#pragma once

#include "orvel-drive/client/core/syncer/auditor.h"
#include "orvel-drive/client/internal/store/dao/device.h"
#include "orvel-drive/client/internal/store/dao/file_index.h"
#include "orvel-drive/client/internal/store/dao/pending_apply.h"
#include "orvel-drive/client/internal/store/dao/pending_upload.h"

namespace orveldrive::syncer {

class LedgerAuditIndex final : public AuditIndexLister {
 public:
  explicit LedgerAuditIndex(store::DB& db) : dao_(db) {}
  base::Result<model::FileIndex> Get(std::string_view volumeID, std::string_view logicalPath) override {
    return dao_.Get(volumeID, logicalPath);
  }
  base::Result<std::vector<model::FileIndex>> ListByVolume(std::string_view volumeID) override {
    return dao_.ListByVolume(volumeID);
  }

 private:
  dao::FileIndexDAO dao_;
};

class LedgerAuditApplies final : public AuditApplyStore, public AuditEvidenceStore, public AuditTypeMismatchStore {
 public:
  explicit LedgerAuditApplies(store::DB& db) : dao_(db) {}
  base::Result<bool> HasRetryable(std::string_view volumeID, std::string_view logicalPath) override {
    return dao_.HasRetryable(volumeID, logicalPath);
  }
  base::Result<bool> InsertIfAbsent(const model::PendingApply& row) override { return dao_.InsertIfAbsent(row); }
  base::Result<std::vector<model::PendingApply>> ListByVolume(std::string_view volumeID) override {
    return dao_.ListByVolume(volumeID);
  }
  base::Result<int64_t> AuditBaseline(const base::Context& ctx, std::string_view volumeID) override {
    return dao_.AuditBaseline(ctx, volumeID);
  }
  base::Result<bool> InsertAuditIfAbsent(const model::PendingApply& row, int64_t baseline) override {
    return dao_.InsertAuditIfAbsent(row, baseline);
  }
  base::Result<bool> InsertAuditTypeMismatch(const base::Context& ctx, const model::PendingApply& row,
                                             const model::FileIndex& observed, int64_t baseline) override {
    return dao_.InsertAuditTypeMismatch(ctx, row, observed, baseline);
  }

 private:
  dao::PendingApplyDAO dao_;
};

class LedgerAuditUploads final : public AuditUploadLister {
 public:
  explicit LedgerAuditUploads(store::DB& db) : dao_(db) {}
  base::Result<std::vector<model::PendingUpload>> ListByVolume(std::string_view volumeID) override {
    return dao_.ListByVolume(volumeID);
  }

 private:
  dao::PendingUploadDAO dao_;
};

class LedgerAuditFindings final : public AuditFindingStore {
 public:
  explicit LedgerAuditFindings(store::DB& db) : dao_(&db) {}
  base::Error Upsert(const model::AuditFinding& f) override { return dao_.Upsert(f); }
  base::Result<std::vector<model::AuditFinding>> ListByVolume(std::string_view volumeID) override {
    return dao_.ListByVolume(volumeID);
  }
  base::Error DeleteByLogicalPath(std::string_view volumeID, std::string_view logicalPath) override {
    return dao_.DeleteByLogicalPath(volumeID, logicalPath);
  }

 private:
  dao::AuditFindingDAO dao_;
};

}  // namespace orveldrive::syncer
