// The object storage client's own cache of resolved addresses.
//
// A `DNSCache` keeps each host's address list for `expiration` (a host
// whose refresh failed is kept past that); a min-heap of entries by expiry
// bounds it at about 100 entries. A `DNSResolver` looks hosts up through
// it, and every 30 s (on its clock) looks every cached host up again, so
// entries stay fresh while lookups work and the last known addresses stay
// in use while they fail. The dialer removes an address that refused a
// connection.
//
// Both are safe for concurrent use; lookups run outside the cache's lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/task.h"

namespace zorb {

// The period of the resolver's refresh task.
inline constexpr base::Duration kDNSRefreshInterval = std::chrono::seconds(30);
// Entries kept before the earliest is dropped.
inline constexpr size_t kDNSCacheMaxItems = 100;

// Every address of a host as text (IPv4 dotted, IPv6 canonical).
using LookupFunc =
    std::function<base::Result<std::vector<std::string>>(const base::Context& ctx, std::string_view host)>;

class DNSCache {
 public:
  DNSCache(base::Duration expiration, base::Clock& clock);

  // A copy of the host's list while it is fresh or kept alive.
  std::optional<std::vector<std::string>> Get(const std::string& host) const;
  // A fresh entry (the keep-alive mark cleared), then the bound and the
  // periodic clean-up.
  void Put(const std::string& host, std::vector<std::string> ips);
  // Drops every occurrence of address; the host goes with its last address.
  void Remove(const std::string& host, std::string_view address);
  std::vector<std::string> Keys() const;
  // The host's entry stays usable past its expiry, until the next Put.
  void SetKeepAlive(const std::string& host);
  // Entries on the heap, older ones of a host included.
  size_t HeapSize() const;

 private:
  struct Item {
    std::string host;
    std::vector<std::string> ips;
    base::Time expire_at;
    bool keep_alive = false;
  };
  // The heap's order: the earliest expiry at the front.
  static bool LaterExpiry(const std::shared_ptr<const Item>& a, const std::shared_ptr<const Item>& b) {
    return a->expire_at > b->expire_at;
  }
  void CleanLocked(base::Time now);
  void PopLocked();

  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<const Item>> heap_;  // min-heap by expire_at
  base::Time clean_time_;
  std::map<std::string, Item> data_;  // the current entry of each host
  base::Duration expiration_;
  base::Clock& clock_;
};

class DNSResolver {
 public:
  // lookup: the system resolver (zorb::http::LookupIP) when empty.
  DNSResolver(base::Duration expiration, base::Clock& clock = base::SystemClock(), LookupFunc lookup = nullptr);
  ~DNSResolver();
  DNSResolver(const DNSResolver&) = delete;
  DNSResolver& operator=(const DNSResolver&) = delete;

  // Cached addresses, else looked up with ctx and stored; a lookup error
  // is returned as it is.
  base::Result<std::vector<std::string>> GetIpList(const base::Context& ctx, const std::string& host);
  base::Result<std::vector<std::string>> GetIpListWithoutCache(const base::Context& ctx, const std::string& host);
  void Remove(const std::string& host, std::string_view address) { cache_.Remove(host, address); }
  // Stops the refresh task; the cache keeps answering. Any number of times.
  void Close();

  DNSCache& cache() { return cache_; }

 private:
  void Refresh();

  DNSCache cache_;
  LookupFunc lookup_;
  base::Clock& clock_;
  std::once_flag close_once_;
  base::CancelFunc stop_;
  std::unique_ptr<base::TaskGroup> refresher_;
};

}  // namespace zorb
