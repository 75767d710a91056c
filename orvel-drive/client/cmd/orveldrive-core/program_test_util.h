// The real orveldrive-core binary as a child process of a test: started
// with exactly the environment given, its standard output and error in one
// log file, its loopback endpoint reached with curl. Every wait is bounded
// and polls the child's effects (log, files, exit).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orveldrive::corecmd::programtest {

using namespace std::chrono_literals;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Output of a shell command.
inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

inline bool HasTool(const std::string& name) { return !Shell("command -v " + name).empty(); }

// Polls (bounded) until pred holds.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 180s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);  // polling the child's effects
  }
  return pred();
}

// Sends SIGTERM and reaps the child, killing it after the limit; false when
// it had to be killed.
inline bool StopChild(pid_t pid, std::chrono::milliseconds limit = 60s) {
  ::kill(pid, SIGTERM);
  int status = 0;
  const bool stopped = Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!stopped) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  return stopped;
}

// The msg values of the log lines at one level ("ERROR", "WARN", "INFO"),
// unescaped, in order.
inline std::vector<std::string> Messages(const std::string& log, const std::string& level) {
  std::vector<std::string> out;
  std::istringstream lines(log);
  const std::string mark = " level=" + level + " msg=";
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find(mark);
    if (at == std::string::npos) continue;
    at += mark.size();
    std::string msg;
    if (at < line.size() && line[at] == '"') {
      for (size_t i = at + 1; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        msg += line[i];
      }
    } else {
      msg = line.substr(at, line.find(' ', at) - at);
    }
    out.push_back(msg);
  }
  return out;
}

class CoreProcess {
 public:
  using Env = std::map<std::string, std::string>;

  CoreProcess() = default;
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;
  ~CoreProcess() { Kill(); }

  // Starts the binary with env as its whole environment, through wrapper
  // (a command with its arguments, the first an absolute path) when one is
  // given; the log starts empty.
  bool Start(const std::string& bin, const Env& env, const std::string& log_path,
             const std::vector<std::string>& wrapper = {}) {
    log_path_ = log_path;
    std::vector<std::string> pairs;
    for (const auto& [k, v] : env) pairs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (std::string& e : pairs) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> args = wrapper;
    args.push_back(bin);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  std::string Log() const { return ReadFile(log_path_); }
  bool WaitForLog(const std::string& fragment, std::chrono::milliseconds limit = 180s) const {
    return Eventually([&] { return Log().find(fragment) != std::string::npos; }, limit);
  }

  // The exit status (128 + signal when killed), or nothing after limit.
  std::optional<int> WaitExit(std::chrono::milliseconds limit = 180s) {
    std::optional<int> status;
    Eventually(
        [&] {
          int st = 0;
          if (pid_ <= 0 || ::waitpid(pid_, &st, WNOHANG) != pid_) return false;
          pid_ = -1;
          status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return true;
        },
        limit);
    return status;
  }
  std::optional<int> Terminate(std::chrono::milliseconds limit = 180s) {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    return WaitExit(limit);
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

  // The loopback endpoint's port from the log line naming it.
  std::string Port() const {
    std::string port;
    Eventually([&] {
      const std::string log = Log();
      const std::string mark = "[rpc] listening on 127.0.0.1:";
      size_t at = log.find(mark);
      if (at == std::string::npos) return false;
      at += mark.size();
      size_t end = at;
      while (end < log.size() && std::isdigit(static_cast<unsigned char>(log[end]))) ++end;
      port = log.substr(at, end - at);
      return !port.empty();
    });
    return port;
  }
  // The answer body of one JSON-RPC call.
  std::string Call(const std::string& method, const std::string& params = "{}") const {
    const std::string body = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"" + method + "\",\"params\":" + params + "}";
    return Shell("curl -s --max-time 60 -d '" + body + "' http://127.0.0.1:" + Port() + "/rpc");
  }

 private:
  pid_t pid_ = -1;
  std::string log_path_;
};

}  // namespace orveldrive::corecmd::programtest
