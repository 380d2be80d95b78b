/*
 * On glibc, raises malloc's mmap and trim thresholds so freed memory stays with the process;
 * elsewhere does nothing.
 */
#include "platform/allocator_tuning.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace pictavo {

void keepFreedMemoryForReuse() {
#if defined(__GLIBC__)
  constexpr int kMiB = 1024 * 1024;
  mallopt(M_MMAP_THRESHOLD, 64 * kMiB);
  mallopt(M_TRIM_THRESHOLD, 128 * kMiB);
#endif
}

}  // namespace pictavo
