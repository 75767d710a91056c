/*
 * Tests the line framer over in-memory streams, then the builders of wire errors. Reads go through
 * ReadOne, which flattens a message or an error into one string, and writes land in Lines, whose
 * collected bytes show which messages really went out. One test uses a platform pipe with its read
 * end closed to provoke a failing write.
 */
#include <gtest/gtest.h>

#include <string>

#include "orvel-daemon/internal/jsonrpc2ext/jsonrpc2ext.h"
#include "platform/pipe.h"

namespace orveldaemon::jsonrpc2ext {
namespace {

using jsonrpc2::Message;
using jsonrpc2::Request;
using jsonrpc2::Response;

// Reads a single message. A failure becomes "!" plus its text, so one expected string per table
// row covers both outcomes.
std::string ReadOne(const std::shared_ptr<jsonrpc2::Framer>& framer, std::string input) {
  auto r = framer->NewReader(std::make_shared<base::StringByteReader>(std::move(input)));
  auto msg = r->Read(base::Context::Background());
  if (!msg.ok()) return "!" + msg.error().text();
  return *jsonrpc2::EncodeMessage(*msg);
}

// A sink that keeps every line written.
class Lines final : public base::ByteWriter {
 public:
  // Reports every byte as taken, so the writer under test never sees a short or failed write.
  base::IOResult Write(std::string_view p) override {
    data.append(p);
    return {p.size(), {}};
  }
  std::string data;
};

TEST(LineFramerTest, ReaderTurnsLinesIntoMessages) {
  auto plain = LineFramer({WithNoBatch()});
  auto strict = LineFramer({WithNoBatch(), WithStrictMessages(), WithRequiredLineDelimiter()});
  struct Case {
    const char* name;
    // A reference to one of the two framers above, which outlive the table.
    const std::shared_ptr<jsonrpc2::Framer>& framer;
    std::string in, want;
  } cases[] = {
      {"call", strict, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"m\",\"params\":{\"n\":1.50}}\n",
       R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"n":1.50}})"},
      {"lenient decode keeps unknown members out", plain, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":1,\"x\":2}\n",
       R"({"jsonrpc":"2.0","id":1,"result":1})"},
      {"strict refuses them", strict, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":1,\"x\":2}\n",
       "!jsonrpc2line: invalid JSON-RPC line: unknown member \"x\""},
      {"decode failure", plain, "{\"jsonrpc\":\"1.0\",\"method\":\"m\"}\n",
       "!jsonrpc2line: invalid JSON-RPC line: decode JSON-RPC message: invalid message version tag \"1.0\"; "
       "expected \"2.0\""},
      {"not JSON", plain, "hello\n",
       "!jsonrpc2line: invalid JSON-RPC line: decode JSON-RPC message: unmarshaling jsonrpc message: invalid "
       "character 'h' looking for beginning of value"},
      {"batch", plain, "[{}]\n", "!jsonrpc2line: invalid JSON-RPC line: JSON-RPC batches are not allowed"},
      {"cut off", strict, "{\"jsonrpc\":\"2.0\",\"method\":\"m\"}", "!unexpected EOF"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadOne(c.framer, c.in), c.want) << c.name;

  // The table compares text only; this checks that the sentinel can still be found inside the
  // wrapped error.
  auto decode = plain->NewReader(std::make_shared<base::StringByteReader>("x\n"))->Read(base::Context::Background());
  EXPECT_TRUE(base::Is(decode.error(), ErrInvalidLine));
}

TEST(LineFramerTest, StrictWriterInsertsNullResultsAndRefusesBadShapes) {
  auto lines = std::make_shared<Lines>();
  auto w = LineFramer({WithStrictMessages()})->NewWriter(lines);
  auto bg = base::Context::Background();
  EXPECT_FALSE(w->Write(bg, Response{"", {}, jsonrpc2::Int64ID(1)}));
  // The null encodes without trouble, so it is the strict check on the finished text that refuses
  // it.
  EXPECT_EQ(w->Write(bg, Request{jsonrpc2::ID(), "m", "null"}).text(),
            "jsonrpc2line: invalid JSON-RPC line: params must be an object or array");
  EXPECT_EQ(w->Write(bg, Response{"1", jsonrpc2::ErrInternal, jsonrpc2::Int64ID(2)}).text(),
            "jsonrpc2line: invalid JSON-RPC line: invalid response shape");
  // The smallest positive integer that a double cannot hold.
  EXPECT_EQ(w->Write(bg, Request{jsonrpc2::Int64ID(9007199254740993), "m", ""}).text(),
            "jsonrpc2line: invalid JSON-RPC line: numeric id cannot be preserved by the typed API");
  // This one fails while encoding, before the strict check, so the message lacks the invalid line
  // prefix.
  EXPECT_EQ(w->Write(bg, Request{jsonrpc2::Int64ID(3), "m", "{bad"}).text(),
            "marshaling JSON-RPC message: marshaling jsonrpc message: invalid character 'b' looking for beginning of "
            "object key string");
  // Refusals leave the writer usable.
  EXPECT_FALSE(w->Write(bg, Request{jsonrpc2::Int64ID(4), "m", "[]"}));
  // Of the six writes only those with ids 1 and 4 left bytes; a refused message leaves no partial
  // line behind.
  EXPECT_EQ(lines->data,
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":null}\n{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"m\",\"params\":[]}\n");

  auto plain = std::make_shared<Lines>();
  // Without strict messages the missing result is neither filled in nor refused.
  EXPECT_FALSE(LineFramer()->NewWriter(plain)->Write(bg, Response{"", {}, jsonrpc2::Int64ID(1)}));
  EXPECT_EQ(plain->data, "{\"jsonrpc\":\"2.0\",\"id\":1}\n");
}

TEST(LineFramerTest, MaximumLineOnBothSides) {
  auto bg = base::Context::Background();
  auto small = LineFramer({WithMaxLine(40)});
  auto lines = std::make_shared<Lines>();
  // The encoded request takes 66 bytes, over the limit of 40.
  EXPECT_EQ(small->NewWriter(lines)->Write(bg, Request{jsonrpc2::ID(), "a-method-name-long-enough", "[]"}),
            ErrLineTooLong);
  // One byte over the limit. Blank lines are not rejected by this framer, so the error shows that
  // whitespace counts towards the length as well.
  EXPECT_EQ(ReadOne(small, std::string(41, ' ') + "\n"), "!jsonrpc2line: JSON-RPC line is too long");
  // No options: the writer has no limit.
  std::string big = "[\"" + std::string(100000, 'x') + "\"]";
  // The parameters alone take 100004 bytes.
  EXPECT_FALSE(LineFramer()->NewWriter(lines)->Write(bg, Request{jsonrpc2::ID(), "m", big}));
  // Zero: 64 MiB, for the writer too.
  LineFramerSettings zero = ResolveLineOptions({WithMaxLine(0)});
  EXPECT_EQ(zero.max_line, 64 << 20);
  EXPECT_TRUE(zero.limit_writes);
  // The maximum is the same as for zero, but limit_writes stays false; that flag is what separates
  // an unlimited writer from one limited to the default.
  LineFramerSettings none = ResolveLineOptions({});
  EXPECT_EQ(none.max_line, 64 << 20);
  EXPECT_FALSE(none.limit_writes);
  EXPECT_FALSE(none.no_batch || none.reject_blank || none.require_delimiter || none.strict_utf8 ||
               none.reject_embedded_cr || none.strict_messages || none.report_uncertain_writes);
}

TEST(LineFramerTest, UncertainWritesFailClosedThroughTheMessageWriter) {
  auto p = platform::NewPipe();
  ASSERT_TRUE(p.ok());
  // With no reader left, the write to the pipe fails.
  p->read->Close();
  auto w = LineFramer({WithWriteOutcomeUncertain()})->NewWriter(p->write);
  base::Error err = w->Write(base::Context::Background(), Request{jsonrpc2::ID(), "m", ""});
  EXPECT_TRUE(base::Is(err, ErrWriteOutcomeUncertain));
  // A different message gets the very same error: after an uncertain write the writer stays
  // failed, since another line could follow a half-written one.
  EXPECT_EQ(w->Write(base::Context::Background(), Request{jsonrpc2::ID(), "n", ""}), err);
}

TEST(WireErrorBuildersTest, DataForms) {
  // Raw JSON must keep its spaces byte for byte, while a JSON value is encoded compactly. Absent
  // data and a NaN that cannot be encoded both leave data empty, with code and message intact.
  struct Case {
    base::Error err;
    int64_t code;
    std::string message, data;
  } cases[] = {
      {NewError(-32000, "no data"), -32000, "no data", ""},
      {NewError(1, "raw", jsonrpc2::RawJSON{" {\"a\": 1} "}), 1, "raw", " {\"a\": 1} "},
      {NewError(2, "doc", base::ordered_json{{"b", 2}}), 2, "doc", "{\"b\":2}"},
      {NewError(3, "unencodable", base::ordered_json(std::nan(""))), 3, "unencodable", ""},
      {MethodNotFound("tools/x"), kCodeMethodNotFound, "Method not found", "\"tools/x\""},
      {InternalError(base::ordered_json("internal error")), kCodeInternal, "Internal error", "\"internal error\""},
  };
  for (const auto& c : cases) {
    const jsonrpc2::WireError* w = jsonrpc2::AsWireError(c.err);
    // Stops the test before a null pointer is dereferenced below.
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->code(), c.code);
    EXPECT_EQ(w->message(), c.message);
    EXPECT_EQ(w->data(), c.data) << c.message;
  }
}

}  // namespace
}  // namespace orveldaemon::jsonrpc2ext
