// nginx on 127.0.0.1 serving static files over TLS for tests: one port with
// HTTP/2 and HTTP/1.1 (ALPN), one with HTTP/1.1 only. A fresh self-signed
// certificate for 127.0.0.1 and localhost is made for each instance.
//
// Files served from "/": hello.txt ("hello over tls") and big.bin
// (100000 bytes of 'a'..'z'), and those named in the options.
//
// With options.plain, a third port (plain_port) serves the same files over
// HTTP/1.1 without TLS, and "/discard" there reads an upload of any size
// and drops it (for reference figures of clients and fakes).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace loopback_http {

struct NginxOptions {
  bool plain = false;
  // Served as "/<name>": links to the files at these paths (a name may
  // hold directories: "b/k.bin").
  std::vector<std::pair<std::string, std::string>> files;
  // Response headers added to every answer of the TLS ports (name, value;
  // values without quotes, semicolons or line breaks).
  std::vector<std::pair<std::string, std::string>> headers;
};

class Nginx {
 public:
  // nullptr (with `why` set) when nginx or openssl is missing or fails.
  static std::unique_ptr<Nginx> Start(std::string* why, const NginxOptions& options = {});
  ~Nginx();

  uint16_t h2_port() const { return h2_port_; }
  uint16_t h1_port() const { return h1_port_; }
  uint16_t plain_port() const { return plain_port_; }  // 0 without options.plain
  // The certificate in DER form (to trust it).
  const std::string& cert_der() const { return cert_der_; }

 private:
  Nginx() = default;
  std::string dir_;
  pid_t pid_ = -1;
  uint16_t h2_port_ = 0;
  uint16_t h1_port_ = 0;
  uint16_t plain_port_ = 0;
  std::string cert_der_;
};

}  // namespace loopback_http
