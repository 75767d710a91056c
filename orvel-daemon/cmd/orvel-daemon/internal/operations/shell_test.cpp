#include <filesystem>
#include <fstream>

#include "orvel-daemon/cmd/orvel-daemon/internal/operations/test_support.h"
#include "orvel-daemon/internal/redact/redact.h"
#include "orvel-daemon/internal/sandboxruntime/test_util.h"
#include "orvel-daemon/internal/shellenv/shellenv.h"

namespace orveldaemon::operations {
namespace {

namespace fs = std::filesystem;
namespace sr = sandboxruntime;
using testsupport::kDeviceID;

class ShellExecTest : public testsupport::ServiceFixture {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvel-shellexec-XXXXXX";
    dir_ = mkdtemp(tmpl);
    executor_ = std::make_shared<testsupport::RecordingExecutor>();
    ServiceConfig cfg;
    cfg.executor = executor_;
    cfg.shell_exec_preparation_log = [this](const ExecLogEvent& e) { prep_.push_back(e); };
    cfg.session_token = [] { return std::string("sess-tok-123"); };
    Build(std::move(cfg));
  }
  void TearDown() override {
    ServiceFixture::TearDown();
    fs::remove_all(dir_);
  }
  // shell/exec params with the device id, the command "true", cwd dir_ and
  // the given extra members.
  std::string P(const std::string& members) {
    return std::string(R"({"targetDeviceId":")") + kDeviceID + R"(","command":"true","cwd":)" +
           nlohmann::json(dir_).dump() + (members.empty() ? "" : "," + members) + "}";
  }
  std::vector<shellexec::ExecRequest> Requests() {
    std::lock_guard lock(executor_->mu);
    return std::exchange(executor_->requests, {});
  }
  std::string dir_;
  std::shared_ptr<testsupport::RecordingExecutor> executor_;
  std::vector<ExecLogEvent> prep_;
};

std::string RulesText(const std::vector<sr::PathRule>& rules) {
  std::string out;
  for (const auto& r : rules) out += std::string(sr::String(r.permission)) + ":" + r.path + " ";
  return out;
}

TEST_F(ShellExecTest, FilesystemPolicyMapping) {
  struct Case {
    std::string members;
    std::string error;  // empty: mapped
    int fs_mode;
    std::vector<std::string> readable, writable;
    std::string rules;
  } cases[] = {
      {"", "", 1, {}, {}, ""},
      {R"("fullAccess":false)", "", 1, {}, {}, ""},
      {R"("fullAccess":true)", "", 2, {}, {}, ""},
      {R"("fullAccess":true,"filesystemPolicy":{})", "", 2, {}, {}, ""},
      {R"("filesystemPolicy":{"readableRoots":["/r"],"writableRoots":["/w"]})", "", 1, {"/r"}, {"/w"}, ""},
      {R"("filesystemPolicy":{"mode":"workspace-write","readableRoots":["/r"],"writableRoots":["/w","/v"]})", "", 1,
       {"/r"}, {"/w", "/v"}, ""},
      {R"("fullAccess":true,"filesystemPolicy":{"mode":"workspace-write"})",
       "filesystemPolicy.mode workspace-write conflicts with fullAccess=true", 0, {}, {}, ""},
      {R"("filesystemPolicy":{"deniedRoots":["/d"]})", "filesystemPolicy.deniedRoots requires custom mode", 0, {}, {},
       ""},
      {R"("fullAccess":true,"filesystemPolicy":{"deniedRoots":["/d"]})",
       "filesystemPolicy.deniedRoots requires custom mode", 0, {}, {}, ""},
      {R"("filesystemPolicy":{"mode":"workspace-write","deniedRoots":["/d"]})",
       "filesystemPolicy.deniedRoots requires custom mode", 0, {}, {}, ""},
      {R"("filesystemPolicy":{"mode":"full-access","deniedRoots":["/d"]})",
       "filesystemPolicy.deniedRoots requires custom mode", 0, {}, {}, ""},
      {R"("fullAccess":false,"filesystemPolicy":{"mode":"full-access","readableRoots":["/r"]})", "", 2, {}, {}, ""},
      {R"("fullAccess":true,"filesystemPolicy":{"mode":"full-access"})", "", 2, {}, {}, ""},
      {R"("filesystemPolicy":{"mode":"custom","deniedRoots":["/d"],"readableRoots":["/r"],"writableRoots":["/w"]})",
       "", 3, {}, {}, "deny:/d read-only:/r read-write:/w "},
      {R"("filesystemPolicy":{"mode":"custom"})", "", 3, {}, {}, ""},
      {R"("fullAccess":true,"filesystemPolicy":{"mode":"custom"})",
       "filesystemPolicy.mode custom conflicts with fullAccess=true", 0, {}, {}, ""},
      {R"("filesystemPolicy":{"mode":"Custom"})", "filesystemPolicy.mode \"Custom\" is unsupported", 0, {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    auto r = Call("shell/exec", P(c.members));
    auto reqs = Requests();
    if (!c.error.empty()) {
      EXPECT_EQ(r["error"]["code"], -32603);
      EXPECT_EQ(r["error"]["message"], c.error);
      EXPECT_TRUE(reqs.empty());
      continue;
    }
    ASSERT_EQ(reqs.size(), 1u) << r.dump();
    EXPECT_EQ(reqs[0].fs_mode, c.fs_mode);
    EXPECT_EQ(reqs[0].readable_roots, c.readable);
    EXPECT_EQ(reqs[0].writable_roots, c.writable);
    EXPECT_EQ(RulesText(reqs[0].rules), c.rules);
  }
}

TEST_F(ShellExecTest, RequestShapeTimeoutsEnvAndBudget) {
  const std::pair<std::string, int64_t> timeouts[] = {
      {"", 60}, {R"("timeout":0)", 60}, {R"("timeout":-5)", 60}, {R"("timeout":30)", 30}, {R"("timeout":18001)", 18000}};
  for (const auto& [members, want] : timeouts) {
    Call("shell/exec", P(members));
    auto reqs = Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].timeout_seconds, want) << members;
    EXPECT_FALSE(reqs[0].max_output_bytes.has_value());
  }
  Call("shell/exec", P(R"("env":{"B":"2","A":"1","a":"3"},"stdin":"")"),
       dispatch::WithResponseBudget(base::Context::Background(), 1001));
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].env, (std::vector<std::string>{"A=1", "B=2", "a=3"}));
  EXPECT_EQ(reqs[0].command, "true");
  EXPECT_EQ(reqs[0].cwd, dir_);
  EXPECT_EQ(reqs[0].max_output_bytes, 500);
}

TEST_F(ShellExecTest, RefusedInputAndWorkingDirectories) {
  std::ofstream(dir_ + "/plain") << "x";
  fs::create_directory_symlink(dir_, dir_ + "/link");
  struct Case {
    std::string params;
    std::string system_error;  // prefix when prefix_only
    bool prefix_only;
    std::string prep_phase;  // "" : the service's log gets nothing
  } cases[] = {
      {P(R"("stdin":"x")"), "stdin is not supported", false, ""},
      {std::string(R"({"targetDeviceId":"dev-1","command":"true","cwd":""})"),
       "cwd must be a non-empty host-native absolute path: cwd validation rejected a non-absolute path", false,
       "failed"},
      {std::string(R"({"targetDeviceId":"dev-1","command":"true","cwd":"rel/dir"})"),
       "cwd must be a non-empty host-native absolute path: cwd validation rejected a non-absolute path", false,
       "failed"},
      {R"({"targetDeviceId":"dev-1","command":"true","cwd":)" + nlohmann::json(dir_ + "/plain").dump() + "}",
       "cwd is not an existing directory: cwd \"" + dir_ + "/plain\" is not a directory", false, "failed"},
      {R"({"targetDeviceId":"dev-1","command":"true","cwd":)" + nlohmann::json(dir_ + "/missing").dump() + "}",
       "cwd is not an existing directory: stat " + dir_ + "/missing", true, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    prep_.clear();
    auto r = Call("shell/exec", c.params);
    ASSERT_TRUE(r.contains("result")) << r.dump();
    const std::string got = r["result"]["systemError"];
    if (c.prefix_only) {
      EXPECT_TRUE(got.starts_with(c.system_error)) << got;
    } else {
      EXPECT_EQ(got, c.system_error);
    }
    EXPECT_EQ(r["result"]["exitCode"], "");
    EXPECT_EQ(r["result"]["stdout"], "");
    EXPECT_TRUE(Requests().empty());
    ASSERT_EQ(prep_.size(), c.prep_phase.empty() ? 0u : 1u);
    if (!prep_.empty()) EXPECT_EQ(prep_[0].phase, c.prep_phase);
  }
  // A link to a directory is resolved before the executor sees it.
  Call("shell/exec", R"({"targetDeviceId":"dev-1","command":"true","cwd":)" + nlohmann::json(dir_ + "/link").dump() + "}");
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].cwd, dir_);
  EXPECT_EQ(Call("shell/exec", R"({"targetDeviceId":"dev-1","cwd":"/"})")["error"]["message"], "command is required");
  EXPECT_EQ(Call("shell/exec", R"({"command":"true","cwd":"/"})")["error"]["message"], "targetDeviceId is required");
}

TEST_F(ShellExecTest, ResultShapeMaskingAndLogPresence) {
  struct Case {
    shellexec::ExecResult answer;
    std::string want_system_error, want_warning, log;  // log: "" none
  } cases[] = {
      {{"0", "out", "", "", "", "", {}}, "", "", ""},
      {{"3", "", "", "", "", "", {}}, "", "", "daemon ShellExec execution failed"},
      {{"0", "", "err", "", "", "", {}}, "", "", "daemon ShellExec execution failed"},
      {{"0", "", "", "", "sandbox note", "", {}}, "", "sandbox note", "daemon ShellExec execution warning"},
      {{"7", "", "", "", "sandbox note", "", {}}, "", "sandbox note", "daemon ShellExec execution failed"},
      {{"", "", "", "command timed out after 1s", "", "timeout", base::NewError("command timed out after 1s")},
       "command timed out after 1s", "", "daemon ShellExec execution failed"},
      {{"", "", "", "shell unavailable", "", "x", base::Wrap(base::NewError("no bash Bearer abcdef"), "probe")},
       "shell unavailable: probe: " + redact::CredentialText("no bash Bearer abcdef"), "", "daemon ShellExec execution failed"},
      {{"", "", "", "", "", "x", base::NewError("only the diagnostic")}, "only the diagnostic", "",
       "daemon ShellExec execution failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.exit_code + "/" + c.answer.system_error + "/" + c.answer.system_warning);
    executor_->answer = c.answer;
    logger_->Take();
    auto r = Call("shell/exec", P(""));
    ASSERT_TRUE(r.contains("result")) << r.dump();
    EXPECT_EQ(r["result"]["exitCode"], c.answer.exit_code);
    EXPECT_EQ(r["result"]["systemError"], c.want_system_error);
    EXPECT_EQ(r["result"]["systemError"].get<std::string>().find("abcdef"), std::string::npos);
    EXPECT_EQ(r["result"].contains("systemWarning"), !c.want_warning.empty());
    auto records = logger_->Take();
    ASSERT_EQ(records.size(), c.log.empty() ? 0u : 1u);
    if (!records.empty()) {
      EXPECT_EQ(records[0].level, "warn");
      EXPECT_EQ(records[0].msg, c.log);
      EXPECT_EQ(records[0].fields["requestId"], "7");
      EXPECT_EQ(records[0].fields["targetDeviceId"], kDeviceID);
      EXPECT_FALSE(records[0].fields.contains("stdout"));
    }
  }
  // The session token never goes back in what the command printed.
  executor_->answer = {"0", "token is sess-tok-123\n", "sess-tok-123sess-tok-123", "", "", "", {}};
  auto r = Call("shell/exec", P(""));
  EXPECT_EQ(r["result"]["stdout"], "token is <redacted>\n");
  EXPECT_EQ(r["result"]["stderr"], "<redacted><redacted>");
  EXPECT_EQ(logger_->Take().at(0).fields["stderr"], "<redacted><redacted>");
}

class FixedShell final : public shellenv::ShellResolver {
 public:
  base::Result<shellenv::Shell> Resolve() override { return shellenv::Shell{"bash", "/bin/bash"}; }
};

class FixedEnv final : public shellexec::MonitorSource {
 public:
  std::vector<std::string> CurrentEnv() override { return {"PATH=/usr/bin:/bin", "HOME=/nonexistent"}; }
};

TEST(ShellExecSandboxTest, RealBashThroughTheSandbox) {
  SKIP_WITHOUT_SANDBOX();
  sr::testutil::Tree tree;
  auto provider = std::make_shared<shellexec::MonitorEnvProvider>(std::make_shared<FixedEnv>());
  ServiceConfig cfg;
  cfg.executor = WrapSandboxExecutor(NewShellExecutorWithEnvProvider(std::make_shared<FixedShell>(), provider));
  auto service = NewWithShellExecutor(std::move(cfg));
  ASSERT_TRUE(service.ok());
  dispatch::Dispatcher d;
  auto sender = std::make_shared<testsupport::LastSender>();
  d.SetSender(sender);
  d.SetTargetDeviceValidator(std::make_shared<dispatch::TargetDeviceValidator>(kDeviceID));
  ASSERT_TRUE(Register(*service, &d).ok());
  const std::string params = R"({"targetDeviceId":"dev-1","command":"echo hi","cwd":)" + nlohmann::json(tree.root()).dump() +
                             R"(,"filesystemPolicy":{"writableRoots":[)" + nlohmann::json(tree.root()).dump() + "]}}";
  auto msg = jsonrpc::DecodeMessage(R"({"jsonrpc":"2.0","id":1,"method":"shell/exec","params":)" + params + "}");
  ASSERT_TRUE(msg.ok());
  d.HandleFrame(base::Context::Background(), *msg);
  auto r = base::ParseJSON(jsonrpc::Encode(sender->Take()));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->contains("result")) << r->dump();
  EXPECT_EQ((*r)["result"]["exitCode"], "0") << r->dump();
  EXPECT_EQ((*r)["result"]["stdout"], "hi\n");
  EXPECT_EQ((*r)["result"]["systemError"], "");
}

}  // namespace
}  // namespace orveldaemon::operations
