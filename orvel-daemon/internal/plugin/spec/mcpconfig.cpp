// mcp.json: the server entries, their forms, and the launch anchors.
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <sys/stat.h>

#include "base/http_header.h"
#include "base/io.h"
#include "base/json.h"
#include "base/panic.h"
#include "base/text.h"
#include "orvel-daemon/internal/jsonx/jsonx.h"
#include "orvel-daemon/internal/pathguard/pathguard.h"
#include "orvel-daemon/internal/plugin/spec/internal.h"
#include "orvel-daemon/internal/websocket/url.h"
#include "platform/filepath/filepath.h"

namespace orveldaemon::plugin::spec {

namespace {

using internal::Members;

// Both placeholders are matched literally, braces included: "$PLUGIN_ROOT" stays ordinary text.
constexpr std::string_view kRootVar = "${PLUGIN_ROOT}";
constexpr std::string_view kDataVar = "${PLUGIN_DATA}";
constexpr std::string_view kMCPFile = "mcp.json";

[[noreturn]] void BrokenVars() { throw base::Panic("spec: Vars must come from Plugin.Vars"); }

// A part that begins with ".." and holds only dots and blanks besides
// ("...", ".. "), which some file systems read as the parent.
bool DisguisedParent(std::string_view part) {
  // A plain ".." is left to the cleaning step in EscapesLexically, which knows whether it climbs
  // out or only undoes an earlier part. "..." is caught here; "..a" is an ordinary name because of
  // its "a".
  if (part.size() <= 2 || part.substr(0, 2) != "..") return false;
  return part.find_first_not_of(". ") == std::string_view::npos;
}

// The anchored remainder after a placeholder: rest of "${X}" or "${X}/rest";
// nullopt when text is not of that form.
std::optional<std::string_view> AfterVar(std::string_view text, std::string_view var) {
  // The bare placeholder gives an empty view, which is still a match, so callers must test the
  // optional and not whether the view is empty. "${PLUGIN_ROOT}/sub" gives "sub";
  // "${PLUGIN_ROOT}x" gives nullopt.
  if (text == var) return std::string_view();
  if (text.size() > var.size() && text.substr(0, var.size()) == var && text[var.size()] == '/') {
    return text.substr(var.size() + 1);
  }
  return std::nullopt;
}

// Two tests, since each sees what the other cannot: the first judges the text whatever exists on
// disk, the second follows links that the text does not show. An empty rest stands for the root
// itself.
bool WithinPackage(const std::string& root, std::string_view rest) {
  if (internal::EscapesLexically(rest)) return false;
  return internal::Within(root + "/" + std::string(rest), root).second;
}

// Checks the form of a cwd when the entry is parsed. An empty string matches no form and is an
// error, whereas an absent cwd is not checked here and later means the plugin root.
base::Error ValidateCwd(const std::string& root, std::string_view cwd) {
  if (cwd.substr(0, 2) == "./") {
    if (!WithinPackage(root, cwd.substr(2))) return base::Errorf("{}: cwd {}", ErrOutsideRoot, base::Quote(cwd));
    return {};
  }
  if (auto rest = AfterVar(cwd, kRootVar)) {
    if (!WithinPackage(root, *rest)) return base::Errorf("{}: cwd {}", ErrOutsideRoot, base::Quote(cwd));
    return {};
  }
  if (auto rest = AfterVar(cwd, kDataVar)) {
    // Only the text can be judged here, because the data directory is not known until MakeVars.
    // WorkDir makes the check against links.
    if (internal::EscapesLexically(*rest)) return base::Errorf("{}: cwd {}", ErrOutsideData, base::Quote(cwd));
    return {};
  }
  return base::Errorf("{}: cwd {} must be a {} path, {}, or {}", ErrInvalidServer, base::Quote(cwd), base::Quote("./"),
                      kRootVar, kDataVar);
}

// Members are visited in byte order, so of several unknown fields the first in that order is
// reported. Each type passes its own list, which is why a url on a stdio entry is refused.
base::Error RejectUnknownFields(const Members& m, std::initializer_list<std::string_view> allowed) {
  for (const auto& [key, value] : m) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return base::Errorf("{}: unknown field {} for this type", ErrInvalidServer, base::Quote(key));
    }
  }
  return {};
}

// An object of string members, labelled for its errors.
base::Result<std::map<std::string, std::string>> DecodeStringMap(std::string_view raw, std::string_view label) {
  auto m = internal::DecodeMember(raw);
  if (!m.ok()) return base::Errorf("{}: {} {}", ErrInvalidServer, label, m.error().text());
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : m.value()) {
    // The label includes the key, so an error names the exact member, for example "env.PORT must
    // be a string".
    auto s = internal::DecodeString(value, fmt::format("{}.{}", label, key));
    if (!s.ok()) return base::Errorf("{}: {}", ErrInvalidServer, s.error().text());
    out[key] = std::move(s.value());
  }
  return out;
}

// s arrives with its name set and is returned with the stdio fields filled in. The first error
// rejects the entire entry.
base::Result<Server> ParseStdio(const std::string& root, const Members& m, Server s) {
  if (base::Error err = RejectUnknownFields(m, {"type", "command", "args", "env", "cwd"})) return err;
  auto command = internal::RequireString(m, "command");
  if (!command.ok()) return base::Errorf("{}: {}", ErrInvalidServer, command.error().text());
  // Only the verdict is used. The command is stored as written and resolved again by CommandPath
  // at launch, so a path that has changed in between is judged by its state at that time.
  if (auto r = internal::ResolveCommand(root, command.value()); !r.ok()) return r.error();
  s.command = std::move(command.value());
  if (auto it = m.find("args"); it != m.end()) {
    if (!jsonx::IsRawStringArray(it->second)) return base::Errorf("{}: args must be an array of strings", ErrInvalidServer);
    auto v = base::ParseJSON(it->second);
    if (!v.ok()) return base::Errorf("{}: args {}", ErrInvalidServer, v.error().text());
    // Created even for an empty array, so that "args": [] stays distinct from an entry without
    // args.
    s.args.emplace();
    for (const auto& e : v.value()) s.args->push_back(e.get<std::string>());
  }
  if (auto it = m.find("env"); it != m.end()) {
    BASE_TRY(auto env, DecodeStringMap(it->second, "env"));
    for (const auto& [name, value] : env) {
      // An environment entry is passed as one "NAME=value" C string. A "=" in the name would move
      // the border between name and value, and a NUL byte would cut the string short.
      if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) {
        return base::Errorf("{}: env name {} must not be empty or contain {} or a NUL byte", ErrInvalidServer,
                            base::Quote(name), base::Quote("="));
      }
      // These are the names of the two placeholders, without "${" and "}". The comparison is
      // exact, so "plugin_root" is not reserved.
      if (name == "PLUGIN_ROOT" || name == "PLUGIN_DATA") {
        return base::Errorf("{}: env must not set the reserved {}", ErrInvalidServer, name);
      }
    }
    s.env = std::move(env);
  }
  if (auto it = m.find("cwd"); it != m.end()) {
    auto cwd = internal::DecodeString(it->second, "cwd");
    if (!cwd.ok()) return base::Errorf("{}: {}", ErrInvalidServer, cwd.error().text());
    // Validated before it is stored, and stored unexpanded, because WorkDir picks its base
    // directory from the written form.
    if (base::Error err = ValidateCwd(root, cwd.value())) return err;
    s.cwd = std::move(cwd.value());
  }
  return s;
}

bool ValidHeaderName(std::string_view name) {
  // The test for an empty name is needed because all_of is true for an empty range.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return base::IsHTTPTokenChar(c); });
}

// Rejects control characters other than tab. CR and LF are among them, so a value cannot begin
// another header line. An empty value passes.
bool ValidHeaderValue(std::string_view value) {
  // unsigned char matters here: as a signed char a byte of 0x80 or above would be negative, fall
  // below 0x20 and be refused.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

base::Error ValidateURL(std::string_view url) {
  auto q = base::Quote(url);
  auto parsed = websocket::ParseURL(url);
  if (!parsed.ok()) return base::Errorf("{}: url {}: {}", ErrInvalidServer, q, parsed.error().text());
  const auto& u = parsed.value();
  if (u.scheme != "http" && u.scheme != "https") return base::Errorf("{}: url {} must use http or https", ErrInvalidServer, q);
  if (u.host.empty()) return base::Errorf("{}: url {} must be absolute", ErrInvalidServer, q);
  // The length is tested first so that stoul never sees a number too long for it, which would
  // throw. "65535" passes, "65536" fails on its value and "100000" on its length.
  if (!u.port.empty() && (u.port.size() > 5 || std::stoul(u.port) > 65535)) {
    return base::Errorf("{}: url {} has a port outside the 16-bit range", ErrInvalidServer, q);
  }
  if (!u.userinfo.empty()) {
    return base::Errorf("{}: url {} must not carry user information", ErrInvalidServer, q);
  }
  // Searches the text of the URL and not a parsed field, so a bare "#" at the end is refused as
  // well.
  if (url.find('#') != std::string_view::npos) return base::Errorf("{}: url {} must not carry a fragment", ErrInvalidServer, q);
  // Plain http is accepted only for a loopback host, where the request does not leave the machine.
  if (u.scheme == "http" && !websocket::IsLoopbackHost(u.host)) {
    return base::Errorf("{}: url {} must use https outside loopback", ErrInvalidServer, q);
  }
  return {};
}

// The counterpart of ParseStdio for both remote transports. The caller has already set the
// transport, and the rules for url and headers are the same for each.
base::Result<Server> ParseRemote(const Members& m, Server s) {
  if (base::Error err = RejectUnknownFields(m, {"type", "url", "headers"})) return err;
  auto url = internal::RequireString(m, "url");
  if (!url.ok()) return base::Errorf("{}: {}", ErrInvalidServer, url.error().text());
  if (base::Error err = ValidateURL(url.value())) return err;
  s.url = std::move(url.value());
  if (auto it = m.find("headers"); it != m.end()) {
    BASE_TRY(auto headers, DecodeStringMap(it->second, "headers"));
    std::map<std::string, std::string> seen;  // lower-cased name → first name
    for (const auto& [name, value] : headers) {
      if (!ValidHeaderName(name)) {
        return base::Errorf("{}: header name {} is not a valid HTTP field name", ErrInvalidServer, base::Quote(name));
      }
      if (!ValidHeaderValue(value)) {
        return base::Errorf("{}: header {} has a value that is not a valid HTTP field value", ErrInvalidServer,
                            base::Quote(name));
      }
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // HTTP field names ignore case but JSON member names do not, so "Accept" and "accept" can
      // both be in the map. "Accept" sorts first and is remembered under "accept"; the second name
      // then fails to insert, and the message quotes both spellings.
      auto [it2, fresh] = seen.emplace(lower, name);
      if (!fresh) {
        return base::Errorf("{}: headers repeat {} as {}", ErrInvalidServer, base::Quote(it2->second), base::Quote(name));
      }
    }
    s.headers = std::move(headers);
  }
  return s;
}

// type is read first because it decides which other fields are allowed. An error rejects only this
// entry: ParseMCP turns it into a diagnostic and goes on.
base::Result<Server> ParseServer(const std::string& root, const std::string& name, std::string_view raw) {
  auto m = internal::DecodeMember(raw);
  if (!m.ok()) return base::Errorf("{}: {}", ErrInvalidServer, m.error().text());
  auto type = internal::RequireString(m.value(), "type");
  if (!type.ok()) return base::Errorf("{}: {}", ErrInvalidServer, type.error().text());
  Server s;
  s.name = name;
  // This branch leaves transport at the default of Server; only the remote types set it.
  if (type.value() == "stdio") return ParseStdio(root, m.value(), std::move(s));
  if (type.value() == "sse" || type.value() == "streamable-http") {
    s.transport = type.value() == "sse" ? Transport::kSSE : Transport::kStreamableHTTP;
    return ParseRemote(m.value(), std::move(s));
  }
  return base::Errorf("{}: unknown type {}", ErrInvalidServer, base::Quote(type.value()));
}

}  // namespace

// Gives back the type strings that ParseServer accepts, so the two must be kept in step when a
// transport is added.
std::string_view TransportName(Transport t) {
  switch (t) {
    case Transport::kStdio:
      return "stdio";
    case Transport::kSSE:
      return "sse";
    case Transport::kStreamableHTTP:
      return "streamable-http";
  }
  // Reached only by a value outside the three enumerators. Having no default label lets the
  // compiler warn when a new enumerator is not handled.
  return "";
}

namespace internal {

// Judges the text alone and touches no file, so it also works for paths that do not exist yet.
// True means that the path must be refused.
bool EscapesLexically(std::string_view rest_in) {
  std::string rest(rest_in);
  // Backslashes are read as separators, so "a\..\..\b" is judged like "a/../../b" and counts as
  // leaving the package.
  std::replace(rest.begin(), rest.end(), '\\', '/');
  if ((!rest.empty() && rest[0] == '/') || rest.find(':') != std::string::npos) return true;
  // Walks the parts between slashes. For "a/..." the parts are 0 to 1 and 2 to 5; then start is 6,
  // past the size of 5, and the loop ends. The min turns npos into the end of the text for the
  // last part.
  for (size_t start = 0; start <= rest.size();) {
    size_t end = std::min(rest.find('/', start), rest.size());
    if (DisguisedParent(std::string_view(rest).substr(start, end - start))) return true;
    start = end + 1;
  }
  // Cleaning cancels the ".." steps that stay inside: "a/../b" becomes "b" and passes, while
  // "a/../../b" becomes "../b" and fails.
  std::string clean = platform::filepath::Clean(rest);
  // The prefix includes the slash, so that a name such as "..foo" is not mistaken for a step to
  // the parent.
  return clean == ".." || clean.rfind("../", 0) == 0;
}

// Used when the entry is parsed and again at launch, so both apply the same rules. Whether the
// file exists or can be executed is not tested here.
base::Result<std::string> ResolveCommand(const std::string& root, std::string_view command) {
  if (command.empty()) return base::Errorf("{}: command must not be empty", ErrInvalidServer);
  if (command.substr(0, 2) == "./") {
    std::string_view rest = command.substr(2);
    if (rest.empty()) return base::Errorf("{}: command {} must name an executable", ErrInvalidServer, base::Quote(command));
    if (EscapesLexically(rest)) return base::Errorf("{}: command {}", ErrOutsideRoot, base::Quote(command));
    auto [path, inside] = Within(root + "/" + std::string(rest), root);
    if (!inside) return base::Errorf("{}: command {}", ErrOutsideRoot, base::Quote(command));
    return path;
  }
  // A bare name is returned unchanged, with no search for it. "bin/tool" is refused where
  // "./bin/tool" is accepted, and "${PLUGIN_ROOT}/tool" is refused too, since placeholders are not
  // expanded in a command.
  if (command.find_first_of("/\\:") != std::string_view::npos) {
    return base::Errorf("{}: command {} must be a bare name or a {} path", ErrInvalidServer, base::Quote(command),
                        base::Quote("./"));
  }
  return std::string(command);
}

base::Result<std::pair<std::vector<Server>, std::vector<Diagnostic>>> ParseMCP(std::string_view data,
                                                                               const std::string& root) {
  auto decoded = DecodeObject(data);
  if (!decoded.ok()) return base::Errorf("{}: {}", ErrInvalidMCPConfig, decoded.error().text());
  const Members& m = decoded.value();
  for (const auto& [key, value] : m) {
    // Unlike in plugin.json, an unknown member at the top level fails the whole file.
    if (key != "$schema" && key != "mcpServers") {
      return base::Errorf("{}: unknown field {}", ErrInvalidMCPConfig, base::Quote(key));
    }
  }
  auto schema = RequireString(m, "$schema");
  if (!schema.ok()) return base::Errorf("{}: {}", ErrInvalidMCPConfig, schema.error().text());
  if (schema.value() != MCPSchemaURL()) {
    return base::Errorf("{}: {} declares {}, want {}", ErrUnsupportedSchema, kMCPFile, base::Quote(schema.value()),
                        base::Quote(MCPSchemaURL()));
  }
  auto it = m.find("mcpServers");
  if (it == m.end()) return base::Errorf("{}: mcpServers is required", ErrInvalidMCPConfig);
  auto entries = DecodeMember(it->second);
  if (!entries.ok()) return base::Errorf("{}: mcpServers {}", ErrInvalidMCPConfig, entries.error().text());
  std::pair<std::vector<Server>, std::vector<Diagnostic>> out;
  // The map is ordered by name, so servers and diagnostics come out in byte order of their names
  // and not in the order of the file.
  for (const auto& [name, raw] : entries.value()) {
    auto s = ParseServer(root, name, raw);
    if (s.ok()) {
      out.first.push_back(std::move(s.value()));
    } else {
      out.second.push_back({"mcp.json#/mcpServers/" + EscapePointer(name), s.error()});
    }
  }
  return out;
}

// Does not fail: a problem with the file becomes a single diagnostic located at "mcp.json", with
// no servers, which lets Load keep the rest of the plugin.
std::pair<std::vector<Server>, std::vector<Diagnostic>> LoadServers(const std::string& root,
                                                                    const Listing& root_listing) {
  auto whole = [](base::Error err) {
    return std::pair<std::vector<Server>, std::vector<Diagnostic>>{{}, {{std::string(kMCPFile), std::move(err)}}};
  };
  auto listed = ListedExactly(root_listing, kMCPFile);
  if (!listed.ok()) return whole(base::Errorf("{}: {}", ErrInvalidLocation, listed.error().text()));
  // A plugin without mcp.json is normal and gives neither servers nor diagnostics.
  if (!listed.value()) return {};
  auto [file, inside] = Within(root + "/mcp.json", root);
  if (!inside) return whole(base::Errorf("{}: {}", ErrOutsideRoot, kMCPFile));
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    // The root listing has the name, so ENOENT points to a link whose target is gone, or to a file
    // removed since. It is reported and not treated as an absent file.
    if (errno == ENOENT) return whole(base::Errorf("{}: {} resolves to nothing", ErrInvalidLocation, kMCPFile));
    return whole(base::Errorf("{}: {}", ErrInvalidLocation, internal::PathErrno("stat", file).text()));
  }
  if (!S_ISREG(st.st_mode)) return whole(base::Errorf("{}: {} must be a regular file", ErrInvalidLocation, kMCPFile));
  auto data = ReadAtMost(file, st);
  if (!data.ok()) return whole(base::Errorf("{}: {}", ErrInvalidMCPConfig, data.error()));
  auto parsed = ParseMCP(data.value(), root);
  if (!parsed.ok()) return whole(parsed.error());
  return std::move(parsed.value());
}

}  // namespace internal

// Both paths are tested even though one is returned, so a half-filled Vars is refused whichever
// accessor is called first.
const std::string& Vars::PluginRoot() const {
  if (root_.empty() || data_.empty()) BrokenVars();
  return root_;
}

const std::string& Vars::PluginData() const {
  if (root_.empty() || data_.empty()) BrokenVars();
  return data_;
}

// Replaces both placeholders in one pass from left to right. With the root "/p",
// "${PLUGIN_ROOT}/a" becomes "/p/a". Inserted paths are not scanned again, so a directory whose
// name contains "${PLUGIN_DATA}" is not expanded a second time.
std::string Vars::ExpandText(std::string_view text) const {
  // Read before the shortcut below, so an empty Vars panics even for text without a placeholder.
  const std::string& root = PluginRoot();
  const std::string& data = PluginData();
  if (text.find("${") == std::string_view::npos) return std::string(text);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    std::string_view rest = text.substr(i);
    if (rest.substr(0, kRootVar.size()) == kRootVar) {
      out += root;
      i += kRootVar.size();
    } else if (rest.substr(0, kDataVar.size()) == kDataVar) {
      out += data;
      i += kDataVar.size();
    } else {
      // Anything else is copied one character at a time, so an unknown form such as "${HOME}"
      // comes out unchanged.
      out += text[i++];
    }
  }
  return out;
}

base::Result<Vars> Plugin::MakeVars(std::string_view data_dir) const {
  // Load fills root_, so an empty one marks a Plugin that was built some other way.
  if (root_.empty()) return base::Errorf("{}: plugin must come from Load", ErrInvalidRoot);
  // This must be tested before Resolve, which would make a relative path absolute and so hide the
  // mistake.
  if (data_dir.empty() || data_dir[0] != '/') {
    return base::Errorf("{}: {} is not absolute", ErrInvalidData, base::Quote(data_dir));
  }
  auto [data, ok] = internal::Resolve(data_dir);
  if (!ok) return base::Errorf("{}: {} cannot be resolved", ErrInvalidData, base::Quote(data_dir));
  struct stat st {};
  if (::stat(data.c_str(), &st) != 0) return base::Errorf("{}: {}", ErrInvalidData, internal::PathErrno("stat", data));
  if (!S_ISDIR(st.st_mode)) return base::Errorf("{}: {} is not a directory", ErrInvalidData, base::Quote(data));
  // Both paths are non-empty at this point, which is the condition the accessors of Vars insist
  // on, and both have their links resolved, as WorkDir needs for its base directory.
  return Vars(root_, std::move(data));
}

// Works on a copy and leaves the parsed server as it was. Only args and the values of env are
// expanded; env names, command, cwd, url and headers keep their written form.
Server Server::Expand(const Vars& vars) const {
  Server out = *this;
  if (out.args) {
    for (auto& a : *out.args) a = vars.ExpandText(a);
  }
  if (out.env) {
    for (auto& [name, value] : *out.env) value = vars.ExpandText(value);
  }
  // With neither args nor env, ExpandText is not called; this call makes an empty Vars panic in
  // that case too.
  if (!out.args && !out.env) (void)vars.PluginRoot();
  return out;
}

base::Result<std::string> Server::CommandPath(const Vars& vars) const {
  return internal::ResolveCommand(vars.PluginRoot(), command);
}

// Finds the directory to start in. The form of cwd picks the base: "./" and "${PLUGIN_ROOT}" must
// end up in the plugin root, "${PLUGIN_DATA}" in the data directory.
base::Result<std::string> Server::WorkDir(const Vars& vars) const {
  const std::string& root = vars.PluginRoot();
  const std::string& data = vars.PluginData();
  if (cwd.empty()) return root;
  std::string expanded = vars.ExpandText(cwd);
  std::string candidate, base_dir;
  base::Error sentinel;
  // The forms are tested on cwd as written, because after expansion a placeholder is an ordinary
  // absolute path and no longer shows which base it belongs to.
  if (cwd.substr(0, 2) == "./") {
    std::string_view rest = expanded;
    if (rest.substr(0, 2) == "./") rest.remove_prefix(2);
    candidate = root + "/" + std::string(rest);
    base_dir = root;
    sentinel = ErrOutsideRoot;
  } else if (AfterVar(cwd, kRootVar)) {
    candidate = pathguard::CleanAbs(expanded);
    base_dir = root;
    sentinel = ErrOutsideRoot;
  } else if (AfterVar(cwd, kDataVar)) {
    candidate = pathguard::CleanAbs(expanded);
    base_dir = data;
    sentinel = ErrOutsideData;
  } else {
    // ParseStdio does not let such a cwd through, so this answers for a Server whose cwd was set
    // in another way.
    return base::Errorf("{}: cwd {} is not anchored", ErrInvalidServer, base::Quote(cwd));
  }
  // The links are checked on the expanded path and at launch, so a directory replaced by a link
  // since parsing is judged as it is now. For the data directory this is the first check that
  // follows links.
  auto [dir, inside] = internal::Within(candidate, base_dir);
  if (!inside) return base::Errorf("{}: cwd {}", sentinel, base::Quote(cwd));
  return dir;
}

}  // namespace orveldaemon::plugin::spec
