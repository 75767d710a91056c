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
  // base: where the tree is made; outside /tmp when writes below the
  // scratch roots must not count.
  explicit Tree(const std::string& base = "/tmp") {
    std::string tmpl = base + "/orvel-sandbox-test-XXXXXX";
    root_ = ::mkdtemp(tmpl.data());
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

// Whether the sandbox stand-in can confine commands here; a skip with its
// message otherwise, which counts as a failure under CI=true.
#define SKIP_WITHOUT_SANDBOX()                                                              \
  do {                                                                                      \
    std::string why_ = ::orveldaemon::sandboxruntime::testutil::SandboxUnavailable();       \
    if (!why_.empty()) {                                                                    \
      const char* ci_ = ::getenv("CI");                                                     \
      if (ci_ && std::string(ci_) == "true") {                                              \
        FAIL() << "sandbox unavailable under CI: " << why_;                                 \
      }                                                                                     \
      GTEST_SKIP() << why_;                                                                 \
    }                                                                                       \
  } while (0)

// "" when a trivial command runs under the sandbox, else what the stand-in
// said.
inline std::string SandboxUnavailable() {
  static const std::string why = [] {
    Tree t;
    Plan p;
    p.target.argv = {"/bin/true"};
    p.dir = t.root();
    p.timeout = std::chrono::seconds(60);
    p.policy.filesystem.writable_roots = {t.root()};
    auto [res, err] = sandboxruntime::Run(base::Context::Background(), p);
    if (err) return err.text();
    if (res.exit_code != 0) return "exit " + std::to_string(res.exit_code) + ": " + res.stderr_text;
    return std::string();
  }();
  return why;
}

inline const Error* AsSandboxError(const base::Error& e) { return base::As<Error>(e); }

}  // namespace orveldaemon::sandboxruntime::testutil
