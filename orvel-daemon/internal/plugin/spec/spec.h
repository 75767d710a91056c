// The plugin package format: one package directory (the plugin root) read
// into an immutable Plugin — the validated manifest plugin.json, the skills
// under skills/, the MCP server entries of mcp.json — plus the non-fatal
// problems found on the way as diagnostics.
//
// Load fails only for a problem with the root or the manifest; a problem
// with an optional part (an unknown manifest member, extensions, skills,
// mcp.json or one server entry) becomes a Diagnostic and loading goes on.
// The reader never writes into the package and never runs anything in it.
// Configuration files are capped at kMaxConfigBytes, tested before they are
// opened, and only regular files are read.
//
// Every refusal carries one of the SPEC_* coded sentinels below (errcode).
//
// Thread safety: everything is a pure function of its arguments and the
// file system; a Plugin is read-only and may be shared between threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace orveldaemon::plugin::spec {

extern const base::Error ErrManifestMissing;    // SPEC_MANIFEST_MISSING
extern const base::Error ErrInvalidManifest;    // SPEC_MANIFEST_INVALID
extern const base::Error ErrUnsupportedSchema;  // SPEC_SCHEMA_UNSUPPORTED
extern const base::Error ErrOutsideRoot;        // SPEC_OUTSIDE_ROOT
extern const base::Error ErrOutsideData;        // SPEC_OUTSIDE_DATA
extern const base::Error ErrUnknownField;       // SPEC_UNKNOWN_FIELD
extern const base::Error ErrInvalidLocation;    // SPEC_LOCATION_INVALID
extern const base::Error ErrInvalidRoot;        // SPEC_ROOT_UNUSABLE
extern const base::Error ErrInvalidData;        // SPEC_DATA_UNUSABLE
extern const base::Error ErrNotUTF8;            // SPEC_NOT_UTF8
extern const base::Error ErrTooLarge;           // SPEC_TOO_LARGE
extern const base::Error ErrInvalidMCPConfig;   // SPEC_MCP_CONFIG_INVALID
extern const base::Error ErrInvalidServer;      // SPEC_SERVER_INVALID

inline constexpr int64_t kMaxConfigBytes = 1048576;
inline constexpr size_t kMaxNameCodePoints = 64;

// The schema URLs the two configuration files must declare, byte for byte:
// https://<build-time schema host>/schemas/1.0.0/{plugin,mcp}.schema.json.
const std::string& ManifestSchemaURL();
const std::string& MCPSchemaURL();

// RFC 6901 escaping of one reference token: "~" → "~0", "/" → "~1".
std::string EscapePointer(std::string_view token);

// A non-fatal problem: where, and what (an error wrapping a SPEC_* code).
struct Diagnostic {
  std::string location;
  base::Error err;
  // "<location>: <text of err>".
  std::string Text() const;
  // An error with Text() that wraps err, so its sentinel is found through it.
  base::Error AsError() const;
};

struct Author {
  std::string name, email, url;
};

struct Manifest {
  std::string schema;
  std::string name;
  std::string version;
  std::string description;
  std::optional<Author> author;
  std::string homepage;
  std::string repository;
  std::string license;
  std::optional<std::vector<std::string>> keywords;
  // namespace → the member's raw JSON object text, never interpreted.
  std::optional<std::map<std::string, std::string>> extensions;
};

struct Skill {
  std::string name;  // the entry name under skills/, as listed
  std::string dir;   // resolved absolute directory
  std::string file;  // resolved absolute path of its SKILL.md
};

enum class Transport { kStdio, kSSE, kStreamableHTTP };
std::string_view TransportName(Transport t);  // "stdio", "sse", "streamable-http"

class Vars;

// One entry of mcp.json's mcpServers, values as written.
struct Server {
  std::string name;
  Transport transport = Transport::kStdio;
  // stdio
  std::string command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::map<std::string, std::string>> env;
  std::string cwd;
  // sse, streamable-http
  std::string url;
  std::optional<std::map<std::string, std::string>> headers;

  // A copy with ${PLUGIN_ROOT} and ${PLUGIN_DATA} replaced in every
  // argument and env value.
  Server Expand(const Vars& vars) const;
  // The resolved absolute path of a "./" command, or the bare name.
  base::Result<std::string> CommandPath(const Vars& vars) const;
  // The resolved absolute working directory (the root when cwd is empty);
  // it need not exist.
  base::Result<std::string> WorkDir(const Vars& vars) const;
};

// The two anchors of a server's values: the plugin root and a resolved
// plugin data directory. Only Plugin::MakeVars makes a usable one; using
// any other throws base::Panic("spec: Vars must come from Plugin.Vars").
class Vars {
 public:
  Vars() = default;
  const std::string& PluginRoot() const;
  const std::string& PluginData() const;
  // ${PLUGIN_ROOT} and ${PLUGIN_DATA} in text replaced; inserted paths are
  // not scanned again and other ${...} stay as written.
  std::string ExpandText(std::string_view text) const;

 private:
  friend class Plugin;
  Vars(std::string root, std::string data) : root_(std::move(root)), data_(std::move(data)) {}
  std::string root_, data_;
};

class Plugin {
 public:
  Plugin() = default;  // no package: Root() is empty
  const std::string& Root() const { return root_; }
  // Anchors for the data directory data_dir (absolute; links followed; an
  // existing directory).
  base::Result<Vars> MakeVars(std::string_view data_dir) const;

  Manifest manifest;
  std::vector<Skill> skills;    // by entry name, byte order
  std::vector<Server> servers;  // valid entries, by name, byte order
  // unknown manifest members, extensions, skills, then mcp.json problems
  std::vector<Diagnostic> diagnostics;

 private:
  friend base::Result<Plugin> Load(std::string_view dir);
  std::string root_;
};

// Reads the package at dir (relative to the working directory; links
// followed; the resolved path is the root).
base::Result<Plugin> Load(std::string_view dir);

}  // namespace orveldaemon::plugin::spec
