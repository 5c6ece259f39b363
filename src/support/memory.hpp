#pragma once

// Gives the heap's free pages back to the system. The allocator keeps what a burst freed in its
// arenas (one per thread that allocated), so memory a large, short-lived buffer used would stay
// resident until the process ends.

namespace tirko {

void trimHeap();

// Keeps the allocator's thresholds where they start (128 KiB). It raises them after every large
// free, up to 32 MiB for the mmap threshold and 64 MiB for the trim threshold; a thread's arena then
// keeps what a burst freed at its top, where no trim reaches. Called first thing in main.
void limitHeapRetention();

}  // namespace tirko
