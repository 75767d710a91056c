// The SDK clients of the zorb transport, one per credential version and
// endpoint. Building a client per call would throw away its connections
// and DNS cache; keeping one per credential for ever would keep every
// expired credential's client alive. So the pool keeps one client per
// version key, marks the newest generation of an endpoint as current,
// counts the calls that hold each client and closes a client once it is
// neither current nor held.
//
//   ClientPool<zorb::ClientV2> pool(factory);
//   auto lease = pool.Acquire(cred);   // Result<Lease>
//   use(*lease->client);
//   lease->release();                  // once; later calls do nothing
//
// Keys: endpoint key = Endpoint NUL Region; version key = the generation
// in decimal, ":", then the SHA-256 (lower-case hex) of AccessKeyID NUL
// SecretAccessKey NUL SessionToken NUL. The bucket and the volume are in
// no key, so volumes sharing a user-level credential share a client. A
// version key identifies a credential without holding its secret; it is
// still never logged.
//
// Thread safety: Acquire and the release functions may be called from any
// number of tasks. One lock guards the pool; it is held while the factory
// builds a client and while a retired client is closed. A client handed
// out is used outside the lock and is never closed while a call holds it.
// The pool lives as long as the process; nothing closes it as a whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/crypto.h"
#include "base/result.h"
#include "orvel-drive/client/proxy/transport/transport.h"

namespace orveldrive::transport {

std::string EndpointKey(const Credential& cred);
std::string VersionKey(const Credential& cred);

// A release function that runs its body at most once, however often it
// is called and from however many tasks.
std::function<void()> OnceFunction(std::function<void()> fn);

// Client: any type with Close(). The factory is called under the pool's
// lock.
template <class Client>
class ClientPool {
 public:
  using Factory = std::function<base::Result<std::shared_ptr<Client>>(const Credential&)>;

  struct Lease {
    std::shared_ptr<Client> client;
    std::function<void()> release;
  };

  explicit ClientPool(Factory factory) : new_(std::move(factory)) {}
  ClientPool(const ClientPool&) = delete;
  ClientPool& operator=(const ClientPool&) = delete;

  base::Result<Lease> Acquire(const Credential& cred) {
    std::string ekey = EndpointKey(cred);
    std::string vkey = VersionKey(cred);
    std::lock_guard lock(mu_);
    Endpoint& ep = endpoints_[ekey];
    auto it = ep.clients.find(vkey);
    if (it == ep.clients.end()) {
      base::Result<std::shared_ptr<Client>> made = new_(cred);
      if (!made) return made.error();
      it = ep.clients.emplace(vkey, Entry{std::move(*made), 0, false}).first;
    }
    Entry& entry = it->second;
    if ((ep.current.empty() || cred.STSGeneration >= ep.generation) && vkey != ep.current) {
      if (auto cur = ep.clients.find(ep.current); cur != ep.clients.end()) {
        cur->second.current = false;
        CloseIfRetiredIdleLocked(ekey, ep, cur);
      }
      ep.current = vkey;
      ep.generation = cred.STSGeneration;
      entry.current = true;
    }
    ++entry.inFlight;
    std::shared_ptr<Client> client = entry.client;
    return Lease{std::move(client),
                 OnceFunction([this, ekey = std::move(ekey), vkey = std::move(vkey)] { Release(ekey, vkey); })};
  }

  // For tests: the number of open clients and of endpoints.
  size_t OpenClients() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& [_, ep] : endpoints_) n += ep.clients.size();
    return n;
  }
  size_t Endpoints() const {
    std::lock_guard lock(mu_);
    return endpoints_.size();
  }

 private:
  struct Entry {
    std::shared_ptr<Client> client;
    int inFlight = 0;
    bool current = false;
  };
  struct Endpoint {
    uint64_t generation = 0;
    std::string current;
    std::map<std::string, Entry> clients;
  };
  using EntryIt = typename std::map<std::string, Entry>::iterator;

  void Release(const std::string& ekey, const std::string& vkey) {
    std::lock_guard lock(mu_);
    auto ep = endpoints_.find(ekey);
    if (ep == endpoints_.end()) return;
    auto it = ep->second.clients.find(vkey);
    if (it == ep->second.clients.end()) return;
    --it->second.inFlight;
    CloseIfRetiredIdleLocked(ekey, ep->second, it);
  }

  // Closes and forgets the entry's client when it is neither current nor
  // held; an endpoint left without clients goes too.
  void CloseIfRetiredIdleLocked(const std::string& ekey, Endpoint& ep, EntryIt it) {
    if (it->second.current || it->second.inFlight != 0) return;
    std::shared_ptr<Client> client = std::move(it->second.client);
    ep.clients.erase(it);
    client->Close();
    if (ep.clients.empty()) endpoints_.erase(ekey);
  }

  mutable std::mutex mu_;
  std::map<std::string, Endpoint> endpoints_;
  Factory new_;
};

}  // namespace orveldrive::transport
