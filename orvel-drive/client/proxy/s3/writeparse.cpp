/*
 * Turns the raw text of write requests into checked values without touching storage. A completion
 * body is trimmed, then sent by its first byte to the JSON or the XML reader; both fill the same
 * CompleteBody, strip etag quotes the same way and leave the test for an empty part list to their
 * caller. Copy sources and user metadata are handled by separate functions that share no state
 * with the body readers.
 */
#include "orvel-drive/client/proxy/s3/writeparse.h"

#include <pugixml.hpp>

#include <limits>

#include "base/json.h"
#include "base/text.h"

namespace orveldrive::s3 {
namespace {

constexpr std::string_view kMetaPrefix = "x-zorb-meta-";

base::Error BadBody(std::string_view why) { return base::Errorf("s3: complete body: {}", why); }

std::string_view LocalName(std::string_view name) {
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Removes all the quotes at either end, so an etag sent with or without them yields the same text;
// quotes inside it stay.
std::string WithoutQuotes(std::string_view etag) {
  while (!etag.empty() && etag.front() == '"') etag.remove_prefix(1);
  while (!etag.empty() && etag.back() == '"') etag.remove_suffix(1);
  return std::string(etag);
}

// Leaves *out untouched when it fails. Text that is empty after trimming counts as number 0, not
// as an error.
bool ParsePartNumber(std::string_view text, int* out) {
  text = base::TrimSpace(text);
  if (text.empty()) {
    *out = 0;
    return true;
  }
  // Parsed as 64 bits first, so 2147483648 is seen to exceed int and is refused instead of being
  // cut down by the cast.
  std::optional<int64_t> v = base::ParseInt64(text);
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return false;
  *out = static_cast<int>(*v);
  return true;
}

base::Result<CompleteBody> ParseXMLBody(std::string_view body) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return BadBody(parsed.description());
  pugi::xml_node root = doc.document_element();
  // The text after the colon is what is compared, so a root written with a namespace prefix
  // passes; the namespace itself is not checked.
  if (LocalName(root.name()) != "CompleteMultipartUpload") return BadBody("root element");
  CompleteBody out;
  for (pugi::xml_node part : root.children()) {
    if (part.type() != pugi::node_element || LocalName(part.name()) != "Part") continue;
    transport::UploadedPart p;
    for (pugi::xml_node field : part.children()) {
      if (field.type() != pugi::node_element) continue;
      const std::string_view name = LocalName(field.name());
      if (name == "PartNumber") {
        if (!ParsePartNumber(field.child_value(), &p.PartNumber)) return BadBody("part number");
      } else if (name == "ETag") {
        p.ETag = WithoutQuotes(field.child_value());
      }
    }
    out.Parts.push_back(std::move(p));
  }
  return out;
}

// The member of obj named name in any letter case; an exact match first.
const base::json* Member(const base::json& obj, std::string_view name) {
  if (auto it = obj.find(std::string(name)); it != obj.end()) return &*it;
  // Reached only without an exact match; the first member equal but for case wins, in iteration
  // order. The pointer returned lies inside obj and must not outlive it.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::EqualFoldASCII(it.key(), name)) return &*it;
  }
  return nullptr;
}

base::Result<CompleteBody> ParseJSONBody(std::string_view body) {
  auto doc = base::ParseJSON(body);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return BadBody("not an object");
  CompleteBody out;
  out.JSON = true;
  const base::json* parts = Member(*doc, "Parts");
  // An absent or null list is no error here; ParseCompleteBody turns the empty result into "no
  // parts".
  if (!parts || parts->is_null()) return out;
  if (!parts->is_array()) return BadBody("parts");
  for (const base::json& part : *parts) {
    if (part.is_null()) {
      // A null entry still counts as a part, with default fields, so a list holding just null
      // passes the check for an empty list.
      out.Parts.emplace_back();
      continue;
    }
    if (!part.is_object()) return BadBody("part");
    transport::UploadedPart p;
    if (const base::json* n = Member(part, "PartNumber"); n && !n->is_null()) {
      if (!n->is_number_integer()) return BadBody("part number");
      const auto v = n->get<int64_t>();
      if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return BadBody("part number");
      p.PartNumber = static_cast<int>(v);
    }
    if (const base::json* e = Member(part, "ETag"); e && !e->is_null()) {
      if (!e->is_string()) return BadBody("etag");
      p.ETag = WithoutQuotes(e->get<std::string>());
    }
    out.Parts.push_back(std::move(p));
  }
  return out;
}

}  // namespace

std::string NormalizeCopySource(std::string_view source) {
  std::string s = base::PercentDecode(source, false).value_or(std::string(source));
  // One slash is dropped here and one put back below, so "docs/x" and "/docs/x" both give
  // "/docs/x", and an empty source gives "/".
  if (!s.empty() && s.front() == '/') s.erase(0, 1);
  return "/" + s;
}

transport::Meta ExtractUserMeta(const base::Header& header) {
  transport::Meta meta;
  for (const auto& [name, values] : header.All()) {
    std::string lower = base::LowerASCII(name);
    if (!lower.starts_with(kMetaPrefix) || values.empty()) continue;
    meta.emplace(lower.substr(kMetaPrefix.size()), values.front());
  }
  return meta;
}

void EnsureAuthorMeta(transport::Meta& meta, const std::string& author) {
  auto it = meta.find("author");
  if (it == meta.end() || it->second.empty()) meta["author"] = author;
}

base::Result<CompleteBody> ParseCompleteBody(std::string_view body) {
  // Trimming comes first so that a body opening with a newline is still recognised by its first
  // byte, and front() below needs the check for an empty body.
  body = base::TrimSpace(body);
  if (body.empty()) return BadBody("empty");
  base::Result<CompleteBody> out = body.front() == '{' ? ParseJSONBody(body) : ParseXMLBody(body);
  if (out.ok() && out->Parts.empty()) return BadBody("no parts");
  return out;
}

}  // namespace orveldrive::s3
