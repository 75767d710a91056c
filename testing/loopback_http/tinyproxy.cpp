/*
 * Starts tinyproxy as a child process with a configuration in a temporary directory, and polls its
 * port until it accepts connections. The returned object owns both the process and the directory,
 * and its destructor ends the one and removes the other. A child that exits early leads to another
 * attempt on a new port, up to five in all.
 */
#include "testing/loopback_http/tinyproxy.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/loopback_http/ports.h"

namespace loopback_http {

std::unique_ptr<Tinyproxy> Tinyproxy::Start(std::string* why, const std::string& user, const std::string& password) {
  const char* bin = "/usr/bin/tinyproxy";
  if (::access(bin, X_OK) != 0) {
    *why = "tinyproxy is not installed";
    return nullptr;
  }
  std::unique_ptr<Tinyproxy> t(new Tinyproxy);
  std::string tmpl = (std::filesystem::temp_directory_path() / "tinyproxy-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    *why = "cannot make a directory for tinyproxy";
    return nullptr;
  }
  // Stored at once, so that the destructor removes the directory on each later failure return.
  t->dir_ = tmpl;
  // Another process may take the port between FreePort and the bind: retry.
  for (int attempt = 0; attempt < 5; ++attempt) {
    t->port_ = FreePort();
    std::string conf = t->dir_ + "/tinyproxy.conf";
    std::ofstream(conf) << "Port " << t->port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\n"
                        << "Allow 127.0.0.1\nViaProxyName \"" << kViaName << "\"\nLogLevel Error\n"
                        << "LogFile \"" << t->dir_ << "/tinyproxy.log\"\n";
    // The temporary stream above closed at the end of its statement, so this appends to a complete
    // file, and before the fork.
    if (!user.empty()) std::ofstream(conf, std::ios::app) << "BasicAuth " << user << " " << password << "\n";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(bin, bin, "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    t->pid_ = pid;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Listening(t->port_)) return t;
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        // waitpid has reaped the child, so the destructor must not signal or wait for this pid
        // again.
        t->pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Still running but silent after 60 seconds: no retry, and the destructor of t stops it.
    if (t->pid_ > 0) {
      *why = "tinyproxy did not start listening";
      return nullptr;
    }
  }
  *why = "tinyproxy exited at start (see " + t->dir_ + "/tinyproxy.log)";
  return nullptr;
}

// Waits for the process to end before its directory is removed, since it may still be writing its
// log there.
Tinyproxy::~Tinyproxy() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace loopback_http
