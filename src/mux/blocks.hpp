#pragma once
// Frame payloads and inbox chunks of 16 KiB and more come from a small per-thread cache of
// 64 KiB and 256 KiB blocks, so bulk transfer reuses warm memory instead of growing and
// trimming the heap for every frame. Smaller sizes are allocated exactly.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kw::mux::detail {

void* allocBlock(std::size_t size);
void freeBlock(void* p, std::size_t size) noexcept; // `size` as given to allocBlock

struct BlockFree {
    std::size_t size = 0;
    void operator()(std::uint8_t* p) const noexcept { freeBlock(p, size); }
};
using Block = std::unique_ptr<std::uint8_t[], BlockFree>;
Block makeBlock(std::size_t size);

} // namespace kw::mux::detail
