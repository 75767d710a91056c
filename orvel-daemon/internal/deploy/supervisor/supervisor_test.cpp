#include "orvel-daemon/internal/deploy/supervisor/supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "orvel-daemon/internal/deploy/supervisor/internal.h"
#include "orvel-daemon/internal/deploy/supervisor/recording_runner_testing.h"

namespace orveldaemon::deploy::supervisor {
namespace {

namespace fs = std::filesystem;
using Outcome = RecordingRunner::Outcome;

const base::Context& Ctx() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Names of the entries below dir, relative, sorted.
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(dir, ec)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/supervisor_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    runner_ = std::make_shared<RecordingRunner>();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  Service Daemon() const {
    Service s;
    s.name = "ai.orvel.daemon";
    s.description = "Orvel daemon";
    s.program = home_ + "/.orvel/daemon/bin/orvel-daemon";
    s.log_file = home_ + "/.orvel/daemon/daemon.log";
    s.env = {{"HOME", home_}, {"ORVEL_DAEMON_PRIVATE_CODE", "pc-123"}};
    return s;
  }
  Options Opts() const {
    Options o;
    o.runner = runner_;
    o.home_dir = home_;
    o.uid = "501";
    return o;
  }
  std::unique_ptr<Supervisor> Launchd(const Service& s) {
    auto sup = NewLaunchd(s, Opts());
    EXPECT_TRUE(sup.ok()) << sup.error().text();
    return sup.ok() ? std::move(*sup) : nullptr;
  }
  std::string Plist() const { return home_ + "/Library/LaunchAgents/ai.orvel.daemon.plist"; }

  std::string home_;
  std::shared_ptr<RecordingRunner> runner_;
};

TEST_F(SupervisorTest, InvalidServicesAndHostsTouchNothing) {
  struct Case {
    const char* what;
    std::function<void(Service&, Options&)> change;
    std::string launchd_error;  // "" : the same as systemd's
    std::string systemd_error;
    bool unsupported = false;
  } cases[] = {
      {"empty name", [](Service& s, Options&) { s.name = ""; }, "", "supervisor: invalid service: name is empty"},
      {"name with a slash", [](Service& s, Options&) { s.name = "a/b"; }, "",
       "supervisor: invalid service: name \"a/b\" may only contain ASCII letters, digits, '.', '_' and '-'"},
      {"name with a leading dot", [](Service& s, Options&) { s.name = ".a"; }, "",
       "supervisor: invalid service: name \".a\" may not start with '.' or '-'"},
      {"name with a leading dash", [](Service& s, Options&) { s.name = "-a"; }, "",
       "supervisor: invalid service: name \"-a\" may not start with '.' or '-'"},
      {"empty program", [](Service& s, Options&) { s.program = ""; }, "", "supervisor: invalid service: program is empty"},
      {"relative program", [](Service& s, Options&) { s.program = "bin/d"; }, "",
       "supervisor: invalid service: program \"bin/d\" is not an absolute path"},
      {"relative working directory", [](Service& s, Options&) { s.working_dir = "w"; }, "",
       "supervisor: invalid service: working directory \"w\" is not an absolute path"},
      {"relative log file", [](Service& s, Options&) { s.log_file = "d.log"; }, "",
       "supervisor: invalid service: log file \"d.log\" is not an absolute path"},
      {"tab in the description", [](Service& s, Options&) { s.description = "a\tb"; }, "",
       "supervisor: invalid service: description contains a control character"},
      {"DEL in an argument", [](Service& s, Options&) { s.args = {"ok", "a\x7f"}; }, "",
       "supervisor: invalid service: argument 1 contains a control character"},
      {"bad environment name", [](Service& s, Options&) { s.env["1X"] = "v"; }, "",
       "supervisor: invalid service: environment name \"1X\" is not a POSIX environment name"},
      {"empty environment name", [](Service& s, Options&) { s.env[""] = "v"; }, "",
       "supervisor: invalid service: environment name \"\" is not a POSIX environment name"},
      {"line feed in a value", [](Service& s, Options&) { s.env["ORVEL_API_TOKEN"] = "tok\nsecret"; }, "",
       "supervisor: invalid service: environment value for ORVEL_API_TOKEN contains a control character"},
      {"trailing backslash", [](Service& s, Options&) { s.env["PATH"] = "/bin\\"; }, "",
       "supervisor: invalid service: environment value for PATH ends with a backslash"},
      {"invalid UTF-8", [](Service& s, Options&) { s.env["PATH"] = "/b\xffin"; }, "",
       "supervisor: invalid service: environment value for PATH is not valid UTF-8"},
      {"uid not decimal", [](Service&, Options& o) { o.uid = "50x"; }, "",
       "supervisor: unsupported host: uid \"50x\" is not a decimal user id", true},
      {"uid 0", [](Service&, Options& o) { o.uid = "0"; },
       "supervisor: unsupported host: a launchd agent needs a GUI login session, which root (uid 0) does not have",
       "supervisor: unsupported host: the daemon must not run as root (uid 0)", true},
      {"uid 00", [](Service&, Options& o) { o.uid = "00"; },
       "supervisor: unsupported host: a launchd agent needs a GUI login session, which root (uid 0) does not have",
       "supervisor: unsupported host: the daemon must not run as root (uid 0)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Service s = Daemon();
    Options o = Opts();
    c.change(s, o);
    auto l = NewLaunchd(s, o);
    auto d = NewSystemdUser(s, o);
    ASSERT_FALSE(l.ok());
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(l.error().text(), c.launchd_error.empty() ? c.systemd_error : c.launchd_error);
    EXPECT_EQ(d.error().text(), c.systemd_error);
    const base::Error& sentinel = c.unsupported ? ErrUnsupported : ErrInvalidService;
    EXPECT_TRUE(base::Is(l.error(), sentinel));
    EXPECT_TRUE(base::Is(d.error(), sentinel));
    EXPECT_EQ(l.error().text().find("secret"), std::string::npos);
  }
  EXPECT_TRUE(Tree(home_).empty());
  EXPECT_TRUE(runner_->Calls().empty());

  // Accepted absolute forms and a valid description.
  Service s = Daemon();
  for (std::string p : {"/x", "\\\\srv\\x", "C:/x", "c:\\x"}) {
    s.working_dir = p;
    EXPECT_TRUE(Validate(s).ok()) << p;
  }
}

TEST_F(SupervisorTest, LaunchdDefinitionIsTheGoldenPlistAndReadsBack) {
  Service s = Daemon();
  s.args = {"run", "--flag=a b"};
  s.working_dir = home_ + "/w";
  s.env = {{"HOME", home_},
           {"ORVEL_API_TOKEN", "a&b<c>d\"e'f"},
           {"HTTP_PROXY", ""},
           {"ORVEL_DAEMON_ENV", "prod-é-日本"}};
  auto sup = Launchd(s);
  ASSERT_TRUE(sup);
  EXPECT_EQ(sup->GetKind(), "launchd");
  const std::string golden =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>ai.orvel.daemon</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n"
      "    <string>" + s.program + "</string>\n"
      "    <string>run</string>\n"
      "    <string>--flag=a b</string>\n"
      "  </array>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "  <key>KeepAlive</key>\n"
      "  <true/>\n"
      "  <key>WorkingDirectory</key>\n"
      "  <string>" + s.working_dir + "</string>\n"
      "  <key>StandardOutPath</key>\n"
      "  <string>" + s.log_file + "</string>\n"
      "  <key>StandardErrorPath</key>\n"
      "  <string>" + s.log_file + "</string>\n"
      "  <key>EnvironmentVariables</key>\n"
      "  <dict>\n"
      "    <key>HOME</key>\n"
      "    <string>" + home_ + "</string>\n"
      "    <key>HTTP_PROXY</key>\n"
      "    <string></string>\n"
      "    <key>ORVEL_API_TOKEN</key>\n"
      "    <string>a&amp;b&lt;c&gt;d&#34;e&#39;f</string>\n"
      "    <key>ORVEL_DAEMON_ENV</key>\n"
      "    <string>prod-é-日本</string>\n"
      "  </dict>\n"
      "</dict>\n"
      "</plist>\n";
  EXPECT_EQ(sup->Definition(), golden);

  // Install writes the definition and the log file, both 0600, and calls no tool.
  ASSERT_TRUE(sup->Install(Ctx()).ok());
  EXPECT_TRUE(runner_->Calls().empty());
  EXPECT_EQ(Read(Plist()), golden);
  EXPECT_EQ(ModeOf(Plist()), 0600u);
  EXPECT_EQ(ModeOf(s.log_file), 0600u);
  EXPECT_EQ(ModeOf(home_ + "/Library/LaunchAgents"), 0755u);

  // The standard property-list reader gets every value back unchanged.
  std::string script = home_ + "/read.py";
  std::ofstream(script) << "import json, plistlib, sys\n"
                           "with open(sys.argv[1], 'rb') as f: p = plistlib.load(f)\n"
                           "sys.stdout.write(json.dumps(p, sort_keys=True, ensure_ascii=True))\n";
  std::string out = home_ + "/out.json";
  ASSERT_EQ(std::system(("/usr/bin/python3 '" + script + "' '" + Plist() + "' > '" + out + "'").c_str()), 0);
  EXPECT_EQ(Read(out),
            "{\"EnvironmentVariables\": {\"HOME\": \"" + home_ +
                "\", \"HTTP_PROXY\": \"\", \"ORVEL_API_TOKEN\": \"a&b<c>d\\\"e'f\", \"ORVEL_DAEMON_ENV\": "
                "\"prod-\\u00e9-\\u65e5\\u672c\"}, \"KeepAlive\": true, \"Label\": \"ai.orvel.daemon\", "
                "\"ProgramArguments\": [\"" + s.program + "\", \"run\", \"--flag=a b\"], \"RunAtLoad\": true, "
                "\"StandardErrorPath\": \"" + s.log_file + "\", \"StandardOutPath\": \"" + s.log_file +
                "\", \"WorkingDirectory\": \"" + s.working_dir + "\"}");
}

TEST_F(SupervisorTest, PlistEscapesWhatXmlCannotHold) {
  Service s = Daemon();
  s.description = "";
  // Rendering alone (validation would refuse these): control bytes and
  // invalid UTF-8 become U+FFFD, tab and line breaks character references.
  s.args = {std::string("a\x01") + "\t\n\r" + "\xff" + "\xef\xbf\xbe"};
  std::string plist = RenderPlist(s);
  EXPECT_NE(plist.find("<string>a\xef\xbf\xbd&#x9;&#xA;&#xD;\xef\xbf\xbd\xef\xbf\xbd</string>"), std::string::npos)
      << plist;
  Service bare;
  bare.name = "n";
  bare.program = "/p";
  EXPECT_EQ(RenderPlist(bare).find("EnvironmentVariables"), std::string::npos);
  EXPECT_EQ(RenderPlist(bare).find("StandardOutPath"), std::string::npos);
  EXPECT_EQ(RenderPlist(bare).find("WorkingDirectory"), std::string::npos);
}

TEST_F(SupervisorTest, LaunchdRestartAndUninstall) {
  auto sup = Launchd(Daemon());
  ASSERT_TRUE(sup);
  const std::string lc = "/bin/launchctl ";
  // Before install: nothing to restart from, and no call.
  base::Error e = sup->Restart(Ctx());
  EXPECT_EQ(e.text(), "supervisor: launchd definition " + Plist() +
                          " does not exist, so the job cannot be restarted from it");
  EXPECT_TRUE(runner_->Calls().empty());

  ASSERT_TRUE(sup->Install(Ctx()).ok());
  // A job not loaded yet: the failed bootout is ignored.
  runner_->Script("bootout", {Outcome::kFail, "no such job"});
  ASSERT_TRUE(sup->Restart(Ctx()).ok());
  EXPECT_EQ(runner_->Calls(),
            (std::vector<std::string>{lc + "bootout gui/501/ai.orvel.daemon", lc + "print gui/501/ai.orvel.daemon",
                                      lc + "bootstrap gui/501 " + Plist()}));

  struct Case {
    const char* what;
    Outcome bootout, print;
    bool ok;
  } cases[] = {
      {"loaded", Outcome::kOk, Outcome::kOk, true},
      {"not loaded: bootout and print answered", Outcome::kFail, Outcome::kFail, true},
      {"bootout failed, job still there", Outcome::kFail, Outcome::kOk, false},
      {"launchctl cannot start", Outcome::kNotRun, Outcome::kNotRun, false},
      {"print cannot start", Outcome::kFail, Outcome::kNotRun, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(sup->Install(Ctx()).ok());
    runner_->Script("bootout", {c.bootout, ""});
    runner_->Script("print", {c.print, ""});
    base::Error u = sup->Uninstall(Ctx());
    EXPECT_EQ(u.ok(), c.ok) << u.text();
    EXPECT_EQ(fs::exists(Plist()), !c.ok);
    if (!c.ok) {
      EXPECT_TRUE(u.text().ends_with(" (the definition " + Plist() +
                                     " was kept because the service may still be running)"))
          << u.text();
      EXPECT_TRUE(u.text().starts_with("/bin/launchctl: "));
    }
  }
  // Already gone: still a success.
  runner_->Script("bootout", {Outcome::kOk, ""});
  ASSERT_TRUE(sup->Uninstall(Ctx()).ok());
  ASSERT_TRUE(sup->Uninstall(Ctx()).ok());
}

TEST_F(SupervisorTest, LaunchdStatus) {
  auto sup = Launchd(Daemon());
  ASSERT_TRUE(sup);
  ASSERT_TRUE(sup->Install(Ctx()).ok());
  runner_->Script("print", {Outcome::kOk, "gui/501/ai.orvel.daemon = {\n\tstate = running\n\tpid = 4242\n}\n"});
  State st;
  ASSERT_TRUE(sup->Status(Ctx(), &st).ok());
  EXPECT_TRUE(st.installed);
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.pid, 4242);
  EXPECT_EQ(st.definition, sup->Definition());

  runner_->Script("print", {Outcome::kFail, ""});
  base::Error e = sup->Status(Ctx(), &st);
  EXPECT_TRUE(e.text().starts_with("supervisor: launchd domain gui/501 is not reachable: ")) << e.text();
}

TEST(PidFromPrintTest, Table) {
  struct Case {
    std::string out;
    int64_t pid;
  } cases[] = {
      {"\tpid = 12\n", 12},
      {"x = {\n\tpid = 7\n\tpid = 8\n}", 7},      // the first wins
      {"\t\tpid = 5\n\tpid = 6\n", 6},            // two tabs: a nested block
      {"pid = 5\n  pid = 4\n", 0},                // no tab
      {"\tpid = 0\n\tpid = -3\n\tpid = x\n", 0},  // not above 0
      {"\tpid=9", 9},
      {"\tppid = 3\n", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(PidFromPrint(c.out), c.pid) << c.out;
}

TEST(OutputHintTest, Table) {
  std::string long_ascii(500, 'x');
  std::string cut_rune = std::string(399, 'y') + "é";  // é spans bytes 399..400
  struct Case {
    std::string out, hint;
  } cases[] = {
      {"  \n\t ", ""},
      {" one\ntwo \n", "one; two"},
      {long_ascii, std::string(400, 'x') + "…"},
      {cut_rune + "zzz", std::string(399, 'y') + "…"},
      {std::string(400, 'a'), std::string(400, 'a')},
  };
  for (const Case& c : cases) EXPECT_EQ(OutputHint(c.out), c.hint);
}

TEST(ExecRunnerTest, FailuresAndTheirTexts) {
  auto r = ExecRunner();
  std::string out;
  ASSERT_TRUE(r->Run(Ctx(), "/bin/sh", {"-c", "echo hi"}, &out).ok());
  EXPECT_EQ(out, "hi\n");

  base::Error e = r->Run(Ctx(), "/bin/sh", {"-c", "echo first; echo second >&2; exit 3"}, &out);
  EXPECT_EQ(e.text(), "/bin/sh: exit status 3: first; second");
  EXPECT_EQ(out, "first\nsecond\n");
  EXPECT_TRUE(internal::Answered(Ctx(), e));

  e = r->Run(Ctx(), "/nonexistent/launchctl", {"print"}, &out);
  EXPECT_TRUE(base::Is(e, ErrCommandNotRun)) << e.text();
  EXPECT_TRUE(e.text().starts_with("/nonexistent/launchctl: supervisor: service manager command did not run: "));
  EXPECT_FALSE(internal::Answered(Ctx(), e));

  auto [ctx, cancel] = base::WithCancel(Ctx());
  cancel();
  e = r->Run(ctx, "/bin/sh", {"-c", "exit 0"}, &out);
  EXPECT_FALSE(e.ok());
  EXPECT_FALSE(internal::Answered(ctx, e));
}

TEST_F(SupervisorTest, FailedWriteLeavesNoStagingFile) {
  auto sup = Launchd(Daemon());
  ASSERT_TRUE(sup);
  fs::create_directories(Plist());  // a directory where the definition goes
  base::Error e = sup->Install(Ctx());
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.text().starts_with("supervisor: install " + Plist() + ": ")) << e.text();
  for (auto& entry : fs::directory_iterator(home_ + "/Library/LaunchAgents"))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".supervisor-")) << entry.path();
}

TEST_F(SupervisorTest, KilledBeforeTheRenameKeepsTheEarlierDefinition) {
  const std::string path = home_ + "/def.plist";
  const std::string earlier = "earlier definition\n";
  ASSERT_TRUE(WriteAtomically(path, earlier).ok());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    internal::BeforeRenameHook() = [] { ::kill(::getpid(), SIGKILL); };
    (void)WriteAtomically(path, std::string(1 << 20, 'n'));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(Read(path), earlier);
  EXPECT_EQ(ModeOf(path), 0600u);
}

// --- systemd user back end --------------------------------------------------

class SystemdTest : public SupervisorTest {
 protected:
  std::unique_ptr<Supervisor> Systemd(const Service& s, const std::string& systemctl = "/usr/bin/systemctl") {
    Options o = Opts();
    o.config_dir = home_ + "/.config/systemd/user";
    auto sup = NewSystemdUser(s, o, systemctl);
    EXPECT_TRUE(sup.ok()) << sup.error().text();
    return sup.ok() ? std::move(*sup) : nullptr;
  }
  std::string Unit() const { return home_ + "/.config/systemd/user/ai.orvel.daemon.service"; }
  std::string EnvFile() const { return home_ + "/.orvel/daemon/service/ai.orvel.daemon.env"; }
};

TEST_F(SystemdTest, UnitHoldsNoValueAndTheEnvironmentFileIsPrivate) {
  Service s = Daemon();
  s.program = home_ + "/bin dir/orvel-daemon";
  s.args = {"50%", "$HOME", "a\"b\\c"};
  s.env["ORVEL_API_TOKEN"] = "tok-$X-`y`-\"q\"-'s'-\\-%h";
  s.env["HTTP_PROXY"] = "http://user:pw@proxy:8080";
  s.env["NO_PROXY"] = "";
  auto sup = Systemd(s);
  ASSERT_TRUE(sup);
  EXPECT_EQ(sup->GetKind(), "systemd-user");
  const std::string unit = "[Unit]\nDescription=Orvel daemon\n\n[Service]\nType=simple\nExecStart=\"" + home_ +
                           "/bin dir/orvel-daemon\" \"50%%\" \"$$HOME\" \"a\\\"b\\\\c\"\nEnvironmentFile=" + EnvFile() +
                           "\nStandardOutput=append:" + s.log_file + "\nStandardError=append:" + s.log_file +
                           "\nRestart=always\n\n[Install]\nWantedBy=default.target\n";
  EXPECT_EQ(sup->Definition(), unit);
  ASSERT_TRUE(sup->Install(Ctx()).ok());
  EXPECT_TRUE(runner_->Calls().empty());
  EXPECT_EQ(Read(Unit()), unit);
  for (const auto& [name, value] : s.env)
    if (!value.empty() && name != "HOME") EXPECT_EQ(Read(Unit()).find(value), std::string::npos) << name;
  EXPECT_EQ(ModeOf(Unit()), 0600u);
  EXPECT_EQ(ModeOf(EnvFile()), 0600u);
  EXPECT_EQ(ModeOf(home_ + "/.orvel/daemon/service"), 0700u);
  EXPECT_EQ(ModeOf(s.log_file), 0600u);
  EXPECT_EQ(Read(EnvFile()), "HOME=\"" + home_ +
                                 "\"\nHTTP_PROXY=\"http://user:pw@proxy:8080\"\nNO_PROXY=\"\"\n"
                                 "ORVEL_API_TOKEN=\"tok-\\$X-\\`y\\`-\\\"q\\\"-'s'-\\\\-%h\"\n"
                                 "ORVEL_DAEMON_PRIVATE_CODE=\"pc-123\"\n");

  // The unit is one systemd accepts (the program must exist for that).
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  fs::create_directories(home_ + "/bin dir");
  std::ofstream(s.program) << "#!/bin/sh\nexit 0\n";
  fs::permissions(s.program, fs::perms::owner_all);
  fs::create_directories(home_ + "/run");
  std::string cmd = "XDG_RUNTIME_DIR='" + home_ + "/run' systemd-analyze --user verify '" + Unit() + "' > '" + home_ +
                    "/verify.out' 2>&1";
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << Read(home_ + "/verify.out");
}

TEST_F(SystemdTest, CommandsAndTheirOutcomes) {
  auto sup = Systemd(Daemon());
  ASSERT_TRUE(sup);
  const std::string sc = "/usr/bin/systemctl --user ";
  EXPECT_EQ(sup->Restart(Ctx()).text(), "supervisor: systemd unit " + Unit() +
                                            " does not exist, so the service cannot be restarted from it");
  ASSERT_TRUE(sup->Install(Ctx()).ok());
  ASSERT_TRUE(sup->Restart(Ctx()).ok());
  EXPECT_EQ(runner_->Calls(), (std::vector<std::string>{sc + "disable --now ai.orvel.daemon.service",
                                                        sc + "daemon-reload",
                                                        sc + "enable --now ai.orvel.daemon.service"}));

  // No user manager: an unsupported host.
  runner_->Script("daemon-reload", {Outcome::kFail, "Failed to connect to bus: No medium found"});
  base::Error e = sup->Restart(Ctx());
  EXPECT_TRUE(base::Is(e, ErrUnsupported)) << e.text();
  runner_->Script("daemon-reload", {Outcome::kOk, ""});

  runner_->Script("show", {Outcome::kOk, "MainPID=321\nLoadState=loaded\n"});
  State st;
  ASSERT_TRUE(sup->Status(Ctx(), &st).ok());
  EXPECT_TRUE(st.installed && st.running);
  EXPECT_EQ(st.pid, 321);

  struct Case {
    const char* what;
    Outcome disable;
    std::string show;
    bool ok;
  } cases[] = {
      {"stopped and disabled", Outcome::kOk, "", true},
      {"unknown to the manager", Outcome::kFail, "MainPID=0\nLoadState=not-found\n", true},
      {"still loaded", Outcome::kFail, "MainPID=321\nLoadState=loaded\n", false},
      {"systemctl cannot start", Outcome::kNotRun, "MainPID=0\nLoadState=not-found\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(sup->Install(Ctx()).ok());
    runner_->Script("disable", {c.disable, ""});
    runner_->Script("show", {Outcome::kOk, c.show});
    base::Error u = sup->Uninstall(Ctx());
    EXPECT_EQ(u.ok(), c.ok) << u.text();
    EXPECT_EQ(fs::exists(Unit()), !c.ok);
    EXPECT_EQ(fs::exists(EnvFile()), !c.ok);
  }
}

// Against the user's running systemd manager, when there is one.
TEST_F(SystemdTest, LiveUserManager) {
  if (::getuid() == 0) GTEST_SKIP() << "runs as root, and the back end refuses uid 0";
  if (std::system("systemctl --user show-environment >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no systemd user manager is reachable on this machine";
  Service s = Daemon();
  s.name = "ai.orvel.daemon-test-" + std::to_string(::getpid());
  s.program = home_ + "/stub.sh";
  s.env = {{"STUB_VALUE", "a \"b\" $c `d` \\e 'f'"}};
  std::ofstream(s.program) << "#!/bin/sh\nprintf '%s' \"$STUB_VALUE\" > '" << home_ << "/seen'\nexec sleep 1000\n";
  fs::permissions(s.program, fs::perms::owner_all);
  Options o;
  o.home_dir = home_;
  auto sup = NewSystemdUser(s, o);
  ASSERT_TRUE(sup.ok()) << sup.error().text();
  ASSERT_TRUE((*sup)->Install(Ctx()).ok());
  base::Error e = (*sup)->Restart(Ctx());
  ASSERT_TRUE(e.ok()) << e.text();
  State st;
  for (int i = 0; i < 600 && !(st.running && fs::exists(home_ + "/seen")); ++i) {
    ASSERT_TRUE((*sup)->Status(Ctx(), &st).ok());
    ::usleep(100000);
  }
  EXPECT_TRUE(st.running);
  EXPECT_GT(st.pid, 0);
  EXPECT_EQ(Read(home_ + "/seen"), s.env["STUB_VALUE"]);
  ASSERT_TRUE((*sup)->Uninstall(Ctx()).ok());
}

}  // namespace
}  // namespace orveldaemon::deploy::supervisor
