#include "orvel-daemon/cmd/orvel-daemon/internal/hostservice/hostservice.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "orvel-daemon/internal/deploy/supervisor/recording_runner_testing.h"

namespace orveldaemon::hostservice {
namespace {

namespace fs = std::filesystem;
using supervisor::RecordingRunner;

const std::string kUsage = "usage: orvel-daemon service <install|restart|uninstall>\n";

class ServiceCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hostservice_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    env_.home = home_;
    runner_ = std::make_shared<RecordingRunner>();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  struct Outcome {
    int status;
    std::string out, err;
  };
  // Runs the command on the launchd back end (or systemd's) with the
  // recording runner and the given user id.
  Outcome Run(std::vector<std::string> args, bool systemd = false, std::string uid = "501") {
    base::MemoryWriter out, err;
    int status = hostservice::Run(args, out, err, env_, [&](const supervisor::Service& s, supervisor::Options o) {
      ++factory_calls_;
      last_ = s;
      EXPECT_EQ(o.home_dir, home_);
      o.runner = runner_;
      o.uid = uid;
      return systemd ? supervisor::NewSystemdUser(s, o) : supervisor::NewLaunchd(s, o);
    });
    return {status, out.Text(), err.Text()};
  }
  std::string Plist() const { return home_ + "/Library/LaunchAgents/ai.orvel.daemon.plist"; }
  bool NothingWritten() const { return fs::is_empty(home_); }

  std::string home_;
  config::MapEnvironment env_;
  std::shared_ptr<RecordingRunner> runner_;
  int factory_calls_ = 0;
  supervisor::Service last_;
};

TEST_F(ServiceCommandTest, UsageAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 2, "", kUsage},
      {{"install", "restart"}, 2, "", kUsage},
      {{"--help"}, 0, kUsage, ""},
      {{"-h"}, 0, kUsage, ""},
      {{"help"}, 0, kUsage, ""},
      {{"start"}, 2, "", "orvel-daemon service: unknown command \"start\"\n" + kUsage},
      {{"install"}, 2, "", "orvel-daemon service install: ORVEL_DAEMON_PRIVATE_CODE is not set\n"},
  };
  for (const Case& c : cases) {
    Outcome o = Run(c.args);
    EXPECT_EQ(o.status, c.status) << c.args.size();
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
  ASSERT_TRUE(env_.Set("ORVEL_DAEMON_PRIVATE_CODE", "").ok());
  Outcome o = Run({"install"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "orvel-daemon service install: ORVEL_DAEMON_PRIVATE_CODE is not set\n");
  EXPECT_EQ(factory_calls_, 0);
  EXPECT_TRUE(NothingWritten());
  EXPECT_TRUE(runner_->Calls().empty());

  // Restart before any install.
  o = Run({"restart"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "orvel-daemon service restart: supervisor: launchd definition " + Plist() +
                       " does not exist, so the job cannot be restarted from it\n");

  // The home directory cannot be found.
  env_.home = "";
  env_.home_error = base::NewError("no home");
  o = Run({"uninstall"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "orvel-daemon service uninstall: resolve home directory: no home\n");
}

TEST_F(ServiceCommandTest, HostRefusalsExitTwoAndShowNoValue) {
  ASSERT_TRUE(env_.Set("ORVEL_DAEMON_PRIVATE_CODE", "pc-secret-1").ok());
  ASSERT_TRUE(env_.Set("ORVEL_API_TOKEN", "tok-secret-2").ok());
  struct Case {
    bool systemd;
    std::string uid;
    std::string err;
  } cases[] = {
      {false, "0",
       "orvel-daemon service install: supervisor: unsupported host: a launchd agent needs a GUI login session, "
       "which root (uid 0) does not have\n"},
      {true, "0",
       "orvel-daemon service install: supervisor: unsupported host: the daemon must not run as root (uid 0)\n"},
  };
  for (const Case& c : cases) {
    Outcome o = Run({"install"}, c.systemd, c.uid);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, c.err);
  }
  ASSERT_TRUE(env_.Set("HTTPS_PROXY", "http://u:pw-secret-3@p\n").ok());
  Outcome o = Run({"install"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err,
            "orvel-daemon service install: supervisor: invalid service: environment value for HTTPS_PROXY contains a "
            "control character\n");
  EXPECT_TRUE(NothingWritten());
  EXPECT_TRUE(runner_->Calls().empty());
}

TEST_F(ServiceCommandTest, InstallCapturesTheSetNamesThenRestarts) {
  std::map<std::string, std::string> want = {{"HOME", home_}};
  for (std::string_view name : kCapturedNames) {
    std::string v = "v-" + std::string(name) + "-secret";
    if (name == "HTTP_PROXY") v = "";  // set but empty: captured as empty
    if (name == "SSL_CERT_DIR") continue;  // unset: not captured
    ASSERT_TRUE(env_.Set(name, v).ok());
    want[std::string(name)] = v;
  }
  ASSERT_TRUE(env_.Set("UNRELATED", "x").ok());
  // By the first launchctl call, definition and log file are there, private.
  std::vector<std::string> modes;
  runner_->on_call = [&](const std::vector<std::string>&) {
    for (const std::string& p : {Plist(), home_ + "/.orvel/daemon/daemon.log"}) {
      struct stat st {};
      modes.push_back(::stat(p.c_str(), &st) == 0 ? fmt::format("{:o}", st.st_mode & 07777) : "missing");
    }
  };
  Outcome o = Run({"install"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "orvel-daemon service install: success\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(last_.env, want);
  ASSERT_GE(modes.size(), 2u);
  EXPECT_EQ(modes[0], "600");
  EXPECT_EQ(modes[1], "600");
  runner_->on_call = nullptr;
  EXPECT_EQ(last_.program, home_ + "/.orvel/daemon/bin/orvel-daemon");
  EXPECT_EQ(last_.log_file, home_ + "/.orvel/daemon/daemon.log");
  EXPECT_TRUE(last_.args.empty());
  EXPECT_TRUE(last_.working_dir.empty());
  const std::string lc = "/bin/launchctl ";
  EXPECT_EQ(runner_->Calls(), (std::vector<std::string>{lc + "bootout gui/501/ai.orvel.daemon",
                                                        lc + "bootstrap gui/501 " + Plist()}));
  std::ifstream in(Plist());
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("<key>HTTP_PROXY</key>\n    <string></string>\n"), std::string::npos);

  // Restart and uninstall take nothing from the environment.
  o = Run({"restart"});
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(last_.env.empty());
  o = Run({"uninstall"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "orvel-daemon service uninstall: success\n");
  EXPECT_FALSE(fs::exists(Plist()));

  // The systemd form: the unit in XDG_CONFIG_HOME, the values beside it.
  ASSERT_TRUE(env_.Set("XDG_CONFIG_HOME", home_ + "/cfg").ok());
  o = Run({"install"}, true);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(fs::exists(home_ + "/cfg/systemd/user/ai.orvel.daemon.service"));
  EXPECT_TRUE(fs::exists(home_ + "/.orvel/daemon/service/ai.orvel.daemon.env"));
}

}  // namespace
}  // namespace orveldaemon::hostservice
