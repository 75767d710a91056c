// HEAD and GET of one object, the directory answers and the fixed answers
// the routing table uses.
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "orvel-drive/client/internal/safego/safego.h"
#include "orvel-drive/client/proxy/s3/front.h"
#include "orvel-drive/client/proxy/s3/parse.h"
#include "orvel-drive/client/proxy/utils/utils.h"

namespace orveldrive::s3 {
namespace {

// Answers a read by trying the git root probe first, then resolving the key to a physical one,
// fetching a credential and asking storage. A found object is streamed out with its storage
// headers; a missing one may still be answered as a directory when a listing shows keys below it.
// Headers are filled before WriteHeader and the body follows it, so what may still change the
// answer has to happen before that call. Longer bodies pass through ReadAheadBody, where one
// reader thread and one consumer trade fixed-size pieces through free_ and full_ under mu_.
const std::set<std::string>& HopByHop() {
  static const std::set<std::string> set = {"Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
                                            "Te",         "Trailers",   "Transfer-Encoding",  "Upgrade"};
  return set;
}

// Set replaces a value, which matters for a stored marker: its own Content-Type was forwarded
// before this runs and has to give way to the directory type.
void SetDirectoryHeaders(ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/x-directory");
  w.Header().Set("X-Zorb-Directory", "true");
}

// Strips every slash at both ends, so "/docs/vdir/" gives "docs/vdir" and a path of slashes alone
// gives an empty string.
std::string Trimmed(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The bytes already read of a stat answer in front of the rest of it.
class PrefixedBody final : public base::Body {
 public:
  PrefixedBody(std::string head, std::unique_ptr<base::Body> rest) : head_(std::move(head)), rest_(std::move(rest)) {}
  // A read does not cross the seam: while head_ has bytes left it returns only those, even if len
  // asks for more, and the next call goes on with rest_.
  base::IOResult Read(char* p, size_t len) override {
    if (pos_ < head_.size()) {
      size_t n = std::min(len, head_.size() - pos_);
      std::memcpy(p, head_.data() + pos_, n);
      pos_ += n;
      return {n, {}};
    }
    return rest_->Read(p, len);
  }
  base::Error Close() override { return rest_->Close(); }

 private:
  std::string head_;
  size_t pos_ = 0;
  std::unique_ptr<base::Body> rest_;
};

base::Error NoTransport() {
  return apiclient::MakeError({.Code = -1, .Message = "s3: no storage transport configured"});
}

}  // namespace

void WriteMountRootHead(ResponseWriter& w) {
  w.Header().Set("Content-Length", "0");
  SetDirectoryHeaders(w);
  if (!w.Header().Has("Last-Modified")) w.Header().Set("Last-Modified", "Thu, 01 Jan 1970 00:00:00 GMT");
  w.WriteHeader(200);
}

void WriteExistingDirectoryHead(ResponseWriter& w, int64_t content_length) {
  EnsureContentLength(w, content_length);
  SetDirectoryHeaders(w);
  w.WriteHeader(200);
}

void WriteMountRootStat(ResponseWriter& w, const Request& r) {
  // The ordered object keeps insertion order, so the order of these assignments is the order of
  // the fields in the body, which the tests compare byte for byte.
  base::ordered_json doc = base::ordered_json::object();
  // The client gets its own name for the directory, taken from the request path, not the physical
  // key in storage.
  doc["Key"] = Trimmed(r.path);
  doc["Size"] = 0;
  doc["LastModified"] = "1970-01-01T00:00:00.000Z";
  doc["CRC32"] = "";
  doc["CRC64"] = "0";
  doc["ETag"] = "\"d41d8cd98f00b204e9800998ecf8427e\"";
  doc["Type"] = "";
  std::string body = base::MarshalJSON(doc);
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  (void)w.Write(body);
}

void WriteBucketProbe(ResponseWriter& w) {
  w.Header().Set("Content-Length", "0");
  w.WriteHeader(200);
}

// Names are compared in canonical form but sent in one of three spellings: "ETag", lower case for
// x-zorb- names (X-Zorb-Meta-Owner goes out as x-zorb-meta-owner), and otherwise as storage
// spelled them. Hop-by-hop headers describe the connection to storage and the author metadata is
// kept from the client, so both are dropped.
void ForwardZORBHeaders(ResponseWriter& w, const base::Header& storage) {
  for (const auto& [raw, values] : storage.All()) {
    std::string name = base::CanonicalHeaderKey(raw);
    if (HopByHop().count(name) || base::EqualFoldASCII(name, "X-Zorb-Meta-Author")) continue;
    std::string out;
    if (base::EqualFoldASCII(name, "ETag")) {
      out = "ETag";
    } else if (name.size() >= 7 && base::EqualFoldASCII(name.substr(0, 7), "x-zorb-")) {
      out = base::LowerASCII(name);
    } else {
      out = raw;
    }
    for (const auto& v : values) w.Header().Append(out, v);
  }
}

// Has to run after ForwardZORBHeaders, which appends: a length set earlier would end up with two
// values. A negative length leaves the header out.
void EnsureContentLength(ResponseWriter& w, int64_t length) {
  if (!w.Header().Has("Content-Length") && length >= 0) w.Header().Set("Content-Length", std::to_string(length));
}

// Passes the client's query on to storage, with the first value of each name. The skipped name is
// the one the caller already sends in a field of its own, versionId.
std::map<std::string, std::string> ExtraQuery(const Request& r, std::string_view skip) {
  std::map<std::string, std::string> out;
  for (const auto& [name, values] : r.query.All()) {
    if (name == skip || values.empty()) continue;
    out.emplace(name, values.front());
  }
  return out;
}

// All pieces are allocated here, which bounds the memory however long the body is. The thread
// starts only after free_ is filled, and inner is held by reference, so it must outlive this
// object.
ReadAheadBody::ReadAheadBody(base::Body& inner) : inner_(inner) {
  for (size_t i = 0; i < kPieces; ++i) free_.push_back(std::make_unique<char[]>(kPiece));
  reader_ = std::thread([this] {
    safego::RunRecovered(base::Context::Background(), [this] { Fill(); });
    std::lock_guard lock(mu_);
    // Fill sets clean_end_ on each of its normal exits, after a read error too. If it is unset,
    // Fill was cut short, and without this error the consumer would take a truncated body for a
    // whole one.
    if (!clean_end_ && !err_) err_ = base::NewError("s3: reading the body failed");
    read_done_ = true;
    cv_.notify_all();
  });
}

// Joins outside the lock, because the reader needs mu_ to see stop_ and finish. The join also
// waits for a read of inner_ in progress, so inner_ is no longer used once this returns.
ReadAheadBody::~ReadAheadBody() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  reader_.join();
}

void ReadAheadBody::Fill() {
  while (true) {
    std::unique_ptr<char[]> buf;
    {
      std::unique_lock lock(mu_);
      // With every piece full or in the consumer's hands the reader waits here, so a slow client
      // slows the reading from storage.
      cv_.wait(lock, [&] { return stop_ || !free_.empty(); });
      if (stop_) break;
      buf = std::move(free_.back());
      free_.pop_back();
    }
    // Fills the piece while the consumer has pieces to take, and hands it
    // over as soon as the consumer runs dry: large pieces under load, no
    // wait for a slow stream.
    size_t n = 0;
    base::Error end;
    while (n < kPiece) {
      base::IOResult rd = inner_.Read(buf.get() + n, kPiece - n);
      // Counts the bytes before looking at the error, since one read may bring both.
      n += rd.n;
      if (rd.err) {
        end = rd.err;
        break;
      }
      std::lock_guard lock(mu_);
      if (full_.empty() || stop_) break;
    }
    std::lock_guard lock(mu_);
    if (n > 0) {
      full_.push_back({std::move(buf), n, 0});
    } else {
      free_.push_back(std::move(buf));
    }
    cv_.notify_all();
    if (end) {
      // The last bytes were queued above and Read empties full_ first, so the consumer sees an
      // error only after all data before it. A plain end is not stored; Read turns the empty err_
      // into ErrEOF.
      if (!base::Is(end, base::ErrEOF)) err_ = end;
      break;
    }
  }
  std::lock_guard lock(mu_);
  clean_end_ = true;
}

// Serves from the front piece only: with 100 bytes in it and len 60, two calls give 60 and then
// 40, and the second returns the buffer to free_ and wakes the reader.
base::IOResult ReadAheadBody::Read(char* p, size_t len) {
  if (len == 0) return {};
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !full_.empty() || read_done_; });
  if (full_.empty()) return {0, err_ ? err_ : base::ErrEOF};
  Piece& piece = full_.front();
  const size_t n = std::min(len, piece.n - piece.off);
  std::memcpy(p, piece.data.get() + piece.off, n);
  piece.off += n;
  if (piece.off == piece.n) {
    // The buffer is moved out before pop_front, which destroys the element that piece refers to.
    free_.push_back(std::move(piece.data));
    full_.pop_front();
    cv_.notify_all();
  }
  return {n, {}};
}

// Only asks the reader to stop; it neither joins the thread nor closes inner_. Pieces already
// queued can still be read.
base::Error ReadAheadBody::Close() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  return {};
}

// A known length below one piece is read directly, without a thread; an unknown (negative) or
// larger one is read ahead. A null body becomes the member none_. The body given must outlive this
// object.
UploadBody::UploadBody(base::Body* body, int64_t length) : body_(body ? body : &none_) {
  if (body && (length < 0 || length >= static_cast<int64_t>(ReadAheadBody::kPiece))) ahead_.emplace(*body);
}

base::Body* UploadBody::get() { return ahead_ ? &*ahead_ : body_; }

base::Error CopyBody(ResponseWriter& w, base::Body& body) {
  // A body that ends within its first piece is copied here; a longer one
  // is read ahead by a task beside this one, so that receiving from
  // storage and sending to the client overlap.
  auto first = std::make_unique<char[]>(ReadAheadBody::kPiece);
  base::IOResult rd = body.Read(first.get(), ReadAheadBody::kPiece);
  if (rd.n > 0) {
    if (base::Error err = w.Write(std::string_view(first.get(), rd.n))) return err;
  }
  if (rd.err) return base::Is(rd.err, base::ErrEOF) ? base::Error() : rd.err;
  // From here on only the reader thread touches body. Each return below runs the destructor, which
  // stops and joins it, so the caller may release body afterwards.
  ReadAheadBody ahead(body);
  while (true) {
    rd = ahead.Read(first.get(), ReadAheadBody::kPiece);
    if (rd.n > 0) {
      if (base::Error err = w.Write(std::string_view(first.get(), rd.n))) return err;
    }
    if (rd.err) return base::Is(rd.err, base::ErrEOF) ? base::Error() : rd.err;
  }
}

// Returns true only once an answer was written; on false the caller goes on with the normal path.
// Policy and resolver are both asked before anything is confirmed, so a hidden path gets no answer
// here.
bool Front::ServeGitRootDirectoryProbe(ResponseWriter& w, const Request& r, const volumemanager::VolumeRuntime& rt,
                                       const std::string& key) const {
  const std::string logical = utils::JoinLogical(rt.Sub.PrefixPath, key);
  if (accesspolicy::Decide(s_.policy_.get(), &rt, logical, false).Hidden) return false;
  if (!s_.resolver_) return false;
  std::optional<resolver::AccessDecision> d = s_.resolver_->CheckAccess(rt.VolumeID, logical);
  if (!d || d->Hidden || d->GitRoot.empty() || Trimmed(d->GitRoot) != logical) return false;
  if (r.method == "GET" && r.query.Has("stat")) {
    WriteMountRootStat(w, r);
    return true;
  }
  if (r.method == "GET" || r.method == "HEAD") {
    WriteMountRootHead(w);
    return true;
  }
  return false;
}

// Lists one entry under the key with exactly one slash added: "vol1/dir" asks for "vol1/dir/".
// Without the slash a sibling such as "vol1/dir2" would count as content.
bool Front::HasVirtualDirectory(const Request& r, const std::string& physical,
                                const transport::Credential& cred) const {
  std::string prefix = physical;
  if (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  prefix += '/';
  auto listed = s_.tx_->ListObjectsV2(r.ctx, cred, prefix, "", "", 1);
  return listed.ok() && (!listed->Objects.empty() || !listed->CommonPrefixes.empty());
}

bool Front::WriteVirtualDirectoryHead(ResponseWriter& w, const Request& r, const std::string& physical,
                                      const transport::Credential& cred) const {
  if (!HasVirtualDirectory(r, physical, cred)) return false;
  WriteMountRootHead(w);
  return true;
}

bool Front::ServeVirtualDirectory(ResponseWriter& w, const Request& r, const std::string& physical,
                                  const transport::Credential& cred) const {
  if (!HasVirtualDirectory(r, physical, cred)) return false;
  if (r.query.Has("stat")) {
    WriteMountRootStat(w, r);
  } else {
    WriteMountRootHead(w);
  }
  return true;
}

void Front::HandleHead(ResponseWriter& w, const Request& r, const volumemanager::VolumeRuntime& rt,
                       const std::string& key) const {
  if (ServeGitRootDirectoryProbe(w, r, rt, key)) return;
  std::optional<std::string> physical = GuardAndResolve(w, r, rt, key, "head");
  if (!physical) return;
  base::Result<transport::Credential> cred = ZorbCred(r, rt);
  if (!cred.ok()) return WriteErr(w, r.path, cred.error());
  if (!s_.tx_) return WriteErr(w, r.path, NoTransport());
  base::Result<transport::HeadResult> res = s_.tx_->HeadObject(
      r.ctx, *cred, *physical, {.VersionID = r.query.Get("versionId"), .ExtraQuery = ExtraQuery(r, "versionId")});
  if (!res.ok()) {
    // Only a missing object is missing: a refused, failed or timed-out
    // read keeps its own error, so that the client tries again.
    if (!transport::IsNotFound(res.error())) return WriteErr(w, r.path, res.error());
    // Needs type=true: a HEAD of /docs/dir, with only dir/child stored, is a directory with it and
    // a 404 without it.
    if (r.query.Get("type") == "true" && WriteVirtualDirectoryHead(w, r, *physical, *cred)) return;
    return WriteS3Error(w, r.path, apiclient::NoSuchKey());
  }
  ForwardZORBHeaders(w, res->Header);
  if (!physical->empty() && physical->back() == '/') return WriteExistingDirectoryHead(w, res->ContentLength);
  EnsureContentLength(w, res->ContentLength);
  w.WriteHeader(200);
}

void Front::HandleGet(ResponseWriter& w, const Request& r, const volumemanager::VolumeRuntime& rt,
                      const std::string& key) const {
  if (ServeGitRootDirectoryProbe(w, r, rt, key)) return;
  std::optional<std::string> physical = GuardAndResolve(w, r, rt, key, "get");
  if (!physical) return;
  base::Result<transport::Credential> cred = ZorbCred(r, rt);
  if (!cred.ok()) return WriteErr(w, r.path, cred.error());
  if (!s_.tx_) return WriteErr(w, r.path, NoTransport());
  base::Result<transport::GetResult> got =
      s_.tx_->GetObject(r.ctx, *cred, *physical,
                        {.VersionID = r.query.Get("versionId"),
                         .Range = r.header.Get("Range"),
                         .ExtraQuery = ExtraQuery(r, "versionId")});
  if (!got.ok()) {
    if (!transport::IsNotFound(got.error())) return WriteErr(w, r.path, got.error());
    // Only a stat query or a trailing slash asks for a directory; a plain GET of a missing name
    // stays a 404 even if keys exist below it.
    const bool probe = r.query.Has("stat") || (!key.empty() && key.back() == '/');
    if (probe && ServeVirtualDirectory(w, r, *physical, *cred)) return;
    return WriteRequestS3Error(w, r, apiclient::NoSuchKey());
  }
  transport::GetResult& res = *got;
  BodyCloser closer{res};
  // Comes before the headers are forwarded, so a rewritten or failed stat answer does not carry
  // the stored object's Content-Length.
  if (r.query.Has("stat") && RewriteStatExpansion(w, r, res, *physical)) return;
  ForwardZORBHeaders(w, res.Header);
  EnsureContentLength(w, res.ContentLength);
  w.WriteHeader(res.ContentRange.empty() ? 200 : 206);
  // The status is already sent, so a copy error can no longer change the answer and is dropped.
  if (res.Body) (void)CopyBody(w, *res.Body);
}

// True means the answer, rewritten or an error, is already written. False means res.Body still
// yields every byte from the start, though it may now be a different Body object.
bool Front::RewriteStatExpansion(ResponseWriter& w, const Request& r, transport::GetResult& res,
                                 const std::string& physical) const {
  if (!res.Body) return false;
  // A stat answer is a small document; anything larger is an object and
  // goes to the client as it came, streamed.
  base::ReadAllResult rd = base::ReadUpTo(*res.Body, kStatExpansionLimit + 1);
  if (rd.err) {
    WriteErr(w, r.path, rd.err);
    return true;
  }
  // One byte more than the limit was asked for, which tells a body of exactly the limit from a
  // longer one.
  if (rd.data.size() > kStatExpansionLimit) {
    res.Body = std::make_unique<PrefixedBody>(std::move(rd.data), std::move(res.Body));
    return false;
  }
  (void)res.Body->Close();
  res.Body.reset();
  if (auto doc = base::ParseJSON(rd.data); doc.ok() && doc->is_object()) {
    auto it = doc->find("Key");
    if (it != doc->end() && it->is_string()) {
      const std::string stored = it->get<std::string>();
      std::string dir = physical;
      if (!dir.empty() && dir.back() == '/') dir.pop_back();
      dir += '/';
      // For physical "vol1/s", a stored Key of "vol1/s/child" starts with "vol1/s/" and is
      // rewritten, while "vol1/s2" is not. The inequality is needed for markers: "vol1/marker/"
      // starts with its own dir.
      if (!stored.empty() && stored != physical && stored.rfind(dir, 0) == 0) {
        WriteMountRootStat(w, r);
        return true;
      }
    }
  }
  res.Body = std::make_unique<base::MemoryBody>(std::move(rd.data));
  return false;
}

}  // namespace orveldrive::s3
