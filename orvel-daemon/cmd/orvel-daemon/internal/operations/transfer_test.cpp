// fs/uploadfile and package/install through the dispatcher: the upload
// client against the HTTPS fixture, the installer scripted.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/crypto.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/operations/test_support.h"
#include "orvel-drive/client/internal/httpclient/httpclient.h"
#include "testing/https_fixture/fixture.h"

namespace orveldaemon::operations {
namespace {

namespace fs = std::filesystem;
using testsupport::kDeviceID;

constexpr const char* kUploadPath = "/api/orvel_brask/file/agent_upload";

class TransferTest : public testsupport::ServiceFixture {
 protected:
  static void SetUpTestSuite() {
    auto f = https_fixture::Fixture::Start();
    ASSERT_TRUE(f.ok()) << f.error().text();
    fixture_ = std::move(*f);
  }
  static void TearDownTestSuite() { fixture_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(fixture_);
    char tmpl[] = "/tmp/orvel-transfer-XXXXXX";
    base_ = mkdtemp(tmpl);
    home_ = base_ + "/home";
    fs::create_directories(home_ + "/.ssh");
    fs::create_directories(base_ + "/work");
    std::ofstream(home_ + "/.ssh/id_rsa") << "PRIVATE";

    orveldrive::httpclient::Options o;
    o.ca_file = fixture_->certs().ca_file;
    upload::Config uc;
    uc.base_url = "https://localhost:" + std::to_string(fixture_->port()) + "/";
    uc.token_source = [] { return "session-token"; };
    uc.http_client = std::make_shared<orveldrive::httpclient::Client>(o);
    ServiceConfig cfg;
    cfg.executor = std::make_shared<testsupport::RecordingExecutor>();
    cfg.home_dir = home_;
    cfg.uploader = WrapUploadClient(std::make_shared<upload::Client>(uc));
    cfg.installer = [this](const base::Context&, const packageinstall::Request& req)
        -> base::Result<packageinstall::Result> {
      std::lock_guard lock(mu_);
      installs_.push_back(req);
      if (install_error_) return install_error_;
      return packageinstall::Result{req.target_dir + "/installed"};
    };
    Build(std::move(cfg));
    ASSERT_FALSE(fixture_->Answers(
        kUploadPath, {{{"body", R"({"code":0,"data":{"file":{"file_url":"https://f/1","file_id":"id1"}}})"}}}));
  }
  void TearDown() override {
    ServiceFixture::TearDown();
    fs::remove_all(base_);
  }
  std::string P(const std::string& members) {
    return std::string(R"({"targetDeviceId":")") + kDeviceID + "\"" + (members.empty() ? "" : "," + members) + "}";
  }
  static std::string Q(const std::string& s) { return nlohmann::json(s).dump(); }

  static inline std::unique_ptr<https_fixture::Fixture> fixture_;
  std::string base_, home_;
  std::mutex mu_;
  std::vector<packageinstall::Request> installs_;
  base::Error install_error_;
};

TEST_F(TransferTest, UploadFileAnswers) {
  const std::string f = base_ + "/work/notes.txt";
  std::ofstream(f) << "note";
  const std::string big = base_ + "/work/big.bin";
  {
    std::ofstream(big).close();
    ASSERT_EQ(::truncate(big.c_str(), 104857601), 0);
  }
  const std::string exact = base_ + "/work/exact.bin";
  {
    std::ofstream(exact).close();
    ASSERT_EQ(::truncate(exact.c_str(), 104857600), 0);
  }
  fs::create_symlink(home_ + "/.ssh/id_rsa", base_ + "/work/key");
  struct Case {
    std::string params;
    std::string want;  // the result or error member, as JSON
  } cases[] = {
      {P("\"filePath\":" + Q(f) + ",\"agentId\":\"a1\""),
       R"({"result":{"fileUrl":"https://f/1","fileId":"id1","errCode":0,"errMsg":""}})"},
      {P("\"filePath\":" + Q(base_ + "/work/missing") + ",\"agentId\":\"a1\""),
       R"({"result":{"fileUrl":"","fileId":"","errCode":201,"errMsg":)" + Q("File not found: " + base_ + "/work/missing") +
           "}}"},
      {P("\"filePath\":" + Q(base_ + "/work") + ",\"agentId\":\"a1\""),
       R"({"result":{"errCode":199,"errMsg":"path is not a regular file"}})"},
      {P("\"filePath\":" + Q(big) + ",\"agentId\":\"a1\""),
       R"j({"result":{"errCode":199,"errMsg":"File too large: 104857601 bytes (max 104857600 bytes)"}})j"},
      {P("\"filePath\":" + Q(home_ + "/.ssh/id_rsa") + ",\"agentId\":\"a1\""),
       R"({"result":{"errCode":900,"errMsg":"path outside allowed roots"}})"},
      {P("\"filePath\":" + Q(base_ + "/work/key") + ",\"agentId\":\"a1\""),
       R"({"result":{"errCode":900,"errMsg":"path outside allowed roots"}})"},
      {P("\"filePath\":" + Q(f) + ",\"agentId\":\"a1\",\"name\":\"x\\r\\nContent-Type: text/html\""),
       R"({"result":{"errCode":199,"errMsg":"failed to upload file: upload: file name contains control characters"}})"},
      {P("\"filePath\":\"notes.txt\",\"agentId\":\"a1\""),
       R"({"error":{"code":-32603,"message":"filePath must be a non-empty host-native absolute path"}})"},
      {P("\"filePath\":" + Q(f)), R"({"error":{"code":-32603,"message":"agentId is required"}})"},
      {R"({"filePath":"/x","agentId":"a"})", R"({"error":{"code":-32603,"message":"targetDeviceId is required"}})"},
      {P("\"agentId\":\"a\""), R"({"error":{"code":-32603,"message":"filePath is required"}})"},
  };
  const size_t before = fixture_->Requests().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    nlohmann::json got = Call("fs/uploadfile", c.params);
    nlohmann::json want = nlohmann::json::parse(c.want);
    for (auto& [key, value] : want.items()) {
      for (auto& [k, v] : value.items()) EXPECT_EQ(got[key][k], v) << got.dump();
    }
  }
  // Only the good file reached the service, under its own name.
  auto reqs = fixture_->Requests();
  ASSERT_EQ(reqs.size(), before + 1);
  bool named = false;
  for (const auto& part : reqs.back()["parts"]) named = named || part["filename"] == "notes.txt";
  EXPECT_TRUE(named) << reqs.back().dump();
  EXPECT_EQ(https_fixture::HeaderOf(reqs.back(), "Authorization"), "Bearer session-token");

  // One record per failure, never the path or the message.
  std::map<std::string, int> operations;
  for (const auto& r : logger_->Take()) {
    if (r.msg != "daemon file operation failed") continue;
    EXPECT_EQ(r.level, "warn");
    EXPECT_EQ(r.fields["command"], "upload");
    EXPECT_EQ(r.fields.dump().find(base_), std::string::npos) << r.fields.dump();
    operations[r.fields["operation"].get<std::string>()]++;
  }
  EXPECT_EQ(operations, (std::map<std::string, int>{{"stat", 3}, {"path_guard", 2}, {"upload", 1}}));
}

TEST_F(TransferTest, UploadFailureIsMaskedAndLogged) {
  const std::string f = base_ + "/work/a.txt";
  std::ofstream(f) << "a";
  ASSERT_FALSE(fixture_->Answers(kUploadPath, {{{"status", 502},
                                                {"body", "proxy saw Authorization: Bearer leaked-token-1"},
                                                {"headers", {{"x-kelvo-logid", "LG"}}}}}));
  nlohmann::json got = Call("fs/uploadfile", P("\"filePath\":" + Q(f) + ",\"agentId\":\"a1\""));
  EXPECT_EQ(got["result"]["errCode"], 199);
  EXPECT_EQ(got["result"]["errMsg"],
            "failed to upload file: upload: HTTP 502 logid=LG: proxy saw Authorization: Bearer <redacted>");
  auto records = logger_->Take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].fields["operation"], "upload");
  EXPECT_EQ(records[0].fields["errCode"], 199);
  EXPECT_EQ(records[0].fields.dump().find("leaked-token-1"), std::string::npos);
}

TEST_F(TransferTest, InstallPackageAnswers) {
  const struct {
    std::string params;
    std::string want;
    int64_t timeout_seconds;  // what the installer got; 0: not called
  } cases[] = {
      {R"({"packageUrl":"https://h/p.zip","targetDir":"/t","timeoutSeconds":0})",
       R"({"result":{"installedPath":"/t/installed"}})", 300},
      {R"({"packageUrl":"https://h/p.zip","targetDir":"/t"})", R"({"result":{"installedPath":"/t/installed"}})", 300},
      {R"({"packageUrl":"https://h/p.zip","targetDir":"/t","timeoutSeconds":1800})",
       R"({"result":{"installedPath":"/t/installed"}})", 1800},
      {R"({"packageUrl":"https://h/p.zip","targetDir":"/t","timeoutSeconds":1801})",
       R"({"error":{"code":-32603,"message":"timeoutSeconds must be between 1 and 1800"}})", 0},
      {R"({"packageUrl":"https://h/p.zip","targetDir":"/t","timeoutSeconds":-1})",
       R"({"error":{"code":-32603,"message":"timeoutSeconds must be between 1 and 1800"}})", 0},
      {R"({"targetDir":"/t"})", R"({"error":{"code":-32603,"message":"packageUrl is required"}})", 0},
      {R"({"packageUrl":"https://h/p.zip"})", R"({"error":{"code":-32603,"message":"targetDir is required"}})", 0},
      {"", R"({"error":{"code":-32603,"message":"params are required"}})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    {
      std::lock_guard lock(mu_);
      installs_.clear();
    }
    nlohmann::json got = Call("package/install", c.params);
    nlohmann::json want = nlohmann::json::parse(c.want);
    for (auto& [key, value] : want.items()) {
      for (auto& [k, v] : value.items()) EXPECT_EQ(got[key][k], v) << got.dump();
    }
    std::lock_guard lock(mu_);
    if (c.timeout_seconds == 0) {
      EXPECT_TRUE(installs_.empty());
    } else {
      ASSERT_EQ(installs_.size(), 1u);
      EXPECT_EQ(installs_[0].timeout, std::chrono::seconds(c.timeout_seconds));
      EXPECT_EQ(installs_[0].package_url, "https://h/p.zip");
      EXPECT_EQ(installs_[0].target_dir, "/t");
    }
  }
  EXPECT_TRUE(Call("package/install", R"({"packageUrl":5})")["error"]["message"].get<std::string>().starts_with(
      "installPackage params: "));
  EXPECT_TRUE(Call("fs/uploadfile", R"({"filePath":5})")["error"]["message"].get<std::string>().starts_with(
      "uploadFile params: "));
  EXPECT_EQ(Call("fs/uploadfile", "null")["error"]["message"], "params are required");
}

TEST_F(TransferTest, InstallFailureIsTheInstallErrorWithItsReason) {
  install_error_ = base::MakeError<packageinstall::InstallError>(
      packageinstall::kReasonFilesystem,
      base::NewError("packageinstall: create target: mkdir /Users/alice/Orvel/.Plugins: permission denied"));
  nlohmann::json got = Call("package/install", R"({"packageUrl":"https://h/p.zip","targetDir":"/t"})");
  EXPECT_EQ(got["error"]["code"], -32050);
  EXPECT_EQ(got["error"]["message"],
            "packageinstall: create target: mkdir /Users/<redacted>/Orvel/.Plugins: permission denied");
  EXPECT_EQ(got["error"]["data"], (nlohmann::json{{"reason", "FILESYSTEM_ERROR"}}));

  install_error_ = base::Errorf("packageinstall: download package: {}", base::DeadlineExceeded);
  got = Call("package/install", R"({"packageUrl":"https://h/p.zip","targetDir":"/t"})");
  EXPECT_EQ(got["error"]["data"]["reason"], "CANCELED");
}

}  // namespace
}  // namespace orveldaemon::operations
