// Objects built from parts or from other objects: multipart uploads
// (create, part uploads and part copies in any order, then complete or
// abort, all naming one bucket, key and upload id) and server-side copies.
//
// The client keeps no state between the calls of one upload: the caller
// collects the part numbers and ETags and hands them to the completion,
// which sends them in ascending order. Parts of one upload may be sent by
// several tasks at once. A copy or part copy answered 200 with an error
// document instead of an ETag fails with that document's message.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/io.h"
#include "zorb/client.h"
#include "zorb/errors.h"
#include "zorb/params.h"

namespace zorb {

// "input data is invalid. ", "input part number is invalid. ", "input
// upload id is invalid. ", "You must specify at least one part", "invalid
// metadata directive type", "unable to do serialization/deserialization".
extern const base::Error InputInvalidClientError;
extern const base::Error InvalidPartNumber;
extern const base::Error InvalidUploadID;
extern const base::Error InvalidPartsLength;
extern const base::Error InvalidMetadataDirective;
extern const base::Error InvalidMarshal;

// "bytes=<start>-<end>"; empty when both are 0 or end is below start.
std::string CopyRangeV2(int64_t start, int64_t end);

struct CreateMultipartUploadV2Input {
  std::string bucket, key;
  std::string cache_control;
  std::string content_disposition;
  std::string content_encoding;
  std::string content_language;
  std::string content_type;
  base::Time expires{};
  bool forbid_overwrite = false;  // always sent
  Metadata meta;
  GenericInput generic;
  static constexpr auto kFields = std::to_array<Field<CreateMultipartUploadV2Input>>({
      {"Cache-Control", Location::kHeader, &CreateMultipartUploadV2Input::cache_control},
      {"Content-Disposition", Location::kHeader, &CreateMultipartUploadV2Input::content_disposition, true},
      {"Content-Encoding", Location::kHeader, &CreateMultipartUploadV2Input::content_encoding},
      {"Content-Language", Location::kHeader, &CreateMultipartUploadV2Input::content_language},
      {"Content-Type", Location::kHeader, &CreateMultipartUploadV2Input::content_type},
      {"Expires", Location::kHeader, &CreateMultipartUploadV2Input::expires},
      {"X-Zorb-Forbid-Overwrite", Location::kHeader, &CreateMultipartUploadV2Input::forbid_overwrite},
      {"", Location::kHeaders, &CreateMultipartUploadV2Input::meta},
  });
};
struct CreateMultipartUploadV2Output {
  RequestInfo info;
  std::string bucket, key, upload_id;
};

struct UploadPartBasicInput {
  std::string bucket, key;
  std::string upload_id;
  int64_t part_number = 0;
  std::string content_md5;
  static constexpr auto kFields = std::to_array<Field<UploadPartBasicInput>>({
      {"uploadId", Location::kQuery, &UploadPartBasicInput::upload_id},
      {"partNumber", Location::kQuery, &UploadPartBasicInput::part_number},
      {"Content-MD5", Location::kHeader, &UploadPartBasicInput::content_md5},
  });
};
struct UploadPartV2Input {
  UploadPartBasicInput basic;
  base::Body* content = nullptr;  // not owned
  int64_t content_length = 0;     // 0: taken from the body when it can be; below 0: unknown
  GenericInput generic;
  static constexpr auto kFields = std::to_array<Field<UploadPartV2Input>>({
      {"", Location::kQuery, Embed<UploadPartV2Input, &UploadPartV2Input::basic>},
  });
};
struct UploadPartV2Output {
  RequestInfo info;
  int64_t part_number = 0;
  std::string etag;
  uint64_t hash_crc64ecma = 0;
};

struct UploadPartCopyV2Input {
  std::string bucket, key;  // the target
  std::string upload_id;
  int64_t part_number = 0;
  std::string src_bucket, src_key, src_version_id;
  int64_t copy_source_range_start = 0, copy_source_range_end = 0;
  std::string copy_source_range;  // sent as given; takes the place of the numbers
  std::string copy_source_if_match;
  GenericInput generic;
  static constexpr auto kFields = std::to_array<Field<UploadPartCopyV2Input>>({
      {"uploadId", Location::kQuery, &UploadPartCopyV2Input::upload_id},
      {"partNumber", Location::kQuery, &UploadPartCopyV2Input::part_number},
      {"versionId", Location::kQuery, &UploadPartCopyV2Input::src_version_id},
      {"X-Zorb-Copy-Source-If-Match", Location::kHeader, &UploadPartCopyV2Input::copy_source_if_match},
  });
};
struct UploadPartCopyV2Output {
  RequestInfo info;
  int64_t part_number = 0;
  std::string etag;
  base::Time last_modified{};
  std::string copy_source_version_id;
};

struct UploadedPartV2 {
  int64_t part_number = 0;
  std::string etag;
  base::Time last_modified{};
  int64_t size = 0;
};
struct CompleteMultipartUploadV2Input {
  std::string bucket, key;
  std::string upload_id;
  bool forbid_overwrite = false;  // always sent
  std::vector<UploadedPartV2> parts;  // any order
  GenericInput generic;
  static constexpr auto kFields = std::to_array<Field<CompleteMultipartUploadV2Input>>({
      {"uploadId", Location::kQuery, &CompleteMultipartUploadV2Input::upload_id},
      {"X-Zorb-Forbid-Overwrite", Location::kHeader, &CompleteMultipartUploadV2Input::forbid_overwrite},
  });
};
struct CompleteMultipartUploadV2Output {
  RequestInfo info;
  std::string bucket, key, etag, location;
  std::vector<UploadedPartV2> completed_parts;
  std::string version_id;
  uint64_t hash_crc64ecma = 0;  // handed on unchecked
};

struct AbortMultipartUploadInput {
  std::string bucket, key;
  std::string upload_id;
  GenericInput generic;
  static constexpr auto kFields = std::to_array<Field<AbortMultipartUploadInput>>({
      {"uploadId", Location::kQuery, &AbortMultipartUploadInput::upload_id},
  });
};
struct AbortMultipartUploadOutput {
  RequestInfo info;
};

struct CopyObjectInput {
  std::string bucket, key;  // the target
  std::string src_bucket, src_key, src_version_id;
  std::string cache_control;
  std::string content_disposition;
  std::string content_encoding;
  std::string content_language;
  std::string content_type;  // else the type of the target key's extension
  base::Time expires{};
  std::string copy_source_if_match;
  bool forbid_overwrite = false;  // always sent
  std::string if_match;           // sent as "X-Zorb-If-Match"
  std::string metadata_directive;  // "COPY", "REPLACE" or empty (not sent)
  Metadata meta;
  GenericInput generic;
  static constexpr auto kFields = std::to_array<Field<CopyObjectInput>>({
      {"versionId", Location::kQuery, &CopyObjectInput::src_version_id},
      {"Cache-Control", Location::kHeader, &CopyObjectInput::cache_control},
      {"Content-Disposition", Location::kHeader, &CopyObjectInput::content_disposition, true},
      {"Content-Encoding", Location::kHeader, &CopyObjectInput::content_encoding},
      {"Content-Language", Location::kHeader, &CopyObjectInput::content_language},
      {"Content-Type", Location::kHeader, &CopyObjectInput::content_type},
      {"Expires", Location::kHeader, &CopyObjectInput::expires},
      {"X-Zorb-Copy-Source-If-Match", Location::kHeader, &CopyObjectInput::copy_source_if_match},
      {"X-Zorb-Forbid-Overwrite", Location::kHeader, &CopyObjectInput::forbid_overwrite},
      {"X-Zorb-If-Match", Location::kHeader, &CopyObjectInput::if_match},
      {"X-Zorb-Metadata-Directive", Location::kHeader, &CopyObjectInput::metadata_directive},
      {"", Location::kHeaders, &CopyObjectInput::meta},
  });
};
struct CopyObjectOutput {
  RequestInfo info;
  std::string version_id, source_version_id;
  std::string etag, last_modified;  // from the answer's body, as written
};

// The completion answer decoded onto out, each key matched without regard
// to ASCII case; keys present replace what the headers gave. A member of
// the wrong type fails with a ZorbServerError.
base::Error DecodeCompletion(const base::json& body, const Response& resp, CompleteMultipartUploadV2Output* out);

}  // namespace zorb
