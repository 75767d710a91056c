// Fuzz entry point for the strict check, the message decoder and the line
// reader. The first byte picks the target, the rest is the input:
//   0: strict check; a payload it accepts must decode;
//   1: DecodeMessage;
//   2: the line reader (maximum 64, every rule on), each payload it gives
//      then through the strict check.
// Whatever decodes must re-encode to a text that decodes to the same
// message. A property that fails aborts with a description.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/jsontoken.h"
#include "orvel-daemon/internal/jsonrpc2ext/jsonrpc2ext.h"

namespace orveldaemon::jsonrpc2ext {

namespace {

std::string Compacted(const std::string& raw) {
  if (raw.empty()) return raw;
  auto c = base::jsontoken::Compact(raw);
  return c.ok() ? *c : "<invalid raw: " + raw + ">";
}

std::string Describe(const jsonrpc2::Message& m) {
  std::string id;
  auto describe_id = [](const jsonrpc2::ID& i) {
    if (!i.IsValid()) return std::string("-");
    return (i.AsInt64() ? "i:" : "s:") + i.Text();
  };
  if (const auto* r = std::get_if<jsonrpc2::Request>(&m)) {
    return "req " + describe_id(r->id) + " " + r->method + " " + Compacted(r->params);
  }
  const auto& resp = std::get<jsonrpc2::Response>(m);
  std::string out = "resp " + describe_id(resp.id) + " " + Compacted(resp.result);
  if (resp.error) {
    const jsonrpc2::WireError* w = jsonrpc2::AsWireError(resp.error);
    out += " err " + std::to_string(w ? w->code() : 0) + " " + resp.error.text() + " " + (w ? Compacted(w->data()) : "");
  }
  return out;
}

}  // namespace

// Empty when every property holds, else what went wrong.
std::string CheckRoundTrip(std::string_view payload) {
  auto msg = jsonrpc2::DecodeMessage(payload);
  if (!msg.ok()) return {};
  auto text = jsonrpc2::EncodeMessage(*msg);
  if (!text.ok()) return "decoded message does not encode: " + text.error().text();
  auto again = jsonrpc2::DecodeMessage(*text);
  if (!again.ok()) return "re-encoded message does not decode: " + again.error().text() + ": " + *text;
  if (Describe(*msg) != Describe(*again)) return "round trip changed " + Describe(*msg) + " to " + Describe(*again);
  return {};
}

std::string CheckStrict(std::string_view payload) {
  if (ValidateStrictMessage(payload)) return {};
  auto msg = jsonrpc2::DecodeMessage(payload);
  if (!msg.ok()) return "strict payload does not decode: " + msg.error().text();
  std::string problem = CheckRoundTrip(payload);
  if (!problem.empty()) return problem;
  // What passed the check on the way in passes it on the way out.
  auto text = jsonrpc2::EncodeMessage(*msg);
  if (base::Error err = ValidateStrictMessage(*text)) return "re-encoded strict payload fails: " + err.text();
  return {};
}

std::string CheckLines(std::string_view input) {
  jsonrpc2line::ReaderConfig config;
  config.MaxPayloadBytes = 64;
  config.RejectBatch = config.StrictUTF8 = config.RejectEmbeddedCarriageReturn = true;
  jsonrpc2line::Reader r(std::make_shared<base::StringByteReader>(std::string(input), 7), config);
  for (int i = 0; i <= int(input.size()); ++i) {
    auto line = r.Read(base::Context::Background());
    if (!line.ok()) return {};
    if (line->size() > 64 || line->find('\n') != std::string::npos || line->find('\r') != std::string::npos) {
      return "line reader gave a bad payload";
    }
    std::string problem = CheckStrict(*line);
    if (!problem.empty()) return problem;
  }
  return "line reader did not end";
}

}  // namespace orveldaemon::jsonrpc2ext

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orveldaemon::jsonrpc2ext;
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string problem;
  switch (data[0] % 3) {
    case 0: problem = CheckStrict(input); break;
    case 1: problem = CheckRoundTrip(input); break;
    default: problem = CheckLines(input); break;
  }
  if (!problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
