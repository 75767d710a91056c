#include "orvel-daemon/cmd/orvel-daemon/internal/hostinfo/hostinfo.h"

#include <gtest/gtest.h>

#include "testing/daemon_logs/daemon_logs.h"

namespace orveldaemon::hostinfo {
namespace {

namespace hi = platform::hostinfo;
using shellenv::Shell;

hi::Facts FullHost() { return hi::Facts{"23.1.0", "macOS", "14.2", "mac-1", {}}; }

std::function<base::Result<Shell>()> ShellOf(Shell s) {
  return [s] { return base::Result<Shell>(s); };
}

std::vector<std::string> Results(const std::vector<Observation>& obs) {
  std::vector<std::string> out;
  for (const auto& o : obs) out.push_back(o.result);
  return out;
}

// The record and the eight logged rows for the cases of the collection.
TEST(HostInfoCollectTest, RecordAndObservations) {
  hi::Facts no_kernel = FullHost();
  no_kernel.kernel_version.clear();
  no_kernel.Fail(hi::kKernelVersion);
  struct Case {
    const char* name;
    Inputs in;
    hi::Facts host;
    std::vector<std::string> rows;  // in the fixed field order
  };
  std::vector<Case> cases = {
      {"everything", {"desktop", "/Users/u/.orvel", "darwin", ShellOf({"zsh", "/bin/zsh"}), std::string("/Users/u")},
       FullHost(), {"present", "present", "present", "present", "present", "present", "present", "present"}},
      {"no orvel dir, no environment type", {"", "", "darwin", ShellOf({"zsh", "/bin/zsh"}), std::string("/Users/u")},
       FullHost(), {"absent", "present", "present", "present", "present", "present", "absent", "present"}},
      {"kernel release unreadable", {"desktop", "/o", "darwin", ShellOf({"zsh", "/bin/zsh"}), std::string("/Users/u")},
       no_kernel, {"present", "present", "present", "present", "failure", "present", "present", "present"}},
      {"rejected shell", {"desktop", "/o", "darwin", ShellOf({"fish", "/usr/bin/fish"}), std::string("/Users/u")},
       FullHost(), {"present", "present", "present", "present", "present", "present", "present", "absent"}},
      {"shell path not matching its type", {"desktop", "/o", "darwin", ShellOf({"zsh", "/bin/bash"}),
                                             std::string("/Users/u")},
       FullHost(), {"present", "present", "present", "present", "present", "present", "present", "absent"}},
      {"no shell, no home", {"desktop", "/o", "darwin", [] { return base::Result<Shell>(shellenv::ErrUnavailable); },
                             base::Result<std::string>(base::NewError("no home"))},
       FullHost(), {"present", "present", "present", "present", "present", "failure", "present", "failure"}},
      {"invalid environment type", {"not valid!", "/o", "darwin", ShellOf({"sh", "/bin/sh"}), std::string("/h")},
       FullHost(), {"absent", "present", "present", "present", "present", "present", "present", "present"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_logs::Capture logs;
    auto info = CollectFromHost(c.in, c.host);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->schema_version, 1);
    EXPECT_EQ(info->kernel_version, c.host.kernel_version);
    EXPECT_EQ(info->hostname, "mac-1");
    auto lines = logs.With("daemon system info collection");
    ASSERT_EQ(lines.size(), 8u);
    std::vector<std::string> fields, results;
    for (const auto& l : lines) {
      EXPECT_EQ(l.level, "info");
      EXPECT_EQ(l.fields["platform"], "darwin");
      fields.push_back(l.fields["field"]);
      results.push_back(l.fields["result"]);
    }
    EXPECT_EQ(fields, (std::vector<std::string>{"environment_type", "hostname", "os_name", "os_version",
                                                "kernel_version", "home_dir", "orvel_dir", "shell"}));
    EXPECT_EQ(results, c.rows);
    // What is absent is left out of the hello's record.
    auto j = daemonprotocol::ToJSON(*info);
    EXPECT_EQ(j.contains("orvelDir"), c.rows[6] == "present");
    EXPECT_EQ(j.contains("environmentType"), c.rows[0] == "present");
    EXPECT_EQ(j.contains("shell"), c.rows[7] == "present");
  }
}

// A host that yields nothing normalises to no record; every row not a
// failure is then "absent".
TEST(HostInfoCollectTest, NothingLeftIsNoRecord) {
  hi::Facts host;
  for (auto f : {hi::kHostname, hi::kOSName, hi::kOSVersion, hi::kKernelVersion}) host.Fail(f);
  daemon_logs::Capture logs;
  auto info = CollectFromHost({"", "", "darwin", nullptr, std::string()}, host);
  EXPECT_FALSE(info.has_value());
  EXPECT_EQ(Results(Observations(host, info, false, false)),
            (std::vector<std::string>{"absent", "failure", "failure", "failure", "failure", "absent", "absent",
                                      "absent"}));
  EXPECT_EQ(logs.With("daemon system info collection").size(), 8u);
}

TEST(HostInfoCollectTest, ThisHost) {
  daemon_logs::Capture logs;
  auto info = Collect({"desktop", "/o", "darwin", ShellOf({"bash", "/bin/bash"}), std::string("/home/u")});
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->hostname.empty());
  EXPECT_FALSE(info->kernel_version.empty());
  ASSERT_TRUE(info->shell.has_value());
  EXPECT_EQ(info->shell->path, "/bin/bash");
}

}  // namespace
}  // namespace orveldaemon::hostinfo
