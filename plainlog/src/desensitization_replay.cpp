// Runs the masking fuzz target over generated inputs: random mixes of the
// markers and token pieces that the masking looks for, cut at every length.
// Files given on the command line (a fuzzer's corpus) are replayed too.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), {});
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  const std::vector<std::string> pieces = {
      "XN0YXJ0-", "U7CK1RF-", "XuWTfDp-", "-WVuZA", "-NN5W4", "-KDlE6", "doc", "sht", "wie", "cn", "jp", "obcn",
      "obus", "/", "\\", "Users", "/Users/", "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.", "A", "Z", "a", "d", "o", "c",
      "n", "s", "0123456789", "abcdefghij", "ABCDEFGHIJ", " ", "-", ".", "_", "\xc3\xa9", std::string(1, '\0'),
      "*"};
  std::mt19937 rng(20240307);
  std::size_t runs = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string s;
    int n = int(rng() % 24);
    for (int k = 0; k < n; ++k) {
      if (rng() % 5 == 0)
        s.push_back(char(rng()));
      else
        s += pieces[rng() % pieces.size()];
    }
    for (std::size_t len = 0; len <= s.size(); len += 1 + len / 16) {
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), len);
      ++runs;
    }
  }
  std::printf("replayed %zu inputs\n", runs);
  return 0;
}
