// The scripted MCP server as a program: the scenario is the first argument
// (or "@path" for a file); every line received is copied to standard error.
//
// Besides the replies of fixture.h the scenario may hold:
//   "record": "<path>"    append "<pid> <unix ns> <line>" for every line
//                         received, and first "<pid> <unix ns> start
//                         alive=<pids>" naming the earlier recorded
//                         processes still alive at this start;
//   "exitAtStart": true   exit at once, reading nothing.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "orvel-daemon/internal/mcp/sdk/value.h"
#include "testing/mcp_fixture_server/fixture.h"

namespace {

class FdIO final : public base::ByteReader, public base::ByteWriter {
 public:
  base::IOResult Read(char* p, size_t len) override {
    for (;;) {
      ssize_t n = ::read(0, p, len);
      if (n > 0) return {size_t(n), {}};
      if (n == 0) return {0, base::ErrEOF};
      if (errno != EINTR) return {0, base::ErrnoError("read", errno)};
    }
  }
  base::IOResult Write(std::string_view p) override {
    size_t done = 0;
    while (done < p.size()) {
      ssize_t n = ::write(1, p.data() + done, p.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {done, base::ErrnoError("write", errno)};
      done += size_t(n);
    }
    return {done, {}};
  }
};

// A process that exists and is not a zombie.
bool Alive(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string all;
  if (!std::getline(stat, all)) return false;
  size_t paren = all.rfind(')');
  return paren != std::string::npos && paren + 2 < all.size() && all[paren + 2] != 'Z';
}

class Record {
 public:
  explicit Record(std::string path) : path_(std::move(path)) {}
  void Start() {
    std::set<std::string> earlier;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) earlier.insert(line.substr(0, line.find(' ')));
    std::string alive;
    for (const auto& pid : earlier) {
      if (pid == std::to_string(::getpid()) || !Alive(pid)) continue;
      alive += (alive.empty() ? "" : ",") + pid;
    }
    Append("start alive=" + alive);
  }
  void Append(const std::string& line) {
    if (path_.empty()) return;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    std::ofstream out(path_, std::ios::app);
    out << ::getpid() << ' ' << ns << ' ' << line << '\n';
  }

 private:
  std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: mcp_fixture_server <scenario JSON | @file>\n");
    return 2;
  }
  std::string scenario = argv[1];
  if (scenario.starts_with("@")) {
    std::ifstream f(scenario.substr(1));
    std::stringstream ss;
    ss << f.rdbuf();
    scenario = ss.str();
  }
  auto script = orveldaemon::mcp::sdk::Value::Parse(scenario);
  const auto* record_path = script.ok() ? script->Find("record") : nullptr;
  Record record(record_path && record_path->is_string() ? record_path->text() : "");
  if (record_path) record.Start();
  if (const auto* e = script.ok() ? script->Find("exitAtStart") : nullptr; e && e->boolean()) return 0;
  FdIO io;
  base::Error err = mcp_fixture::Serve(scenario, io, io, [&](const std::string& line) {
    record.Append(line);
    fprintf(stderr, "%s\n", line.c_str());
    fflush(stderr);
  });
  if (err) {
    fprintf(stderr, "mcp_fixture_server: %s\n", err.text().c_str());
    return 1;
  }
  return 0;
}
