#include "platform/prefault.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace platform {
namespace {

const size_t kPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));

// A fresh private mapping of `pages` small pages, none of them faulted in.
struct Mapping {
  explicit Mapping(size_t pages, int prot = PROT_READ | PROT_WRITE) : len(pages * kPage) {
    void* m = ::mmap(nullptr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    p = static_cast<char*>(m);
    (void)::madvise(p, len, MADV_NOHUGEPAGE);
  }
  ~Mapping() {
    if (p) ::munmap(p, len);
  }
  // One character per page: '#' resident, '.' not.
  std::string Resident() const {
    std::vector<unsigned char> vec(len / kPage);
    if (::mincore(p, len, vec.data()) != 0) return "mincore failed";
    std::string out;
    for (unsigned char v : vec) out += (v & 1) ? '#' : '.';
    return out;
  }
  char* p = nullptr;
  size_t len;
};

bool Supported() {
  Mapping m(1);
  return m.p && PopulateWritable(m.p, 1);
}

// Exactly the pages the range touches are faulted in: none before it, none
// after it, the partial ones at both ends included.
TEST(PrefaultTest, FaultsInExactlyThePagesTheRangeTouches) {
  if (!Supported()) GTEST_SKIP() << "no MADV_POPULATE_WRITE here";
  struct Case {
    const char* what;
    size_t offset;
    size_t n;
    std::string resident;
  } cases[] = {
      {"whole pages", 2 * kPage, 3 * kPage, "..###..."},
      {"unaligned ends", 2 * kPage + 100, 2 * kPage, "..###..."},
      {"ends on a boundary", 3 * kPage + 1, kPage - 1, "...#...."},
      {"one byte, last of a page", 6 * kPage - 1, 1, ".....#.."},
      {"empty", 4 * kPage, 0, "........"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mapping m(8);
    ASSERT_NE(m.p, nullptr);
    ASSERT_EQ(m.Resident(), "........");
    EXPECT_TRUE(PopulateWritable(m.p + c.offset, c.n));
    EXPECT_EQ(m.Resident(), c.resident);
    for (size_t i = 0; i < m.len; ++i) ASSERT_EQ(m.p[i], 0) << i;
  }
}

// Never a byte written: contents already there stay, and memory that
// cannot be written (or is not there) is left as it was, without a fault.
TEST(PrefaultTest, LeavesContentsAndUnwritableMemoryAlone) {
  Mapping written(4);
  ASSERT_NE(written.p, nullptr);
  for (size_t i = 0; i < written.len; ++i) written.p[i] = static_cast<char>(i * 13 + 1);
  (void)PopulateWritable(written.p + 1, written.len - 2);
  for (size_t i = 0; i < written.len; ++i) ASSERT_EQ(written.p[i], static_cast<char>(i * 13 + 1)) << i;

  Mapping read_only(4, PROT_READ);
  ASSERT_NE(read_only.p, nullptr);
  EXPECT_FALSE(PopulateWritable(read_only.p, read_only.len));
  for (size_t i = 0; i < read_only.len; ++i) ASSERT_EQ(read_only.p[i], 0) << i;

  char* gone = nullptr;
  {
    Mapping m(4);
    gone = m.p;
  }
  EXPECT_FALSE(PopulateWritable(gone, 4 * kPage));
  EXPECT_FALSE(PopulateWritable(reinterpret_cast<void*>(UINTPTR_MAX - 10), 100));
}

}  // namespace
}  // namespace platform
