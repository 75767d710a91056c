/*
 * Caches host addresses in two structures guarded by one lock: a map with each host's current
 * entry, and a min-heap of entry copies ordered by expiry. Put adds to both, and heap pops evict
 * from the map, while Remove and SetKeepAlive change the map alone. The resolver answers from the
 * cache or by a lookup, and a background task repeats the lookups of cached hosts until Close.
 */
#include "zorb/dns_cache.h"

#include <algorithm>

#include "zorb/http/client.h"

namespace zorb {

DNSCache::DNSCache(base::Duration expiration, base::Clock& clock)
    : clean_time_(clock.Now() + expiration), expiration_(expiration), clock_(clock) {}

std::optional<std::vector<std::string>> DNSCache::Get(const std::string& host) const {
  std::shared_lock lock(mu_);
  auto it = data_.find(host);
  if (it == data_.end()) return std::nullopt;
  // The comparison is strict: with a 900 s expiration an entry is still served at exactly 900 s.
  // An expired entry is only skipped, since the shared lock allows no erase.
  if (!it->second.keep_alive && it->second.expire_at < clock_.Now()) return std::nullopt;
  return it->second.ips;
}

void DNSCache::PopLocked() {
  std::pop_heap(heap_.begin(), heap_.end(), LaterExpiry);
  std::shared_ptr<const Item> first = std::move(heap_.back());
  heap_.pop_back();
  // Remove erases from the map alone, so the host of a popped entry may already be gone.
  auto it = data_.find(first->host);
  // Only the host's current entry takes the host with it; an older one of
  // the same host is simply dropped.
  if (it != data_.end() && it->second.expire_at == first->expire_at) data_.erase(it);
}

void DNSCache::Put(const std::string& host, std::vector<std::string> ips) {
  std::unique_lock lock(mu_);
  base::Time now = clock_.Now();
  Item item{host, std::move(ips), now + expiration_, false};
  // The map takes a copy first because the next line moves the item away.
  data_[host] = item;
  heap_.push_back(std::make_shared<const Item>(std::move(item)));
  std::push_heap(heap_.begin(), heap_.end(), LaterExpiry);
  if (heap_.size() > kDNSCacheMaxItems) PopLocked();
  if (now > clean_time_) CleanLocked(now);
}

void DNSCache::CleanLocked(base::Time now) {
  clean_time_ = now + expiration_;
  for (int i = 0; i < 5 && !heap_.empty(); ++i) {
    // The front has the earliest expiry, so once it is still fresh, nothing behind it has expired.
    if (!(heap_.front()->expire_at < now)) break;
    PopLocked();
  }
}

void DNSCache::Remove(const std::string& host, std::string_view address) {
  std::unique_lock lock(mu_);
  auto it = data_.find(host);
  if (it == data_.end()) return;
  std::erase(it->second.ips, address);
  if (it->second.ips.empty()) data_.erase(it);
}

std::vector<std::string> DNSCache::Keys() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(data_.size());
  for (const auto& [host, item] : data_) out.push_back(host);
  return out;
}

void DNSCache::SetKeepAlive(const std::string& host) {
  std::unique_lock lock(mu_);
  if (auto it = data_.find(host); it != data_.end()) it->second.keep_alive = true;
}

size_t DNSCache::HeapSize() const {
  std::shared_lock lock(mu_);
  return heap_.size();
}

DNSResolver::DNSResolver(base::Duration expiration, base::Clock& clock, LookupFunc lookup)
    : cache_(expiration, clock), lookup_(std::move(lookup)), clock_(clock) {
  if (!lookup_) lookup_ = [](const base::Context& ctx, std::string_view host) { return http::LookupIP(ctx, host); };
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  stop_ = stop;
  refresher_ = std::make_unique<base::TaskGroup>(ctx);
  // The task uses this object's members, so it has to end before they are destroyed; the
  // destructor's Close sees to that.
  refresher_->Go([this](const base::Context& c) {
    base::Ticker ticker(kDNSRefreshInterval, clock_);
    while (!ticker.Wait(c)) Refresh();
    return base::Error();
  });
}

DNSResolver::~DNSResolver() { Close(); }

void DNSResolver::Close() {
  std::call_once(close_once_, [this] {
    // Cancel comes before Wait, because the loop runs until its context ends.
    stop_();
    refresher_->Wait();
  });
}

void DNSResolver::Refresh() {
  // The lookups of the refresh are bound to no caller.
  const base::Context ctx = base::Context::Background();
  for (const std::string& host : cache_.Keys()) {
    if (!GetIpListWithoutCache(ctx, host)) cache_.SetKeepAlive(host);
  }
}

base::Result<std::vector<std::string>> DNSResolver::GetIpList(const base::Context& ctx, const std::string& host) {
  if (auto hit = cache_.Get(host)) return std::move(*hit);
  return GetIpListWithoutCache(ctx, host);
}

base::Result<std::vector<std::string>> DNSResolver::GetIpListWithoutCache(const base::Context& ctx,
                                                                         const std::string& host) {
  base::Result<std::vector<std::string>> got = lookup_(ctx, host);
  // A failed lookup leaves the host's old entry untouched, which is what Refresh then marks as
  // kept alive.
  if (!got) return got.error();
  cache_.Put(host, *got);
  return got;
}

}  // namespace zorb
