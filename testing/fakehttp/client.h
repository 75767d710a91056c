// A minimal blocking HTTP/1.1 client for tests of fakes: sends exactly the
// target and headers it is given (no Host or length added unless asked),
// over plain TCP or TLS trusting a given CA, and reads one response.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "testing/fakehttp/faults.h"

namespace fakehttp {

struct ClientRequest {
  std::string method = "GET";
  std::string target = "/";
  Headers headers;     // sent as given, in order
  std::string body;    // a Content-Length is added unless headers name one
  bool add_host = true;  // adds "Host: 127.0.0.1:<port>" unless headers name one
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;

  std::string Header(std::string_view name) const;  // first value, or ""
};

// One connection to 127.0.0.1:port; requests go one after another on it.
class Client {
 public:
  // tls: trust ca_pem and expect the server name `server_name`.
  static base::Result<std::unique_ptr<Client>> Connect(uint16_t port, bool tls = false, const std::string& ca_pem = "",
                                                       const std::string& server_name = "localhost");
  ~Client();
  base::Result<ClientResponse> Send(const ClientRequest& request);

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Connects, sends one request, closes.
base::Result<ClientResponse> RoundTrip(uint16_t port, const ClientRequest& request, bool tls = false,
                                       const std::string& ca_pem = "");

}  // namespace fakehttp
