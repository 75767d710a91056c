#include "orvel-daemon/internal/redact/redact.h"

#include <re2/re2.h>

#include <memory>

#include "base/json.h"

namespace orveldaemon::redact {

namespace {

// Prefixes of the product's personal and service access tokens, and of the
// secret and access keys that reach the daemon.
#define ORVEL_TOKEN_PREFIXES "ovp|ovs"
#define ORVEL_PERSONAL_TOKEN_PREFIX "ovp"
#define ORVEL_KEY_PREFIXES "sk|ak"

struct Pattern {
  std::unique_ptr<RE2> re;
  std::string rewrite;  // RE2 rewrite form (\1, \\)
};

// Converts a template written with $1 / ${1} group references into RE2's
// rewrite form, escaping literal backslashes.
std::string RewriteFromTemplate(std::string_view tmpl) {
  std::string out;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    char c = tmpl[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '$' && i + 1 < tmpl.size() && tmpl[i + 1] >= '0' && tmpl[i + 1] <= '9') {
      out += '\\';
      out += tmpl[++i];
    } else if (c == '$' && i + 3 < tmpl.size() && tmpl[i + 1] == '{' && tmpl[i + 3] == '}') {
      out += '\\';
      out += tmpl[i + 2];
      i += 3;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<Pattern> Compile(std::initializer_list<std::pair<const char*, const char*>> entries) {
  std::vector<Pattern> out;
  RE2::Options opts;
  opts.set_log_errors(false);
  for (const auto& [expr, tmpl] : entries) {
    auto re = std::make_unique<RE2>(expr, opts);
    if (!re->ok()) std::abort();  // the patterns are fixed; a bad one is a build fault
    out.push_back({std::move(re), RewriteFromTemplate(tmpl)});
  }
  return out;
}

// The lists are never destroyed: detached tasks may still redact while the
// process exits.
const std::vector<Pattern>& CredentialOnlyPatterns() {
  static const std::vector<Pattern>& patterns = *new std::vector<Pattern>(Compile({
      {R"re((?i)(Authorization"?\s*[:=]\s*"?(?:(?:Bearer|Basic|Digest|Negotiate)\s+)?)[^"\s,;}\]]+)re", "${1}<redacted>"},
      {R"re((?i)\b(Bearer)(\s+)[A-Za-z0-9._~+/=-]+)re", "$1$2<redacted>"},
      {R"re((?i)(--(?:private-code|pat-token)(?:=|\s+))[^\s]+)re", "${1}<redacted>"},
      {R"re((?i)\b(ORVEL_API_TOKEN|ORVEL_DAEMON_TOKEN|ORVEL_DAEMON_PRIVATE_CODE|PAT_TOKEN|ORVEL_PAT_TOKEN)(=)[^\s]+)re",
       "$1$2<redacted>"},
      {R"re((?i)\b(private[_-]?code|pat[_-]?token)("?\s*[:=]\s*"?)[^"\s,;}\]]+)re", "$1$2<redacted>"},
      {R"re(\b(?:)re" ORVEL_TOKEN_PREFIXES R"re()[-_][A-Za-z0-9_-]{8,}\b)re", "<redacted>"},
      {R"re(\b(?:)re" ORVEL_KEY_PREFIXES R"re()[-_][A-Za-z0-9_-]{20,}\b)re", "<redacted>"},
  }));
  return patterns;
}

const std::vector<Pattern>& SensitivePatterns() {
  static const std::vector<Pattern>& patterns = *new std::vector<Pattern>(Compile({
      {R"re(/Users/[^/\s'"`)]+)re", "/Users/<redacted>"},
      {R"re(/home/[^/\s'"`)]+)re", "/home/<redacted>"},
      {R"re((?i)([a-z]):[\\/]users[\\/][^\\/<>":|?*\r\n]+)re", R"(${1}:\Users\<redacted>)"},
      {R"re((?i)(Authorization:)[^\r\n]*)re", "$1 <redacted>"},
      {R"re((?i)\b(Bearer|Token)(?:\s+|[:=]\s*)[A-Za-z0-9._~+/=-]+)re", "$1 <redacted>"},
      {R"re(\b(?:)re" ORVEL_KEY_PREFIXES "|" ORVEL_PERSONAL_TOKEN_PREFIX R"re()[-_][A-Za-z0-9_-]{20,}\b)re",
       "<redacted-key>"},
  }));
  return patterns;
}

std::string Apply(std::string text, const std::vector<Pattern>& patterns) {
  for (const Pattern& p : patterns) RE2::GlobalReplace(&text, *p.re, p.rewrite);
  return text;
}

void ReplaceAll(std::string& text, std::string_view value) {
  if (value.empty()) return;
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(value, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos).append(kRedacted);
    pos = hit + value.size();
  }
  if (pos == 0) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::string CredentialText(std::string_view text, const std::vector<std::string>& values) {
  std::string out(text);
  for (const std::string& v : values) ReplaceAll(out, v);
  return Apply(std::move(out), CredentialOnlyPatterns());
}

std::string CredentialText(std::string_view text, std::initializer_list<std::string_view> values) {
  std::string out(text);
  for (std::string_view v : values) ReplaceAll(out, v);
  return Apply(std::move(out), CredentialOnlyPatterns());
}

std::string TextWithValue(std::string_view text, std::string_view value) {
  std::string out(text);
  if (!value.empty()) {
    ReplaceAll(out, base::MarshalJSON(base::json(std::string(value))));
    ReplaceAll(out, value);
  }
  return Apply(std::move(out), SensitivePatterns());
}

std::string Text(std::string_view text) { return Apply(std::string(text), SensitivePatterns()); }

}  // namespace orveldaemon::redact
