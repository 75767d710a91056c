/*
 * Folds HTTP field names to one spelling and uses that as the map key. The Header methods here run
 * the name through CanonicalHeaderKey before touching values_, so an entry is found whatever the
 * case it was added in. A name with a non-token byte is kept as given and matches only its exact
 * spelling.
 */
#include "base/http_header.h"

namespace base {

bool IsHTTPTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
  }
  return false;
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name)
    if (!IsHTTPTokenChar(c)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Only a dash raises the next letter; in "a%20b" the b follows a digit and stays lower case.
    upper = c == '-';
  }
  return out;
}

void Header::Add(std::string_view name, std::string value) {
  values_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

void Header::Set(std::string_view name, std::string value) { values_[CanonicalHeaderKey(name)] = {std::move(value)}; }

void Header::Del(std::string_view name) { values_.erase(CanonicalHeaderKey(name)); }

// A missing name and an empty first value look the same here; Has tells them apart.
std::string Header::Get(std::string_view name) const {
  auto it = values_.find(CanonicalHeaderKey(name));
  return it == values_.end() || it->second.empty() ? std::string() : it->second.front();
}

bool Header::Has(std::string_view name) const { return values_.count(CanonicalHeaderKey(name)) != 0; }

std::vector<std::string> Header::Values(std::string_view name) const {
  auto it = values_.find(CanonicalHeaderKey(name));
  return it == values_.end() ? std::vector<std::string>() : it->second;
}

}  // namespace base
