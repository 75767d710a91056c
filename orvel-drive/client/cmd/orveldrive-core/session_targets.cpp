/*
 * Keeps one session cookie in step across the cookie store, the proxy's client and the runtime
 * clients. Registration reads the store and UpdateSession writes it under the same mutex, so a
 * client registered during an update either starts with the new cookie or is sent it afterwards.
 */
#include "orvel-drive/client/cmd/orveldrive-core/session_targets.h"

#include "orvel-drive/client/cmd/orveldrive-core/env.h"

namespace orveldrive::corecmd {

CookieTargets::CookieTargets(std::shared_ptr<rpc::CookieStore> store, int64_t user_id, int64_t account_id)
    : store_(std::move(store)), user_id_(user_id), account_id_(account_id) {}

void CookieTargets::SetProxy(std::shared_ptr<ProxyCookieClients> proxy) {
  std::lock_guard lock(mu_);
  proxy_ = std::move(proxy);
  if (!proxy_) return;
  if (auto api = proxy_->APIClient()) api->UpdateCookie(store_->Get());
}

void CookieTargets::SetRuntime(std::shared_ptr<CoreRuntimeClients> runtime) {
  std::lock_guard lock(mu_);
  runtime_ = std::move(runtime);
  if (!runtime_) return;
  std::string cookie = store_->Get();
  for (ClientSlot slot : {&CoreRuntimeClients::pull, &CoreRuntimeClients::subscription, &CoreRuntimeClients::heartbeat,
                          &CoreRuntimeClients::core_events}) {
    if (auto& client = (*runtime_).*slot) client->UpdateCookie(cookie);
  }
}

void CookieTargets::EnsureRuntime() {
  std::lock_guard lock(mu_);
  // An existing set is kept, so clients already placed in it survive a repeated call.
  if (!runtime_) runtime_ = std::make_shared<CoreRuntimeClients>();
}

void CookieTargets::PlaceRuntimeClient(
    ClientSlot slot, const std::function<std::shared_ptr<CookieClient>(const std::string& cookie)>& build) {
  std::lock_guard lock(mu_);
  // Without a runtime set, build is never called; EnsureRuntime or a non-null SetRuntime has to
  // come first. The lock stays held while build runs, so no update can fall between reading the
  // cookie and filling the slot.
  if (!runtime_) return;
  (*runtime_).*slot = build(store_->Get());
}

rpc::SessionUpdateResult CookieTargets::UpdateSession(const rpc::SessionUpdate& update) {
  std::lock_guard lock(mu_);
  // Checked before anything is stored, so a refused update leaves the old cookie everywhere. Ids
  // the update lacks are not compared: for user 12 and account 34, account 35 alone is refused,
  // while a cookie without ids passes.
  if ((update.HasUserID && update.UserID != user_id_) || (update.HasAccountID && update.AccountID != account_id_)) {
    return rpc::SessionUpdateResult{true, true, "account_changed"};
  }
  // The flag decides, not the text: an empty cookie is stored and passed on too.
  if (update.HasCookie) {
    store_->Set(update.Cookie);
    if (runtime_) {
      for (ClientSlot slot : {&CoreRuntimeClients::pull, &CoreRuntimeClients::subscription,
                              &CoreRuntimeClients::heartbeat, &CoreRuntimeClients::core_events}) {
        if (auto& client = (*runtime_).*slot) client->UpdateCookie(update.Cookie);
      }
    }
    if (proxy_) {
      if (auto api = proxy_->APIClient()) api->UpdateCookie(update.Cookie);
    }
  }
  return rpc::SessionUpdateResult{true, false, ""};
}

std::shared_ptr<CookieTargets> NewCookieTargets(std::shared_ptr<rpc::CookieStore> store) {
  return std::make_shared<CookieTargets>(std::move(store), ReadInt64Env(kEnvUserID), ReadInt64Env(kEnvAccountID));
}

}  // namespace orveldrive::corecmd
