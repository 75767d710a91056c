#include "orvel-drive/client/proxy/apiclient/errors.h"

#include <gtest/gtest.h>

namespace orveldrive::apiclient {
namespace {

TEST(ClassifyTest, CodesDecideBeforeStatuses) {
  struct Case {
    int32_t code;
    int status;
    const char* cls;
    bool retry;
  } cases[] = {
      {429, 200, "rate_limit", true},          {40000, 503, "invalid_argument", false},
      {40010, 0, "invalid_argument", false},   {40301, 0, "permission", false},
      {40302, 0, "permission", false},         {40320, 0, "permission", false},
      {700012006, 0, "permission", false},     {40404, 503, "not_found", false},
      {40440, 0, "not_found", false},          {50301, 200, "transient_upstream", true},
      {50302, 0, "transient_upstream", true},  {-2, 0, "transient_upstream", true},
      {-1, 0, "internal", false},              {400, 400, "invalid_argument", false},
      {401, 401, "permission", false},         {403, 403, "permission", false},
      {404, 404, "not_found", false},          {7, 429, "rate_limit", true},
      {502, 502, "transient_upstream", true},  {503, 503, "transient_upstream", true},
      {504, 504, "transient_upstream", true},  {507, 507, "capacity", false},
      {500, 500, "internal", false},           {7, 0, "internal", false},
      {409, 409, "internal", false},
  };
  for (const Case& c : cases) {
    Classification got = ClassifyError(c.code, c.status);
    EXPECT_EQ(got.Class, c.cls) << c.code << "/" << c.status;
    EXPECT_EQ(got.Retryable, c.retry) << c.code << "/" << c.status;
  }
}

TEST(ClassifyTest, AccessorsReadTheFirstErrorOfTheChain) {
  base::Error plain = base::NewError("plain");
  EXPECT_EQ(ClassOf(plain), "internal");
  EXPECT_FALSE(IsRetryable(plain));
  EXPECT_EQ(apiclient::CodeOf(plain), 0);
  EXPECT_EQ(HTTPStatusOf(plain), 0);
  EXPECT_EQ(LogIDOf(plain), "");
  EXPECT_EQ(PublicMessageOf(plain), "");

  base::Error inner = MakeError(Classified({.Code = 50301, .HTTPStatus = 200, .LogID = "L", .PublicMessage = "busy"}));
  base::Error wrapped = base::Errorf("resolve: {}", inner);
  EXPECT_EQ(ClassOf(wrapped), "transient_upstream");
  EXPECT_TRUE(IsRetryable(wrapped));
  EXPECT_EQ(apiclient::CodeOf(wrapped), 50301);
  EXPECT_EQ(HTTPStatusOf(wrapped), 200);
  EXPECT_EQ(LogIDOf(wrapped), "L");
  EXPECT_EQ(PublicMessageOf(wrapped), "busy");

  // Not classified: the class comes from the code and status.
  EXPECT_EQ(ClassOf(MakeError({.Code = 0, .HTTPStatus = 404})), "not_found");
  EXPECT_EQ(ClassOf(MakeError({.Code = -1})), "internal");
}

TEST(S3ErrorTest, ToS3ErrorByClass) {
  auto err = [](int32_t code, int status, std::string pub) {
    return MakeError(Classified({.Code = code, .HTTPStatus = status, .LogID = "log-1", .PublicMessage = pub,
                                 .Attempts = 2}));
  };
  struct Case {
    base::Error in;
    int status;
    const char* code;
    const char* message;
  } cases[] = {
      {err(0, 507, "quota \a  full\t\tnow "), 507, "InsufficientStorage", "quota full now"},
      {err(0, 507, ""), 507, "InsufficientStorage", "storage quota exceeded"},
      {err(40404, 200, "secret path /x"), 404, "NoSuchKey", "the specified key does not exist"},
      {err(40301, 200, "you may not"), 403, "AccessDenied", "access denied"},
      {err(429, 429, "slow"), 429, "SlowDown", "slow"},
      {err(40000, 200, " \n "), 400, "InvalidArgument", "invalid argument"},
      {err(50301, 200, "busy"), 503, "ServiceUnavailable", "busy"},
      {err(500, 500, "oops"), 500, "InternalError", "oops"},
      {base::NewError("not an api error"), 500, "InternalError", "internal error"},
  };
  for (const Case& c : cases) {
    S3Error s = ToS3Error(c.in);
    EXPECT_EQ(s.HTTPStatus, c.status) << c.in.text();
    EXPECT_EQ(s.Code, c.code);
    EXPECT_EQ(s.Message, c.message);
  }
  S3Error full = ToS3Error(base::Errorf("put: {}", err(50301, 200, "busy")));
  EXPECT_EQ(full.RequestID, "log-1");
  EXPECT_EQ(full.DownstreamCode, 50301);
  EXPECT_EQ(full.DownstreamHTTPStatus, 200);
  EXPECT_EQ(full.Class, "transient_upstream");
  EXPECT_TRUE(full.Retryable);
  EXPECT_EQ(full.Attempts, 2);
  EXPECT_EQ(full.Text(), "s3: 503 ServiceUnavailable busy");
  EXPECT_EQ(MakeS3Error(full).text(), "s3: 503 ServiceUnavailable busy");
  EXPECT_EQ(base::As<S3ErrorNode>(MakeS3Error(full))->s3().Code, "ServiceUnavailable");
}

TEST(S3ErrorTest, ReadyMadeErrors) {
  EXPECT_EQ(NoSuchKey().Text(), "s3: 404 NoSuchKey the specified key does not exist");
  EXPECT_EQ(AccessDeniedErr().Text(), "s3: 403 AccessDenied access denied");
  EXPECT_EQ(GitRootZORBWriteBlockedErr().Text(),
            "s3: 409 GitRootZORBWriteBlocked git directory is managed externally; operation is not allowed");
  EXPECT_EQ(NoSuchKey().RequestID, "");
  EXPECT_EQ(NoSuchKey().DownstreamCode, 0);
}

TEST(S3ErrorTest, SafePublicMessage) {
  EXPECT_EQ(SafePublicMessage("", "fb"), "fb");
  EXPECT_EQ(SafePublicMessage("\x01\x7f \t", "fb"), "fb");
  EXPECT_EQ(SafePublicMessage("a\u0085b\u00a0c", "fb"), "a b c") << "C1 controls and Unicode spaces";
  std::string secret = SafePublicMessage("denied: Authorization: Bearer abc.def.ghi", "fb");
  EXPECT_EQ(secret.find("abc.def.ghi"), std::string::npos) << secret;

  std::string long_text;
  for (int i = 0; i < 100; ++i) long_text += "\u00e9\u4e2d";  // 2 + 3 bytes
  std::string cut = SafePublicMessage(long_text, "fb");
  EXPECT_LE(cut.size(), 256u);
  EXPECT_EQ(cut, long_text.substr(0, cut.size()));
  EXPECT_GE(cut.size(), 253u) << "only the character cut in two is dropped";
}

}  // namespace
}  // namespace orveldrive::apiclient
