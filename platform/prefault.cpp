/*
 * Widens a byte range to whole pages and asks the kernel to fault them in for writing.
 */
#include "platform/prefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace platform {

bool PopulateWritable(void* p, size_t n) {
#ifdef MADV_POPULATE_WRITE
  if (n == 0) return true;
  static const auto kPage = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<uintptr_t>(p);
  // Refuses ranges whose end, or its rounding up, would wrap. With 0x1000-byte pages, 0x1064 plus
  // 0x2000 becomes 0x1000 to 0x4000.
  if (first > UINTPTR_MAX - n || first + n > UINTPTR_MAX - (kPage - 1)) return false;
  const uintptr_t begin = first & ~(kPage - 1);
  const uintptr_t end = (first + n + kPage - 1) & ~(kPage - 1);
  return ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) == 0;
#else
  (void)p;
  (void)n;
  return false;
#endif
}

}  // namespace platform
