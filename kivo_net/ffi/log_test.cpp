#include "kivo_net/ffi/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "kivo_net/ffi/utf8.h"

namespace kivo_net::ffi {
namespace {

std::string Host(std::optional<std::string_view> message, std::vector<Field> fields) {
  std::vector<const SpanData*> spans;
  return HostMessage(Event{Level::kInfo, "t", message, fields, spans});
}

TEST(HostSinkText, FormatsMessageAndFields) {
  struct Case {
    std::optional<std::string_view> message;
    std::vector<Field> fields;
    std::string want;
  } cases[] = {
      {"plain", {}, "plain"},
      {"update proxy", {Field::Display("old", "None"), Field::Display("new", "System")},
       "update proxy old=None new=System"},
      {std::nullopt, {Field::Int("a", 1), Field::Bool("b", false)}, "a=1 b=false"},
      {"", {Field::Int("a", -7)}, "a=-7"},
      {"q", {Field::Str("url", "http://x/\"y\"\n")}, "q url=\"http://x/\\\"y\\\"\\n\""},
      {"p", {Field::Str("u", "a b"), Field::Str("e", "")}, "p u=\"a b\" e=\"\""},
      {std::nullopt, {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Host(c.message, c.fields), c.want);
}

TEST(ConsoleSinkText, ColoursOnlyWhenAsked) {
  std::vector<Field> fields{Field::Int("n", 3)};
  SpanData span{"fetch", {Field::Str("url", "u")}};
  std::vector<const SpanData*> spans{&span};
  Event ev{Level::kWarn, "kivo_net", "hello", fields, spans};
  EXPECT_EQ(ConsoleSink(false).Format(ev, "TS"), "TS  WARN fetch{url=\"u\"}: kivo_net: hello n=3\n");
  std::string coloured = ConsoleSink(true).Format(ev, "TS");
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_NE(coloured.find("hello n=3"), std::string::npos);
}

TEST(DefaultSinks, ConsoleOnlyForExactlyOn) {
  struct Case {
    const char* value;
    size_t sinks;
  } cases[] = {{nullptr, 1}, {"on", 1}, {"ON ", 1}, {"1", 1}, {"ON", 2}};
  for (const auto& c : cases) {
    if (c.value) {
      setenv("KIVONET_CONSOLE_LOG", c.value, 1);
    } else {
      unsetenv("KIVONET_CONSOLE_LOG");
    }
    EXPECT_EQ(DefaultSinks().size(), c.sinks) << (c.value ? c.value : "(unset)");
  }
  setenv("KIVONET_CONSOLE_LOG", "ON", 1);
  struct ColorCase {
    const char* no_color;
    bool color;
  } colors[] = {{nullptr, true}, {"", true}, {"1", false}, {"yes", false}};
  for (const auto& c : colors) {
    if (c.no_color) {
      setenv("NO_COLOR", c.no_color, 1);
    } else {
      unsetenv("NO_COLOR");
    }
    auto sinks = DefaultSinks();
    ASSERT_EQ(sinks.size(), 2u);
    auto* console = dynamic_cast<ConsoleSink*>(sinks[1].get());
    ASSERT_NE(console, nullptr);
    EXPECT_EQ(console->color(), c.color) << (c.no_color ? c.no_color : "(unset)");
  }
  unsetenv("NO_COLOR");
  unsetenv("KIVONET_CONSOLE_LOG");
}

TEST(Utf8Faults, HostTexts) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"offline", std::nullopt},
      {"caf\xC3\xA9", std::nullopt},
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xC3", "incomplete utf-8 byte sequence from index 2"},
      {"a\xE2\x82z", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // a surrogate
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8Error(c.in), c.want) << c.in;
  EXPECT_EQ(Utf8Lossy("a\xFF" "b\xE2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kivo_net::ffi
