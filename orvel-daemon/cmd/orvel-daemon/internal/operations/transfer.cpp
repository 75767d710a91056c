// The handlers of fs/uploadfile and package/install.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/io.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/operations/internal.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/operations/operations.h"
#include "orvel-daemon/internal/fsops/fsops.h"
#include "orvel-daemon/internal/pathguard/pathguard.h"
#include "orvel-daemon/internal/redact/redact.h"
#include "platform/filepath/filepath.h"

namespace orveldaemon::operations {

FileUploader WrapUploadClient(std::shared_ptr<upload::Client> client) {
  return [client](const base::Context& ctx, const upload::Request& req) { return client->Upload(ctx, req); };
}

PackageInstaller WrapInstaller(std::shared_ptr<packageinstall::Installer> installer) {
  return [installer](const base::Context& ctx, const packageinstall::Request& req) {
    return installer->Install(ctx, req);
  };
}

namespace {

constexpr const char* kUploadCommand = "upload";

daemonprotocol::UploadFileResult UploadFailure(int code, const std::string& msg, const char* operation,
                                               const std::string& path, base::Error cause = {}) {
  internal::LogFileFailure({kUploadCommand, operation, path, code, msg, std::move(cause)});
  daemonprotocol::UploadFileResult out;
  out.err_code = code;
  out.err_msg = redact::CredentialText(msg);
  return out;
}

}  // namespace

base::Result<dispatch::Value> Service::UploadFile(const base::Context& ctx, const dispatch::Message& msg) const {
  BASE_TRY(auto p, internal::DecodeRequest<daemonprotocol::UploadFileParams>(msg, "uploadFile params: "));
  if (p.target_device_id.empty()) return base::NewError("targetDeviceId is required");
  if (p.file_path.empty()) return base::NewError("filePath is required");
  if (p.file_path[0] != '/') return base::NewError("filePath must be a non-empty host-native absolute path");
  if (p.agent_id.empty()) return base::NewError("agentId is required");
  auto [target, ok] = pathguard::AssertWithinRoots(p.file_path, {p.file_path});
  if (!ok) return base::NewError("filePath could not be safely resolved");
  if (!cfg_.uploader) return base::NewError("file uploader is unavailable");

  // The home directory's secrets are refused as the other file methods
  // refuse them.
  if (!cfg_.home_dir.empty() && fsops::IsHomeSecretPath(cfg_.home_dir, target)) {
    return internal::EncodeResult(
        UploadFailure(fsops::kCodeOutsideRoots, "path outside allowed roots", "path_guard", target));
  }
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    const int e = errno;
    base::Error cause = base::ErrnoError("stat " + target, e);
    if (e == ENOENT) {
      return internal::EncodeResult(UploadFailure(fsops::kCodeFileNotFound, "File not found: " + target, "stat", target, cause));
    }
    return internal::EncodeResult(
        UploadFailure(fsops::kCodeReadFailed, "failed to stat file: " + cause.text(), "stat", target, cause));
  }
  if (!S_ISREG(st.st_mode)) {
    return internal::EncodeResult(UploadFailure(fsops::kCodeReadFailed, "path is not a regular file", "stat", target));
  }
  if (st.st_size > cfg_.max_upload_file_bytes) {
    return internal::EncodeResult(UploadFailure(
        fsops::kCodeReadFailed,
        fmt::format("File too large: {} bytes (max {} bytes)", st.st_size, cfg_.max_upload_file_bytes), "stat", target));
  }
  const std::string name = p.name.empty() ? platform::filepath::Base(target) : p.name;
  auto r = cfg_.uploader(ctx, {target, name, p.agent_id, p.session_id, p.account_id, ""});
  if (!r.ok()) {
    return internal::EncodeResult(UploadFailure(fsops::kCodeReadFailed, "failed to upload file: " + r.error().text(),
                                                "upload", target, r.error()));
  }
  daemonprotocol::UploadFileResult out;
  out.file_url = r->file_url;
  out.file_id = r->file_id;
  return internal::EncodeResult(out);
}

base::Result<dispatch::Value> Service::InstallPackage(const base::Context& ctx, const dispatch::Message& msg) const {
  BASE_TRY(auto p, internal::DecodeRequest<daemonprotocol::InstallPackageParams>(msg, "installPackage params: "));
  if (p.package_url.empty()) return base::NewError("packageUrl is required");
  if (p.target_dir.empty()) return base::NewError("targetDir is required");
  auto [timeout, ok] = p.Timeout();
  if (!ok) return base::NewError("timeoutSeconds must be between 1 and 1800");
  if (!cfg_.installer) return base::NewError("package installer is unavailable");
  auto r = cfg_.installer(ctx, {p.package_url, p.target_dir, timeout});
  if (!r.ok()) {
    BASE_TRY(dispatch::Value data,
             internal::EncodeResult(daemonprotocol::InstallPackageErrorData{packageinstall::ReasonOf(r.error())}));
    return base::MakeError<dispatch::ExtensionError>(daemonprotocol::kInstallPackageErrorCode,
                                                     redact::Text(r.error().text()), std::move(data));
  }
  return internal::EncodeResult(daemonprotocol::InstallPackageResult{r->installed_path});
}

}  // namespace orveldaemon::operations
