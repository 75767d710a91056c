/*
 * Keeps versioned objects in memory, by bucket and key, and answers the drive client's object
 * calls from them. Each request method first passes through Before, which records the call and
 * lets a hook refuse it, then takes mu_ and works on the buckets. Put, Rename and the direct Write
 * all add versions through WriteLocked, and each change to the buckets ends in SaveLocked, which
 * writes the optional state file that the constructor reads back. Methods ending in Locked expect
 * the caller to hold mu_. Deletion clears an object's live flag but keeps its versions, so request
 * methods see the key as gone while History still returns them.
 */
#include "testing/fake_object_service/fake_object_service.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/crypto.h"
#include "base/io.h"
#include "base/json.h"
#include "orvel-drive/client/proxy/apiclient/errors.h"

namespace fake_object_service {

namespace api = orveldrive::api;
using orveldrive::apiclient::MakeS3Error;
using orveldrive::apiclient::S3Error;

namespace {

base::Error NoSuchBucket() {
  return MakeS3Error(S3Error{.HTTPStatus = 404, .Code = "NoSuchBucket", .Message = "bucket not found"});
}

// Both tags go through NormalizeETag, so spellings that it maps to the same form satisfy a
// precondition.
bool Matches(const std::string& have, const std::string& want) {
  return api::NormalizeETag(have) == api::NormalizeETag(want);
}

}  // namespace

// A file that can't be opened or parsed leaves the service empty. One that does parse is expected
// to have the shape SaveLocked writes, as the fields below are read without checks.
FakeObjectService::FakeObjectService(std::string state_file) : state_file_(std::move(state_file)) {
  std::ifstream in(state_file_, std::ios::binary);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  auto doc = base::ParseJSON(text.str());
  if (!doc.ok()) return;
  // Restoring both counters keeps version IDs and times moving forward after a reload: with "next"
  // at 7, the next write becomes "v7" and doesn't reuse an ID already in the history.
  next_version_ = (*doc)["next"].get<int64_t>();
  clock_ms_ = (*doc)["clock"].get<int64_t>();
  for (const auto& [bucket, objects] : (*doc)["buckets"].items()) {
    Bucket& b = buckets_[bucket];
    for (const auto& [key, o] : objects.items()) {
      Object& obj = b[key];
      obj.live = o["live"].get<bool>();
      for (const auto& v : o["versions"]) {
        auto data = base::Base64Decode(v["data"].get<std::string>());
        // Data that fails to decode becomes an empty body; the version itself stays, so the
        // history keeps its length and order.
        obj.versions.push_back({.Data = data.ok() ? *data : std::string(),
                                .ETag = v["etag"].get<std::string>(),
                                .VersionID = v["version"].get<std::string>(),
                                .Meta = v["meta"].get<std::map<std::string, std::string>>(),
                                .ModifiedAtMs = v["mtime"].get<int64_t>()});
      }
    }
  }
}

// Rewrites the whole state on each call, deleted objects and old versions included. An empty path
// means the objects live in memory only.
void FakeObjectService::SaveLocked() const {
  if (state_file_.empty()) return;
  base::json doc = {{"next", next_version_}, {"clock", clock_ms_}, {"buckets", base::json::object()}};
  for (const auto& [bucket, objects] : buckets_) {
    base::json& b = doc["buckets"][bucket];
    // Set explicitly so that a bucket without objects is saved as {} and not as null.
    b = base::json::object();
    for (const auto& [key, o] : objects) {
      base::json versions = base::json::array();
      for (const auto& v : o.versions) {
        // Base64 lets arbitrary bytes pass through JSON, whose strings must be valid UTF-8.
        versions.push_back({{"data", base::Base64Encode(v.Data)},
                            {"etag", v.ETag},
                            {"version", v.VersionID},
                            {"meta", v.Meta},
                            {"mtime", v.ModifiedAtMs}});
      }
      b[key] = {{"live", o.live}, {"versions", versions}};
    }
  }
  const std::string tmp = state_file_ + ".tmp";
  {
    // The enclosing block closes the stream, and so flushes it, before the rename below. Renaming
    // while it was open could put a file in place that still lacks buffered bytes.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << doc.dump();
  }
  std::rename(tmp.c_str(), state_file_.c_str());
}

base::Error FakeObjectService::NotFound() { return MakeS3Error(orveldrive::apiclient::NoSuchKey()); }

base::Error FakeObjectService::PreconditionFailed() {
  return MakeS3Error(S3Error{.HTTPStatus = 412, .Code = "PreconditionFailed", .Message = "precondition failed"});
}

void FakeObjectService::AddBucket(const std::string& bucket) {
  std::lock_guard lock(mu_);
  // Indexing creates the bucket when it is absent and leaves the objects of an existing one alone.
  buckets_[bucket];
  SaveLocked();
}

// Appends a version, makes the key live and saves. Preconditions are the caller's job, checked
// under the same hold of mu_. The result is a copy, so it stays valid when the version list grows
// later.
FakeObjectService::Version FakeObjectService::WriteLocked(Bucket& b, const std::string& key, std::string data,
                                                          std::map<std::string, std::string> meta) {
  Version v;
  // The tag is a quoted string of the first 32 hex digits of the content's SHA-256, so equal
  // content gets equal tags even across keys. It has to be computed before data is moved away on
  // the next line.
  v.ETag = "\"" + base::Sha256Hex(data).substr(0, 32) + "\"";
  v.Data = std::move(data);
  v.VersionID = "v" + std::to_string(next_version_++);
  v.Meta = std::move(meta);
  // Time here is a counter that advances by 1 per write across all buckets, which makes
  // modification times repeatable and strictly increasing, with no link to the wall clock.
  v.ModifiedAtMs = clock_ms_++;
  Object& o = b[key];
  // Pushed before live is set: LiveLocked takes versions.back() of a live object without testing
  // for an empty list.
  o.versions.push_back(v);
  o.live = true;
  SaveLocked();
  return v;
}

FakeObjectService::Version FakeObjectService::Write(const std::string& bucket, const std::string& key,
                                                    const std::string& data, std::map<std::string, std::string> meta) {
  std::lock_guard lock(mu_);
  // Unlike Put, this creates a missing bucket, checks no precondition, and neither records a call
  // nor runs the hook.
  return WriteLocked(buckets_[bucket], key, data, std::move(meta));
}

std::optional<FakeObjectService::Version> FakeObjectService::Current(const std::string& bucket,
                                                                     const std::string& key) const {
  std::lock_guard lock(mu_);
  const Version* v = LiveLocked(bucket, key);
  if (!v) return std::nullopt;
  // Returns a copy, because the pointer is only good while mu_ is held; a later write may
  // reallocate the version list.
  return *v;
}

std::vector<FakeObjectService::Version> FakeObjectService::History(const std::string& bucket,
                                                                   const std::string& key) const {
  std::lock_guard lock(mu_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return {};
  auto o = b->second.find(key);
  if (o == b->second.end()) return {};
  // The live flag is not consulted, so a deleted key still yields its versions, oldest first.
  return o->second.versions;
}

std::vector<std::string> FakeObjectService::Keys(const std::string& bucket) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return out;
  for (const auto& [k, o] : b->second) {
    if (o.live) out.push_back(k);
  }
  return out;
}

void FakeObjectService::SetETag(const std::string& bucket, const std::string& key, const std::string& etag) {
  std::lock_guard lock(mu_);
  auto& o = buckets_[bucket][key];
  // Only the newest version's tag changes; its data, version ID and time stay. Later IfMatch
  // checks compare against the new tag.
  if (!o.versions.empty()) o.versions.back().ETag = etag;
  SaveLocked();
}

void FakeObjectService::SetHook(Hook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::vector<FakeObjectService::Call> FakeObjectService::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int FakeObjectService::CountCalls(const std::string& op) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.Op == op; }));
}

// Records the call before asking the hook, so refused calls count too. An error from the hook ends
// the operation before it touches any object.
base::Error FakeObjectService::Before(const std::string& op, const std::string& key) {
  Hook hook;
  {
    std::lock_guard lock(mu_);
    calls_.push_back({op, key});
    // The hook is copied and run after the lock is released. It may therefore call back into this
    // service, for example Write to simulate a competing change; under mu_, which is not
    // recursive, that would deadlock. The operation takes the lock afterwards and so sees what the
    // hook changed.
    hook = hook_;
  }
  return hook ? hook(op, key) : base::Error();
}

FakeObjectService::Bucket* FakeObjectService::BucketLocked(const std::string& name) {
  // Uses find, since indexing would create the bucket and a request for an unknown one would no
  // longer fail.
  auto it = buckets_.find(name);
  return it == buckets_.end() ? nullptr : &it->second;
}

// Null covers a missing bucket, a missing key and a deleted key alike. Request methods check the
// bucket separately so that they can answer NoSuchBucket.
const FakeObjectService::Version* FakeObjectService::LiveLocked(const std::string& bucket,
                                                                const std::string& key) const {
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return nullptr;
  auto o = b->second.find(key);
  if (o == b->second.end() || !o->second.live) return nullptr;
  return &o->second.versions.back();
}

base::Result<api::HeadResponse> FakeObjectService::Head(const base::Context&, const api::HeadRequest& req) {
  if (base::Error err = Before("head", req.Key)) return err;
  std::lock_guard lock(mu_);
  if (!BucketLocked(req.Bucket)) return NoSuchBucket();
  const Version* v = LiveLocked(req.Bucket, req.Key);
  if (!v) return NotFound();
  return api::HeadResponse{.ContentLength = static_cast<int64_t>(v->Data.size()),
                           .ETag = v->ETag,
                           .VersionID = v->VersionID,
                           .Meta = v->Meta,
                           .HashCrc64ecma = base::Crc64Of(v->Data)};
}

base::Result<api::GetResponse> FakeObjectService::Get(const base::Context&, const api::GetRequest& req) {
  if (base::Error err = Before("get", req.Key)) return err;
  std::lock_guard lock(mu_);
  if (!BucketLocked(req.Bucket)) return NoSuchBucket();
  const Version* v = LiveLocked(req.Bucket, req.Key);
  // An older version is looked up only while the key is live; after a delete, a request naming a
  // version ID gets NotFound as well.
  if (v && !req.VersionID.empty() && v->VersionID != req.VersionID) {
    v = nullptr;
    // Indexing inserts nothing here, because a non-null v has already shown that bucket and key
    // exist.
    for (const auto& old : buckets_[req.Bucket][req.Key].versions) {
      if (old.VersionID == req.VersionID) v = &old;
    }
  }
  if (!v) return NotFound();
  api::GetResponse r;
  r.Body = std::make_unique<base::MemoryBody>(v->Data);
  r.ContentLength = static_cast<int64_t>(v->Data.size());
  r.ETag = v->ETag;
  r.VersionID = v->VersionID;
  return r;
}

base::Result<api::PutResponse> FakeObjectService::Put(const base::Context&, const api::PutRequest& req) {
  if (base::Error err = Before("put", req.Key)) return err;
  std::string data;
  if (req.Body) {
    // As a store reads a request: exactly its length when it has one; a
    // body that fails or ends before it leaves nothing written.
    const size_t want = req.Size > 0 ? static_cast<size_t>(req.Size) : static_cast<size_t>(1) << 31;
    // The body is read before mu_ is taken, so a slow one doesn't hold up other calls. The
    // preconditions below then judge the state as it is once the body has arrived.
    auto all = base::ReadUpTo(*req.Body, want);
    if (all.err) return all.err;
    if (req.Size > 0 && all.data.size() != want) {
      return base::Errorf("fake object service: body ended after {} of {} bytes", all.data.size(), want);
    }
    data = std::move(all.data);
  }
  std::lock_guard lock(mu_);
  Bucket* b = BucketLocked(req.Bucket);
  if (!b) return NoSuchBucket();
  const Version* cur = LiveLocked(req.Bucket, req.Key);
  if (req.ForbidOverwrite && cur) return PreconditionFailed();
  // A tag condition on a key that isn't live fails with 412 rather than NotFound, as there is
  // nothing to match.
  if (!req.IfMatch.empty() && (!cur || !Matches(cur->ETag, req.IfMatch))) return PreconditionFailed();
  Version v = WriteLocked(*b, req.Key, std::move(data), req.Meta);
  return api::PutResponse{.ETag = v.ETag,
                          .VersionID = v.VersionID,
                          .Size = static_cast<int64_t>(v.Data.size()),
                          .RequestID = "req-" + v.VersionID,
                          .EventTimeMs = v.ModifiedAtMs};
}

base::Result<api::DeleteResponse> FakeObjectService::Delete(const base::Context&, const api::DeleteRequest& req) {
  if (base::Error err = Before("delete", req.Key)) return err;
  std::lock_guard lock(mu_);
  Bucket* b = BucketLocked(req.Bucket);
  if (!b) return NoSuchBucket();
  const Version* cur = LiveLocked(req.Bucket, req.Key);
  // Existence is tested before the tag, so deleting a key twice gives NotFound the second time,
  // with or without IfMatch.
  if (!cur) return NotFound();
  if (!req.IfMatch.empty() && !Matches(cur->ETag, req.IfMatch)) return PreconditionFailed();
  (*b)[req.Key].live = false;
  SaveLocked();
  return api::DeleteResponse{.Deleted = true};
}

base::Result<api::RenameResponse> FakeObjectService::Rename(const base::Context&, const api::RenameRequest& req) {
  if (base::Error err = Before("rename", req.Key)) return err;
  std::lock_guard lock(mu_);
  // Directories are stored under keys with a trailing slash: with IsDir, a rename from "a" to "b"
  // works on "a/" and "b/".
  const std::string suffix = req.IsDir ? "/" : "";
  const std::string src_key = req.SourceKey + suffix, dst_key = req.Key + suffix;
  Bucket* src = BucketLocked(req.SourceBucket.empty() ? req.Bucket : req.SourceBucket);
  Bucket* dst = BucketLocked(req.Bucket);
  if (!src || !dst) return NoSuchBucket();
  // An empty SourceBucket stands for the target's bucket, here as in the lookup above.
  const Version* s = LiveLocked(req.SourceBucket.empty() ? req.Bucket : req.SourceBucket, src_key);
  if (!s) return NotFound();
  if (!req.SourceIfMatch.empty() && !Matches(s->ETag, req.SourceIfMatch)) return PreconditionFailed();
  const Version* t = LiveLocked(req.Bucket, dst_key);
  if (req.TargetMustNotExist && t) return PreconditionFailed();
  if (!req.TargetIfMatch.empty() && (!t || !Matches(t->ETag, req.TargetIfMatch))) return PreconditionFailed();
  auto meta = s->Meta;
  if (!req.ClientOpID.empty()) meta["client-op-id"] = req.ClientOpID;
  // The target gets a new version with its own ID and time, and its tag is derived afresh from the
  // content. s->Data is copied into the by-value parameter before any version list changes.
  Version v = WriteLocked(*dst, dst_key, s->Data, std::move(meta));
  (*src)[src_key].live = false;
  // WriteLocked saved while the source was still live, so a second save is needed to record its
  // removal.
  SaveLocked();
  return api::RenameResponse{.ETag = v.ETag,
                             .VersionID = v.VersionID,
                             .Size = static_cast<int64_t>(v.Data.size()),
                             .RequestID = "req-" + v.VersionID,
                             .EventTimeMs = v.ModifiedAtMs};
}

// Folds the flat keys into one directory level, then cuts a page from the sorted result. With
// prefix "a/", the keys "a/b.txt", "a/c/" and "a/c/d.txt" give the file "a/b.txt" and the single
// directory "a/c/".
base::Result<api::ListResponse> FakeObjectService::List(const base::Context&, const api::ListRequest& req) {
  if (base::Error err = Before("list", req.Prefix)) return err;
  std::lock_guard lock(mu_);
  Bucket* b = BucketLocked(req.Bucket);
  if (!b) return NoSuchBucket();
  const std::string delim = req.Delimiter.empty() ? "/" : req.Delimiter;
  // The direct children of the prefix, directories with their delimiter.
  std::map<std::string, api::ObjectEntry> children;
  for (const auto& [key, o] : *b) {
    // The key equal to the prefix is the listed directory's own marker, not one of its children.
    if (!o.live || key.compare(0, req.Prefix.size(), req.Prefix) != 0 || key == req.Prefix) continue;
    const std::string rest = key.substr(req.Prefix.size());
    const size_t cut = rest.find(delim);
    if (cut == std::string::npos) {
      const Version& v = o.versions.back();
      children[key] = {.Key = key,
                       .Type = "file",
                       .Size = static_cast<int64_t>(v.Data.size()),
                       .ETag = v.ETag,
                       .ModifiedAtMs = v.ModifiedAtMs};
    } else {
      // For "a/c/d.txt" under "a/", rest is "c/d.txt" and cut is 1, which gives "a/c/". Further
      // keys below it land on the same map entry.
      const std::string dir = req.Prefix + rest.substr(0, cut + delim.size());
      auto& e = children[dir];
      e.Key = dir;
      e.Type = "dir";
      // True only when the directory has an object of its own; one implied by deeper keys gets
      // neither the marker flag nor a time from here.
      if (dir == key) {
        e.DirectoryMarker = true;
        e.ModifiedAtMs = o.versions.back().ModifiedAtMs;
      }
    }
  }
  const size_t limit = req.Limit > 0 ? static_cast<size_t>(req.Limit) : 200;
  api::ListResponse r{.Bucket = req.Bucket, .Prefix = req.Prefix};
  // The cursor is the last key already returned, so upper_bound resumes strictly after it. With a
  // limit of 1, the first page of the example ends with cursor "a/b.txt" and the second starts at
  // "a/c/".
  for (auto it = children.upper_bound(req.Cursor); it != children.end(); ++it) {
    // Tested before adding, so HasMore is set only when a further child really exists; a page that
    // is exactly full at the end reports none.
    if (r.Entries.size() == limit) {
      r.HasMore = true;
      r.NextCursor = r.Entries.back().Key;
      break;
    }
    r.Entries.push_back(it->second);
  }
  return r;
}

// Pages through all live keys of the bucket in key order, without folding them into levels. The
// call is recorded as "tree" with the cursor as its key, even when the listing is then reported as
// unsupported.
base::Result<api::EffectiveTreePageResponse> FakeObjectService::ListEffectiveTreePage(
    const base::Context&, const api::EffectiveTreePageRequest& req) {
  if (base::Error err = Before("tree", req.Cursor)) return err;
  if (flat_unsupported_) return orveldrive::driveapi::ErrFlatTreeListUnsupported;
  std::lock_guard lock(mu_);
  Bucket* b = BucketLocked(req.Bucket);
  if (!b) return NoSuchBucket();
  const size_t limit = req.Limit > 0 ? static_cast<size_t>(req.Limit) : 500;
  api::EffectiveTreePageResponse r{.Bucket = req.Bucket};
  for (auto it = b->upper_bound(req.Cursor); it != b->end(); ++it) {
    // Deleted keys are skipped before the limit test, so they neither take up room in a page nor
    // cause HasMore when nothing live follows.
    if (!it->second.live) continue;
    if (r.Entries.size() == limit) {
      r.HasMore = true;
      r.NextCursor = r.Entries.back().Key;
      break;
    }
    const Version& v = it->second.versions.back();
    const bool dir = !it->first.empty() && it->first.back() == '/';
    r.Entries.push_back({.Key = it->first,
                         .Type = dir ? "dir" : "file",
                         .DirectoryMarker = dir,
                         .Size = static_cast<int64_t>(v.Data.size()),
                         .ETag = v.ETag,
                         .ModifiedAtMs = v.ModifiedAtMs});
  }
  return r;
}

}  // namespace fake_object_service
