#include "orvel-drive/client/proxy/transport/client_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/crypto.h"

namespace orveldrive::transport {
namespace {

// A client that notes every use after its close.
struct FakeClient {
  explicit FakeClient(std::string name) : name(std::move(name)) {}
  void Close() { closes.fetch_add(1); }
  void Use() {
    if (closes.load() != 0) used_after_close.fetch_add(1);
  }
  bool closed() const { return closes.load() != 0; }

  std::string name;
  std::atomic<int> closes{0};
  std::atomic<int> used_after_close{0};
};

struct CountingFactory {
  std::atomic<int> built{0};
  base::Error fail;
  std::mutex mu;
  std::vector<std::shared_ptr<FakeClient>> all;  // every client built
  ClientPool<FakeClient>::Factory Get() {
    return [this](const Credential& c) -> base::Result<std::shared_ptr<FakeClient>> {
      if (fail) return fail;
      built.fetch_add(1);
      auto client = std::make_shared<FakeClient>(c.AccessKeyID + "/" + std::to_string(c.STSGeneration));
      std::lock_guard lock(mu);
      all.push_back(client);
      return client;
    };
  }
};

Credential Cred(uint64_t generation, std::string secret = "sk", std::string token = "") {
  Credential c;
  c.STSGeneration = generation;
  c.AccessKeyID = "ak";
  c.SecretAccessKey = std::move(secret);
  c.SessionToken = std::move(token);
  c.Endpoint = "https://zorb.example";
  c.Region = "r1";
  c.Bucket = "b";
  return c;
}

TEST(ClientPoolKeysTest, VersionKeyHashesTheSecretsWithTheirSeparators) {
  Credential c = Cred(5);
  EXPECT_EQ(VersionKey(c), "5:" + base::Sha256Hex(std::string("ak\0sk\0\0", 7)));
  EXPECT_EQ(VersionKey(Cred(5, "sk", "t")), "5:" + base::Sha256Hex(std::string("ak\0sk\0t\0", 8)));
  EXPECT_EQ(VersionKey(c).find("sk"), std::string::npos);
  EXPECT_EQ(EndpointKey(c), std::string("https://zorb.example\0r1", 23));

  // Fields that move between neighbours must not give the same key.
  Credential shifted = c;
  shifted.AccessKeyID = "aks";
  shifted.SecretAccessKey = "k";
  const std::pair<const char*, Credential> others[] = {
      {"other secret", Cred(5, "sk2")},
      {"with a token", Cred(5, "sk", "tok")},
      {"other generation", Cred(6)},
      {"bytes shifted between fields", shifted},
  };
  for (const auto& [name, o] : others) EXPECT_NE(VersionKey(o), VersionKey(c)) << name;

  Credential r2 = c, e2 = c, b2 = c;
  r2.Region = "r2";
  e2.Endpoint = "https://other.example";
  b2.Bucket = "other-bucket";
  b2.VolumeID = 9;
  EXPECT_NE(EndpointKey(r2), EndpointKey(c));
  EXPECT_NE(EndpointKey(e2), EndpointKey(c));
  EXPECT_EQ(EndpointKey(b2), EndpointKey(c));
  EXPECT_EQ(VersionKey(b2), VersionKey(c));
}

TEST(ClientPoolTest, OneCredentialOneClient) {
  CountingFactory f;
  ClientPool<FakeClient> pool(f.Get());
  auto a = pool.Acquire(Cred(1));
  Credential other_volume = Cred(1);
  other_volume.Bucket = "b2";
  other_volume.VolumeID = 3;
  auto b = pool.Acquire(other_volume);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->client, b->client);
  a->release();
  b->release();
  EXPECT_FALSE(a->client->closed());
  EXPECT_EQ(f.built.load(), 1);
  EXPECT_EQ(pool.OpenClients(), 1u);
}

TEST(ClientPoolTest, NewerGenerationRetiresTheHeldClientAtItsRelease) {
  CountingFactory f;
  ClientPool<FakeClient> pool(f.Get());
  auto held5 = pool.Acquire(Cred(5));
  ASSERT_TRUE(held5.ok());
  auto call6 = pool.Acquire(Cred(6, "sk6"));
  ASSERT_TRUE(call6.ok());
  EXPECT_NE(call6->client, held5->client);
  call6->release();
  EXPECT_FALSE(held5->client->closed()) << "closed while a call holds it";
  held5->release();
  EXPECT_EQ(held5->client->closes.load(), 1);
  EXPECT_FALSE(call6->client->closed()) << "the current client stays open";

  // Generation 4 is served with a client of its own that never becomes current.
  auto call4 = pool.Acquire(Cred(4, "sk4"));
  ASSERT_TRUE(call4.ok());
  EXPECT_NE(call4->client, call6->client);
  auto again6 = pool.Acquire(Cred(6, "sk6"));
  ASSERT_TRUE(again6.ok());
  EXPECT_EQ(again6->client, call6->client);
  again6->release();
  EXPECT_FALSE(call4->client->closed());
  call4->release();
  EXPECT_EQ(call4->client->closes.load(), 1);
  EXPECT_FALSE(call6->client->closed());
  EXPECT_EQ(pool.OpenClients(), 1u);
  EXPECT_EQ(f.built.load(), 3);
}

TEST(ClientPoolTest, SameGenerationOtherSecretOrTokenTakesOver) {
  for (Credential next : {Cred(2, "sk-rotated"), Cred(2, "sk", "tok")}) {
    CountingFactory f;
    ClientPool<FakeClient> pool(f.Get());
    auto first = pool.Acquire(Cred(2));
    ASSERT_TRUE(first.ok());
    first->release();
    auto second = pool.Acquire(next);
    ASSERT_TRUE(second.ok());
    EXPECT_NE(second->client, first->client);
    EXPECT_TRUE(first->client->closed()) << "the idle former current is retired at once";
    second->release();
    EXPECT_FALSE(second->client->closed());
    EXPECT_EQ(pool.OpenClients(), 1u);
  }
}

TEST(ClientPoolTest, RegionsAndEndpointsAreSeparate) {
  CountingFactory f;
  ClientPool<FakeClient> pool(f.Get());
  Credential r2 = Cred(1), e2 = Cred(1);
  r2.Region = "r2";
  e2.Endpoint = "https://other.example";
  std::vector<ClientPool<FakeClient>::Lease> leases;
  for (const Credential& c : {Cred(1), r2, e2}) {
    auto l = pool.Acquire(c);
    ASSERT_TRUE(l.ok());
    leases.push_back(*l);
  }
  EXPECT_EQ(pool.Endpoints(), 3u);
  EXPECT_EQ(pool.OpenClients(), 3u);
  for (auto& l : leases) l.release();
  for (auto& l : leases) EXPECT_FALSE(l.client->closed()) << "each is its endpoint's current client";
}

TEST(ClientPoolTest, FactoryErrorLeavesNothingBehind) {
  CountingFactory f;
  f.fail = base::NewError("zorb: missing Region option");
  ClientPool<FakeClient> pool(f.Get());
  auto r = pool.Acquire(Cred(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), f.fail);
  EXPECT_EQ(pool.OpenClients(), 0u);
  f.fail = {};
  auto ok = pool.Acquire(Cred(1));
  ASSERT_TRUE(ok.ok());
  ok->release();
  EXPECT_FALSE(ok->client->closed()) << "the first client built becomes current";
}

TEST(ClientPoolTest, ReleasingTwiceCountsOnce) {
  CountingFactory f;
  ClientPool<FakeClient> pool(f.Get());
  auto a = pool.Acquire(Cred(1));
  auto b = pool.Acquire(Cred(1));
  ASSERT_TRUE(a.ok() && b.ok());
  auto newer = pool.Acquire(Cred(2, "sk2"));
  ASSERT_TRUE(newer.ok());
  newer->release();
  a->release();
  a->release();
  EXPECT_FALSE(a->client->closed()) << "b still holds it";
  b->release();
  EXPECT_TRUE(a->client->closed());
  b->release();
  EXPECT_EQ(a->client->closes.load(), 1);
}

TEST(ClientPoolTest, ConcurrentCallsAcrossRotationsNeverUseAClosedClient) {
  CountingFactory f;
  ClientPool<FakeClient> pool(f.Get());
  std::atomic<uint64_t> generation{1};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Every fourth thread rotates the credential now and then; the
        // others use whatever generation is current, some an older one.
        uint64_t g = generation.load();
        if (t % 4 == 0 && i % 25 == 0) g = generation.fetch_add(1) + 1;
        if (t % 4 == 1 && g > 1) --g;
        auto lease = pool.Acquire(Cred(g, "sk" + std::to_string(g)));
        if (!lease.ok()) {
          failures.fetch_add(1);
          continue;
        }
        lease->client->Use();
        std::this_thread::yield();
        lease->client->Use();
        lease->release();
        lease->release();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  int used_after_close = 0, closed_twice = 0;
  for (auto& c : f.all) {
    used_after_close += c->used_after_close.load();
    closed_twice += c->closes.load() > 1;
  }
  EXPECT_GT(f.all.size(), 10u) << "the credential rotated";
  EXPECT_EQ(used_after_close, 0);
  EXPECT_EQ(closed_twice, 0);
  EXPECT_EQ(pool.OpenClients(), 1u) << "only the current client survives idle";
}

}  // namespace
}  // namespace orveldrive::transport
