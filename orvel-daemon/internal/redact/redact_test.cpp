#include "orvel-daemon/internal/redact/redact.h"

#include <gtest/gtest.h>

namespace orveldaemon::redact {
namespace {

struct Case {
  std::string_view in;
  std::string_view want;
};

TEST(DaemonRedactTest, CredentialPatterns) {
  const std::string key19 = "sk-" + std::string(19, 'a');
  const std::string key20 = "sk-" + std::string(20, 'a');
  const Case cases[] = {
      {"Authorization: Bearer abc.def-123 next", "Authorization: Bearer <redacted> next"},
      {"authorization=Basic dXNlcjpwYXNz;x", "authorization=Basic <redacted>;x"},
      {R"({"Authorization":"Bearer tok123","a":1})", R"({"Authorization":"Bearer <redacted>","a":1})"},
      {"Authorization: opaque-token", "Authorization: <redacted>"},
      {"got bearer  ABC~+/=", "got bearer  <redacted>"},
      {"orvel-daemon --private-code=secret123 --port 0", "orvel-daemon --private-code=<redacted> --port 0"},
      {"run --PAT-TOKEN   s3cr3t tail", "run --PAT-TOKEN   <redacted> tail"},
      {"env ORVEL_API_TOKEN=abc ORVEL_PAT_TOKEN=def", "env ORVEL_API_TOKEN=<redacted> ORVEL_PAT_TOKEN=<redacted>"},
      {"XORVEL_API_TOKEN=abc", "XORVEL_API_TOKEN=abc"},
      {R"({"private_code": "p1", "patToken":"p2"})", R"({"private_code": "<redacted>", "patToken":"<redacted>"})"},
      {"privatecode=xyz,rest", "privatecode=<redacted>,rest"},
      {"token ovp_abcdefgh ok", "token <redacted> ok"},
      {"token ovs-abcdefg ok", "token ovs-abcdefg ok"},
      {"xovp_abcdefgh", "xovp_abcdefgh"},
      {"nothing to see", "nothing to see"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(CredentialText(c.in), c.want);
  }
  EXPECT_EQ(CredentialText("k=" + key19), "k=" + key19);
  EXPECT_EQ(CredentialText("k=" + key20), "k=<redacted>");
  EXPECT_EQ(CredentialText("k=ak_" + std::string(25, 'Z') + " end"), "k=<redacted> end");
}

TEST(DaemonRedactTest, CredentialValuesFirstInOrder) {
  EXPECT_EQ(CredentialText("code abcd and abcdabcd", {"abcd", ""}), "code <redacted> and <redacted><redacted>");
  std::vector<std::string> values{"tok-1", "ok"};
  EXPECT_EQ(CredentialText("got tok-1 ok", values), "got <redacted> <redacted>");
}

TEST(DaemonRedactTest, SensitivePatterns) {
  const Case cases[] = {
      {"open /Users/alice/Documents/a.txt: denied", "open /Users/<redacted>/Documents/a.txt: denied"},
      {"'/home/bob' and (/home/carol)", "'/home/<redacted>' and (/home/<redacted>)"},
      {"C:\\Users\\dave\\file", "C:\\Users\\<redacted>\\file"},
      {"d:/users/eve/x", "d:\\Users\\<redacted>/x"},
      {"Authorization: Basic abc def\nnext", "Authorization: <redacted>\nnext"},
      {"token=abc123 more", "token <redacted> more"},
      {"Bearer xyz", "Bearer <redacted>"},
      {"key ovp_abcdefghijklmnopqrst!", "key <redacted-key>!"},
      {"key ovp_abcdefgh", "key ovp_abcdefgh"},
      {"/Users/", "/Users/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(Text(c.in), c.want);
  }
}

TEST(DaemonRedactTest, TextWithValue) {
  const Case cases[] = {
      {"write /Users/alice/project/notes.md: no space", "write /Users/<redacted>/project/notes.md: no space"},
      {"/tmp/ok", "/tmp/ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(TextWithValue(c.in, ""), c.want);
  }
  EXPECT_EQ(TextWithValue(R"(edit "a\"b" failed: a"b)", "a\"b"), "edit <redacted> failed: <redacted>");
  EXPECT_EQ(TextWithValue("stat /srv/data/x: missing", "/srv/data/x"), "stat <redacted>: missing");
}

}  // namespace
}  // namespace orveldaemon::redact
