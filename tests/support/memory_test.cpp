#include "support/memory.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tirko {
namespace {

// The sanitizers bring their own allocator, which neither trims nor maps as glibc's does.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

// Resident bytes of this process, as the system counts them.
long residentBytes() {
    long size = 0, resident = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm)
        return -1;
    const int read = std::fscanf(statm, "%ld %ld", &size, &resident);
    std::fclose(statm);
    return read == 2 ? resident * ::sysconf(_SC_PAGESIZE) : -1;
}

std::vector<void*> allocateTouched(size_t pieces, size_t pieceBytes) {
    std::vector<void*> blocks;
    for (size_t i = 0; i < pieces; ++i) {
        void* block = std::malloc(pieceBytes);
        std::memset(block, 0x5a, pieceBytes);
        blocks.push_back(block);
    }
    return blocks;
}

void release(std::vector<void*>& blocks) {
    for (void* block : blocks)
        std::free(block);
    blocks.clear();
}

// A command run's worker thread in small: a large reply buffer comes and goes, then a burst of
// output. Its small pieces lie in the thread's heap below a block that stays, where no heap top is
// and only a trim gives their pages back. Its larger pieces are mapped on their own while the
// thresholds hold, and go back as they are freed; had the reply raised the thresholds, they would
// sit at the heap's top and stay. Measured in resident bytes, which nothing but memory use moves,
// so a loaded machine changes nothing.
TEST(HeapRetention, MemoryAWorkerThreadFreedGoesBackToTheSystem) {
    constexpr size_t MiB = 1 << 20;
    constexpr size_t belowBytes = 8 * MiB;
    constexpr size_t aboveBytes = 16 * MiB;
    limitHeapRetention();

    void* stays = nullptr;
    long peak = 0;
    std::thread worker([&] {
        // Freeing a block this large would raise the allocator's thresholds to its size.
        std::vector<void*> reply = allocateTouched(1, 16 * MiB);
        release(reply);
        std::vector<void*> below = allocateTouched(belowBytes / (64 * 1024), 64 * 1024);
        stays = std::malloc(4096);
        std::vector<void*> above = allocateTouched(aboveBytes / (256 * 1024), 256 * 1024);
        peak = residentBytes();
        release(above);
        release(below);
    });
    worker.join();
    const long afterFree = residentBytes();
    trimHeap();
    const long afterTrim = residentBytes();
    std::free(stays);

    ASSERT_GT(peak, 0);
    EXPECT_GE(peak - afterFree, long(aboveBytes * 3 / 4))
        << "what the burst freed at the top stayed resident: " << peak / MiB << " MiB at its peak, "
        << afterFree / MiB << " MiB once freed";
    EXPECT_GE(afterFree - afterTrim, long(belowBytes * 3 / 4))
        << "the trim gave nothing back: " << afterFree / MiB << " MiB before it, " << afterTrim / MiB << " MiB after";
}

#endif

}  // namespace
}  // namespace tirko
