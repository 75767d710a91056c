// The pure request tests of the S3 front: host and path parsing, key
// validity, the dialect test, the metric names, the request log entry with
// its masking, and the two error document forms. No state; safe anywhere.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "orvel-drive/client/proxy/apiclient/errors.h"
#include "orvel-drive/client/proxy/s3/http.h"

namespace orveldrive::s3 {

// White space trimmed at both ends, then every leading and trailing "/".
std::string NormalizeKeyPrefix(std::string_view s);

// The bucket of a virtual-host request, or empty: none for localhost, the
// documentation domains, IP addresses and an empty first label.
std::string BucketFromHost(std::string_view hostport);
// Bucket and key of a path-style request; empty bucket when the path has
// none. A trailing "/" stays in the key.
std::pair<std::string, std::string> ParsePathStyle(std::string_view path);
// The empty key is valid; a NUL byte or a segment "." or ".." is not.
bool IsValidKey(std::string_view key);

// The host bucket, else the path-style bucket.
std::string BucketOf(const Request& r);
// Whether the request speaks the object storage service's own dialect.
bool IsZORBRequest(const Request& r);
// A GET carrying one of the listing parameters.
bool IsListObjectsRequest(const Request& r);
// "x-amz-copy-source", else "x-zorb-copy-source"; empty when neither.
std::string CopySource(const Request& r);

// The request record's interface name ("head_object", "put_object", …).
std::string MetricInterface(const Request& r);
// The request record's error type for a final status.
std::string ErrorTypeForStatus(int status);

// Whether a query key is masked in the request log.
bool IsSensitiveLogKey(std::string_view key);
// Whether a header may appear in the request log.
bool IsDiagnosticHeader(std::string_view name);
// The first 512 bytes and "...<truncated>" when longer, else s.
std::string CutForLog(std::string_view s);
// The request log entry as one JSON object.
std::string RequestLogEntry(const Request& r);

// Appends s as XML character data: markup characters, quotes and the
// white-space controls as references, invalid characters and bytes as
// U+FFFD.
void AppendXMLText(std::string& out, std::string_view s);

// <Error><Code/><Message/><Resource/><RequestId/></Error> without a
// declaration; empty Resource and RequestId are left out.
std::string ErrorXML(const apiclient::S3Error& e, std::string_view resource);
// {"Code","Message","RequestId"} and a line break; an empty RequestId is
// left out.
std::string ErrorJSON(const apiclient::S3Error& e);

}  // namespace orveldrive::s3
