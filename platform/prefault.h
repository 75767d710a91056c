// Pre-faulting memory that is about to be written.
//
// The first write to a fresh page costs a fault in which the kernel finds
// and zeroes the page. A thread that knows where its writes go next can have
// another thread take those faults ahead of it. Only where the system
// supports it (Linux 5.14 and later); elsewhere nothing happens.
//
// Thread-safe; no state.
#pragma once

#include <cstddef>

namespace platform {

// Faults in writable every page that [p, p+n) touches, without reading or
// writing a byte of it: pages already present keep their contents, fresh
// ones read as zero as they would on a first write. A hint: true when the
// system populated the whole range (an empty one included), false when it
// cannot or refused (no support, memory not mapped writable, memory short),
// which a caller may take as a sign to stop asking.
bool PopulateWritable(void* p, size_t n);

}  // namespace platform
