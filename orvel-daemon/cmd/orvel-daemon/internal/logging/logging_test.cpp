/*
 * Runs JSON loggers over an in-memory sink and a settable clock, then compares the collected bytes
 * with exact lines or with the encoding of an equivalent record. Log and LogOwned have to produce
 * the same line for the same input. Further tests cover level names, the fallback for values JSON
 * cannot hold, ignored write errors, replacing the process default, fan-out and concurrent use.
 * The test that replaces the default logger puts the earlier one back, since that logger is shared
 * by the whole process.
 */
#include "orvel-daemon/cmd/orvel-daemon/internal/logging/logging.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/text.h"

namespace orveldaemon::logging {
namespace {

// Stores the data even when fail is set, so a test can see both that a write was attempted and
// that its error was handled. The mutex covers one Write at a time; tests read the members without
// it once writing is over.
class StringSink final : public base::Writer {
 public:
  base::Error Write(std::string_view p) override {
    std::lock_guard<std::mutex> lock(mu);
    ++writes;
    data.append(p);
    return fail;
  }
  std::mutex mu;
  std::string data;
  int writes = 0;
  base::Error fail;
};

// The parse result is dereferenced unchecked, so pass only well-formed timestamps.
base::Time At(std::string_view rfc3339) { return *base::ParseRFC3339(rfc3339); }

TEST(DaemonLoggingTest, RecordLineGolden) {
  base::FakeClock clock(At("2026-12-14T09:30:15.1234567Z"));
  auto sink = std::make_shared<StringSink>();
  auto logger = NewWriter(sink, &clock);
  // The fields named msg and ts must give way to the record's own. "B" sorts before "a" and the
  // two-byte name after "z", because names are ordered by byte value.
  logger->Log("warn", "hello <world> & \"you\"",
              {{"b", 1}, {"a", "x<y"}, {"msg", "lost"}, {"ts", "lost"}, {"z", {true, nullptr}}, {"B", "upper"}, {"\xc3\xa9", 2}});
  clock.Set(At("2026-12-14T09:30:16Z"));
  logger->Log("  ERROR\t", "second");
  clock.Set(At("2026-12-14T09:30:16.5Z"));
  // The name "warning" is not a known level, so the line says info. An empty object adds no
  // members, just like passing no fields.
  logger->Log("warning", "third", base::json::object());
  EXPECT_EQ(sink->data,
            "{\"B\":\"upper\",\"a\":\"x\\u003cy\",\"b\":1,\"level\":\"warn\","
            "\"msg\":\"hello \\u003cworld\\u003e \\u0026 \\\"you\\\"\",\"ts\":\"2026-12-14T09:30:15.1234567Z\","
            "\"z\":[true,null],\"\xc3\xa9\":2}\n"
            "{\"level\":\"error\",\"msg\":\"second\",\"ts\":\"2026-12-14T09:30:16Z\"}\n"
            "{\"level\":\"info\",\"msg\":\"third\",\"ts\":\"2026-12-14T09:30:16.5Z\"}\n");
  // Three records make three writes: the line and its newline reach the sink together.
  EXPECT_EQ(sink->writes, 3);
}

// The line is written straight from the fields; it must be the record's
// MarshalJSON, byte for byte, whatever the fields hold.
TEST(DaemonLoggingTest, RecordLineIsTheRecordsEncoding) {
  // Names such as lev, levelz, m, msgs, t and tz fall just before or after the record's own three,
  // which tests the merge at every position. Texts cover escapes, separators and invalid UTF-8.
  // Some literals are split because a following letter such as b or c would be read as part of the
  // hex escape.
  const base::json cases[] = {
      base::json::object(),
      base::json(),  // no fields
      base::json(42),  // not an object: no fields
      {{"a", 1}},
      {{"level", "x"}, {"msg", "x"}, {"ts", "x"}},  // replaced
      {{"lev", 1}, {"levelz", 2}, {"m", 3}, {"msgs", 4}, {"t", 5}, {"tz", 6}, {"~", 7}, {"\xff", 8}, {"", 9}},
      {{"text", "tab\tnew\nline\rq\"b\\ \x01\x1f\x7f"}},
      {{"html", "<a href=\"x\">&amp;</a>"}, {"<key>", "&"}},
      {{"utf8", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"}, {"sep", "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c"}},
      {{"bad", "a\xff\xfe" "b\xc3"}, {"bad\x80key", 1}},
      {{"i", -9223372036854775807LL - 1}, {"u", 18446744073709551615ULL}, {"z", 0}, {"n", -1}},
      {{"f", 1.5}, {"g", 1e300}, {"h", -0.0}, {"k", 0.1}, {"big", 12345678901234567890.0}},
      {{"b", true}, {"c", false}, {"d", nullptr}},
      {{"arr", {1, "two", {{"x", "<y>"}}, base::json::array(), base::json::object(), nullptr}}},
      {{"obj", {{"z", 1}, {"a", {{"deep", {1.25, "\u2028"}}}}}}},
      {{"durationMs", 12}, {"instanceIdHash", std::string(64, 'f')}, {"method", "mcp/call_tool"}, {"outcome", "ok"}},
  };
  // The clock stands still, so the expected records below can use one fixed ts.
  base::FakeClock clock(At("2026-12-14T09:30:15.1234567Z"));
  for (const base::json& fields : cases) {
    for (std::string_view msg : {"plain", "with <html> & \"quotes\"", "bad \xff utf8", "\xe2\x80\xa8"}) {
      auto sink = std::make_shared<StringSink>();
      auto logger = NewWriter(sink, &clock);
      logger->Log(" Warn", msg, fields);
      // The expected record is built by plain assignment and encoded as a whole, independently of
      // the logger's direct writing.
      base::json record = fields.is_object() ? fields : base::json::object();
      record["ts"] = "2026-12-14T09:30:15.1234567Z";
      record["level"] = "warn";
      record["msg"] = std::string(msg);
      // The replace handler lets the failure message print fields with invalid UTF-8, on which a
      // strict dump throws.
      EXPECT_EQ(sink->data, base::MarshalJSON(record) + "\n") << fields.dump(-1, ' ', false, base::json::error_handler_t::replace);
      // LogOwned may consume its argument, so it gets a copy and the table entry stays intact for
      // the next message.
      base::json owned = fields;
      auto sink2 = std::make_shared<StringSink>();
      NewWriter(sink2, &clock)->LogOwned(" Warn", msg, std::move(owned));
      EXPECT_EQ(sink2->data, sink->data);
    }
  }
}

TEST(DaemonLoggingTest, LevelNormalisation) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {{"trace", "trace"},   {"DEBUG", "debug"}, {" WARN ", "warn"},  {"Notice", "notice"},
                        {"fatal", "fatal"},   {"error", "error"}, {"warning", "info"}, {"", "info"},
                        {"verbose", "info"}, {"info", "info"}};
  for (const Case& c : cases) EXPECT_EQ(NormalizeLevel(c.in), c.want) << c.in;
}

TEST(DaemonLoggingTest, UnencodableFieldGivesFallbackLine) {
  base::FakeClock clock(At("2026-12-14T09:30:15Z"));
  auto sink = std::make_shared<StringSink>();
  // One NaN turns the whole record into the fallback line: y is dropped too, and the members stand
  // in the fixed order ts, level, msg, marshal_error instead of being sorted.
  NewWriter(sink, &clock)->Log("debug", "bad \"value\"", {{"x", std::nan("")}, {"y", 1}});
  EXPECT_EQ(sink->data,
            "{\"ts\":\"2026-12-14T09:30:15Z\",\"level\":\"debug\",\"msg\":\"bad \\\"value\\\"\","
            "\"marshal_error\":\"json: unsupported value: NaN\"}\n");
}

TEST(DaemonLoggingTest, WriteErrorsAreIgnored) {
  auto sink = std::make_shared<StringSink>();
  sink->fail = base::NewError("disk full");
  NewWriter(sink)->Log("info", "x");
  // A count of 1 shows that the failed write was attempted and not repeated.
  EXPECT_EQ(sink->writes, 1);
}

TEST(DaemonLoggingTest, DefaultLoggerSwapAndDiscard) {
  auto previous = DefaultLogger();
  auto sink = std::make_shared<StringSink>();
  SetDefaultLogger(NewWriter(sink));
  Info("one");
  Log("notice", "two", {{"k", "v"}});
  SetDefaultLogger(nullptr);
  Info("dropped");
  // Restored before the assertions, because a failing ASSERT leaves the test at once and would
  // otherwise keep this sink as the default.
  SetDefaultLogger(previous);
  ASSERT_EQ(std::count(sink->data.begin(), sink->data.end(), '\n'), 2);
  EXPECT_NE(sink->data.find("\"msg\":\"one\""), std::string::npos);
  EXPECT_NE(sink->data.find("\"k\":\"v\",\"level\":\"notice\",\"msg\":\"two\""), std::string::npos);
}

TEST(DaemonLoggingTest, MultiWriterIsFlatAndWritesEveryMember) {
  auto a = std::make_shared<StringSink>();
  auto b = std::make_shared<StringSink>();
  auto c = std::make_shared<StringSink>();
  a->fail = base::NewError("a broke");
  // The nested writer contributes a and b, so outer holds a, b and c, and the failure of a is
  // reported only after b and c have been written.
  auto inner = std::make_shared<MultiWriter>(std::vector<std::shared_ptr<base::Writer>>{a, b});
  MultiWriter outer({inner, c});
  ASSERT_EQ(outer.members().size(), 3u);
  EXPECT_EQ(outer.members()[0], a);
  EXPECT_EQ(outer.Write("line\n"), a->fail);
  EXPECT_EQ(b->data, "line\n");
  EXPECT_EQ(c->data, "line\n");
}

// The sink locks for one Write only, so a logger that sent a line in pieces would mix pieces of
// different threads, and the parse below would fail.
TEST(DaemonLoggingTest, ConcurrentLinesNeverInterleave) {
  auto sink = std::make_shared<StringSink>();
  auto logger = NewWriter(sink);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // The padding grows from 0 to 49 characters, so the threads write lines of different
      // lengths.
      for (int i = 0; i < 2000; ++i) logger->Log("info", "m", {{"t", t}, {"i", i}, {"pad", std::string(t * 7, 'x')}});
    });
  }
  // Swapping the default logger while others read it is safe.
  threads.emplace_back([] {
    for (int i = 0; i < 1000; ++i) {
      auto l = DefaultLogger();
      SetDefaultLogger(l);
    }
  });
  // The sink is read without its lock from here on, which requires that all writers have ended.
  for (auto& th : threads) th.join();
  size_t lines = 0, pos = 0;
  while (pos < sink->data.size()) {
    size_t nl = sink->data.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    auto parsed = base::ParseJSON(std::string_view(sink->data).substr(pos, nl - pos));
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    pos = nl + 1;
    ++lines;
  }
  // Eight threads with 2000 lines each; a smaller or larger count means lost or split lines.
  EXPECT_EQ(lines, 16000u);
}

}  // namespace
}  // namespace orveldaemon::logging
