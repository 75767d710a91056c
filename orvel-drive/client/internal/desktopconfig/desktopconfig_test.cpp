#include "orvel-drive/client/internal/desktopconfig/desktopconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace orveldrive::desktopconfig {
namespace {

namespace fs = std::filesystem;

class LoadHeadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("desktopconfig_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& text) { std::ofstream(dir_ / "env.json") << text; }

  fs::path dir_;
};

TEST_F(LoadHeadersTest, NothingToRead) {
  auto none = LoadHeaders("   ");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto missing = LoadHeaders(dir_.string());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_F(LoadHeadersTest, Cases) {
  struct Case {
    const char* name;
    const char* file;
    std::optional<Headers> want;
  } cases[] = {
      {"canonical names from trimmed, lower-cased keys",
       R"({"headers":{" X-KELVO-ENV ":"boe_a","x-kelvo-env-fe":"fe_1","X-Use-PPE":"1"},"other":{"x":1}})",
       Headers{{"X-Kelvo-Env", {"boe_a"}}, {"X-Kelvo-Env-Fe", {"fe_1"}}, {"X-Use-Ppe", {"1"}}}},
      {"disallowed, non-string and empty values skipped",
       R"({"headers":{"Cookie":"a=b","x-kelvo-env":7,"x-use-ppe":"","x-kelvo-env-fe":"ok"}})",
       Headers{{"X-Kelvo-Env-Fe", {"ok"}}}},
      {"no allowed header", R"({"headers":{"Authorization":"x"}})", std::nullopt},
      {"no headers key", R"({"version":3})", std::nullopt},
      {"null headers", R"({"headers":null})", std::nullopt},
  };
  for (const auto& c : cases) {
    Write(c.file);
    auto got = LoadHeaders(dir_.string() + " ");
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST_F(LoadHeadersTest, LineBreakRefusesWholeFile) {
  for (const char* value : {"boe\\nX-Evil: 1", "boe\\r"}) {
    Write(std::string(R"({"headers":{"x-kelvo-env-fe":"fine","x-kelvo-env":")") + value + "\"}}");
    auto got = LoadHeaders(dir_.string());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "invalid X-Kelvo-Env value in env.json");
  }
}

TEST_F(LoadHeadersTest, ParseAndReadErrors) {
  for (const char* bad : {"{not json", R"(["headers"])", R"({"headers":"x"})", R"({"headers":{}} trailing)"}) {
    Write(bad);
    auto got = LoadHeaders(dir_.string());
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text().rfind("parse env.json: ", 0), 0u) << got.error().text();
  }
  fs::remove(dir_ / "env.json");
  fs::create_directory(dir_ / "env.json");  // reading a directory fails
  auto got = LoadHeaders(dir_.string());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text().rfind("read env.json: ", 0), 0u) << got.error().text();
}

}  // namespace
}  // namespace orveldrive::desktopconfig
