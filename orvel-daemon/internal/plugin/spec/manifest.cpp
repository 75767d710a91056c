// The package reader: root, manifest, skills, and the shared decoders.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/io.h"
#include "base/json.h"
#include "base/sentinel.h"
#include "base/text.h"
#include "orvel-daemon/internal/errcode/errcode.h"
#include "orvel-daemon/internal/jsonx/jsonx.h"
#include "orvel-daemon/internal/pathguard/pathguard.h"
#include "orvel-daemon/internal/plugin/spec/internal.h"
#include "platform/fsops/fsops.h"

#ifndef ORVEL_PLUGIN_SCHEMA_HOST
#error "ORVEL_PLUGIN_SCHEMA_HOST must be set by the build"
#endif

namespace orveldaemon::plugin::spec {

// The list below defines one namespace-scope error per line. The code and the text are both given
// here, and call sites put the constant first in Errorf so that the message opens with this text.
// The macro is undefined right after the list to keep its name out of the rest of the file.
#define SPEC_SENTINEL(name, code, text) const base::Error name = base::KeepSentinel(errcode::New(code, text))
SPEC_SENTINEL(ErrManifestMissing, "SPEC_MANIFEST_MISSING", "plugin: manifest not found");
SPEC_SENTINEL(ErrInvalidManifest, "SPEC_MANIFEST_INVALID", "plugin: invalid manifest");
SPEC_SENTINEL(ErrUnsupportedSchema, "SPEC_SCHEMA_UNSUPPORTED", "plugin: unsupported $schema");
SPEC_SENTINEL(ErrOutsideRoot, "SPEC_OUTSIDE_ROOT", "plugin: path escapes the plugin root");
SPEC_SENTINEL(ErrOutsideData, "SPEC_OUTSIDE_DATA", "plugin: path escapes the plugin data directory");
SPEC_SENTINEL(ErrUnknownField, "SPEC_UNKNOWN_FIELD", "plugin: unknown manifest field");
SPEC_SENTINEL(ErrInvalidLocation, "SPEC_LOCATION_INVALID", "plugin: component location is not the expected kind");
SPEC_SENTINEL(ErrInvalidRoot, "SPEC_ROOT_UNUSABLE", "plugin: unusable plugin root");
SPEC_SENTINEL(ErrInvalidData, "SPEC_DATA_UNUSABLE", "plugin: unusable plugin data directory");
SPEC_SENTINEL(ErrNotUTF8, "SPEC_NOT_UTF8", "plugin: configuration is not valid UTF-8");
SPEC_SENTINEL(ErrTooLarge, "SPEC_TOO_LARGE", "plugin: configuration is too large");
SPEC_SENTINEL(ErrInvalidMCPConfig, "SPEC_MCP_CONFIG_INVALID", "plugin: invalid mcp.json");
SPEC_SENTINEL(ErrInvalidServer, "SPEC_SERVER_INVALID", "plugin: invalid MCP server entry");
#undef SPEC_SENTINEL

// The static is built on the first call, so callers do not depend on the order in which globals
// are initialised. ParseManifest compares the declared $schema with this string byte for byte, so
// a trailing slash or http in place of https is refused.
const std::string& ManifestSchemaURL() {
  static const std::string url = std::string("https://") + ORVEL_PLUGIN_SCHEMA_HOST + "/schemas/1.0.0/plugin.schema.json";
  return url;
}

const std::string& MCPSchemaURL() {
  static const std::string url = std::string("https://") + ORVEL_PLUGIN_SCHEMA_HOST + "/schemas/1.0.0/mcp.schema.json";
  return url;
}

// Escapes one reference token for a JSON Pointer. The single pass looks at input characters only,
// so the "~" of an inserted "~1" is not escaped again: "a/b~c" becomes "a~1b~0c". Pass a single
// member name, not a joined pointer, or its separators would be escaped too.
std::string EscapePointer(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Diagnostic::Text() const { return location + ": " + err.text(); }

// The new error shows the location in its text and is given err as its cause.
base::Error Diagnostic::AsError() const { return base::WrapWithText(Text(), {err}); }

namespace internal {

namespace {

// JSON allows just these four blanks between tokens. isspace would also accept form feed and
// vertical tab.
bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

namespace {

// Shared by DecodeObject and DecodeMember. validated picks the parser that skips the syntax check,
// so true is correct only for text cut out of an object that was already decoded.
base::Result<Members> DecodeObjectText(std::string_view raw, bool validated) {
  size_t i = 0;
  while (i < raw.size() && IsJSONSpace(raw[i])) ++i;
  // Looking at the first non-blank character gives an array, a number, null or empty input the
  // same message, before the parser can produce one of its own.
  if (i >= raw.size() || raw[i] != '{') return base::NewError("must be a JSON object");
  auto members = validated ? base::RawObjectMembersOfValid(raw) : base::RawObjectMembers(raw);
  if (!members.ok()) return base::NewError(members.error().text());
  Members out;
  // Assignment, not emplace, is what lets the last value win: {"a":1,"a":2} leaves a as 2. The
  // stored views point into raw, so raw must outlive the returned map.
  for (auto& m : members.value()) out[std::move(m.key)] = m.raw;
  return out;
}

}  // namespace

base::Result<Members> DecodeObject(std::string_view raw) { return DecodeObjectText(raw, false); }

base::Result<Members> DecodeMember(std::string_view raw) { return DecodeObjectText(raw, true); }

base::Result<std::string> DecodeString(std::string_view raw, std::string_view label) {
  auto fail = [&] { return base::NewError(fmt::format("{} must be a string", label)); };
  std::string_view trimmed = base::TrimSpace(raw);
  if (trimmed.empty() || trimmed.front() != '"') return fail();
  auto v = base::ParseJSON(trimmed);
  if (!v.ok() || !v.value().is_string()) return fail();
  // The string is moved out of the parsed value, which is local and dies here anyway.
  return std::move(v.value().get_ref<std::string&>());
}

// An explicit null counts as present, so it yields "must be a string" and not "is required".
base::Result<std::string> RequireString(const Members& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return base::NewError(key + " is required");
  BASE_TRY(std::string s, DecodeString(it->second, key));
  if (s.empty()) return base::NewError(key + " must not be empty");
  return s;
}

// Unlike RequireString this accepts "", so a caller cannot tell an absent member from an empty
// one. A null is still an error.
base::Result<std::string> OptionalString(const Members& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return std::string();
  return DecodeString(it->second, key);
}

Listing ListNames(const std::string& dir) {
  auto entries = platform::fsops::ReadDir(dir);
  if (!entries.ok()) return entries.error();
  std::vector<std::string> names;
  names.reserve(entries.value().size());
  for (auto& e : entries.value()) names.push_back(std::move(e.name));
  return names;
}

// Comparing listed names, not calling stat, keeps the match exact on file systems that ignore
// case, where stat of plugin.json would also find Plugin.JSON. False means that the directory was
// read and has no such entry; a listing that failed is returned as its error.
base::Result<bool> ListedExactly(const Listing& listing, std::string_view name) {
  if (!listing.ok()) return listing.error();
  const auto& names = listing.value();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Reads the directory on each call. To ask about several names in one directory, take one
// ListNames and use the other overload.
base::Result<bool> ListedExactly(const std::string& dir, std::string_view name) {
  return ListedExactly(ListNames(dir), name);
}

base::Result<std::string> ReadAtMost(const std::string& path, const struct stat& st) {
  // A file of exactly kMaxConfigBytes bytes passes; one byte more fails here without being opened.
  if (st.st_size > kMaxConfigBytes) {
    return base::Errorf("{}: is {} bytes, over the {}-byte limit", ErrTooLarge, static_cast<int64_t>(st.st_size),
                        kMaxConfigBytes);
  }
  // The package lies where sandboxed commands may write: whatever was
  // swapped in since the stat must neither block the open (a FIFO) nor be
  // read unless it is a regular file (a device).
  platform::fsops::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return internal::PathErrno("open", path);
  base::Error result;
  std::string data;
  struct stat fst {};
  // The test is made on the open descriptor, not on the path, so it describes the very file that
  // is read below even if the path now leads elsewhere.
  if (::fstat(fd.get(), &fst) != 0) {
    result = internal::PathErrno("stat", path);
  } else if (!S_ISREG(fst.st_mode)) {
    std::string_view base_name = path;
    // The message names just the last part of the path: "/x/y/plugin.json" is reported as
    // "plugin.json".
    if (size_t slash = base_name.rfind('/'); slash != std::string_view::npos) base_name.remove_prefix(slash + 1);
    result = base::NewError(fmt::format("{} must be a regular file", base_name));
  } else {
    // Sized for what the stat saw plus one byte, so that the end shows at
    // once; a file that grew since gets more room up to one byte over the cap.
    constexpr size_t kLimit = static_cast<size_t>(kMaxConfigBytes) + 1;
    // For a 100-byte file the buffer is 101 bytes: the first read can return 100, and the next,
    // with one byte of room, returns 0 and ends the loop. The max keeps a negative size from
    // turning into a huge unsigned one.
    data.resize(std::min(kLimit, static_cast<size_t>(std::max<off_t>(fst.st_size, 0)) + 1));
    size_t got = 0;
    for (;;) {
      if (got == data.size()) {
        // A buffer filled at kLimit already proves that the file is over the cap, so reading stops
        // and the size test after the loop reports it.
        if (data.size() == kLimit) break;
        data.resize(std::min(kLimit, data.size() * 2));
      }
      ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
      if (n < 0) {
        // A signal interrupted the read before any data came; trying again loses nothing.
        if (errno == EINTR) continue;
        result = internal::PathErrno("read", path);
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    // Cuts off the unused tail. Without this, zero bytes from resize would count as content in the
    // checks below and reach the decoder.
    data.resize(got);
    if (!result && got > static_cast<size_t>(kMaxConfigBytes)) {
      result = base::Errorf("{}: grew past the {}-byte limit", ErrTooLarge, kMaxConfigBytes);
    } else if (!result && !base::ValidUTF8(data)) {
      result = ErrNotUTF8;
    }
  }
  // The descriptor is closed by hand so that a close error can be reported; it fails the call even
  // when the content was read in full.
  if (int cerr = fd.Close(); cerr != 0) {
    result = base::Join({result, base::ErrnoError("close " + path, cerr)});
  }
  if (result) return result;
  return data;
}

std::pair<std::string, bool> Resolve(std::string_view path) {
  return pathguard::ResolvePathLinks(pathguard::CleanAbs(path));
}

// The path comes back even when the flag is false, so callers must test the flag before using it.
// Links are resolved before the comparison, because a path that lies under root as text may lead
// out of it through a link.
std::pair<std::string, bool> Within(std::string_view path, const std::string& root) {
  // root is resolved already: only path needs resolving.
  auto [resolved, ok] = Resolve(path);
  return {resolved, ok && pathguard::PathWithinRoot(resolved, root)};
}

}  // namespace internal

namespace {

using internal::Members;

constexpr std::string_view kManifestFile = "plugin.json";
// The top-level members that ParseManifest knows. A member missing from this list is reported as
// ignored, so code that reads a new member must add its name here as well.
constexpr std::string_view kManifestKeys[] = {"$schema", "name",       "version", "description", "author",
                                              "homepage", "repository", "license", "keywords",    "extensions"};

// Only the text of detail is carried over; the error passed on as such is ErrInvalidManifest.
base::Error InvalidManifest(const base::Error& detail) {
  return base::Errorf("{}: {}", ErrInvalidManifest, detail.text());
}

// Returns an empty error for a valid name. "my-tool.v2" passes; "-a", "a." and "a--b" fail.
base::Error ValidateName(std::string_view name) {
  if (name.empty()) return base::NewError("must not be empty");
  size_t code_points = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives code points:
  // "é" is C3 A9 and counts as one. The length is tested before the characters, so a long name is
  // reported as too long even when it also has characters that are not allowed.
  for (unsigned char c : name) code_points += (c & 0xC0) != 0x80;
  if (code_points > kMaxNameCodePoints) {
    return base::NewError(fmt::format("is {} characters, want at most {}", code_points, kMaxNameCodePoints));
  }
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool sep = c == '-' || c == '.';
    // This must come before the look at name[i - 1] below: it has already returned for a separator
    // at index 0, so that index cannot underflow.
    if (sep && (i == 0 || i + 1 == name.size())) {
      return base::NewError(
          fmt::format("must start and end with a lowercase alphanumeric character, got {}", base::Quote(name)));
    }
    // Only the same separator twice in a row is refused: "a..b" fails, while "a-.b" passes.
    if (sep && name[i - 1] == c) {
      return base::NewError(
          fmt::format("must not repeat {}, got {}", base::Quote(std::string_view(&name[i], 1)), base::Quote(name)));
    }
    if (!sep && !(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9')) {
      return base::NewError(fmt::format("must contain only lowercase alphanumerics, {}, and {}, got {}",
                                        base::Quote("-"), base::Quote("."), base::Quote(name)));
    }
  }
  return {};
}

// Stricter than the top level of the manifest: an unknown field here is an error and not a
// diagnostic, and ParseManifest passes it on as its own failure. An empty object is accepted and
// gives an Author with its defaults.
base::Result<Author> ParseAuthor(std::string_view raw) {
  auto m = internal::DecodeMember(raw);
  if (!m.ok()) return InvalidManifest(base::NewError("author " + m.error().text()));
  for (const auto& [key, value] : m.value()) {
    if (key != "name" && key != "email" && key != "url") {
      return base::Errorf("{}: author has unknown field {}", ErrInvalidManifest, base::Quote(key));
    }
  }
  Author a;
  for (auto [key, field] : {std::pair{"email", &a.email}, std::pair{"name", &a.name}, std::pair{"url", &a.url}}) {
    auto it = m.value().find(key);
    if (it == m.value().end()) continue;
    auto s = internal::DecodeString(it->second, std::string("author.") + key);
    if (!s.ok()) return InvalidManifest(s.error());
    *field = std::move(s.value());
  }
  return a;
}

// The caller chooses the sentinel and the label, which together form the start of the message. An
// empty array gives an empty list.
base::Result<std::vector<std::string>> ParseStringList(std::string_view raw, const base::Error& sentinel,
                                                       std::string_view label) {
  // This test on the raw text must stay ahead of the loop: get<std::string> throws on an element
  // that is not a string.
  if (!jsonx::IsRawStringArray(raw)) {
    return base::Errorf("{}: {} must be an array of strings", sentinel, label);
  }
  auto v = base::ParseJSON(raw);
  if (!v.ok()) return base::Errorf("{}: {} {}", sentinel, label, v.error().text());
  std::vector<std::string> out;
  for (const auto& e : v.value()) out.push_back(e.get<std::string>());
  return out;
}

// Appends to skills and returns what went wrong. A problem with the skills directory itself gives
// one diagnostic at "skills" and ends the search; a problem with one entry is recorded at
// "skills/<name>" and the loop goes on, so a bad skill does not hide the others.
std::vector<Diagnostic> DiscoverSkills(const std::string& root, const internal::Listing& root_listing,
                                       std::vector<Skill>& skills) {
  std::vector<Diagnostic> diags;
  auto at_skills = [&](base::Error err) {
    diags.push_back({"skills", std::move(err)});
    return diags;
  };
  auto listed = internal::ListedExactly(root_listing, "skills");
  if (!listed.ok()) return at_skills(base::Errorf("{}: {}", ErrInvalidLocation, listed.error().text()));
  // A package without skills is normal and gives no diagnostic.
  if (!listed.value()) return diags;
  auto [dir, inside] = internal::Within(root + "/skills", root);
  if (!inside) return at_skills(base::Errorf("{}: skills", ErrOutsideRoot));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    // The name was listed yet leads nowhere, as with a dangling link, so this is reported and not
    // treated as an absent directory.
    if (errno == ENOENT) return at_skills(base::Errorf("{}: skills resolves to nothing", ErrInvalidLocation));
    return at_skills(base::Errorf("{}: {}", ErrInvalidLocation, internal::PathErrno("stat", dir).text()));
  }
  if (!S_ISDIR(st.st_mode)) return at_skills(base::Errorf("{}: skills must be a directory", ErrInvalidLocation));
  auto entries = platform::fsops::ReadDir(dir);
  if (!entries.ok()) return at_skills(base::Errorf("{}: {}", ErrInvalidLocation, entries.error().text()));
  for (const auto& e : entries.value()) {
    std::string loc = "skills/" + e.name;
    auto record = [&](base::Error err) { diags.push_back({loc, std::move(err)}); };
    std::string entry = dir + "/" + e.name;
    // stat follows links, so a link to a directory counts as a directory. An entry that leads
    // nowhere is skipped silently; other failures are recorded.
    if (::stat(entry.c_str(), &st) != 0) {
      if (errno != ENOENT) record(base::Errorf("{}: {}", ErrInvalidLocation, internal::PathErrno("stat", entry).text()));
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    // The entry may itself be a link. One that leads elsewhere inside the package is accepted, one
    // that leads out is reported.
    auto [skill_dir, dir_inside] = internal::Within(entry, root);
    if (!dir_inside) {
      record(base::Errorf("{}: {}", ErrOutsideRoot, loc));
      continue;
    }
    // The name is matched exactly, so a directory holding only "skill.md" is passed over without a
    // diagnostic, as is one with neither.
    auto has = internal::ListedExactly(skill_dir, "SKILL.md");
    if (!has.ok()) {
      record(base::Errorf("{}: {}", ErrInvalidLocation, has.error().text()));
      continue;
    }
    if (!has.value()) continue;
    // Checked separately from its directory, since SKILL.md can be a link out of the package even
    // when the directory lies inside.
    auto [file, file_inside] = internal::Within(skill_dir + "/SKILL.md", root);
    if (!file_inside) {
      record(base::Errorf("{}: {}/SKILL.md", ErrOutsideRoot, loc));
      continue;
    }
    if (::stat(file.c_str(), &st) != 0) {
      if (errno != ENOENT) record(base::Errorf("{}: {}", ErrInvalidLocation, internal::PathErrno("stat", file).text()));
      continue;
    }
    // The name is that of the entry, while both paths are resolved: for a link skills/a to
    // ../shared/a the skill is called "a" and its directory is <root>/shared/a.
    if (S_ISREG(st.st_mode)) skills.push_back({e.name, skill_dir, file});
  }
  return diags;
}

// The returned path has its links resolved, which Within requires of its root argument; passing it
// the caller's own spelling could make files inside the package look as if they lay outside.
base::Result<std::string> ResolveRoot(std::string_view dir) {
  if (dir.empty()) return base::Errorf("{}: plugin root is empty", ErrInvalidRoot);
  auto [root, ok] = internal::Resolve(dir);
  if (!ok) return base::Errorf("{}: plugin root cannot be resolved", ErrInvalidRoot);
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return base::Errorf("{}: {}", ErrInvalidRoot, internal::PathErrno("stat", root));
  if (!S_ISDIR(st.st_mode)) return base::Errorf("{}: plugin root is not a directory", ErrInvalidRoot);
  return root;
}

}  // namespace

namespace internal {

// Validates in a fixed order and returns at the first error. Diagnostics gathered up to then are
// dropped with it, so they reach the caller only along with a usable manifest.
base::Result<std::pair<Manifest, std::vector<Diagnostic>>> ParseManifest(std::string_view data) {
  auto decoded = DecodeObject(data);
  if (!decoded.ok()) return InvalidManifest(decoded.error());
  const Members& m = decoded.value();
  std::vector<Diagnostic> diags;
  for (const auto& [key, value] : m) {
    if (std::find(std::begin(kManifestKeys), std::end(kManifestKeys), key) == std::end(kManifestKeys)) {
      // The name is escaped because it becomes one pointer token: an unknown member "a/b" is
      // located at "plugin.json#/a~1b".
      diags.push_back({"plugin.json#/" + EscapePointer(key),
                       base::Errorf("{}: {} is ignored", ErrUnknownField, base::Quote(key))});
    }
  }
  Manifest man;
  auto schema = RequireString(m, "$schema");
  if (!schema.ok()) return InvalidManifest(schema.error());
  // Checked ahead of the other members, so a manifest written for another schema is reported as
  // unsupported and not by whichever field happens to differ.
  if (schema.value() != ManifestSchemaURL()) {
    return base::Errorf("{}: {} declares {}, want {}", ErrUnsupportedSchema, kManifestFile,
                        base::Quote(schema.value()), base::Quote(ManifestSchemaURL()));
  }
  man.schema = std::move(schema.value());
  auto name = RequireString(m, "name");
  if (!name.ok()) return InvalidManifest(name.error());
  if (base::Error err = ValidateName(name.value())) return base::Errorf("{}: name {}", ErrInvalidManifest, err.text());
  man.name = std::move(name.value());
  // An absent member leaves its field as an empty string; one that is present but not a string
  // fails the whole manifest.
  for (auto [key, field] : {std::pair{"version", &man.version}, std::pair{"description", &man.description},
                            std::pair{"homepage", &man.homepage}, std::pair{"repository", &man.repository},
                            std::pair{"license", &man.license}}) {
    auto s = OptionalString(m, key);
    if (!s.ok()) return InvalidManifest(s.error());
    *field = std::move(s.value());
  }
  if (auto it = m.find("author"); it != m.end()) {
    BASE_TRY(Author a, ParseAuthor(it->second));
    man.author = std::move(a);
  }
  if (auto it = m.find("keywords"); it != m.end()) {
    BASE_TRY(auto kw, ParseStringList(it->second, ErrInvalidManifest, "keywords"));
    man.keywords = std::move(kw);
  }
  if (auto it = m.find("extensions"); it != m.end()) {
    auto ext = DecodeMember(it->second);
    if (!ext.ok()) {
      diags.push_back({"plugin.json#/extensions", InvalidManifest(ext.error())});
    } else {
      std::map<std::string, std::string> out;
      for (const auto& [ns, raw] : ext.value()) {
        if (!jsonx::IsRawObject(raw)) {
          return base::Errorf("{}: extensions[{}] must be an object", ErrInvalidManifest, base::Quote(ns));
        }
        // The raw JSON text is copied because raw is a view into data, the buffer that Load drops
        // when it returns.
        out[ns] = std::string(raw);
      }
      man.extensions = std::move(out);
    }
  }
  return std::pair{std::move(man), std::move(diags)};
}

}  // namespace internal

// An unusable root or manifest fails the whole load. Problems with skills or mcp.json only add
// diagnostics, so a plugin with a broken mcp.json still loads, without servers.
base::Result<Plugin> Load(std::string_view dir) {
  BASE_TRY(std::string root, ResolveRoot(dir));
  // One listing of the root answers for the manifest, skills and mcp.json.
  internal::Listing root_listing = internal::ListNames(root);
  auto listed = internal::ListedExactly(root_listing, kManifestFile);
  // A root that cannot be listed is told apart from a root that has no manifest.
  if (!listed.ok()) return base::Errorf("{}: {}", ErrInvalidRoot, listed.error().text());
  if (!listed.value()) return base::Errorf("{}: {}", ErrManifestMissing, kManifestFile);
  auto [file, inside] = internal::Within(root + "/plugin.json", root);
  if (!inside) return base::Errorf("{}: {}", ErrOutsideRoot, kManifestFile);
  struct stat st {};
  // From here on the resolved path is used, so the file tested and read is the one found inside
  // the root and not the link that led to it.
  if (::stat(file.c_str(), &st) != 0) {
    return base::Errorf("{}: {}", ErrInvalidManifest, internal::PathErrno("stat", file).text());
  }
  if (!S_ISREG(st.st_mode)) return base::Errorf("{}: {} must be a regular file", ErrInvalidManifest, kManifestFile);
  auto data = internal::ReadAtMost(file, st);
  if (!data.ok()) return base::Errorf("{}: {}", ErrInvalidManifest, data.error());
  BASE_TRY(auto parsed, internal::ParseManifest(data.value()));
  Plugin p;
  // root is empty after this move, so the calls below must use p.root_.
  p.root_ = std::move(root);
  p.manifest = std::move(parsed.first);
  p.diagnostics = std::move(parsed.second);
  // Diagnostics keep the order manifest, skills, servers.
  for (auto& d : DiscoverSkills(p.root_, root_listing, p.skills)) p.diagnostics.push_back(std::move(d));
  auto [servers, server_diags] = internal::LoadServers(p.root_, root_listing);
  p.servers = std::move(servers);
  for (auto& d : server_diags) p.diagnostics.push_back(std::move(d));
  return p;
}

}  // namespace orveldaemon::plugin::spec
