// A hint that a large buffer be backed by huge pages.
//
// Filling fresh memory costs the kernel a fault and a zeroed page per
// 4 KiB; backed by 2 MiB pages, a buffer of hundreds of MiB takes a few
// hundred faults instead of tens of thousands. Only where the system
// supports it (Linux with transparent huge pages on "madvise" or
// "always"); elsewhere nothing happens. Memory the hint covers is backed
// 2 MiB at a time, so a buffer filled only partly may hold up to 2 MiB more
// than the bytes written.
//
// Thread-safe; no state.
#pragma once

#include <cstddef>

namespace platform {

// Advises the kernel to back the 2 MiB-aligned interior of [p, p+n) with
// huge pages; a range with no such interior is left alone. A hint: the
// system's refusal is ignored, and the memory's contents are unchanged.
void AdviseHugePages(void* p, size_t n);

}  // namespace platform
