// The session targets: where drive.updateSession delivers a new session
// cookie. A cookie for the boot identity reaches the cookie store and
// every backend client at once; a session for another user or account is
// answered "restart required" and changes nothing, so that the host starts
// a new process for the new identity.
//
// Clients are added as start-up builds them (the proxy, then the core
// runtime, then the heartbeat client and the core event reporter). Each
// addition takes the store's current cookie under the targets' lock, so an
// update arriving at any moment reaches every client: a client registered
// before the update gets it pushed, one built after it reads it.
//
// Thread safety: all operations are serialised by one lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "orvel-drive/client/core/rpc/methods.h"
#include "orvel-drive/client/core/rpc/rpc.h"

namespace orveldrive::corecmd {

// A backend client holding a session cookie.
class CookieClient {
 public:
  virtual ~CookieClient() = default;
  virtual void UpdateCookie(const std::string& cookie) = 0;
};

// The clients of the core runtime that hold a cookie; each may be absent.
struct CoreRuntimeClients {
  std::shared_ptr<CookieClient> pull;
  std::shared_ptr<CookieClient> subscription;
  std::shared_ptr<CookieClient> heartbeat;
  std::shared_ptr<CookieClient> core_events;
};

// The backend proxy as the targets see it: its backend API client, if any.
class ProxyCookieClients {
 public:
  virtual ~ProxyCookieClients() = default;
  virtual std::shared_ptr<CookieClient> APIClient() = 0;
};

class CookieTargets {
 public:
  // Over store, with the boot identity.
  CookieTargets(std::shared_ptr<rpc::CookieStore> store, int64_t user_id, int64_t account_id);

  // Records the proxy and pushes the current cookie into its API client.
  void SetProxy(std::shared_ptr<ProxyCookieClients> proxy);
  // Records the core runtime and pushes the current cookie into each of its
  // clients.
  void SetRuntime(std::shared_ptr<CoreRuntimeClients> runtime);
  // Records an empty core runtime unless one is recorded already, so that
  // each start-up step may place its client without dropping the others'.
  void EnsureRuntime();
  // Builds a client from the current cookie and places it into the core
  // runtime, both under the lock (the runtime must be set).
  using ClientSlot = std::shared_ptr<CookieClient> CoreRuntimeClients::*;
  void PlaceRuntimeClient(ClientSlot slot,
                          const std::function<std::shared_ptr<CookieClient>(const std::string& cookie)>& build);

  rpc::SessionUpdateResult UpdateSession(const rpc::SessionUpdate& update);

  const std::shared_ptr<rpc::CookieStore>& store() const { return store_; }

 private:
  std::mutex mu_;
  std::shared_ptr<rpc::CookieStore> store_;
  std::shared_ptr<CoreRuntimeClients> runtime_;
  std::shared_ptr<ProxyCookieClients> proxy_;
  int64_t user_id_;
  int64_t account_id_;
};

// The targets over store with USER_ID and ACCOUNT_ID as the boot identity.
std::shared_ptr<CookieTargets> NewCookieTargets(std::shared_ptr<rpc::CookieStore> store);

}  // namespace orveldrive::corecmd
