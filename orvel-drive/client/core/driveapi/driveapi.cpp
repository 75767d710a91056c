#include "orvel-drive/client/core/driveapi/driveapi.h"

namespace orveldrive::driveapi {

namespace {

class ServiceAdapter final : public ObjectService {
 public:
  explicit ServiceAdapter(std::shared_ptr<const api::Service> svc) : svc_(std::move(svc)) {}
  base::Result<api::ListResponse> List(const base::Context& ctx, const api::ListRequest& req) override {
    return svc_->List(ctx, req);
  }
  base::Result<api::EffectiveTreePageResponse> ListEffectiveTreePage(
      const base::Context& ctx, const api::EffectiveTreePageRequest& req) override {
    return svc_->ListEffectiveTreePage(ctx, req);
  }
  base::Result<api::HeadResponse> Head(const base::Context& ctx, const api::HeadRequest& req) override {
    return svc_->Head(ctx, req);
  }
  base::Result<api::GetResponse> Get(const base::Context& ctx, const api::GetRequest& req) override {
    return svc_->Get(ctx, req);
  }
  base::Result<api::PutResponse> Put(const base::Context& ctx, const api::PutRequest& req) override {
    return svc_->Put(ctx, req);
  }
  base::Result<api::RenameResponse> Rename(const base::Context& ctx, const api::RenameRequest& req) override {
    return svc_->Rename(ctx, req);
  }
  base::Result<api::DeleteResponse> Delete(const base::Context& ctx, const api::DeleteRequest& req) override {
    return svc_->Delete(ctx, req);
  }

 private:
  std::shared_ptr<const api::Service> svc_;
};

}  // namespace

std::shared_ptr<ObjectService> ServiceFrom(std::shared_ptr<const api::Service> svc) {
  if (!svc) return nullptr;
  return std::make_shared<ServiceAdapter>(std::move(svc));
}

std::shared_ptr<Client> New() { return std::make_shared<Client>(); }

void Client::Bind(std::shared_ptr<ObjectService> svc) {
  if (svc) svc_.Store(std::move(svc));
}

void Client::BindVolumeNameResolver(std::shared_ptr<VolumeNameResolver> resolver) {
  if (!resolver) return;
  if (auto* keys = dynamic_cast<ObjectKeyResolver*>(resolver.get())) {
    object_key_resolver_.Store(std::shared_ptr<ObjectKeyResolver>(resolver, keys));
  }
  volume_name_resolver_.Store(std::move(resolver));
}

bool Client::Ready() const { return svc_.Load() != nullptr; }

std::pair<std::string, bool> Client::BucketForVolume(int64_t volume_id) const {
  auto r = volume_name_resolver_.Load();
  if (!r) return {"", false};
  return r->VolumeName(volume_id);
}

std::pair<std::string, bool> Client::ObjectKeyToLogical(int64_t volume_id, std::string_view object_key) const {
  auto r = object_key_resolver_.Load();
  if (!r) return {"", false};
  return r->ObjectKeyToLogical(volume_id, object_key);
}

base::Result<api::ListResponse> Client::List(const base::Context& ctx, const api::ListRequest& req) {
  auto s = svc_.Load();
  if (!s) return ErrNotReady;
  return s->List(ctx, req);
}

base::Result<api::EffectiveTreePageResponse> Client::ListEffectiveTreePage(const base::Context& ctx,
                                                                          const api::EffectiveTreePageRequest& req) {
  auto s = svc_.Load();
  if (!s) return ErrNotReady;
  return s->ListEffectiveTreePage(ctx, req);
}

base::Result<api::HeadResponse> Client::Head(const base::Context& ctx, const api::HeadRequest& req) {
  auto s = svc_.Load();
  if (!s) return ErrNotReady;
  return s->Head(ctx, req);
}

base::Result<api::GetResponse> Client::Get(const base::Context& ctx, const api::GetRequest& req) {
  auto s = svc_.Load();
  if (!s) return ErrNotReady;
  return s->Get(ctx, req);
}

base::Result<api::PutResponse> Client::Put(const base::Context& ctx, const api::PutRequest& req) {
  auto s = svc_.Load();
  if (!s) return ErrNotReady;
  return s->Put(ctx, req);
}

base::Result<api::RenameResponse> Client::Rename(const base::Context& ctx, const api::RenameRequest& req) {
  auto s = svc_.Load();
  if (!s) return ErrNotReady;
  return s->Rename(ctx, req);
}

base::Result<api::DeleteResponse> Client::Delete(const base::Context& ctx, const api::DeleteRequest& req) {
  auto s = svc_.Load();
  if (!s) return ErrNotReady;
  return s->Delete(ctx, req);
}

}  // namespace orveldrive::driveapi
