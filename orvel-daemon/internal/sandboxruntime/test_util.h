// Fixtures of the sandbox runtime tests.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "orvel-daemon/internal/sandboxruntime/internal.h"

namespace orveldaemon::sandboxruntime::testutil {

// A fresh directory tree, removed at the end.
class Tree {
 public:
  Tree() {
    char tmpl[] = "/tmp/orvel-sandbox-test-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  ~Tree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }
  std::string Dir(const std::string& rel) const {
    std::filesystem::create_directories(root_ + "/" + rel);
    return root_ + "/" + rel;
  }
  std::string File(const std::string& rel, const std::string& content = "x") const {
    std::filesystem::create_directories(std::filesystem::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel) << content;
    return root_ + "/" + rel;
  }
  std::string Link(const std::string& rel, const std::string& target) const {
    std::filesystem::create_directories(std::filesystem::path(root_ + "/" + rel).parent_path());
    std::filesystem::create_symlink(target, root_ + "/" + rel);
    return root_ + "/" + rel;
  }

 private:
  std::string root_;
};

// Sets or unsets an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* v = ::getenv(name)) saved_ = v;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline const Error* AsSandboxError(const base::Error& e) { return base::As<Error>(e); }

}  // namespace orveldaemon::sandboxruntime::testutil
