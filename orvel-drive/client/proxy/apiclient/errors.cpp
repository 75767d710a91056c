#include "orvel-drive/client/proxy/apiclient/errors.h"

#include <fmt/format.h>

#include "base/text.h"
#include "orvel-drive/client/internal/logs/logs.h"

namespace orveldrive::apiclient {
namespace {

constexpr size_t kMaxPublicMessageBytes = 256;

std::string ErrorText(const ErrorInfo& i) {
  return fmt::format("apiclient: code={} http_status={} logid={} class={} attempts={} msg={}", i.Code, i.HTTPStatus,
                     i.LogID, i.Class, i.Attempts, i.Message);
}

const ErrorInfo* InfoOf(const base::Error& err) {
  const Error* e = base::As<Error>(err);
  return e ? &e->info() : nullptr;
}

// Splits on Unicode white space and joins the words with single blanks.
std::string CollapseSpace(std::string_view s) {
  std::string out;
  bool pending_blank = false;
  for (size_t i = 0; i < s.size();) {
    size_t w = 0;
    char32_t r = base::DecodeRune(s, i, &w);
    if (base::IsSpaceRune(r)) {
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out.push_back(' ');
      pending_blank = false;
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

}  // namespace

Error::Error(ErrorInfo info, base::Error cause)
    : base::ErrorNode(ErrorText(info), std::string(), cause ? std::vector<base::Error>{cause} : std::vector<base::Error>{}),
      info_(std::move(info)) {}

base::Error MakeError(ErrorInfo info, base::Error cause) {
  return base::MakeError<Error>(std::move(info), std::move(cause));
}

Classification ClassifyError(int32_t code, int http_status) {
  switch (code) {
    case 429:
      return {kClassRateLimit, true};
    case 40000: case 40010:
      return {kClassInvalidArgument, false};
    case 40301: case 40302: case 40320: case 700012006:
      return {kClassPermission, false};
    case 40404: case 40440:
      return {kClassNotFound, false};
    case 50301: case 50302: case kCodeTransport:
      return {kClassTransientUpstream, true};
  }
  switch (http_status) {
    case 400:
      return {kClassInvalidArgument, false};
    case 401: case 403:
      return {kClassPermission, false};
    case 404:
      return {kClassNotFound, false};
    case 429:
      return {kClassRateLimit, true};
    case 502: case 503: case 504:
      return {kClassTransientUpstream, true};
    case 507:
      return {kClassCapacity, false};
  }
  return {kClassInternal, false};
}

ErrorInfo Classified(ErrorInfo info) {
  Classification c = ClassifyError(info.Code, info.HTTPStatus);
  info.Class = std::string(c.Class);
  info.Retryable = c.Retryable;
  return info;
}

ErrorClass ClassOf(const base::Error& err) {
  const ErrorInfo* i = InfoOf(err);
  if (!i) return std::string(kClassInternal);
  if (!i->Class.empty()) return i->Class;
  return std::string(ClassifyError(i->Code, i->HTTPStatus).Class);
}

bool IsRetryable(const base::Error& err) {
  const ErrorInfo* i = InfoOf(err);
  return i && i->Retryable;
}

int32_t CodeOf(const base::Error& err) {
  const ErrorInfo* i = InfoOf(err);
  return i ? i->Code : 0;
}

int HTTPStatusOf(const base::Error& err) {
  const ErrorInfo* i = InfoOf(err);
  return i ? i->HTTPStatus : 0;
}

std::string LogIDOf(const base::Error& err) {
  const ErrorInfo* i = InfoOf(err);
  return i ? i->LogID : std::string();
}

std::string PublicMessageOf(const base::Error& err) {
  const ErrorInfo* i = InfoOf(err);
  return i ? i->PublicMessage : std::string();
}

std::string S3Error::Text() const { return fmt::format("s3: {} {} {}", HTTPStatus, Code, Message); }

S3ErrorNode::S3ErrorNode(S3Error e) : base::ErrorNode(e.Text(), std::string(), {}), s3_(std::move(e)) {}

base::Error MakeS3Error(S3Error e) { return base::MakeError<S3ErrorNode>(std::move(e)); }

S3Error ToS3Error(const base::Error& err) {
  S3Error out;
  if (const ErrorInfo* i = InfoOf(err)) {
    out.RequestID = i->LogID;
    out.DownstreamCode = i->Code;
    out.DownstreamHTTPStatus = i->HTTPStatus;
    out.Retryable = i->Retryable;
    out.Attempts = i->Attempts;
  }
  out.Class = ClassOf(err);
  struct Row {
    std::string_view cls;
    int status;
    const char* code;
    const char* message;
  };
  static constexpr Row kRows[] = {
      {kClassCapacity, 507, "InsufficientStorage", "storage quota exceeded"},
      {kClassNotFound, 404, "NoSuchKey", "the specified key does not exist"},
      {kClassPermission, 403, "AccessDenied", "access denied"},
      {kClassRateLimit, 429, "SlowDown", "please reduce your request rate"},
      {kClassInvalidArgument, 400, "InvalidArgument", "invalid argument"},
      {kClassTransientUpstream, 503, "ServiceUnavailable", "service unavailable"},
  };
  Row row{kClassInternal, 500, "InternalError", "internal error"};
  for (const Row& r : kRows) {
    if (r.cls == out.Class) row = r;
  }
  out.HTTPStatus = row.status;
  out.Code = row.code;
  out.Message = row.message;
  // Nothing of the backend's text leaks for a hidden or refused path.
  if (row.cls != kClassPermission && row.cls != kClassNotFound) {
    out.Message = SafePublicMessage(PublicMessageOf(err), row.message);
  }
  return out;
}

S3Error NoSuchKey() { return S3Error{.HTTPStatus = 404, .Code = "NoSuchKey", .Message = "the specified key does not exist"}; }

S3Error AccessDeniedErr() { return S3Error{.HTTPStatus = 403, .Code = "AccessDenied", .Message = "access denied"}; }

S3Error GitRootZORBWriteBlockedErr() {
  return S3Error{.HTTPStatus = 409,
                 .Code = "GitRootZORBWriteBlocked",
                 .Message = "git directory is managed externally; operation is not allowed"};
}

std::string SafePublicMessage(std::string_view detail, std::string_view fallback) {
  std::string words = CollapseSpace(base::BlankControls(logs::Redact(detail)));
  if (words.empty()) return std::string(fallback);
  return std::string(base::CutUTF8(words, kMaxPublicMessageBytes));
}

}  // namespace orveldrive::apiclient
