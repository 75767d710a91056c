// One prepared request of the object storage client, the raw answer, and
// the transport that carries one from the other.
//
// A Request and its Response belong to one call of one operation, used by
// one task at a time. A Transport is shared by every task of a client and
// must be safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/http_header.h"
#include "base/io.h"
#include "base/json.h"
#include "base/result.h"
#include "zorb/errors.h"

namespace zorb {

// Query parameter name -> values, in name order.
using Query = std::map<std::string, std::vector<std::string>>;

struct Request {
  std::string scheme;  // "https" or "http"
  std::string method;
  std::string host;  // the host addressed (with the bucket in virtual-host style) and port
  std::string path;  // unescaped
  std::optional<int64_t> content_length;  // absent: unknown
  base::Body* content = nullptr;          // not owned; absent for no body
  Query query;
  base::Header header;
  bool enable_slow_log = false;
  base::Time request_date{};  // zero: the signer's clock
  std::string request_host;   // host to sign instead of `host`
  base::Body* raw_content = nullptr;  // the body and length as first built
  std::optional<int64_t> raw_content_len;
  std::string key;  // the object key

  // scheme "://" host, the escaped path, and "?" with the form-encoded
  // query when there is one: the text sent on the wire.
  std::string URL() const;
};

struct Response {
  int status_code = 0;
  int64_t content_length = -1;
  base::Header header;
  std::unique_ptr<base::Body> body;  // may be absent
  std::string request_url;
  std::string key;

  RequestInfo Info() const;
  // Closes the body, if there is one.
  void Close();
};

// Sends one request and returns its answer, whatever its status; a failed
// exchange is a ZorbClientError (cause an ExchangeError, RequestUrl set).
class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<Response> RoundTrip(const base::Context& ctx, Request& req) = 0;
  // Releases pooled idle connections; later requests open new ones.
  virtual void CloseIdleConnections() {}
};

// Reads the whole body of a JSON answer, trims white space at both ends
// and parses it into out. Failures are ZorbServerErrors with status 0
// carrying the URL, "X-Zorb-Ec" and the request id: "zorb: read body
// err:<e>", "server returns empty result", or the decoder's message. The
// body is left for the caller to close.
base::Error MarshalOutput(Response& resp, base::json* out);

// URL path escaping: letters, digits, "-_.~$&+,/:;=@" stay, every other
// byte (the blank and "?" included) becomes %XX.
std::string EscapePath(std::string_view path);
// Form escaping of query names and values: the blank becomes "+", letters,
// digits and "-_.~" stay, every other byte becomes %XX.
std::string QueryEscape(std::string_view s);
// name=value pairs joined by "&", names ascending, values in order.
std::string EncodeForm(const Query& q);

}  // namespace zorb
