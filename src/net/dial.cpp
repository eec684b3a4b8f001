#include "net/dial.hpp"

#include "base/hostport.hpp"

#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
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
#include <sys/resource.h>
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

// Sockets are registered with the reactor, which gives each a record from a pool that it never
// frees: from the pool's free list, or new when that is empty. Made new on the I/O thread, those
// records land one between the buffers of every connection of a burst, and after the burst each
// keeps a page of the heap from going back to the system (a few dozen MiB after 10,000 tunnels).
//
// So new records are made on a thread of their own, from that thread's own heap (the allocator
// keeps one per thread), packed together. That thread opens a batch of sockets on the dialers'
// context and closes them at once, which leaves at least that many records on the free list for
// the next dials to take. A dial that finds the last batch used up (a burst got ahead of
// the thread) has its own socket opened there too, and waits for it. The batches are made as
// the last one runs low, each twice as large as the dials since the one before (within bounds).
class SocketRecords : public net::execution_context::service {
public:
    static constexpr int batchMin = 8;
    static constexpr int batchMax = 256;
    static constexpr rlim_t keepFree = 128;
    inline static net::execution_context::id id;

    explicit SocketRecords(net::execution_context& ctx) : service(ctx) {}

    // Opens `sock` (on `ex`, this service's context) for `protocol`.
    error_code open(tcp::socket& sock, const tcp& protocol, const net::any_io_executor& ex);

    // The context is going away: a batch under way is finished first, later ones are dropped.
    void shutdown() override {
        std::lock_guard lock(state_->mu);
        state_->alive = false;
        state_->ex = {};
    }

    // A socket to open on the thread for a dial that waits.
    struct Job {
        tcp::socket& sock;
        tcp protocol;
        error_code ec;
        bool done = false;
    };

    struct State {
        std::mutex mu; // held while the thread uses the context
        bool alive = true;
        net::any_io_executor ex; // set once, by the first dial
        std::once_flag exSet;
        std::atomic<bool> queued{false}; // a batch is asked for and not begun
        std::atomic<int> dials{0};       // since the last batch
        std::atomic<int> left{0};        // records of the last batch not yet taken (about)
        std::mutex waitMu;               // guards `waiting` and each job's `done`
        std::deque<Job*> waiting;
        std::condition_variable opened;

        // On the thread.
        void makeBatch() {
            std::lock_guard lock(mu);
            queued = false;
            std::deque<Job*> jobs;
            {
                std::lock_guard wl(waitMu);
                jobs.swap(waiting);
            }
            for (Job* job : jobs) {
                if (alive)
                    job->sock.open(job->protocol, job->ec);
                else
                    job->ec = net::error::operation_aborted;
            }
            if (!jobs.empty()) {
                std::lock_guard wl(waitMu);
                for (Job* job : jobs)
                    job->done = true;
                opened.notify_all();
            }
            if (!alive)
                return;
            // Twice what the last while took: bursts come in runs. The batch holds descriptors
            // for a moment, so it keeps off the top eighth of the process's table: a dial or
            // accept on the I/O thread must not find it full because of the batch.
            const int n = std::clamp(2 * dials.exchange(0), batchMin, batchMax);
            struct rlimit lim {};
            rlim_t below = 0;
            if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur > 2 * keepFree)
                below = lim.rlim_cur - std::max<rlim_t>(lim.rlim_cur / 8, keepFree);
            std::vector<tcp::socket> batch;
            batch.reserve(static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i) {
                tcp::socket s(ex);
                error_code ec;
                s.open(tcp::v4(), ec);
                if (ec || static_cast<rlim_t>(s.native_handle()) >= below)
                    break;
                batch.push_back(std::move(s));
            }
            left = static_cast<int>(batch.size());
        }
    };

private:
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The thread that makes the batches; it lives as long as the program. When it cannot be
// started, sockets are opened in place.
class BatchMaker {
public:
    static BatchMaker& get() {
        static BatchMaker* maker = new BatchMaker;
        return *maker;
    }

    // Whether the thread runs and has taken `st`.
    bool submit(std::shared_ptr<SocketRecords::State> st) {
        std::unique_lock lock(mu_);
        if (!started_) {
            started_ = true;
            try {
                std::thread([this] { work(); }).detach();
                running_ = true;
            } catch (const std::system_error&) {
            }
        }
        if (!running_)
            return false;
        queue_.push_back(std::move(st));
        lock.unlock();
        wake_.notify_one();
        return true;
    }

private:
    void work() {
        std::unique_lock lock(mu_);
        for (;;) {
            wake_.wait(lock, [&] { return !queue_.empty(); });
            auto st = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            st->makeBatch();
            st.reset();
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<SocketRecords::State>> queue_;
    bool started_ = false;
    bool running_ = false;
};

error_code SocketRecords::open(tcp::socket& sock, const tcp& protocol,
                               const net::any_io_executor& ex) {
    State& st = *state_;
    st.dials.fetch_add(1);
    const int before = st.left.fetch_sub(1);
    const bool spare = before > 0;
    std::call_once(st.exSet, [&] { st.ex = ex; });
    Job job{sock, protocol, {}, false};
    if (!spare) {
        std::lock_guard wl(st.waitMu);
        st.waiting.push_back(&job);
    }
    // A new batch once the last one runs low.
    if (before <= batchMin && !st.queued.exchange(true) && !BatchMaker::get().submit(state_)) {
        st.queued = false; // no thread: sockets are opened here
        if (!spare) {
            std::lock_guard wl(st.waitMu);
            std::erase(st.waiting, &job);
        }
        sock.open(protocol, job.ec);
        return job.ec;
    }
    if (spare) {
        sock.open(protocol, job.ec);
        return job.ec;
    }
    std::unique_lock wl(st.waitMu);
    st.opened.wait(wl, [&] { return job.done; });
    return job.ec;
}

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
    // Every address in turn, as the resolver gave them, until one answers.
    auto& records = net::use_service<SocketRecords>(net::query(ex, net::execution::context));
    error_code cec = net::error::not_found;
    for (const auto& ep : endpoints) {
        error_code ignored;
        sock.close(ignored);
        if (flags->fired)
            break;
        cec = records.open(sock, ep.protocol(), ex);
        if (cec)
            continue;
        auto [ec] = co_await sock.async_connect(ep, use_tuple);
        cec = ec;
        if (!cec || flags->fired)
            break;
    }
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
