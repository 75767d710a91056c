#include "orvel-drive/client/internal/logs/logs.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "orvel-drive/client/internal/logs/rotating_writer.h"

namespace orveldrive::logs {
namespace {

class CaptureWriter final : public base::Writer {
 public:
  base::Error Write(std::string_view p) override {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(p);
    return {};
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class LogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_shared<CaptureWriter>();
    SetOutput(capture_);
    SetRunID("");
  }
  void TearDown() override {
    SetOutput(nullptr);
    SetRunID("");
  }
  std::shared_ptr<CaptureWriter> capture_;
};

TEST(RedactTest, Rules) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"query token keeps name and later params", "GET /v1/list?token=abc123&page=2 done",
       "GET /v1/list?token=[REDACTED]&page=2 done"},
      // The header rule then takes the masked value up to white space, so
      // the fragment goes too.
      {"query name in capitals", "GET /x?TOKEN=abc&Signature=zz#frag", "GET /x?TOKEN=[REDACTED]&Signature=[REDACTED]"},
      {"query storage headers", "PUT /o?x-zorb-credential=AK%2F1&x-amz-date=2026 ok",
       "PUT /o?x-zorb-credential=[REDACTED]&x-amz-date=[REDACTED] ok"},
      {"header form of token", "Token: abc123 next", "Token: [REDACTED] next"},
      {"authorization bearer loses whole value", "Authorization: Bearer eyJhbGciOi.x.y rest",
       "Authorization: [REDACTED] rest"},
      {"bearer anywhere keeps the word", "sent with bearer eyJ0eXAi.abc; retry",
       "sent with bearer [REDACTED]; retry"},
      {"json fields", R"({"access_token": "a\"b", "sk":"s", "name":"n", "X-Zorb-Security-Token" : "t"})",
       R"({"access_token": "[REDACTED]", "sk":"[REDACTED]", "name":"n", "X-Zorb-Security-Token" : "[REDACTED]"})"},
      {"key=value forms", "ak=AKID123 sk=SECRET password=\"p w\" session_id=77",
       "ak=[REDACTED] sk=[REDACTED] password=[REDACTED] session_id=[REDACTED]"},
      {"word inside a longer word is left", "mytoken=abc xtoken: q", "mytoken=abc xtoken: q"},
      {"set-cookie", "Set-Cookie: sid=1; Path=/", "Set-Cookie: [REDACTED]"},
      {"nothing sensitive", "[syncer] uploaded path=/a/b size=12", "[syncer] uploaded path=/a/b size=12"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.want) << c.name;
}

TEST_F(LogsTest, LineFormatWithRunIDAndQuoting) {
  SetRunID("  0123456789abcdef \n");
  Infof("[core] logging to {}", "/data/logs/orvel-drive/orveldrive-core_2026.0314.log");
  Warnf("[syncer] two\nlines");
  Errorf("{}", "[core]");
  auto lines = capture_->Lines();
  ASSERT_EQ(lines.size(), 3u);
  static const RE2 kTime(R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) )");
  for (const auto& l : lines) {
    EXPECT_TRUE(RE2::PartialMatch(l, kTime)) << l;
    EXPECT_EQ(l.back(), '\n');
    EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 1) << "one record, one line";
  }
  auto tail = [](const std::string& l) { return l.substr(l.find(" level=")); };
  EXPECT_EQ(tail(lines[0]),
            " level=INFO msg=\"[core] logging to /data/logs/orvel-drive/orveldrive-core_2026.0314.log\" "
            "run_id=0123456789abcdef\n");
  EXPECT_EQ(tail(lines[1]), " level=WARN msg=\"[syncer] two\\nlines\" run_id=0123456789abcdef\n");
  EXPECT_EQ(tail(lines[2]), " level=ERROR msg=[core] run_id=0123456789abcdef\n");
}

TEST_F(LogsTest, DebugIsNeverFormattedOrWritten) {
  EXPECT_FALSE(DebugEnabled());
  EXPECT_TRUE(Enabled(Level::kInfo));
  struct Loud {
    std::string* formatted;
  };
  bool formatted = false;
  auto probe = [&] {
    formatted = true;
    return 1;
  };
  Debugf("[core] debug {}", 1);
  if (DebugEnabled()) Debugf("[core] {}", probe());
  BackendCall("drive.pull", "logid-1", 200, 0, base::SystemClock().Now(), base::Error());
  EXPECT_TRUE(capture_->Lines().empty());
  EXPECT_FALSE(formatted);
}

TEST_F(LogsTest, CookieMaskedUpToClosingQuoteRunIDKept) {
  SetRunID("r1");
  Infof("[backend] request cookie=a=1; b=2; c=3");
  auto lines = capture_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("msg=\"[backend] request cookie=[REDACTED]\" run_id=r1\n"), std::string::npos) << lines[0];
}

TEST_F(LogsTest, BackendCallFailureLine) {
  base::Time started = base::SystemClock().Now() - std::chrono::milliseconds(1500);
  BackendCall("heartbeat.report", "20260314abcdef", 502, 1003, started, base::NewError("bad gateway"));
  auto lines = capture_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  static const RE2 kLine(
      R"re(level=WARN msg="\[backend\] call failed operation=heartbeat\.report logid=20260314abcdef http_status=502 code=1003 duration_ms=1[5-9]\d\d err=bad gateway"\n$)re");
  EXPECT_TRUE(RE2::PartialMatch(lines[0], kLine)) << lines[0];
}

TEST_F(LogsTest, ConcurrentRecordsNeverInterleave) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Infof("[core] writer={} record={}", t, i);
    });
  }
  for (auto& th : ts) th.join();
  auto lines = capture_->Lines();
  EXPECT_EQ(lines.size(), 800u);
  for (const auto& l : lines) EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 1);
}

TEST(RunIDTest, SixteenHexDigits) {
  std::string id = NewRunID();
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(NewRunID(), id);
}

TEST(ConfigureDesktopCoreTest, EmptyCwdUsesStderrOnlyAndCreatesNothing) {
  auto before = std::filesystem::current_path();
  auto r = ConfigureDesktopCore("   ");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->path, "");
  EXPECT_FALSE(r->close());
  EXPECT_FALSE(std::filesystem::exists(before / "logs"));
}

TEST(ConfigureDesktopCoreTest, FileSideAndCloserThenOneWarning) {
  char tmpl[] = "/tmp/orvel-logs-XXXXXX";
  std::string cwd = mkdtemp(tmpl);
  auto r = ConfigureDesktopCore(cwd);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->path.rfind(cwd + "/logs/orvel-drive/orveldrive-core_", 0), 0u) << r->path;
  Infof("[core] token=abc123 written");
  EXPECT_FALSE(r->close());
  EXPECT_FALSE(r->close()) << "closing twice is harmless";
  // After the closer the file side fails once and is switched off.
  testing::internal::CaptureStderr();
  Infof("[core] after close 1");
  Infof("[core] after close 2");
  std::string err = testing::internal::GetCapturedStderr();
  SetOutput(nullptr);
  std::ifstream in(r->path);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(content.find("msg=\"[core] token=[REDACTED] written\""), std::string::npos) << content;
  EXPECT_EQ(content.find("after close"), std::string::npos);
  size_t warn = err.find("time=unknown level=WARN msg=\"[logs] local file logging disabled\"\n");
  ASSERT_NE(warn, std::string::npos) << err;
  EXPECT_EQ(err.find("local file logging disabled", warn + 70), std::string::npos) << "warned once";
  EXPECT_NE(err.find("after close 2"), std::string::npos);
  std::filesystem::remove_all(cwd);
}

// Secrets in the forms a caller's text carries them, logged raw and as a
// quoted value: nothing of them reaches standard error or the log file.
TEST(ConfigureDesktopCoreTest, SecretsInMessagesAreMaskedBeforeQuoting) {
  const std::string secret = "Zq7secretVALUE";
  const std::string forms[] = {
      R"({"password":")" + secret + R"("})",
      R"({"token": ")" + secret + R"("})",
      R"({"sk":")" + secret + R"(","name":"n"})",
      "\xE2\x80\xA8token=" + secret,
  };
  char tmpl[] = "/tmp/orvel-logs-XXXXXX";
  std::string cwd = mkdtemp(tmpl);
  auto r = ConfigureDesktopCore(cwd);
  ASSERT_TRUE(r.ok()) << r.error().text();
  testing::internal::CaptureStderr();
  for (const std::string& form : forms) {
    Warnf("[rpc] reject non-loopback host: {}", base::Quote(Redact(form)));
    Infof("[core] received {}", form);
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(r->close());
  SetOutput(nullptr);
  std::ifstream in(r->path);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 8) << content;
  EXPECT_EQ(content.find("Zq7"), std::string::npos) << content;
  EXPECT_EQ(err.find("Zq7"), std::string::npos) << err;
  EXPECT_NE(err.find(R"(msg="[core] received {\"password\":\"[REDACTED]\"}")"), std::string::npos) << err;
  std::filesystem::remove_all(cwd);
}

}  // namespace
}  // namespace orveldrive::logs
