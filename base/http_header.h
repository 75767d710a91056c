// HTTP header names and maps in the Go form: names kept in canonical
// capitalisation ("x-zorb-date" -> "X-Zorb-Date"), each with its values in
// the order they were added.
//
// `Header` is a plain value: copy it freely; it needs external
// synchronisation to be changed from several threads.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Canonical header name -> values.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// "x-kelvo-env" -> "X-Kelvo-Env": upper case at the start and after each
// '-', lower case elsewhere. A name with a character outside the HTTP token
// set is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Whether c belongs to the token set of HTTP field names.
bool IsHTTPTokenChar(unsigned char c);

// The headers of one request or response, keyed by canonical name.
class Header {
 public:
  void Add(std::string_view name, std::string value);
  // Replaces every value under name.
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first value, or empty.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  const HeaderMap& All() const { return values_; }
  bool empty() const { return values_.empty(); }

 private:
  HeaderMap values_;
};

}  // namespace base
