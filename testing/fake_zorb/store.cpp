/*
 * Takes in object bytes through a writer and files the finished blobs as versions of keys in
 * buckets, or as numbered parts of uploads. A body goes from NewWriter through Write, or Space and
 * Received, to Finish, which yields the Blob that Put or PutPart then stores. Stored versions are
 * replaced rather than edited, so a pointer from Get stays valid and unchanged after later writes
 * and deletes. The store's mutex is not recursive, so no method here calls another locking one
 * while holding it. Export and Import carry the metadata as JSON and leave the bytes in the
 * folder's files.
 */
#include "testing/fake_zorb/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/io.h"

namespace fake_zorb {

// When no random bytes can be had, the id is 32 zeros, so its length stays the same but it is no
// longer unique.
std::string NewId() {
  auto id = base::RandomHex(16);
  return id.ok() ? *id : std::string(32, '0');
}

// Both numbers are padded to 16 hex digits, so the 32 digits split at a fixed place: crc64 0x1f,
// size 10 and parts 2 give "000000000000001f000000000000000a-2" inside the quotes. With parts 0
// there is no suffix. The buffer of 40 holds the 32 digits and the terminating zero.
std::string ETagOf(const Blob& blob, int parts) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(blob.crc64),
                static_cast<unsigned long long>(blob.size));
  std::string etag = "\"" + std::string(buf);
  if (parts > 0) etag += "-" + std::to_string(parts);
  return etag + "\"";
}

BlobWriter::~BlobWriter() {
  if (fd_ >= 0) ::close(fd_);
  // A body that never became a blob (a refused or cut-off request).
  if (!finished_ && !path_.empty()) ::unlink(path_.c_str());
}

namespace {

// Bytes of a received block.
class BlockBody final : public fakehttp::Body {
 public:
  BlockBody(std::unique_ptr<char[]> data, uint64_t size) : data_(std::move(data)), size_(size) {}
  uint64_t size() const override { return size_; }
  // An offset equal to the size is a valid empty read and does not call the sink; only one past
  // the end fails. The length is cut by subtraction, so a huge length cannot overflow: size 100,
  // offset 90 and length 50 deliver 10 bytes.
  bool Read(uint64_t offset, uint64_t length, const std::function<bool(std::string_view)>& sink) const override {
    if (offset > size_) return false;
    length = std::min(length, size_ - offset);
    return length == 0 || sink(std::string_view(data_.get() + offset, size_t(length)));
  }

 private:
  std::unique_ptr<char[]> data_;
  uint64_t size_;
};

}  // namespace

// Hands out the place in the block where the next bytes belong, so that they need no copy. Null
// means there is no block, or n more bytes would not fit, and the bytes have to come through
// Write. Nothing is counted until Received is called.
char* BlobWriter::Space(size_t n) {
  if (!block_ || size_ + n > block_size_) return nullptr;
  return block_.get() + size_;
}

// Must follow a Space call that returned a place, with k no larger than the n asked for: the
// checksum is taken from the bytes already lying at size_, and only then does size_ move past
// them.
void BlobWriter::Received(size_t k) {
  crc_.Update(std::string_view(block_.get() + size_, k));
  size_ += k;
}

// Appends the piece to whichever of the three places this writer uses: the block, the file or
// memory_. Checksum and size are updated once for all of them.
void BlobWriter::Write(std::string_view piece) {
  // A block of 1048576 bytes holding 1048570 cannot take a piece of 10. What has arrived moves to
  // memory_, the block is dropped, and this piece and later ones are appended there. The move has
  // to come before size_ grows, as size_ says how much of the block is filled.
  if (block_ && size_ + piece.size() > block_size_) {  // more than announced
    memory_.assign(block_.get(), size_t(size_));
    block_.reset();
  }
  if (block_) std::memcpy(block_.get() + size_, piece.data(), piece.size());
  crc_.Update(piece);
  size_ += piece.size();
  if (block_) return;
  if (fd_ < 0) {
    memory_.append(piece);
    return;
  }
  // write may take only part of the piece, so the loop goes on with the rest. An interrupted call
  // is tried again; another error is kept in error_, which ends the loop and makes later calls
  // skip it, until Finish reports it.
  while (!piece.empty() && error_ == 0) {
    ssize_t n = ::write(fd_, piece.data(), piece.size());
    if (n < 0) {
      if (errno != EINTR) error_ = errno;
      continue;
    }
    piece.remove_prefix(size_t(n));
  }
}

// Call it once, after the last piece: it moves the bytes out of the writer. Setting finished_
// first keeps the destructor from removing a file that the blob now refers to.
base::Result<Blob> BlobWriter::Finish() {
  finished_ = true;
  Blob b;
  b.size = size_;
  b.crc64 = crc_.value();
  if (block_) {
    // The body gets size_, not block_size_, so when fewer bytes came than were announced the
    // unfilled tail of the block is not served.
    b.data = std::make_shared<BlockBody>(std::move(block_), size_);
    return b;
  }
  if (path_.empty()) {
    b.data = fakehttp::MemoryBody(std::move(memory_));
    return b;
  }
  if (error_ == 0 && ::close(fd_) != 0) error_ = errno;
  fd_ = -1;
  if (error_ != 0) return base::ErrnoError("fake_zorb: write " + path_, error_);
  b.data = fakehttp::FileBody(path_, size_);
  b.file = path_;
  return b;
}

// Without a folder, an expected size from 1 MiB to 16 GiB gets a block allocated at once, and
// other sizes collect in a string. With a folder, the expected size plays no part. The size is
// only a hint, since Write copes with a body that turns out longer.
std::unique_ptr<BlobWriter> Store::NewWriter(uint64_t expected_size) {
  auto w = std::make_unique<BlobWriter>();
  if (dir_.empty()) {
    if (expected_size >= (uint64_t(1) << 20) && expected_size <= (uint64_t(1) << 34)) {
      w->block_.reset(new char[size_t(expected_size)]);
      w->block_size_ = expected_size;
    } else {
      // The reservation is capped at 1 MiB, so an expected size above the block limit does not by
      // itself claim that much memory; the string grows as bytes really arrive.
      w->memory_.reserve(size_t(std::min<uint64_t>(expected_size, uint64_t(1) << 20)));
    }
    return w;
  }
  w->path_ = dir_ + "/" + NewId() + ".blob";
  // O_EXCL makes the open fail if the name is already taken, so the bytes of an existing blob are
  // not written over.
  w->fd_ = ::open(w->path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (w->fd_ < 0) {
    w->error_ = errno;
    w->fd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);  // keep writes going nowhere; Finish reports the error
  }
  return w;
}

base::Result<Blob> Store::BlobOf(std::string data) {
  auto w = NewWriter(data.size());
  w->Write(data);
  return w->Finish();
}

void Store::CreateBucket(const std::string& bucket) {
  std::lock_guard lock(mu_);
  // Indexing creates the bucket when it is missing and leaves an existing one with its objects.
  buckets_[bucket];
}

bool Store::HasBucket(const std::string& bucket) const {
  std::lock_guard lock(mu_);
  return buckets_.count(bucket) > 0;
}

// Null covers a missing bucket, key and version alike. An empty version_id means the newest
// version, which is the last in the list.
std::shared_ptr<const Version> Store::Get(const std::string& bucket, const std::string& key,
                                          const std::string& version_id) const {
  std::lock_guard lock(mu_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return nullptr;
  auto o = b->second.objects.find(key);
  if (o == b->second.objects.end() || o->second.versions.empty()) return nullptr;
  if (version_id.empty()) return o->second.versions.back();
  for (const auto& v : o->second.versions) {
    if (v->id == version_id) return v;
  }
  return nullptr;
}

std::vector<std::shared_ptr<const Version>> Store::Versions(const std::string& bucket, const std::string& key) const {
  std::lock_guard lock(mu_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return {};
  auto o = b->second.objects.find(key);
  if (o == b->second.objects.end()) return {};
  return o->second.versions;
}

// Conditions are checked and the version is added under one lock, so of two concurrent writes with
// forbid_overwrite to a new key only one succeeds. A missing bucket is created.
std::optional<std::shared_ptr<const Version>> Store::Put(const std::string& bucket, const std::string& key, Blob blob,
                                                         ObjectAttributes attrs, std::string etag,
                                                         const WriteConditions& cond, base::Time now) {
  std::lock_guard lock(mu_);
  auto& objects = buckets_[bucket].objects;
  auto o = objects.find(key);
  const Version* current = o != objects.end() && !o->second.versions.empty() ? o->second.versions.back().get() : nullptr;
  if (cond.forbid_overwrite && current) return std::nullopt;
  // A key without a current version fails if_match too. The comparison is on the whole text, so
  // the caller's ETag needs its quotes.
  if (!cond.if_match.empty() && (!current || current->etag != cond.if_match)) return std::nullopt;
  auto v = std::make_shared<Version>();
  v->id = NewId();
  v->etag = std::move(etag);
  v->modified = now;
  v->blob = std::move(blob);
  v->attrs = std::move(attrs);
  // The key is indexed only now, after the conditions passed, so a refused write leaves no key
  // without versions behind.
  objects[key].versions.push_back(v);
  return std::shared_ptr<const Version>(v);
}

bool Store::SetAttributes(const std::string& bucket, const std::string& key, const std::string& version_id,
                          ObjectAttributes attrs) {
  std::lock_guard lock(mu_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return false;
  auto o = b->second.objects.find(key);
  if (o == b->second.objects.end() || o->second.versions.empty()) return false;
  for (auto& v : o->second.versions) {
    // With an empty version_id only the last entry matches, by pointer; otherwise the ids are
    // compared.
    if (version_id.empty() ? v == o->second.versions.back() : v->id == version_id) {
      // Readers may hold the old version without the lock, so it is copied, changed and swapped in
      // at the same position. They keep the old attributes, and the copy shares the bytes.
      auto copy = std::make_shared<Version>(*v);
      copy->attrs = std::move(attrs);
      v = copy;
      return true;
    }
  }
  return false;
}

size_t Store::Delete(const std::string& bucket, const std::string& key, const std::string& version_id) {
  std::lock_guard lock(mu_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return 0;
  auto o = b->second.objects.find(key);
  if (o == b->second.objects.end()) return 0;
  auto& versions = o->second.versions;
  // Starts as the full count, which is right when all versions go. For a single version the
  // remaining count is taken off: 3 versions with one erased give 3 - 2 = 1, and an unknown id
  // gives 0.
  size_t removed = versions.size();
  if (version_id.empty()) {
    versions.clear();
  } else {
    std::erase_if(versions, [&](const auto& v) { return v->id == version_id; });
    removed -= versions.size();
  }
  // A key whose last version went is dropped from the map. The reference `versions` dies with it,
  // so the result has to be worked out before.
  if (versions.empty()) b->second.objects.erase(o);
  return removed;
}

std::vector<std::pair<std::string, std::shared_ptr<const Version>>> Store::KeysAfter(const std::string& bucket,
                                                                                     const std::string& after,
                                                                                     const std::string& prefix) const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, std::shared_ptr<const Version>>> out;
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return out;
  const auto& objects = b->second.objects;
  // Starts at the later of the two positions. With prefix "b/", after "a" starts at the first key
  // not below "b/", while after "b/3" starts just past "b/3". If `after` equals the prefix, a key
  // of exactly that name is skipped.
  auto it = after < prefix ? objects.lower_bound(prefix) : objects.upper_bound(after);
  // Keys with a common prefix are neighbours in the sorted map, so the first one without it ends
  // the listing.
  for (; it != objects.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    if (!it->second.versions.empty()) out.emplace_back(it->first, it->second.versions.back());
  }
  return out;
}

namespace {

base::json HeadersJSON(const fakehttp::Headers& headers) {
  base::json out = base::json::array();
  // Each header becomes a two-element array rather than an object member, which keeps the order
  // and repeated names.
  for (const auto& [k, v] : headers) out.push_back({k, v});
  return out;
}

// The reverse of HeadersJSON. Entries that are not a pair of strings are skipped, and a value that
// is no array gives no headers.
fakehttp::Headers HeadersOf(const base::json& j) {
  fakehttp::Headers out;
  if (!j.is_array()) return out;
  for (const auto& kv : j) {
    if (kv.is_array() && kv.size() == 2 && kv[0].is_string() && kv[1].is_string()) {
      out.emplace_back(kv[0].get<std::string>(), kv[1].get<std::string>());
    }
  }
  return out;
}

}  // namespace

base::Result<base::json> Store::Export() const {
  if (dir_.empty()) return base::NewError("fake_zorb: only a store kept in a folder can be exported");
  std::map<std::string, Bucket> buckets;
  {
    // Only the maps are copied under the lock; the versions are shared pointers. The file writes
    // below then do not hold up other callers.
    std::lock_guard lock(mu_);
    buckets = buckets_;
  }
  base::json out = base::json::object();
  for (const auto& [name, bucket] : buckets) {
    base::json objects = base::json::object();
    for (const auto& [key, object] : bucket.objects) {
      base::json versions = base::json::array();
      for (const auto& v : object.versions) {
        std::string file = v->blob.file;
        // The copy serves the exported state only. The stored version keeps its own blob, so
        // another Export writes another file for it.
        if (file.empty()) {  // bytes of a ranged copy or kept in memory
          auto w = const_cast<Store*>(this)->NewWriter(v->blob.size);
          if (v->blob.data) {
            v->blob.data->Read(0, v->blob.size, [&](std::string_view piece) {
              w->Write(piece);
              return true;
            });
          }
          BASE_TRY(Blob copy, w->Finish());
          file = copy.file;
        }
        versions.push_back({{"id", v->id},
                            {"etag", v->etag},
                            {"modified_ns", base::UnixNanos(v->modified)},
                            {"size", v->blob.size},
                            {"crc64", v->blob.crc64},
                            {"file", file.substr(file.rfind('/') + 1)},
                            {"content_type", v->attrs.content_type},
                            {"meta", HeadersJSON(v->attrs.meta)},
                            {"standard", HeadersJSON(v->attrs.standard)}});
      }
      objects[key] = std::move(versions);
    }
    out[name] = std::move(objects);
  }
  return out;
}

base::Error Store::Import(const base::json& state) {
  if (dir_.empty()) return base::NewError("fake_zorb: only a store kept in a folder can be imported");
  if (!state.is_object()) return base::NewError("fake_zorb: a store state is a JSON object");
  // Everything is read into this map first, so an error part-way leaves the store as it was.
  std::map<std::string, Bucket> loaded;
  try {
    for (const auto& [name, objects] : state.items()) {
      Bucket& bucket = loaded[name];
      if (!objects.is_object()) return base::Errorf("fake_zorb: bucket {} is not an object", name);
      for (const auto& [key, versions] : objects.items()) {
        if (!versions.is_array()) return base::Errorf("fake_zorb: key {} has no version list", key);
        for (const auto& j : versions) {
          if (!j.is_object()) return base::Errorf("fake_zorb: a version of {} is not an object", key);
          auto v = std::make_shared<Version>();
          v->id = j.value("id", "");
          v->etag = j.value("etag", "");
          v->modified = base::Time(std::chrono::nanoseconds(j.value("modified_ns", int64_t{0})));
          const std::string name_of_file = j.value("file", "");
          // The name is joined to dir_ below, so it has to be a bare file name, as Export writes
          // it.
          if (name_of_file.empty() || name_of_file.find('/') != std::string::npos) {
            return base::Errorf("fake_zorb: version {} of {} names no file of the folder", v->id, key);
          }
          const std::string path = dir_ + "/" + name_of_file;
          // FileBody opens its file only when read, so without this check a missing file would
          // show up only at the first read.
          if (::access(path.c_str(), R_OK) != 0) return base::ErrnoError("fake_zorb: bytes of " + key + " at " + path, errno);
          v->blob.size = j.value("size", uint64_t{0});
          v->blob.crc64 = j.value("crc64", uint64_t{0});
          v->blob.file = path;
          v->blob.data = fakehttp::FileBody(path, v->blob.size);
          v->attrs.content_type = j.value("content_type", "");
          v->attrs.meta = HeadersOf(j.value("meta", base::json::array()));
          v->attrs.standard = HeadersOf(j.value("standard", base::json::array()));
          bucket.objects[key].versions.push_back(std::move(v));
        }
      }
    }
  } catch (const std::exception& e) {  // a member of the wrong type
    return base::Errorf("fake_zorb: store state: {}", e.what());
  }
  std::lock_guard lock(mu_);
  // A bucket already in the store under the same name is replaced whole, not merged. Other buckets
  // stay.
  for (auto& [name, bucket] : loaded) buckets_[name] = std::move(bucket);
  return nullptr;
}

std::string Store::CreateUpload(const std::string& bucket, const std::string& key, ObjectAttributes attrs) {
  std::string id = NewId();
  std::lock_guard lock(mu_);
  uploads_[id] = PendingUpload{bucket, key, UploadState{std::move(attrs), {}}};
  return id;
}

// Knowing the id is not enough: bucket and key must be those the upload was created with. The
// other upload methods check the same.
bool Store::HasUpload(const std::string& bucket, const std::string& key, const std::string& upload_id) const {
  std::lock_guard lock(mu_);
  auto u = uploads_.find(upload_id);
  return u != uploads_.end() && u->second.bucket == bucket && u->second.key == key;
}

bool Store::PutPart(const std::string& bucket, const std::string& key, const std::string& upload_id, int number,
                    Part part) {
  std::lock_guard lock(mu_);
  auto u = uploads_.find(upload_id);
  if (u == uploads_.end() || u->second.bucket != bucket || u->second.key != key) return false;
  // Sending a number again replaces the earlier part. The map keeps parts in order of number,
  // whatever order they arrive in.
  u->second.state.parts[number] = std::move(part);
  return true;
}

std::optional<Store::UploadState> Store::Upload(const std::string& bucket, const std::string& key,
                                                const std::string& upload_id) const {
  std::lock_guard lock(mu_);
  auto u = uploads_.find(upload_id);
  if (u == uploads_.end() || u->second.bucket != bucket || u->second.key != key) return std::nullopt;
  // This is a copy, so the caller can go through the parts without the lock and even after
  // RemoveUpload; the bytes themselves are shared.
  return u->second.state;
}

bool Store::RemoveUpload(const std::string& bucket, const std::string& key, const std::string& upload_id) {
  std::lock_guard lock(mu_);
  auto u = uploads_.find(upload_id);
  if (u == uploads_.end() || u->second.bucket != bucket || u->second.key != key) return false;
  uploads_.erase(u);
  return true;
}

}  // namespace fake_zorb
