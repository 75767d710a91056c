#include "orvel-daemon/cmd/orvel-daemon/internal/operations/operations.h"

#include <limits>
#include <utility>

#include "orvel-daemon/cmd/orvel-daemon/internal/config/environment.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/jsonrpc/jsonrpc.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/logging/logging.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/operations/internal.h"
#include "orvel-daemon/internal/fsops/fsops.h"
#include "orvel-daemon/internal/pathguard/pathguard.h"
#include "orvel-daemon/internal/redact/redact.h"

namespace orveldaemon::operations {

namespace internal {

base::Result<base::ordered_json> ParamsJSON(const dispatch::Message& msg) {
  auto it = msg.find("params");
  if (it == msg.end() || it->second.is_null()) return daemonprotocol::ErrParamsRequired;
  return base::ParseOrderedJSON(jsonrpc::Encode(it->second));
}

base::Result<dispatch::Value> ToValue(const base::ordered_json& j) {
  BASE_TRY(jsonrpc::Message m, jsonrpc::DecodeMessage(base::MarshalJSON(j)));
  return dispatch::Value::MakeObject(std::move(m));
}

std::string RequestIDText(const dispatch::Message& msg) {
  auto it = msg.find("id");
  if (it == msg.end()) return "";
  if (it->second.kind() == dispatch::Value::Kind::kString || it->second.kind() == dispatch::Value::Kind::kNumber) {
    return it->second.text();
  }
  return jsonrpc::Encode(it->second);
}

}  // namespace internal

namespace {

constexpr int64_t kDefaultMaxUploadFileBytes = 100 * 1024 * 1024;

}  // namespace

namespace internal {

void LogFileFailure(const fsops::CommandDiagnostic& d) {
  nlohmann::json fields = {{"command", d.command}, {"operation", d.operation}, {"errCode", d.code}};
  if (d.cause) fields["err"] = redact::TextWithValue(d.cause.text(), d.path);
  logging::Log("warn", "daemon file operation failed", fields);
}

}  // namespace internal

namespace {

using internal::LogFileFailure;

// Checks shared by the file methods and the path they name, resolved.
struct BoundPath {
  std::string target;
};

base::Result<BoundPath> BindPath(const std::string& target_device_id, const std::string& file_path) {
  if (target_device_id.empty()) return base::NewError("targetDeviceId is required");
  if (file_path.empty()) return base::NewError("filePath is required");
  if (file_path[0] != '/') return base::NewError("filePath must be a non-empty host-native absolute path");
  auto [target, ok] = pathguard::AssertWithinRoots(file_path, {file_path});
  if (!ok) return base::NewError("filePath could not be safely resolved");
  return BoundPath{target};
}

}  // namespace

Service::Service(ServiceConfig cfg) : cfg_(std::move(cfg)) {
  if (cfg_.max_upload_file_bytes <= 0) cfg_.max_upload_file_bytes = kDefaultMaxUploadFileBytes;
  if (cfg_.home_dir.empty()) {
    if (auto home = config::ProcessEnvironment().HomeDir(); home.ok()) cfg_.home_dir = *home;
  }
  if (!cfg_.session_token) {
    cfg_.session_token = [] { return config::ProcessEnvironment().Get("ORVEL_API_TOKEN"); };
  }
}

namespace {

fsops::Commands CommandsFor(const std::string& target, const std::string& home) {
  return fsops::Commands(pathguard::Resolver{"/", "/"}, [target] { return std::vector<std::string>{target}; },
                         fsops::CommandsOptions{LogFileFailure, home});
}

}  // namespace

base::Result<dispatch::Value> Service::ReadFile(const base::Context& ctx, const dispatch::Message& msg) const {
  BASE_TRY(auto p, internal::DecodeRequest<daemonprotocol::ReadFileParams>(msg, "readFile params: "));
  if (p.target_device_id.empty()) return base::NewError("targetDeviceId is required");
  if (p.file_path.empty()) return base::NewError("filePath is required");
  if (p.offset && *p.offset <= 0) return base::NewError("readFile offset must be positive");
  BASE_TRY(BoundPath bound, BindPath(p.target_device_id, p.file_path));
  const int64_t offset = p.offset ? *p.offset - 1 : 0;
  const int64_t limit = p.limit && *p.limit > 0 ? *p.limit : std::numeric_limits<int32_t>::max();
  fsops::ReadResult r =
      CommandsFor(bound.target, cfg_.home_dir).Read(ctx, fsops::ReadRequest{bound.target, offset, limit, ""});
  daemonprotocol::ReadFileResult out;
  out.content = std::move(r.content);
  out.total_lines = static_cast<int32_t>(std::min<int64_t>(r.total_line, std::numeric_limits<int32_t>::max()));
  out.err_code = r.err_code;
  out.err_msg = std::move(r.err_msg);
  if (r.err_code == 0) {
    out.start_line = static_cast<int32_t>(std::min<int64_t>(r.start_line + 1, std::numeric_limits<int32_t>::max()));
    out.end_line = static_cast<int32_t>(std::min<int64_t>(r.end_line + 1, std::numeric_limits<int32_t>::max()));
  }
  return internal::EncodeResult(out);
}

base::Result<dispatch::Value> Service::WriteFile(const base::Context& ctx, const dispatch::Message& msg) const {
  BASE_TRY(auto p, internal::DecodeRequest<daemonprotocol::WriteFileParams>(msg, "writeFile params: "));
  if (p.target_device_id.empty()) return base::NewError("targetDeviceId is required");
  if (p.file_path.empty()) return base::NewError("filePath is required");
  if (!p.content) return base::NewError("writeFile content is required");
  BASE_TRY(BoundPath bound, BindPath(p.target_device_id, p.file_path));
  fsops::WriteResult r =
      CommandsFor(bound.target, cfg_.home_dir).Write(ctx, fsops::WriteRequest{bound.target, std::move(p.content), ""});
  return internal::EncodeResult(daemonprotocol::FileMutationResult{r.err_code, std::move(r.err_msg)});
}

base::Result<dispatch::Value> Service::EditFile(const base::Context& ctx, const dispatch::Message& msg) const {
  BASE_TRY(auto p, internal::DecodeRequest<daemonprotocol::EditFileParams>(msg, "editFile params: "));
  BASE_TRY(BoundPath bound, BindPath(p.target_device_id, p.file_path));
  fsops::EditResult r = CommandsFor(bound.target, cfg_.home_dir)
                            .Edit(ctx, fsops::EditRequest{bound.target, p.mode, std::move(p.old_string),
                                                          std::move(p.new_string), std::move(p.append_content), ""});
  return internal::EncodeResult(daemonprotocol::FileMutationResult{r.err_code, std::move(r.err_msg)});
}

base::Result<std::shared_ptr<Service>> NewWithShellExecutor(ServiceConfig cfg) {
  if (!cfg.executor) return base::NewError("operations: nil shell executor");
  return std::make_shared<Service>(std::move(cfg));
}

base::Error Register(const std::shared_ptr<Service>& service, dispatch::Dispatcher* dispatcher) {
  if (!service) return base::NewError("operations: nil service");
  if (!dispatcher) return base::NewError("operations: nil dispatcher");
  using Method = base::Result<dispatch::Value> (Service::*)(const base::Context&, const dispatch::Message&) const;
  const std::pair<std::string_view, Method> methods[] = {
      {daemonprotocol::kMethodReadFile, &Service::ReadFile},
      {daemonprotocol::kMethodWriteFile, &Service::WriteFile},
      {daemonprotocol::kMethodEditFile, &Service::EditFile},
      {daemonprotocol::kMethodUploadFile, &Service::UploadFile},
      {daemonprotocol::kMethodInstallPackage, &Service::InstallPackage},
      {daemonprotocol::kMethodShellExec, &Service::ShellExec},
  };
  for (const auto& [name, method] : methods) {
    dispatcher->RegisterExtensionWithOptions(
        std::string(name),
        [service, method = method](const base::Context& ctx, const dispatch::Message& msg) {
          return ((*service).*method)(ctx, msg);
        },
        {});
  }
  return {};
}

}  // namespace orveldaemon::operations
