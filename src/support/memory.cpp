/*
 * Both calls act under glibc only and compile to nothing elsewhere; malloc_trim(0) keeps no
 * padding at the heap's top.
 */
#include "support/memory.hpp"

#include <malloc.h>

namespace tirko {

void trimHeap() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

void limitHeapRetention() {
#ifdef __GLIBC__
    constexpr int threshold = 128 * 1024;
    ::mallopt(M_MMAP_THRESHOLD, threshold);
    ::mallopt(M_TRIM_THRESHOLD, threshold);
#endif
}

}  // namespace tirko
