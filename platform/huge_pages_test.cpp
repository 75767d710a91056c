#include "platform/huge_pages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace platform {
namespace {

constexpr uintptr_t kHuge = uintptr_t{2} << 20;

using Ranges = std::vector<std::pair<uintptr_t, uintptr_t>>;

// The parts of [lo, hi) whose mapping carries the huge-page advice ("hg" in
// /proc/self/smaps).
Ranges AdvisedRanges(uintptr_t lo, uintptr_t hi) {
  Ranges out;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  uintptr_t begin = 0, end = 0;
  while (std::getline(smaps, line)) {
    uintptr_t b = 0, e = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> b >> dash >> e && dash == '-') {
      begin = b;
      end = e;
    } else if (line.starts_with("VmFlags:") && (line + " ").find(" hg ") != std::string::npos && begin < hi &&
               end > lo) {
      out.emplace_back(std::max(begin, lo), std::min(end, hi));
    }
  }
  return out;
}

// Only whole 2 MiB pages inside the range get the advice, never memory
// around it, and a range without one is left alone.
TEST(HugePagesTest, AdvisesOnlyTheAlignedInterior) {
  if (madvise(nullptr, 0, MADV_HUGEPAGE) != 0) GTEST_SKIP() << "no transparent huge pages here";
  struct Case {
    const char* what;
    uintptr_t offset;  // from a 2 MiB boundary
    size_t n;
    Ranges advised;  // offsets from that boundary
  } cases[] = {
      {"aligned", 0, 2 * kHuge, {{0, 2 * kHuge}}},
      {"unaligned ends", 16, 3 * kHuge, {{kHuge, 3 * kHuge}}},
      {"page-aligned ends", 4096, 2 * kHuge, {{kHuge, 2 * kHuge}}},
      {"one huge page but unaligned", 1, kHuge, {}},
      {"just short of one", 0, kHuge - 1, {}},
      {"tiny", 100, 1000, {}},
      {"empty", 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t len = 6 * kHuge;
    void* m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    const uintptr_t base = (reinterpret_cast<uintptr_t>(m) + kHuge - 1) & ~(kHuge - 1);
    AdviseHugePages(reinterpret_cast<char*>(base) + c.offset, c.n);
    Ranges want;
    for (auto [b, e] : c.advised) want.emplace_back(base + b, base + e);
    EXPECT_EQ(AdvisedRanges(reinterpret_cast<uintptr_t>(m), reinterpret_cast<uintptr_t>(m) + len), want);
    munmap(m, len);
  }
}

}  // namespace
}  // namespace platform
