// What the operations of objects.cpp and multipart.cpp share: sending a
// built request with its expected status, closing an answer on every way
// out, and the prepared body of an upload with its rewind policy.
// Internal to the library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"

#include "zorb/client.h"
#include "zorb/readers.h"

namespace zorb::internal {

base::Result<Response> SendExpecting(const ClientV2& c, RequestBuilder& b, const base::Context& ctx,
                                     std::string_view method, base::Body* body, int expected);

// Closes the answer's body when it goes out of scope.
struct CloseOnExit {
  Response& resp;
  ~CloseOnExit() { resp.Close(); }
};

// An upload body as it is sent: a file wrapped so that sending never
// closes it (and, with a known length, never reads past it), the CRC-64
// layer outermost when checks are on, and how a retry rewinds it.
struct UploadBody {
  std::unique_ptr<base::Body> file_layer;
  std::unique_ptr<CrcReader> crc;
  base::Body* body = nullptr;  // what is sent; null for no body
  int64_t length = -1;         // -1: unknown
  OnRetryHook hook;            // empty: nothing to rewind
  const Classifier* classifier = &NoRetryClassifier();

  const Digest* digest() const { return crc ? &crc->digest() : nullptr; }
};

// resolve_negative: a negative length is looked up too (a put), not only 0
// (a part). A body that can seek is rewound to where it stood when the
// call began, else one that can start over is reset, else it is sent once.
// retrying: the classifier of a body that can be rewound. Fails when the
// position of a seekable body cannot be read.
base::Error PrepareUpload(base::Body* content, int64_t length, bool resolve_negative, bool crc,
                          const Classifier& retrying, UploadBody* out);

// Adds the length (when known) and "Expect: 100-continue" (above the
// client's threshold or unknown).
void ApplyUploadLength(const ClientV2& c, RequestBuilder& b, const UploadBody& body);

// A ZorbServerError for a JSON answer that does not decode as expected:
// the answer's URL, EC, request id and headers, status 0.
base::Error DecodeError(const Response& resp, std::string message);

// Reads typed members of the JSON objects of one answer; the first
// mismatch is kept as a DecodeError. Absent and null members leave the
// output as it is. With fold, a key matches without regard to ASCII case
// (the last such member wins).
class JsonDecoder {
 public:
  JsonDecoder(const Response& resp, bool fold) : resp_(resp), fold_(fold) {}
  void Str(const base::json& obj, std::string_view key, std::string* out);
  void Int(const base::json& obj, std::string_view key, int64_t* out);
  void Uint(const base::json& obj, std::string_view key, uint64_t* out);
  void Bool(const base::json& obj, std::string_view key, bool* out);
  // An RFC 3339 text.
  void Time(const base::json& obj, std::string_view key, base::Time* out);
  // An unsigned decimal in a string, empty for 0; any other text fails
  // with "zorb: server returned invalid <key>".
  void Hash(const base::json& obj, std::string_view key, uint64_t* out);
  const base::json* Array(const base::json& obj, std::string_view key);
  const base::json* Object(const base::json& obj, std::string_view key);
  // Whether v is an object; anything but an object or null fails.
  bool IsObject(const base::json& v, std::string_view field);
  void Fail(std::string message);
  const base::Error& err() const { return err_; }

 private:
  const base::json* Find(const base::json& obj, std::string_view key) const;
  const base::json* Member(const base::json& obj, std::string_view key, base::json::value_t want);

  const Response& resp_;
  bool fold_;
  base::Error err_;
};

}  // namespace zorb::internal
