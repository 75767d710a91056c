// Failures of the object storage client and the rules that decide whether
// a failed attempt is tried again.
//
// Two kinds of failure: `ZorbClientError` (the request could not be built
// or sent, no answer came, or a local check failed) and `ZorbServerError`
// (an answer came with a status the operation did not expect). Both are
// base::Error nodes: find them with base::As. `CheckError` turns an
// answer into one; the classifiers read them. All values are immutable and
// safe to share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http_header.h"
#include "base/neterror.h"

namespace zorb {

struct Response;

// The identity of an answer: "X-Zorb-Request-Id", "X-Zorb-Id-2", the status,
// "X-Zorb-Ec" and every header.
struct RequestInfo {
  std::string request_id;
  std::string id2;
  int status_code = 0;
  std::string ec_code;
  base::Header header;
};

// The part both failure kinds share.
struct ZorbErrorFields {
  std::string message;
  std::string request_url;
  std::string ec_code;
  std::string req_id;
};

// "zorb: request error:  Message=<m>, RequestID=<id>, EC=<ec>"
std::string ZorbErrorText(const ZorbErrorFields& f);

class ZorbClientError final : public base::ErrorNode {
 public:
  ZorbClientError(ZorbErrorFields fields, base::Error cause);
  const ZorbErrorFields& fields() const { return fields_; }
  // The underlying failure, nil when there is none.
  const base::Error& cause() const { return cause_; }

 private:
  ZorbErrorFields fields_;
  base::Error cause_;
};

// A client error with only the message and the cause set.
base::Error NewZorbClientError(std::string message, base::Error cause = {});

struct ZorbServerErrorFields {
  ZorbErrorFields base;
  RequestInfo info;
  std::string code, host_id, resource, ec;
  std::string key;  // the object key of the request
};

class ZorbServerError final : public base::ErrorNode {
 public:
  explicit ZorbServerError(ZorbServerErrorFields fields);
  const ZorbServerErrorFields& fields() const { return fields_; }
  int status_code() const { return fields_.info.status_code; }

 private:
  ZorbServerErrorFields fields_;
};

// A failure of the HTTP exchange itself (dial, TLS, time-out, reset), as a
// transport reports it: the cause of its ZorbClientError. The HTTP
// transport reports base's network kinds (base/neterror.h) instead; this
// one is for transports that only have a text. The classifiers retry every
// client error whose direct cause is a base::NetError.
class ExchangeError final : public base::NetError {
 public:
  ExchangeError(std::string text, bool timeout, base::Error cause = {});
  bool timeout() const { return timeout_; }
  bool Timeout() const override { return timeout_; }

 private:
  bool timeout_;
};
base::Error NewExchangeError(std::string text, bool timeout, base::Error cause = {});

// The service's error document (a JSON object), keys left out when empty.
struct ErrorDocument {
  int status_code = 0;  // not in the document: the answer's status
  std::string code, message, request_id, host_id, resource, ec;

  // "zorb: request error: StatusCode=%d, Code=%s, Message=%q, RequestID=%s,
  // HostID=%s, EC=%s"
  std::string Text() const;
  std::string ToJSON() const;
  // Fails on anything but one JSON object (fields of other types too).
  static base::Error Parse(std::string_view body, ErrorDocument* out);
};

struct UnexpectedStatusCodeError {
  int status_code = 0;
  std::vector<int> expected_codes;  // the main expected code first
  std::string request_id;
  std::string response_msg;  // the raw body, when one was read
  ErrorDocument err;

  // "zorb: unexpected status code error: StatusCode=%d, ExpectedCodes=%v,
  // RequestID=%s[, ResponseErr:%s]"
  std::string Text() const;
  // "zorb.UnexpectedStatusCodeError{StatusCode:%d, ExpectedCodes:%v,
  // RequestID:%s[, ResponseErr:%s]}"
  std::string DebugText() const;
};

// Service error bodies are read up to this many bytes.
inline constexpr size_t kMaxErrorBody = 65536;

// nil when the answer's status is `expected` or one of `others` (the body
// stays open). Otherwise closes the body and returns a ZorbServerError
// carrying the status: from the error document when read_body is set, the
// status is 400 or more and there is a body; else with the text of an
// UnexpectedStatusCodeError.
base::Error CheckError(Response& resp, bool read_body, int expected, std::span<const int> others = {});

// The fields every server error of an answer carries: its info, URL, EC
// and request id (message and document fields left empty).
ZorbServerErrorFields ServerErrorFields(const Response& resp);

// A ZorbServerError from the error document in the answer's body.
base::Error NewZorbServerError(Response& resp);

// The named client errors of the library.
extern const base::Error InvalidS3Endpoint;                   // "do not support s3 endpoint, please use zorb endpoint"
extern const base::Error InvalidBucketNameLength;             // "invalid bucket name, the length must be [3, 63]"
extern const base::Error InvalidBucketNameCharacter;          // "invalid bucket name, the character set is illegal"
extern const base::Error InvalidBucketNameStartingOrEnding;  // "... neither starting with '-' nor ending with '-'"
extern const base::Error InvalidObjectNameLength;             // "invalid object name, the length must be [1, 696]"

enum class RetryAction { kNoRetry = 0, kRetry = 1 };

// Decides whether a failed attempt is worth another. Stateless.
class Classifier {
 public:
  virtual ~Classifier() = default;
  virtual RetryAction Classify(const base::Error& err) const = 0;
};

// Server errors of status >= 500, 429 or 408, a 400 with EC
// "0005-00000044", and failed exchanges.
const Classifier& StatusCodeClassifier();
// Server errors of status >= 500, 429 or 408 only.
const Classifier& ServerErrorClassifier();
// Server errors of status >= 500, 429, 408 or 400 (any EC), and failed
// exchanges.
const Classifier& PartServerErrorClassifier();
const Classifier& NoRetryClassifier();

}  // namespace zorb
