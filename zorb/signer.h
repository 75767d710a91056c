// Version-4 request signing of the object storage service
// ("ZORB4-HMAC-SHA256"): an HMAC-SHA256 over a canonical form of the
// request, with a key derived from the secret, the date, the region and
// the service word, in headers (every request) or in the query (presigned
// URLs).
//
// The signer keeps no state between calls and no key of its own (the
// credentials are asked at every signature, the key derived anew): safe
// for concurrent use.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/http_header.h"
#include "zorb/request.h"

namespace zorb {

struct Credential {
  std::string access_key_id;
  std::string access_key_secret;
  std::string security_token;  // may be empty
};

// The source of the current credential; safe for concurrent use.
class Credentials {
 public:
  virtual ~Credentials() = default;
  virtual Credential Get() const = 0;
};

class StaticCredentials final : public Credentials {
 public:
  explicit StaticCredentials(Credential c) : c_(std::move(c)) {}
  Credential Get() const override { return c_; }

 private:
  Credential c_;
};

inline constexpr std::string_view kSignAlgorithm = "ZORB4-HMAC-SHA256";
inline constexpr std::string_view kServiceName = "zorb";

// Bytes of the unreserved set (letters, digits, "-_.~") stay; "/" stays
// unless escape_slash; every other byte becomes "%" and two upper-case hex
// digits.
std::string URIEncode(std::string_view s, bool escape_slash);

// HMAC chain from the bare secret over the date ("YYYYMMDD"), the region,
// "zorb" and "request".
base::Sha256Digest SigningKey(std::string_view date, std::string_view region, const Credential& cred);

// "YYYYMMDDTHHMMSSZ" of t in UTC.
std::string SigningDateTime(base::Time t);

// What one signature was computed over.
struct SignedParts {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;
};

class Signer {
 public:
  virtual ~Signer() = default;
  // "Authorization", "X-Zorb-Date" and, with a token, "X-Zorb-Security-Token".
  virtual base::Header SignHeader(const Request& req) const = 0;
  // The query parameters of a presigned URL valid for `expires`; extra
  // headers (lower-cased) are signed as well.
  virtual Query SignQueryWithHeader(const Request& req, std::chrono::seconds expires,
                                    const std::map<std::string, std::string>& extra) const = 0;
};

class SignV4 final : public Signer {
 public:
  // clock: the signing time; the SystemClock when null.
  SignV4(std::shared_ptr<const Credentials> credentials, std::string region, base::Clock* clock = nullptr);

  base::Header SignHeader(const Request& req) const override;
  Query SignQueryWithHeader(const Request& req, std::chrono::seconds expires,
                            const std::map<std::string, std::string>& extra) const override;

  // As the two above, also giving what was signed.
  base::Header SignHeader(const Request& req, SignedParts* parts) const;
  Query SignQueryWithHeader(const Request& req, std::chrono::seconds expires,
                            const std::map<std::string, std::string>& extra, SignedParts* parts) const;

 private:
  std::shared_ptr<const Credentials> credentials_;
  std::string region_;
  base::Clock& clock_;
};

}  // namespace zorb
