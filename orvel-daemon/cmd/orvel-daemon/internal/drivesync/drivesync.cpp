/*
 * Two handlers decode a request, pick one of two drive core clients by the environment name in it,
 * and call that client. A request of the wrong shape leaves as an error; after the client call,
 * success and failure alike are written into a result record and encoded. Failures pass through
 * one mapping to a code and message, with a separate block for a runtime path that was never set.
 * Register ties both handlers to a dispatcher through a shared pointer to the service.
 */
#include "orvel-daemon/cmd/orvel-daemon/internal/drivesync/drivesync.h"

#include <re2/re2.h>

#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/drivesync/internal.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/jsonrpc/jsonrpc.h"
#include "orvel-daemon/internal/daemonprotocol/methods.h"

namespace orveldaemon::drivesync {

namespace {

constexpr int64_t kInvalidParams = -32602;

// Compiled once, on first use, and kept until the process ends; a function-local static is
// initialized thread-safely, so concurrent handlers can share it. At least one character must
// follow the prefix: "ppe_x" matches, "ppe_" and "ppe_a.b" do not.
const RE2& PPEEnvironment() {
  static const RE2* re = new RE2("^ppe_[A-Za-z0-9_-]+$");
  return *re;
}

// The handlers return this before they choose a client, so a request refused this way has neither
// read a runtime file nor opened a connection.
base::Error InvalidParams(std::string message) {
  return base::MakeError<dispatch::ExtensionError>(kInvalidParams, std::move(message));
}

template <class T>
base::Result<T> DecodeRequest(const dispatch::Message& msg) {
  // DecodeParams takes the whole message rather than the params alone, so the message is first
  // written back to JSON text and parsed again.
  BASE_TRY(base::ordered_json whole, base::ParseOrderedJSON(jsonrpc::Encode(msg)));
  return daemonprotocol::DecodeParams<T>(whole);
}

// The record is written as JSON text and read back as a jsonrpc::Message, the form MakeObject
// takes. A failure on the way leaves the handler as an error, not as a result with ok=false.
template <class T>
base::Result<dispatch::Value> EncodeResult(const T& record) {
  BASE_TRY(base::ordered_json j, daemonprotocol::Encode(record));
  BASE_TRY(jsonrpc::Message m, jsonrpc::DecodeMessage(base::MarshalJSON(j)));
  return dispatch::Value::MakeObject(std::move(m));
}

std::string FailureStage(const base::Error& err) {
  const StagedError* staged = base::As<StagedError>(err);
  return staged ? staged->stage() : "";
}

// The error block of a failure: the first matching row wins.
daemonprotocol::DriveVolumeSyncStatusError ErrorBlock(const base::Error& err) {
  daemonprotocol::DriveVolumeSyncStatusError out;
  out.failure_stage = FailureStage(err);
  if (base::Is(err, ErrInvalidVolumeID)) {
    out.code = "INVALID_REQUEST";
    out.message = "volumeId must be a positive decimal string of at most 19 digits";
  } else if (base::Is(err, ErrInvalidInitialSyncPriority)) {
    out.code = "INVALID_REQUEST";
    out.message = "initialSyncPriority must be non-negative";
  } else if (base::Is(err, ErrUnavailable)) {
    out.code = "DRIVE_UNAVAILABLE";
    out.message = "Orvel Drive Core unavailable";
    out.retriable = true;
  } else if (base::Is(err, ErrInvalidResponse)) {
    out.code = "DRIVE_INVALID_RESPONSE";
    out.message = "invalid Orvel Drive Core response";
  } else if (base::Is(err, ErrRemoteFailure)) {
    out.code = "DRIVE_REQUEST_FAILED";
    out.message = "Orvel Drive Core rejected the request";
    // The general code and message stand even when no RemoteError is attached; the four remote
    // fields then keep their defaults.
    if (const RemoteError* remote = base::As<RemoteError>(err)) {
      out.remote_code = remote->rpc_code();
      out.remote_message = remote->message();
      out.remote_business_code = remote->business_code();
      out.remote_log_id = remote->log_id();
    }
  } else {
    out.code = "INTERNAL";
    out.message = "Orvel Drive Core sync status failed";
  }
  return out;
}

// The block when the chosen environment has no runtime path at all.
daemonprotocol::DriveVolumeSyncStatusError NoRuntimePath(std::string failure_stage) {
  daemonprotocol::DriveVolumeSyncStatusError out;
  out.code = "INTERNAL";
  out.message = "Orvel Drive Core runtime path unavailable";
  out.failure_stage = std::move(failure_stage);
  return out;
}

// The remote fields of a refusal, or the reason of any other failure.
void AddCauseFields(const base::Error& err, base::json& fields) {
  if (const RemoteError* remote = base::As<RemoteError>(err)) {
    fields["remoteCode"] = remote->rpc_code();
    fields["remoteMessage"] = remote->message();
    if (remote->business_code()) fields["remoteBusinessCode"] = *remote->business_code();
    if (!remote->log_id().empty()) fields["remoteLogId"] = remote->log_id();
  } else {
    fields["reason"] = err.text();
  }
}

// Missing meta and a blank name both give "", which selects the ordinary client. " ppe_x " becomes
// "ppe_x" here, so padding does not stop it from matching.
std::string OrvelEnv(const std::optional<daemonprotocol::RequestMeta>& meta) {
  return meta ? std::string(base::TrimUnicodeSpace(meta->orvel_env)) : "";
}

}  // namespace

base::Result<Paths> PathsForHome(std::string_view home_override, const config::Environment& env) {
  std::string home(home_override);
  if (home.empty()) {
    base::Result<std::string> resolved = env.HomeDir();
    if (!resolved.ok()) return base::Errorf("resolve user home for Drive sync status: {}", resolved.error());
    home = *resolved;
  }
  // The trimmed copy serves this test alone; a home directory with spaces around it is otherwise
  // used as given.
  if (base::TrimUnicodeSpace(home).empty()) return base::NewError("drive sync status home directory is empty");
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // The root directory is left as "/" by the stripping above and dropped here, giving
  // "/.orvel/desktop/" without a double slash; "/other/" gives "/other/.orvel/desktop/".
  const std::string dir = (home == "/" ? "" : home) + "/.orvel/desktop/";
  return Paths{dir + "runtime.json", dir + "runtime.beta.json"};
}

Service::Service(const Paths& paths, std::shared_ptr<logging::Logger> logger, base::Duration call_timeout)
    : client_(std::make_unique<CoreClient>(paths.runtime_file, call_timeout)),
      beta_client_(std::make_unique<CoreClient>(paths.beta_runtime_file, call_timeout)),
      logger_(logger ? std::move(logger) : logging::DefaultLogger()) {}

// Defined here because the header only forward-declares CoreClient, and unique_ptr needs the
// complete type to delete it.
Service::~Service() = default;

// The pointer in the Choice belongs to the service and must not outlive it. path_resolved says
// whether a path was configured, not whether the file exists.
Service::Choice Service::ClientFor(const std::string& orvel_env) const {
  const CoreClient* chosen = RE2::FullMatch(orvel_env, PPEEnvironment()) ? beta_client_.get() : client_.get();
  logger_->Log("info", "Drive environment selected", base::json{{"orvelEnv", orvel_env}});
  return Choice{chosen, !chosen->runtime_file().empty()};
}

base::Result<dispatch::Value> Service::VolumeSyncStatus(const base::Context& ctx, const dispatch::Message& msg) const {
  base::Result<daemonprotocol::DriveVolumeSyncStatusParams> p =
      DecodeRequest<daemonprotocol::DriveVolumeSyncStatusParams>(msg);
  if (!p.ok()) return InvalidParams("Drive volume sync status params are invalid");
  if (p->target_device_id.empty()) return InvalidParams("targetDeviceId is required");
  const Choice choice = ClientFor(OrvelEnv(p->meta));

  base::Result<VolumeStatus> status = choice.client->GetVolumeStatus(ctx, p->volume_id);
  daemonprotocol::DriveVolumeSyncStatusResult out;
  if (status.ok()) {
    out.ok = true;
    out.volume_id = status->volume_id;
    out.local_path = status->local_path;
    out.enabled = status->enabled;
    out.status = status->status;
    out.root_status = status->root_status;
    out.error_code = status->error_code;
    out.error_message = status->error_message;
    return EncodeResult(out);
  }
  const base::Error& err = status.error();
  const bool unavailable = base::Is(err, ErrUnavailable);
  // A client that is unavailable for want of a configured path is reported as INTERNAL and not
  // retriable, since waiting for the drive core cannot supply a path.
  out.error = unavailable && !choice.path_resolved ? NoRuntimePath("") : ErrorBlock(err);
  // A drive core that is not running and a bad volume id are answered without a warning, so
  // repeated requests in either state do not fill the log.
  if (!unavailable && !base::Is(err, ErrInvalidVolumeID)) {
    base::json fields{{"code", out.error->code}, {"volumeId", p->volume_id}};
    AddCauseFields(err, fields);
    logger_->Log("warn", "Drive volume sync status failed", fields);
  }
  return EncodeResult(out);
}

base::Result<dispatch::Value> Service::SetVolumeSync(const base::Context& ctx, const dispatch::Message& msg) const {
  base::Result<daemonprotocol::DriveSetVolumeSyncParams> p = DecodeRequest<daemonprotocol::DriveSetVolumeSyncParams>(msg);
  if (!p.ok()) return InvalidParams("Drive set volume sync params are invalid");
  if (p->target_device_id.empty()) return InvalidParams("targetDeviceId is required");
  // The field is optional in the decoded record, so a request that leaves it out is refused
  // instead of being read as false, which would switch the volume off.
  if (!p->enabled) return InvalidParams("enabled is required");
  if (p->initial_sync_priority && *p->initial_sync_priority < 0) {
    return InvalidParams("initialSyncPriority must be non-negative");
  }
  const Choice choice = ClientFor(OrvelEnv(p->meta));

  base::Result<VolumeSwitch> done =
      choice.client->SetVolumeSync(ctx, p->volume_id, *p->enabled, p->initial_sync_priority);
  daemonprotocol::DriveSetVolumeSyncResult out;
  if (done.ok()) {
    out.ok = true;
    out.volume_id = done->volume_id;
    out.enabled = done->enabled;
    return EncodeResult(out);
  }
  const base::Error& err = done.error();
  const bool unavailable = base::Is(err, ErrUnavailable);
  out.error = unavailable && !choice.path_resolved ? NoRuntimePath(FailureStage(err)) : ErrorBlock(err);
  if (!unavailable && !base::Is(err, ErrInvalidVolumeID) && !base::Is(err, ErrInvalidInitialSyncPriority)) {
    base::json fields{{"code", out.error->code}, {"volumeId", p->volume_id}};
    if (!out.error->failure_stage.empty()) fields["failureStage"] = out.error->failure_stage;
    AddCauseFields(err, fields);
    logger_->Log("warn", "Drive set volume sync failed", fields);
  }
  return EncodeResult(out);
}

std::shared_ptr<Service> NewService(const Paths& paths, std::shared_ptr<logging::Logger> logger,
                                    base::Duration call_timeout) {
  return std::make_shared<Service>(paths, std::move(logger), call_timeout);
}

base::Error Register(const std::shared_ptr<Service>& service, dispatch::Dispatcher* dispatcher) {
  if (!dispatcher) return base::NewError("drivesync: nil dispatcher");
  if (!service) return base::NewError("drivesync: nil service");
  // Each handler holds its own reference, so the service lives as long as the dispatcher keeps the
  // handlers, even after the caller drops its pointer.
  dispatcher->RegisterExtensionWithOptions(
      std::string(daemonprotocol::kMethodDriveGetVolumeSyncStatus),
      [service](const base::Context& ctx, const dispatch::Message& msg) { return service->VolumeSyncStatus(ctx, msg); },
      {});
  dispatcher->RegisterExtensionWithOptions(
      std::string(daemonprotocol::kMethodDriveSetVolumeSync),
      [service](const base::Context& ctx, const dispatch::Message& msg) { return service->SetVolumeSync(ctx, msg); },
      {});
  return nullptr;
}

}  // namespace orveldaemon::drivesync
