// URL pieces as fakes read them from request targets.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fakehttp {

// Percent-decodes s; with plus_as_space a "+" reads as a blank (form
// encoding of queries). nullopt on a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space);

// The parameters of a raw query string, form-decoded, in their order; a
// parameter without "=" has an empty value. nullopt on a malformed escape.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view query);

// Percent-encodes every byte outside A-Z a-z 0-9 - _ . ~ (and "/" when
// keep_slash), with upper-case hex digits.
std::string PercentEncode(std::string_view s, bool keep_slash);

}  // namespace fakehttp
