// Properties of the readers of operation answers, for fuzzing: the first
// byte picks the reader, the rest is its input.
//   0: a listing page's JSON (MarshalOutput, DecodeListPage);
//   1: a completion's JSON (DecodeCompletion);
//   2: user metadata headers, one "name:value" per line (UserMetadata).
// Every reader must fail cleanly with a server error or give a value that
// keeps its own rules.
#include <string>

#include "base/text.h"
#include "zorb/client.h"
#include "zorb/multipart.h"
#include "zorb/objects.h"

namespace zorb {

namespace {

Response JSONAnswer(std::string_view body) {
  Response r;
  r.status_code = 200;
  r.header.Set("X-Zorb-Request-Id", "rid");
  r.body = std::make_unique<base::MemoryBody>(std::string(body));
  return r;
}

std::string CheckListing(std::string_view in) {
  Response r = JSONAnswer(in);
  base::json body;
  if (base::Error err = MarshalOutput(r, &body)) return base::As<ZorbServerError>(err) ? "" : "not a server error";
  ListObjectsType2Output out;
  base::Error err = DecodeListPage(body, r, &out);
  if (err) return base::As<ZorbServerError>(err) ? "" : "not a server error";
  auto contents = body.find("Contents");
  if (contents != body.end() && contents->is_array() && contents->size() != out.contents.size())
    return "entries lost";
  for (const ListedObjectV2& o : out.contents) {
    if (o.meta && o.meta->empty()) return "empty metadata instead of none";
    if (o.meta)
      for (const auto& [k, v] : *o.meta)
        if (k != base::LowerASCII(k)) return "metadata key not lower case";
  }
  return {};
}

std::string CheckCompletion(std::string_view in) {
  Response r = JSONAnswer(in);
  base::json body;
  if (base::Error err = MarshalOutput(r, &body)) return base::As<ZorbServerError>(err) ? "" : "not a server error";
  CompleteMultipartUploadV2Output out;
  base::Error err = DecodeCompletion(body, r, &out);
  if (err && !base::As<ZorbServerError>(err)) return "not a server error";
  return {};
}

std::string CheckMetadata(std::string_view in) {
  base::Header h;
  size_t meta_headers = 0;
  while (!in.empty()) {
    size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    h.Add(std::string("X-Zorb-Meta-") + std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
    ++meta_headers;
  }
  Metadata decoded = UserMetadata(h, false);
  if (decoded.size() > meta_headers) return "more entries than headers";
  if (UserMetadata(h, true).size() > meta_headers) return "more raw entries than headers";
  // What was decoded survives being sent again and read back.
  for (const auto& [k, v] : decoded) {
    if (k != base::LowerASCII(k)) return "key not lower case";
    base::Header again;
    again.Add("X-Zorb-Meta-" + EscapeHeader(k), EscapeHeader(v));
    Metadata back = UserMetadata(again, false);
    if (back.size() != 1 || back.begin()->first != k || back.begin()->second != v) return "no round trip";
  }
  return {};
}

}  // namespace

// Empty when every property holds, else what went wrong.
std::string CheckAnswerInput(std::string_view data) {
  if (data.empty()) return {};
  std::string_view in = data.substr(1);
  switch (static_cast<unsigned char>(data[0]) % 3) {
    case 0:
      return CheckListing(in);
    case 1:
      return CheckCompletion(in);
    default:
      return CheckMetadata(in);
  }
}

}  // namespace zorb
