#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/crypto.h"
#include "base/io.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/control/control.h"
#include "orvel-daemon/internal/jsonx/jsonx.h"

namespace orveldaemon::control {

std::string RuntimeFile(const std::string& pid_file) {
  return (std::filesystem::path(pid_file).parent_path() / "runtime.json").string();
}

base::Result<Runtime> ReadRuntime(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);  // a planted link is refused
  if (fd < 0) return base::ErrnoError("open " + path, errno);
  std::string data;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return base::ErrnoError("read " + path, e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return DecodeRuntime(data);
}

base::Result<Runtime> DecodeRuntime(std::string_view data) {
  base::json j;
  if (base::Error err = jsonx::Unmarshal(data, j)) return base::Errorf("decode runtime file: {}", err);
  if (!j.is_object()) return base::Errorf("decode runtime file: {}", base::NewError("json: not an object"));
  int64_t port = 0;
  if (auto it = j.find("port"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) {
      return base::Errorf("decode runtime file: {}", base::NewError("json: port is not an integer"));
    }
    port = it->get<int64_t>();
  }
  if (port < 1 || port > 65535) return base::NewError("runtime file contains an invalid port");
  return Runtime{static_cast<int>(port)};
}

base::Error ClearRuntime(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::ErrnoError("remove " + path, errno);
  return {};
}

base::Error WriteRuntime(const std::string& path, const Runtime& rt) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return base::Errorf("create {}: {}", dir.string(), ec.message());
    ::chmod(dir.c_str(), 0700);
  }
  std::string data = "{\"port\":" + std::to_string(rt.port) + "}";
  std::string tmp;
  int fd = -1;
  for (int i = 0; i < 10 && fd < 0; ++i) {
    tmp = (dir / (".runtime-" + base::RandomHex(8).value_or(std::to_string(i)) + ".json")).string();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return base::ErrnoError("create " + tmp, errno);
  }
  if (fd < 0) return base::NewError("create runtime temporary file: too many collisions");
  base::Error err;
  if (::fchmod(fd, 0600) != 0) err = base::ErrnoError("chmod " + tmp, errno);
  if (!err) err = base::FdWriter(fd).Write(data);
  if (!err && ::fsync(fd) != 0) err = base::ErrnoError("sync " + tmp, errno);
  if (::close(fd) != 0 && !err) err = base::ErrnoError("close " + tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = base::ErrnoError("rename " + tmp, errno);
  if (err) ::unlink(tmp.c_str());
  return err;
}

}  // namespace orveldaemon::control
