// Fuzz target of the endpoint's request decoding: the envelope and the
// parameter decoders of every kind, strict and lenient. Every body gets
// exactly one answer, one JSON object on one line; nothing throws.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "orvel-drive/client/core/rpc/rpc.h"

namespace orveldrive::rpc {
namespace {

// Drives the request path in-process with arbitrary bytes: LLVMFuzzerTestOneInput hands them to
// HandleBody of one shared Server, whose two test methods both end in DecodeAll, one lenient and
// one strict. DecodeAll binds fresh local targets for a range of field kinds and answers a small
// summary or the decoding error. The run aborts when an answer breaks the one-line, one-object
// form.
HandlerResult DecodeAll(std::string_view params, bool strict) {
  std::string text;
  bool flag = false;
  std::optional<bool> maybe;
  int small = 0;
  int64_t number = 0;
  std::optional<int64_t> maybe_number, as_text;
  std::vector<std::string> list;
  std::optional<std::string> raw;
  std::vector<std::string> item_ids;
  std::vector<ParamField> fields = {
      Field("text", &text), Field("flag", &flag), Field("maybe", &maybe), Field("small", &small),
      Field("number", &number), Field("maybeNumber", &maybe_number), Field("logicalPaths", &list),
      Int64TextField("id", &as_text), RawField("raw", &raw),
      ListField("items", [&](size_t, std::string_view element) {
        std::string id;
        BASE_RETURN_IF_ERROR(DecodeObject(element, {Field("volumeId", &id)}, strict));
        // A null element, or one without volumeId, still adds an empty id and so counts in the
        // answer.
        item_ids.push_back(id);
        return base::Error();
      })};
  if (auto err = strict ? UnmarshalStrictParams(params, fields) : UnmarshalParams(params, fields)) return *err;
  return base::ordered_json{{"text", text}, {"count", list.size() + item_ids.size()}};
}

Server& Endpoint() {
  // Built on first use and kept for the whole process, so inputs share one Server; it is never
  // started, since HandleBody needs no connection.
  static Server* server = [] {
    auto* s = new Server(Config{}, nullptr);
    s->Register("test.lenient", [](std::string_view params) { return DecodeAll(params, false); });
    s->Register("test.strict", [](std::string_view params) { return DecodeAll(params, true); });
    return s;
  }();
  return *server;
}

}  // namespace
}  // namespace orveldrive::rpc

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string answer = orveldrive::rpc::Endpoint().HandleBody(body);
  // The first line feed must also be the last character: for {} and a line feed, size is 3 and
  // find gives 2.
  if (answer.empty() || answer.back() != '\n' || answer.find('\n') != answer.size() - 1) std::abort();
  base::Result<base::json> parsed = base::ParseJSON(answer);
  if (!parsed.ok() || !parsed->is_object()) std::abort();
  return 0;
}
