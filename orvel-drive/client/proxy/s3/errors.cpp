// Around every storage call: the access guard, the capacity check, the
// credential step, and the error writers in both dialects.
#include "base/text.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/proxy/apiclient/errors.h"
#include "orvel-drive/client/proxy/keyguard/keyguard.h"
#include "orvel-drive/client/proxy/s3/front.h"
#include "orvel-drive/client/proxy/s3/parse.h"
#include "orvel-drive/client/proxy/utils/utils.h"

namespace orveldrive::s3 {

using apiclient::S3Error;

// Built through the backend error mapping rather than by hand: code 40000 comes out as HTTP 400
// with the code InvalidArgument.
S3Error InvalidArgument(std::string detail) {
  // The detail stays in the backend error; the answer reads the class's
  // own message.
  return apiclient::ToS3Error(apiclient::MakeError({.Code = 40000, .Message = std::move(detail)}));
}
S3Error MethodNotAllowed() { return {.HTTPStatus = 405, .Code = "MethodNotAllowed", .Message = "method not allowed"}; }
S3Error NotImplemented() { return {.HTTPStatus = 501, .Code = "NotImplemented", .Message = "not implemented"}; }
S3Error InsufficientStorage() {
  return {.HTTPStatus = 507, .Code = "InsufficientStorage", .Message = "storage quota exceeded"};
}
S3Error StsUnavailable() {
  return {.HTTPStatus = 503, .Code = "ServiceUnavailable", .Message = "sts temporarily unavailable"};
}

namespace {

// Sets how many checks an operation meets in the guard. Reads pass read-only paths, kWrite is
// stopped by them, and kWriteCreate must in addition pass the capacity check and the check of the
// new key's name.
enum class OpKind { kRead, kWrite, kWriteCreate };

// An operation name not listed here counts as kWrite. A new read operation left out would be
// refused on read-only paths, and a new creating one would skip the capacity and name checks. The
// empty name counts as a read.
OpKind KindOf(std::string_view op) {
  if (op.empty() || op == "get" || op == "head" || op == "copy-source") return OpKind::kRead;
  if (op == "put" || op == "copy" || op == "multipart-init" || op == "multipart-part" || op == "multipart-complete") {
    return OpKind::kWriteCreate;
  }
  return OpKind::kWrite;
}

void WriteZORBErrorJSON(ResponseWriter& w, const S3Error& e) {
  w.Header().Set("Content-Type", "application/json");
  // The content type has to be set before this call, because the headers go out with the status.
  w.WriteHeader(e.HTTPStatus);
  (void)w.Write(ErrorJSON(e));
}

}  // namespace

// The request is taken from the writer, not from the caller. With one, the error is logged and the
// client's dialect chosen; without one, the answer is XML and no line is logged. The resource
// appears in the XML form only.
void Front::WriteS3Error(ResponseWriter& w, std::string_view resource, const S3Error& e) const {
  if (const Request* r = w.ErrorRequest()) {
    // Logs the backend's own code and status beside the mapped ones, since the client sees only
    // the latter: a backend answer of code 40301 over HTTP 200 reaches the client as 403
    // AccessDenied.
    logs::Errorf(
        "[s3] mapped error method={} path={} downstream_code={} downstream_http_status={} downstream_logid={} "
        "class={} retryable={} attempts={} mapped_http_status={} mapped_code={}",
        r->method, base::Quote(CutForLog(r->EscapedPath())), e.DownstreamCode, e.DownstreamHTTPStatus, e.RequestID,
        e.Class, e.Retryable, e.Attempts, e.HTTPStatus, e.Code);
    if (IsZORBRequest(*r)) {
      WriteZORBErrorJSON(w, e);
      return;
    }
  }
  w.Header().Set("Content-Type", "application/xml");
  w.WriteHeader(e.HTTPStatus);
  (void)w.Write(ErrorXML(e, resource));
}

void Front::WriteRequestS3Error(ResponseWriter& w, const Request& r, const S3Error& e) const {
  if (IsZORBRequest(r)) {
    WriteZORBErrorJSON(w, e);
    return;
  }
  WriteS3Error(w, r.path, e);
}

// The full error text is logged before mapping, because the mapping keeps only the error's class
// and the client's answer no longer shows the cause.
void Front::WriteErr(ResponseWriter& w, std::string_view resource, const base::Error& err) const {
  logs::Errorf("[s3] error resource={} err={}", resource, err.text());
  WriteS3Error(w, resource, MapRequestError(err));
}

// The order decides the answer. An S3 error anywhere in the wrapped chain wins, so a 429 SlowDown
// chosen deeper down stays one; then a storage "not found" becomes NoSuchKey; the rest goes
// through the backend mapping, where an unknown error ends as 500.
S3Error Front::MapRequestError(const base::Error& err) {
  if (const auto* node = base::As<apiclient::S3ErrorNode>(err)) return node->s3();
  if (transport::IsNotFound(err)) return apiclient::NoSuchKey();
  return apiclient::ToS3Error(err);
}

// A returned key means that nothing has been written yet; nullopt means that the refusal has
// already been sent and the caller must simply return. The policy and the resolver judge the
// logical path, and only then is the physical key worked out.
std::optional<std::string> Front::GuardAndResolve(ResponseWriter& w, const Request& r,
                                                  const volumemanager::VolumeRuntime& rt, std::string_view key,
                                                  std::string_view op) const {
  const std::string logical = utils::JoinLogical(rt.Sub.PrefixPath, key);
  const OpKind kind = KindOf(op);
  const bool write = kind != OpKind::kRead;
  auto refuse = [&](const S3Error& e) -> std::optional<std::string> {
    WriteS3Error(w, r.path, e);
    return std::nullopt;
  };

  accesspolicy::Decision pd = accesspolicy::Decide(s_.policy_.get(), &rt, logical, write);
  // Hidden is tested before read-only, so a write to a hidden path answers 404 like a missing key
  // instead of a 403 that would show it exists.
  if (pd.Hidden) return refuse(apiclient::NoSuchKey());
  if (write && pd.Readonly) return refuse(apiclient::AccessDeniedErr());

  std::optional<resolver::AccessDecision> d;
  if (s_.resolver_) d = s_.resolver_->CheckAccess(rt.VolumeID, logical);
  // A missing resolver, or one without an answer, refuses with 404. This test also guarantees that
  // both the decision and the resolver can be dereferenced below.
  if (!d || d->Hidden) return refuse(apiclient::NoSuchKey());
  if (write && d->Readonly) return refuse(apiclient::AccessDeniedErr());
  // Applies to reads as well: "get" on repo/x under the git root repo answers 409.
  if (!d->GitRoot.empty()) return refuse(apiclient::GitRootZORBWriteBlockedErr());

  std::optional<std::string> rel = s_.resolver_->PhysicalKeyForAccess(rt.VolumeID, logical, *d);
  if (!rel) return refuse(apiclient::NoSuchKey());
  // Tested on the mapped key, since a harmless-looking logical name can lead there: "l2" mapped to
  // "L2/x" is refused.
  if (utils::IsL2(*rel)) return refuse(apiclient::NoSuchKey());

  // Comes after the access checks, so a refused request costs no usage call, and before the name
  // check, so a full volume answers 507 first. CheckCapacity has already written that answer.
  if (kind == OpKind::kWriteCreate && !CheckCapacity(w, r, rt.VolumeID)) return std::nullopt;

  std::string relative = *rel;
  // The mapping can drop the slash that marks a directory key, so it is put back: "moved/" maps to
  // "elsewhere/m", becomes "elsewhere/m/" and ends as "vol1/elsewhere/m/". An empty mapped key
  // stays empty.
  if (!key.empty() && key.back() == '/' && !relative.empty() && relative.back() != '/') relative += '/';
  std::string physical = utils::JoinKeyFull(rt.PrefixPath, relative);

  // Only new keys are held to the naming rules, so an object whose name breaks them can still be
  // read or deleted.
  if (kind == OpKind::kWriteCreate) {
    if (base::Error err = keyguard::ValidateCreateTarget(key, physical)) return refuse(InvalidArgument(err.text()));
  }
  return physical;
}

// Returns false only on a definite "not allowed", after writing the 507. Without a checker, or
// when the check fails, the write goes ahead.
bool Front::CheckCapacity(ResponseWriter& w, const Request& r, int64_t volume_id) const {
  if (!s_.api_) return true;
  base::Result<bool> allowed = s_.api_->CheckUsage(r.ctx, volume_id);
  if (!allowed.ok()) {
    logs::Warnf("[proxy.s3] check capacity failed; allow. err={}", allowed.error().text());
    return true;
  }
  if (!*allowed) {
    logs::Infof("[proxy.s3] capacity exceeded; deny write. volume_id={}", volume_id);
    WriteRequestS3Error(w, r, InsufficientStorage());
    return false;
  }
  return true;
}

base::Result<transport::Credential> Front::ZorbCred(const Request& r, const volumemanager::VolumeRuntime& rt) const {
  // Without a credential source, a successful null result stands in, so that case joins the null
  // check below instead of needing a path of its own.
  base::Result<std::shared_ptr<const volumemanager::Credential>> got =
      s_.vm_ ? s_.vm_->Credential(r.ctx, rt.VolumeID)
             : base::Result<std::shared_ptr<const volumemanager::Credential>>(nullptr);
  if (!got.ok()) {
    const base::Error& err = got.error();
    logs::Warnf("[s3] sts credential failed volume_id={} code={} err={}", rt.VolumeID, apiclient::CodeOf(err),
                err.text());
    // Only errors that would read as a plain 500 are turned into 503. Those with a clearer class
    // keep it, for example 403 for a permission error and 429 for a rate limit.
    if (apiclient::ToS3Error(err).HTTPStatus == 500) return apiclient::MakeS3Error(StsUnavailable());
    return err;
  }
  if (!*got) return apiclient::MakeError({.Code = -1, .Message = "credential is nil"});
  const volumemanager::Credential& c = **got;
  return transport::Credential{.VolumeID = rt.VolumeID,
                               .STSGeneration = c.Generation,
                               .AccessKeyID = c.AccessKeyID,
                               .SecretAccessKey = c.SecretAccessKey,
                               .SessionToken = c.SessionToken,
                               .Endpoint = c.Endpoint,
                               .Region = c.Region,
                               .Bucket = c.Bucket};
}

}  // namespace orveldrive::s3
