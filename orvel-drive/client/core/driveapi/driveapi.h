// The drive facade: the single handle through which every volume pipeline
// reaches the proxy's logical object service and its volume resolvers.
//
// The facade exists before the proxy does. It is created empty, handed to
// the coordinator and every volume runner, and bound once the proxy has
// started (never in core-only mode). Until the service is bound every
// object operation fails with ErrNotReady without reaching anything; until
// the resolvers are bound they answer ("", false). Requests, answers and
// errors pass through unchanged: no retry, time-out, log line or metric is
// added here.
//
// Thread safety: every operation may be called from any task, also while
// the composition root binds; a call sees each handle either unbound or
// bound whole. The two bindings are separate, so a caller may find the
// resolvers bound and the service not yet.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/adaptive_mutex.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/proxy/api/service.h"
#include "base/sentinel.h"

namespace orveldrive::driveapi {

inline const base::Error ErrNotReady = base::NewSentinel("driveapi: proxy data plane not ready");
// The object service's refusal of a flat listing, the same error value, so
// callers compare against the facade only.
inline const base::Error& ErrFlatTreeListUnsupported = api::ErrFlatTreeListUnsupported;

// The object operations the facade forwards. api::Service is bound through
// ServiceFrom; tests bind scripted services.
class ObjectService {
 public:
  virtual ~ObjectService() = default;
  virtual base::Result<api::ListResponse> List(const base::Context& ctx, const api::ListRequest& req) = 0;
  virtual base::Result<api::EffectiveTreePageResponse> ListEffectiveTreePage(
      const base::Context& ctx, const api::EffectiveTreePageRequest& req) = 0;
  virtual base::Result<api::HeadResponse> Head(const base::Context& ctx, const api::HeadRequest& req) = 0;
  virtual base::Result<api::GetResponse> Get(const base::Context& ctx, const api::GetRequest& req) = 0;
  virtual base::Result<api::PutResponse> Put(const base::Context& ctx, const api::PutRequest& req) = 0;
  virtual base::Result<api::RenameResponse> Rename(const base::Context& ctx, const api::RenameRequest& req) = 0;
  virtual base::Result<api::DeleteResponse> Delete(const base::Context& ctx, const api::DeleteRequest& req) = 0;
};

// The proxy's logical object service as an ObjectService; null gives null.
std::shared_ptr<ObjectService> ServiceFrom(std::shared_ptr<const api::Service> svc);

// The proxy bucket (mount name) of a volume.
class VolumeNameResolver {
 public:
  virtual ~VolumeNameResolver() = default;
  virtual std::pair<std::string, bool> VolumeName(int64_t volume_id) = 0;
};
// The logical path of a physical object key of a volume. Optional on the
// object bound as VolumeNameResolver, discovered at bind time.
class ObjectKeyResolver {
 public:
  virtual ~ObjectKeyResolver() = default;
  virtual std::pair<std::string, bool> ObjectKeyToLogical(int64_t volume_id, std::string_view object_key) = 0;
};

class Client final : public ObjectService {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Stores the service; null leaves the facade as it is.
  void Bind(std::shared_ptr<ObjectService> svc);
  // Stores the resolver, and its ObjectKeyToLogical when it offers one;
  // null is ignored.
  void BindVolumeNameResolver(std::shared_ptr<VolumeNameResolver> resolver);

  // True once a service is bound.
  bool Ready() const;
  std::pair<std::string, bool> BucketForVolume(int64_t volume_id) const;
  std::pair<std::string, bool> VolumeName(int64_t volume_id) const { return BucketForVolume(volume_id); }
  std::pair<std::string, bool> ObjectKeyToLogical(int64_t volume_id, std::string_view object_key) const;

  base::Result<api::ListResponse> List(const base::Context& ctx, const api::ListRequest& req) override;
  base::Result<api::EffectiveTreePageResponse> ListEffectiveTreePage(
      const base::Context& ctx, const api::EffectiveTreePageRequest& req) override;
  base::Result<api::HeadResponse> Head(const base::Context& ctx, const api::HeadRequest& req) override;
  base::Result<api::GetResponse> Get(const base::Context& ctx, const api::GetRequest& req) override;
  base::Result<api::PutResponse> Put(const base::Context& ctx, const api::PutRequest& req) override;
  base::Result<api::RenameResponse> Rename(const base::Context& ctx, const api::RenameRequest& req) override;
  base::Result<api::DeleteResponse> Delete(const base::Context& ctx, const api::DeleteRequest& req) override;

 private:
  // One handle, replaced whole; readers copy the pointer under a lock held
  // for that copy alone.
  template <class T>
  class Slot {
   public:
    std::shared_ptr<T> Load() const {
      std::lock_guard lock(mu_);
      return ptr_;
    }
    void Store(std::shared_ptr<T> p) {
      std::lock_guard lock(mu_);
      ptr_.swap(p);
    }

   private:
    mutable base::AdaptiveMutex mu_;
    std::shared_ptr<T> ptr_;
  };

  Slot<ObjectService> svc_;
  Slot<VolumeNameResolver> volume_name_resolver_;
  Slot<ObjectKeyResolver> object_key_resolver_;
};

std::shared_ptr<Client> New();

}  // namespace orveldrive::driveapi
