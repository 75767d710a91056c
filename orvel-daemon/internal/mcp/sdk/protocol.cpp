/*
 * Turns parsed JSON trees into MCP records and writes some of those records back as JSON text. A
 * decoder wraps its tree in a Fields reader, checks that it is an object, then copies members out
 * one by one and returns at the first mismatch, so a caller gets a whole record or an error.
 * Decoders for outer records call those for the records nested in them. The AppendJSON overloads
 * append to a string the caller owns, using one "first" flag per JSON object to place the commas.
 */
#include "orvel-daemon/internal/mcp/sdk/protocol.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/jsontoken.h"

namespace orveldaemon::mcp::sdk {

const std::vector<std::string> kSupportedProtocolVersions = {
    "2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05",
};

bool IsSupportedProtocolVersion(std::string_view v) {
  // The match is on the exact text; a revision is not compared by date, so a newer unknown one is
  // simply unsupported.
  return std::find(kSupportedProtocolVersions.begin(), kSupportedProtocolVersions.end(), v) !=
         kSupportedProtocolVersions.end();
}

namespace {

namespace jt = base::jsontoken;

// Reads the members of one JSON object into a record; a null member counts
// as absent, a member of the wrong type fails.
class Fields {
 public:
  // Only a reference to the value and a view of the record name are kept, so both must outlive the
  // reader. Here the names are string literals and the values belong to the caller or to an
  // enclosing local.
  Fields(const Value& v, std::string_view record) : v_(v), record_(record) {}

  base::Error CheckObject() const {
    if (v_.is_object()) return {};
    return base::NewError(fmt::format("json: cannot unmarshal {} into {}", v_.TypeName(), record_));
  }
  // Of duplicate members the last one counts, even when it is null: {"name":"a","name":null} reads
  // as having no name.
  const Value* Get(std::string_view key) const {
    const Value* m = v_.Find(key);
    return m && !m->is_null() ? m : nullptr;
  }
  base::Error Mismatch(std::string_view key, const Value& m) const {
    return base::NewError(fmt::format("json: cannot unmarshal {} into {}.{}", m.TypeName(), record_, key));
  }
  // When the member is absent, out is left as it was, so the record keeps its default. An empty
  // string and a missing member therefore look the same afterwards; OptStr is for members where
  // that difference matters.
  base::Error Str(std::string_view key, std::string& out) const {
    const Value* m = Get(key);
    if (!m) return {};
    if (!m->is_string()) return Mismatch(key, *m);
    out = m->text();
    return {};
  }
  base::Error OptStr(std::string_view key, std::optional<std::string>& out) const {
    const Value* m = Get(key);
    if (!m) return {};
    if (!m->is_string()) return Mismatch(key, *m);
    out = m->text();
    return {};
  }
  base::Error Bool(std::string_view key, bool& out) const {
    const Value* m = Get(key);
    if (!m) return {};
    if (!m->is_bool()) return Mismatch(key, *m);
    out = m->boolean();
    return {};
  }
  base::Error OptBool(std::string_view key, std::optional<bool>& out) const {
    const Value* m = Get(key);
    if (!m) return {};
    if (!m->is_bool()) return Mismatch(key, *m);
    out = m->boolean();
    return {};
  }
  // The whole subtree is copied, so the record does not depend on the parsed document staying
  // alive. An absent member leaves out untouched rather than clearing it, which matters when one
  // variable serves several calls.
  base::Error Object(std::string_view key, std::optional<Value>& out) const {
    const Value* m = Get(key);
    if (!m) return {};
    if (!m->is_object()) return Mismatch(key, *m);
    out = *m;
    return {};
  }
  base::Error Strings(std::string_view key, std::vector<std::string>& out) const {
    const Value* m = Get(key);
    if (!m) return {};
    if (!m->is_array()) return Mismatch(key, *m);
    out.clear();
    for (const Value& item : m->items()) {
      // A null element becomes an empty string instead of being skipped, so positions hold:
      // ["a",null] gives two entries, "a" and "". An element of another type fails the whole list,
      // and the error names the member, not the index.
      if (item.is_null()) {
        out.emplace_back();
        continue;
      }
      if (!item.is_string()) return Mismatch(key, item);
      out.push_back(item.text());
    }
    return {};
  }
  // Any JSON value, null included, when the member is there at all.
  void Any(std::string_view key, std::optional<Value>& out) const {
    // This asks Find directly because Get would hide a null. A member sent as null is stored as a
    // null Value and can be written back as null, while a missing one leaves out empty.
    if (const Value* m = v_.Find(key)) out = *m;
  }

 private:
  const Value& v_;
  std::string_view record_;
};

// Accepts the bare result of Find, so a missing or null member gives an empty list. The record
// name is used only when the member itself is not an array; errors inside an element are reported
// against Icon. A null element yields an icon with all fields empty.
base::Result<std::vector<Icon>> DecodeIcons(const Value* m, std::string_view record) {
  std::vector<Icon> icons;
  if (!m || m->is_null()) return icons;
  if (!m->is_array()) return base::NewError(fmt::format("json: cannot unmarshal {} into {}.icons", m->TypeName(), record));
  for (const Value& item : m->items()) {
    Icon icon;
    if (!item.is_null()) {
      Fields f(item, "Icon");
      BASE_RETURN_IF_ERROR(f.CheckObject());
      BASE_RETURN_IF_ERROR(f.Str("src", icon.src));
      BASE_RETURN_IF_ERROR(f.Str("mimeType", icon.mime_type));
      BASE_RETURN_IF_ERROR(f.Strings("sizes", icon.sizes));
      BASE_RETURN_IF_ERROR(f.Str("theme", icon.theme));
    }
    icons.push_back(std::move(icon));
  }
  return icons;
}

// Writes the separator and the key, after which the caller must append exactly one value. The flag
// belongs to a single object: a nested object needs its own, or its first member would start with
// a comma.
void AppendKey(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  jt::AppendString(out, key);
  out += ':';
}

// With omit_empty false an empty string is still written, as "", which keeps the member present in
// the output.
void AppendStrMember(std::string& out, bool& first, std::string_view key, const std::string& v, bool omit_empty) {
  if (omit_empty && v.empty()) return;
  AppendKey(out, first, key);
  jt::AppendString(out, v);
}

void AppendIcons(std::string& out, bool& first, const std::vector<Icon>& icons) {
  if (icons.empty()) return;
  AppendKey(out, first, "icons");
  out += '[';
  for (size_t i = 0; i < icons.size(); ++i) {
    if (i > 0) out += ',';
    const Icon& icon = icons[i];
    bool f = true;
    out += '{';
    AppendStrMember(out, f, "src", icon.src, false);
    AppendStrMember(out, f, "mimeType", icon.mime_type, true);
    if (!icon.sizes.empty()) {
      AppendKey(out, f, "sizes");
      out += '[';
      for (size_t j = 0; j < icon.sizes.size(); ++j) {
        if (j > 0) out += ',';
        jt::AppendString(out, icon.sizes[j]);
      }
      out += ']';
    }
    AppendStrMember(out, f, "theme", icon.theme, true);
    out += '}';
  }
  out += ']';
}

// An empty object is treated like a missing one, so "_meta":{} does not come back out. Sorted keys
// make the text independent of the order in which the members arrived.
void AppendOpenObject(std::string& out, bool& first, std::string_view key, const std::optional<Value>& v) {
  if (!v || (v->is_object() && v->members().empty())) return;
  AppendKey(out, first, key);
  v->AppendTo(out, true);
}

}  // namespace

base::Result<Implementation> DecodeImplementation(const Value& v) {
  Fields f(v, "Implementation");
  BASE_RETURN_IF_ERROR(f.CheckObject());
  Implementation impl;
  BASE_RETURN_IF_ERROR(f.Str("name", impl.name));
  BASE_RETURN_IF_ERROR(f.Str("title", impl.title));
  BASE_RETURN_IF_ERROR(f.Str("description", impl.description));
  BASE_RETURN_IF_ERROR(f.Str("version", impl.version));
  BASE_RETURN_IF_ERROR(f.Str("websiteUrl", impl.website_url));
  BASE_TRY(impl.icons, DecodeIcons(v.Find("icons"), "Implementation"));
  return impl;
}

base::Result<ServerCapabilities> DecodeServerCapabilities(const Value& v) {
  Fields f(v, "ServerCapabilities");
  BASE_RETURN_IF_ERROR(f.CheckObject());
  ServerCapabilities caps;
  BASE_RETURN_IF_ERROR(f.Object("experimental", caps.experimental));
  BASE_RETURN_IF_ERROR(f.Object("extensions", caps.extensions));
  // Scratch variable: only the presence of these two members is recorded, not their contents. It
  // must be reset between the calls because Object leaves it alone when the member is missing;
  // otherwise {"completions":{}} would also switch logging on.
  std::optional<Value> present;
  BASE_RETURN_IF_ERROR(f.Object("completions", present));
  caps.completions = present.has_value();
  present.reset();
  BASE_RETURN_IF_ERROR(f.Object("logging", present));
  caps.logging = present.has_value();
  // An empty object still fills the optional, with list_changed false, so "prompts":{} stays
  // distinct from no prompts at all. The same holds for resources and tools below.
  if (const Value* m = f.Get("prompts")) {
    Fields p(*m, "PromptCapabilities");
    BASE_RETURN_IF_ERROR(p.CheckObject());
    ListChangedCapability c;
    BASE_RETURN_IF_ERROR(p.Bool("listChanged", c.list_changed));
    caps.prompts = c;
  }
  if (const Value* m = f.Get("resources")) {
    Fields p(*m, "ResourceCapabilities");
    BASE_RETURN_IF_ERROR(p.CheckObject());
    ResourcesCapability c;
    BASE_RETURN_IF_ERROR(p.Bool("listChanged", c.list_changed));
    BASE_RETURN_IF_ERROR(p.Bool("subscribe", c.subscribe));
    caps.resources = c;
  }
  if (const Value* m = f.Get("tools")) {
    Fields p(*m, "ToolCapabilities");
    BASE_RETURN_IF_ERROR(p.CheckObject());
    ListChangedCapability c;
    BASE_RETURN_IF_ERROR(p.Bool("listChanged", c.list_changed));
    caps.tools = c;
  }
  return caps;
}

base::Result<Tool> DecodeTool(const Value& v) {
  Fields f(v, "Tool");
  BASE_RETURN_IF_ERROR(f.CheckObject());
  Tool tool;
  BASE_RETURN_IF_ERROR(f.Object("_meta", tool.meta));
  if (const Value* m = f.Get("annotations")) {
    Fields a(*m, "ToolAnnotations");
    BASE_RETURN_IF_ERROR(a.CheckObject());
    ToolAnnotations ann;
    // The two optional hints keep "not sent" apart from false; the plain ones read false in both
    // cases.
    BASE_RETURN_IF_ERROR(a.OptBool("destructiveHint", ann.destructive_hint));
    BASE_RETURN_IF_ERROR(a.Bool("idempotentHint", ann.idempotent_hint));
    BASE_RETURN_IF_ERROR(a.OptBool("openWorldHint", ann.open_world_hint));
    BASE_RETURN_IF_ERROR(a.Bool("readOnlyHint", ann.read_only_hint));
    BASE_RETURN_IF_ERROR(a.Str("title", ann.title));
    tool.annotations = std::move(ann);
  }
  BASE_RETURN_IF_ERROR(f.Str("description", tool.description));
  // A schema may be any JSON value here, so a boolean or a null does not fail the decode; a caller
  // that needs an object has to check for it.
  f.Any("inputSchema", tool.input_schema);
  BASE_RETURN_IF_ERROR(f.Str("name", tool.name));
  f.Any("outputSchema", tool.output_schema);
  BASE_RETURN_IF_ERROR(f.Str("title", tool.title));
  BASE_TRY(tool.icons, DecodeIcons(v.Find("icons"), "Tool"));
  return tool;
}

base::Result<InitializeResult> DecodeInitializeResult(const Value& v) {
  Fields f(v, "InitializeResult");
  BASE_RETURN_IF_ERROR(f.CheckObject());
  InitializeResult r;
  BASE_RETURN_IF_ERROR(f.Object("_meta", r.meta));
  BASE_RETURN_IF_ERROR(f.Str("protocolVersion", r.protocol_version));
  // Null and missing both leave the optional empty, while {} gives a filled one with default
  // contents. An error from the nested decoder is returned as it is and names the inner record.
  if (const Value* m = f.Get("capabilities")) {
    BASE_TRY(r.capabilities, DecodeServerCapabilities(*m));
  }
  if (const Value* m = f.Get("serverInfo")) {
    BASE_TRY(r.server_info, DecodeImplementation(*m));
  }
  BASE_RETURN_IF_ERROR(f.Str("instructions", r.instructions));
  return r;
}

base::Result<DiscoverResult> DecodeDiscoverResult(const Value& v) {
  Fields f(v, "DiscoverResult");
  BASE_RETURN_IF_ERROR(f.CheckObject());
  DiscoverResult r;
  BASE_RETURN_IF_ERROR(f.Object("_meta", r.meta));
  BASE_RETURN_IF_ERROR(f.Strings("supportedVersions", r.supported_versions));
  if (const Value* m = f.Get("capabilities")) {
    BASE_TRY(r.capabilities, DecodeServerCapabilities(*m));
  }
  BASE_RETURN_IF_ERROR(f.Str("instructions", r.instructions));
  return r;
}

base::Result<ListToolsResult> DecodeListToolsResult(const Value& v) {
  Fields f(v, "ListToolsResult");
  BASE_RETURN_IF_ERROR(f.CheckObject());
  ListToolsResult r;
  BASE_RETURN_IF_ERROR(f.OptStr("nextCursor", r.next_cursor));
  if (const Value* m = f.Get("tools")) {
    if (!m->is_array()) return f.Mismatch("tools", *m);
    // The list is built aside and moved in once complete. An empty array thus gives a filled
    // optional holding no tools, unlike a missing or null member.
    std::vector<std::optional<Tool>> tools;
    tools.reserve(m->items().size());
    for (const Value& item : m->items()) {
      if (item.is_null()) {
        tools.emplace_back();
        continue;
      }
      // One tool that fails to decode fails the whole list; only null elements are tolerated.
      BASE_TRY(Tool t, DecodeTool(item));
      tools.emplace_back(std::move(t));
    }
    r.tools = std::move(tools);
  }
  return r;
}

// Unlike the other decoders this one starts from text, because the caller's exact bytes are kept
// in the result. The parsed tree is used only to read a few members and is dropped on return, so
// the remaining members are checked for JSON syntax but not for type.
base::Result<CallToolResult> DecodeCallToolResult(std::string_view raw) {
  BASE_TRY(Value v, Value::Parse(raw));
  Fields f(v, "CallToolResult");
  BASE_RETURN_IF_ERROR(f.CheckObject());
  CallToolResult r;
  r.raw = std::string(raw);
  BASE_RETURN_IF_ERROR(f.Bool("isError", r.is_error));
  BASE_RETURN_IF_ERROR(f.Str("resultType", r.result_type));
  BASE_RETURN_IF_ERROR(f.Str("requestState", r.request_state));
  // Any value other than null counts, whatever its type: {} and [] both set the flag.
  r.has_input_requests = f.Get("inputRequests") != nullptr;
  return r;
}

// Name and version are written even when empty, so a default record becomes
// {"name":"","version":""}.
void AppendJSON(std::string& out, const Implementation& v) {
  bool first = true;
  out += '{';
  AppendStrMember(out, first, "name", v.name, false);
  AppendStrMember(out, first, "title", v.title, true);
  AppendStrMember(out, first, "description", v.description, true);
  AppendStrMember(out, first, "version", v.version, false);
  AppendStrMember(out, first, "websiteUrl", v.website_url, true);
  AppendIcons(out, first, v.icons);
  out += '}';
}

void AppendJSON(std::string& out, const ServerCapabilities& v) {
  bool first = true;
  out += '{';
  AppendOpenObject(out, first, "experimental", v.experimental);
  AppendOpenObject(out, first, "extensions", v.extensions);
  if (v.completions) {
    AppendKey(out, first, "completions");
    // Only presence was stored, so an empty object stands for whatever members were inside.
    out += "{}";
  }
  if (v.logging) {
    AppendKey(out, first, "logging");
    out += "{}";
  }
  if (v.prompts) {
    AppendKey(out, first, "prompts");
    // A false flag is left out here: prompts without change notices are written as {}, the same
    // text as for a server that sent no flag.
    out += v.prompts->list_changed ? R"({"listChanged":true})" : "{}";
  }
  if (v.resources) {
    AppendKey(out, first, "resources");
    bool f = true;
    out += '{';
    if (v.resources->list_changed) {
      AppendKey(out, f, "listChanged");
      out += "true";
    }
    if (v.resources->subscribe) {
      AppendKey(out, f, "subscribe");
      out += "true";
    }
    out += '}';
  }
  // Unlike the other capabilities, tools is written even when the optional is empty, and with its
  // flag spelled out. A default record gives {"tools":{"listChanged":false}}.
  AppendKey(out, first, "tools");
  out += v.tools && v.tools->list_changed ? R"({"listChanged":true})" : R"({"listChanged":false})";
  out += '}';
}

void AppendJSON(std::string& out, const Tool& v) {
  bool first = true;
  out += '{';
  AppendOpenObject(out, first, "_meta", v.meta);
  if (v.annotations) {
    const ToolAnnotations& a = *v.annotations;
    AppendKey(out, first, "annotations");
    bool f = true;
    out += '{';
    // Tests whether the hint was sent, not its value; an explicit false is written as false.
    if (a.destructive_hint) {
      AppendKey(out, f, "destructiveHint");
      out += *a.destructive_hint ? "true" : "false";
    }
    AppendKey(out, f, "idempotentHint");
    out += a.idempotent_hint ? "true" : "false";
    if (a.open_world_hint) {
      AppendKey(out, f, "openWorldHint");
      out += *a.open_world_hint ? "true" : "false";
    }
    AppendKey(out, f, "readOnlyHint");
    out += a.read_only_hint ? "true" : "false";
    AppendStrMember(out, f, "title", a.title, true);
    out += '}';
  }
  AppendStrMember(out, first, "description", v.description, true);
  // The input schema has a place in every tool, with null standing in for a missing one, whereas a
  // missing output schema is left out altogether.
  AppendKey(out, first, "inputSchema");
  if (v.input_schema) {
    v.input_schema->AppendTo(out, true);
  } else {
    out += "null";
  }
  AppendStrMember(out, first, "name", v.name, false);
  if (v.output_schema) {
    AppendKey(out, first, "outputSchema");
    v.output_schema->AppendTo(out, true);
  }
  AppendStrMember(out, first, "title", v.title, true);
  AppendIcons(out, first, v.icons);
  out += '}';
}

// Absent entries keep their position, so a list of one tool and one absent entry is written as
// [{...},null].
void AppendJSON(std::string& out, const std::vector<std::optional<Tool>>& tools) {
  out += '[';
  for (size_t i = 0; i < tools.size(); ++i) {
    if (i > 0) out += ',';
    if (tools[i]) {
      AppendJSON(out, *tools[i]);
    } else {
      out += "null";
    }
  }
  out += ']';
}

}  // namespace orveldaemon::mcp::sdk
