/*
 * Reaches the drive core through JSON-RPC over HTTP on the loopback address. CoreClient checks its
 * arguments, reads the current port from a small runtime file, makes one or more calls and checks
 * the shape of each reply before it fills a result. Transport faults, HTTP status codes and
 * malformed replies are reduced to a few sentinel errors, while errors reported by the remote side
 * keep their code and message. Deadlines and cancellation travel in the context and are passed on
 * to curl. No connection is kept between calls.
 */
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "base/sentinel.h"
#include "base/text.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/drivesync/internal.h"
#include "orvel-daemon/internal/daemonprotocol/methods.h"

namespace orveldaemon::drivesync {

const base::Error ErrInvalidVolumeID = base::NewSentinel("invalid Orvel Drive volume ID");
const base::Error ErrInvalidInitialSyncPriority = base::NewSentinel("invalid Orvel Drive initial sync priority");
const base::Error ErrUnavailable = base::NewSentinel("orvel drive core unavailable");
const base::Error ErrInvalidResponse = base::NewSentinel("invalid Orvel Drive Core response");
// RemoteError names this as its cause, which lets NormalizeQueryError recognise a remote failure
// whatever its code.
const base::Error ErrRemoteFailure = base::NewSentinel("orvel drive core RPC failure");

// The text is that of the cause alone; the stage travels in its own field. The cause stays
// attached, so tests against the sentinels still work through this wrapper.
StagedError::StagedError(std::string stage, const base::Error& cause)
    : base::ErrorNode(cause.text(), "", {cause}), stage_(std::move(stage)) {}

// The base class is initialised before the members, so message is formatted into the text before
// it is moved into message_.
RemoteError::RemoteError(int32_t rpc_code, std::string message, std::optional<int32_t> business_code,
                         std::string log_id)
    : base::ErrorNode(fmt::format("{}: code {}: {}", ErrRemoteFailure.text(), rpc_code, message), "",
                      {ErrRemoteFailure}),
      rpc_code_(rpc_code),
      message_(std::move(message)),
      business_code_(business_code),
      log_id_(std::move(log_id)) {}

namespace {

// Ends right before the business code, so the number starts where the prefix stops.
constexpr std::string_view kDeviceSubscriptionPrefix =
    "coordinator: device subscription service unavailable: UpsertDeviceSubscription code=";
constexpr off_t kMaxRuntimeFileBytes = 4096;
constexpr size_t kMaxResponseBytes = 64 * 1024;

base::Error RuntimeUnavailable(std::string_view reason) {
  return base::Errorf("{}: runtime {}", ErrUnavailable, reason);
}

// Parses in 64 bits and then checks the range, so 2147483648 gives nothing instead of wrapping to
// a negative number.
std::optional<int32_t> ParseInt32(std::string_view s) {
  std::optional<int64_t> v = base::ParseInt64(s);
  if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(*v);
}

// A member that is absent or null counts as missing; a wrong type fails
// decoding as a whole.
struct Decoder {
  const base::json& obj;
  // Once false it stays false, so a caller can read several members and check once at the end.
  bool ok = true;

  // The pointer leads into the decoded document and is valid only as long as that document lives.
  const base::json* Member(std::string_view name) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // Returns an empty string both for a missing member and for a wrong type; just the latter clears
  // ok. Callers that need a value test for empty themselves.
  std::string String(std::string_view name) {
    const base::json* v = Member(name);
    if (!v) return "";
    if (!v->is_string()) {
      ok = false;
      return "";
    }
    return v->get<std::string>();
  }
  std::optional<bool> Bool(std::string_view name) {
    const base::json* v = Member(name);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) {
      ok = false;
      return std::nullopt;
    }
    return v->get<bool>();
  }
};

// Errors of a call as the bridge reports them: its own response and
// remote failures stay, everything else means the drive core is not there.
base::Error NormalizeQueryError(const base::Error& err) {
  if (base::Is(err, ErrInvalidResponse)) return ErrInvalidResponse;
  // Returned whole, so that the remote code, business code and log id reach the caller.
  if (base::Is(err, ErrRemoteFailure)) return err;
  return base::Errorf("{}: {}", ErrUnavailable, err);
}

// Releases the timeout context on each way out of a function with many early returns.
struct CancelOnExit {
  base::CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

base::Error Staged(std::string stage, const base::Error& cause) {
  return base::MakeError<StagedError>(std::move(stage), cause);
}

// --- The loopback HTTP exchange --------------------------------------------

void GlobalInit() {
  // curl requires its global setup before handles are used; call_once keeps concurrent first calls
  // from running it twice.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared between Call and the two curl callbacks. The context is borrowed and must outlive
// the transfer.
struct Exchange {
  const base::Context* ctx = nullptr;
  std::string body;
  bool overflow = false;
};

// Called by curl for each piece of the body. At most one byte beyond the limit is kept: a body of
// 65536 bytes passes, and the 65537th sets overflow.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  // Does not go below zero, because the transfer ends as soon as the body has reached the limit
  // plus one.
  const size_t room = kMaxResponseBytes + 1 - ex->body.size();
  ex->body.append(data, std::min(len, room));
  if (ex->body.size() > kMaxResponseBytes) {
    ex->overflow = true;
    return 0;  // ends the transfer
  }
  return len;
}

// A non-zero return makes curl abort, which is how a cancelled context ends a transfer that is
// blocking its thread.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->ctx->Done() ? 1 : 0;
}

// Owns the handle and the header list. curl does not copy the list, so it must live until the
// transfer is over.
struct CurlHandle {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

}  // namespace

// Splits a message of one known form into its parts. The prefix followed by "42 msg=quota
// logid=abc" gives business code 42, text "quota" and log id "abc". If a part is missing or
// malformed, the whole message is kept and no business code is set.
base::Error NormalizeRemoteError(int32_t code, const std::string& message) {
  auto plain = [&] { return base::MakeError<RemoteError>(code, message, std::nullopt, ""); };
  std::string_view rest(message);
  if (!rest.starts_with(kDeviceSubscriptionPrefix)) return plain();
  rest.remove_prefix(kDeviceSubscriptionPrefix.size());
  const size_t msg_at = rest.find(" msg=");
  if (msg_at == std::string_view::npos) return plain();
  std::optional<int32_t> business = ParseInt32(rest.substr(0, msg_at));
  if (!business) return plain();
  // Skips the five characters of " msg="; the seven further down are those of " logid=".
  std::string_view after = rest.substr(msg_at + 5);
  const size_t log_at = after.find(" logid=");
  if (log_at == std::string_view::npos) return plain();
  std::string_view text = after.substr(0, log_at);
  std::string_view log_id = after.substr(log_at + 7);
  // The search stops at the first " logid=". Should the text contain that marker itself, the
  // remainder has a space in it and the message is kept whole rather than cut at the wrong place.
  if (text.empty() || log_id.empty() || log_id.find_first_of(" \t\r\n") != std::string_view::npos) return plain();
  return base::MakeError<RemoteError>(code, std::string(text), business, std::string(log_id));
}

// Expects a JSON object of the form {"drive":{"port":8080}}. Failures come back as unavailable
// with a short reason that leaves out the path.
base::Result<int> ReadRuntimePort(const base::Context& ctx, const std::string& path) {
  if (ctx.Done()) return RuntimeUnavailable("discovery canceled");
  if (path.empty()) return RuntimeUnavailable("file missing");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return RuntimeUnavailable(errno == ENOENT ? "file missing" : "file inaccessible");
  if (!S_ISREG(st.st_mode)) return RuntimeUnavailable("file is not regular");
  // An early exit based on the reported size; the bytes actually read are checked again below,
  // since the file may grow in between.
  if (st.st_size > kMaxRuntimeFileBytes) return RuntimeUnavailable("file oversized");
  // Non-blocking, and checked again once open, so that a file swapped for a
  // pipe after the check cannot hold the request.
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (file < 0) return RuntimeUnavailable("file inaccessible");
  // fstat describes the file that was opened, whatever the path points to by now.
  if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(file);
    return RuntimeUnavailable("file is not regular");
  }
  // One byte more than allowed, so a file that is too long can be told from one that just fits.
  std::string data(kMaxRuntimeFileBytes + 1, '\0');
  size_t got = 0;
  bool failed = false;
  // A read may return less than requested, so it is repeated until the end of the file, a full
  // buffer or an error. An interrupted read is tried again.
  while (got < data.size()) {
    const ssize_t n = ::read(file, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // Remembered instead of returned, so that the file is closed first.
    if (n < 0) failed = true;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(file);
  if (failed) return RuntimeUnavailable("file unreadable");
  if (got > static_cast<size_t>(kMaxRuntimeFileBytes)) return RuntimeUnavailable("file oversized");
  data.resize(got);
  base::Result<base::json> doc = base::ParseJSON(data);
  if (!doc.ok() || !doc->is_object()) return RuntimeUnavailable("file malformed");
  const base::json* port = nullptr;
  // An absent or null member leads to "port missing", while a drive member of another type is
  // malformed.
  if (auto drive = doc->find("drive"); drive != doc->end() && !drive->is_null()) {
    if (!drive->is_object()) return RuntimeUnavailable("file malformed");
    if (auto p = drive->find("port"); p != drive->end() && !p->is_null()) port = &*p;
  }
  if (!port) return RuntimeUnavailable("port missing");
  if (!port->is_number_integer()) return RuntimeUnavailable("file malformed");
  // Large unsigned values are compared as unsigned; read as signed, they could change their value
  // before the check.
  const bool in_range = port->is_number_unsigned()
                            ? port->get<uint64_t>() >= 1 && port->get<uint64_t>() <= 65535
                            : port->get<int64_t>() >= 1 && port->get<int64_t>() <= 65535;
  if (!in_range) return RuntimeUnavailable("port out of range");
  return static_cast<int>(port->get<int64_t>());
}

// Blocks until the exchange is over and returns the result member of the reply. Without an HTTP
// status the error describes the transport; with one, it is a sentinel or a RemoteError.
base::Result<base::json> Call(const base::Context& ctx, int port, std::string_view method, const base::json& params) {
  GlobalInit();
  // Members in name order: id, jsonrpc, method, params.
  const std::string request = base::MarshalJSON(
      base::json{{"id", 1}, {"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", params}});
  const std::string url = fmt::format("http://127.0.0.1:{}/rpc", port);

  CurlHandle c;
  if (!c.h) return base::NewError("drive core call: curl_easy_init failed");
  c.headers = curl_slist_append(nullptr, "Content-Type: application/json");
  char errbuf[CURL_ERROR_SIZE] = {0};
  Exchange ex;
  ex.ctx = &ctx;
  if (ctx.Done()) return base::Errorf("Post {}: {}", base::Quote(url), ctx.Err());
  // At least 1 ms is set, because curl takes zero to mean no timeout, and an expired deadline
  // would then wait without end.
  if (std::optional<base::Time> deadline = ctx.Deadline()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::SystemClock().Now());
    curl_easy_setopt(c.h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left.count())));
  }
  curl_easy_setopt(c.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c.h, CURLOPT_PROXY, "");  // loopback never goes through a proxy
  // Keeps curl from using signals for its timeouts, which does not go well with several threads.
  curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c.h, CURLOPT_FRESH_CONNECT, 1L);
  // A redirect is not followed; its 3xx status ends as an invalid response below.
  curl_easy_setopt(c.h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.headers);
  curl_easy_setopt(c.h, CURLOPT_POST, 1L);
  // The size is given explicitly, and curl does not copy the data, so request has to stay alive
  // until the transfer ends.
  curl_easy_setopt(c.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.size()));
  curl_easy_setopt(c.h, CURLOPT_POSTFIELDS, request.data());
  curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c.h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c.h, CURLOPT_XFERINFODATA, &ex);
  // The progress callback runs only when this is switched off; without it, cancellation would go
  // unnoticed during the transfer.
  curl_easy_setopt(c.h, CURLOPT_NOPROGRESS, 0L);
  const CURLcode rc = curl_easy_perform(c.h);
  long status = 0;
  curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &status);

  // The status stays zero until a response line has arrived, so this branch covers failures before
  // an HTTP answer. Cancellation is looked at first, since curl would report it just as an aborted
  // callback.
  if (status == 0) {
    if (ctx.Done()) return base::Errorf("Post {}: {}", base::Quote(url), ctx.Err());
    if (rc == CURLE_OPERATION_TIMEDOUT) return base::Errorf("Post {}: {}", base::Quote(url), base::DeadlineExceeded);
    return base::Errorf("Post {}: {}", base::Quote(url), errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
  }
  // The status is judged before the curl result, so a 503 whose body breaks off still counts as
  // unavailable.
  if (status == 429 || status >= 500) return ErrUnavailable;
  if (status < 200 || status > 299) return ErrInvalidResponse;
  if (rc != CURLE_OK) {
    // An oversized body also shows up as a curl write error; the flag identifies it even if the
    // deadline passes at the same time.
    if (ex.overflow) return ErrInvalidResponse;
    if (ctx.Done() || rc == CURLE_OPERATION_TIMEDOUT) return ErrUnavailable;
    return ErrInvalidResponse;
  }

  base::Result<base::json> doc = base::ParseJSON(ex.body);
  if (!doc.ok() || !doc->is_object()) return ErrInvalidResponse;
  Decoder env{*doc};
  const std::string version = env.String("jsonrpc");
  const base::json* id = env.Member("id");
  // The id must be the 1 that was sent in the request.
  if (!env.ok || version != "2.0" || !id || !id->is_number_integer() || id->get<int64_t>() != 1) {
    return ErrInvalidResponse;
  }
  // A null error counts as absent. Any other error takes precedence over a result in the same
  // reply.
  if (const base::json* error = env.Member("error")) {
    if (!error->is_object()) return ErrInvalidResponse;
    Decoder e{*error};
    const base::json* code = e.Member("code");
    const base::json* message = e.Member("message");
    if (!code || !message || !message->is_string() || !code->is_number_integer()) return ErrInvalidResponse;
    std::optional<int32_t> code32;
    // Large unsigned codes are stopped before the signed read; 18446744073709551615 could
    // otherwise turn into -1 and pass as valid.
    if (!code->is_number_unsigned() || code->get<uint64_t>() <= uint64_t(std::numeric_limits<int32_t>::max())) {
      const int64_t v = code->get<int64_t>();
      if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
        code32 = static_cast<int32_t>(v);
      }
    }
    if (!code32) return ErrInvalidResponse;
    return NormalizeRemoteError(*code32, message->get<std::string>());
  }
  const base::json* result = env.Member("result");
  // A null result is treated like a missing one, so methods have to return a real value.
  if (!result) return ErrInvalidResponse;
  return *result;
}

// Gives one step its own time limit, which cannot go beyond the deadline of the context passed in.
base::Result<base::json> CoreClient::CallWithTimeout(const base::Context& ctx, int port, std::string_view method,
                                                     const base::json& params) const {
  auto [call_ctx, cancel] = base::WithTimeout(ctx, timeout_);
  base::Result<base::json> out = Call(call_ctx, port, method, params);
  cancel();
  return out;
}

// One time limit covers both the port lookup and the call. The port is read anew each time, so a
// core that moved to another port is found.
base::Result<VolumeStatus> CoreClient::GetVolumeStatus(const base::Context& parent,
                                                       const std::string& volume_id) const {
  if (!daemonprotocol::ValidDriveVolumeID(volume_id)) return ErrInvalidVolumeID;
  auto [ctx, cancel] = base::WithTimeout(parent, timeout_);
  CancelOnExit done{cancel};
  BASE_TRY(int port, ReadRuntimePort(ctx, runtime_file_));
  base::Result<base::json> result = Call(ctx, port, "drive.getVolumeSyncStatus", base::json{{"volumeId", volume_id}});
  if (!result.ok()) return NormalizeQueryError(result.error());
  if (!result->is_object()) return ErrInvalidResponse;
  Decoder d{*result};
  VolumeStatus out;
  out.volume_id = d.String("volumeId");
  out.local_path = d.String("localPath");
  std::optional<bool> enabled = d.Bool("enabled");
  out.status = d.String("status");
  out.root_status = d.String("rootStatus");
  out.error_code = d.String("errorCode");
  out.error_message = d.String("errorMessage");
  // The reply must name the requested volume and contain enabled and status; the remaining texts
  // may be empty.
  if (!d.ok || out.volume_id != volume_id || !enabled || out.status.empty()) return ErrInvalidResponse;
  out.enabled = *enabled;
  return out;
}

// Switching a volume on takes up to three calls: ask for the device state, switch the device on if
// it is off, then set the volume. Switching off needs just the last. Failures after the argument
// checks carry the name of their stage.
base::Result<VolumeSwitch> CoreClient::SetVolumeSync(const base::Context& parent, const std::string& volume_id,
                                                     bool enabled, std::optional<int64_t> initial_sync_priority) const {
  if (!daemonprotocol::ValidDriveVolumeID(volume_id)) return ErrInvalidVolumeID;
  if (initial_sync_priority && *initial_sync_priority < 0) return ErrInvalidInitialSyncPriority;
  // The total allows for three steps when enabling. With a limit of 5 seconds, that is 15 overall
  // and at most 5 for a single call.
  auto [ctx, cancel] = base::WithTimeout(parent, enabled ? 3 * timeout_ : timeout_);
  CancelOnExit done{cancel};
  base::Result<int> port = ReadRuntimePort(ctx, runtime_file_);
  // A failed port lookup is reported under the stage that would have run first.
  if (!port.ok()) return Staged(enabled ? "device_status_query" : "volume_sync_set", port.error());

  if (enabled) {
    base::Result<base::json> device = CallWithTimeout(ctx, *port, "drive.getDeviceSyncStatus", base::json::object());
    std::optional<bool> device_on;
    if (device.ok() && device->is_object()) {
      Decoder d{*device};
      device_on = d.Bool("enabled");
      if (!d.ok) device_on.reset();
    }
    if (!device.ok()) return Staged("device_status_query", NormalizeQueryError(device.error()));
    if (!device_on) return Staged("device_status_query", ErrInvalidResponse);
    if (!*device_on) {
      base::Result<base::json> set = CallWithTimeout(ctx, *port, "drive.setDeviceSync", base::json{{"enabled", true}});
      if (!set.ok()) return Staged("device_sync_enable", NormalizeQueryError(set.error()));
      std::optional<bool> now_on;
      if (set->is_object()) {
        Decoder d{*set};
        now_on = d.Bool("enabled");
        if (!d.ok) now_on.reset();
      }
      // The core has to confirm that the device is on before the volume is touched.
      if (!now_on || !*now_on) return Staged("device_sync_enable", ErrInvalidResponse);
    }
  }

  base::json params{{"volumeId", volume_id}, {"enabled", enabled}};
  // Left out when the caller gave none; zero is a valid priority and is sent.
  if (initial_sync_priority) params["initialSyncPriority"] = *initial_sync_priority;
  base::Result<base::json> set = CallWithTimeout(ctx, *port, "drive.setVolumeSync", params);
  if (!set.ok()) return Staged("volume_sync_set", NormalizeQueryError(set.error()));
  if (!set->is_object()) return Staged("volume_sync_set", ErrInvalidResponse);
  Decoder d{*set};
  VolumeSwitch out;
  out.volume_id = d.String("volumeId");
  std::optional<bool> now = d.Bool("enabled");
  if (!d.ok || out.volume_id != volume_id || !now) return Staged("volume_sync_set", ErrInvalidResponse);
  // Reports the state the core returned, which the caller should read instead of assuming the
  // requested one.
  out.enabled = *now;
  return out;
}

}  // namespace orveldaemon::drivesync
