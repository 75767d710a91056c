// The package reader's shared pieces, for its own files, tests and fuzz
// targets.
#pragma once

#include <errno.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "orvel-daemon/internal/plugin/spec/spec.h"

namespace orveldaemon::plugin::spec::internal {

// "<op> <path>: <strerror>" of the errno left by the call just failed, read
// before anything else can change it.
inline base::Error PathErrno(std::string_view op, const std::string& path) {
  int err = errno;
  return base::ErrnoError(std::string(op) + " " + path, err);
}

// Member name → the member's raw JSON text (a view into the decoded
// input); a repeated name keeps its last value; iteration is byte order.
using Members = std::map<std::string, std::string_view>;

// The input must be a JSON object ("must be a JSON object" otherwise).
// A member value of a decoded object is valid JSON already: DecodeMember
// does not validate it again.
base::Result<Members> DecodeObject(std::string_view raw);
base::Result<Members> DecodeMember(std::string_view raw);
// "<label> must be a string" unless raw is a JSON string.
base::Result<std::string> DecodeString(std::string_view raw, std::string_view label);
// "<key> is required", "<key> must be a string", "<key> must not be empty".
base::Result<std::string> RequireString(const Members& m, const std::string& key);
// Absent: empty; present: DecodeString.
base::Result<std::string> OptionalString(const Members& m, const std::string& key);

// The entry names of a directory (nothing in it followed), or the error.
using Listing = base::Result<std::vector<std::string>>;
Listing ListNames(const std::string& dir);
// Whether the listing has an entry named exactly name, byte for byte.
base::Result<bool> ListedExactly(const Listing& listing, std::string_view name);
base::Result<bool> ListedExactly(const std::string& dir, std::string_view name);

// The file at path, whose stat is st: at most kMaxConfigBytes bytes of
// valid UTF-8 from a regular file. The size is tested before the file is
// opened; the open never blocks and the descriptor must be a regular file.
base::Result<std::string> ReadAtMost(const std::string& path, const struct stat& st);

// path with the links of its existing part resolved (made absolute first);
// false when it cannot be resolved.
std::pair<std::string, bool> Resolve(std::string_view path);
// The resolved path and whether it lies within root, itself resolved.
std::pair<std::string, bool> Within(std::string_view path, const std::string& root);

// Whether a package-relative path leaves the package without links: an
// absolute path, a ":", a disguised parent ("...", ". .") or a ".." that
// climbs above the start.
bool EscapesLexically(std::string_view rest);

// The validated manifest and the diagnostics of its unknown members and of
// extensions.
base::Result<std::pair<Manifest, std::vector<Diagnostic>>> ParseManifest(std::string_view data);

// The parsed mcp.json: valid entries by name and one diagnostic per invalid
// entry; an error for a problem with the whole file. root anchors "./"
// commands and cwd forms.
base::Result<std::pair<std::vector<Server>, std::vector<Diagnostic>>> ParseMCP(std::string_view data,
                                                                               const std::string& root);

// Servers and diagnostics of root/mcp.json (none when root_listing does not
// have it).
std::pair<std::vector<Server>, std::vector<Diagnostic>> LoadServers(const std::string& root,
                                                                    const Listing& root_listing);

// The command form test: the resolved path of a "./" command, the bare
// name, or an error.
base::Result<std::string> ResolveCommand(const std::string& root, std::string_view command);

}  // namespace orveldaemon::plugin::spec::internal
