// Freed memory goes back to the system even when it lies below chunks still in use.
#include "service/memory.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unistd.h>
#include <vector>

namespace {

long residentKiB() {
    std::ifstream f("/proc/self/statm");
    long size = 0, resident = 0;
    f >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

TEST(ReturnFreedMemory, givesBackPagesBelowChunksInUse) {
    if (!kwtest::memoryBoundsHold)
        GTEST_SKIP() << "the sanitizers' allocator holds freed memory back by design";
    constexpr std::size_t blockSize = 4096;
    constexpr std::size_t blocks = 16384; // 64 MiB
    std::vector<char*> held;
    held.reserve(blocks);
    for (std::size_t i = 0; i < blocks; ++i) {
        auto* p = static_cast<char*>(std::malloc(blockSize));
        ASSERT_NE(p, nullptr);
        std::memset(p, 1, blockSize);
        held.push_back(p);
    }
    // Every 256th block stays, the last one too: the heap cannot shrink from its top.
    for (std::size_t i = 0; i < blocks; ++i) {
        if (i % 256 != 0 && i != blocks - 1) {
            std::free(held[i]);
            held[i] = nullptr;
        }
    }
    const long before = residentKiB();
    EXPECT_GE(kw::service::heldFreeBytes(), 60u << 20);
    EXPECT_TRUE(kw::service::returnFreedMemory());
    const long after = residentKiB();
    EXPECT_LT(after, before - 48 * 1024) << "resident " << before << " KiB before, " << after
                                         << " KiB after";
    for (char* p : held)
        std::free(p);
}

TEST(ReturnFreedMemory, leavesLittleAlone) {
    EXPECT_FALSE(kw::service::returnFreedMemory(std::size_t{1} << 40));
}

} // namespace
