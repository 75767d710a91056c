#include "orvel-daemon/cmd/orvel-daemon/internal/transport/handshake.h"

#include <cstdlib>
#include <sstream>

#include "base/json.h"
#include "base/text.h"
#include "orvel-daemon/internal/daemonprotocol/methods.h"
#include "orvel-daemon/internal/redact/redact.h"
#include "orvel-daemon/internal/velmora/transport.h"
#include "orvel-daemon/internal/websocket/url.h"
#include "orvel-drive/client/internal/httpclient/httpclient.h"

namespace orveldaemon::transport {

namespace httpclient = orveldrive::httpclient;

PPEOverride ParseEnvFlag(std::string_view flag) {
  if (flag.empty()) return {};
  return {std::string(flag), flag.starts_with("vorn_") ? std::string() : std::string("1")};
}

void ApplyHeaders(const PPEOverride& o, base::Header& h) {
  if (!o.kelvo_env.empty()) h.Set("x-kelvo-env", o.kelvo_env);
  if (!o.use_ppe.empty()) h.Set("x-use-ppe", o.use_ppe);
}

HandshakeHTTPError::HandshakeHTTPError(int status, std::string log_id, std::string detail)
    : base::ErrorNode(fmt::format("handshake HTTP {} logid={}{}", status, log_id, detail), {}, {}),
      status_(status),
      log_id_(std::move(log_id)),
      detail_(std::move(detail)) {}

namespace {

// The first member of obj whose name equals name in any letter case.
const base::ordered_json* MemberFold(const base::ordered_json& obj, std::string_view name) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::EqualFoldASCII(it.key(), name)) return &it.value();
  }
  return nullptr;
}

std::string FirstNonEmptyString(const base::ordered_json& data, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    auto it = data.find(std::string(n));
    if (it != data.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return {};
}

base::Error DecodeFailed(std::string_view why) {
  return base::Errorf("handshake decode failed: {}", base::NewError(std::string(why)));
}

}  // namespace

base::Result<HandshakeResult> DecodeHandshakeBody(std::string_view body, std::string_view log_id) {
  base::ordered_json env;
  {
    // One value; whatever follows it is left unread.
    std::istringstream in{std::string(body)};
    try {
      in >> env;
    } catch (const base::ordered_json::exception& e) {
      return DecodeFailed(e.what());
    }
  }
  if (!env.is_object()) return DecodeFailed(fmt::format("cannot unmarshal {} into the key envelope", env.type_name()));
  int64_t code = 0;
  if (const auto* c = MemberFold(env, "code"); c && !c->is_null()) {
    if (!c->is_number_integer() || (c->is_number_unsigned() && c->get<uint64_t>() > INT64_MAX)) {
      return DecodeFailed(fmt::format("cannot unmarshal {} into field code of type int", c->dump()));
    }
    code = c->get<int64_t>();
  }
  std::string msg;
  if (const auto* m = MemberFold(env, "msg"); m && !m->is_null()) {
    if (!m->is_string()) return DecodeFailed(fmt::format("cannot unmarshal {} into field msg of type string", m->type_name()));
    msg = m->get<std::string>();
  }
  const base::ordered_json* data = MemberFold(env, "data");
  if (data && !data->is_null() && !data->is_object()) {
    return DecodeFailed(fmt::format("cannot unmarshal {} into field data of type object", data->type_name()));
  }
  if (code != 0) return base::NewError(fmt::format("handshake code={} msg={} logid={}", code, msg, log_id));
  HandshakeResult r;
  if (data && data->is_object()) {
    r.access_key = FirstNonEmptyString(*data, {"access_key", "accessKey"});
    r.device_id = FirstNonEmptyString(*data, {"device_id", "deviceId"});
  }
  if (r.access_key.empty() || r.device_id.empty()) {
    return base::NewError("handshake response missing access_key/device_id");
  }
  return r;
}

base::Result<HandshakeResult> Handshake(const HandshakeOptions& opts) {
  std::string base = httpclient::TrimTrailingSlashes(opts.endpoint.empty() ? kDefaultWebOrigin : opts.endpoint);
  std::string url = base + std::string(kHandshakePath) + "?aid=" + websocket::QueryEscape(daemonprotocol::AppIDStr);
  BASE_TRY(auto req, httpclient::NewRequest("GET", url));
  // The private code travels as a bearer token: never in clear text to a
  // host off this machine.
  if (!httpclient::SecureOrLoopback(url)) {
    return base::NewError(fmt::format("handshake endpoint {} must use https (http is accepted for loopback hosts only)",
                                      base::Quote(httpclient::WithoutUserinfo(base))));
  }
  req.header.Set("Authorization", "Bearer " + opts.private_code);
  req.header.Set("Accept", "application/json");
  ApplyHeaders(opts.ppe, req.header);

  std::unique_ptr<httpclient::Client> own;
  httpclient::Client* client = opts.client;
  if (!client) {
    httpclient::Options co;
    co.timeout = base::Duration::zero();
    co.ca_file = opts.ca_file;
    if (co.ca_file.empty()) {
      if (const char* f = std::getenv("SSL_CERT_FILE")) co.ca_file = f;
    }
    if (const char* d = std::getenv("SSL_CERT_DIR")) co.ca_path = d;
    own = std::make_unique<httpclient::Client>(co);
    client = own.get();
  }
  auto res = client->Do(opts.context, req);
  if (!res.ok()) {
    if (base::Is(res.error(), base::DeadlineExceeded)) return base::Errorf("handshake timeout: {}", res.error());
    return base::Errorf("handshake request failed: {}", res.error());
  }
  std::string log_id = res->header.Get("x-kelvo-logid");
  if (res->status < 200 || res->status > 299) {
    std::string head(std::string_view(res->body).substr(0, kHandshakeDetailBytes));
    // A gateway that echoes the request must not put the code into logs.
    if (!opts.private_code.empty() && head.find(opts.private_code) != std::string::npos) {
      head = redact::CredentialText(head, {opts.private_code});
    }
    return base::MakeError<HandshakeHTTPError>(res->status, log_id, head.empty() ? std::string() : ": " + head);
  }
  if (res->body_error) return base::Errorf("handshake decode failed: {}", res->body_error);
  return DecodeHandshakeBody(res->body, log_id);
}

bool IsAuthenticationError(const base::Error& err) {
  int status = 0;
  if (const auto* h = base::As<HandshakeHTTPError>(err)) {
    status = h->status_code();
  } else if (const auto* v = base::As<velmora::HTTPError>(err)) {
    status = v->status_code();
  }
  return status == 401 || status == 403;
}

}  // namespace orveldaemon::transport
