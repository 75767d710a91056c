/*
 * Builds a profile by reading a server's initialize data and its tools/list pages, checking both
 * against the rules of the negotiated revision and writing them as one JSON string. Load drives
 * this: it sends the initialize data through an encode and decode round, lets Collect fetch and
 * count the pages, then checks the combined Snapshot again. Data is decoded from its own encoding
 * before it is stored, so that loading a stored catalog again gives the same bytes. The Profile
 * methods work on that finished string and never go back to the source.
 */
#include "orvel-daemon/internal/mcp/profile/profile.h"

#include <fmt/format.h>

#include <set>

#include "base/crypto.h"
#include "base/jsontoken.h"
#include "base/sentinel.h"
#include "base/text.h"

namespace orveldaemon::mcp::profile {

const base::Error ErrIncompatible = base::NewSentinel("mcp profile: incompatible");
const base::Error ErrTooLarge = base::NewSentinel("mcp profile: too large");
const base::Error ErrInvalidLimits = base::NewSentinel("mcp profile: invalid limits");

namespace {

namespace jt = base::jsontoken;
using sdk::Value;

// How outputSchema is judged: kEarly ignores it, kObjectOutput wants an object with type=object,
// kAnyOutput accepts any object.
enum class SchemaPolicy { kEarly, kObjectOutput, kAnyOutput };

// Also serves as the list of supported revisions: CheckInitialize refuses whatever has no policy
// here. The match is on exact text, with no ordering of dates.
std::optional<SchemaPolicy> PolicyFor(std::string_view revision) {
  if (revision == "2024-11-05" || revision == "2025-03-26") return SchemaPolicy::kEarly;
  if (revision == "2025-06-18" || revision == "2025-11-25") return SchemaPolicy::kObjectOutput;
  if (revision == "2026-07-28") return SchemaPolicy::kAnyOutput;
  return std::nullopt;
}

base::Error Incompatible(std::string detail) { return base::Errorf("{}: {}", ErrIncompatible, detail); }
base::Error TooLarge(std::string detail) { return base::Errorf("{}: {}", ErrTooLarge, detail); }

// The profile record: the initialize data and the catalog.
struct Snapshot {
  std::string protocol_version;
  std::optional<sdk::Implementation> server_info;
  std::optional<sdk::ServerCapabilities> capabilities;
  std::string instructions;
  // The outer optional tells a null catalog from an empty one, the inner one marks a null entry.
  // Both are kept so that the checks can refuse them with their own message.
  std::optional<std::vector<std::optional<sdk::Tool>>> tools;
};

// The order of members here is the canonical order, and changing it changes the bytes of every
// profile. If catalog is given, its text is used in place of s.tools, and catalog_at receives the
// position where the tools value starts.
void AppendSnapshot(std::string& out, const Snapshot& s, std::string* catalog = nullptr, size_t* catalog_at = nullptr) {
  out += R"({"protocolVersion":)";
  jt::AppendString(out, s.protocol_version);
  out += R"(,"serverInfo":)";
  if (s.server_info) {
    sdk::AppendJSON(out, *s.server_info);
  } else {
    out += "null";
  }
  out += R"(,"capabilities":)";
  if (s.capabilities) {
    sdk::AppendJSON(out, *s.capabilities);
  } else {
    out += "null";
  }
  // Empty instructions are left out, so a server that sends "" and one that sends none get equal
  // profiles.
  if (!s.instructions.empty()) {
    out += R"(,"instructions":)";
    jt::AppendString(out, s.instructions);
  }
  out += R"(,"tools":)";
  if (catalog_at) *catalog_at = out.size();
  if (catalog) {
    out += *catalog;
  } else if (s.tools) {
    sdk::AppendJSON(out, *s.tools);
  } else {
    out += "null";
  }
  out += '}';
}

base::Result<std::vector<std::optional<sdk::Tool>>> DecodeTools(const Value& v) {
  std::vector<std::optional<sdk::Tool>> tools;
  for (const Value& item : v.items()) {
    // A null entry is kept, not decoded, so that CheckTool can report "tool is null".
    if (item.is_null()) {
      tools.emplace_back();
      continue;
    }
    BASE_TRY(sdk::Tool t, sdk::DecodeTool(item));
    tools.emplace_back(std::move(t));
  }
  return tools;
}

// Reads back what AppendSnapshot wrote. A text or tools member of another type counts as absent; a
// failure inside one of the sdk decoders is returned.
base::Result<Snapshot> DecodeSnapshot(const Value& v) {
  if (!v.is_object()) return base::NewError("json: cannot unmarshal " + std::string(v.TypeName()) + " into profile");
  Snapshot s;
  if (const Value* m = v.Find("protocolVersion"); m && m->is_string()) s.protocol_version = m->text();
  if (const Value* m = v.Find("serverInfo"); m && !m->is_null()) {
    BASE_TRY(s.server_info, sdk::DecodeImplementation(*m));
  }
  if (const Value* m = v.Find("capabilities"); m && !m->is_null()) {
    BASE_TRY(s.capabilities, sdk::DecodeServerCapabilities(*m));
  }
  if (const Value* m = v.Find("instructions"); m && m->is_string()) s.instructions = m->text();
  if (const Value* m = v.Find("tools"); m && m->is_array()) {
    BASE_TRY(s.tools, DecodeTools(*m));
  }
  return s;
}

// Rule V: the initialize data.
base::Error CheckInitialize(const Snapshot& s) {
  if (!PolicyFor(s.protocol_version)) {
    return Incompatible("unsupported protocol revision " + base::Quote(s.protocol_version));
  }
  // Must come before the two tools checks, which dereference capabilities.
  if (!s.capabilities) return Incompatible("server capabilities are missing");
  if (!s.capabilities->tools) return Incompatible("tools capability is missing");
  if (s.capabilities->tools->list_changed) return Incompatible("tools capability has listChanged=true");
  // The modern revision may omit serverInfo; for the older ones it is required.
  if (s.protocol_version != sdk::kModernProtocolVersion && !s.server_info) {
    return Incompatible("serverInfo is missing for protocol revision " + base::Quote(s.protocol_version));
  }
  return {};
}

bool IsObjectOfTypeObject(const std::optional<Value>& v) {
  if (!v || !v->is_object()) return false;
  const Value* type = v->Find("type");
  // The type must be the plain string: {"type":["object"]} does not pass.
  return type && type->is_string() && type->text() == "object";
}

// Rule T: one tool at a revision.
base::Error CheckTool(const std::optional<sdk::Tool>& tool, std::string_view revision) {
  auto policy = PolicyFor(revision);
  if (!policy) return Incompatible("unsupported protocol revision " + base::Quote(revision));
  if (!tool) return Incompatible("tool is null");
  if (!IsObjectOfTypeObject(tool->input_schema)) {
    return Incompatible("tool " + base::Quote(tool->name) + " inputSchema must be a non-null object with type=object");
  }
  // Example: an outputSchema of {"type":"array"} passes at 2025-03-26, where it is not looked at,
  // fails at 2025-06-18, and passes at 2026-07-28, where any object will do.
  if (tool->output_schema && *policy != SchemaPolicy::kEarly) {
    if (!tool->output_schema->is_object()) {
      return Incompatible("tool " + base::Quote(tool->name) + " outputSchema must be a non-null object");
    }
    if (*policy == SchemaPolicy::kObjectOutput && !IsObjectOfTypeObject(tool->output_schema)) {
      return Incompatible("tool " + base::Quote(tool->name) + " outputSchema must have type=object for protocol revision " +
                          base::Quote(revision));
    }
  }
  return {};
}

// Rule W: the normalized snapshot.
base::Error CheckSnapshot(const Snapshot& s) {
  BASE_RETURN_IF_ERROR(CheckInitialize(s));
  if (!s.tools) return Incompatible("Tool catalog is null");
  for (const auto& tool : *s.tools) BASE_RETURN_IF_ERROR(CheckTool(tool, s.protocol_version));
  return {};
}

// Collect uses this both to normalize a page and to measure it. A cursor that is present but empty
// is still written and so counts towards the page's size.
std::string EncodePage(const sdk::ListToolsResult& page) {
  std::string out = "{";
  if (page.next_cursor) {
    out += R"("nextCursor":)";
    jt::AppendString(out, *page.next_cursor);
    out += ',';
  }
  out += R"("tools":)";
  if (page.tools) {
    sdk::AppendJSON(out, *page.tools);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

struct Catalog {
  std::vector<std::optional<sdk::Tool>> tools;
  // Starts at 2 for the brackets of an empty array. Tools of 40 and 50 bytes bring it to 2 + 40 +
  // 1 + 50 = 93, the comma included, which must equal the length of the encoded array that Load
  // compares it with.
  int64_t bytes = 2;
};

base::Result<Catalog> Collect(const base::Context& ctx, Source& source, const Limits& limits, std::string_view revision) {
  Catalog catalog;
  int64_t cached = 0;
  std::set<base::Sha256Digest> seen;
  std::optional<std::string> cursor;
  const bool modern = revision == sdk::kModernProtocolVersion;
  for (int64_t page = 1;; ++page) {
    auto got = source.ListTools(ctx, sdk::ListToolsParams{cursor});
    // A null result is the server breaking the rules and is reported as incompatible; other errors
    // are passed on as a failed request.
    if (!got.ok() && base::Is(got.error(), sdk::ErrNullResult)) {
      return Incompatible(fmt::format("tools/list page {} result is nil", page));
    }
    if (!got.ok()) return base::Errorf("mcp profile: list tools page {}: {}", page, got.error());
    if (!got->tools) return Incompatible(fmt::format("tools/list page {} Tool array is null", page));

    // The page as this decoder reads it back; its size is that of the
    // second encoding.
    const std::string once = EncodePage(*got);
    auto value = Value::Parse(once);
    if (!value.ok()) return Incompatible(fmt::format("normalize tools/list page {}: {}", page, value.error().text()));
    auto normalized = sdk::DecodeListToolsResult(*value);
    if (!normalized.ok()) return Incompatible(fmt::format("normalize tools/list page {}: {}", page, normalized.error().text()));
    if (!normalized->tools) return Incompatible(fmt::format("tools/list page {} Tool array is null", page));
    const int64_t page_bytes = int64_t(EncodePage(*normalized).size());
    if (modern) {
      // Checked before adding, so cached never passes the limit and a total exactly at the limit
      // is accepted. Older revisions skip this count.
      if (cached + page_bytes > limits.MaxCachedPageBytes) {
        return TooLarge(fmt::format("modern SDK page cache exceeds {} encoded bytes at page {}", limits.MaxCachedPageBytes,
                                    page));
      }
      cached += page_bytes;
    }
    for (auto& tool : *normalized->tools) {
      // The rules come before the size, so a tool that is both invalid and too large is reported
      // as incompatible.
      BASE_RETURN_IF_ERROR(CheckTool(tool, revision));
      std::string encoded;
      if (tool) {
        sdk::AppendJSON(encoded, *tool);
      } else {
        encoded = "null";
      }
      // Every tool but the first also pays for the comma in front of it.
      int64_t addition = int64_t(encoded.size()) + (catalog.tools.empty() ? 0 : 1);
      if (catalog.bytes + addition > limits.MaxCatalogBytes) {
        return TooLarge(fmt::format("Tool catalog exceeds {} encoded bytes at page {}", limits.MaxCatalogBytes, page));
      }
      catalog.tools.push_back(std::move(tool));
      catalog.bytes += addition;
    }
    // Tested before the page limit, so a catalog of exactly MaxPages pages loads. With MaxPages 3,
    // a third page without a cursor succeeds and one that names a next page is refused.
    if (!normalized->next_cursor || normalized->next_cursor->empty()) return catalog;
    if (page == limits.MaxPages) return Incompatible(fmt::format("tools/list exceeds {} pages", limits.MaxPages));
    // Remembers digests, so the set's entries stay small however long the cursors are. Cursors A,
    // B, A are refused at page 3, before a request with the repeated cursor is sent.
    if (!seen.insert(base::Sha256(*normalized->next_cursor)).second) {
      return Incompatible(fmt::format("tools/list cursor cycle at page {}", page));
    }
    cursor = *normalized->next_cursor;
  }
}

// Borrows the session by reference, so it must not outlive it; Load creates one for the length of
// a single call.
class SessionSource final : public Source {
 public:
  explicit SessionSource(sdk::ClientSession& s) : s_(s) {}
  const sdk::InitializeResult* initialize_result() override { return &s_.initialize_result(); }
  base::Result<sdk::ListToolsResult> ListTools(const base::Context& ctx, const sdk::ListToolsParams& p) override {
    return s_.ListTools(ctx, p);
  }

 private:
  sdk::ClientSession& s_;
};

}  // namespace

base::Result<Profile> Load(const base::Context& ctx, Source* source, const Limits& limits) {
  // Limits are checked before the source is touched, so bad limits win over a null source.
  if (limits.MaxPages <= 0) return base::Errorf("{}: MaxPages must be positive", ErrInvalidLimits);
  if (limits.MaxCatalogBytes < 2) return base::Errorf("{}: MaxCatalogBytes must allow the empty JSON array", ErrInvalidLimits);
  if (limits.MaxCachedPageBytes <= 0) return base::Errorf("{}: MaxCachedPageBytes must be positive", ErrInvalidLimits);
  if (!source) return Incompatible("ClientSession is nil");
  const sdk::InitializeResult* init = source->initialize_result();
  if (!init) return Incompatible("initialize result is nil");
  // The tools start as an empty array, not as none, so that CheckSnapshot can run on the
  // initialize data before any page has been fetched.
  Snapshot given{init->protocol_version, init->server_info, init->capabilities, init->instructions,
                 std::vector<std::optional<sdk::Tool>>()};
  BASE_RETURN_IF_ERROR(CheckInitialize(given));

  std::string encoded;
  AppendSnapshot(encoded, given);
  auto value = Value::Parse(encoded);
  if (!value.ok()) return Incompatible("normalize snapshot: " + value.error().text());
  auto snapshot = DecodeSnapshot(*value);
  if (!snapshot.ok()) return Incompatible("normalize snapshot: " + snapshot.error().text());
  // Checked a second time because the decoded copy, not the session's record, is what gets stored.
  BASE_RETURN_IF_ERROR(CheckSnapshot(*snapshot));

  BASE_TRY(Catalog catalog, Collect(ctx, *source, limits, snapshot->protocol_version));
  snapshot->tools = std::move(catalog.tools);
  BASE_RETURN_IF_ERROR(CheckSnapshot(*snapshot));
  std::string tools;
  sdk::AppendJSON(tools, *snapshot->tools);
  auto state = std::make_shared<Profile::State>();
  // Passes the text encoded above, so the catalog in the canonical string is the very one
  // measured, and records where it starts.
  AppendSnapshot(state->canonical, *snapshot, &tools, &state->catalog_offset);
  state->catalog_bytes = tools.size();
  // The limit was enforced on the running count, so the count has to match the stored bytes for
  // the limit to hold for them.
  if (int64_t(tools.size()) != catalog.bytes) {
    return Incompatible(fmt::format("catalog encoding changed during profile construction: collected {} bytes, profile has {}",
                                    catalog.bytes, tools.size()));
  }
  Profile p;
  // From here on the state is reachable as const only; copies of the Profile share it.
  p.state_ = std::move(state);
  return p;
}

base::Result<Profile> Load(const base::Context& ctx, const std::shared_ptr<sdk::ClientSession>& session,
                           const Limits& limits) {
  // The cast selects the Source overload, which still checks the limits before it reports the null
  // session.
  if (!session) return Load(ctx, static_cast<Source*>(nullptr), limits);
  SessionSource source(*session);
  return Load(ctx, &source, limits);
}

bool Profile::Equal(const Profile& other) const {
  // Reached with one side absent, the result is true only if the other is absent too.
  if (!state_ || !other.state_) return !state_ && !other.state_;
  return state_->canonical == other.state_->canonical;
}

size_t Profile::EncodedBytes() const { return state_ ? state_->canonical.size() : 0; }

std::optional<std::string> Profile::CatalogJSON() const {
  if (!state_) return std::nullopt;
  // Cuts the catalog out by the offset and length Load recorded, with no parsing.
  return state_->canonical.substr(state_->catalog_offset, state_->catalog_bytes);
}

std::string Profile::MarshalJSON() const { return state_ ? state_->canonical : "null"; }

}  // namespace orveldaemon::mcp::profile
