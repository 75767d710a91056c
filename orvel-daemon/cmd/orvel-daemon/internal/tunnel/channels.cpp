#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/io.h"
#include "base/task.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/control/control.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/drivesync/drivesync.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/tunnel/tunnel.h"
#include "orvel-daemon/internal/plugin/opaque_stream.h"
#include "orvel-daemon/internal/plugin/plugin.h"
#include "platform/process/process.h"

namespace orveldaemon::daemontunnel {

namespace dp = daemonprotocol;

namespace {

void IgnoreChannelPanic(const base::PanicInfo&) {}

// The system's text of an error number, as the kernel's names go:
// "connection refused".
std::string ErrnoText(int e) {
  std::string t = std::error_code(e, std::system_category()).message();
  if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

// A connected stream socket as a tunnel's local end. Close shuts the
// socket down (waking a blocked read); the descriptor itself is released
// with the endpoint, so it is never reused under a running copy.
class SocketEndpoint final : public tunnel::Endpoint {
 public:
  explicit SocketEndpoint(int fd) : fd_(fd) {}
  ~SocketEndpoint() override { ::close(fd_); }

  base::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      if (closed_.load()) return tunnel::ErrConnClosed;
      return base::Errorf("read local socket: {}", ErrnoText(errno));
    }
  }
  base::Error Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t w = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (closed_.load()) return tunnel::ErrConnClosed;
        return base::Errorf("write local socket: {}", ErrnoText(errno));
      }
      data.remove_prefix(static_cast<size_t>(w));
    }
    return {};
  }
  base::Error Close() override {
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
    return {};
  }

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
};

class SocketAttachment final : public ChannelAttachment {
 public:
  explicit SocketAttachment(int fd) : ep_(std::make_shared<SocketEndpoint>(fd)) {}
  void Abort() override { (void)ep_->Close(); }
  base::Error Run(const base::Context& ctx, TunnelConn& conn) override { return tunnel::Bridge(ctx, *ep_, conn); }

 private:
  std::shared_ptr<SocketEndpoint> ep_;
};

// Connects fd within ctx; the errno of the failure, or 0.
int ConnectWithin(const base::Context& ctx, int fd, const sockaddr* addr, socklen_t len) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, addr, len);
  if (rc != 0 && errno != EINPROGRESS && errno != EAGAIN) return errno;
  if (rc != 0) {
    for (;;) {
      if (ctx.Done()) return ETIMEDOUT;
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, 50);
      if (n < 0 && errno != EINTR) return errno;
      if (n > 0) break;
    }
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) return soerr;
  }
  ::fcntl(fd, F_SETFL, flags);
  return 0;
}

template <class T>
base::Result<T> DecodeAs(const std::string& type, const dp::RawJSON& params) {
  dp::TunnelChannel ch{type, params};
  BASE_TRY(dp::TunnelChannelParams decoded, ch.Decode());
  if (!std::holds_alternative<T>(decoded)) return base::Errorf("{}: channel type", dp::ErrTunnelInvalidParams);
  return std::get<T>(decoded);
}

}  // namespace

// --- TCP --------------------------------------------------------------------

ProtectedPorts RuntimeFilePorts(std::string daemon_runtime_file, std::vector<std::string> desktop_runtime_files) {
  return [daemon_runtime_file, desktop_runtime_files](const base::Context& ctx) {
    std::vector<int> ports;
    if (!daemon_runtime_file.empty()) {
      if (auto rt = control::ReadRuntime(daemon_runtime_file); rt.ok()) ports.push_back(rt->port);
    }
    for (const auto& f : desktop_runtime_files) {
      if (f.empty()) continue;
      if (auto p = drivesync::ReadRuntimePort(ctx, f); p.ok()) ports.push_back(*p);
    }
    return ports;
  };
}

base::Result<std::shared_ptr<ChannelAttachment>> SocketTCPOpener::OpenChannel(const base::Context& ctx,
                                                                              const std::string&,
                                                                              const dp::RawJSON& params) {
  BASE_TRY(dp::TunnelSocketTCPParams p, DecodeAs<dp::TunnelSocketTCPParams>(ChannelType(), params));
  const int port = static_cast<int>(p.port);
  if (protected_) {
    for (int taken : protected_(ctx)) {
      if (taken == port) return base::Errorf("{}: target is a daemon endpoint", dp::ErrTunnelUnauthorized);
    }
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("daemon tunnel: dial loopback tcp {}: socket: {}", port, ErrnoText(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (int e = ConnectWithin(ctx, fd, reinterpret_cast<sockaddr*>(&a), sizeof a)) {
    ::close(fd);
    return base::Errorf("daemon tunnel: dial loopback tcp {}: dial tcp 127.0.0.1:{}: connect: {}", port, port,
                        ErrnoText(e));
  }
  return std::shared_ptr<ChannelAttachment>(std::make_shared<SocketAttachment>(fd));
}

// --- Unix -------------------------------------------------------------------

base::Result<std::shared_ptr<ChannelAttachment>> SocketUnixOpener::OpenChannel(const base::Context& ctx,
                                                                               const std::string&,
                                                                               const dp::RawJSON& params) {
  BASE_TRY(dp::TunnelSocketUnixParams p, DecodeAs<dp::TunnelSocketUnixParams>(ChannelType(), params));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string path = p.path;
  if (path.size() > sizeof a.sun_path) return base::Errorf("{}: unix socket path bound violated", dp::ErrTunnelInvalidParams);
  if (path[0] == '@') path[0] = '\0';  // the abstract namespace
  std::memcpy(a.sun_path, path.data(), path.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (path[0] != '\0' && path.size() < sizeof a.sun_path) len += 1;  // the terminating zero
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("daemon tunnel: dial unix socket: {}", ErrnoText(errno));
  if (int e = ConnectWithin(ctx, fd, reinterpret_cast<sockaddr*>(&a), len)) {
    ::close(fd);
    // Only the cause: the path never shows in the error or on the wire.
    return base::Errorf("daemon tunnel: dial unix socket: {}", ErrnoText(e));
  }
  return std::shared_ptr<ChannelAttachment>(std::make_shared<SocketAttachment>(fd));
}

// --- MCP stdio --------------------------------------------------------------

namespace {

// The process's standard streams as one local end.
class ProcessEndpoint final : public tunnel::Endpoint {
 public:
  explicit ProcessEndpoint(std::shared_ptr<MCPStdioProcess> p) : p_(std::move(p)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    base::ByteReader* r = p_->Stdout();
    if (!r) return tunnel::ErrConnClosed;
    base::IOResult res = r->Read(buf, n);
    if (res.n > 0) return res.n;
    if (!res.err || base::Is(res.err, base::ErrEOF)) return size_t{0};
    if (base::Is(res.err, base::ErrClosed)) return tunnel::ErrConnClosed;
    return res.err;
  }
  base::Error Write(std::string_view data) override {
    base::ByteWriter* w = p_->Stdin();
    if (!w) return tunnel::ErrConnClosed;
    while (!data.empty()) {
      base::IOResult res = w->Write(data);
      data.remove_prefix(std::min(res.n, data.size()));
      if (res.err) return base::Is(res.err, base::ErrClosed) ? tunnel::ErrConnClosed : res.err;
      if (res.n == 0 && !data.empty()) return base::ErrShortWrite;
    }
    return {};
  }
  base::Error Close() override {
    p_->Abort(plugin::ErrStreamClosed);
    return {};
  }

 private:
  std::shared_ptr<MCPStdioProcess> p_;
};

class MCPAttachment final : public ChannelAttachment {
 public:
  explicit MCPAttachment(std::shared_ptr<MCPStdioProcess> p) : p_(std::move(p)), ep_(p_) {}
  void Abort() override { p_->Abort(plugin::ErrStreamClosed); }
  base::Error Run(const base::Context& ctx, TunnelConn& conn) override {
    return tunnel::Bridge(ctx, ep_, conn, [p = p_] { p->Touch(); });
  }

 private:
  std::shared_ptr<MCPStdioProcess> p_;
  ProcessEndpoint ep_;
};

class PackageAdapter final : public MCPPluginPackage {
 public:
  explicit PackageAdapter(plugin::Package p) : p_(std::move(p)) {}
  base::Result<plugin::StdioLaunch> PrepareStdio(const plugin::PrepareOptions& o) const override {
    return p_.PrepareStdio(o);
  }

 private:
  plugin::Package p_;
};

class OpaqueProcess final : public MCPStdioProcess {
 public:
  explicit OpaqueProcess(plugin::OpaqueStream s) : s_(std::move(s)) {}
  void Abort(base::Error cause) override { s_.Abort(std::move(cause)); }
  base::ByteWriter* Stdin() override { return s_.Stdin(); }
  base::ByteReader* Stdout() override { return s_.Stdout(); }
  void Touch() override { s_.Touch(); }

 private:
  plugin::OpaqueStream s_;
};

class OpaqueOwner final : public MCPStdioOwner {
 public:
  explicit OpaqueOwner(std::shared_ptr<plugin::OpaqueStreamManager> m) : m_(std::move(m)) {}
  base::Result<std::shared_ptr<MCPStdioProcess>> Open(const base::Context& ctx, const std::string& stream_id,
                                                      const plugin::StdioLaunch& launch,
                                                      const plugin::StreamOpenOptions& options) override {
    BASE_TRY(plugin::OpaqueStream s, m_->Open(ctx, stream_id, launch, options));
    return std::shared_ptr<MCPStdioProcess>(std::make_shared<OpaqueProcess>(std::move(s)));
  }

 private:
  std::shared_ptr<plugin::OpaqueStreamManager> m_;
};

struct Prepared {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<base::Result<plugin::StdioLaunch>> result;
};

}  // namespace

std::shared_ptr<MCPStdioOwner> NewOpaqueOwnerAdapter(std::shared_ptr<plugin::OpaqueStreamManager> manager) {
  return std::make_shared<OpaqueOwner>(std::move(manager));
}

base::Result<std::shared_ptr<MCPStdioOpener>> MCPStdioOpener::New(MCPStdioOpenerOptions o) {
  if (!o.owner) return base::NewError("daemon tunnel: MCP stdio owner is required");
  if (!o.load_package) {
    o.load_package = [](const std::string& root) -> base::Result<std::shared_ptr<MCPPluginPackage>> {
      BASE_TRY(plugin::Package p, plugin::Load(root));
      return std::shared_ptr<MCPPluginPackage>(std::make_shared<PackageAdapter>(std::move(p)));
    };
  }
  if (!o.filesystem_mode) o.filesystem_mode = [](const std::string&) { return 1; };
  if (!o.host_env) o.host_env = [] { return platform::process::Environ(); };
  return std::shared_ptr<MCPStdioOpener>(new MCPStdioOpener(std::move(o)));
}

base::Duration MCPStdioOpener::HandshakeBudget(const dp::RawJSON& params) const {
  auto p = DecodeAs<dp::TunnelMCPStdioParams>(ChannelType(), params);
  if (!p.ok()) return base::Duration::zero();
  auto [d, ok] = p->StartupTimeout();
  return ok ? d : base::Duration::zero();
}

base::Result<std::shared_ptr<ChannelAttachment>> MCPStdioOpener::OpenChannel(const base::Context& ctx,
                                                                             const std::string& tunnel_id,
                                                                             const dp::RawJSON& params) {
  BASE_TRY(dp::TunnelMCPStdioParams p, DecodeAs<dp::TunnelMCPStdioParams>(ChannelType(), params));
  const base::Duration idle = p.IdleTimeout().first;
  // One of the preparation places, without waiting.
  int now = preparing_->load();
  do {
    if (now >= kMaxPreparations) {
      return base::Errorf("{}: plugin preparation is saturated", dp::ErrTunnelCapacityExceeded);
    }
  } while (!preparing_->compare_exchange_weak(now, now + 1));

  auto prepared = std::make_shared<Prepared>();
  MCPStdioOpenerOptions opts = options_;
  base::GoRecovering(
      [prepared, opts, places = preparing_, root = p.plugin.plugin_root, data = p.plugin.plugin_data,
       server = p.plugin.server_name] {
        base::Result<plugin::StdioLaunch> out = base::NewError("unset");
        auto pkg = opts.load_package(root);
        if (!pkg.ok() || !*pkg) {
          out = base::Errorf("{}: plugin package load failed", dp::ErrTunnelChannelUnavailable);
        } else {
          plugin::PrepareOptions po = plugin::OfficialStdioPrepareOptionsWithHostEnv(
              server, data, static_cast<plugin::FSMode>(opts.filesystem_mode(root)), opts.host_env());
          auto launch = (*pkg)->PrepareStdio(po);
          if (launch.ok()) {
            out = std::move(*launch);
          } else {
            out = base::Errorf("{}: plugin preparation failed", dp::ErrTunnelChannelUnavailable);
          }
        }
        places->fetch_sub(1);
        std::lock_guard l(prepared->mu);
        prepared->result = std::move(out);
        prepared->cv.notify_all();
      },
      [prepared, places = preparing_](const base::PanicInfo& info) {
        IgnoreChannelPanic(info);
        places->fetch_sub(1);
        std::lock_guard l(prepared->mu);
        prepared->result = base::Errorf("{}: plugin preparation failed", dp::ErrTunnelChannelUnavailable);
        prepared->cv.notify_all();
      });

  std::optional<base::Result<plugin::StdioLaunch>> launch;
  {
    std::unique_lock l(prepared->mu);
    if (!base::WaitUntil(ctx, prepared->cv, l, [&] { return prepared->result.has_value(); })) {
      return base::Errorf("{}: plugin preparation canceled", dp::ErrTunnelChannelUnavailable);
    }
    launch = std::move(prepared->result);
  }
  if (!launch->ok()) return launch->error();

  plugin::StreamOpenOptions so;
  so.inactivity_timeout = idle;
  auto proc = options_.owner->Open(ctx, tunnel_id, **launch, so);
  if (!proc.ok() || !*proc) {
    if (!proc.ok() && base::Is(proc.error(), plugin::ErrTooManyInstances)) {
      return base::Errorf("{}: plugin process quota exceeded", dp::ErrTunnelCapacityExceeded);
    }
    return base::Errorf("{}: plugin process start failed", dp::ErrTunnelChannelUnavailable);
  }
  return std::shared_ptr<ChannelAttachment>(std::make_shared<MCPAttachment>(*proc));
}

}  // namespace orveldaemon::daemontunnel
