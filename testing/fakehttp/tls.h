// Certificates for TLS fakes: a fresh test CA and a server certificate it
// signed, made with the openssl program (as loopback_http's nginx does).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace fakehttp {

struct TestCertificates {
  std::string ca_file;    // the CA certificate (PEM): what clients trust
  std::string cert_file;  // the server certificate (PEM)
  std::string key_file;   // its private key (PEM)
  std::string ca_pem;     // contents of ca_file
};

// Makes the three files in dir. The server certificate names 127.0.0.1,
// localhost and every entry of dns_names (letters, digits, ".", "-" and a
// leading "*." only). Both are valid for two days.
base::Error MakeTestCertificates(const std::string& dir, const std::vector<std::string>& dns_names,
                                 TestCertificates* out);

}  // namespace fakehttp
