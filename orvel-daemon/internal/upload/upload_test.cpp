#include "orvel-daemon/internal/upload/upload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/run/shell.h"
#include "orvel-drive/client/internal/httpclient/httpclient.h"
#include "testing/https_fixture/fixture.h"

namespace orveldaemon::upload {
namespace {

namespace stdfs = std::filesystem;
using https_fixture::HeaderOf;

constexpr const char* kPath = "/api/orvel_brask/file/agent_upload";

class UploadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto f = https_fixture::Fixture::Start();
    ASSERT_TRUE(f.ok()) << f.error().text();
    fixture_ = std::move(*f);
  }
  static void TearDownTestSuite() { fixture_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(fixture_);
    char tmpl[] = "/tmp/upload-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    orveldrive::httpclient::Options o;
    o.ca_file = fixture_->certs().ca_file;
    http_ = std::make_shared<orveldrive::httpclient::Client>(o);
    ASSERT_FALSE(fixture_->Answers(kPath, {Ok("https://files/x", "id-1")}));
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }

  static base::json Ok(const std::string& url, const std::string& id) {
    return {{"body", base::json{{"code", 0}, {"msg", "ok"}, {"data", {{"file", {{"file_url", url}, {"file_id", id}}}}}}
                         .dump()},
            {"headers", {{"x-kelvo-logid", "log-ok"}}}};
  }

  std::string File(const std::string& name, const std::string& data) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  Config Base() {
    Config cfg;
    cfg.base_url = "https://localhost:" + std::to_string(fixture_->port());
    cfg.http_client = http_;
    return cfg;
  }

  // The requests that reached the upload path since `from`.
  std::vector<base::json> Uploads(size_t from = 0) {
    std::vector<base::json> out;
    auto all = fixture_->Requests();
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i]["path"] == kPath) out.push_back(all[i]);
    }
    return out;
  }

  static inline std::unique_ptr<https_fixture::Fixture> fixture_;
  std::string dir_;
  std::shared_ptr<orveldrive::httpclient::Client> http_;
};

const base::json* Part(const base::json& req, const std::string& name) {
  for (const auto& p : req["parts"]) {
    if (p.value("name", "") == name) return &p;
  }
  return nullptr;
}

TEST_F(UploadTest, RequestAsTheServerSeesIt) {
  Config cfg = Base();
  cfg.base_url += "///";
  cfg.pat_token = "fallback-token";
  cfg.kelvo_env = "boe_team";
  cfg.use_ppe = "1";
  cfg.account_id_source = [] { return "acct-from-source"; };
  Client client(cfg);
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  const std::string path = File("report.bin", data);
  const size_t before = fixture_->Requests().size();

  auto r = client.Upload(base::Context::Background(),
                         {path, "we \"said\" a\\b.bin", "agent-9", "", "", ""});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->file_url, "https://files/x");
  EXPECT_EQ(r->file_id, "id-1");

  auto got = Uploads(before);
  ASSERT_EQ(got.size(), 1u);
  const base::json& req = got[0];
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(HeaderOf(req, "Authorization"), "Bearer fallback-token");
  EXPECT_EQ(HeaderOf(req, "Accept"), "application/json");
  EXPECT_EQ(HeaderOf(req, "x-orvel-version"), "3.0");
  EXPECT_EQ(HeaderOf(req, "x-kelvo-env"), "boe_team");
  EXPECT_EQ(HeaderOf(req, "x-use-ppe"), "1");
  EXPECT_EQ(HeaderOf(req, "x-orvel-account"), "acct-from-source");
  EXPECT_TRUE(HeaderOf(req, "Content-Type").starts_with("multipart/form-data; boundary="));

  ASSERT_EQ(req["parts"].size(), 4u) << req.dump();
  const struct {
    std::string name, text;
  } fields[] = {{"agent_id", "agent-9"}, {"session_id", ""}, {"file_name", "we \"said\" a\\b.bin"}};
  for (const auto& f : fields) {
    const base::json* p = Part(req, f.name);
    ASSERT_NE(p, nullptr) << f.name;
    EXPECT_EQ((*p)["text"], f.text) << f.name;
    EXPECT_TRUE((*p)["filename"].is_null()) << f.name;
  }
  const base::json* file = Part(req, "file_content");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ((*file)["filename"], "we \"said\" a\\b.bin");
  EXPECT_EQ((*file)["content_type"], "application/octet-stream");
  EXPECT_EQ((*file)["size"], data.size());
  EXPECT_EQ((*file)["sha256"], base::Sha256Hex(data));
}

TEST_F(UploadTest, AnswersTheServiceRefuses) {
  Client client([&] {
    Config cfg = Base();
    cfg.pat_token = "t";
    return cfg;
  }());
  const std::string path = File("a.txt", "hello");
  const std::string long_body(300, 'e');
  auto logid = [](const std::string& id) { return base::json::array({base::json::array({"x-kelvo-logid", id})}); };
  const struct {
    std::string name;
    base::json answer;
    std::string want;  // error text; empty: success; ending in "…": a prefix
  } cases[] = {
      {"500 cut to 200 bytes", {{"status", 500}, {"body", long_body}, {"headers", logid("L1")}},
       "upload: HTTP 500 logid=L1: " + long_body.substr(0, 200)},
      {"non-zero code", {{"body", R"({"code":5,"msg":"quota"})"}, {"headers", logid("L2")}},
       "upload: code=5 msg=quota logid=L2"},
      {"no file_url", {{"body", R"({"code":0,"data":{"file":{"file_id":"i"}}})"}, {"headers", logid("L3")}},
       "upload: response missing data.file.file_url logid=L3"},
      {"not JSON", {{"body", "<html>"}, {"headers", logid("L4")}}, "upload: decode response logid=L4: …"},
      {"code of the wrong type", {{"body", R"({"code":"0"})"}, {"headers", logid("L5")}},
       "upload: decode response logid=L5: …"},
      {"no code, a file_url", {{"body", R"({"data":{"file":{"file_url":"u"}}})"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(fixture_->Answers(kPath, {c.answer}));
    auto r = client.Upload(base::Context::Background(), {path, "", "agent", "s", "", ""});
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->file_url, "u");
      EXPECT_EQ(r->file_id, "");
    } else if (c.want.ends_with("…")) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().text().starts_with(c.want.substr(0, c.want.size() - 3))) << r.error().text();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
}

TEST_F(UploadTest, RefusedBeforeAnyRequest) {
  const std::string path = File("a.txt", "x");
  const struct {
    std::string name;
    Config cfg;
    Request req;
    std::string want;
  } cases[] = {
      {"no token anywhere", Base(), {path, "", "agent", "", "", ""}, "upload: PAT token is required"},
      {"empty token source", [&] {
         Config c = Base();
         c.token_source = [] { return std::string(); };
         return c;
       }(),
       {path, "", "agent", "", "", ""}, "upload: PAT token is required"},
      {"line break in the name", [&] {
         Config c = Base();
         c.pat_token = "t";
         return c;
       }(),
       {path, "a.txt\r\nContent-Type: text/html", "agent", "", "", ""},
       "upload: file name contains control characters"},
      {"missing file", [&] {
         Config c = Base();
         c.pat_token = "t";
         return c;
       }(),
       {dir_ + "/missing", "", "agent", "", "", ""},
       "upload: open file: open " + dir_ + "/missing: No such file or directory"},
  };
  const size_t before = fixture_->Requests().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Client(c.cfg).Upload(base::Context::Background(), c.req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
  }
  EXPECT_EQ(Uploads(before).size(), 0u);
}

TEST_F(UploadTest, EveryUploadReadsTheCurrentCredential) {
  auto store = std::make_shared<run::CredentialStore>(run::CredentialStore::Values{"token-1", "acct-1"});
  Config cfg = Base();
  cfg.pat_token = "never-used";
  cfg.token_source = [store] { return store->Token(); };
  cfg.account_id_source = [store] { return store->AccountID(); };
  Client client(cfg);
  const std::string path = File("a.txt", "x");
  const size_t before = fixture_->Requests().size();

  ASSERT_TRUE(client.Upload(base::Context::Background(), {path, "", "agent", "", "", ""}).ok());
  store->Update("token-2", "acct-2");
  ASSERT_TRUE(client.Upload(base::Context::Background(), {path, "", "agent", "", "", ""}).ok());
  // The request's own values win.
  ASSERT_TRUE(client.Upload(base::Context::Background(), {path, "", "agent", "", "acct-req", "token-req"}).ok());

  auto got = Uploads(before);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(HeaderOf(got[0], "Authorization"), "Bearer token-1");
  EXPECT_EQ(HeaderOf(got[0], "x-orvel-account"), "acct-1");
  EXPECT_EQ(HeaderOf(got[1], "Authorization"), "Bearer token-2");
  EXPECT_EQ(HeaderOf(got[1], "x-orvel-account"), "acct-2");
  EXPECT_EQ(HeaderOf(got[2], "Authorization"), "Bearer token-req");
  EXPECT_EQ(HeaderOf(got[2], "x-orvel-account"), "acct-req");
  EXPECT_EQ(HeaderOf(got[0], "x-kelvo-env"), "");
}

}  // namespace
}  // namespace orveldaemon::upload
