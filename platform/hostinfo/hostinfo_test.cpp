/*
 * Checks os-release parsing on fixed text, the real host through Read, and failure recording
 * through substituted sources. The table of cases swaps single sources for ones that return
 * nothing, which shows that a failure touches only its own facts.
 */
#include "platform/hostinfo/hostinfo.h"

#include <sys/utsname.h>

#include <gtest/gtest.h>

namespace platform::hostinfo {
namespace {

TEST(HostInfoTest, ParseOSRelease) {
  Facts f = ParseOSRelease("# comment\nNAME=\"Debian GNU/Linux\"\nVERSION_ID='12'\nID=debian\n");
  EXPECT_EQ(f.os_name, "Debian GNU/Linux");
  EXPECT_EQ(f.os_version, "12");
  f = ParseOSRelease("NAME=Plain\n");
  EXPECT_EQ(f.os_name, "Plain");
  // ParseOSRelease starts from fresh Facts, so the version from the first text does not carry
  // over.
  EXPECT_EQ(f.os_version, "");
}

TEST(HostInfoTest, ReadsThisHost) {
  Facts f = Read();
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(f.kernel_version, u.release);
  EXPECT_FALSE(f.hostname.empty());
}

// Each fact fails on its own: the others keep their values, and a failure
// is recorded once, in order.
TEST(HostInfoTest, FailuresAreRecordedPerFact) {
  // The returned lambda holds its own copy of the text, so it stays valid after the call that
  // built it.
  auto some = [](std::string v) { return [v] { return std::optional<std::string>(v); }; };
  auto none = [] { return std::optional<std::string>(); };
  struct Case {
    const char* name;
    Sources sources;
    std::vector<std::string> failures;
    // Initialised in the member order of Facts: kernel, system name, version, host name, failures.
    // The failures inside want are not compared; the separate list above is.
    Facts want;
  };
  const std::string release = "NAME=Debian\nVERSION_ID=12\n";
  // The expected failures follow the order in which Read asks: host name, system name, version,
  // kernel. The last case passes nullptr for the kernel source, covering an empty function beside
  // sources that return nullopt.
  std::vector<Case> cases = {
      {"all read", {some("h1"), some(release), some("6.1.0")}, {}, {"6.1.0", "Debian", "12", "h1", {}}},
      {"kernel release unreadable", {some("h1"), some(release), none}, {"kernel_version"},
       {"", "Debian", "12", "h1", {}}},
      {"no os-release", {some("h1"), none, some("6.1.0")}, {"os_name", "os_version"},
       {"6.1.0", "", "", "h1", {}}},
      {"os-release without version", {some("h1"), some("NAME=Arch\n"), some("6.1.0")}, {"os_version"},
       {"6.1.0", "Arch", "", "h1", {}}},
      {"nothing", {none, none, nullptr}, {"hostname", "os_name", "os_version", "kernel_version"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Facts f = Read(c.sources);
    EXPECT_EQ(f.failures, c.failures);
    EXPECT_EQ(f.kernel_version, c.want.kernel_version);
    EXPECT_EQ(f.os_name, c.want.os_name);
    EXPECT_EQ(f.os_version, c.want.os_version);
    EXPECT_EQ(f.hostname, c.want.hostname);
    for (const std::string& field : c.failures) EXPECT_TRUE(f.Failed(field));
  }
  Facts f;
  f.Fail(kHostname);
  f.Fail(kHostname);
  EXPECT_EQ(f.failures.size(), 1u);
}

}  // namespace
}  // namespace platform::hostinfo
