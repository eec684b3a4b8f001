/*
 * Queues bytes in a linked list of chunks: append adds at the tail, take copies out from the head
 * and frees the chunks it drains. A fill runs as beginFill, then fillSpace and commitFill for each
 * read, then endFill. Until endFill its chunk is not freed, because a read may still write into
 * it.
 */
#include "mux/inbox.hpp"

#include "mux/blocks.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace kw::mux::detail {

Inbox::~Inbox() {
    // Must come first: clear() stops at the filling chunk, which would then leak.
    filling_ = nullptr;
    clear();
}

Inbox::Chunk* Inbox::makeChunk(std::size_t cap) {
    void* mem = allocBlock(sizeof(Chunk) + cap);
    return new (mem) Chunk{nullptr, static_cast<std::uint32_t>(cap), 0, 0};
}

void Inbox::link(Chunk* c) noexcept {
    if (tail_)
        tail_->next = c;
    else
        head_ = c;
    tail_ = c;
}

void Inbox::append(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        // The filling chunk's free space belongs to the fill, so other bytes go behind it. Without
        // a fill, 100 bytes open a 1024-byte chunk, and 1500 more put 924 into it and 576 into a
        // new one.
        if (!tail_ || tail_->end == tail_->cap || tail_ == filling_) {
            link(makeChunk(std::max(n, minChunk)));
            continue;
        }
        const std::size_t k = std::min<std::size_t>(n, tail_->cap - tail_->end);
        std::memcpy(tail_->data() + tail_->end, p, k);
        tail_->end += static_cast<std::uint32_t>(k);
        bytes_ += k;
        p += k;
        n -= k;
    }
}

std::size_t Inbox::take(net::mutable_buffer out) noexcept {
    auto* dst = static_cast<std::uint8_t*>(out.data());
    std::size_t room = out.size();
    std::size_t got = 0;
    while (room > 0 && head_) {
        const std::size_t k = std::min<std::size_t>(room, head_->end - head_->begin);
        std::memcpy(dst + got, head_->data() + head_->begin, k);
        head_->begin += static_cast<std::uint32_t>(k);
        got += k;
        room -= k;
        // Stops when out is full or at the filling chunk, which stays linked even when drained.
        if (head_->begin != head_->end || head_ == filling_)
            break;
        freeDrainedHead();
    }
    bytes_ -= got;
    return got;
}

void Inbox::freeDrainedHead() noexcept {
    Chunk* next = head_->next;
    freeBlock(head_, sizeof(Chunk) + head_->cap);
    head_ = next;
    if (!head_)
        tail_ = nullptr;
}

void Inbox::clear() noexcept {
    while (head_ && head_ != filling_)
        freeDrainedHead();
    // Moving begin up to end drops the bytes but keeps the write position for a read in progress.
    if (filling_)
        filling_->begin = filling_->end;
    bytes_ = 0;
}

void Inbox::beginFill(std::size_t cap) {
    filling_ = makeChunk(cap);
    link(filling_);
}

net::mutable_buffer Inbox::fillSpace() const noexcept {
    return {filling_->data() + filling_->end, filling_->cap - filling_->end};
}

void Inbox::commitFill(std::size_t n) noexcept {
    filling_->end += static_cast<std::uint32_t>(n);
    bytes_ += n;
}

void Inbox::endFill() noexcept {
    Chunk* c = filling_;
    filling_ = nullptr;
    // Frees a chunk that take() drained but had to keep; one with unread bytes is left for take().
    if (c && c == head_ && c->begin == c->end)
        freeDrainedHead();
}

} // namespace kw::mux::detail
