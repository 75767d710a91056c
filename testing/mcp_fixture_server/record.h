// What the fixture server program recorded with "record" (main.cpp): each
// process's start (its pid and the earlier recorded pids still alive then)
// and every line it received.
//
// Thread safety: plain values.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace mcp_fixture {

struct Record {
  struct Start {
    std::string pid;
    std::string alive;
  };
  std::vector<Start> starts;
  std::vector<std::string> lines;

  static Record Read(const std::string& path) {
    Record r;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      std::istringstream ss(line);
      std::string pid, ns;
      ss >> pid >> ns;
      std::string rest;
      std::getline(ss, rest);
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      if (rest.starts_with("start alive=")) {
        r.starts.push_back({pid, rest.substr(12)});
      } else {
        r.lines.push_back(rest);
      }
    }
    return r;
  }
};

}  // namespace mcp_fixture
