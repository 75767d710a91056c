// The listing's pure parts: the continuation token, the collapse of
// entries under a delimiter, the timestamps, and the answer documents with
// their two writers (XML with a declaration line, compact JSON with HTML
// characters escaped). No state; safe anywhere.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "orvel-drive/client/proxy/s3/http.h"

namespace orveldrive::s3 {

// The scope a token is bound to: base64url (no padding) of the SHA-256 of
// the delimiter, a zero byte, and each prefix followed by a zero byte.
std::string ListCursorScope(const std::vector<std::string>& prefixes, std::string_view delimiter);
// "v1." + base64url of {"v":1,"i":index,"c":cursor,"s":scope}; "c" is left
// out when empty.
std::string EncodeListCursor(int index, std::string_view cursor, const std::vector<std::string>& prefixes,
                             std::string_view delimiter);
struct ListCursor {
  int Index = 0;
  std::string Cursor;  // the store's own token for prefixes[Index]
};
// An empty token starts at the first prefix; a token without "v1." is the
// store's own and is taken only when there is exactly one prefix. Anything
// else that is not a token of this scope fails with InvalidListCursor.
base::Result<ListCursor> DecodeListCursor(std::string_view token, const std::vector<std::string>& prefixes,
                                          std::string_view delimiter);
// Invalid argument "invalid list continuation token".
base::Error InvalidListCursor();

struct Collapsed {
  std::string Path;
  bool Directory = false;
  bool Ok = false;
};
// The entry a path is listed as under request_prefix and delimiter: the
// path itself, or the directory that holds it one level below the prefix.
Collapsed CollapseListEntry(std::string_view path, std::string_view request_prefix, std::string_view delimiter);
// Both trimmed of every leading and trailing "/" are equal and not empty.
bool SameListDirPrefix(std::string_view a, std::string_view b);
// RFC 3339 in UTC with the fraction's trailing zeros dropped; the epoch for
// ms <= 0.
std::string ListTimestamp(int64_t ms);

struct ListObject {
  std::string Key;
  std::string LastModified;
  std::string ETag;
  int64_t Size = 0;
  std::string StorageClass;
  // JSON only.
  uint64_t HashCrc64ecma = 0;
  std::string ObjectType;
  std::string OwnerID;
  std::string OwnerDisplayName;
  std::map<std::string, std::string> UserMeta;
};
struct CommonPrefix {
  std::string Prefix;
  std::string LastModified;
};
struct ListBucketResult {
  std::string Name;
  std::string Prefix;
  std::string ContinuationToken;
  int64_t MaxKeys = 0;
  std::string Delimiter;
  bool IsTruncated = false;
  std::string NextContinuationToken;
  std::vector<ListObject> Contents;
  std::vector<CommonPrefix> CommonPrefixes;
};
// The "ListBucketResult" document, without a declaration.
std::string ListBucketResultXML(const ListBucketResult& r);
// The object store's JSON list document.
base::ordered_json ToZORBListResult(const ListBucketResult& r);

// A small writer of unindented XML elements with Go-compatible escaping.
class XMLBuilder {
 public:
  XMLBuilder& Open(std::string_view name);
  XMLBuilder& Close(std::string_view name);
  XMLBuilder& Text(std::string_view name, std::string_view value);
  // Left out when empty.
  XMLBuilder& TextIf(std::string_view name, std::string_view value);
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Content-Type application/xml, status 200, the declaration line, doc.
void WriteXML(ResponseWriter& w, std::string_view doc);
// Content-Type application/json, status 200, compact JSON and a line feed.
void WriteJSON(ResponseWriter& w, const base::ordered_json& v);

}  // namespace orveldrive::s3
