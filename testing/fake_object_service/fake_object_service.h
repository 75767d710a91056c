// A logical object service held in memory, scripted from a test.
//
// Buckets hold objects by logical key; a key ending in "/" is a directory
// marker. Every write makes a new version ("v1", "v2", … per service) with
// a quoted etag over its bytes, and the versions of a key are kept, so a
// test can tell one write from two. Writes honour IfMatch and
// ForbidOverwrite (412 "PreconditionFailed"); a missing object is 404
// "NoSuchKey", an unknown bucket 404 "NoSuchBucket", as the proxy answers.
// A put with a Size reads exactly that many bytes of its body, as a store
// reads a request of that length; a body that fails or ends before it
// writes nothing.
//
// Hooks: `SetHook` runs before every operation with its name ("head",
// "get", "put", "delete", "rename", "list", "tree") and key; an error it
// returns is the operation's answer, and it may write objects itself (a
// competing writer between two calls). The hook runs without the lock.
//
// With a state file the service keeps every bucket, object and version in
// it (rewritten whole after each change, by rename), so a process that
// crashed mid-upload leaves the store as the next process finds it.
//
// Thread safety: every operation is safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvel-drive/client/core/driveapi/driveapi.h"

namespace fake_object_service {

class FakeObjectService final : public orveldrive::driveapi::ObjectService {
 public:
  struct Version {
    std::string Data;
    std::string ETag;  // quoted
    std::string VersionID;
    std::map<std::string, std::string> Meta;
    int64_t ModifiedAtMs = 0;
  };
  struct Call {
    std::string Op;
    std::string Key;
  };
  using Hook = std::function<base::Error(const std::string& op, const std::string& key)>;

  FakeObjectService() = default;
  // Loads state_file when it exists; keeps it up to date from then on.
  explicit FakeObjectService(std::string state_file);

  void AddBucket(const std::string& bucket);
  // Writes directly, as another device would; the new version.
  Version Write(const std::string& bucket, const std::string& key, const std::string& data,
                std::map<std::string, std::string> meta = {});
  // The current version; nullopt when absent.
  std::optional<Version> Current(const std::string& bucket, const std::string& key) const;
  // Every version ever written at the key, oldest first (deletes included
  // as nothing: a deleted key keeps its history).
  std::vector<Version> History(const std::string& bucket, const std::string& key) const;
  std::vector<std::string> Keys(const std::string& bucket) const;
  // Replaces the etag the current version answers with (an empty one
  // included), as a faulty store might.
  void SetETag(const std::string& bucket, const std::string& key, const std::string& etag);
  void SetHook(Hook hook);
  // Flat listing refused with driveapi::ErrFlatTreeListUnsupported.
  void SetFlatUnsupported(bool on) { flat_unsupported_ = on; }
  std::vector<Call> Calls() const;
  int CountCalls(const std::string& op) const;

  base::Result<orveldrive::api::ListResponse> List(const base::Context& ctx,
                                                   const orveldrive::api::ListRequest& req) override;
  base::Result<orveldrive::api::EffectiveTreePageResponse> ListEffectiveTreePage(
      const base::Context& ctx, const orveldrive::api::EffectiveTreePageRequest& req) override;
  base::Result<orveldrive::api::HeadResponse> Head(const base::Context& ctx,
                                                   const orveldrive::api::HeadRequest& req) override;
  base::Result<orveldrive::api::GetResponse> Get(const base::Context& ctx,
                                                 const orveldrive::api::GetRequest& req) override;
  base::Result<orveldrive::api::PutResponse> Put(const base::Context& ctx,
                                                 const orveldrive::api::PutRequest& req) override;
  base::Result<orveldrive::api::RenameResponse> Rename(const base::Context& ctx,
                                                       const orveldrive::api::RenameRequest& req) override;
  base::Result<orveldrive::api::DeleteResponse> Delete(const base::Context& ctx,
                                                       const orveldrive::api::DeleteRequest& req) override;

  // The S3-style errors this service answers with.
  static base::Error NotFound();
  static base::Error PreconditionFailed();

 private:
  struct Object {
    std::vector<Version> versions;
    bool live = false;
  };
  using Bucket = std::map<std::string, Object>;

  base::Error Before(const std::string& op, const std::string& key);
  Bucket* BucketLocked(const std::string& name);
  const Version* LiveLocked(const std::string& bucket, const std::string& key) const;
  Version WriteLocked(Bucket& b, const std::string& key, std::string data, std::map<std::string, std::string> meta);
  void SaveLocked() const;

  mutable std::mutex mu_;
  std::string state_file_;
  std::map<std::string, Bucket> buckets_;
  std::vector<Call> calls_;
  Hook hook_;
  int64_t next_version_ = 1;
  int64_t clock_ms_ = 1'700'000'000'000;
  std::atomic<bool> flat_unsupported_{false};
};

}  // namespace fake_object_service
