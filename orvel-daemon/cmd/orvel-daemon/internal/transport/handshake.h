// The gateway key exchange: the daemon's long-lived private code is traded
// for a short-lived gateway access key and the device id under which the
// gateway knows this daemon.
//
//   BASE_TRY(auto hs, transport::Handshake({.context = ctx, .private_code = code}));
//   // hs.access_key is a credential: never log it; log hs.device_id.
//
// Non-production environments add two routing headers to this and other
// outbound requests (`ParseEnvFlag`, `ApplyHeaders`). A rejected exchange
// is a `HandshakeHTTPError`; `IsAuthenticationError` tells a refused
// credential from other connect failures.
//
// Thread safety: stateless; calls may run in parallel.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http_header.h"
#include "base/result.h"

namespace orveldrive::httpclient {
class Client;
}

namespace orveldaemon::transport {

// The product's public web origin: the default key endpoint and the
// Origin of the gateway websocket.
inline constexpr std::string_view kDefaultWebOrigin = "https://www.orvel.app";
inline constexpr std::string_view kHandshakePath = "/api/orvel_brask/resource/get_velmora_key";

struct PPEOverride {
  std::string kelvo_env;
  std::string use_ppe;
  friend bool operator==(const PPEOverride&, const PPEOverride&) = default;
};

// Empty flag: no headers; otherwise x-kelvo-env = flag, and x-use-ppe = "1"
// unless the flag begins with "vorn_".
PPEOverride ParseEnvFlag(std::string_view flag);
// Sets (replacing) X-Kelvo-Env and X-Use-Ppe for their non-empty fields.
void ApplyHeaders(const PPEOverride& o, base::Header& h);

struct HandshakeOptions {
  base::Context context = base::Context::Background();
  std::string private_code;
  // Origin with an optional path prefix; empty: kDefaultWebOrigin. http://
  // is taken for loopback hosts only, since the private code travels.
  std::string endpoint;
  PPEOverride ppe;
  // Null: a client with no time limit of its own, proxies from the
  // environment, SSL_CERT_FILE/SSL_CERT_DIR as trust anchors when set.
  orveldrive::httpclient::Client* client = nullptr;
  // Trust anchors (PEM file) of the default client; empty: SSL_CERT_FILE
  // when set, else the system store.
  std::string ca_file;
};

struct HandshakeResult {
  std::string access_key;
  std::string device_id;
};

// "handshake HTTP <status> logid=<logid><detail>", detail "" or ": " and at
// most the first 200 bytes of the body.
class HandshakeHTTPError : public base::ErrorNode {
 public:
  HandshakeHTTPError(int status, std::string log_id, std::string detail);
  int status_code() const { return status_; }
  const std::string& log_id() const { return log_id_; }
  const std::string& detail() const { return detail_; }

 private:
  int status_;
  std::string log_id_;
  std::string detail_;
};

inline constexpr size_t kHandshakeDetailBytes = 200;

base::Result<HandshakeResult> Handshake(const HandshakeOptions& opts);

// The access key and device id of a 2xx answer body (the envelope
// {code, msg, data}, member names in any letter case, the first of
// duplicates counting, anything after the first JSON value ignored).
// log_id goes into the text of a non-zero code.
base::Result<HandshakeResult> DecodeHandshakeBody(std::string_view body, std::string_view log_id);

// Whether err's chain holds a HandshakeHTTPError, else a velmora
// HTTPError, with status 401 or 403.
bool IsAuthenticationError(const base::Error& err);

}  // namespace orveldaemon::transport
