// The drive bridge's client of the drive core's loopback endpoint, and the
// errors its results are made from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace orveldaemon::drivesync {

extern const base::Error ErrInvalidVolumeID;             // "invalid Orvel Drive volume ID"
extern const base::Error ErrInvalidInitialSyncPriority;  // "invalid Orvel Drive initial sync priority"
extern const base::Error ErrUnavailable;                 // "orvel drive core unavailable"
extern const base::Error ErrInvalidResponse;             // "invalid Orvel Drive Core response"
extern const base::Error ErrRemoteFailure;               // "orvel drive core RPC failure"

// A failure of one step of a volume switch; its text is the cause's.
class StagedError : public base::ErrorNode {
 public:
  StagedError(std::string stage, const base::Error& cause);
  const std::string& stage() const { return stage_; }

 private:
  std::string stage_;
};

// A JSON-RPC error answer of the drive core:
// "orvel drive core RPC failure: code <rpc_code>: <message>".
class RemoteError : public base::ErrorNode {
 public:
  RemoteError(int32_t rpc_code, std::string message, std::optional<int32_t> business_code, std::string log_id);
  int32_t rpc_code() const { return rpc_code_; }
  const std::string& message() const { return message_; }
  const std::optional<int32_t>& business_code() const { return business_code_; }
  const std::string& log_id() const { return log_id_; }

 private:
  int32_t rpc_code_;
  std::string message_;
  std::optional<int32_t> business_code_;
  std::string log_id_;
};

// The remote error of an answer's code and message; the drive core's
// device-subscription failure text yields its business code, message and
// log id.
base::Error NormalizeRemoteError(int32_t code, const std::string& message);

// The port named by the runtime file at path, or ErrUnavailable with the
// reason ("orvel drive core unavailable: runtime file missing").
base::Result<int> ReadRuntimePort(const base::Context& ctx, const std::string& path);

// One drive core's answer for one volume.
struct VolumeStatus {
  std::string volume_id;
  std::string local_path;
  bool enabled = false;
  std::string status;
  std::string root_status;
  std::string error_code;
  std::string error_message;
};

struct VolumeSwitch {
  std::string volume_id;
  bool enabled = false;
};

inline constexpr base::Duration kCallTimeout = std::chrono::seconds(1);

// The client of the drive core named by one runtime file.
class CoreClient {
 public:
  explicit CoreClient(std::string runtime_file, base::Duration timeout = kCallTimeout)
      : runtime_file_(std::move(runtime_file)), timeout_(timeout) {}

  const std::string& runtime_file() const { return runtime_file_; }

  base::Result<VolumeStatus> GetVolumeStatus(const base::Context& ctx, const std::string& volume_id) const;
  base::Result<VolumeSwitch> SetVolumeSync(const base::Context& ctx, const std::string& volume_id, bool enabled,
                                           std::optional<int64_t> initial_sync_priority) const;

 private:
  base::Result<base::json> CallWithTimeout(const base::Context& ctx, int port, std::string_view method,
                                           const base::json& params) const;

  std::string runtime_file_;
  base::Duration timeout_;
};

// One JSON-RPC call to 127.0.0.1:port/rpc; the raw result, or the
// errors the bridge tells apart (ErrUnavailable, ErrInvalidResponse, a
// RemoteError, or the transport failure itself).
base::Result<base::json> Call(const base::Context& ctx, int port, std::string_view method, const base::json& params);

}  // namespace orveldaemon::drivesync
