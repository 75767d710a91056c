// Helpers of the subprocess tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "orvel-daemon/internal/subprocess/managed.h"

namespace orveldaemon::subprocess::testutil {

// A temporary file that a child writes its output to.
class OutputFile {
 public:
  OutputFile() {
    char tmpl[] = "/tmp/subprocess-out-XXXXXX";
    int fd = mkostemp(tmpl, O_CLOEXEC);
    path_ = tmpl;
    file_ = std::make_shared<File>(fd);
  }
  ~OutputFile() { std::filesystem::remove(path_); }
  const FileRef& file() const { return file_; }
  std::string Contents() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
  FileRef file_;
};

inline ManagedSpec ShellSpec(const std::string& script, const FileRef& out = nullptr) {
  ManagedSpec spec;
  spec.argv = {"sh", "-c", script};
  spec.stdin_file = *platform::process::OpenFile("/dev/null", O_RDONLY);
  spec.stdout_file = out ? out : *platform::process::OpenFile("/dev/null", O_WRONLY);
  spec.stderr_file = File::Std(2);
  return spec;
}

// Restores the SIGCHLD disposition a test changed.
class SigchldGuard {
 public:
  SigchldGuard() { sigaction(SIGCHLD, nullptr, &saved_); }
  ~SigchldGuard() { sigaction(SIGCHLD, &saved_, nullptr); }
  static void Ignore() { signal(SIGCHLD, SIG_IGN); }

 private:
  struct sigaction saved_ {};
};

}  // namespace orveldaemon::subprocess::testutil
