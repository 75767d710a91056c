// The fake object storage's state: buckets of versioned objects and the
// multipart uploads in progress. Object bytes live in memory, or in files
// under a folder when one is given; everything else is in memory.
//
// Safe for concurrent use: one lock guards the maps; bytes are immutable
// once stored and shared with readers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/result.h"
#include "testing/fakehttp/server.h"

namespace fake_zorb {

// Stored bytes with their size and checksum.
struct Blob {
  std::shared_ptr<const fakehttp::Body> data;
  uint64_t size = 0;
  uint64_t crc64 = 0;
  std::string file;  // the file holding exactly these bytes, when there is one
};

// What a write sets besides the bytes.
struct ObjectAttributes {
  std::string content_type;
  fakehttp::Headers meta;      // user metadata: lower-case key as sent (still escaped), value as sent
  fakehttp::Headers standard;  // Cache-Control, Content-Disposition, Content-Encoding, Content-Language, Expires
};

struct Version {
  std::string id;
  std::string etag;  // quoted
  base::Time modified;
  Blob blob;
  ObjectAttributes attrs;
};

struct Part {
  std::string etag;
  base::Time modified;
  Blob blob;
};

// Collects a body as it arrives into a new blob.
class BlobWriter : public fakehttp::BodySink {
 public:
  ~BlobWriter() override;
  void Write(std::string_view piece) override;
  char* Space(size_t n) override;
  void Received(size_t k) override;
  // The blob; an error when writing its file failed.
  base::Result<Blob> Finish();

 private:
  friend class Store;
  std::string memory_;
  // A large body of announced size: received in place, uninitialised.
  std::unique_ptr<char[]> block_;
  uint64_t block_size_ = 0;
  std::string path_;  // a file under the store's folder, or empty
  int fd_ = -1;
  int error_ = 0;
  bool finished_ = false;
  base::Crc64 crc_;
  uint64_t size_ = 0;
};

class Store {
 public:
  // dir: the folder for object bytes; empty keeps them in memory.
  explicit Store(std::string dir) : dir_(std::move(dir)) {}

  std::unique_ptr<BlobWriter> NewWriter(uint64_t expected_size);
  base::Result<Blob> BlobOf(std::string data);

  void CreateBucket(const std::string& bucket);
  bool HasBucket(const std::string& bucket) const;

  // The current version, or the named one; nullopt when there is none.
  std::shared_ptr<const Version> Get(const std::string& bucket, const std::string& key,
                                     const std::string& version_id = "") const;
  // Every version of a key, oldest first (the last is current).
  std::vector<std::shared_ptr<const Version>> Versions(const std::string& bucket, const std::string& key) const;

  // Conditions of a write on the current version of its key.
  struct WriteConditions {
    std::string if_match;  // the current version must have this ETag
    bool forbid_overwrite = false;  // there must be no current version
  };
  // Stores a new current version; false (nothing stored) when a condition
  // fails.
  std::optional<std::shared_ptr<const Version>> Put(const std::string& bucket, const std::string& key, Blob blob,
                                                    ObjectAttributes attrs, std::string etag,
                                                    const WriteConditions& cond, base::Time now);
  // Replaces the attributes of a version in place (ETag and bytes stay).
  bool SetAttributes(const std::string& bucket, const std::string& key, const std::string& version_id,
                     ObjectAttributes attrs);
  // Removes every version of a key, or one version (the one before becomes
  // current). Returns the number of versions removed.
  size_t Delete(const std::string& bucket, const std::string& key, const std::string& version_id);

  // Keys of a bucket after `after` in byte order with their current version.
  std::vector<std::pair<std::string, std::shared_ptr<const Version>>> KeysAfter(const std::string& bucket,
                                                                                const std::string& after,
                                                                                const std::string& prefix) const;

  // The buckets and every version with its attributes, as JSON, for a
  // store kept in a folder: each version names the file of its bytes (bytes
  // without a file of their own are written to a new one first). Uploads in
  // progress are left out.
  base::Result<base::json> Export() const;
  // Adds the buckets and versions of an Export of a store of the same
  // folder (a version whose file is gone is an error).
  base::Error Import(const base::json& state);

  // Multipart uploads.
  std::string CreateUpload(const std::string& bucket, const std::string& key, ObjectAttributes attrs);
  bool HasUpload(const std::string& bucket, const std::string& key, const std::string& upload_id) const;
  bool PutPart(const std::string& bucket, const std::string& key, const std::string& upload_id, int number, Part part);
  struct UploadState {
    ObjectAttributes attrs;
    std::map<int, Part> parts;
  };
  std::optional<UploadState> Upload(const std::string& bucket, const std::string& key,
                                    const std::string& upload_id) const;
  bool RemoveUpload(const std::string& bucket, const std::string& key, const std::string& upload_id);

 private:
  struct Object {
    std::vector<std::shared_ptr<const Version>> versions;
  };
  struct Bucket {
    std::map<std::string, Object> objects;
  };
  struct PendingUpload {
    std::string bucket, key;
    UploadState state;
  };

  std::string dir_;
  mutable std::mutex mu_;
  std::map<std::string, Bucket> buckets_;
  std::map<std::string, PendingUpload> uploads_;
};

// The ETag of stored bytes: their CRC-64 and their size, 32 hex digits in
// quotes (and "-<parts>" for a multipart object).
std::string ETagOf(const Blob& blob, int parts = 0);
// A random id of 32 lower-case hex digits (versions, uploads, requests).
std::string NewId();

}  // namespace fake_zorb
