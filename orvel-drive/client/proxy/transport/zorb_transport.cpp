/*
 * Carries out object storage calls through the zorb SDK and turns its outputs into the drive's own
 * result types. An operation leases a client for the credential from the pool, fills an SDK input,
 * sends it, then returns the error or copies the fields out, while a Releaser gives the lease back
 * on the way out. GetObject differs: its lease moves into the returned body. HeadObject and
 * HeadBucket can run under a time budget of their own, and a put or completed multipart upload
 * also looks for an event time in the reply, then in a follow-up HEAD, then on the clock.
 */
#include "orvel-drive/client/proxy/transport/zorb_transport.h"

#include <utility>

#include "base/text.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "zorb/crc64.h"
#include "zorb/errors.h"
#include "zorb/multipart.h"
#include "zorb/objects.h"

namespace orveldrive::transport {

namespace {

// The largest budget accepted from the head_timeout function. A larger one is replaced by the
// default below, not cut down to this limit.
constexpr base::Duration kMaxHeadBudget = std::chrono::seconds(300);
constexpr base::Duration kDefaultHeadBudget = std::chrono::seconds(60);
// How long removing a corrupt upload may take once the caller has gone.
constexpr base::Duration kCleanupBudget = std::chrono::seconds(30);

// An unset time becomes 0 rather than the epoch offset of base::Time{}, so callers can test for
// "no time" with ms > 0.
int64_t MsOf(base::Time t) { return t == base::Time{} ? 0 : base::UnixMillis(t); }

std::string HTTPTimeText(base::Time t) { return t == base::Time{} ? std::string() : base::FormatHTTPDate(t); }

// Gives 0 for missing and for unparsable text alike, which lets EventTimeFromHeader move on to its
// next source.
int64_t HTTPDateMs(std::string_view text) {
  if (text.empty()) return 0;
  base::Result<base::Time> t = base::ParseHTTPDate(text);
  return t ? base::UnixMillis(*t) : 0;
}

// Reads through to the SDK's body; the first Close gives the pooled client
// back, so the client stays held until the caller is done with the body.
class ReleaseReadCloser final : public base::Body {
 public:
  ReleaseReadCloser(std::unique_ptr<base::Body> inner, std::function<void()> release)
      : inner_(std::move(inner)), release_(std::move(release)) {}
  // Covers a body that is dropped without Close. After a Close this calls release_ a second time,
  // so the function handed in has to tolerate repeated calls.
  ~ReleaseReadCloser() override { release_(); }
  base::IOResult Read(char* p, size_t len) override { return inner_->Read(p, len); }
  // The client is given back even if closing the inner body fails; the caller still sees that
  // error. The inner body is closed first because it may still be using the client's connection.
  base::Error Close() override {
    base::Error err = inner_->Close();
    release_();
    return err;
  }
  int64_t Remaining() const override { return inner_->Remaining(); }

 private:
  std::unique_ptr<base::Body> inner_;
  std::function<void()> release_;  // runs once
};

// Feeds every byte read into a CRC-64 digest; a rewind to the start (a
// retry) starts the digest over.
class CrcTee final : public base::Body {
 public:
  explicit CrcTee(base::Body* inner) : inner_(inner) {}
  base::IOResult Read(char* p, size_t len) override {
    base::IOResult r = inner_->Read(p, len);
    // Hashes the r.n bytes delivered, not the len asked for: a read of 4096 that yields 100 adds
    // 100 bytes. Bytes that arrive together with an error are counted too.
    if (r.n > 0) digest_.Write(std::string_view(p, r.n));
    return r;
  }
  base::Error Close() override { return inner_->Close(); }
  bool CanSeek() const override { return inner_->CanSeek(); }
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override {
    base::Result<int64_t> r = inner_->Seek(offset, whence);
    // The resulting position decides, not the offset argument, so a seek relative to the end that
    // lands on 0 also restarts the digest. Without the restart, a retried part would be hashed
    // twice over. A seek that lands elsewhere leaves the digest as it is.
    if (r && *r == 0) digest_.Reset();
    return r;
  }
  bool CanReset() const override { return inner_->CanReset(); }
  base::Error Reset() override {
    base::Error err = inner_->Reset();
    // A failed reset leaves the digest alone, since the body was not taken back to its start.
    if (!err) digest_.Reset();
    return err;
  }
  int64_t Remaining() const override { return inner_->Remaining(); }
  uint64_t Sum64() const { return digest_.Sum64(); }

 private:
  // Not owned: the caller's body must outlive the tee.
  base::Body* inner_;
  zorb::Digest digest_;
};

// The lease's release on every way out of an operation.
struct Releaser {
  std::function<void()> release;
  ~Releaser() {
    if (release) release();
  }
};

// Tells a failed checksum from a refused request. The service answered with a 2xx status, so it
// took the upload, but the SDK's check of the CRC-64 did not match. A 412 is therefore no
// mismatch, whatever its message. The test relies on the start of the SDK's message text, so a
// change of wording there would stop the cleanup in PutObject.
bool IsCrcMismatch(const base::Error& err) {
  const auto* s = base::As<zorb::ZorbServerError>(err);
  return s && s->status_code() >= 200 && s->status_code() < 300 &&
         s->fields().base.message.starts_with("zorb: crc64 check failed");
}

}  // namespace

// Makes the client for one credential; the pool calls it through the function given in the
// constructor. Endpoint, region and bucket are required up front, while the access keys are passed
// on unchecked. The bucket is not part of the client: each operation sets it on its own input.
base::Result<std::shared_ptr<zorb::ClientV2>> BuildClient(const Credential& cred,
                                                          const std::vector<zorb::ClientOption>& extra) {
  if (cred.Endpoint.empty() || cred.Region.empty() || cred.Bucket.empty()) return ErrEndpointRequired;
  zorb::Credential sdk{cred.AccessKeyID, cred.SecretAccessKey, {}};
  // The token is set just for temporary credentials, so that long-lived keys do not go out with an
  // empty one.
  if (!cred.SessionToken.empty()) sdk.security_token = cred.SessionToken;
  std::vector<zorb::ClientOption> options{zorb::WithRegion(cred.Region),
                                          zorb::WithCredentials(std::make_shared<zorb::StaticCredentials>(sdk))};
  // The extra options follow the region and credentials. This is how a caller supplies things such
  // as its own HTTP transport.
  options.insert(options.end(), extra.begin(), extra.end());
  base::Result<std::unique_ptr<zorb::ClientV2>> c = zorb::NewClientV2(cred.Endpoint, options);
  if (!c) return c.error();
  return std::shared_ptr<zorb::ClientV2>(std::move(*c));
}

// Asks the function anew for every HEAD, so a changed setting applies from the next request on.
// Zero comes back just when there is no function, and means "no budget". Values outside the range
// become the default: 10 s stays 10 s and 300 s stays 300 s, but 0 s, -5 s and 301 s all become 60
// s.
base::Duration HeadBudget(const HeadTimeoutFunc& head_timeout) {
  if (!head_timeout) return base::Duration{0};
  base::Duration d = head_timeout();
  if (d <= base::Duration{0} || d > kMaxHeadBudget) return kDefaultHeadBudget;
  return d;
}

// Without a function the caller's own context is used and cancel is a no-op, so callers can call
// cancel without checking which case they have. Otherwise the new context ends with the caller's
// or when the budget runs out, whichever comes first.
HeadContext HeadRequestContext(const base::Context& caller, const HeadTimeoutFunc& head_timeout) {
  if (!head_timeout) return HeadContext{caller, base::Duration{0}, base::CancelFunc{[](base::Error) {}}};
  base::Duration budget = HeadBudget(head_timeout);
  auto [ctx, cancel] = base::WithTimeout(caller, budget);
  return HeadContext{std::move(ctx), budget, std::move(cancel)};
}

// Turns an error into a head timeout error when the budget, not the caller, ended the request. It
// must run before head is cancelled, because it reads the reason from head.ctx. With a 60 s budget
// that runs out while the caller is still waiting, the result names 60 s; if the caller has ended
// as well, err comes back unchanged.
base::Error HeadRequestError(const base::Context& caller, const HeadContext& head, const base::Error& err) {
  if (!err || head.budget == base::Duration{0} || caller.Done()) return err;
  base::Error cause = err;
  // The SDK may wrap the network failure in a client error; the timeout is looked for in its cause
  // if it has one.
  if (const auto* c = base::As<zorb::ZorbClientError>(err); c && c->cause()) cause = c->cause();
  // Either sign is enough: the budget's deadline has passed, or the failure itself reports a
  // timeout, which can happen before the deadline does.
  if (base::Is(head.ctx.Err(), base::DeadlineExceeded) || ReportsTimeout(cause)) {
    return NewHeadTimeoutError(head.budget);
  }
  return err;
}

// Last-Modified is preferred as the object's own time; Date is merely when the reply was made.
// Returns 0 if neither header gives a time after the epoch.
int64_t EventTimeFromHeader(const base::Header& h) {
  if (int64_t ms = HTTPDateMs(h.Get("Last-Modified")); ms > 0) return ms;
  if (int64_t ms = HTTPDateMs(h.Get("Date")); ms > 0) return ms;
  return 0;
}

// Accepts the copy result's time as an HTTP date or as RFC 3339, in that order. Text in neither
// form is not an error: the reply headers are tried next, and 0 means no time was found.
int64_t CopyEventTimeMs(std::string_view last_modified, const base::Header& h) {
  if (!last_modified.empty()) {
    if (base::Result<base::Time> t = base::ParseHTTPDate(last_modified)) return base::UnixMillis(*t);
    if (base::Result<base::Time> t = base::ParseRFC3339(last_modified)) return base::UnixMillis(*t);
  }
  return EventTimeFromHeader(h);
}

// The client options are moved into the pool's build function, so each client it builds gets the
// same ones. The clock is a borrowed pointer and must outlive the transport.
ZorbTransport::ZorbTransport(ZorbTransportOptions options)
    : head_timeout_(std::move(options.head_timeout)),
      clock_(options.clock ? options.clock : &base::SystemClock()),
      pool_([extra = std::move(options.client_options)](const Credential& cred) { return BuildClient(cred, extra); }) {
}

std::unique_ptr<ZorbTransport> NewZORBTransport() { return std::make_unique<ZorbTransport>(); }

std::unique_ptr<ZorbTransport> NewZORBTransportWithHeadTimeout(HeadTimeoutFunc head_timeout) {
  ZorbTransportOptions o;
  o.head_timeout = std::move(head_timeout);
  return std::make_unique<ZorbTransport>(std::move(o));
}

// Finds the time of a write that has already succeeded, so nothing here may fail it: a failing
// HEAD just leads to the next source. The order goes from the service's time to the local one,
// because the proxy's clock may differ from the service's.
int64_t ZorbTransport::EventTimeAfterWrite(const base::Context& ctx, const zorb::ClientV2& client,
                                           const base::Header& reply, const std::string& bucket,
                                           const std::string& key, const std::string& version_id,
                                           std::string_view operation, const std::string& request_id) const {
  if (int64_t ms = EventTimeFromHeader(reply); ms > 0) return ms;
  zorb::HeadObjectV2Input in;
  in.bucket = bucket;
  in.key = key;
  // Asks for the version just written where one is known; otherwise a newer write to the same key
  // could supply its time instead.
  in.version_id = CleanVersionID(version_id);
  if (base::Result<zorb::HeadObjectV2Output> head = client.HeadObjectV2(ctx, in)) {
    if (int64_t ms = MsOf(head->meta.last_modified); ms > 0) return ms;
  }
  // The event time may now disagree with the service's clock, hence the warning with the request
  // id.
  logs::Warnf("[zorb] event time fallback to proxy clock: operation={} request_id={}", operation, request_id);
  return base::UnixMillis(clock_->Now());
}

// Removes what a put stored when its checksum failed. The caller must have checked err with
// IsCrcMismatch first, as the server error in it is used without a null check. Problems here are
// logged and not returned, so PutObject still reports the checksum failure itself.
void ZorbTransport::DropCorruptVersion(const base::Context& ctx, const zorb::ClientV2& client,
                                       const std::string& bucket, const std::string& key,
                                       const base::Error& err) const {
  const auto* s = base::As<zorb::ZorbServerError>(err);
  std::string version = CleanVersionID(s->fields().info.header.Get("X-Zorb-Version-Id"));
  // Without a version id the delete would be aimed at the key as a whole and could affect data
  // other than this upload, so the stored bytes are left in place.
  if (version.empty()) {
    logs::Warnf("[zorb] put failed its crc64 check and names no version to remove: request_id={}",
                s->fields().info.request_id);
    return;
  }
  // The caller may have gone: the stored bytes are wrong either way.
  auto [cleanup, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kCleanupBudget);
  zorb::DeleteObjectV2Input in;
  in.bucket = bucket;
  in.key = key;
  in.version_id = version;
  base::Result<zorb::DeleteObjectV2Output> out = client.DeleteObjectV2(cleanup, in);
  cancel();
  if (!out) {
    logs::Warnf("[zorb] removing the version of a put that failed its crc64 check failed: request_id={} err={}",
                s->fields().info.request_id, out.error().text());
  }
}

// The body is borrowed for the length of the call. The conditions in opts are left to the service
// to judge, so a failed one comes back as an error that IsPreconditionFailed can recognise.
base::Result<PutResult> ZorbTransport::PutObject(const base::Context& ctx, const Credential& cred,
                                                 const std::string& key, base::Body* body, int64_t size,
                                                 const PutOptions& opts) {
  base::Result<Lease> lease = pool_.Acquire(cred);
  if (!lease) return lease.error();
  Releaser done{lease->release};
  zorb::PutObjectV2Input in;
  in.basic.bucket = cred.Bucket;
  in.basic.key = key;
  in.basic.content_length = size;
  in.basic.content_type = opts.ContentType;
  in.basic.meta = opts.Meta;
  in.basic.if_match = opts.IfMatch;
  in.basic.forbid_overwrite = opts.ForbidOverwrite;
  in.content = body;
  base::Result<zorb::PutObjectV2Output> out = lease->client->PutObjectV2(ctx, in);
  if (!out) {
    // Cleanup comes before the return, while the lease still holds the client. The put is reported
    // as failed whether or not the removal worked.
    if (IsCrcMismatch(out.error())) DropCorruptVersion(ctx, *lease->client, cred.Bucket, key, out.error());
    return out.error();
  }
  PutResult r;
  r.VersionID = CleanVersionID(out->version_id);
  r.ETag = out->etag;
  // The size the caller declared, not one confirmed by the service.
  r.Size = size;
  r.RequestID = out->info.request_id;
  // May send one more request on the same client, which is why the lease is still held here.
  r.EventTimeMs = EventTimeAfterWrite(ctx, *lease->client, out->info.header, cred.Bucket, key, out->version_id,
                                      "put_object", r.RequestID);
  return r;
}

base::Result<HeadResult> ZorbTransport::HeadObject(const base::Context& ctx, const Credential& cred,
                                                   const std::string& key, const HeadOptions& opts) {
  base::Result<Lease> lease = pool_.Acquire(cred);
  if (!lease) return lease.error();
  Releaser done{lease->release};
  HeadContext head = HeadRequestContext(ctx, head_timeout_);
  // Cancels on every return. Being declared after head and the lease, it runs before both are
  // destroyed, and after the return value is built, so HeadRequestError still sees a deadline
  // rather than this cancellation.
  struct Cancel {
    HeadContext& h;
    ~Cancel() { h.cancel(); }
  } cancel{head};
  zorb::HeadObjectV2Input in;
  in.bucket = cred.Bucket;
  in.key = key;
  in.version_id = opts.VersionID;
  in.generic.request_query = opts.ExtraQuery;
  base::Result<zorb::HeadObjectV2Output> out = lease->client->HeadObjectV2(head.ctx, in);
  if (!out) return HeadRequestError(ctx, head, out.error());
  const zorb::ObjectMetaV2& m = out->meta;
  HeadResult r;
  r.ContentLength = m.content_length;
  r.ETag = m.etag;
  r.VersionID = CleanVersionID(m.version_id);
  r.ContentType = m.content_type;
  r.LastModified = HTTPTimeText(m.last_modified);
  // The same moment as LastModified, in milliseconds; 0 goes with an empty text when the service
  // gave no time.
  r.EventTimeMs = MsOf(m.last_modified);
  r.RequestID = out->info.request_id;
  r.HashCrc64ecma = m.hash_crc64ecma;
  r.StorageClass = m.storage_class;
  r.ObjectType = m.object_type;
  r.Meta = m.meta;
  r.Header = out->info.header;
  return r;
}

// Returns once the headers are in; the content is streamed through r.Body afterwards. The caller
// must close or destroy that body, because it holds the leased client until then. The HEAD budget
// does not apply, so ctx alone limits the request.
base::Result<GetResult> ZorbTransport::GetObject(const base::Context& ctx, const Credential& cred,
                                                 const std::string& key, const GetOptions& opts) {
  base::Result<Lease> lease = pool_.Acquire(cred);
  if (!lease) return lease.error();
  Releaser done{lease->release};
  zorb::GetObjectV2Input in;
  in.bucket = cred.Bucket;
  in.key = key;
  in.version_id = opts.VersionID;
  in.if_match = opts.IfMatch;
  in.generic.request_query = opts.ExtraQuery;
  // A range is set just when asked for, so a plain read requests the whole object.
  if (!opts.Range.empty()) in.range = opts.Range;
  base::Result<zorb::GetObjectV2Output> out = lease->client->GetObjectV2(ctx, in);
  if (!out) return out.error();
  const zorb::ObjectMetaV2& m = out->meta;
  GetResult r;
  r.ContentLength = m.content_length;
  r.ETag = m.etag;
  r.VersionID = CleanVersionID(m.version_id);
  r.ContentType = m.content_type;
  r.LastModified = HTTPTimeText(m.last_modified);
  r.ContentRange = out->content_range;
  r.RequestID = out->info.request_id;
  r.HashCrc64ecma = m.hash_crc64ecma;
  r.StorageClass = m.storage_class;
  r.ObjectType = m.object_type;
  r.Header = out->info.header;
  std::unique_ptr<base::Body> content = std::move(out->content);
  // Gives callers an empty body to read and close, so they need no null check.
  if (!content) content = std::make_unique<base::StringBody>(std::string_view());
  // Moves the release out of done and into the body. Left in place, it would give the client back
  // at this return, before the caller had read a byte. Earlier returns still go through done.
  r.Body = std::make_unique<ReleaseReadCloser>(std::move(content), std::exchange(done.release, nullptr));
  return r;
}

// Fetches one page. To read on, pass NextCursor back as cursor while HasMore is true, with the
// same prefix and delimiter.
base::Result<ListResult> ZorbTransport::ListObjectsV2(const base::Context& ctx, const Credential& cred,
                                                      const std::string& prefix, const std::string& delimiter,
                                                      const std::string& cursor, int32_t limit) {
  base::Result<Lease> lease = pool_.Acquire(cred);
  if (!lease) return lease.error();
  Releaser done{lease->release};
  zorb::ListObjectsType2Input in;
  in.bucket = cred.Bucket;
  in.prefix = prefix;
  in.delimiter = delimiter;
  in.continuation_token = cursor;
  in.fetch_meta = true;
  // A limit of 0 or less leaves the page size unset instead of asking for an empty page.
  if (limit > 0) in.max_keys = limit;
  base::Result<zorb::ListObjectsType2Output> out = lease->client->ListObjectsType2(ctx, in);
  if (!out) return out.error();
  ListResult r;
  r.NextCursor = out->next_continuation_token;
  r.HasMore = out->is_truncated;
  for (const zorb::ListedCommonPrefix& p : out->common_prefixes) r.CommonPrefixes.push_back(p.prefix);
  r.Objects.reserve(out->contents.size());
  for (const zorb::ListedObjectV2& o : out->contents) {
    ListedObject e;
    e.Key = o.key;
    e.Size = o.size;
    e.ETag = o.etag;
    e.ModifiedAtMs = MsOf(o.last_modified);
    e.HashCrc64ecma = o.hash_crc64ecma;
    e.StorageClass = o.storage_class;
    e.ObjectType = o.object_type;
    e.OwnerID = o.owner.id;
    e.OwnerDisplayName = o.owner.display_name;
    // Metadata is optional per entry; without it e.Meta stays empty, which looks the same as an
    // object that has none.
    if (o.meta) e.Meta = *o.meta;
    r.Objects.push_back(std::move(e));
  }
  return r;
}

// The source may lie in another bucket, but the destination is always the credential's.
// src_if_match guards against a source that changed since it was read; dst_if_match and
// dst_must_not_exist guard what would be overwritten.
base::Result<CopyResult> ZorbTransport::CopyObjectConditional(const base::Context& ctx, const Credential& cred,
                                                              const std::string& src_bucket,
                                                              const std::string& src_key, const std::string& dst_key,
                                                              const Meta& meta, const std::string& src_if_match,
                                                              const std::string& dst_if_match,
                                                              bool dst_must_not_exist) {
  base::Result<Lease> lease = pool_.Acquire(cred);
  if (!lease) return lease.error();
  Releaser done{lease->release};
  zorb::CopyObjectInput in;
  in.bucket = cred.Bucket;
  in.key = dst_key;
  in.src_bucket = src_bucket;
  in.src_key = src_key;
  in.meta = meta;
  // Has the copy carry the given meta instead of the source's, so a caller that wants to keep the
  // old entries must pass them in.
  in.metadata_directive = "REPLACE";
  in.copy_source_if_match = src_if_match;
  in.if_match = dst_if_match;
  in.forbid_overwrite = dst_must_not_exist;
  base::Result<zorb::CopyObjectOutput> out = lease->client->CopyObject(ctx, in);
  if (!out) return out.error();
  CopyResult r;
  r.VersionID = CleanVersionID(out->version_id);
  r.ETag = out->etag;
  r.LastModified = out->last_modified;
  // Unlike a put, a copy sends no follow-up HEAD and does not fall back on the clock, so this can
  // be 0.
  r.EventTimeMs = CopyEventTimeMs(out->last_modified, out->info.header);
  r.RequestID = out->info.request_id;
  return r;
}

// A copy within the credential's bucket, with no conditions on either side.
base::Result<CopyResult> ZorbTransport::CopyObject(const base::Context& ctx, const Credential& cred,
                                                   const std::string& src_key, const std::string& dst_key,
                                                   const Meta& meta) {
  return CopyObjectConditional(ctx, cred, cred.Bucket, src_key, dst_key, meta, "", "", false);
}

base::Result<DeleteObjectResult> ZorbTransport::DeleteObjectConditional(const base::Context& ctx,
                                                                        const Credential& cred,
                                                                        const std::string& key,
                                                                        const std::string& if_match) {
  base::Result<Lease> lease = pool_.Acquire(cred);
  if (!lease) return lease.error();
  Releaser done{lease->release};
  zorb::DeleteObjectV2Input in;
  in.bucket = cred.Bucket;
  in.key = key;
  // The condition travels as a plain request header and is added just when given, so that
  // DeleteObject can share this method.
  if (!if_match.empty()) in.generic.request_header["If-Match"] = if_match;
  base::Result<zorb::DeleteObjectV2Output> out = lease->client->DeleteObjectV2(ctx, in);
  if (!out) return out.error();
  return DeleteObjectResult{out->info.request_id};
}

base::Result<DeleteObjectResult> ZorbTransport::DeleteObject(const base::Context& ctx, const Credential& cred,
                                                             const std::string& key) {
  return DeleteObjectConditional(ctx, cred, key, "");
}

// Aims at one named version, where the other two deletes name the key alone.
base::Result<DeleteObjectResult> ZorbTransport::DeleteObjectVersion(const base::Context& ctx,
                                                                    const Credential& cred, const std::string& key,
                                                                    const std::string& version_id) {
  base::Result<Lease> lease = pool_.Acquire(cred);
  if (!lease) return lease.error();
  Releaser done{lease->release};
  zorb::DeleteObjectV2Input in;
  in.bucket = cred.Bucket;
  in.key = key;
  in.version_id = version_id;
  base::Result<zorb::DeleteObjectV2Output> out = lease->client->DeleteObjectV2(ctx, in);
  if (!out) return out.error();
  return DeleteObjectResult{out->info.request_id};
}

base::Result<SetObjectMetaResult> ZorbTransport::SetObjectMeta(const base::Context& ctx, const Credential& cred,
                                                               const std::string& key, const Meta& meta,
                                                               const std::string& content_type,
                                                               const std::string& cache_control,
                                                               const std::string& content_disposition) {
  base::Result<Lease> lease = pool_.Acquire(cred);
  if (!lease) return lease.error();
  Releaser done{lease->release};
  zorb::SetObjectMetaInput in;
  in.bucket = cred.Bucket;
  in.key = key;
  in.meta = meta;
  in.content_type = content_type;
  in.cache_control = cache_control;
  in.content_disposition = content_disposition;
  base::Result<zorb::SetObjectMetaOutput> out = lease->client->SetObjectMeta(ctx, in);
  if (!out) return out.error();
  return SetObjectMetaResult{out->info.request_id};
}

// Starts an upload; the id it returns ties together the later UploadPart, UploadPartCopy,
// CompleteMultipartUpload and AbortMultipartUpload calls, which must use the same key.
base::Result<CreateMultipartUploadResult> ZorbTransport::CreateMultipartUpload(const base::Context& ctx,
                                                                               const Credential& cred,
                                                                               const std::string& key,
                                                                               const Meta& meta,
                                                                               const std::string& content_type) {
  base::Result<Lease> lease = pool_.Acquire(cred);
  if (!lease) return lease.error();
  Releaser done{lease->release};
  zorb::CreateMultipartUploadV2Input in;
  in.bucket = cred.Bucket;
  in.key = key;
  in.content_type = content_type;
  in.meta = meta;
  base::Result<zorb::CreateMultipartUploadV2Output> out = lease->client->CreateMultipartUploadV2(ctx, in);
  if (!out) return out.error();
  return CreateMultipartUploadResult{out->upload_id, out->info.request_id, out->bucket, out->key};
}

base::Result<UploadPartResult> ZorbTransport::UploadPart(const base::Context& ctx, const Credential& cred,
                                                         const std::string& key, const std::string& upload_id,
                                                         int part_number, base::Body* body, int64_t size) {
  base::Result<Lease> lease = pool_.Acquire(cred);
  if (!lease) return lease.error();
  Releaser done{lease->release};
  // Lives outside the if below because the SDK reads through a pointer to it during the call, and
  // its digest is needed afterwards.
  std::optional<CrcTee> tee;
  zorb::UploadPartV2Input in;
  in.basic.bucket = cred.Bucket;
  in.basic.key = key;
  in.basic.upload_id = upload_id;
  in.basic.part_number = part_number;
  in.content_length = size;
  // With no body there is no tee and the part is sent without content.
  if (body) in.content = &tee.emplace(body);
  base::Result<zorb::UploadPartV2Output> out = lease->client->UploadPartV2(ctx, &in);
  if (!out) return out.error();
  UploadPartResult r;
  r.PartNumber = static_cast<int>(out->part_number);
  r.ETag = out->etag;
  r.RequestID = out->info.request_id;
  // The service's checksum wins. A 0 is taken as "not reported" and replaced by the digest of the
  // bytes read for sending, or by that of empty content if there was no body.
  r.HashCrc64ecma = out->hash_crc64ecma != 0 ? out->hash_crc64ecma : (tee ? tee->Sum64() : base::Crc64Of(""));
  return r;
}

// Fills a part from an object already stored, so no bytes pass through here. Source and
// destination are both in the credential's bucket.
base::Result<UploadPartCopyResult> ZorbTransport::UploadPartCopy(const base::Context& ctx, const Credential& cred,
                                                                 const std::string& src_key,
                                                                 const std::string& dst_key,
                                                                 const std::string& upload_id, int part_number,
                                                                 const std::string& copy_source_range) {
  base::Result<Lease> lease = pool_.Acquire(cred);
  if (!lease) return lease.error();
  Releaser done{lease->release};
  zorb::UploadPartCopyV2Input in;
  in.bucket = cred.Bucket;
  in.key = dst_key;
  in.upload_id = upload_id;
  in.part_number = part_number;
  in.src_bucket = cred.Bucket;
  in.src_key = src_key;
  in.copy_source_range = copy_source_range;
  base::Result<zorb::UploadPartCopyV2Output> out = lease->client->UploadPartCopyV2(ctx, in);
  if (!out) return out.error();
  UploadPartCopyResult r;
  r.PartNumber = static_cast<int>(out->part_number);
  r.ETag = out->etag;
  // RFC 3339 text, unlike the HTTP date that HeadObject and GetObject return; an unset time gives
  // an empty string instead of a made-up date.
  r.LastModified = out->last_modified == base::Time{} ? std::string() : base::FormatRFC3339(out->last_modified, -1);
  r.CopySourceVersionID = CleanVersionID(out->copy_source_version_id);
  r.RequestID = out->info.request_id;
  return r;
}

// Joins the uploaded parts into the object. Each entry pairs a part number with the ETag its
// upload returned, and the list goes out in the caller's order: it is neither sorted nor checked
// for gaps here.
base::Result<CompleteMultipartUploadResult> ZorbTransport::CompleteMultipartUpload(
    const base::Context& ctx, const Credential& cred, const std::string& key, const std::string& upload_id,
    const std::vector<UploadedPart>& parts) {
  base::Result<Lease> lease = pool_.Acquire(cred);
  if (!lease) return lease.error();
  Releaser done{lease->release};
  zorb::CompleteMultipartUploadV2Input in;
  in.bucket = cred.Bucket;
  in.key = key;
  in.upload_id = upload_id;
  in.parts.reserve(parts.size());
  for (const UploadedPart& p : parts) {
    zorb::UploadedPartV2 part;
    part.part_number = p.PartNumber;
    part.etag = p.ETag;
    in.parts.push_back(std::move(part));
  }
  base::Result<zorb::CompleteMultipartUploadV2Output> out = lease->client->CompleteMultipartUploadV2(ctx, in);
  if (!out) return out.error();
  CompleteMultipartUploadResult r;
  r.VersionID = CleanVersionID(out->version_id);
  r.ETag = out->etag;
  r.RequestID = out->info.request_id;
  r.Location = out->location;
  r.HashCrc64ecma = out->hash_crc64ecma;
  // Found in the same way as for a put; the operation name just marks the log line if the clock
  // has to be used.
  r.EventTimeMs = EventTimeAfterWrite(ctx, *lease->client, out->info.header, cred.Bucket, key, out->version_id,
                                      "complete_multipart_upload", r.RequestID);
  return r;
}

// Gives up an upload that will not be completed. Success is an empty error, as there is no result
// to return.
base::Error ZorbTransport::AbortMultipartUpload(const base::Context& ctx, const Credential& cred,
                                                const std::string& key, const std::string& upload_id) {
  base::Result<Lease> lease = pool_.Acquire(cred);
  if (!lease) return lease.error();
  Releaser done{lease->release};
  zorb::AbortMultipartUploadInput in;
  in.bucket = cred.Bucket;
  in.key = key;
  in.upload_id = upload_id;
  base::Result<zorb::AbortMultipartUploadOutput> out = lease->client->AbortMultipartUpload(ctx, in);
  return out ? base::Error() : out.error();
}

base::Result<HeadBucketResult> ZorbTransport::HeadBucket(const base::Context& ctx, const Credential& cred) {
  base::Result<Lease> lease = pool_.Acquire(cred);
  if (!lease) return lease.error();
  Releaser done{lease->release};
  HeadContext head = HeadRequestContext(ctx, head_timeout_);
  // Same order as in HeadObject: the error is translated first, then the context is cancelled,
  // then the client is released.
  struct Cancel {
    HeadContext& h;
    ~Cancel() { h.cancel(); }
  } cancel{head};
  // Built by hand with an empty key, so that the request addresses the bucket itself; 200 is the
  // status RoundTrip is told to expect.
  zorb::RequestBuilder b = lease->client->NewBuilder(cred.Bucket, "");
  zorb::Request req = b.Build("HEAD", nullptr);
  base::Result<zorb::Response> resp = lease->client->RoundTrip(head.ctx, req, 200);
  if (!resp) return HeadRequestError(ctx, head, resp.error());
  HeadBucketResult r;
  r.RequestID = resp->Info().request_id;
  r.Region = resp->header.Get("X-Zorb-Bucket-Region");
  r.Header = resp->header;
  // The fields are copied out first, then the response is closed while the client is still leased.
  resp->Close();
  return r;
}

}  // namespace orveldrive::transport
