#include "orvel-drive/client/internal/desktopconfig/desktopconfig.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/io.h"
#include "base/json.h"
#include "base/text.h"

namespace orveldrive::desktopconfig {
namespace {

struct AllowedHeader {
  std::string_view key;
  std::string_view name;
};
constexpr AllowedHeader kAllowedHeaders[] = {
    {"x-kelvo-env", "X-Kelvo-Env"},
    {"x-kelvo-env-fe", "X-Kelvo-Env-Fe"},
    {"x-use-ppe", "X-Use-Ppe"},
};

// The file's bytes; nullopt when it does not exist.
base::Result<std::optional<std::string>> ReadIfExists(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::ErrnoError("open " + path, errno);
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::ErrnoError("read " + path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

}  // namespace

base::Result<std::optional<Headers>> LoadHeaders(std::string_view cwd) {
  cwd = base::TrimSpace(cwd);
  if (cwd.empty()) return std::optional<Headers>();
  std::string path(cwd);
  if (path.back() != '/') path += '/';
  path += kEnvFileName;

  auto raw = ReadIfExists(path);
  if (!raw) return base::Errorf("read {}: {}", kEnvFileName, raw.error());
  if (!raw->has_value()) return std::optional<Headers>();
  return ParseHeaders(**raw);
}

base::Result<std::optional<Headers>> ParseHeaders(std::string_view content) {
  auto doc = base::ParseJSON(content);
  if (!doc) return base::Errorf("parse {}: {}", kEnvFileName, doc.error());
  if (!doc->is_object()) {
    return base::Errorf("parse {}: {}", kEnvFileName, base::NewError("json: top-level value is not an object"));
  }
  auto it = doc->find("headers");
  if (it == doc->end() || it->is_null()) return std::optional<Headers>();
  if (!it->is_object()) {
    return base::Errorf("parse {}: {}", kEnvFileName, base::NewError("json: \"headers\" is not an object"));
  }

  Headers out;
  for (const auto& [key, value] : it->items()) {
    std::string k = Lower(base::TrimSpace(key));
    const AllowedHeader* allowed = nullptr;
    for (const auto& a : kAllowedHeaders)
      if (a.key == k) allowed = &a;
    if (!allowed || !value.is_string()) continue;
    const std::string& v = value.get_ref<const std::string&>();
    if (v.empty()) continue;
    if (v.find_first_of("\r\n") != std::string::npos) {
      return base::Errorf("invalid {} value in {}", allowed->name, kEnvFileName);
    }
    out[std::string(allowed->name)] = {v};
  }
  if (out.empty()) return std::optional<Headers>();
  return std::optional<Headers>(std::move(out));
}

}  // namespace orveldrive::desktopconfig
