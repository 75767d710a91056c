// The reference signer (reference_signer.py, botocore's version-4 signers
// with only what this scheme changes overridden) as one child process of
// Debian's python3 that signs one request at a time: the independent check
// of the fake's signature code and of any client's signer.
//
// Safe for concurrent use (requests are signed one after another).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "testing/fakehttp/faults.h"

namespace fake_zorb {

struct ReferenceRequest {
  std::string mode = "header";  // or "query": a presigned URL
  std::string method = "GET";
  std::string scheme = "http";
  std::string host;  // the Host value, with its port
  std::string path;  // unescaped
  std::vector<std::pair<std::string, std::string>> query;  // unescaped
  fakehttp::Headers headers;  // without Host
  std::string access_key, secret, token, region;
  std::string time;  // "YYYYMMDDTHHMMSSZ" (SigningTime)
  int64_t expires = 3600;         // query mode
  fakehttp::Headers extra_headers;  // query mode: further headers to sign
};

struct ReferenceResult {
  std::string target;         // what follows the method on the request line
  fakehttp::Headers headers;  // to add: Authorization, X-Zorb-Date, X-Zorb-Security-Token
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;
};

// "YYYYMMDDTHHMMSSZ" of a time, in UTC.
std::string SigningTime(base::Time t);

class ReferenceSigner {
 public:
  // The process's one signer, started on first use.
  static ReferenceSigner& Shared();

  // An error when the signer is missing or failed (python3, python3-botocore).
  base::Result<ReferenceResult> Sign(const ReferenceRequest& request);

 private:
  ReferenceSigner();
  std::mutex mu_;
  int pid_ = -1;
  int to_ = -1;    // its standard input
  int from_ = -1;  // its standard output
  std::string pending_;  // read beyond the last answer
};

}  // namespace fake_zorb
