// Tool-catalog profiles: what one running MCP server says about itself (its
// negotiated revision, identity, capabilities, instructions and its whole
// tool catalog), normalized into one canonical JSON encoding. Two servers
// are interchangeable exactly when their profiles are byte-for-byte equal.
//
// The encoding is compact JSON in a fixed member order; members of open
// objects (schemas, "_meta", "experimental", "extensions") are sorted by
// key; numbers are kept as the server wrote them; tools keep the server's
// order, page after page. Members the records do not know are dropped.
//
// Load refuses a server that breaks the rules with ErrIncompatible, a
// catalog beyond the limits with ErrTooLarge (the page limit excepted,
// which is incompatible), and bad limits with ErrInvalidLimits. A failing
// tools/list request is passed up as "mcp profile: list tools page %d: %w".
// Catalog bytes are counted tool by tool before a tool is appended, so an
// oversized catalog stops as soon as it passes the limit.
//
// Thread safety: a Profile is immutable and may be shared freely. Load runs
// in the caller's task and sends one request at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-daemon/internal/mcp/sdk/client.h"

namespace orveldaemon::mcp::profile {

extern const base::Error ErrIncompatible;   // "mcp profile: incompatible"
extern const base::Error ErrTooLarge;       // "mcp profile: too large"
extern const base::Error ErrInvalidLimits;  // "mcp profile: invalid limits"

struct Limits {
  int64_t MaxPages = 0;            // at least 1
  int64_t MaxCatalogBytes = 0;     // at least 2, the empty JSON array
  int64_t MaxCachedPageBytes = 0;  // at least 1
};

// What a profile is read from: a connected client session.
class Source {
 public:
  virtual ~Source() = default;
  // Null when the session has none.
  virtual const sdk::InitializeResult* initialize_result() = 0;
  virtual base::Result<sdk::ListToolsResult> ListTools(const base::Context& ctx, const sdk::ListToolsParams& p) = 0;
};

class Profile {
 public:
  // An absent profile.
  Profile() = default;

  bool present() const { return state_ != nullptr; }
  // Both absent, or the same bytes.
  bool Equal(const Profile& other) const;
  // The length of the canonical encoding; 0 for an absent profile.
  size_t EncodedBytes() const;
  // The "tools" member of the encoding as stored; none for an absent one.
  std::optional<std::string> CatalogJSON() const;
  // A copy of the canonical encoding; "null" for an absent profile.
  std::string MarshalJSON() const;

 private:
  friend base::Result<Profile> Load(const base::Context&, Source*, const Limits&);
  struct State {
    std::string canonical;
    size_t catalog_offset = 0;
    size_t catalog_bytes = 0;
  };
  std::shared_ptr<const State> state_;
};

base::Result<Profile> Load(const base::Context& ctx, Source* source, const Limits& limits);
// From a live session; a null session is incompatible ("ClientSession is
// nil").
base::Result<Profile> Load(const base::Context& ctx, const std::shared_ptr<sdk::ClientSession>& session,
                           const Limits& limits);

}  // namespace orveldaemon::mcp::profile
