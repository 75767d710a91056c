#include "orvel-drive/client/proxy/s3/http.h"

#include "base/text.h"

namespace orveldrive::s3 {

Query Query::Parse(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto name = base::PercentDecode(pair.substr(0, eq), true);
    auto value = base::PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!name || !value) continue;
    q.Add(std::move(*name), std::move(*value));
  }
  return q;
}

std::string Query::Get(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() || it->second.empty() ? std::string() : it->second.front();
}

namespace {

bool PathByteKept(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '$': case '&': case '+': case ',':
    case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string Request::EscapedPath() const {
  if (!raw_path.empty()) return raw_path;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (PathByteKept(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void ResponseHeader::Set(std::string_view name, std::string value) {
  values_[base::CanonicalHeaderKey(name)] = {std::move(value)};
}

void ResponseHeader::Add(std::string_view name, std::string value) {
  values_[base::CanonicalHeaderKey(name)].push_back(std::move(value));
}

std::string ResponseHeader::Get(std::string_view name) const {
  auto it = values_.find(base::CanonicalHeaderKey(name));
  return it == values_.end() || it->second.empty() ? std::string() : it->second.front();
}

bool ResponseHeader::Has(std::string_view name) const { return values_.count(base::CanonicalHeaderKey(name)) > 0; }

void ResponseHeader::Del(std::string_view name) { values_.erase(base::CanonicalHeaderKey(name)); }

void RecordingWriter::WriteHeader(int status) {
  ++write_header_calls_;
  if (status_ != 0) return;
  status_ = status;
  sent_ = header_;
}

base::Error RecordingWriter::Write(std::string_view p) {
  if (status_ == 0) WriteHeader(200);
  body_.append(p);
  return {};
}

}  // namespace orveldrive::s3
