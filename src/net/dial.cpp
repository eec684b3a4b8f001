#include "net/dial.hpp"

#include "base/hostport.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace kw {

using tcp = net::ip::tcp;

// One name lookup, shared by the waiting resolve() and the pool thread that runs it. The thread
// reports through the eventfd, which lives as long as the job, so a late answer writes to a
// descriptor that is still open even when nobody waits any more.
struct HostLookup::Job {
    std::string host;
    std::string port;
    int fd = -1;
    std::atomic<bool> abandoned{false}; // the waiter is gone: a queued lookup is skipped

    std::mutex mu; // guards the answer below
    bool done = false;
    error_code ec;
    Endpoints endpoints;

    // The descriptor resolve() waits on; touched only on the waiter's executor.
    net::posix::stream_descriptor* wait = nullptr;

    ~Job() {
        if (fd >= 0)
            ::close(fd);
    }

    void finish(error_code code, Endpoints eps) {
        {
            std::lock_guard lock(mu);
            done = true;
            ec = code;
            endpoints = std::move(eps);
        }
        const std::uint64_t one = 1;
        while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

    void run() {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        addrinfo* list = nullptr;
        error_code code;
        // Asio's own wrapper, which Asio's resolver calls too: the same error codes and texts.
        net::detail::socket_ops::getaddrinfo(host.c_str(), port.c_str(), hints, &list, code);
        Endpoints eps;
        for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
            if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)
                continue;
            tcp::endpoint ep;
            if (ai->ai_addrlen > ep.capacity())
                continue;
            std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
            ep.resize(ai->ai_addrlen);
            eps.push_back(ep);
        }
        if (list)
            net::detail::socket_ops::freeaddrinfo(list);
        finish(code, std::move(eps));
    }
};

namespace {

// The lookup threads: started on demand, detached, at most maxConcurrentLookups at a time; each
// takes queued jobs until none is left. The pool is never destroyed, so a thread still inside
// getaddrinfo when the program ends touches nothing that static destruction has freed.
class LookupPool {
public:
    static LookupPool& get() {
        static LookupPool* pool = new LookupPool;
        return *pool;
    }

    void submit(std::shared_ptr<HostLookup::Job> job) {
        std::unique_lock lock(mu_);
        queue_.push_back(job);
        if (running_ >= HostLookup::maxConcurrentLookups)
            return;
        ++running_;
        lock.unlock();
        try {
            std::thread([this] { work(); }).detach();
        } catch (const std::system_error& e) {
            lock.lock();
            --running_;
            if (running_ == 0) {
                // No thread is left to take the queue: fail what waits in it.
                auto waiting = std::move(queue_);
                queue_.clear();
                lock.unlock();
                const error_code code(e.code().value(), boost::system::system_category());
                for (auto& j : waiting)
                    j->finish(code, {});
            }
        }
    }

private:
    void work() {
        for (;;) {
            std::shared_ptr<HostLookup::Job> job;
            {
                std::lock_guard lock(mu_);
                if (queue_.empty()) {
                    --running_;
                    return;
                }
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            if (job->abandoned.load())
                job->finish(net::error::operation_aborted, {});
            else
                job->run();
        }
    }

    std::mutex mu_;
    std::deque<std::shared_ptr<HostLookup::Job>> queue_;
    int running_ = 0;
};

std::optional<unsigned short> numericPort(std::string_view s) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || value > 65535)
        return std::nullopt;
    return static_cast<unsigned short>(value);
}

} // namespace

HostLookup::HostLookup(net::any_io_executor ex) : ex_(std::move(ex)) {}

HostLookup::~HostLookup() {
    if (job_)
        job_->abandoned = true;
}

void HostLookup::cancel() {
    if (!job_)
        return;
    job_->abandoned = true;
    if (job_->wait) {
        error_code ignored;
        job_->wait->close(ignored);
    }
}

net::awaitable<std::pair<error_code, HostLookup::Endpoints>> HostLookup::resolve(std::string host,
                                                                                std::string port) {
    using Answer = std::pair<error_code, Endpoints>;
    error_code ec;
    const auto addr = net::ip::make_address(host, ec);
    if (!ec) {
        if (const auto p = numericPort(port)) {
            Answer direct;
            direct.second.emplace_back(addr, *p);
            co_return direct;
        }
    }

    auto job = std::make_shared<Job>();
    job->host = std::move(host);
    job->port = std::move(port);
    job->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (job->fd < 0) {
        Answer failed(error_code(errno, boost::system::system_category()), Endpoints{});
        co_return failed;
    }
    const int mine = ::fcntl(job->fd, F_DUPFD_CLOEXEC, 0);
    if (mine < 0) {
        Answer failed(error_code(errno, boost::system::system_category()), Endpoints{});
        co_return failed;
    }
    net::posix::stream_descriptor wait(ex_, mine);
    // Runs also when this frame is destroyed unresumed: the job then no longer points here.
    struct Detach {
        Job& job;
        ~Detach() {
            job.wait = nullptr;
            job.abandoned = true;
        }
    } detach{*job};
    job->wait = &wait;
    job_ = job;
    LookupPool::get().submit(job);

    auto [wec] = co_await wait.async_wait(net::posix::descriptor_base::wait_read, use_tuple);
    Answer out;
    if (wec) {
        out.first = net::error::operation_aborted;
        co_return out;
    }
    std::lock_guard lock(job->mu);
    if (!job->done) {
        out.first = net::error::operation_aborted;
        co_return out;
    }
    out.first = job->ec;
    out.second = std::move(job->endpoints);
    co_return out;
}

net::awaitable<Result<tcp::socket>> dialTcp(std::string_view address, DialOptions opts) {
    auto ex = co_await net::this_coro::executor;
    const std::string prefix = "dial tcp " + std::string(address) + ": ";
    const auto hp = splitHostPort(address);
    if (!hp)
        co_return Error(prefix + "missing port in address");

    tcp::socket sock(ex);
    HostLookup lookup(ex);
    // The limit closes what is in progress; the pending operation then fails.
    // `over` is set before this frame goes away, so a timer handler that was already queued
    // when the timer was cancelled touches nothing.
    struct Flags {
        bool fired = false;
        bool over = false;
    };
    auto flags = std::make_shared<Flags>();
    struct Over {
        std::shared_ptr<Flags> f;
        ~Over() { f->over = true; }
    } over{flags};
    net::steady_timer timer(ex, opts.timeout);
    timer.async_wait([flags, &sock, &lookup](error_code ec) {
        if (ec || flags->over)
            return;
        flags->fired = true;
        lookup.cancel();
        error_code ignored;
        sock.close(ignored);
    });

    auto [rec, endpoints] = co_await lookup.resolve(std::string(hp->host), std::string(hp->port));
    if (rec || flags->fired) {
        timer.cancel();
        const error_code code = rec ? rec : error_code(net::error::timed_out);
        co_return Error(prefix + (flags->fired ? "i/o timeout" : describe(code)), code);
    }
    auto [cec, ep] = co_await net::async_connect(sock, endpoints, use_tuple);
    (void)ep;
    timer.cancel();
    if (cec || flags->fired) {
        const error_code code = cec ? cec : error_code(net::error::timed_out);
        co_return Error(prefix + (flags->fired ? "i/o timeout" : describe(code)), code);
    }
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    if (opts.keepAlive.count() > 0) {
        sock.set_option(net::socket_base::keep_alive(true), ignored);
        const int idle = static_cast<int>(opts.keepAlive.count());
        ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    }
    co_return std::move(sock);
}

} // namespace kw
