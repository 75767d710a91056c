/*
 * Pipes bytes through the zstd command by way of two temporary files, one for input and one for
 * output, and returns what the command wrote. Compress and Decompress differ only in the arguments
 * they hand to Run.
 */
#include "testing/zstd_cli/zstd_cli.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace testing_zstd_cli {

namespace {

base::Result<std::string> Run(const std::string& args, std::string_view input) {
  char in[] = "/tmp/zstd_in_XXXXXX";
  char out[] = "/tmp/zstd_out_XXXXXX";
  // mkstemp replaces the XXXXXX in place and creates the file; only the names are needed
  // afterwards, so both descriptors are closed at once.
  const int fin = mkstemp(in);
  const int fout = mkstemp(out);
  if (fin < 0 || fout < 0) return base::NewError("zstd: cannot create the temporary files");
  close(fin);
  close(fout);
  // The stream is a temporary that is destroyed at the end of this statement, which flushes and
  // closes the file before the shell opens it.
  std::ofstream(in, std::ios::binary).write(input.data(), static_cast<std::streamsize>(input.size()));
  const std::string cmd = fmt::format("zstd -q -c {} < {} > {} 2>/dev/null", args, in, out);
  const int status = std::system(cmd.c_str());
  std::ifstream f(out, std::ios::binary);
  std::string result((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::remove(in);
  std::remove(out);
  // Checked after both files are removed, so failure leaves none behind. The number is the raw
  // wait status from system: on Linux an exit code of 1 shows as 256.
  if (status != 0) return base::NewError(fmt::format("zstd {} failed (status {}; is zstd installed?)", args, status));
  return result;
}

}  // namespace

base::Result<std::string> Compress(const std::string& options, std::string_view input) { return Run(options, input); }

base::Result<std::string> Decompress(std::string_view input) { return Run("-d", input); }

}  // namespace testing_zstd_cli
