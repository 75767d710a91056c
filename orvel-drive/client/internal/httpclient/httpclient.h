// The drive core's HTTP client for its backend calls, over libcurl.
//
// One exchange at a time per call: `Do` sends a request with its body and
// headers and reads the whole answer (status line, headers, body) into
// memory. Every exchange is bounded by the client's overall time-out (30 s
// unless told otherwise) and by the caller's context: cancelling the
// context ends the transfer at once. Redirects are not followed; the
// answer's 3xx status is returned as it is.
//
//   httpclient::Client http;
//   BASE_TRY(auto req, httpclient::NewRequest("POST", url, body));
//   req.header.Set("Content-Type", "application/json");
//   BASE_TRY(auto res, http.Do(ctx, req));
//   if (res.body_error) ...   // the answer began but its body broke off
//
// Failures keep their causes reachable: a refused or reset connection
// carries its errno (base::ErrnoOf), the client's own time-out wraps
// base::DeadlineExceeded, a cancelled context its Err().
//
// Thread safety: a Client is safe for concurrent use; idle connections are
// pooled and reused across calls.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/http_header.h"
#include "base/result.h"
#include "orvel-drive/client/internal/backendreq/backendreq.h"

namespace orveldrive::httpclient {

inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(30);

struct Options {
  // Overall limit of one exchange, connection to last body byte; zero or
  // less: none.
  base::Duration timeout = kDefaultTimeout;
  // A PEM file of extra trust anchors (test certificate authorities); empty:
  // the system store only.
  std::string ca_file;
  // A directory of hashed trust anchors (as SSL_CERT_DIR); empty: none.
  std::string ca_path;
  // Connection overrides "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT", as
  // curl's --connect-to: requests keep their URL and Host header but
  // connect elsewhere (local service emulators and tests).
  std::vector<std::string> connect_to;
};

struct Request {
  std::string method;
  std::string url;
  base::Header header;
  std::string body;
};

struct Response {
  int status = 0;
  // The status code and its reason, "404 Not Found" (the standard reason
  // when the server sent none).
  std::string status_text;
  base::Header header;
  std::string body;
  // Set when the transfer failed after the answer's headers arrived: body
  // holds what was read before the failure.
  base::Error body_error;
};

// A request for method and url. Fails when the URL is not an absolute
// http or https URL with a host: `parse "<url>": <reason>`.
base::Result<Request> NewRequest(std::string_view method, std::string_view url, std::string body = {});

// Whether secrets (cookies, tokens) may travel to url: https, or http to a
// loopback host (localhost, 127.0.0.0/8, ::1).
bool SecureOrLoopback(std::string_view url);

// A base URL without its trailing "/" characters.
std::string TrimTrailingSlashes(std::string_view url);

// url without the user name and password it may carry, for log lines; a
// text that does not parse as a URL comes back as "<unparsable url>".
std::string WithoutUserinfo(std::string_view url);

// "Not Found" for 404; empty for an unknown code.
std::string_view StatusText(int code);

// Takes an answer's body as it arrives, in place of Response::body (large
// downloads go to a file without passing through memory).
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Once, when the final answer's status and headers are in, before any of
  // its body.
  virtual base::Error Begin(const Response& head) { return {}; }
  virtual base::Error Write(std::string_view chunk) = 0;
};

class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One exchange. An error means no answer arrived (transport failure,
  // time-out, cancellation, or a header value holding CR, LF or NUL); an
  // answer of any status is a Response.
  base::Result<Response> Do(const base::Context& ctx, const Request& req);
  // As Do with the body handed to sink (Response::body stays empty). An
  // error of the sink stops the transfer and is returned as it is.
  base::Result<Response> Do(const base::Context& ctx, const Request& req, BodySink* sink);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orveldrive::httpclient
