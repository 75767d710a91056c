// The signature check of the fake object storage: the service's version-4
// scheme ("ZORB4-HMAC-SHA256"), in the Authorization header or in the query
// of a presigned URL, written from the scheme itself (the reference signer
// in reference_signer.py checks it from the other side).
//
// What a request must bring besides a matching signature: a known access
// key, the scope of this region and service, a signed host, every x-zorb
// header signed (and, in header mode, the content type), a date within 15
// minutes of the server's clock (header mode) or a presign not yet expired
// (query mode), and exactly the security token of its credential.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "testing/fakehttp/server.h"

namespace fake_zorb {

struct Credential {
  std::string access_key;
  std::string secret;
  std::string token;  // empty: the credential has none
};

struct AuthFailure {
  std::string code;  // error document code, answered with 403
  std::string message;
};

// nullopt when the request is signed by one of the credentials, whose
// access key then goes to *access_key when given.
std::optional<AuthFailure> CheckSignature(const fakehttp::Request& req, const std::vector<Credential>& credentials,
                                          std::string_view region, base::Time now, std::string* access_key = nullptr);

// s with ASCII letters in lower case (header names).
std::string Lower(std::string_view s);

// The pieces of the scheme, for tests: the canonical request of a request
// as the check builds it (signed header names as listed, payload hash as
// sent), and the signature of a string to sign.
std::string CanonicalRequest(const fakehttp::Request& req, const std::vector<std::string>& signed_headers,
                             bool query_mode);
std::string Signature(std::string_view secret, std::string_view date, std::string_view region,
                      std::string_view string_to_sign);

}  // namespace fake_zorb
