#include "orvel-drive/client/proxy/s3/listing.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/text.h"
#include "orvel-drive/client/proxy/apiclient/errors.h"
#include "orvel-drive/client/proxy/s3/parse.h"

namespace orveldrive::s3 {
namespace {

constexpr std::string_view kCursorVersion = "v1.";

std::string_view WithoutLeading(std::string_view s, char c) {
  if (!s.empty() && s.front() == c) s.remove_prefix(1);
  return s;
}

std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string ListCursorScope(const std::vector<std::string>& prefixes, std::string_view delimiter) {
  base::Sha256Hasher h;
  const char zero = '\0';
  h.Update(delimiter);
  h.Update(std::string_view(&zero, 1));
  for (const auto& p : prefixes) {
    h.Update(p);
    h.Update(std::string_view(&zero, 1));
  }
  const base::Sha256Digest d = h.Finish();
  return base::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string EncodeListCursor(int index, std::string_view cursor, const std::vector<std::string>& prefixes,
                             std::string_view delimiter) {
  base::ordered_json j = base::ordered_json::object();
  j["v"] = 1;
  j["i"] = index;
  if (!cursor.empty()) j["c"] = std::string(cursor);
  j["s"] = ListCursorScope(prefixes, delimiter);
  return std::string(kCursorVersion) + base::Base64URLEncode(base::MarshalJSON(j));
}

base::Error InvalidListCursor() {
  return apiclient::MakeError({.Code = 40000, .Message = "invalid list continuation token"});
}

base::Result<ListCursor> DecodeListCursor(std::string_view token, const std::vector<std::string>& prefixes,
                                          std::string_view delimiter) {
  if (token.empty()) return ListCursor{};
  if (!token.starts_with(kCursorVersion)) {
    if (prefixes.size() == 1) return ListCursor{0, std::string(token)};
    return InvalidListCursor();
  }
  auto raw = base::Base64URLDecode(token.substr(kCursorVersion.size()));
  if (!raw.ok()) return InvalidListCursor();
  auto j = base::ParseJSON(*raw);
  if (!j.ok() || !j->is_object()) return InvalidListCursor();
  auto v = j->find("v");
  auto i = j->find("i");
  auto c = j->find("c");
  auto s = j->find("s");
  if (v == j->end() || !v->is_number_integer() || v->get<int64_t>() != 1) return InvalidListCursor();
  if (i == j->end() || !i->is_number_integer()) return InvalidListCursor();
  const int64_t index = i->get<int64_t>();
  if (index < 0 || static_cast<uint64_t>(index) >= prefixes.size()) return InvalidListCursor();
  if (c != j->end() && !c->is_string()) return InvalidListCursor();
  if (s == j->end() || !s->is_string() || s->get<std::string>() != ListCursorScope(prefixes, delimiter)) {
    return InvalidListCursor();
  }
  return ListCursor{static_cast<int>(index), c == j->end() ? std::string() : c->get<std::string>()};
}

Collapsed CollapseListEntry(std::string_view path, std::string_view request_prefix, std::string_view delimiter) {
  if (delimiter.empty()) return {std::string(path), false, true};
  path = WithoutLeading(path, '/');
  request_prefix = WithoutLeading(request_prefix, '/');
  if (!path.starts_with(request_prefix)) return {};
  std::string_view rest = path.substr(request_prefix.size());
  const bool prefix_open = !request_prefix.empty() && !request_prefix.ends_with(delimiter);
  if (prefix_open && rest.starts_with(delimiter)) rest.remove_prefix(delimiter.size());
  if (rest.empty()) return {std::string(path), path.ends_with(delimiter), true};
  const size_t at = rest.find(delimiter);
  if (at == std::string_view::npos) return {std::string(path), false, true};
  if (at == 0) return {};
  std::string out(request_prefix);
  if (prefix_open) out += delimiter;
  out += rest.substr(0, at);
  out += delimiter;
  return {std::move(out), true, true};
}

bool SameListDirPrefix(std::string_view a, std::string_view b) {
  a = TrimSlashes(a);
  return !a.empty() && a == TrimSlashes(b);
}

std::string ListTimestamp(int64_t ms) {
  return base::FormatRFC3339(base::FromUnixMillis(std::max<int64_t>(ms, 0)), -1);
}

XMLBuilder& XMLBuilder::Open(std::string_view name) {
  out_ += '<';
  out_ += name;
  out_ += '>';
  return *this;
}

XMLBuilder& XMLBuilder::Close(std::string_view name) {
  out_ += "</";
  out_ += name;
  out_ += '>';
  return *this;
}

XMLBuilder& XMLBuilder::Text(std::string_view name, std::string_view value) {
  Open(name);
  AppendXMLText(out_, value);
  return Close(name);
}

XMLBuilder& XMLBuilder::TextIf(std::string_view name, std::string_view value) {
  return value.empty() ? *this : Text(name, value);
}

std::string ListBucketResultXML(const ListBucketResult& r) {
  XMLBuilder x;
  x.Open("ListBucketResult").Text("Name", r.Name).Text("Prefix", r.Prefix);
  x.TextIf("ContinuationToken", r.ContinuationToken);
  x.Text("KeyCount", std::to_string(r.Contents.size() + r.CommonPrefixes.size()));
  if (r.MaxKeys != 0) x.Text("MaxKeys", std::to_string(r.MaxKeys));
  x.TextIf("Delimiter", r.Delimiter);
  x.Text("IsTruncated", r.IsTruncated ? "true" : "false");
  x.TextIf("NextContinuationToken", r.NextContinuationToken);
  for (const auto& o : r.Contents) {
    x.Open("Contents").Text("Key", o.Key).TextIf("LastModified", o.LastModified).TextIf("ETag", o.ETag);
    x.Text("Size", std::to_string(o.Size)).TextIf("StorageClass", o.StorageClass).Close("Contents");
  }
  for (const auto& p : r.CommonPrefixes) {
    x.Open("CommonPrefixes").Text("Prefix", p.Prefix).TextIf("LastModified", p.LastModified).Close("CommonPrefixes");
  }
  x.Close("ListBucketResult");
  return x.Take();
}

base::ordered_json ToZORBListResult(const ListBucketResult& r) {
  base::ordered_json j = base::ordered_json::object();
  auto text = [](base::ordered_json& o, const char* name, const std::string& v) {
    if (!v.empty()) o[name] = v;
  };
  text(j, "Name", r.Name);
  text(j, "Prefix", r.Prefix);
  text(j, "ContinuationToken", r.ContinuationToken);
  const size_t count = r.Contents.size() + r.CommonPrefixes.size();
  if (count != 0) j["KeyCount"] = count;
  if (r.MaxKeys != 0) j["MaxKeys"] = r.MaxKeys;
  text(j, "Delimiter", r.Delimiter);
  j["IsTruncated"] = r.IsTruncated;
  text(j, "NextContinuationToken", r.NextContinuationToken);
  if (!r.Contents.empty()) {
    auto& contents = j["Contents"] = base::ordered_json::array();
    for (const auto& o : r.Contents) {
      base::ordered_json e = base::ordered_json::object();
      text(e, "Key", o.Key);
      text(e, "LastModified", o.LastModified);
      text(e, "ETag", o.ETag);
      if (o.Size != 0) e["Size"] = o.Size;
      base::ordered_json owner = base::ordered_json::object();
      text(owner, "ID", o.OwnerID);
      text(owner, "DisplayName", o.OwnerDisplayName);
      e["Owner"] = std::move(owner);
      e["StorageClass"] = o.StorageClass.empty() ? std::string("STANDARD") : o.StorageClass;
      e["Type"] = o.ObjectType.empty() ? std::string("Normal") : o.ObjectType;
      if (o.HashCrc64ecma != 0) e["HashCrc64Ecma"] = std::to_string(o.HashCrc64ecma);
      std::vector<std::pair<std::string, std::string>> meta;
      for (const auto& [k, v] : o.UserMeta) {
        if (!base::EqualFoldASCII(k, "author")) meta.emplace_back(k, v);
      }
      std::sort(meta.begin(), meta.end());
      if (!meta.empty()) {
        auto& list = e["UserMeta"] = base::ordered_json::array();
        for (auto& [k, v] : meta) list.push_back(base::ordered_json{{"Key", k}, {"Value", v}});
      }
      contents.push_back(std::move(e));
    }
  }
  if (!r.CommonPrefixes.empty()) {
    auto& prefixes = j["CommonPrefixes"] = base::ordered_json::array();
    for (const auto& p : r.CommonPrefixes) {
      base::ordered_json e = base::ordered_json::object();
      text(e, "Prefix", p.Prefix);
      text(e, "LastModified", p.LastModified);
      prefixes.push_back(std::move(e));
    }
  }
  return j;
}

void WriteXML(ResponseWriter& w, std::string_view doc) {
  w.Header().Set("Content-Type", "application/xml");
  w.WriteHeader(200);
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += doc;
  (void)w.Write(out);
}

void WriteJSON(ResponseWriter& w, const base::ordered_json& v) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(base::MarshalJSON(v) + "\n");
}

}  // namespace orveldrive::s3
