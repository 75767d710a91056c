#include "orvel-daemon/cmd/orvel-daemon/internal/run/shell.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "orvel-daemon/internal/sandboxruntime/test_util.h"

namespace orveldaemon::run {
namespace {

using shellenv::Shell;

TEST(OnceShellResolverTest, DetectsOnceAndFixedAnswerHolds) {
  std::atomic<int> detections{0};
  OnceShellResolver r([&] {
    ++detections;
    return base::Result<Shell>(Shell{"bash", "/bin/bash"});
  });
  std::vector<std::thread> threads;
  std::atomic<int> bash{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto s = r.Resolve();
      if (s.ok() && s.value() == Shell{"bash", "/bin/bash"}) ++bash;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(detections.load(), 1);
  EXPECT_EQ(bash.load(), 8);

  r.FixFromProbe(shellenv::Snapshot{.shell = {"zsh", "/bin/zsh"}, .err = base::NewError("probe failed")});
  EXPECT_EQ(r.Resolve().value(), (Shell{"zsh", "/bin/zsh"}));
  EXPECT_EQ(detections.load(), 1);
}

TEST(OnceShellResolverTest, FixFromProbeErrors) {
  OnceShellResolver r([] { return base::Result<Shell>(Shell{"sh", "/bin/sh"}); });
  r.FixFromProbe(shellenv::Snapshot{.shell_err = base::NewError("a"), .err = base::NewError("b")});
  auto joined = r.Resolve();
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error().text(), "a\nb");
  r.FixFromProbe(shellenv::Snapshot{});
  auto none = r.Resolve();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), shellenv::ErrUnavailable);
}

TEST(SessionUpdaterTest, ChangedEntriesInOrder) {
  struct Recorder final : shellexec::EnvProvider, shellexec::EnvUpdater {
    base::Result<std::vector<std::string>> Environ(const base::Context&, const Shell&, const std::string&,
                                                   const std::vector<std::string>&, base::Time) override {
      return std::vector<std::string>{};
    }
    void UpdateCachedEnv(const std::vector<std::string>& env) override { calls.push_back(env); }
    std::vector<std::vector<std::string>> calls;
  };
  auto recorder = std::make_shared<Recorder>();
  auto executor = std::make_shared<shellexec::SandboxExecutor>(shellexec::SandboxExecutor::Config{
      .shell_resolver = nullptr, .env_provider = recorder, .default_writable_roots = nullptr});
  config::MapEnvironment env({{"ORVEL_API_TOKEN", "t0"}, {"ORVEL_ACCOUNT_ID", "a0"}});
  auto store = CredentialStore::FromEnvironment(env);
  EXPECT_EQ(store->Token(), "t0");
  int signals = 0;
  auto update = NewSessionUpdater(store, executor, [&] {
    ++signals;
    EXPECT_FALSE(recorder->calls.empty());  // the executor hears first
  });
  ASSERT_FALSE(update({.token = "t1", .account_id = "a1"}));
  ASSERT_FALSE(update({.account_id = "a2"}));
  ASSERT_FALSE(update({}));
  EXPECT_EQ(recorder->calls, (std::vector<std::vector<std::string>>{
                                 {"ORVEL_API_TOKEN=t1", "ORVEL_ACCOUNT_ID=a1"}, {"ORVEL_ACCOUNT_ID=a2"}, {}}));
  EXPECT_EQ(store->Token(), "t1");
  EXPECT_EQ(store->AccountID(), "a2");
  EXPECT_EQ(signals, 3);
  EXPECT_EQ(SessionEntries(*store), (std::vector<std::string>{"ORVEL_API_TOKEN=t1", "ORVEL_ACCOUNT_ID=a2"}));
  // The process environment is left alone once the store exists.
  EXPECT_EQ(env.Get("ORVEL_API_TOKEN"), "t0");

  // A NUL in either value: refused whole, nothing stored, nobody told.
  for (control::SessionUpdate bad : {control::SessionUpdate{.token = std::string("x\0y", 3), .account_id = "a3"},
                                     control::SessionUpdate{.token = "t3", .account_id = std::string("\0", 1)}}) {
    base::Error err = update(bad);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "session value contains NUL");
  }
  EXPECT_EQ(store->Token(), "t1");
  EXPECT_EQ(store->AccountID(), "a2");
  EXPECT_EQ(recorder->calls.size(), 3u);
  EXPECT_EQ(signals, 3);
}

// Two updates before the loop waits leave one wake-up; the wait after it
// times out.
TEST(SessionUpdaterTest, UpdatesCoalesceIntoOneSignal) {
  auto store = std::make_shared<CredentialStore>();
  base::WakeSignal signal;
  auto update = NewSessionUpdater(store, nullptr, [&] { signal.Notify(); });
  ASSERT_FALSE(update({.token = "a"}));
  ASSERT_FALSE(update({.account_id = "b"}));
  EXPECT_TRUE(signal.TryTake());
  EXPECT_FALSE(signal.TryTake());
  EXPECT_EQ(store->Token(), "a");
  EXPECT_EQ(store->AccountID(), "b");
}

// Readers on other threads see the token and the account id of one update
// together, never a mix (run under ThreadSanitizer too).
TEST(CredentialStoreTest, ConcurrentUpdatesStayPaired) {
  auto store = std::make_shared<CredentialStore>(CredentialStore::Values{"t0", "a0"});
  auto update = NewSessionUpdater(store, nullptr, nullptr);
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::thread reader([&] {
    while (!done.load()) {
      CredentialStore::Values v = store->Get();
      if (v.token.substr(1) != v.account_id.substr(1)) ++mixed;
    }
  });
  for (int i = 1; i <= 2000; ++i) {
    ASSERT_FALSE(update({.token = "t" + std::to_string(i), .account_id = "a" + std::to_string(i)}));
  }
  done = true;
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(store->Token(), "t2000");
}

TEST(SessionEntriesTest, ReplacePresentKeepsOthers) {
  EXPECT_EQ(ReplacePresent({"PATH=/bin", "ORVEL_API_TOKEN=old", "ORVEL_API_TOKEN_X=keep"},
                           {"ORVEL_API_TOKEN=new", "ORVEL_ACCOUNT_ID=acc"}),
            (std::vector<std::string>{"PATH=/bin", "ORVEL_API_TOKEN=new", "ORVEL_API_TOKEN_X=keep"}));
}

class StaticSource final : public shellexec::MonitorSource {
 public:
  std::vector<std::string> CurrentEnv() override { return {"PATH=/usr/bin:/bin", "ORVEL_API_TOKEN=from-shell"}; }
};

// The composition end to end: the session entries win over the login
// shell's, a session update reaches the next command, and the default
// workspace is created under HOME.
TEST(ShellCompositionTest, SessionReachesCommands) {
  SKIP_WITHOUT_SANDBOX();
  sandboxruntime::testutil::Tree t;
  sandboxruntime::testutil::ScopedEnv home("HOME", t.root() + "/home");
  auto resolver = std::make_shared<OnceShellResolver>([] { return base::Result<Shell>(Shell{"sh", "/bin/sh"}); });
  auto comp = NewShellEnvironmentComposition(resolver, std::make_shared<StaticSource>(),
                                             {"ORVEL_API_TOKEN=tok-1", "ORVEL_ACCOUNT_ID="});
  EXPECT_EQ(comp.host_env(), (std::vector<std::string>{"PATH=/usr/bin:/bin", "ORVEL_API_TOKEN=from-shell"}));
  auto store = std::make_shared<CredentialStore>(CredentialStore::Values{"tok-1", ""});
  auto update = NewSessionUpdater(store, comp.executor, nullptr);

  shellexec::ExecRequest req;
  req.command = "echo \"$ORVEL_API_TOKEN/${ORVEL_ACCOUNT_ID-unset}\"";
  req.cwd = t.root();
  auto first = comp.executor->Exec(base::Context::Background(), req);
  EXPECT_EQ(first.exit_code, "0") << first.system_error << first.diagnostic.text();
  EXPECT_EQ(first.stdout_text, "tok-1/\n");
  EXPECT_TRUE(std::filesystem::is_directory(t.root() + "/home/Orvel"));

  ASSERT_FALSE(update({.token = "tok-2"}));
  auto second = comp.executor->Exec(base::Context::Background(), req);
  EXPECT_EQ(second.stdout_text, "tok-2/\n");
}

}  // namespace
}  // namespace orveldaemon::run
