// Archives and trees for the installer's tests: ZIP files made with
// Debian's zip, tarballs with tar, and what zip will not write (hostile
// names, link and device attributes, a flipped byte) with python3's
// zipfile; snapshots of a tree on disk.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "testing/fakehttp/process.h"

namespace orveldaemon::packageinstall::testarchives {

namespace stdfs = std::filesystem;

inline void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  ::chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry below root: files as their content, folders as "<dir>",
// links as "-> <target>".
using Tree = std::map<std::string, std::string>;
inline Tree Snapshot(const std::string& root) {
  Tree out;
  std::error_code ec;
  if (!stdfs::exists(stdfs::symlink_status(root, ec))) return out;
  for (auto it = stdfs::recursive_directory_iterator(root, ec); it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = stdfs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + stdfs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "<dir>";
    } else {
      out[rel] = ReadFile(it->path().string());
    }
  }
  return out;
}

inline void Run(const std::vector<std::string>& argv, const std::string& input = "") {
  auto r = fakehttp::RunProgram(argv, input);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->exit_code, 0) << argv[0] << ": " << r->err;
}

// zip -r of the tree under dir (links stored as links).
inline void ZipTree(const std::string& dir, const std::string& out) {
  Run({"/bin/sh", "-c", "cd \"$0\" && zip -qry \"$1\" .", dir, out});
}

inline void TarGz(const std::string& dir, const std::string& out) { Run({"tar", "-czf", out, "-C", dir, "."}); }

// One entry written by python3's zipfile exactly as given.
struct Entry {
  std::string name;
  std::string data;
  // External attributes as stored (the Unix mode in the upper half); 0:
  // zipfile's default for the name.
  uint32_t external_attr = 0;
  // When above 0, the data is this many zero bytes instead (made by
  // python3 itself).
  int64_t zeros = 0;
};

// Writes entries to out; with flip, one byte of the first entry's stored
// data is changed after its CRC was written.
inline void PyZip(const std::string& out, const std::vector<Entry>& entries, bool flip = false,
                  bool deflate = false) {
  base::json spec = {{"out", out}, {"flip", flip}, {"deflate", deflate}, {"entries", base::json::array()}};
  for (const Entry& e : entries) {
    spec["entries"].push_back({{"name", e.name}, {"data", e.data}, {"attr", e.external_attr}, {"zeros", e.zeros}});
  }
  static const char* kScript = R"PY(
import json, sys, zipfile
spec = json.load(sys.stdin)
method = zipfile.ZIP_DEFLATED if spec["deflate"] else zipfile.ZIP_STORED
with zipfile.ZipFile(spec["out"], "w", method) as z:
    for e in spec["entries"]:
        info = zipfile.ZipInfo(e["name"], date_time=(2024, 1, 1, 0, 0, 0))
        info.compress_type = method
        if e["attr"]:
            info.external_attr = e["attr"]
            info.create_system = 3
        z.writestr(info, b"\0" * e["zeros"] if e["zeros"] else e["data"].encode("latin-1"))
if spec["flip"]:
    data = bytearray(open(spec["out"], "rb").read())
    first = spec["entries"][0]
    at = 30 + len(first["name"].encode()) + len(first["data"]) // 2
    data[at] ^= 0x01
    open(spec["out"], "wb").write(bytes(data))
)PY";
  Run({"/usr/bin/python3", "-c", kScript}, spec.dump());
}

}  // namespace orveldaemon::packageinstall::testarchives
