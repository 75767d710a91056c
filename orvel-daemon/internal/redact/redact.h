// Removal of credentials and home-directory paths from texts before they
// are logged or returned to the gateway.
//
// Two fixed, ordered pattern lists are compiled once: the credential
// patterns (authorization headers, bearer tokens, private-code options and
// variables, token- and key-shaped words) and the sensitive patterns (home
// directories, authorization headers, bearer tokens, key-shaped words).
// Each pattern replaces all of its non-overlapping matches, leftmost first.
//
// Thread safety: stateless after start; safe for concurrent use.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace orveldaemon::redact {

inline constexpr std::string_view kRedacted = "<redacted>";

// Every non-empty value, in order, replaced by "<redacted>" wherever it
// occurs; then the credential patterns. For error texts that may hold
// tokens or private codes.
std::string CredentialText(std::string_view text, const std::vector<std::string>& values);
std::string CredentialText(std::string_view text, std::initializer_list<std::string_view> values = {});

// When value is non-empty: first its JSON-quoted form, then the bare value
// replaced by "<redacted>"; then the sensitive patterns. For file
// operation errors with the path or content they concern.
std::string TextWithValue(std::string_view text, std::string_view value);

// The sensitive patterns alone.
std::string Text(std::string_view text);

}  // namespace orveldaemon::redact
