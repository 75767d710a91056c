/*
 * Turns answers with an unexpected status into ZorbServerError values and judges whether a failed
 * attempt deserves another. CheckError lets accepted statuses through, hands error answers with a
 * body to NewZorbServerError, and builds the others from the text of an UnexpectedStatusCodeError.
 * Both routes start from ServerErrorFields, which stores the status the retry rules later read.
 * Those rules look at the error's own node and, for client errors, at the direct cause, not
 * further down the chain.
 */
#include "zorb/errors.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "zorb/request.h"
#include "base/sentinel.h"

namespace zorb {

std::string ZorbErrorText(const ZorbErrorFields& f) {
  return fmt::format("zorb: request error:  Message={}, RequestID={}, EC={}", f.message, f.req_id, f.ec_code);
}

// The base class is initialised before the members, so the text and the cause list are built from
// the arguments while they are still whole; only then are they moved into the fields.
ZorbClientError::ZorbClientError(ZorbErrorFields fields, base::Error cause)
    : base::ErrorNode(ZorbErrorText(fields), std::string(), cause ? std::vector<base::Error>{cause}
                                                                  : std::vector<base::Error>{}),
      fields_(std::move(fields)),
      cause_(std::move(cause)) {}

base::Error NewZorbClientError(std::string message, base::Error cause) {
  ZorbErrorFields f;
  f.message = std::move(message);
  return base::MakeError<ZorbClientError>(std::move(f), std::move(cause));
}

ZorbServerError::ZorbServerError(ZorbServerErrorFields fields)
    : base::ErrorNode(ZorbErrorText(fields.base), std::string(), {}), fields_(std::move(fields)) {}

ExchangeError::ExchangeError(std::string text, bool timeout, base::Error cause)
    : base::NetError(std::move(text), std::string(), cause ? std::vector<base::Error>{cause}
                                                           : std::vector<base::Error>{}),
      timeout_(timeout) {}

base::Error NewExchangeError(std::string text, bool timeout, base::Error cause) {
  return base::MakeError<ExchangeError>(std::move(text), timeout, std::move(cause));
}

std::string ErrorDocument::Text() const {
  return fmt::format("zorb: request error: StatusCode={}, Code={}, Message={}, RequestID={}, HostID={}, EC={}",
                     status_code, code, base::Quote(message), request_id, host_id, ec);
}

std::string ErrorDocument::ToJSON() const {
  base::ordered_json j = base::ordered_json::object();
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  put("Code", code);
  put("Message", message);
  put("RequestId", request_id);
  put("HostId", host_id);
  put("Resource", resource);
  put("EC", ec);
  return base::MarshalJSON(j);
}

// Works on a local document and assigns *out only at the end, so a failure at any field leaves the
// caller's document as it was.
base::Error ErrorDocument::Parse(std::string_view body, ErrorDocument* out) {
  base::Result<base::json> parsed = base::ParseJSON(body);
  if (!parsed) return parsed.error();
  const base::json& j = *parsed;
  if (!j.is_object()) return base::NewError("zorb: error document is not a JSON object");
  ErrorDocument d;
  // The status is not part of the JSON, so it is carried over here; otherwise the final assignment
  // would reset it to 0.
  d.status_code = out->status_code;
  struct Field {
    const char* key;
    std::string ErrorDocument::*member;
  } fields[] = {{"Code", &ErrorDocument::code},          {"Message", &ErrorDocument::message},
                {"RequestId", &ErrorDocument::request_id}, {"HostId", &ErrorDocument::host_id},
                {"Resource", &ErrorDocument::resource},  {"EC", &ErrorDocument::ec}};
  for (const Field& f : fields) {
    auto it = j.find(f.key);
    // A missing key and a null both leave the field empty: {"Code":null} parses, while {"Code":7}
    // fails the whole document.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return base::NewError(fmt::format("zorb: error document field {} is not a string", f.key));
    d.*f.member = it->get<std::string>();
  }
  *out = std::move(d);
  return {};
}

namespace {

std::string CodeList(const std::vector<int>& codes) {
  // Codes 200 and 206 give "[200 206]".
  return fmt::format("[{}]", fmt::join(codes, " "));
}

}  // namespace

ZorbServerErrorFields ServerErrorFields(const Response& resp) {
  ZorbServerErrorFields f;
  f.info = resp.Info();
  f.base.request_url = resp.request_url;
  f.base.ec_code = f.info.ec_code;
  f.base.req_id = f.info.request_id;
  return f;
}

std::string UnexpectedStatusCodeError::Text() const {
  std::string s = fmt::format("zorb: unexpected status code error: StatusCode={}, ExpectedCodes={}, RequestID={}",
                              status_code, CodeList(expected_codes), request_id);
  if (!response_msg.empty()) s += ", ResponseErr:" + response_msg;
  return s;
}

std::string UnexpectedStatusCodeError::DebugText() const {
  // Doubled braces are fmt's escape for a literal one. The closing brace is added at the end,
  // after the optional response text.
  std::string s = fmt::format("zorb.UnexpectedStatusCodeError{{StatusCode:{}, ExpectedCodes:{}, RequestID:{}",
                              status_code, CodeList(expected_codes), request_id);
  if (!response_msg.empty()) s += ", ResponseErr:" + response_msg;
  return s + "}";
}

base::Error NewZorbServerError(Response& resp) {
  ZorbServerErrorFields f = ServerErrorFields(resp);
  base::ReadAllResult body;
  if (resp.body) body = base::ReadUpTo(*resp.body, kMaxErrorBody);
  // A read that broke off part way still goes on to the parser with the bytes that arrived; only a
  // failure without any data ends here.
  if (!resp.body || (body.err && body.data.empty())) {
    f.base.message = "zorb: server returned an empty body";
    return base::MakeError<ZorbServerError>(std::move(f));
  }
  ErrorDocument doc;
  doc.status_code = resp.status_code;
  // Parse returns an error, so a true result means failure. The fields filled from the answer stay
  // in place, and the retry rules can still judge by status.
  if (ErrorDocument::Parse(body.data, &doc)) {
    f.base.message = "zorb: server returned an invalid body";
    return base::MakeError<ZorbServerError>(std::move(f));
  }
  // The request id and base.ec_code stay as taken from the answer's info. The document's EC goes
  // into f.ec, the field StatusCodeRule compares.
  f.base.message = doc.message;
  f.code = doc.code;
  f.host_id = doc.host_id;
  f.resource = doc.resource;
  f.ec = doc.ec;
  f.key = resp.key;
  return base::MakeError<ZorbServerError>(std::move(f));
}

base::Error CheckError(Response& resp, bool read_body, int expected, std::span<const int> others) {
  if (resp.status_code == expected) return {};
  for (int c : others)
    if (resp.status_code == c) return {};
  // Declared after the accepted statuses have returned, so their body stays open for the caller.
  // On the later returns the destructor closes the answer, after the body has been read.
  struct Closer {
    Response& r;
    ~Closer() { r.Close(); }
  } closer{resp};
  // An unexpected status below 400, such as 204 where 200 was expected, goes on to the general
  // text below.
  if (read_body && resp.status_code >= 400 && resp.body) return NewZorbServerError(resp);

  UnexpectedStatusCodeError u;
  u.status_code = resp.status_code;
  u.expected_codes.push_back(expected);
  u.expected_codes.insert(u.expected_codes.end(), others.begin(), others.end());
  RequestInfo info = resp.Info();
  u.request_id = info.request_id;
  // The header's EC is the starting value; a document parsed below replaces u.err as a whole, this
  // field included.
  u.err.ec = resp.header.Get("X-Zorb-Ec");
  if (read_body && resp.body) {
    base::ReadAllResult body = base::ReadUpTo(*resp.body, kMaxErrorBody);
    // With a body present this point is reached only for statuses below 400. Unlike in
    // NewZorbServerError, a partly read body is dropped. A complete one that is not a valid
    // document still shows up as raw text in the message.
    if (!body.err && !body.data.empty()) {
      u.response_msg = body.data;
      ErrorDocument doc;
      doc.status_code = resp.status_code;
      if (!ErrorDocument::Parse(body.data, &doc)) u.err = std::move(doc);
    }
  }
  ZorbServerErrorFields f = ServerErrorFields(resp);
  f.base.message = u.Text();
  f.code = u.err.code;
  f.host_id = u.err.host_id;
  f.resource = u.err.resource;
  f.ec = u.err.ec;
  f.key = resp.key;
  return base::MakeError<ZorbServerError>(std::move(f));
}

const base::Error InvalidS3Endpoint = base::KeepSentinel(NewZorbClientError("do not support s3 endpoint, please use zorb endpoint"));
const base::Error InvalidBucketNameLength = base::KeepSentinel(NewZorbClientError("invalid bucket name, the length must be [3, 63]"));
const base::Error InvalidBucketNameCharacter = base::KeepSentinel(NewZorbClientError("invalid bucket name, the character set is illegal"));
const base::Error InvalidBucketNameStartingOrEnding = base::KeepSentinel(NewZorbClientError(
    "invalid bucket name, the bucket name can be neither starting with '-' nor ending with '-'"));
const base::Error InvalidObjectNameLength = base::KeepSentinel(NewZorbClientError("invalid object name, the length must be [1, 696]"));

namespace {

const ZorbServerError* ServerErrorOf(const base::Error& err) {
  // The cast gives null for other kinds of error, and also for an error that merely wraps a server
  // error.
  return dynamic_cast<const ZorbServerError*>(err.node());
}

// So 503 and 429 count, while 404 does not.
bool IsServerSide(int status) { return status >= 500 || status == 429 || status == 408; }

// A client error whose direct cause is a failed exchange: a network
// failure that can tell whether it timed out.
bool IsExchangeFailure(const base::Error& err) {
  auto* c = dynamic_cast<const ZorbClientError*>(err.node());
  // The cause itself has to be a NetError; one wrapped deeper does not count. A client error
  // without a cause, as from a failed local check, gives false.
  return c && c->cause() && dynamic_cast<const base::NetError*>(c->cause().node()) != nullptr;
}

class StatusCodeRule final : public Classifier {
 public:
  RetryAction Classify(const base::Error& err) const override {
    if (!err) return RetryAction::kNoRetry;
    if (auto* s = ServerErrorOf(err)) {
      int st = s->status_code();
      // The EC compared comes from the error document, or from the header when CheckError was told
      // not to read the body. A 400 whose document could not be parsed has an empty ec and is not
      // retried.
      bool retry = IsServerSide(st) || (st == 400 && s->fields().ec == "0005-00000044");
      return retry ? RetryAction::kRetry : RetryAction::kNoRetry;
    }
    return IsExchangeFailure(err) ? RetryAction::kRetry : RetryAction::kNoRetry;
  }
};

class ServerErrorRule final : public Classifier {
 public:
  RetryAction Classify(const base::Error& err) const override {
    // A failed exchange is no server error, so s is null and this rule does not retry it, unlike
    // the status code and part rules.
    auto* s = err ? ServerErrorOf(err) : nullptr;
    return s && IsServerSide(s->status_code()) ? RetryAction::kRetry : RetryAction::kNoRetry;
  }
};

class PartServerErrorRule final : public Classifier {
 public:
  RetryAction Classify(const base::Error& err) const override {
    if (!err) return RetryAction::kNoRetry;
    if (auto* s = ServerErrorOf(err)) {
      int st = s->status_code();
      // A 400 is retried whatever its EC, so even one with an unreadable document gets another
      // attempt here.
      return IsServerSide(st) || st == 400 ? RetryAction::kRetry : RetryAction::kNoRetry;
    }
    return IsExchangeFailure(err) ? RetryAction::kRetry : RetryAction::kNoRetry;
  }
};

class NoRetryRule final : public Classifier {
 public:
  RetryAction Classify(const base::Error&) const override { return RetryAction::kNoRetry; }
};

}  // namespace

const Classifier& StatusCodeClassifier() {
  // Built on the first call, which C++ makes thread-safe, and shared by later callers. The
  // reference stays valid while the program runs, so callers may keep it but do not own it.
  static const StatusCodeRule c;
  return c;
}
const Classifier& ServerErrorClassifier() {
  static const ServerErrorRule c;
  return c;
}
const Classifier& PartServerErrorClassifier() {
  static const PartServerErrorRule c;
  return c;
}
const Classifier& NoRetryClassifier() {
  static const NoRetryRule c;
  return c;
}

}  // namespace zorb
