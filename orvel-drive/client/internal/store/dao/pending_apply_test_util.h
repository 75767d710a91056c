// Row builders of the apply queue tests.
#pragma once

#include <cstdint>
#include <string>

#include "orvel-drive/client/internal/model/model.h"

namespace orveldrive::dao::testing {

// A pending file upsert of vol/path at seq, created and updated at `at`,
// with the apply id every producer uses.
inline model::PendingApply ApplyRow(const std::string& vol, const std::string& path, int64_t seq, int64_t at) {
  model::PendingApply r;
  r.ApplyID = "pull:" + vol + ":" + path;
  r.VolumeID = vol;
  r.Seq = seq;
  r.Op = "upsert";
  r.Kind = "file";
  r.LogicalPath = path;
  r.ZorbVersionID = "ver-" + std::to_string(seq);
  r.State = "pending";
  r.CreatedAt = at;
  r.UpdatedAt = at;
  return r;
}

}  // namespace orveldrive::dao::testing
