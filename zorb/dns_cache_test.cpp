#include "zorb/dns_cache.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace zorb {
namespace dns_cache_test {
namespace {

using namespace std::chrono_literals;
using Addrs = std::vector<std::string>;

// A resolver of scripted answers that counts its lookups.
class FakeLookup {
 public:
  LookupFunc Func() {
    return [this](const base::Context&, std::string_view host) -> base::Result<Addrs> {
      std::lock_guard lock(mu_);
      ++calls_[std::string(host)];
      cv_.notify_all();
      if (fail_) return base::NewDNSError(std::string(host), base::NewError("no such host"));
      return Addrs{"10.0.0." + std::to_string(calls_[std::string(host)])};
    };
  }
  void SetFail(bool f) {
    std::lock_guard lock(mu_);
    fail_ = f;
  }
  int Calls(const std::string& host) {
    std::lock_guard lock(mu_);
    return calls_[host];
  }
  // Waits until host has been looked up n times in all.
  bool WaitCalls(const std::string& host, int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return calls_[host] >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> calls_;
  bool fail_ = false;
};

const base::Context kBg = base::Context::Background();

TEST(DNSCache, ServedUntilExpiryThenLookedUpAgain) {
  base::FakeClock clock;
  FakeLookup lookup;
  DNSResolver r(900s, clock, lookup.Func());
  r.Close();  // no refresh: only the expiry counts
  r.Close();  // a second Close does nothing
  ASSERT_EQ(*r.GetIpList(kBg, "h"), Addrs{"10.0.0.1"});
  clock.Advance(900s);  // at 10:15:00 still served
  EXPECT_EQ(*r.GetIpList(kBg, "h"), Addrs{"10.0.0.1"});
  EXPECT_EQ(lookup.Calls("h"), 1);
  clock.Advance(1s);  // at 10:15:01 looked up again
  EXPECT_EQ(*r.GetIpList(kBg, "h"), Addrs{"10.0.0.2"});
  EXPECT_EQ(lookup.Calls("h"), 2);

  // A lookup error is returned as it is and stores nothing.
  lookup.SetFail(true);
  auto got = r.GetIpList(kBg, "other");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "lookup other: no such host");
  EXPECT_TRUE(r.cache().Keys() == std::vector<std::string>{"h"});
}

TEST(DNSCache, RefreshKeepsEntriesFreshAndKeepsThemAfterAFailure) {
  base::FakeClock clock;
  FakeLookup lookup;
  DNSResolver r(900s, clock, lookup.Func());
  ASSERT_EQ(*r.GetIpList(kBg, "h"), Addrs{"10.0.0.1"});
  clock.WaitForTimers(1);
  clock.Advance(30s);  // the refresh looks every cached host up again
  ASSERT_TRUE(lookup.WaitCalls("h", 2));

  // It fails from now on: the last addresses stay in use past the expiry.
  lookup.SetFail(true);
  clock.WaitForTimers(1);
  clock.Advance(30s);
  ASSERT_TRUE(lookup.WaitCalls("h", 3));
  r.Close();  // the keep-alive mark is set before the task ends
  clock.Advance(2000s);
  EXPECT_EQ(r.cache().Get("h"), Addrs{"10.0.0.2"});
  // The next successful lookup stores a fresh entry and clears the mark.
  lookup.SetFail(false);
  ASSERT_TRUE(r.GetIpListWithoutCache(kBg, "h"));
  clock.Advance(901s);
  EXPECT_FALSE(r.cache().Get("h"));
  // After Close the cache still answers.
  EXPECT_TRUE(r.GetIpList(kBg, "h"));
}

TEST(DNSCache, RemoveAndBound) {
  base::FakeClock clock;
  DNSCache c(900s, clock);
  c.Put("h", {"a", "b", "a"});
  c.Remove("h", "a");
  EXPECT_EQ(c.Get("h"), Addrs{"b"});
  c.Remove("h", "b");  // the only address: the host goes
  EXPECT_FALSE(c.Get("h"));
  EXPECT_TRUE(c.Keys().empty());
  c.Remove("nobody", "x");

  // 100 entries fit; the 101st pops the earliest, which is the current
  // entry of its host, so the host goes though it has not expired.
  DNSCache bound(900s, clock);
  bound.Put("first", {"1"});
  for (int i = 0; i < 99; ++i) {
    clock.Advance(1s);
    bound.Put("h" + std::to_string(i), {"2"});
  }
  EXPECT_EQ(bound.HeapSize(), 100u);
  EXPECT_TRUE(bound.Get("first"));
  clock.Advance(1s);
  bound.Put("last", {"3"});
  EXPECT_EQ(bound.HeapSize(), 100u);
  EXPECT_FALSE(bound.Get("first"));
  EXPECT_EQ(bound.Keys().size(), 100u);

  // An older entry of a host popped from the heap leaves the current one.
  DNSCache older(900s, clock);
  older.Put("x", {"old"});
  clock.Advance(1s);
  older.Put("x", {"new"});
  for (int i = 0; i < 99; ++i) older.Put("f" + std::to_string(i), {"f"});
  EXPECT_EQ(older.HeapSize(), 100u);
  EXPECT_EQ(older.Get("x"), Addrs{"new"});
}

TEST(DNSCache, CleanUpRemovesExpiredEntriesOncePerExpiry) {
  base::FakeClock clock;
  DNSCache c(900s, clock);
  for (int i = 0; i < 7; ++i) c.Put("old" + std::to_string(i), {"1"});
  clock.Advance(901s);
  c.Put("new", {"2"});  // past the clean time: at most 5 expired entries go
  EXPECT_EQ(c.Keys().size(), 3u);
  EXPECT_EQ(c.HeapSize(), 3u);
  c.Put("new2", {"2"});  // the next clean-up is an expiry away
  EXPECT_EQ(c.Keys().size(), 4u);
}

}  // namespace
}  // namespace dns_cache_test
}  // namespace zorb
