// Fuzz entry point over what the client reads from the service: the first
// byte picks the reader, the rest is its input.
//   0: an error answer's body (NewZorbServerError, CheckError);
//   1: a JSON answer (MarshalOutput);
//   2: an HTTP date (ParseHTTPDate).
// Every reader must fail cleanly or give a value that survives its own
// round trip.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "zorb/errors.h"
#include "zorb/request.h"

namespace zorb {

namespace {
Response AnswerWith(int status, std::string_view body) {
  Response r;
  r.status_code = status;
  r.header.Set("X-Zorb-Request-Id", "rid");
  r.body = std::make_unique<base::MemoryBody>(std::string(body));
  return r;
}
}  // namespace

// Empty when every property holds, else what went wrong.
std::string CheckServiceInput(std::string_view data) {
  if (data.empty()) return {};
  std::string_view in = data.substr(1);
  switch (static_cast<unsigned char>(data[0]) % 3) {
    case 0: {
      Response r = AnswerWith(403, in);
      base::Error err = CheckError(r, true, 200);
      auto* s = base::As<ZorbServerError>(err);
      if (!s) return "no server error for a 403";
      if (s->status_code() != 403) return "status lost";
      ErrorDocument doc;
      if (!ErrorDocument::Parse(in.substr(0, kMaxErrorBody), &doc)) {
        if (s->fields().code != doc.code || s->fields().ec != doc.ec) return "document fields lost";
        ErrorDocument again;
        if (ErrorDocument::Parse(doc.ToJSON(), &again)) return "document does not survive its JSON";
        if (again.code != doc.code || again.message != doc.message || again.ec != doc.ec)
          return "document changed through its JSON";
      }
      Response redirect = AnswerWith(302, in);
      base::Error err2 = CheckError(redirect, true, 200, {});
      if (!base::As<ZorbServerError>(err2)) return "no server error for a 302";
      return {};
    }
    case 1: {
      Response r = AnswerWith(200, in);
      base::json out;
      base::Error err = MarshalOutput(r, &out);
      if (err && !base::As<ZorbServerError>(err)) return "decoding failure of another type";
      return {};
    }
    default: {
      base::Result<base::Time> t = base::ParseHTTPDate(in);
      if (!t) return {};
      base::Result<base::Time> again = base::ParseHTTPDate(base::FormatHTTPDate(*t));
      if (!again || *again != *t) return "date does not survive its IMF-fixdate form";
      return {};
    }
  }
}

}  // namespace zorb

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string why = zorb::CheckServiceInput(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::abort();
  }
  return 0;
}
