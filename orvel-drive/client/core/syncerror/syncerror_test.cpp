/*
 * Checks which machine code CodeOf derives from an error, first on constructed errors and then on
 * failures provoked from the running system. The table and the value test pin the precedence of
 * codes and what WithCode keeps of its cause. The later tests fill a tiny file system, connect to
 * a closed port, reset a connection and open a forbidden file, then wrap the resulting errno the
 * way callers do before asking for the code. Those that need special rights skip themselves when
 * the system refuses them.
 */
#include "orvel-drive/client/core/syncerror/syncerror.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "base/context.h"
#include "base/io.h"

namespace orveldrive::syncerror {
namespace {

base::Error Errno(int e) { return base::ErrnoError("op", e); }

// The rows pin precedence as well as mapping. ENOSPC wrapped with the cloud storage code yields
// the cloud code, while an empty explicit code over ECONNRESET falls back to the errno. An empty
// outer code does not expose a code further in: the search for coded errors ends at the outermost
// one. In the joined row EACCES comes first and disk full still wins, so the order of the checks
// decides, not the position in the chain.
TEST(SyncErrorTest, CodeOfTable) {
  // A URL error counts as a network failure only through its cause. This one fails on the scheme,
  // which is no time-out, so its row expects no code.
  const base::Error url_plain = NewURLError("Get", "http://h/x", base::NewError("unsupported protocol scheme"));
  struct Case {
    const char* name;
    base::Error err;
    std::string_view want;
  } cases[] = {
      {"nil", {}, ""},
      {"plain", base::NewError("boom"), ""},
      {"explicit code wins over cause", WithCode(Errno(ENOSPC), kCloudStorageFull), kCloudStorageFull},
      {"wrapped explicit code", base::Errorf("syncer: apply: {}", WithCode(base::NewError("x"), kRequestTimeout)),
       kRequestTimeout},
      {"empty code falls through to the cause", WithCode(Errno(ECONNRESET), ""), kNetworkUnavailable},
      {"outermost coded error only",
       WithCode(base::Errorf("a: {}", WithCode(base::NewError("x"), kCloudStorageFull)), ""), ""},
      {"disk full", base::Errorf("applier: copy: {}", Errno(ENOSPC)), kLocalDiskFull},
      {"disk full before permission", base::Join({Errno(EACCES), Errno(ENOSPC)}), kLocalDiskFull},
      {"EACCES", Errno(EACCES), kLocalPermissionDenied},
      {"EPERM", Errno(EPERM), kLocalPermissionDenied},
      {"joined permission", base::Join({base::NewError("a"), Errno(EPERM)}), kLocalPermissionDenied},
      {"ENETDOWN", Errno(ENETDOWN), kNetworkUnavailable},
      {"ENETUNREACH", Errno(ENETUNREACH), kNetworkUnavailable},
      {"EHOSTUNREACH", Errno(EHOSTUNREACH), kNetworkUnavailable},
      {"ECONNREFUSED", Errno(ECONNREFUSED), kNetworkUnavailable},
      {"other errno", Errno(EIO), ""},
      {"net op error", NewNetOpError("dial", "tcp", "h:1", base::NewError("x")), kNetworkUnavailable},
      {"dns error", base::Errorf("x: {}", NewDNSError("h", base::NewError("no such host"))), kNetworkUnavailable},
      {"bare url error", url_plain, ""},
      {"url error timing out", NewURLError("Get", "http://h/x", base::Errorf("r: {}", base::DeadlineExceeded)),
       kNetworkUnavailable},
      {"url error, ETIMEDOUT", NewURLError("Post", "http://h", Errno(ETIMEDOUT)), kNetworkUnavailable},
      {"url error, client time-out", NewURLError("Post", "http://h", NewTimeoutError("awaiting headers")),
       kNetworkUnavailable},
      {"deadline alone", base::DeadlineExceeded, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(syncerror::CodeOf(c.err), c.want) << c.name;
}

TEST(SyncErrorTest, ErrorValue) {
  // Nil stays nil, so a caller can wrap a result without testing it first and success does not
  // turn into a coded error.
  EXPECT_FALSE(WithCode({}, kLocalDiskFull));
  base::Error cause = base::NewError("dao: boom");
  base::Error coded = WithCode(cause, kCloudStorageFull);
  EXPECT_EQ(coded.text(), "dao: boom");
  EXPECT_TRUE(base::Is(coded, cause));
  auto* node = base::As<Error>(coded);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->Code(), kCloudStorageFull);
  EXPECT_EQ(node->Cause(), cause);
  // Built directly because WithCode returns nil for a nil error, so the fallback message cannot be
  // reached through it.
  EXPECT_EQ(base::MakeError<Error>("x", base::Error{}).text(), "sync failure");
  EXPECT_EQ(NewURLError("Get", "http://h", cause).text(), "Get \"http://h\": dao: boom");
}

// Real failures of this machine.

TEST(SyncErrorTest, FullDiskFromTmpfs) {
  // mkdtemp replaces the X characters in place, so the template has to be a writable array and not
  // a string literal.
  char tmpl[] = "/tmp/orvel-full-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
    // Saved at once, since removing the directory may overwrite errno before the skip message is
    // built.
    int e = errno;
    std::filesystem::remove(dir);
    GTEST_SKIP() << "cannot mount a small tmpfs: " << strerror(e);
  }
  int fd = ::open((dir + "/fill").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  std::string block(4096, 'x');
  base::Error err;
  // 64 KiB holds at most 16 blocks of 4096 bytes, so the write fails long before the bound. The
  // bound of 1000 blocks, about 4 MB, ends the loop if the size option has no effect.
  for (int i = 0; i < 1000 && !err; ++i) {
    if (::write(fd, block.data(), block.size()) < 0) err = base::ErrnoError("write " + dir + "/fill", errno);
  }
  ::close(fd);
  ::umount(dir.c_str());
  // The directory can be removed only after the unmount, because a mount point is busy. The
  // assertions follow the cleanup so that a failing one leaves no mount behind.
  std::filesystem::remove(dir);
  ASSERT_TRUE(err) << "a 64 KiB file system took 4 MB";
  EXPECT_EQ(syncerror::CodeOf(base::Errorf("applier: copy conflict content: {}", err)), kLocalDiskFull);
}

TEST(SyncErrorTest, RefusedLoopbackConnection) {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays zero, which lets the kernel choose a free one. getsockname then writes the
  // chosen port back into addr for the connect below.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(l);  // nothing listens on the port now
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  int rc = ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Read before close, which may set errno itself.
  int e = errno;
  ::close(c);
  ASSERT_NE(rc, 0);
  ASSERT_EQ(e, ECONNREFUSED);
  EXPECT_EQ(syncerror::CodeOf(base::Wrap(base::ErrnoError("connect", e), "upload")), kNetworkUnavailable);
}

TEST(SyncErrorTest, PeerReset) {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes the handshake into the listen backlog, so connect returns before accept
  // is called and one thread can play both ends.
  ASSERT_EQ(::listen(l, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int s = ::accept(l, nullptr, nullptr);
  ASSERT_GE(s, 0);
  linger lg{1, 0};  // close with a reset instead of an orderly shutdown
  ASSERT_EQ(::setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
  ::close(s);
  char buf[16];
  // Blocks until the reset arrives. An orderly shutdown would give 0 here; the reset gives -1 with
  // ECONNRESET.
  ssize_t n = ::recv(c, buf, sizeof buf, 0);
  int e = errno;
  ::close(c);
  ::close(l);
  ASSERT_LT(n, 0);
  ASSERT_EQ(e, ECONNRESET);
  EXPECT_EQ(syncerror::CodeOf(base::ErrnoError("read", e)), kNetworkUnavailable);
}

TEST(SyncErrorTest, PermissionDeniedAsUnprivilegedUser) {
  char tmpl[] = "/tmp/orvel-perm-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  ::chmod(dir.c_str(), 0755);
  // mkdtemp creates the folder with mode 0700. It is widened to 0755 so that the other user can
  // reach the file and the refusal comes from the file's own 0600 mode.
  std::string file = dir + "/private";
  int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Giving up real, effective and saved ids cannot be undone, so a child does it and the test
  // process keeps its rights. The child reports through its exit status: 0 right code, 1 wrong
  // code, 2 ids not changed, 3 file opened. It leaves with _exit, so it does not run the parent's
  // exit handlers or flush its copied buffers.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(2);
    int f = ::open(file.c_str(), O_RDONLY);
    if (f >= 0) _exit(3);
    std::string code = syncerror::CodeOf(base::Errorf("detector: hash: {}", base::ErrnoError("open " + file, errno)));
    _exit(code == kLocalPermissionDenied ? 0 : 1);
  }
  int status = 0;
  // The child must have finished before the folder is removed, or its open could fail with ENOENT
  // instead of EACCES.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot drop to an unprivileged user";
  ASSERT_NE(WEXITSTATUS(status), 3) << "the unprivileged user could read a 0600 file";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "wrong code for a real permission denial";
}

}  // namespace
}  // namespace orveldrive::syncerror
