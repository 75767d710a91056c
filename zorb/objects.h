// The single-object operations of the object storage client and its
// listing, with what they share with the multipart operations: the object
// metadata read from answer headers, user metadata decoding, and the
// preparation and rewinding of upload bodies.
//
//   PutObjectV2Input in;
//   in.bucket = "b"; in.key = "dir/a.txt"; in.content = &body;
//   auto out = client->PutObjectV2(ctx, in);       // Result<PutObjectV2Output>
//
// Each operation checks its names, builds one signed request, runs it with
// the operation's retry policy, demands its status and reads the answer.
// Upload bodies are read through a CRC-64 layer and checked against the
// service's checksum; a whole-object download is checked when its stream
// ends. Inputs are only read; bodies handed in stay the caller's (a file
// is never closed). Safe to call from any number of tasks on one client.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/http_header.h"
#include "base/io.h"
#include "base/json.h"
#include "zorb/client.h"
#include "zorb/errors.h"
#include "zorb/params.h"

namespace zorb {

// Object metadata from the headers of a head or get answer. Unreadable
// numbers, booleans and dates keep their zero values.
struct ObjectMetaV2 {
  std::string etag;
  base::Time last_modified{};
  bool delete_marker = false;
  std::string version_id;
  std::string website_redirect_location;
  std::string object_type;
  uint64_t hash_crc64ecma = 0;
  std::string storage_class;
  Metadata meta;
  int64_t content_length = 0;  // "X-Zorb-Raw-Content-Length" when valid, else "Content-Length"
  std::string content_type;
  std::string cache_control;
  std::string content_disposition;  // query-unescaped when it can be
  std::string content_encoding;     // without a "zorb-raw-trailer," prefix
  std::string content_language;
  base::Time expires{};
  std::string replication_status;
  bool is_directory = false;
  std::string expiration;
  int64_t tagging_count = 0;
  base::Time last_modify_timestamp{};  // last_modified plus "X-Zorb-Last-Modified-Ns"
};
ObjectMetaV2 ObjectMetaFromHeader(const base::Header& h, bool disable_encoding_meta);

// The "X-Zorb-Meta-" headers as lower-case keys and values, both
// query-unescaped when they can be (kept raw otherwise, or always with
// disable_encoding_meta).
Metadata UserMetadata(const base::Header& h, bool disable_encoding_meta);
struct UserMetaPair {
  std::string key, value;
};
// A listing entry's pairs decoded as UserMetadata does; none give none.
std::optional<Metadata> ParseUserMetaData(const std::vector<UserMetaPair>& pairs);
// "bytes=<start>-<end>".
std::string FormatRange(int64_t start, int64_t end);

// 206 when the request has a non-empty Range header or a non-empty first
// "partNumber" query value, else 200.
int ExpectedCode(const RequestBuilder& b);

struct PutObjectBasicInput {
  std::string bucket, key;
  int64_t content_length = 0;  // 0 or below: taken from the body when it can be
  std::string cache_control;
  std::string content_disposition;
  std::string content_encoding;
  std::string content_language;
  std::string content_type;  // replaces the one of the key's extension
  base::Time expires{};
  bool forbid_overwrite = false;  // always sent
  std::string if_match;           // sent as "X-Zorb-If-Match"
  Metadata meta;
  static constexpr auto kFields = std::to_array<Field<PutObjectBasicInput>>({
      {"Cache-Control", Location::kHeader, &PutObjectBasicInput::cache_control},
      {"Content-Disposition", Location::kHeader, &PutObjectBasicInput::content_disposition, true},
      {"Content-Encoding", Location::kHeader, &PutObjectBasicInput::content_encoding},
      {"Content-Language", Location::kHeader, &PutObjectBasicInput::content_language},
      {"Content-Type", Location::kHeader, &PutObjectBasicInput::content_type},
      {"Expires", Location::kHeader, &PutObjectBasicInput::expires},
      {"X-Zorb-Forbid-Overwrite", Location::kHeader, &PutObjectBasicInput::forbid_overwrite},
      {"X-Zorb-If-Match", Location::kHeader, &PutObjectBasicInput::if_match},
      {"", Location::kHeaders, &PutObjectBasicInput::meta},
  });
};
struct PutObjectV2Input {
  PutObjectBasicInput basic;
  base::Body* content = nullptr;  // not owned; may be absent
  GenericInput generic;
  static constexpr auto kFields = std::to_array<Field<PutObjectV2Input>>({
      {"", Location::kQuery, Embed<PutObjectV2Input, &PutObjectV2Input::basic>},
  });
};
struct PutObjectV2Output {
  RequestInfo info;
  std::string etag;
  std::string version_id;
  uint64_t hash_crc64ecma = 0;
};

struct HeadObjectV2Input {
  std::string bucket, key;
  std::string version_id;
  std::string if_match;
  GenericInput generic;
  static constexpr auto kFields = std::to_array<Field<HeadObjectV2Input>>({
      {"versionId", Location::kQuery, &HeadObjectV2Input::version_id},
      {"If-Match", Location::kHeader, &HeadObjectV2Input::if_match},
  });
};
struct HeadObjectV2Output {
  RequestInfo info;
  ObjectMetaV2 meta;
};

struct GetObjectV2Input {
  std::string bucket, key;
  std::string version_id;
  std::string if_match;  // sent as "If-Match"
  int64_t range_start = 0, range_end = 0;
  std::string range;  // sent as given; takes the place of the numbers
  GenericInput generic;
  static constexpr auto kFields = std::to_array<Field<GetObjectV2Input>>({
      {"versionId", Location::kQuery, &GetObjectV2Input::version_id},
      {"If-Match", Location::kHeader, &GetObjectV2Input::if_match},
  });
};
struct GetObjectV2Output {
  RequestInfo info;
  std::string content_range;
  ObjectMetaV2 meta;
  // The body, the caller's to read and close. A whole-object answer with a
  // checksum fails the read that reaches its end when the bytes differ.
  std::unique_ptr<base::Body> content;
};

struct DeleteObjectV2Input {
  std::string bucket, key;
  std::string version_id;
  bool recursive = false;  // "recursive=true" only when set
  GenericInput generic;    // a conditional delete sends "If-Match" here
  static constexpr auto kFields = std::to_array<Field<DeleteObjectV2Input>>({
      {"versionId", Location::kQuery, &DeleteObjectV2Input::version_id},
  });
};
struct DeleteObjectV2Output {
  RequestInfo info;
  bool delete_marker = false;
  std::string version_id;
  std::string trash_path;
};

struct SetObjectMetaInput {
  std::string bucket, key;
  std::string version_id;
  std::string cache_control;
  std::string content_disposition;  // sent as given
  std::string content_encoding;
  std::string content_language;
  std::string content_type;
  base::Time expires{};
  Metadata meta;
  GenericInput generic;
  static constexpr auto kFields = std::to_array<Field<SetObjectMetaInput>>({
      {"versionId", Location::kQuery, &SetObjectMetaInput::version_id},
      {"Cache-Control", Location::kHeader, &SetObjectMetaInput::cache_control},
      {"Content-Disposition", Location::kHeader, &SetObjectMetaInput::content_disposition},
      {"Content-Encoding", Location::kHeader, &SetObjectMetaInput::content_encoding},
      {"Content-Language", Location::kHeader, &SetObjectMetaInput::content_language},
      {"Content-Type", Location::kHeader, &SetObjectMetaInput::content_type},
      {"Expires", Location::kHeader, &SetObjectMetaInput::expires},
      {"", Location::kHeaders, &SetObjectMetaInput::meta},
  });
};
struct SetObjectMetaOutput {
  RequestInfo info;
};

struct ListObjectsType2Input {
  std::string bucket;
  std::string prefix;
  std::string delimiter;
  std::string continuation_token;
  int64_t max_keys = 0;  // 0: 1000
  bool fetch_meta = false;  // always sent
  static constexpr auto kFields = std::to_array<Field<ListObjectsType2Input>>({
      {"prefix", Location::kQuery, &ListObjectsType2Input::prefix},
      {"delimiter", Location::kQuery, &ListObjectsType2Input::delimiter},
      {"continuation-token", Location::kQuery, &ListObjectsType2Input::continuation_token},
      {"max-keys", Location::kQuery, &ListObjectsType2Input::max_keys},
      {"fetch-meta", Location::kQuery, &ListObjectsType2Input::fetch_meta},
  });
};
struct ListedCommonPrefix {
  std::string prefix;
  std::optional<base::Time> last_modified;
};
struct ListedOwner {
  std::string id, display_name;
};
struct ListedObjectV2 {
  std::string key;
  base::Time last_modified{};
  std::string etag;
  int64_t size = 0;
  ListedOwner owner;
  std::string storage_class;
  uint64_t hash_crc64ecma = 0;
  std::optional<Metadata> meta;  // none when the entry has no pairs
  std::string object_type;
  uint64_t hash_crc32c = 0;
};
struct ListObjectsType2Output {
  RequestInfo info;
  std::string name, prefix, continuation_token;
  int64_t key_count = 0;
  int64_t max_keys = 0;
  std::string delimiter;
  bool is_truncated = false;
  std::string encoding_type;
  std::string next_continuation_token;
  std::vector<ListedCommonPrefix> common_prefixes;
  std::vector<ListedObjectV2> contents;
};

// One listing page from its JSON answer. Failures are ZorbServerErrors
// carrying the answer's URL, EC and request id: a member of the wrong type,
// or a "HashCrc64Ecma" / "HashCrc32c" that is not an unsigned decimal
// number ("zorb: server returned invalid HashCrc64Ecma").
base::Error DecodeListPage(const base::json& body, const Response& resp, ListObjectsType2Output* out);

}  // namespace zorb
