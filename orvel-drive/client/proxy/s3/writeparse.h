// The pure request steps of the writes: the copy source's normal form, the
// user metadata of the request headers, and the completion body of a
// multipart upload in its XML and JSON forms. No state; safe anywhere.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_header.h"
#include "base/result.h"
#include "orvel-drive/client/proxy/transport/transport.h"

namespace orveldrive::s3 {

// Percent-decoded as a path ("+" stays "+"; the raw text when an escape is
// malformed), with exactly one leading "/".
std::string NormalizeCopySource(std::string_view source);

// Every "x-zorb-meta-<name>" header (any letter case) as <name> in lower
// case -> its first value.
transport::Meta ExtractUserMeta(const base::Header& header);
// Sets "author" when it is missing or empty.
void EnsureAuthorMeta(transport::Meta& meta, const std::string& author);

inline constexpr size_t kCompleteBodyLimit = 16 << 20;

struct CompleteBody {
  std::vector<transport::UploadedPart> Parts;  // in body order, etag quotes removed
  bool JSON = false;
};
// A body whose first byte is "{" is JSON ({"Parts":[{"PartNumber","ETag"}]},
// member names in any letter case); any other is XML whose root element is
// CompleteMultipartUpload in any namespace or none. White space around the
// body is ignored. Fails on an empty body, one that does not parse, or one
// without parts.
base::Result<CompleteBody> ParseCompleteBody(std::string_view body);

}  // namespace orveldrive::s3
