/*
 * Turns an error into the code and Chinese message that the user sees, and a failed history row
 * into a failure row. The two functions do not call each other: FailureFromHistory takes the code
 * and message as the history row holds them.
 */
#include "orvel-drive/client/core/syncer/failure_presentation.h"

#include "orvel-drive/client/core/syncerror/syncerror.h"

namespace orveldrive::syncer {

FailureText FailurePresentation(const base::Error& cause, std::string_view direction) {
  // An exact match: an empty or unknown direction counts as an upload.
  const bool download = direction == kDirectionDownload;
  const std::string code = syncerror::CodeOf(cause);
  if (code == syncerror::kLocalDiskFull) return {code, "本机磁盘空间不足，请释放空间后重试"};
  if (code == syncerror::kRequestTimeout) {
    // A time-out keeps its own message but takes the code of the direction, so kRequestTimeout
    // with "download" yields "download_failed".
    return {download ? "download_failed" : "upload_failed", "请求云端文件信息超时，请稍后重试"};
  }
  if (code == syncerror::kCloudStorageFull) return {code, "云端存储空间不足，请释放空间后重试"};
  if (code == syncerror::kNetworkUnavailable) return {code, "网络连接异常，请检查网络后重试"};
  if (code == syncerror::kLocalPermissionDenied) return {code, "没有访问本地文件的权限，请检查权限后重试"};
  if (download) return {"download_failed", "下载失败，请检查网络和本机磁盘空间后重试"};
  return {"upload_failed", "上传失败，请检查网络后重试"};
}

model::SyncFailure FailureFromHistory(const model::SyncHistory& h, int64_t now_ms) {
  model::SyncFailure f;
  f.HistoryID = h.HistoryID;
  f.TaskID = h.TaskID;
  f.VolumeID = h.VolumeID;
  f.LogicalPath = h.LogicalPath;
  f.FromLogicalPath = h.FromLogicalPath;
  f.Kind = h.Kind;
  f.Op = h.Op;
  f.Direction = h.Direction;
  f.Source = h.Source;
  f.ClientOpID = h.ClientOpID;
  f.Seq = h.Seq;
  f.ZorbVersionID = h.ZorbVersionID;
  f.BytesTotal = h.BytesTotal;
  f.BytesDone = h.BytesDone;
  // A history row without an error code or message gives empty strings here.
  f.ErrorCode = h.ErrorCode.value_or("");
  f.ErrorMessage = h.ErrorMessage.value_or("");
  f.State = "failed";
  f.FirstFailedAt = f.UpdatedAt = now_ms;
  return f;
}

}  // namespace orveldrive::syncer
