// The proxy's own components as the S3 front's collaborators. Header-only,
// so that the front's library does not depend on the proxy core that
// builds it; whoever includes this links the components it wraps.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel-drive/client/proxy/apiclient/client.h"
#include "orvel-drive/client/proxy/mountrouter.h"
#include "orvel-drive/client/proxy/reporter/reporter.h"
#include "orvel-drive/client/proxy/resolver/resolver.h"
#include "orvel-drive/client/proxy/s3/server.h"
#include "orvel-drive/client/proxy/trashops/trashops.h"
#include "orvel-drive/client/proxy/volumemanager/volumemanager.h"

namespace orveldrive::s3 {

// Presents one resolver as three front interfaces. Each call is forwarded as it stands, and an
// empty optional comes back unchanged. That matters because the guard in Front::GuardAndResolve
// reads an empty optional from CheckAccess or PhysicalKeyForAccess as "no such key", so a default
// filled in here would turn a 404 into an allowed access.
class ResolverAdapter final : public Resolver, public GitRootLister, public GitRootChildrenLister {
 public:
  // Takes a share in the resolver, so it lives at least as long as this adapter. The pointer must
  // not be null: the forwarding methods dereference it without a test.
  explicit ResolverAdapter(std::shared_ptr<const resolver::Resolver> r) : r_(std::move(r)) {}
  std::optional<std::vector<viewrule::Entry>> ApplyOverlay(int64_t v, std::vector<viewrule::Entry> e) const override {
    return r_->ApplyOverlay(v, std::move(e));
  }
  std::optional<resolver::AccessDecision> CheckAccess(int64_t v, std::string_view logical) const override {
    return r_->CheckAccess(v, logical);
  }
  std::optional<std::vector<std::string>> LogicalDirToPrefixes(int64_t v, std::string_view dir) const override {
    return r_->LogicalDirToPrefixes(v, dir);
  }
  std::optional<std::string> LogicalToPhysical(int64_t v, std::string_view logical) const override {
    return r_->LogicalToPhysical(v, logical);
  }
  std::optional<std::string> PhysicalKeyForAccess(int64_t v, std::string_view logical,
                                                  const resolver::AccessDecision& d) const override {
    // The front's interface hands the decision over by reference and the wrapped resolver takes a
    // pointer, so the address is that of the caller's object. The guard passes the decision that
    // CheckAccess gave for the same volume and path.
    return r_->PhysicalKeyForAccess(v, logical, &d);
  }
  std::optional<std::vector<std::string>> GitRootsUnder(int64_t v, std::string_view dir) const override {
    return r_->GitRootsUnder(v, dir);
  }
  std::optional<std::vector<viewrule::Entry>> GitRootChildren(int64_t v, std::string_view dir) const override {
    return r_->GitRootChildren(v, dir);
  }
  // Returning this announces that the optional listing ability is present. The pointer owns
  // nothing and is good only while the adapter lives; the same goes for the accessor below.
  const GitRootLister* AsGitRootLister() const override { return this; }
  const GitRootChildrenLister* AsGitRootChildrenLister() const override { return this; }

 private:
  std::shared_ptr<const resolver::Resolver> r_;
};

// Puts the mount router behind three routing interfaces. Names and yes-or-no answers pass straight
// through, while the two key-routing methods convert the router's own result types into RoutedKey,
// so the front handles a plain prefix route and an aggregate path alike.
class MountRouterAdapter final : public VolumeRouter, public AggregateDirectoryRouter, public AggregateVolumeRouter {
 public:
  explicit MountRouterAdapter(std::shared_ptr<const proxy::MountRouter> r) : r_(std::move(r)) {}
  RuntimePtr AnyMounted() const override { return r_->AnyMounted(); }
  RuntimePtr Route(const std::string& name) const override { return r_->Route(name); }
  std::optional<RoutedKey> RouteByKeyPrefix(std::string_view full_key) const override {
    auto k = r_->RouteByKeyPrefix(full_key);
    if (!k) return std::nullopt;
    // The values are matched to the fields of RoutedKey by position, so their order here has to
    // follow the order in which that struct declares them.
    return RoutedKey{k->Prefix, k->Rest, k->Runtime};
  }
  std::vector<std::string> AggregateDirectoryNames(std::string_view root, std::string_view dir) const override {
    return r_->AggregateDirectoryNames(root, dir);
  }
  bool IsAggregateDirectoryPath(std::string_view root, std::string_view path) const override {
    return r_->IsAggregateDirectoryPath(root, path);
  }
  std::vector<std::string> AggregateVolumeNames() const override { return r_->AggregateVolumeNames(); }
  std::optional<RoutedKey> RouteAggregatePath(std::string_view root, std::string_view full_key) const override {
    auto a = r_->RouteAggregatePath(root, full_key);
    if (!a) return std::nullopt;
    // The volume's path takes the place that the prefix has in RouteByKeyPrefix, followed by the
    // rest of the key and the runtime. A caller can therefore split a key the same way whichever
    // method routed it.
    return RoutedKey{a->VolumePath, a->Rest, a->Runtime};
  }
  const AggregateDirectoryRouter* AsAggregateDirectoryRouter() const override { return this; }
  const AggregateVolumeRouter* AsAggregateVolumeRouter() const override { return this; }

 private:
  std::shared_ptr<const proxy::MountRouter> r_;
};

// Supplies the front with storage credentials and with the author and device names. A failed
// lookup and a successful one holding a null pointer stay distinct on the way through;
// Front::ZorbCred gives them different answers.
class ManagerCredentials final : public VolumeCredentials {
 public:
  explicit ManagerCredentials(std::shared_ptr<volumemanager::Manager> m) : m_(std::move(m)) {}
  base::Result<std::shared_ptr<const volumemanager::Credential>> Credential(const base::Context& ctx,
                                                                           int64_t volume_id) override {
    return m_->Credential(ctx, volume_id);
  }
  std::string Author() const override { return m_->Author(); }
  std::string DeviceID() const override { return m_->DeviceID(); }

 private:
  std::shared_ptr<volumemanager::Manager> m_;
};

// Carries the usage answer with its three outcomes intact: allowed, not allowed, and could not
// tell. Front::CheckCapacity lets a write proceed on an error, so folding an error into false here
// would block writes whenever the check itself fails.
class ClientCapacity final : public CapacityChecker {
 public:
  explicit ClientCapacity(std::shared_ptr<apiclient::Client> c) : c_(std::move(c)) {}
  base::Result<bool> CheckUsage(const base::Context& ctx, int64_t volume_id) override {
    return c_->CheckUsage(ctx, volume_id);
  }

 private:
  std::shared_ptr<apiclient::Client> c_;
};

class ReporterEvents final : public EventReporter {
 public:
  explicit ReporterEvents(std::shared_ptr<reporter::Reporter> r) : r_(std::move(r)) {}
  // The event is taken by value and moved on, so the caller's copy is not needed afterwards.
  // Nothing is returned, so a write handler can't learn from this call what became of the event.
  void Report(const base::Context& ctx, apiclient::ChangeEvent event) override { r_->Report(ctx, std::move(event)); }

 private:
  std::shared_ptr<reporter::Reporter> r_;
};

// Forwards tree deletion to the trash component and returns its result or error untouched. The
// wrapped object is held as const although the interface method is not, so only its const
// operations can be reached from here.
class OpsTrash final : public TrashOps {
 public:
  explicit OpsTrash(std::shared_ptr<const trashops::Ops> o) : o_(std::move(o)) {}
  base::Result<trashops::DeleteTreeResult> DeleteTree(const base::Context& ctx, const trashops::Target& target,
                                                      std::string_view logical_path) override {
    return o_->DeleteTree(ctx, target, logical_path);
  }

 private:
  std::shared_ptr<const trashops::Ops> o_;
};

}  // namespace orveldrive::s3
