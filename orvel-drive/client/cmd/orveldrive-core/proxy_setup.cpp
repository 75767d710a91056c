/*
 * Builds the backend proxy from environment settings and start-up overrides, and wraps it in small
 * adapters, so that the cookie targets and the drive facade see it through their own interfaces.
 * StartProxy configures, validates, constructs and only then starts the background work; the
 * shared pointer it returns is what BindProxy and ProxyCookies take. Each adapter holds a share of
 * the proxy, which therefore lives at least as long as they do.
 */
#include "orvel-drive/client/cmd/orveldrive-core/proxy_setup.h"

#include "orvel-drive/client/cmd/orveldrive-core/env.h"
#include "base/text.h"
#include "orvel-drive/client/core/runtimepolicy/runtimepolicy.h"
#include "orvel-drive/client/internal/store/dao/volume_binding.h"

namespace orveldrive::corecmd {
namespace {

class ProxyCookie final : public CookieClient {
 public:
  explicit ProxyCookie(std::shared_ptr<proxy::Proxy> p) : p_(std::move(p)) {}
  void UpdateCookie(const std::string& cookie) override { p_->UpdateCookie(cookie); }

 private:
  std::shared_ptr<proxy::Proxy> p_;
};

class ProxyCookieView final : public ProxyCookieClients {
 public:
  explicit ProxyCookieView(std::shared_ptr<proxy::Proxy> p) : client_(std::make_shared<ProxyCookie>(std::move(p))) {}
  std::shared_ptr<CookieClient> APIClient() override { return client_; }

 private:
  std::shared_ptr<CookieClient> client_;
};

class ProxyNames final : public driveapi::VolumeNameResolver, public driveapi::ObjectKeyResolver {
 public:
  explicit ProxyNames(std::shared_ptr<proxy::Proxy> p) : p_(std::move(p)) {}
  // An unknown volume gives an empty string with false, so callers must test the flag and not the
  // text.
  std::pair<std::string, bool> VolumeName(int64_t volume_id) override {
    std::optional<std::string> name = p_->VolumeName(volume_id);
    return {name.value_or(""), name.has_value()};
  }
  std::pair<std::string, bool> ObjectKeyToLogical(int64_t volume_id, std::string_view object_key) override {
    std::optional<std::string> path = p_->ObjectKeyToLogical(volume_id, object_key);
    return {path.value_or(""), path.has_value()};
  }

 private:
  std::shared_ptr<proxy::Proxy> p_;
};

}  // namespace

void BindProxy(driveapi::Client& drive, std::shared_ptr<proxy::Proxy> p) {
  drive.BindVolumeNameResolver(std::make_shared<ProxyNames>(p));
  drive.Bind(driveapi::ServiceFrom(p->API()));
}

proxy::Config ProxyConfigFor(const ProxyStartConfig& config) {
  // The environment is read first so that the assignments below win over it.
  proxy::Config cfg = proxy::WithoutUpstreamHeaders(proxy::FromEnv());
  cfg.OrvelDriveBaseURL = BackendBaseURL();
  cfg.UserID = ReadInt64Env(kEnvUserID);
  cfg.AccountID = ReadInt64Env(kEnvAccountID);
  cfg.DeviceID = config.device_id;
  cfg.OrvelCookie = config.cookie;
  cfg.GitLocalRoot = config.sync_root;
  // Without a policy the field keeps what it had. With one, the closure shares ownership of the
  // store and asks it on every call, so a changed time-out applies without rebuilding the proxy.
  if (std::shared_ptr<runtimepolicy::Store> policy = config.policy) {
    cfg.DesktopHeadTimeout = [policy] { return policy->HeadTimeout(); };
  }
  return cfg;
}

std::function<base::Result<std::map<int64_t, std::string>>()> VolumeFoldersFromLedger(store::DB* ledger) {
  // Only the raw pointer is captured, so the ledger must outlive the returned function and
  // whatever holds it.
  return [ledger]() -> base::Result<std::map<int64_t, std::string>> {
    BASE_TRY(std::vector<model::VolumeBinding> bindings, dao::VolumeBindingDAO(ledger).List());
    std::map<int64_t, std::string> out;
    for (const auto& b : bindings) {
      std::optional<int64_t> id = base::ParseInt64(b.VolumeID);
      // Bindings "7" with "/S/docs (2)", "8" with no root and "legacy" with "/S/x" give a map with
      // the single key 7.
      if (!id || b.LocalRoot.empty()) continue;
      out[*id] = b.LocalRoot;
    }
    return out;
  };
}

base::Result<std::shared_ptr<proxy::Proxy>> StartProxy(const base::Context& workers, const ProxyStartConfig& config) {
  // Success can carry a null pointer, so callers must check it before making adapters, which
  // dereference it unchecked.
  if (RunMode() == kModeCoreOnly) return std::shared_ptr<proxy::Proxy>();
  proxy::Config cfg = ProxyConfigFor(config);
  BASE_RETURN_IF_ERROR(proxy::Validate(cfg));
  proxy::Options opts;
  if (config.ledger) opts.volume_folders = VolumeFoldersFromLedger(config.ledger);
  BASE_TRY(std::unique_ptr<proxy::Proxy> p, proxy::Proxy::New(workers, std::move(cfg), std::move(opts)));
  std::shared_ptr<proxy::Proxy> shared = std::move(p);
  shared->StartBackground(workers);
  return shared;
}

std::shared_ptr<ProxyCookieClients> ProxyCookies(std::shared_ptr<proxy::Proxy> p) {
  return std::make_shared<ProxyCookieView>(std::move(p));
}

}  // namespace orveldrive::corecmd
