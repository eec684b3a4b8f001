/*
 * Allocates byte blocks and keeps freed ones of the two larger size classes for reuse. blockClass
 * maps a size to its class for both allocBlock and freeBlock, so the size given back must be the
 * size asked for. The cache is thread-local and needs no lock; a block freed on another thread
 * joins that thread's cache.
 */
#include "mux/blocks.hpp"

#include <array>
#include <vector>

namespace kw::mux::detail {
namespace {

constexpr std::size_t smallBlock = 16 * 1024;
constexpr std::array<std::size_t, 2> blockClasses{64 * 1024 + 64, 256 * 1024 + 64};
// Bounds what a thread keeps: 8 * (65600 + 262208) bytes, about 2.5 MiB.
constexpr std::size_t cachedPerClass = 8;

struct BlockCache {
    std::array<std::vector<void*>, blockClasses.size()> spare;
    ~BlockCache() {
        for (auto& v : spare)
            for (void* p : v)
                ::operator delete(p);
    }
};
thread_local BlockCache blockCache;

// The class of a block size, or -1 for sizes allocated exactly.
int blockClass(std::size_t size) noexcept {
    if (size < smallBlock)
        return -1;
    for (std::size_t i = 0; i < blockClasses.size(); ++i)
        if (size <= blockClasses[i])
            return static_cast<int>(i);
    return -1;
}

} // namespace

void* allocBlock(std::size_t size) {
    const int c = blockClass(size);
    if (c < 0)
        return ::operator new(size);
    auto& v = blockCache.spare[static_cast<std::size_t>(c)];
    if (!v.empty()) {
        void* p = v.back();
        v.pop_back();
        return p;
    }
    // Allocates the full class size, not the requested one, so that a cached block fits any later
    // request of its class.
    return ::operator new(blockClasses[static_cast<std::size_t>(c)]);
}

void freeBlock(void* p, std::size_t size) noexcept {
    if (!p)
        return;
    const int c = blockClass(size);
    if (c >= 0) {
        auto& v = blockCache.spare[static_cast<std::size_t>(c)];
        if (v.size() < cachedPerClass) {
            // push_back may throw when it grows, which noexcept would turn into termination; the
            // block is deleted below instead.
            try {
                v.push_back(p);
                return;
            } catch (...) {
            }
        }
    }
    ::operator delete(p);
}

Block makeBlock(std::size_t size) {
    return Block(static_cast<std::uint8_t*>(allocBlock(size)), BlockFree{size});
}

} // namespace kw::mux::detail
