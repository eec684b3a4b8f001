#include "service/memory.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/version.hpp>

#include <malloc.h>

// The reactor's records are private to Asio, and their layout is that of one release: this is
// built for 1.81 (Debian 12) with the epoll reactor, and does nothing elsewhere.
#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) &&                                    \
    !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define KW_RELEASE_SOCKET_RECORDS 1
#include <boost/asio/detail/epoll_reactor.hpp>
#endif

namespace kw::service {

#ifdef KW_RELEASE_SOCKET_RECORDS
namespace {

namespace detail = boost::asio::detail;
using Reactor = detail::epoll_reactor;
using Record = Reactor::descriptor_state;
using Pool = detail::object_pool<Record>;

// Reaches a private member: explicit instantiations may name it, and the friend defined in one
// hands its address out.
template <class Tag, typename Tag::type Member> struct Reach {
    friend typename Tag::type member(Tag) { return Member; }
};
struct PoolOf {
    using type = Pool Reactor::*;
    friend type member(PoolOf);
};
struct LockOf {
    using type = detail::conditionally_enabled_mutex Reactor::*;
    friend type member(LockOf);
};
struct FreeListOf {
    using type = Record* Pool::*;
    friend type member(FreeListOf);
};
struct DescriptorOf {
    using type = int Record::*;
    friend type member(DescriptorOf);
};
template struct Reach<PoolOf, &Reactor::registered_descriptors_>;
template struct Reach<LockOf, &Reactor::registered_descriptors_mutex_>;
template struct Reach<FreeListOf, &Pool::free_list_>;
template struct Reach<DescriptorOf, &Record::descriptor_>;

// A closed socket's record holds descriptor -1 until a socket takes it again, which sets its
// own descriptor; -2 marks a record seen in the free list by the previous call.
constexpr int seenFree = -2;

} // namespace

std::size_t releaseClosedSocketRecords(net::execution_context& ctx) {
    if (!boost::asio::has_service<Reactor>(ctx))
        return 0;
    Reactor& reactor = boost::asio::use_service<Reactor>(ctx);
    detail::conditionally_enabled_mutex::scoped_lock lock(reactor.*member(LockOf{}));
    Pool& pool = reactor.*member(PoolOf{});
    std::size_t freed = 0;
    Record** link = &(pool.*member(FreeListOf{}));
    while (*link) {
        Record* r = *link;
        int& descriptor = r->*member(DescriptorOf{});
        if (descriptor == seenFree) {
            *link = detail::object_pool_access::next(r);
            detail::object_pool_access::destroy(r);
            ++freed;
        } else {
            descriptor = seenFree;
            link = &detail::object_pool_access::next(r);
        }
    }
    return freed;
}
#else
std::size_t releaseClosedSocketRecords(net::execution_context&) { return 0; }
#endif

std::size_t heldFreeBytes() {
    const struct mallinfo2 mi = ::mallinfo2();
    return mi.fordblks;
}

bool returnFreedMemory(std::size_t atLeast) {
    if (heldFreeBytes() < atLeast)
        return false;
    ::malloc_trim(0);
    return true;
}

net::awaitable<void> keepReturningFreedMemory(Context& ctx, std::chrono::seconds every) {
    using namespace net::experimental::awaitable_operators;
    net::steady_timer timer(co_await net::this_coro::executor);
    while (!ctx.cancelled()) {
        timer.expires_after(every);
        co_await (timer.async_wait(use_tuple) || ctx.wait());
        if (!ctx.cancelled()) {
            releaseClosedSocketRecords(
                boost::asio::query(timer.get_executor(), boost::asio::execution::context));
            returnFreedMemory();
        }
    }
}

} // namespace kw::service
