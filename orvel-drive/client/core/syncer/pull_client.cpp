/*
 * Carries out the two change-feed calls, each as one POST whose answer becomes a result or an
 * error text. Both calls take the same path: check the base URL, parse the volume id, Send a JSON
 * body, then decode. A page is read into wire structs that remember whether a number was present,
 * and only then copied into the public result. Failures are looked for in the order transport,
 * HTTP status, JSON structure, business code, required values, and the first one ends the call. A
 * CallRecord opened at the start collects log id, status and code, and its Finish must run before
 * each return.
 */
#include "orvel-drive/client/core/syncer/pull_client.h"

#include <limits>
#include <mutex>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "orvel-drive/client/internal/backendreq/backendreq.h"
#include "orvel-drive/client/internal/backendreq/wire.h"
#include "orvel-drive/client/internal/logs/logs.h"

namespace orveldrive::syncer {
namespace {

using base::Errorf;
using base::ordered_json;

using backendreq::wire::Envelope;
using backendreq::wire::Member;
using backendreq::wire::Mismatch;
using backendreq::wire::ReadBool;
using backendreq::wire::ReadEnvelope;
using backendreq::wire::ReadFlex;
using backendreq::wire::ReadInt32;
using backendreq::wire::ReadString;

// One element of "states" as it stands on the wire.
struct StateWire {
  std::string object_key, origin_key, etag, version_id, source_device_id;
  // FlexInt64 holds a Set flag beside Value, which lets the decoder tell an absent updatedSeq from
  // a sent 0.
  backendreq::FlexInt64 origin_volume_id, updated_seq, event_time_ms, size;
  int32_t event_type = 0;
  bool is_deleted = false;
};

// A null element succeeds here and leaves s at its defaults; DecodePullChangesReply then fails the
// page because updatedSeq is not set.
base::Error ReadState(const ordered_json& v, StateWire& s) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Mismatch(v, "states", "object");
  BASE_RETURN_IF_ERROR(ReadString(v, "objectKey", s.object_key));
  BASE_RETURN_IF_ERROR(ReadString(v, "originKey", s.origin_key));
  BASE_RETURN_IF_ERROR(ReadFlex(v, "originVolumeId", s.origin_volume_id));
  BASE_RETURN_IF_ERROR(ReadInt32(v, "eventType", s.event_type));
  BASE_RETURN_IF_ERROR(ReadBool(v, "isDeleted", s.is_deleted));
  BASE_RETURN_IF_ERROR(ReadFlex(v, "updatedSeq", s.updated_seq));
  BASE_RETURN_IF_ERROR(ReadFlex(v, "eventTimeMs", s.event_time_ms));
  BASE_RETURN_IF_ERROR(ReadString(v, "etag", s.etag));
  BASE_RETURN_IF_ERROR(ReadString(v, "versionId", s.version_id));
  BASE_RETURN_IF_ERROR(ReadFlex(v, "size", s.size));
  return ReadString(v, "sourceDeviceId", s.source_device_id);
}

struct PageWire {
  Envelope env;
  std::vector<StateWire> states;
  backendreq::FlexInt64 next_cursor;
  bool has_more = false;
  bool need_full_sync = false;
};

// A reply of plain null passes as an empty page, which the decoder later turns down for its
// missing cursor.
base::Error ReadPage(const ordered_json& doc, PageWire& page) {
  if (doc.is_null()) return {};
  if (!doc.is_object()) return Mismatch(doc, "", "object");
  const ordered_json* states = Member(doc, "states");
  // A missing "states" and a null one both mean no changes; any other value that is not an array
  // is a structure error.
  if (states != nullptr && !states->is_null()) {
    if (!states->is_array()) return Mismatch(*states, "states", "array");
    page.states.resize(states->size());
    for (size_t i = 0; i < states->size(); ++i) BASE_RETURN_IF_ERROR(ReadState((*states)[i], page.states[i]));
  }
  BASE_RETURN_IF_ERROR(ReadFlex(doc, "nextCursor", page.next_cursor));
  BASE_RETURN_IF_ERROR(ReadBool(doc, "hasMore", page.has_more));
  BASE_RETURN_IF_ERROR(ReadBool(doc, "needFullSync", page.need_full_sync));
  // The envelope is read last, so a malformed page hides its business code: {"code":7,"states":3}
  // reports the mismatch, not code 7.
  return ReadEnvelope(doc, page.env);
}

base::Result<ordered_json> ParseReply(std::string_view body) { return base::ParseOrderedJSON(body); }

// Surrounding white space is dropped and a sign is allowed: " 42\t" gives 42, "-3" gives -3, "4 2"
// fails. The error quotes the text as given first and the trimmed text second.
base::Result<int64_t> ParseVolumeID(std::string_view text) {
  auto v = base::ParseInt64(base::TrimUnicodeSpace(text));
  if (!v) {
    return Errorf("syncer: invalid volume_id {}: {}", base::Quote(text),
                  base::NewError(fmt::format("strconv.ParseInt: parsing {}: invalid syntax",
                                             base::Quote(base::TrimUnicodeSpace(text)))));
  }
  return *v;
}

}  // namespace

// Filled step by step in Send, so after a failure it still holds what was known by then; status
// stays 0 when no response came.
struct HTTPPullClient::Exchange {
  std::string log_id;
  int status = 0;
  std::string body;
};

std::string EncodePullChangesRequest(const PullChangesInput& in, int64_t volume_id) {
  ordered_json j;
  j["deviceId"] = in.DeviceID;
  j["volumeId"] = volume_id;
  // A cursor of 0 is sent; only an unset one leaves the key out.
  if (in.AfterSeq) j["afterSeq"] = *in.AfterSeq;
  if (in.Limit != 0) j["limit"] = in.Limit;
  return base::MarshalJSON(j);
}

base::Result<PullChangesResult> DecodePullChangesReply(std::string_view body, std::string_view log_id,
                                                       int32_t* code) {
  const std::string suffix = backendreq::LogIDSuffix(log_id);
  PageWire page;
  auto doc = ParseReply(body);
  if (!doc.ok()) return Errorf("syncer: decode PullChanges{}: {}", suffix, doc.error());
  if (base::Error err = ReadPage(*doc, page)) return Errorf("syncer: decode PullChanges{}: {}", suffix, err);
  // Checked before the cursor, since an error reply may carry none: {"code":7} must report code 7,
  // not an empty nextCursor. *code is written only here, so other failures leave the caller's
  // value alone.
  if (auto [c, msg] = page.env.Business(); c != 0) {
    if (code != nullptr) *code = c;
    return Errorf("syncer: PullChanges code={} msg={}{}", c, msg, suffix);
  }
  if (!page.next_cursor.Set) return Errorf("syncer: decode PullChanges nextCursor{}: empty int64", suffix);

  PullChangesResult out;
  out.NextCursor = page.next_cursor.Value;
  out.HasMore = page.has_more;
  out.NeedFullSync = page.need_full_sync;
  out.BackendLogID = std::string(log_id);
  out.States.reserve(page.states.size());
  for (const StateWire& w : page.states) {
    // One incomplete change fails the whole page, so a caller never gets a cursor that skips past
    // a change it did not receive.
    base::Error missing;
    if (!w.updated_seq.Set) {
      missing = base::NewError("updatedSeq: empty int64");
    } else if (!w.event_time_ms.Set) {
      missing = base::NewError("eventTimeMs: empty int64");
    }
    if (missing) {
      return Errorf("syncer: decode PullChanges state {}{}: {}", base::Quote(w.object_key), suffix, missing);
    }
    ObjectState s;
    s.ObjectKey = w.object_key;
    s.OriginKey = w.origin_key;
    s.OriginVolumeID = w.origin_volume_id.Value;
    s.EventType = w.event_type;
    s.IsDeleted = w.is_deleted;
    s.UpdatedSeq = w.updated_seq.Value;
    s.EventTimeMs = w.event_time_ms.Value;
    s.ETag = w.etag;
    s.VersionID = w.version_id;
    // Size stays empty for null, "" or a missing key, while "0" gives a real size of 0.
    if (w.size.Set) s.Size = w.size.Value;
    s.SourceDeviceID = w.source_device_id;
    out.States.push_back(std::move(s));
  }
  return out;
}

// cookie_ is built from base_url_, not from cfg.BaseURL, and relies on base_url_ being declared
// earlier in the class. The trimmed slashes matter because the paths begin with one.
HTTPPullClient::HTTPPullClient(HTTPPullClientConfig cfg)
    : base_url_(httpclient::TrimTrailingSlashes(cfg.BaseURL)),
      account_id_(cfg.AccountID),
      http_(cfg.HTTPClient ? std::move(cfg.HTTPClient) : std::make_shared<httpclient::Client>()),
      metrics_(cfg.Metrics),
      cookie_(base_url_, std::move(cfg.Cookie), "[syncer] change feed") {}

void HTTPPullClient::UpdateCookie(std::string cookie) { cookie_.Update(std::move(cookie)); }

base::Error HTTPPullClient::Send(const base::Context& ctx, std::string_view op, std::string_view path,
                                 const std::string& body, Exchange& ex) {
  auto req = httpclient::NewRequest("POST", base_url_ + std::string(path), body);
  if (!req.ok()) return Errorf("syncer: build {} request: {}", op, req.error());
  req->header.Set("Content-Type", "application/json");
  req->header.Set("X-Orvel-Account", std::to_string(account_id_));
  // Stored before sending, so that a transport failure can still name the request's log id.
  ex.log_id = backendreq::AttachLogID(req->header);
  if (std::string cookie = cookie_.ToSend(); !cookie.empty()) req->header.Set("Cookie", std::move(cookie));

  auto res = http_->Do(ctx, *req);
  if (!res.ok()) return Errorf("syncer: {} request{}: {}", op, backendreq::LogIDSuffix(ex.log_id), res.error());
  ex.status = res->status;
  ex.log_id = backendreq::ResponseLogID(&res->header, ex.log_id);
  const std::string suffix = backendreq::LogIDSuffix(ex.log_id);
  // Comes before the status check: a 502 whose body broke off is reported as a read failure.
  if (res->body_error) return Errorf("syncer: read {} response{}: {}", op, suffix, res->body_error);
  if (res->status >= 400) {
    return Errorf("syncer: {} http {}{}{}", op, res->status_text, suffix, backendreq::BodySuffix(res->body));
  }
  ex.body = std::move(res->body);
  return {};
}

namespace {

// The call log and the metric of one call, written on every way out.
class CallRecord {
 public:
  CallRecord(std::string_view op, windowmetrics::Operation metric, windowmetrics::Collector* metrics)
      : op_(op), metric_(metric), metrics_(metrics), started_(base::SystemClock().Now()) {}
  // Hands err back so that a caller can record and return in one expression. Nothing is written by
  // a destructor, so a return without Finish leaves neither log line nor metric; log_id, status
  // and code must be set beforehand.
  base::Error Finish(const base::Error& err) const {
    logs::BackendCall(op_, log_id, status, code, started_, err);
    windowmetrics::Observe(metrics_, windowmetrics::Target::kServer, metric_, windowmetrics::Classify(err),
                           base::SystemClock().Now() - started_, 0);
    return err;
  }
  std::string log_id;
  int status = 0;
  int32_t code = 0;

 private:
  // Not a copy: the text must outlive the record, which the string literals passed by both calls
  // do.
  std::string_view op_;
  windowmetrics::Operation metric_;
  windowmetrics::Collector* metrics_;
  base::Time started_;
};

}  // namespace

base::Result<PullChangesResult> HTTPPullClient::PullChanges(const base::Context& ctx, const PullChangesInput& in) {
  CallRecord rec("PullChanges", windowmetrics::Operation::kPull, metrics_);
  if (base_url_.empty()) return rec.Finish(base::NewError("syncer: empty QUON base url"));
  auto volume = ParseVolumeID(in.VolumeID);
  if (!volume.ok()) return rec.Finish(volume.error());

  Exchange ex;
  base::Error err = Send(ctx, "PullChanges", kPullChangesPath, EncodePullChangesRequest(in, *volume), ex);
  // Copied before err is looked at, so that a failed call is logged with its log id and status
  // too.
  rec.log_id = ex.log_id;
  rec.status = ex.status;
  if (err) return rec.Finish(err);
  auto page = DecodePullChangesReply(ex.body, ex.log_id, &rec.code);
  if (!page.ok()) return rec.Finish(page.error());
  rec.Finish({});
  return page;
}

base::Error HTTPPullClient::AckCursor(const base::Context& ctx, const AckCursorInput& in) {
  CallRecord rec("AckCursor", windowmetrics::Operation::kAck, metrics_);
  if (base_url_.empty()) return rec.Finish(base::NewError("syncer: empty QUON base url"));
  auto volume = ParseVolumeID(in.VolumeID);
  if (!volume.ok()) return rec.Finish(volume.error());

  ordered_json body;
  body["deviceId"] = in.DeviceID;
  body["volumeId"] = *volume;
  body["ackedSeq"] = in.AckedSeq;
  Exchange ex;
  base::Error err = Send(ctx, "AckCursor", kAckCursorPath, base::MarshalJSON(body), ex);
  rec.log_id = ex.log_id;
  rec.status = ex.status;
  if (err) return rec.Finish(err);

  const std::string suffix = backendreq::LogIDSuffix(ex.log_id);
  Envelope env;
  auto doc = ParseReply(ex.body);
  if (!doc.ok()) return rec.Finish(Errorf("syncer: decode AckCursor{}: {}", suffix, doc.error()));
  // An object must have a readable envelope, null is accepted with env left at its defaults, and
  // anything else is a decode error.
  if (doc->is_object()) {
    if (base::Error e = ReadEnvelope(*doc, env)) return rec.Finish(Errorf("syncer: decode AckCursor{}: {}", suffix, e));
  } else if (!doc->is_null()) {
    return rec.Finish(Errorf("syncer: decode AckCursor{}: {}", suffix, Mismatch(*doc, "", "object")));
  }
  if (auto [c, msg] = env.Business(); c != 0) {
    rec.code = c;
    return rec.Finish(Errorf("syncer: AckCursor code={} msg={}{}", c, msg, suffix));
  }
  return rec.Finish({});
}

}  // namespace orveldrive::syncer
