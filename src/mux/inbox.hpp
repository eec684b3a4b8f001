#pragma once
// Received bytes of one stream that the holder has not read yet: a list of chunks that grows
// with what arrives and is freed as it is read, so an idle stream holds no buffer at all.
// A large payload is read from the connection straight into a "filling" chunk at the tail:
// its bytes become readable as they arrive, and the reader never frees that chunk.
#include "base/net.hpp"

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <cstdint>

namespace kw::mux::detail {

class Inbox {
public:
    Inbox() = default;
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;
    ~Inbox();

    std::size_t size() const noexcept { return bytes_; }
    bool empty() const noexcept { return bytes_ == 0; }
    void append(const std::uint8_t* p, std::size_t n);
    std::size_t take(net::mutable_buffer out) noexcept;
    void clear() noexcept; // drops the bytes; a filling chunk stays (empty) until endFill

    bool filling() const noexcept { return filling_ != nullptr; }
    void beginFill(std::size_t cap);
    net::mutable_buffer fillSpace() const noexcept;
    void commitFill(std::size_t n) noexcept;
    void endFill() noexcept;

private:
    struct Chunk {
        Chunk* next;
        std::uint32_t cap;
        std::uint32_t begin;
        std::uint32_t end;
        std::uint8_t* data() noexcept { return reinterpret_cast<std::uint8_t*>(this + 1); }
    };
    static constexpr std::size_t minChunk = 1024;
    static Chunk* makeChunk(std::size_t cap);
    void link(Chunk* c) noexcept;
    void freeDrainedHead() noexcept;
    Chunk* head_ = nullptr;
    Chunk* tail_ = nullptr;
    Chunk* filling_ = nullptr;
    std::size_t bytes_ = 0;
};

} // namespace kw::mux::detail
