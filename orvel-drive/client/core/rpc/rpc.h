// The drive core's loopback JSON-RPC 2.0 endpoint.
//
// `Server` answers POST "/rpc" on 127.0.0.1 for the desktop host and the
// daemon. It refuses other HTTP methods (405), Host headers that do not
// name a loopback host (403 "forbidden host"), Origin headers that do not
// name a loopback origin (403 "forbidden origin": a browser sends one with
// every cross-site POST, other callers send none), connections of another
// user of the machine (403 "forbidden peer": the endpoint can delete
// folders and end the process) and other paths (404).
// Bodies are read up to 1 MiB; request headers must arrive within 5 s.
//
// Every JSON-RPC answer has HTTP status 200, Content-Type
// "application/json" and the response object followed by a line break:
// {"jsonrpc":"2.0","id":<the request's id text>,"result":...,"error":...},
// "id" left out when the request had none, < > & written as \u escapes.
//
// Methods are handlers in a table filled before `Start`; a handler gets the
// raw text of "params" (empty when absent) and answers a result value or an
// `RPCError`. The parameter operations below decode params for handlers and
// map service outcomes to answers with the endpoint's codes and texts.
//
// Thread safety: requests are served concurrently, each handler call on a
// thread of its own; the method table is read-only once serving. Register
// before Start; Start, Addr and Shutdown are for the owning thread.
// `StoreProbe` and `CookieStore` are safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace orveldrive::rpc {

// JSON-RPC error codes of the endpoint.
inline constexpr int kCodeParseError = -32700;
inline constexpr int kCodeInvalidRequest = -32600;
inline constexpr int kCodeMethodNotFound = -32601;
inline constexpr int kCodeInvalidParams = -32602;
inline constexpr int kCodeServerError = -32000;

// The "error" member of a response. Its error text is its message.
struct RPCError {
  int code = 0;
  std::string message;

  const std::string& Error() const { return message; }
  friend bool operator==(const RPCError&, const RPCError&) = default;
};

// An RPCError with code and message.
RPCError NewError(int code, std::string message);

// A problem with the caller's parameters, reported by a service; the
// endpoint answers it as -32602 with the text (see OkOrErr).
class ParamError : public base::ErrorNode {
 public:
  explicit ParamError(std::string text);
};
base::Error NewParamError(std::string text);

// What a handler answers: a result value or an RPCError.
class HandlerResult {
 public:
  HandlerResult(base::ordered_json result) : result_(std::move(result)) {}  // NOLINT: implicit by design
  HandlerResult(RPCError error) : error_(std::move(error)) {}               // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  // The result; null for an error.
  const base::ordered_json& result() const { return result_; }
  // The error; only when !ok().
  const RPCError& error() const { return *error_; }

 private:
  base::ordered_json result_;
  std::optional<RPCError> error_;
};

// One method: the raw JSON text of "params" (empty when the request has
// none) to its answer. Handlers must not throw; a crash is answered -32000.
using Handler = std::function<HandlerResult(std::string_view params)>;

// ---- Parameter decoding -------------------------------------------------
//
// A handler names the members it reads, each bound to a target:
//
//   struct { std::string volume_id; } p;
//   if (auto err = UnmarshalParams(raw, {Field("volumeId", &p.volume_id)})) return *err;
//   if (auto err = RequireNonEmpty("volumeId", p.volume_id)) return *err;
//   return OkOrErr(ToJSON(result), err);
//
// A member that is absent, or JSON null, leaves its target as it is (an
// optional stays empty), except RawField, which also records null. A
// member given twice: the last one counts. Members are matched by their
// exact name.

// One member of the params object and how its value is stored. decode gets
// the member value's exact JSON text and answers a description of what is
// wrong with it (put after "invalid params: ").
struct ParamField {
  std::string name;
  std::function<base::Error(std::string_view raw)> decode;
};

// A JSON string.
ParamField Field(std::string name, std::string* out);
// A JSON boolean.
ParamField Field(std::string name, bool* out);
ParamField Field(std::string name, std::optional<bool>* out);
// A JSON integer (no fraction or exponent) within the target's range.
ParamField Field(std::string name, int* out);
ParamField Field(std::string name, int64_t* out);
ParamField Field(std::string name, std::optional<int>* out);
ParamField Field(std::string name, std::optional<int64_t>* out);
// A JSON array of strings (null: left as it is).
ParamField Field(std::string name, std::vector<std::string>* out);
// A decimal 64-bit integer inside a JSON string ("12"); a bare number or
// a string that is not such an integer is an error.
ParamField Int64TextField(std::string name, int64_t* out);
ParamField Int64TextField(std::string name, std::optional<int64_t>* out);
// The member value's exact JSON text, null included ("null"); for members
// whose type the handler checks itself.
ParamField RawField(std::string name, std::optional<std::string>* out);
// A JSON array; each element's exact text goes to decode_element in order
// (null: nothing). Use DecodeObject for arrays of objects.
ParamField ListField(std::string name, std::function<base::Error(size_t index, std::string_view raw)> decode_element);

// Decodes the JSON object raw into fields; strict refuses members not
// named (`json: unknown field "x"`). null decodes to nothing; any other
// non-object is an error. The error text is the description alone.
base::Error DecodeObject(std::string_view raw, const std::vector<ParamField>& fields, bool strict);

// Lenient: empty params are no error; unknown members are ignored; an
// error is -32602 "invalid params: " and the description.
std::optional<RPCError> UnmarshalParams(std::string_view raw, const std::vector<ParamField>& fields);
// Strict: empty params are no error; one JSON value with unknown members
// refused (-32602 "invalid params: " naming the member); anything but
// white space after it is -32602 "invalid params: trailing JSON value".
std::optional<RPCError> UnmarshalStrictParams(std::string_view raw, const std::vector<ParamField>& fields);
// -32602 "missing required param: <field>" when value is empty.
std::optional<RPCError> RequireNonEmpty(std::string_view field, std::string_view value);
// No error: the result. A ParamError (the error itself, not one wrapping
// it): -32602 with its text. Any other error: -32000 with its full text.
HandlerResult OkOrErr(base::ordered_json result, const base::Error& err);

// ---- Health ---------------------------------------------------------------

class HealthProbe {
 public:
  virtual ~HealthProbe() = default;
  virtual bool Healthy() = 0;
  virtual bool Ready() = 0;
  virtual base::Time StartedAt() = 0;
};

// The probe of the drive core: healthy while the pinger (the ledger)
// answers its ping, ready once SetReady has been called.
class StoreProbe : public HealthProbe {
 public:
  using Pinger = std::function<base::Error()>;
  // A null pinger is never healthy.
  StoreProbe(base::Time started_at, Pinger pinger);

  bool Healthy() override;
  bool Ready() override;
  base::Time StartedAt() override;
  void SetReady();

 private:
  base::Time started_at_;
  Pinger pinger_;
  std::atomic<bool> ready_{false};
};

// The version drive.healthCheck reports ("" until set).
void SetVersion(std::string_view version);
std::string Version();

// ---- Session cookie ----------------------------------------------------

// The current session cookie of the backend clients.
class CookieStore {
 public:
  explicit CookieStore(std::string cookie = "");
  std::string Get() const;
  void Set(std::string cookie);

 private:
  mutable std::shared_mutex mu_;
  std::string cookie_;
};

// ---- Server ---------------------------------------------------------------

struct Config {
  int Port = 0;  // 0: a port chosen by the system
};

class Server {
 public:
  // Registers drive.healthCheck over probe. clock measures the uptime (the
  // system clock when null).
  Server(Config cfg, std::shared_ptr<HealthProbe> probe, base::Clock* clock = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds or replaces a method. Only before Start.
  void Register(std::string method, Handler handler);
  bool HasMethod(std::string_view method) const;

  // Listens on 127.0.0.1:<port> ("rpc: listen <addr>: <cause>" on
  // failure) and serves in the background.
  base::Error Start();
  // "127.0.0.1:<port>" with the real port; empty before Start.
  std::string Addr() const;
  // Stops accepting, closes idle connections and waits for requests in
  // progress until ctx ends (answering its error). Idempotent.
  base::Error Shutdown(const base::Context& ctx);
  // The answer to one request body as the endpoint writes it (one JSON
  // object and a line feed), without HTTP: for in-process checks of the
  // decoding, such as its fuzz target.
  std::string HandleBody(std::string_view body);

  struct Impl;

 private:
  Config cfg_;
  std::shared_ptr<HealthProbe> probe_;
  base::Clock* clock_;
  std::map<std::string, Handler, std::less<>> methods_;
  std::unique_ptr<Impl> impl_;
};

// The loopback host rule of the Host header: "localhost" in any case, or
// an address in 127.0.0.0/8 or ::1, with or without a port.
bool IsLoopbackHost(std::string_view host);
// Whether a request with this Origin header may be served. Web pages send
// "null" or an http or https origin: those pass only for a loopback host
// (http[s]://loopback-host[:port]). Other schemes are the desktop host's
// own pages (app://…, file://) and pass; text that is no origin at all
// does not.
bool IsAllowedOrigin(std::string_view origin);

}  // namespace orveldrive::rpc
