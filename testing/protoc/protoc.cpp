/*
 * Runs protoc through the shell for both directions: Decode and Encode differ only in the mode
 * they pass to Run. Run puts the input in a temporary file, collects the output through a pipe and
 * turns a nonzero status into an error.
 */
#include "testing/protoc/protoc.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/text.h"

namespace testing_protoc {

namespace {

base::Result<std::string> Run(const std::string& proto_path, const std::string& mode, const std::string& type,
                              std::string_view input) {
  namespace fs = std::filesystem;
  const fs::path proto(proto_path);
  char tmpl[] = "/tmp/protoc_in_XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) return base::NewError("protoc: cannot create the input file");
  close(fd);
  {
    // The temporary stream is destroyed at the end of this statement, which flushes the bytes
    // before protoc reads them.
    std::ofstream(tmpl, std::ios::binary).write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  // The schema /a/b/x.proto becomes -I /a/b with x.proto as the file. popen's pipe goes one way,
  // so input comes by redirection, and 2>&1 puts protoc's complaints into the error text.
  const std::string cmd = fmt::format("protoc {}={} -I {} {} < {} 2>&1", mode, type, base::Quote(proto.parent_path().string()),
                                      base::Quote(proto.filename().string()), tmpl);
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    std::remove(tmpl);
    return base::NewError("protoc: cannot start");
  }
  char buf[4096];
  // Appends by count, so zero bytes in an encoded message are kept.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // This is a wait status, not an exit code: exit code 1 shows as 256.
  const int status = pclose(p);
  std::remove(tmpl);
  if (status != 0) {
    return base::NewError(fmt::format("protoc {} failed (status {}; is protobuf-compiler installed?): {}", mode, status, out));
  }
  return out;
}

}  // namespace

base::Result<std::string> Decode(const std::string& proto_path, const std::string& type, std::string_view binary) {
  return Run(proto_path, "--decode", type, binary);
}

base::Result<std::string> Encode(const std::string& proto_path, const std::string& type, std::string_view text) {
  return Run(proto_path, "--encode", type, text);
}

}  // namespace testing_protoc
