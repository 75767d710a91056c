// Decoding and encoding of the MCP records.
#include <fmt/format.h>

#include "base/jsontoken.h"
#include "orvel-daemon/internal/jsonx/jsonx.h"
#include "orvel-daemon/internal/mcp/protocol/protocol.h"

namespace orveldaemon::mcp::protocol {
namespace {

namespace jt = base::jsontoken;
using base::json;

// Builds the one error form used for wrongly typed members, for example: mcp: decode Tool: "name"
// is not a string.
base::Error TypeError(std::string_view record, std::string_view member, std::string_view want) {
  return base::NewError(fmt::format("mcp: decode {}: \"{}\" is not {}", record, member, want));
}

// The member's value, or nullptr when it is absent or null.
const json* Member(const json& obj, std::string_view key) {
  // The pointer returned below refers into obj, so it is valid only while obj lives unchanged.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// A missing or null member is not an error: out keeps the value it had, normally the record's
// default. Only a present value of another type fails.
base::Error Str(const json& obj, std::string_view record, std::string_view key, std::string& out) {
  const json* v = Member(obj, key);
  if (!v) return {};
  if (!v->is_string()) return TypeError(record, key, "a string");
  out = v->get<std::string>();
  return {};
}

// Differs from Str in that the caller can tell a missing string from an empty one, which
// nextCursor relies on.
base::Error OptStr(const json& obj, std::string_view record, std::string_view key, std::optional<std::string>& out) {
  const json* v = Member(obj, key);
  if (!v) return {};
  if (!v->is_string()) return TypeError(record, key, "a string");
  out = v->get<std::string>();
  return {};
}

base::Error Bool(const json& obj, std::string_view record, std::string_view key, bool& out) {
  const json* v = Member(obj, key);
  if (!v) return {};
  if (!v->is_boolean()) return TypeError(record, key, "a boolean");
  out = v->get<bool>();
  return {};
}

// Keeps three states, unset, false and true, for hints whose absence must not be written back as
// false.
base::Error OptBool(const json& obj, std::string_view record, std::string_view key, std::optional<bool>& out) {
  const json* v = Member(obj, key);
  if (!v) return {};
  if (!v->is_boolean()) return TypeError(record, key, "a boolean");
  out = v->get<bool>();
  return {};
}

// Appends to out without clearing it, so callers pass an empty vector. For ["a",1] it has already
// added "a" when it fails, and a null element is refused like any other non-string.
base::Error Strings(const json& obj, std::string_view record, std::string_view key, std::vector<std::string>& out) {
  const json* v = Member(obj, key);
  if (!v) return {};
  if (!v->is_array()) return TypeError(record, key, "a list of strings");
  for (const json& e : *v) {
    if (!e.is_string()) return TypeError(record, key, "a list of strings");
    out.push_back(e.get<std::string>());
  }
  return {};
}

// The key is used only in the error message; v is the member's value itself, not the object that
// holds it.
base::Result<JSONMap> MapOf(const json& v, std::string_view record, std::string_view key) {
  if (!v.is_object()) return TypeError(record, key, "an object");
  JSONMap m;
  for (auto it = v.begin(); it != v.end(); ++it) m.emplace(it.key(), base::ordered_json(it.value()));
  return m;
}

// An absent member leaves out untouched, so the caller cannot tell it from {}; where that
// difference counts, callers use Member and MapOf themselves.
base::Error Map(const json& obj, std::string_view record, std::string_view key, JSONMap& out) {
  const json* v = Member(obj, key);
  if (!v) return {};
  BASE_TRY(out, MapOf(*v, record, key));
  return {};
}

// Has to run before members are read: a lookup by key in an array or a number finds nothing, so
// without this check such a value would decode as a record of defaults.
base::Error NeedObject(const json& j, std::string_view record) {
  if (!j.is_object()) return base::NewError(fmt::format("mcp: decode {}: not an object", record));
  return {};
}

base::Result<json> Parse(std::string_view raw) {
  json j;
  // Empty text is read as null, so a decoder given nothing reports "not an object" instead of a
  // syntax error.
  BASE_RETURN_IF_ERROR(jsonx::Unmarshal(raw.empty() ? std::string_view("null") : raw, j));
  return j;
}

// A missing list gives an empty vector. One bad entry fails the whole record, and its error names
// Icon and not the record that holds it.
base::Result<std::vector<Icon>> Icons(const json& obj, std::string_view record) {
  std::vector<Icon> out;
  const json* v = Member(obj, "icons");
  if (!v) return out;
  if (!v->is_array()) return TypeError(record, "icons", "a list");
  for (const json& e : *v) {
    BASE_RETURN_IF_ERROR(NeedObject(e, "Icon"));
    Icon icon;
    BASE_RETURN_IF_ERROR(Str(e, "Icon", "src", icon.src));
    BASE_RETURN_IF_ERROR(Str(e, "Icon", "mimeType", icon.mime_type));
    BASE_RETURN_IF_ERROR(Strings(e, "Icon", "sizes", icon.sizes));
    BASE_RETURN_IF_ERROR(Str(e, "Icon", "theme", icon.theme));
    out.push_back(std::move(icon));
  }
  return out;
}

// No member is required: {} decodes to an implementation whose strings are all empty.
base::Result<Implementation> ImplementationOf(const json& j) {
  BASE_RETURN_IF_ERROR(NeedObject(j, "Implementation"));
  Implementation impl;
  BASE_RETURN_IF_ERROR(Str(j, "Implementation", "name", impl.name));
  BASE_RETURN_IF_ERROR(Str(j, "Implementation", "title", impl.title));
  BASE_RETURN_IF_ERROR(Str(j, "Implementation", "description", impl.description));
  BASE_RETURN_IF_ERROR(Str(j, "Implementation", "version", impl.version));
  BASE_RETURN_IF_ERROR(Str(j, "Implementation", "websiteUrl", impl.website_url));
  BASE_TRY(impl.icons, Icons(j, "Implementation"));
  return impl;
}

base::Error ResultMetaOf(const json& j, std::string_view record, ResultMeta& out) {
  BASE_RETURN_IF_ERROR(Str(j, record, "resultType", out.result_type));
  return Map(j, record, "_meta", out.meta);
}

base::Error CacheableOf(const json& j, std::string_view record, Cacheable& out) {
  if (const json* v = Member(j, "ttlMs")) {
    // A fractional number such as 1.5 is refused rather than rounded.
    if (!v->is_number_integer()) return TypeError(record, "ttlMs", "an integer");
    out.ttl_ms = v->get<int64_t>();
  }
  return Str(j, record, "cacheScope", out.cache_scope);
}

base::Result<Tool> ToolOf(const json& j) {
  BASE_RETURN_IF_ERROR(NeedObject(j, "Tool"));
  Tool t;
  BASE_RETURN_IF_ERROR(Map(j, "Tool", "_meta", t.meta));
  if (const json* a = Member(j, "annotations")) {
    BASE_RETURN_IF_ERROR(NeedObject(*a, "ToolAnnotations"));
    // Filled as a local and stored only after every hint has decoded; a tool without annotations
    // keeps the field unset, which the encoder reads as leaving the member out.
    ToolAnnotations ann;
    BASE_RETURN_IF_ERROR(OptBool(*a, "ToolAnnotations", "destructiveHint", ann.destructive_hint));
    BASE_RETURN_IF_ERROR(Bool(*a, "ToolAnnotations", "idempotentHint", ann.idempotent_hint));
    BASE_RETURN_IF_ERROR(OptBool(*a, "ToolAnnotations", "openWorldHint", ann.open_world_hint));
    BASE_RETURN_IF_ERROR(Bool(*a, "ToolAnnotations", "readOnlyHint", ann.read_only_hint));
    BASE_RETURN_IF_ERROR(Str(*a, "ToolAnnotations", "title", ann.title));
    t.annotations = std::move(ann);
  }
  BASE_RETURN_IF_ERROR(Str(j, "Tool", "description", t.description));
  // Looked up directly and not through Member, so an explicit null is stored as a null schema.
  // outputSchema below goes through Member, where null counts as absent.
  if (auto it = j.find("inputSchema"); it != j.end()) t.input_schema = base::ordered_json(*it);
  BASE_RETURN_IF_ERROR(Str(j, "Tool", "name", t.name));
  if (const json* o = Member(j, "outputSchema")) t.output_schema = base::ordered_json(*o);
  BASE_RETURN_IF_ERROR(Str(j, "Tool", "title", t.title));
  BASE_TRY(t.icons, Icons(j, "Tool"));
  return t;
}

// Appends ,"key":value (the comma unless first).
class ObjectWriter {
 public:
  // The value is pasted as it is, so it must already be valid JSON. The first call writes the
  // opening brace and later ones a comma: Raw("a","1") then Raw("b","2") leaves {"a":1,"b":2 with
  // the closing brace left to Done. Repeated keys are not detected.
  void Raw(std::string_view key, std::string_view value) {
    out_ += first_ ? '{' : ',';
    first_ = false;
    jt::AppendString(out_, key);
    out_ += ':';
    out_ += value;
  }
  void String(std::string_view key, std::string_view value) {
    std::string v;
    jt::AppendString(v, value);
    Raw(key, v);
  }
  // Treats empty as absent, so it suits only members where the two mean the same.
  void StringIf(std::string_view key, std::string_view value) {
    if (!value.empty()) String(key, value);
  }
  void Value(std::string_view key, const base::ordered_json& value) {
    auto text = jsonx::Encode(value);
    // A value that fails to encode becomes null, which keeps the surrounding object well formed.
    Raw(key, text.ok() ? *text : "null");
  }
  void Strings(std::string_view key, const std::vector<std::string>& values) {
    std::string v = "[";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) v += ',';
      jt::AppendString(v, values[i]);
    }
    v += ']';
    Raw(key, v);
  }
  std::string Done() {
    // Without any member the opening brace was never written, hence the literal.
    if (first_) return "{}";
    out_ += '}';
    // Moves the buffer out, so a writer is finished after this call.
    return std::move(out_);
  }

 private:
  std::string out_;
  // True until the first member is written; it selects between brace and comma, and tells Done
  // whether the object is empty.
  bool first_ = true;
};

// src is written even when empty; the other members only when they hold something.
std::string EncodeIcons(const std::vector<Icon>& icons) {
  std::string out = "[";
  for (size_t i = 0; i < icons.size(); ++i) {
    if (i) out += ',';
    ObjectWriter w;
    w.String("src", icons[i].src);
    w.StringIf("mimeType", icons[i].mime_type);
    if (!icons[i].sizes.empty()) w.Strings("sizes", icons[i].sizes);
    w.StringIf("theme", icons[i].theme);
    out += w.Done();
  }
  return out + "]";
}

// The values are JSON text, not strings to quote. They are compacted without being reordered:
// {"z":1, "y":2} becomes {"z":1,"y":2}. The outer keys follow the map's sorted order.
std::string EncodeRawMap(const std::map<std::string, std::string>& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    jt::AppendString(out, k);
    out += ':';
    // AppendCompact converts to true on failure; null then stands in for the value, as it does for
    // an empty one.
    if (jt::AppendCompact(out, v.empty() ? "null" : v)) out += "null";
  }
  return out + "}";
}

void WriteResultMeta(ObjectWriter& w, const ResultMeta& rm) {
  w.StringIf("resultType", rm.result_type);
  if (!rm.meta.empty()) w.Raw("_meta", EncodeJSONMap(rm.meta));
}

// The order of the calls is the order of the members in the output, which the tests compare as
// exact text, so moving a line changes the encoding.
std::string EncodeTool(const Tool& t) {
  ObjectWriter w;
  if (!t.meta.empty()) w.Raw("_meta", EncodeJSONMap(t.meta));
  if (t.annotations) {
    const ToolAnnotations& a = *t.annotations;
    ObjectWriter aw;
    if (a.destructive_hint) aw.Raw("destructiveHint", *a.destructive_hint ? "true" : "false");
    // This hint and readOnlyHint are plain booleans and are written in both states, so annotations
    // decoded from {} come back as {"idempotentHint":false,"readOnlyHint":false}.
    aw.Raw("idempotentHint", a.idempotent_hint ? "true" : "false");
    if (a.open_world_hint) aw.Raw("openWorldHint", *a.open_world_hint ? "true" : "false");
    aw.Raw("readOnlyHint", a.read_only_hint ? "true" : "false");
    aw.StringIf("title", a.title);
    w.Raw("annotations", aw.Done());
  }
  w.StringIf("description", t.description);
  // Written even when the schema is null, unlike outputSchema, which is left out when unset.
  w.Value("inputSchema", t.input_schema);
  w.String("name", t.name);
  if (t.output_schema) w.Value("outputSchema", *t.output_schema);
  w.StringIf("title", t.title);
  if (!t.icons.empty()) w.Raw("icons", EncodeIcons(t.icons));
  return w.Done();
}

}  // namespace

// An empty map gives {}, so callers that want the member omitted test for emptiness first.
std::string EncodeJSONMap(const JSONMap& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    jt::AppendString(out, k);
    out += ':';
    auto text = jsonx::Encode(v);
    out += text.ok() ? *text : "null";
  }
  return out + "}";
}

std::string EncodeImplementation(const Implementation& v) {
  ObjectWriter w;
  w.String("name", v.name);
  w.StringIf("title", v.title);
  w.StringIf("description", v.description);
  // Name and version appear even when empty, while the optional strings between and after them
  // disappear.
  w.String("version", v.version);
  w.StringIf("websiteUrl", v.website_url);
  if (!v.icons.empty()) w.Raw("icons", EncodeIcons(v.icons));
  return w.Done();
}

std::string EncodeInitializeResult(const InitializeResult& v) {
  ObjectWriter w;
  if (!v.meta.empty()) w.Raw("_meta", EncodeJSONMap(v.meta));
  w.String("protocolVersion", v.protocol_version);
  // Unset capabilities give null and an empty set gives {}, so the two stay distinct after
  // decoding and encoding again.
  w.Raw("capabilities", v.capabilities ? EncodeJSONMap(*v.capabilities) : "null");
  w.Raw("serverInfo", v.server_info ? EncodeImplementation(*v.server_info) : "null");
  w.StringIf("instructions", v.instructions);
  return w.Done();
}

std::string EncodeListToolsResult(const ListToolsResult& v) {
  ObjectWriter w;
  // The result type decides the form: without one, a ttlMs and cacheScope that were decoded are
  // dropped and only a non-empty _meta is kept. With one, both are written even as 0 and "".
  if (v.result_meta.result_type.empty()) {
    if (!v.result_meta.meta.empty()) w.Raw("_meta", EncodeJSONMap(v.result_meta.meta));
  } else {
    WriteResultMeta(w, v.result_meta);
    w.Raw("ttlMs", std::to_string(v.cacheable.ttl_ms));
    w.String("cacheScope", v.cacheable.cache_scope);
  }
  if (v.next_cursor) w.String("nextCursor", *v.next_cursor);
  // An unset list is encoded as null and a set but empty one as [].
  std::string tools = "null";
  if (v.tools) {
    tools = "[";
    for (size_t i = 0; i < v.tools->size(); ++i) {
      if (i) tools += ',';
      tools += EncodeTool((*v.tools)[i]);
    }
    tools += ']';
  }
  w.Raw("tools", tools);
  return w.Done();
}

std::string EncodeCallToolResult(const CallToolResult& v) {
  ObjectWriter w;
  WriteResultMeta(w, v.result_meta);
  std::string content = "null";
  if (v.content) {
    content = "[";
    for (size_t i = 0; i < v.content->size(); ++i) {
      if (i) content += ',';
      content += EncodeJSONMap((*v.content)[i]);
    }
    content += ']';
  }
  w.Raw("content", content);
  // The flag is tested first because an explicit null is held apart from the value; with neither
  // set, the member is left out.
  if (v.structured_content_null) {
    w.Raw("structuredContent", "null");
  } else if (v.structured_content) {
    w.Value("structuredContent", *v.structured_content);
  }
  // A false isError is never written, so a server that sent false explicitly gets it back as an
  // absent member.
  if (v.is_error) w.Raw("isError", "true");
  if (v.input_requests) w.Raw("inputRequests", EncodeRawMap(*v.input_requests));
  // The state is held as JSON text, so a string keeps its own quotes: the stored text "s" is
  // written unchanged after the key and not quoted again.
  if (v.request_state) {
    std::string rs;
    // Assigning replaces whatever was appended before the failure, so only a complete value
    // reaches the writer.
    if (jt::AppendCompact(rs, v.request_state->empty() ? "null" : *v.request_state)) rs = "null";
    w.Raw("requestState", rs);
  }
  return w.Done();
}

base::Result<Implementation> DecodeImplementation(std::string_view raw) {
  BASE_TRY(json j, Parse(raw));
  return ImplementationOf(j);
}

// Unknown members are ignored and missing ones keep their defaults. A result of {} therefore
// decodes with no supported versions, and it is the handshake that turns this into an error.
base::Result<DiscoverResult> DecodeDiscoverResult(std::string_view raw) {
  BASE_TRY(json j, Parse(raw));
  BASE_RETURN_IF_ERROR(NeedObject(j, "DiscoverResult"));
  DiscoverResult d;
  BASE_RETURN_IF_ERROR(ResultMetaOf(j, "DiscoverResult", d.result_meta));
  BASE_RETURN_IF_ERROR(CacheableOf(j, "DiscoverResult", d.cacheable));
  BASE_RETURN_IF_ERROR(Strings(j, "DiscoverResult", "supportedVersions", d.supported_versions));
  BASE_RETURN_IF_ERROR(Map(j, "DiscoverResult", "capabilities", d.capabilities));
  BASE_RETURN_IF_ERROR(Str(j, "DiscoverResult", "instructions", d.instructions));
  return d;
}

base::Result<InitializeResult> DecodeInitializeResult(std::string_view raw) {
  BASE_TRY(json j, Parse(raw));
  BASE_RETURN_IF_ERROR(NeedObject(j, "InitializeResult"));
  InitializeResult r;
  BASE_RETURN_IF_ERROR(Map(j, "InitializeResult", "_meta", r.meta));
  BASE_RETURN_IF_ERROR(Str(j, "InitializeResult", "protocolVersion", r.protocol_version));
  // Goes through Member so that capabilities are set only if the server sent them; an empty object
  // still counts as sent.
  if (const json* c = Member(j, "capabilities")) {
    BASE_TRY(JSONMap caps, MapOf(*c, "InitializeResult", "capabilities"));
    r.capabilities = std::move(caps);
  }
  if (const json* s = Member(j, "serverInfo")) {
    // A serverInfo of another type, such as a string, fails the whole decode with the
    // Implementation error.
    BASE_TRY(Implementation impl, ImplementationOf(*s));
    r.server_info = std::move(impl);
  }
  BASE_RETURN_IF_ERROR(Str(j, "InitializeResult", "instructions", r.instructions));
  return r;
}

base::Result<ListToolsResult> DecodeListToolsResult(std::string_view raw) {
  BASE_TRY(json j, Parse(raw));
  BASE_RETURN_IF_ERROR(NeedObject(j, "ListToolsResult"));
  ListToolsResult r;
  BASE_RETURN_IF_ERROR(ResultMetaOf(j, "ListToolsResult", r.result_meta));
  BASE_RETURN_IF_ERROR(CacheableOf(j, "ListToolsResult", r.cacheable));
  BASE_RETURN_IF_ERROR(OptStr(j, "ListToolsResult", "nextCursor", r.next_cursor));
  if (const json* tools = Member(j, "tools")) {
    if (!tools->is_array()) return TypeError("ListToolsResult", "tools", "a list");
    // Set before the loop, so that [] decodes to a present, empty list and not to an unset one.
    r.tools.emplace();
    for (const json& t : *tools) {
      // One malformed tool fails the page; no partial list is returned.
      BASE_TRY(Tool tool, ToolOf(t));
      r.tools->push_back(std::move(tool));
    }
  }
  return r;
}

// Works in two passes. The parsed tree supplies the typed members, then the raw text is walked for
// the three members where null must be told from absent or where the server's own key order and
// spelling must survive.
base::Result<CallToolResult> DecodeCallToolResult(std::string_view raw) {
  BASE_TRY(json j, Parse(raw));
  BASE_RETURN_IF_ERROR(NeedObject(j, "CallToolResult"));
  CallToolResult r;
  BASE_RETURN_IF_ERROR(ResultMetaOf(j, "CallToolResult", r.result_meta));
  if (const json* content = Member(j, "content")) {
    if (!content->is_array()) return TypeError("CallToolResult", "content", "a list");
    r.content.emplace();
    for (const json& c : *content) {
      // Each content item is kept as a generic map, so members unknown here, such as "n" in a text
      // item, are carried through.
      BASE_TRY(Content item, MapOf(c, "CallToolResult", "content"));
      r.content->push_back(std::move(item));
    }
  }
  BASE_RETURN_IF_ERROR(Bool(j, "CallToolResult", "isError", r.is_error));
  // The raw members, as the server wrote them.
  BASE_TRY(auto members, base::RawObjectMembers(raw));
  // Keys other than the three handled below were either taken in the first pass or are ignored.
  for (const base::RawMember& m : members) {
    if (m.key == "structuredContent") {
      // Both branches set the flag and the value together, so at most one of them describes the
      // result, even if the key were met twice.
      if (jsonx::IsRawNull(m.raw)) {
        r.structured_content_null = true;
        r.structured_content.reset();
      } else {
        // Parsed into a tree, so nested keys come out sorted: {"b":2,"a":[1.5]} is encoded later
        // as {"a":[1.5],"b":2}.
        BASE_TRY(json v, Parse(m.raw));
        r.structured_content = base::ordered_json(v);
        r.structured_content_null = false;
      }
    } else if (m.key == "inputRequests") {
      // A null here is the same as no member, unlike structuredContent; an empty object is kept as
      // an empty map.
      if (jsonx::IsRawNull(m.raw)) continue;
      if (!jsonx::IsRawObject(m.raw)) return TypeError("CallToolResult", "inputRequests", "an object");
      BASE_TRY(auto reqs, base::RawObjectMembers(m.raw));
      std::map<std::string, std::string> out;
      // Copies each value's text into an owned string, as the result may outlive the input. A
      // repeated key keeps its last value.
      for (const base::RawMember& e : reqs) out[e.key] = std::string(e.raw);
      r.input_requests = std::move(out);
    } else if (m.key == "requestState") {
      // Any JSON type is accepted and stored unparsed, so the state goes back to the server as it
      // came, apart from whitespace.
      if (!jsonx::IsRawNull(m.raw)) r.request_state = std::string(m.raw);
    }
  }
  return r;
}

}  // namespace orveldaemon::mcp::protocol
