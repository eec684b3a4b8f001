// The receive buffer of a stream and the block cache under it.
#include "mux/blocks.hpp"
#include "mux/inbox.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using kw::mux::detail::Inbox;
namespace net = kw::net;

std::string bytes(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(seed + static_cast<char>(i % 23));
    return s;
}

void append(Inbox& in, const std::string& s) {
    in.append(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

std::string take(Inbox& in, std::size_t n) {
    std::string out(n, '\0');
    out.resize(in.take(net::buffer(out)));
    return out;
}

TEST(Inbox, DeliversInOrderAcrossChunksAndReads) {
    Inbox in;
    EXPECT_TRUE(in.empty());
    // Small appends share a chunk; a large one gets a chunk of its own size.
    const std::string a = bytes(10, 'a'), b = bytes(3000, 'b'), c = bytes(5, 'c');
    append(in, a);
    append(in, b);
    append(in, c);
    EXPECT_EQ(in.size(), a.size() + b.size() + c.size());
    std::string got = take(in, 7);
    got += take(in, 2000);
    got += take(in, 100000);
    EXPECT_EQ(got, a + b + c);
    EXPECT_TRUE(in.empty());
    EXPECT_EQ(take(in, 10), "");
}

TEST(Inbox, FillingChunkIsReadableAsItArrives) {
    Inbox in;
    append(in, "head");
    in.beginFill(100);
    ASSERT_TRUE(in.filling());
    auto space = in.fillSpace();
    ASSERT_EQ(space.size(), 100u);
    std::memcpy(space.data(), "0123456789", 10);
    in.commitFill(10);
    EXPECT_EQ(take(in, 8), "head0123");
    // Drained but still filling: the chunk stays and takes the rest of the payload.
    EXPECT_EQ(take(in, 8), "456789");
    space = in.fillSpace();
    ASSERT_EQ(space.size(), 90u);
    std::memcpy(space.data(), "xyz", 3);
    in.commitFill(3);
    EXPECT_EQ(in.size(), 3u);
    in.endFill();
    EXPECT_FALSE(in.filling());
    // Bytes that arrive after the fill go behind it.
    append(in, "tail");
    EXPECT_EQ(take(in, 100), "xyztail");
}

TEST(Inbox, ClearDropsTheBytesAndKeepsAFillingChunk) {
    Inbox in;
    append(in, bytes(5000, 'q'));
    in.beginFill(64);
    std::memcpy(in.fillSpace().data(), "abcd", 4);
    in.commitFill(4);
    in.clear();
    EXPECT_TRUE(in.empty());
    EXPECT_EQ(take(in, 10), "");
    // The payload being read goes on into the same chunk.
    ASSERT_TRUE(in.filling());
    EXPECT_EQ(in.fillSpace().size(), 60u);
    std::memcpy(in.fillSpace().data(), "ef", 2);
    in.commitFill(2);
    EXPECT_EQ(take(in, 10), "ef");
    in.endFill();
    EXPECT_TRUE(in.empty());
}

TEST(Blocks, LargeBlocksAreReusedAndOthersAllocatedExactly) {
    using namespace kw::mux::detail;
    // A freed block of a cached class comes back for the next request of that class, even of
    // another size within it.
    void* p = allocBlock(40 * 1024);
    freeBlock(p, 40 * 1024);
    void* q = allocBlock(64 * 1024);
    EXPECT_EQ(q, p);
    std::memset(q, 1, 64 * 1024); // the block has the room of its class
    freeBlock(q, 64 * 1024);
    // A 256 KiB-class request does not take a 64 KiB-class block.
    void* r = allocBlock(200 * 1024);
    EXPECT_NE(r, p);
    std::memset(r, 2, 256 * 1024);
    freeBlock(r, 200 * 1024);
    auto b = makeBlock(100);
    b[99] = 7;
    EXPECT_EQ(b[99], 7);
}

} // namespace
