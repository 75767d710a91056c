/*
 * Turns a client request into a plain HTTP request, sends it to the loopback port and turns the
 * answer back into a client response. Bodies are held whole in memory in both directions. An error
 * status such as 404 is still a response; only an unreadable request body or a failed exchange
 * gives an error.
 */
#include "testing/fake_zorb_transport/loopback_transport.h"

#include "base/io.h"
#include "testing/fakehttp/client.h"
#include "zorb/errors.h"

namespace fake_zorb_transport {

base::Result<zorb::Response> LoopbackTransport::RoundTrip(const base::Context&, zorb::Request& req) {
  fakehttp::ClientRequest out;
  out.method = req.method;
  out.target = zorb::EscapePath(req.path);
  // The question mark is added only when there is a query.
  if (std::string q = zorb::EncodeForm(req.query); !q.empty()) out.target += "?" + q;
  out.headers.emplace_back("Host", req.host);
  for (const auto& [name, values] : req.header.All())
    for (const std::string& v : values) out.headers.emplace_back(name, v);
  if (req.content) {
    base::ReadAllResult body = base::ReadUpTo(*req.content, SIZE_MAX);
    if (body.err) return zorb::NewZorbClientError(body.err.text(), body.err);
    out.body = std::move(body.data);
  }
  base::Result<fakehttp::ClientResponse> got = fakehttp::RoundTrip(port_, out);
  if (!got) {
    zorb::ZorbErrorFields f;
    f.message = got.error().text();
    f.request_url = req.URL();
    // The false marks the failure as no time-out.
    return base::MakeError<zorb::ZorbClientError>(std::move(f), zorb::NewExchangeError(got.error().text(), false));
  }
  zorb::Response resp;
  resp.status_code = got->status;
  for (const auto& [name, value] : got->headers) resp.header.Add(name, value);
  // Counted from the bytes received, not taken from a header.
  resp.content_length = int64_t(got->body.size());
  resp.body = std::make_unique<base::MemoryBody>(std::move(got->body));
  resp.request_url = req.URL();
  resp.key = req.key;
  return resp;
}

}  // namespace fake_zorb_transport
