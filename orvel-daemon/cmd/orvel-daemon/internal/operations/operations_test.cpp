#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "orvel-daemon/cmd/orvel-daemon/internal/operations/test_support.h"

namespace orveldaemon::operations {
namespace {

namespace fs = std::filesystem;
using testsupport::kDeviceID;

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FileMethodsTest : public testsupport::ServiceFixture {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvel-operations-XXXXXX";
    base_ = mkdtemp(tmpl);
    home_ = base_ + "/home";
    fs::create_directories(home_ + "/.ssh");
    fs::create_directories(base_ + "/work");
    std::ofstream(home_ + "/.ssh/id_rsa") << "PRIVATE";
    ServiceConfig cfg;
    cfg.executor = std::make_shared<testsupport::RecordingExecutor>();
    cfg.home_dir = home_;
    Build(std::move(cfg));
  }
  void TearDown() override {
    ServiceFixture::TearDown();
    fs::remove_all(base_);
  }
  // Params with the device id and the given members (JSON object body).
  std::string P(const std::string& members) {
    return std::string(R"({"targetDeviceId":")") + kDeviceID + "\"" + (members.empty() ? "" : "," + members) + "}";
  }
  std::string Q(const std::string& path) { return nlohmann::json(path).dump(); }
  std::string base_, home_;
};

TEST_F(FileMethodsTest, EdgeCasesThroughTheDispatcher) {
  const std::string f = base_ + "/work/f.txt";
  const std::string two = base_ + "/work/two.txt";
  std::ofstream(f) << "a\nb\nc";
  std::ofstream(two) << "a\nb";
  fs::create_symlink(home_ + "/.ssh/id_rsa", base_ + "/work/key");
  fs::create_symlink("loop-b", base_ + "/work/loop-a");
  fs::create_symlink("loop-a", base_ + "/work/loop-b");
  struct Case {
    std::string method, params;
    std::string want;  // the result or error member, as JSON
  } cases[] = {
      {"fs/readfile", P("\"filePath\":" + Q(f) + ",\"offset\":2,\"limit\":1"),
       R"({"result":{"content":"b","endLine":2,"errCode":0,"errMsg":"","startLine":2,"totalLines":3}})"},
      {"fs/readfile", P("\"filePath\":" + Q(f) + ",\"offset\":2,\"limit\":0"),
       R"({"result":{"content":"b\nc","endLine":3,"errCode":0,"errMsg":"","startLine":2,"totalLines":3}})"},
      {"fs/readfile", P("\"filePath\":" + Q(f)),
       R"({"result":{"content":"a\nb\nc","endLine":3,"errCode":0,"errMsg":"","startLine":1,"totalLines":3}})"},
      {"fs/readfile", P("\"filePath\":" + Q(two) + ",\"offset\":5"),
       R"({"result":{"content":"","endLine":0,"errCode":202,"errMsg":"Offset 4 exceeds max line 2","startLine":0,"totalLines":2}})"},
      {"fs/readfile", P("\"filePath\":" + Q(f) + ",\"offset\":0"),
       R"({"error":{"code":-32603,"message":"readFile offset must be positive"}})"},
      {"fs/readfile", P("\"filePath\":" + Q(f) + ",\"offset\":-1"),
       R"({"error":{"code":-32603,"message":"readFile offset must be positive"}})"},
      {"fs/readfile", P("\"filePath\":" + Q(base_ + "/work/missing")),
       R"({"result":{"content":"","endLine":0,"errCode":201,"errMsg":"File not found","startLine":0,"totalLines":0}})"},
      {"fs/readfile", P("\"filePath\":\"work/f.txt\""),
       R"({"error":{"code":-32603,"message":"filePath must be a non-empty host-native absolute path"}})"},
      {"fs/writefile", P("\"filePath\":\"~/f.txt\",\"content\":\"x\""),
       R"({"error":{"code":-32603,"message":"filePath must be a non-empty host-native absolute path"}})"},
      {"fs/editfile", P("\"filePath\":\"\",\"mode\":\"append\""),
       R"({"error":{"code":-32603,"message":"filePath is required"}})"},
      {"fs/readfile", R"({"filePath":"/x"})", R"({"error":{"code":-32603,"message":"targetDeviceId is required"}})"},
      {"fs/readfile", R"({"filePath":"/x","targetDeviceId":"other"})",
       R"({"error":{"code":-32602,"message":"target device validation failed: mismatch"}})"},
      {"fs/readfile", P("\"filePath\":" + Q(base_ + "/work/loop-a/x")),
       R"({"error":{"code":-32603,"message":"filePath could not be safely resolved"}})"},
      {"fs/writefile", P("\"filePath\":" + Q(f) + ",\"content\":null"),
       R"({"error":{"code":-32603,"message":"writeFile content is required"}})"},
      {"fs/writefile", P("\"filePath\":" + Q(f)), R"({"error":{"code":-32603,"message":"writeFile content is required"}})"},
      {"fs/readfile", P("\"filePath\":" + Q(home_ + "/.ssh/id_rsa")),
       R"({"result":{"content":"","endLine":0,"errCode":900,"errMsg":"path outside allowed roots","startLine":0,"totalLines":0}})"},
      {"fs/readfile", P("\"filePath\":" + Q(base_ + "/work/key")),
       R"({"result":{"content":"","endLine":0,"errCode":900,"errMsg":"path outside allowed roots","startLine":0,"totalLines":0}})"},
      {"fs/editfile", P("\"filePath\":" + Q(base_ + "/work/key") + ",\"mode\":\"append\",\"appendContent\":\"x\""),
       R"({"result":{"errCode":900,"errMsg":"path outside allowed roots"}})"},
      {"fs/editfile", P("\"filePath\":" + Q(two) + ",\"mode\":\"replace_one\",\"oldString\":\"zz\",\"newString\":\"y\""),
       R"({"result":{"errCode":401,"errMsg":"old_string not found"}})"},
      {"fs/editfile", P("\"filePath\":" + Q(two) + ",\"mode\":\"\""), R"({"result":{"errCode":499,"errMsg":"mode is required"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    nlohmann::json got = Call(c.method, c.params);
    nlohmann::json want = nlohmann::json::parse(c.want);
    for (auto& [key, value] : want.items()) EXPECT_EQ(got[key], value) << got.dump();
  }
  EXPECT_EQ(FileText(home_ + "/.ssh/id_rsa"), "PRIVATE");

  // Every method needs params; a wrong type names the method.
  for (const char* method : {"fs/readfile", "fs/writefile", "fs/editfile", "fs/uploadfile", "package/install", "shell/exec"}) {
    EXPECT_EQ(Call(method, "")["error"]["message"], "params are required") << method;
    EXPECT_EQ(Call(method, "null")["error"]["message"], "params are required") << method;
  }
  const std::pair<const char*, const char*> prefixes[] = {{"fs/readfile", "readFile params: "},
                                                          {"fs/writefile", "writeFile params: "},
                                                          {"fs/editfile", "editFile params: "},
                                                          {"shell/exec", "shell exec params are invalid: "}};
  for (auto [method, prefix] : prefixes) {
    std::string msg = Call(method, R"({"filePath":5,"command":5})")["error"]["message"];
    EXPECT_TRUE(msg.starts_with(prefix)) << method << ": " << msg;
  }
}

TEST_F(FileMethodsTest, WritesAndEditsLandAndFailuresAreLoggedWithoutPaths) {
  const std::string f = base_ + "/work/new/f.txt";
  EXPECT_EQ(Call("fs/writefile", P("\"filePath\":" + Q(f) + ",\"content\":\"abc\""))["result"]["errCode"], 0);
  EXPECT_EQ(FileText(f), "abc");
  auto r = Call("fs/editfile", P("\"filePath\":" + Q(f) + ",\"mode\":\"replace_all\",\"oldString\":\"\",\"newString\":\"-\""));
  EXPECT_EQ(r["result"]["errCode"], 0);
  EXPECT_EQ(FileText(f), "a-b-c");
  EXPECT_EQ(Call("fs/writefile", P("\"filePath\":" + Q(f) + ",\"content\":\"\""))["result"]["errCode"], 0);
  EXPECT_EQ(FileText(f), "");
  logger_->Take();

  Call("fs/readfile", P("\"filePath\":" + Q(base_ + "/work/missing")));
  auto records = logger_->Take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, "warn");
  EXPECT_EQ(records[0].msg, "daemon file operation failed");
  EXPECT_EQ(records[0].fields["command"], "read");
  EXPECT_EQ(records[0].fields["operation"], "stat");
  EXPECT_EQ(records[0].fields["errCode"], 201);
  ASSERT_TRUE(records[0].fields.contains("err"));
  EXPECT_EQ(records[0].fields["err"].get<std::string>().find(base_), std::string::npos) << records[0].fields.dump();
}

// A directory on the way is swapped with a link to the secret directory
// while requests run: whatever the resolution saw, a request never reads
// or writes what the link leads to.
TEST_F(FileMethodsTest, LinkSwappedAfterResolutionNeverLeadsOutside) {
  const std::string work = base_ + "/work";
  fs::create_directories(work + "/dir");
  std::ofstream(work + "/dir/id_rsa") << "inside";
  fs::create_directory_symlink(home_ + "/.ssh", work + "/other");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load()) ::renameat2(AT_FDCWD, (work + "/dir").c_str(), AT_FDCWD, (work + "/other").c_str(), RENAME_EXCHANGE);
  });
  int inside = 0;
  for (int round = 0; round < 10000; ++round) {
    if (round % 2 == 0) {
      auto r = Call("fs/readfile", P("\"filePath\":" + Q(work + "/dir/id_rsa")));
      ASSERT_NE(r["result"]["content"], "PRIVATE") << "round " << round;
      inside += r["result"]["content"] == "inside";
    } else {
      Call("fs/writefile", P("\"filePath\":" + Q(work + "/dir/written") + ",\"content\":\"w\""));
      Call("fs/editfile", P("\"filePath\":" + Q(work + "/dir/id_rsa") + ",\"mode\":\"append\",\"appendContent\":\"\""));
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(FileText(home_ + "/.ssh/id_rsa"), "PRIVATE");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(home_ + "/.ssh")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"id_rsa"});
  EXPECT_GT(inside, 0);
}

TEST(RegisterTest, RefusesMissingParts) {
  EXPECT_EQ(NewWithShellExecutor({}).error().text(), "operations: nil shell executor");
  dispatch::Dispatcher d;
  EXPECT_EQ(Register(nullptr, &d).text(), "operations: nil service");
  ServiceConfig cfg;
  cfg.executor = std::make_shared<testsupport::RecordingExecutor>();
  auto service = NewWithShellExecutor(std::move(cfg));
  ASSERT_TRUE(service.ok());
  EXPECT_EQ(Register(*service, nullptr).text(), "operations: nil dispatcher");
  EXPECT_EQ((*service)->max_upload_file_bytes(), 104857600);
}

}  // namespace
}  // namespace orveldaemon::operations
