// How the engine reaches the network: no proxy, the system's settings, or
// one fixed proxy. Written by the host as JSON:
//   "None" | "System" | {"None": null} | {"System": null}
//   {"Fixed": {"host": "h", "port": 80, "username": …, "password": …, "bypass_list": …}}
//   {"Fixed": ["h", 80, username, password, bypass_list]}   (2 to 5 elements)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kivo_net::ffi {

struct ProxyScheme {
  std::string host;
  uint16_t port = 0;
  std::string username;
  std::string password;
  std::string bypass_list;  // the engine's syntax, passed on unchanged

  bool operator==(const ProxyScheme&) const = default;
};

struct ProxyMode {
  enum class Kind { kNone = 0, kSystem = 1, kFixed = 2 };
  Kind kind = Kind::kSystem;
  ProxyScheme fixed;  // kFixed only

  static ProxyMode None() { return {Kind::kNone, {}}; }
  static ProxyMode System() { return {Kind::kSystem, {}}; }
  static ProxyMode Fixed(ProxyScheme s) { return {Kind::kFixed, std::move(s)}; }
  bool operator==(const ProxyMode&) const = default;
};

// Parses the JSON form; the error's text is the reader's message with the
// line and column where it found the fault.
base::Result<ProxyMode> ParseProxyMode(std::string_view json);

// The engine's proxy configuration string:
// "http=<host>:<port>;https=<host>:<port>[~BYPASS~<bypass_list>]". A NUL byte
// in host or bypass list fails with its position in that string.
base::Result<std::string> EngineProxyString(const ProxyScheme& scheme);
// What a mode sends to the engine: the string for Fixed, "" otherwise.
base::Result<std::string> EngineProxyString(const ProxyMode& mode);

// Diagnostic form; the password is never shown.
std::string DebugString(const ProxyMode& mode);

// The per-request control header's value: a mode, or nothing when it is not
// visible ASCII or does not parse.
std::optional<ProxyMode> ParseProxyHeader(std::string_view value);

}  // namespace kivo_net::ffi
