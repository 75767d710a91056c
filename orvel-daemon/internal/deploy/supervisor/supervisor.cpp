#include "orvel-daemon/internal/deploy/supervisor/supervisor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/io.h"
#include "base/text.h"
#include "orvel-daemon/internal/deploy/supervisor/internal.h"
#include "platform/process/process.h"

namespace orveldaemon::deploy::supervisor {

namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsAbsolute(std::string_view p) {
  if (p.starts_with("/") || p.starts_with("\\\\")) return true;
  return p.size() >= 3 && IsAsciiLetter(p[0]) && p[1] == ':' && (p[2] == '/' || p[2] == '\\');
}

base::Error CheckValue(std::string_view field, std::string_view v) {
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7f) return base::Errorf("{}: {} contains a control character", ErrInvalidService, field);
  if (!base::ValidUTF8(v)) return base::Errorf("{}: {} is not valid UTF-8", ErrInvalidService, field);
  if (v.ends_with('\\')) return base::Errorf("{}: {} ends with a backslash", ErrInvalidService, field);
  return {};
}

base::Error CheckPath(std::string_view field, std::string_view p) {
  if (!IsAbsolute(p)) return base::Errorf("{}: {} {} is not an absolute path", ErrInvalidService, field, base::Quote(p));
  return CheckValue(field, p);
}

bool IsEnvName(std::string_view n) {
  if (n.empty() || !(IsAsciiLetter(n[0]) || n[0] == '_')) return false;
  for (char c : n)
    if (!(IsAsciiLetter(c) || IsDigit(c) || c == '_')) return false;
  return true;
}

class Exec final : public Runner {
 public:
  base::Error Run(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                  std::string* output) override {
    platform::process::SpawnRequest req;
    req.argv.push_back(program);
    req.argv.insert(req.argv.end(), args.begin(), args.end());
    base::Error err = platform::process::RunCombined(ctx, std::move(req), output);
    if (!err) return {};
    const auto* exit = base::As<platform::process::ExitStatusError>(err);
    if (!exit) return base::Errorf("{}: {}: {}", program, ErrCommandNotRun, err);
    if (ctx.Done()) {
      std::string text = exit->text();
      std::string suffix = ": " + ctx.Err().text();
      if (text.ends_with(suffix)) text.resize(text.size() - suffix.size());
      return base::Errorf("{}: {}: {}", program, ctx.Err(), base::WrapWithText(text, {err}));
    }
    std::string hint = OutputHint(*output);
    return base::Errorf("{}: {}{}", program, err, hint.empty() ? "" : ": " + hint);
  }
};

}  // namespace

std::shared_ptr<Runner> ExecRunner() { return std::make_shared<Exec>(); }

std::string OutputHint(std::string_view output) {
  std::string_view t = base::TrimUnicodeSpace(output);
  std::string cut;
  if (t.size() > 400) {
    std::string_view head = t.substr(0, 400);
    for (size_t i = 0; i < head.size();) {
      size_t w = 0;
      char32_t r = base::DecodeRune(head, i, &w);
      if (!(r == 0xFFFD && w == 1)) cut.append(head.substr(i, w));
      i += w;
    }
    cut += "…";
  } else {
    cut = t;
  }
  std::string hint;
  for (char c : cut) {
    if (c == '\n')
      hint += "; ";
    else
      hint += c;
  }
  return hint;
}

base::Error Validate(const Service& s) {
  if (s.name.empty()) return base::Errorf("{}: name is empty", ErrInvalidService);
  for (char c : s.name)
    if (!(IsAsciiLetter(c) || IsDigit(c) || c == '.' || c == '_' || c == '-'))
      return base::Errorf("{}: name {} may only contain ASCII letters, digits, '.', '_' and '-'", ErrInvalidService,
                          base::Quote(s.name));
  if (s.name[0] == '.' || s.name[0] == '-')
    return base::Errorf("{}: name {} may not start with '.' or '-'", ErrInvalidService, base::Quote(s.name));
  if (s.program.empty()) return base::Errorf("{}: program is empty", ErrInvalidService);
  if (base::Error e = CheckPath("program", s.program)) return e;
  if (!s.working_dir.empty())
    if (base::Error e = CheckPath("working directory", s.working_dir)) return e;
  if (!s.log_file.empty())
    if (base::Error e = CheckPath("log file", s.log_file)) return e;
  if (base::Error e = CheckValue("description", s.description)) return e;
  for (size_t i = 0; i < s.args.size(); ++i)
    if (base::Error e = CheckValue("argument " + std::to_string(i), s.args[i])) return e;
  for (const auto& [name, value] : s.env) {
    if (!IsEnvName(name))
      return base::Errorf("{}: environment name {} is not a POSIX environment name", ErrInvalidService,
                          base::Quote(name));
    if (base::Error e = CheckValue("environment value for " + name, value)) return e;
  }
  return {};
}

namespace internal {

std::function<void()>& BeforeRenameHook() {
  static std::function<void()> hook;
  return hook;
}

std::string CleanPath(const std::string& p) {
  std::string c = std::filesystem::path(p).lexically_normal().string();
  while (c.size() > 1 && c.back() == '/') c.pop_back();
  return c;
}

base::Result<Resolved> Resolve(const Service& s, const Options& o, std::string_view root_refusal) {
  if (base::Error e = Validate(s)) return e;
  Resolved r;
  r.service = s;
  r.home = o.home_dir;
  if (r.home.empty()) {
    const char* h = std::getenv("HOME");
    if (h == nullptr || *h == '\0')
      return base::Errorf("{}: resolve home directory: {}", ErrUnsupported, base::NewError("$HOME is not defined"));
    r.home = h;
  }
  r.runner = o.runner ? o.runner : ExecRunner();
  std::string uid = o.uid.empty() ? std::to_string(::getuid()) : o.uid;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), n);
  if (uid.empty() || ec != std::errc() || end != uid.data() + uid.size())
    return base::Errorf("{}: uid {} is not a decimal user id", ErrUnsupported, base::Quote(uid));
  r.uid = std::to_string(n);
  if (n == 0) return base::Errorf("{}: {}", ErrUnsupported, root_refusal);
  return r;
}

base::Error CreateLogFile(const std::string& log_file) {
  if (log_file.empty()) return {};
  std::string dir = std::filesystem::path(log_file).parent_path().string();
  if (base::Error e = MakeDirs(dir, 0755)) return base::Errorf("supervisor: create log directory {}: {}", dir, e);
  int fd = ::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errorf("supervisor: create log file {}: {}", log_file, base::ErrnoError("open", errno));
  ::close(fd);
  return {};
}

base::Error MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::ErrnoError("mkdir " + dir, ENOTDIR);
  }
  std::string parent = std::filesystem::path(dir).parent_path().string();
  if (parent != dir)
    if (base::Error e = MakeDirs(parent, mode)) return e;
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return base::ErrnoError("mkdir " + dir, errno);
  return {};
}

base::Result<std::optional<std::string>> ReadIfExists(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int e = errno;
    if (e == ENOENT) return std::optional<std::string>();
    return base::Errorf("supervisor: read {}: {}", path, base::ErrnoError("open", e));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Errorf("supervisor: read {}: {}", path, base::ErrnoError("read", EIO));
  return std::optional<std::string>(ss.str());
}

base::Error RemoveIfExists(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return base::Errorf("supervisor: remove {}: {}", path, base::ErrnoError("unlink", errno));
  return {};
}

bool Answered(const base::Context& ctx, const base::Error& err) {
  return !ctx.Done() && !base::Is(err, ErrCommandNotRun);
}

}  // namespace internal

base::Error WriteAtomically(const std::string& path, std::string_view text, mode_t dir_mode) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (base::Error e = internal::MakeDirs(dir, dir_mode)) return base::Errorf("supervisor: create {}: {}", dir, e);
  std::string staging = dir + "/.supervisor-XXXXXX";
  int fd = ::mkostemp(staging.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return base::Errorf("supervisor: stage definition in {}: {}", dir, base::ErrnoError("create", errno));
  struct Cleanup {
    std::string path;
    ~Cleanup() { (void)::unlink(path.c_str()); }
  } cleanup{staging};
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return base::Errorf("supervisor: stage definition in {}: {}", dir, base::ErrnoError("write", e));
    }
    done += size_t(n);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return base::Errorf("supervisor: stage definition in {}: {}", dir, base::ErrnoError("sync", e));
  }
  if (::close(fd) != 0 && errno != EINTR)
    return base::Errorf("supervisor: stage definition in {}: {}", dir, base::ErrnoError("close", errno));
  if (auto& hook = internal::BeforeRenameHook()) hook();
  if (::rename(staging.c_str(), path.c_str()) != 0)
    return base::Errorf("supervisor: install {}: {}", path, base::ErrnoError("rename", errno));
  return {};
}

base::Result<std::unique_ptr<Supervisor>> New(const Service& s, const Options& o) {
#ifdef __APPLE__
  return NewLaunchd(s, o);
#else
  return NewSystemdUser(s, o);
#endif
}

}  // namespace orveldaemon::deploy::supervisor
