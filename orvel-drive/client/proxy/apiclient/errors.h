// The one error type of the backend API client, its classes, and the
// S3-style errors the S3-compatible front and the logical object service
// answer with.
//
// Every failure of an operation is an `Error` node (reachable through the
// chain with base::As<Error>) carrying the backend code, the HTTP status,
// the exchange's log id and a class that says whether trying again may
// help. Only "rate_limit" and "transient_upstream" are retried.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orveldrive::apiclient {

using ErrorClass = std::string;
inline constexpr std::string_view kClassRateLimit = "rate_limit";
inline constexpr std::string_view kClassInvalidArgument = "invalid_argument";
inline constexpr std::string_view kClassPermission = "permission";
inline constexpr std::string_view kClassNotFound = "not_found";
inline constexpr std::string_view kClassTransientUpstream = "transient_upstream";
inline constexpr std::string_view kClassCapacity = "capacity";
inline constexpr std::string_view kClassInternal = "internal";

// Codes of failures that never reached the backend's envelope.
inline constexpr int32_t kCodeLocal = -1;      // building, encoding, decoding, empty result
inline constexpr int32_t kCodeTransport = -2;  // no answer, or its body unreadable

struct ErrorInfo {
  int32_t Code = 0;    // envelope code; else the HTTP status; else kCodeLocal/kCodeTransport
  int HTTPStatus = 0;  // 0 when no answer arrived
  std::string LogID;
  std::string Message;
  std::string PublicMessage;  // the backend's own message, from the envelope
  bool Retryable = false;
  ErrorClass Class;  // empty: not classified
  int Attempts = 0;
};

// Text: "apiclient: code=%d http_status=%d logid=%s class=%s attempts=%d msg=%s".
class Error final : public base::ErrorNode {
 public:
  Error(ErrorInfo info, base::Error cause);
  const ErrorInfo& info() const { return info_; }

 private:
  ErrorInfo info_;
};

// An Error node; cause (may be nil) stays reachable through the chain.
base::Error MakeError(ErrorInfo info, base::Error cause = {});
// info with Class and Retryable set from its code and HTTP status.
ErrorInfo Classified(ErrorInfo info);

struct Classification {
  std::string_view Class;
  bool Retryable = false;
};
// The code decides first; a code outside the backend's table falls through
// to the HTTP status.
Classification ClassifyError(int32_t code, int http_status);

// The first Error in err's chain: its Class when set, else the
// classification of its code and status; "internal" without one.
ErrorClass ClassOf(const base::Error& err);
bool IsRetryable(const base::Error& err);
int32_t CodeOf(const base::Error& err);
int HTTPStatusOf(const base::Error& err);
std::string LogIDOf(const base::Error& err);
std::string PublicMessageOf(const base::Error& err);

struct S3Error {
  int HTTPStatus = 0;
  std::string Code;     // an S3 error code such as "NoSuchKey"
  std::string Message;  // safe for the caller to see
  std::string RequestID;
  int32_t DownstreamCode = 0;
  int DownstreamHTTPStatus = 0;
  ErrorClass Class;
  bool Retryable = false;
  int Attempts = 0;

  // "s3: %d %s %s" (status, code, message).
  std::string Text() const;
};

// An error node carrying an S3Error, whose text is the S3Error's.
class S3ErrorNode final : public base::ErrorNode {
 public:
  explicit S3ErrorNode(S3Error e);
  const S3Error& s3() const { return s3_; }

 private:
  S3Error s3_;
};
base::Error MakeS3Error(S3Error e);

// The S3 form of err: status, code and message by its class; for classes
// other than "permission" and "not_found" the message is the backend's
// public message made safe, else the class's default.
S3Error ToS3Error(const base::Error& err);

// 404 "NoSuchKey", 403 "AccessDenied", 409 "GitRootZORBWriteBlocked".
S3Error NoSuchKey();
S3Error AccessDeniedErr();
S3Error GitRootZORBWriteBlockedErr();

// detail redacted as log lines are, control characters blanked, runs of
// white space joined to single blanks and trimmed, cut to at most 256
// bytes on a character boundary; fallback when nothing is left.
std::string SafePublicMessage(std::string_view detail, std::string_view fallback);

}  // namespace orveldrive::apiclient
