#include "upstream/transport.hpp"

#include "base/gate.hpp"
#include "base/hostport.hpp"
#include "upstream/h1.hpp"
#include "upstream/h2.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <deque>
#include <map>
#include <utility>
#include <variant>
#include <vector>

namespace kw::upstream {

namespace {

using H1Ptr = std::shared_ptr<H1Conn>;
using H2Ptr = std::shared_ptr<H2Conn>;
using AnyConn = std::variant<H1Ptr, H2Ptr>;

constexpr int maxAttempts = 3;
constexpr int maxPoolRounds = 64;

// Counts a connection busy for its lifetime; one counted already (handed over) is taken over.
class BusyCount {
public:
    BusyCount(int& count, bool counted) : n_(count) {
        if (!counted)
            ++n_;
    }
    ~BusyCount() { --n_; }
    BusyCount(const BusyCount&) = delete;
    BusyCount& operator=(const BusyCount&) = delete;

private:
    int& n_;
};

// The pool key and dial address: host:port, port 443 when the URL names none.
std::string poolKey(const std::string& host) {
    if (auto hp = splitHostPort(host); hp && !hp->port.empty())
        return host;
    if (auto hp = splitHostPort(host))
        return host + "443";
    return host + ":443";
}

// Closes an idle connection when it has waited too long. Owns the connection while it waits;
// the pool only refers to it.
net::awaitable<void> idleWatch(H1Ptr c, std::shared_ptr<net::steady_timer> t, std::uint64_t gen) {
    co_await t->async_wait(use_tuple);
    if (c->idle && c->idleGen == gen) {
        c->idle = false;
        c->close();
    }
}

} // namespace

class Transport::Impl : public std::enable_shared_from_this<Transport::Impl> {
public:
    explicit Impl(Config c) : cfg(std::move(c)) {}

    // A request that found nothing to reuse and started a dial. It takes whichever comes first:
    // an HTTP/1.1 connection that another request gives back, or the end of its dial. A dial
    // whose request was served first hands its connection on as if it came back.
    struct Waiter {
        explicit Waiter(const net::any_io_executor& ex) : gate(ex), ex(ex) {}
        Gate gate;
        net::any_io_executor ex;
        std::optional<Result<AnyConn>> got;
        bool gaveUp = false; // its request was cancelled
        net::cancellation_signal stopDial; // stops its dial: the request was served or gave up
    };
    using WaiterPtr = std::shared_ptr<Waiter>;

    struct HostPool {
        std::vector<std::weak_ptr<H1Conn>> idle; // most recently used last
        std::vector<std::weak_ptr<H2Conn>> h2;
        std::deque<WaiterPtr> waiters; // oldest first
        bool h1Known = false; // a connection offered HTTP/2 here and the lab chose HTTP/1.1
        int dialingH2 = 0;    // dials in progress that offer HTTP/2
        int busyH1 = 0;       // HTTP/1.1 connections carrying a request now, or handed to one
        std::unique_ptr<Gate> dialGate; // opened when a dial ends
        Duration dialTime{};  // how long dials here take (a moving average); zero before the first
    };

    net::awaitable<Result<AnyConn>> getConn(const std::string& key, bool h1Only);
    net::awaitable<Result<AnyConn>> dialNew(const std::string& key, bool h1Only, HostPool& pool);
    net::awaitable<Result<AnyConn>> dialOrTakeBack(const std::string& key, bool h1Only,
                                                   HostPool& pool);
    static net::awaitable<void> dialFor(std::shared_ptr<Impl> self, std::string key, bool h1Only,
                                        WaiterPtr w);
    bool handToWaiter(HostPool& pool, const H1Ptr& c);
    void putIdle(const H1Ptr& c);
    void closeIdle();
    std::size_t idleCount(const std::string& key);
    std::size_t h2Count(const std::string& key);

    Config cfg;
    std::shared_ptr<net::ssl::context> ctx;
    Stats stats;
    std::map<std::string, HostPool> pools;
    bool closed = false; // the Transport is gone: dials that end now keep nothing
};

net::awaitable<Result<AnyConn>> Transport::Impl::getConn(const std::string& key, bool h1Only) {
    const auto ex = co_await net::this_coro::executor;
    HostPool& pool = pools[key]; // map nodes are never removed
    for (int round = 0; round < maxPoolRounds; ++round) {
        if (!h1Only) {
            for (auto it = pool.h2.begin(); it != pool.h2.end();) {
                H2Ptr c = it->lock();
                if (!c || !c->alive()) {
                    it = pool.h2.erase(it);
                    continue;
                }
                if (c->executor() == ex && c->canTakeRequest())
                    co_return AnyConn(std::move(c));
                ++it;
            }
        }
        while (!pool.idle.empty()) {
            H1Ptr c = pool.idle.back().lock();
            pool.idle.pop_back();
            if (!c || !c->idle)
                continue;
            c->idle = false;
            if (c->idleTimer)
                c->idleTimer->cancel();
            if (c->conn && c->conn->get_executor() == ex && c->alive()) {
                c->reused = true;
                co_return AnyConn(std::move(c));
            }
            c->close();
        }
        // A connection being dialled may turn out HTTP/2 and carry this request too: wait for
        // it rather than open one connection per request, unless the lab is known to speak
        // HTTP/1.1 only.
        if (!h1Only && !pool.h1Known && pool.dialingH2 > 0) {
            if (!pool.dialGate)
                pool.dialGate = std::make_unique<Gate>(ex);
            if (co_await pool.dialGate->wait() == Gate::Wake::cancelled)
                co_return Error("cancelled", net::error::operation_aborted);
            continue;
        }
        break;
    }
    co_return co_await dialOrTakeBack(key, h1Only, pool);
}

net::awaitable<Result<AnyConn>>
Transport::Impl::dialOrTakeBack(const std::string& key, bool h1Only, HostPool& pool) {
    auto w = std::make_shared<Waiter>(co_await net::this_coro::executor);
    // Upgrade requests need a connection of their own kind (offered HTTP/1.1 only); the ones
    // that come back are not.
    if (!h1Only)
        pool.waiters.push_back(w);
    // Requests come in bursts, beyond what the idle cap keeps: a connection that comes back
    // within about the time a dial takes serves the request at no cost, so it is waited for that
    // long before dialling. Only where the lab speaks HTTP/1.1 (a dial that may turn out HTTP/2
    // is waited for by the requests behind it already), and only while a connection is busy:
    // after a quiet spell the pool is empty, nothing can come back, and a burst that waited
    // would only add the wait to every dial. A busy connection serves one waiter after another
    // (an exchange takes far less than a dial), so one is enough to wait for.
    const bool labIsH1 = pool.h1Known || !cfg.http2;
    const bool oneMayComeBack = pool.busyH1 > 0;
    if (!h1Only && labIsH1 && oneMayComeBack && pool.dialTime > Duration::zero()) {
        const auto until = Gate::Clock::now() + std::min<Duration>(pool.dialTime, cfg.maxDialWait);
        while (!w->got) {
            const auto wake = co_await w->gate.wait(until);
            if (wake == Gate::Wake::timeout)
                break;
            if (wake == Gate::Wake::cancelled && !w->got) {
                std::erase(pool.waiters, w);
                co_return Error("cancelled", net::error::operation_aborted);
            }
        }
        if (w->got)
            co_return std::move(*w->got);
    }
    // The completion handler holds the waiter, so the signal outlives the slot bound to it.
    auto keep = [w](const std::exception_ptr&) {};
    net::co_spawn(w->ex, dialFor(shared_from_this(), key, h1Only, w),
                  net::bind_cancellation_slot(w->stopDial.slot(), std::move(keep)));
    while (!w->got) {
        if (co_await w->gate.wait() != Gate::Wake::cancelled)
            continue;
        std::erase(pool.waiters, w);
        w->gaveUp = true;
        if (!w->got) {
            w->stopDial.emit(net::cancellation_type::terminal);
        } else if (*w->got) {
            // Given a connection just as it gave up: it goes on to the next request.
            if (auto* h1 = std::get_if<H1Ptr>(&**w->got)) {
                if ((*h1)->handed) {
                    (*h1)->handed = false;
                    --pool.busyH1;
                }
                putIdle(*h1);
            }
        }
        co_return Error("cancelled", net::error::operation_aborted);
    }
    co_return std::move(*w->got);
}

net::awaitable<void> Transport::Impl::dialFor(std::shared_ptr<Impl> self, std::string key,
                                              bool h1Only, WaiterPtr w) {
    HostPool& pool = self->pools[key];
    auto r = co_await self->dialNew(key, h1Only, pool);
    if (!w->got && !w->gaveUp) {
        // Its request still waits for it.
        std::erase(pool.waiters, w);
        w->got = std::move(r);
        w->gate.open();
        co_return;
    }
    if (!r)
        co_return;
    // The request was served by a connection that came back; this one goes to the next
    // request that waits, or to the pool. An HTTP/2 connection is in the pool already.
    if (auto* h1 = std::get_if<H1Ptr>(&*r)) {
        if (self->closed)
            (*h1)->close();
        else
            self->putIdle(*h1);
    }
}

bool Transport::Impl::handToWaiter(HostPool& pool, const H1Ptr& c) {
    const auto ex = c->conn->get_executor();
    for (auto it = pool.waiters.begin(); it != pool.waiters.end(); ++it) {
        WaiterPtr w = *it;
        if (w->got || w->ex != ex)
            continue;
        pool.waiters.erase(it);
        c->reused = true;
        // Busy from now on, for the requests that come before this one has resumed.
        c->handed = true;
        ++pool.busyH1;
        w->got = Result<AnyConn>(AnyConn(c));
        w->gate.open();
        // Its dial is not needed any more: finished, it would only add a connection that the
        // idle cap then closes again when the viewers come in bursts.
        w->stopDial.emit(net::cancellation_type::terminal);
        return true;
    }
    return false;
}

net::awaitable<Result<AnyConn>>
Transport::Impl::dialNew(const std::string& key, bool h1Only, HostPool& pool) {
    const bool offerH2 = cfg.http2 && !h1Only;
    struct Done {
        HostPool& p;
        bool counted;
        ~Done() {
            if (counted)
                --p.dialingH2;
            if (p.dialGate)
                p.dialGate->open();
        }
    } done{pool, offerH2};
    if (offerH2)
        ++pool.dialingH2;

    const auto started = std::chrono::steady_clock::now();
    auto sock = co_await cfg.dial("tcp", key);
    if (!sock)
        co_return sock.error();
    const auto hp = splitHostPort(key);
    const std::string name = hp ? std::string(hp->host) : key;
    if (!ctx)
        ctx = tlsClientContext(nullptr);
    auto conn = std::make_unique<TlsConn>(TlsStream(std::move(*sock), *ctx));
    TlsPeer peer{name, {"http/1.1"}, cfg.tlsHandshakeTimeout};
    if (offerH2)
        peer.alpn.insert(peer.alpn.begin(), "h2");
    auto alpn = co_await tlsHandshake(conn->stream(), peer);
    if (!alpn)
        co_return alpn.error();
    ++stats.dials;
    const Duration took = std::chrono::steady_clock::now() - started;
    pool.dialTime = pool.dialTime == Duration::zero() ? took : (pool.dialTime * 3 + took) / 4;
    if (*alpn == "h2") {
        H2Conn::Settings s;
        s.streamWindow = cfg.h2StreamWindow;
        s.connectionWindow = cfg.h2ConnectionWindow;
        s.idleTimeout = cfg.idleTimeout;
        auto c = H2Conn::start(std::move(conn), key, s);
        if (!c)
            co_return c.error();
        // Requests go on it once the lab has said how many streams it takes at once; the
        // requests waiting for this dial then fill it up to that limit and dial again beyond.
        auto ready = co_await (*c)->ready(cfg.tlsHandshakeTimeout);
        if (!ready)
            co_return ready.error();
        pool.h2.push_back(*c);
        pool.h1Known = false;
        co_return AnyConn(*c);
    }
    if (offerH2)
        pool.h1Known = true;
    co_return AnyConn(std::make_shared<H1Conn>(std::move(conn), key));
}

void Transport::Impl::putIdle(const H1Ptr& c) {
    if (!c->conn || closed) {
        c->close();
        return;
    }
    HostPool& pool = pools[c->key];
    if (handToWaiter(pool, c))
        return;
    if (cfg.maxIdlePerHost == 0 || idleCount(c->key) >= cfg.maxIdlePerHost) {
        c->close();
        return;
    }
    c->idle = true;
    ++c->idleGen;
    c->reused = false;
    auto ex = c->conn->get_executor();
    auto t = std::make_shared<net::steady_timer>(ex, cfg.idleTimeout);
    c->idleTimer = t;
    pool.idle.push_back(c);
    net::co_spawn(ex, idleWatch(c, std::move(t), c->idleGen), net::detached);
}

std::size_t Transport::Impl::idleCount(const std::string& key) {
    auto it = pools.find(key);
    if (it == pools.end())
        return 0;
    auto& idle = it->second.idle;
    std::erase_if(idle, [](const std::weak_ptr<H1Conn>& w) {
        auto c = w.lock();
        return !c || !c->idle;
    });
    return idle.size();
}

std::size_t Transport::Impl::h2Count(const std::string& key) {
    auto it = pools.find(key);
    if (it == pools.end())
        return 0;
    auto& h2 = it->second.h2;
    std::erase_if(h2, [](const std::weak_ptr<H2Conn>& w) {
        auto c = w.lock();
        return !c || !c->alive();
    });
    return h2.size();
}

void Transport::Impl::closeIdle() {
    for (auto& [key, pool] : pools) {
        for (auto& w : pool.idle) {
            if (auto c = w.lock(); c && c->idle) {
                c->idle = false;
                if (c->idleTimer)
                    c->idleTimer->cancel();
                c->close();
            }
        }
        pool.idle.clear();
        for (auto& w : pool.h2) {
            if (auto c = w.lock(); c && c->alive() && !c->busy())
                c->close();
        }
    }
}

Transport::Transport(Config cfg) : impl_(std::make_shared<Impl>(std::move(cfg))) {}

Transport::~Transport() {
    impl_->closed = true;
    impl_->closeIdle();
}

void Transport::closeIdle() { impl_->closeIdle(); }

std::size_t Transport::idleCount(const std::string& hostPort) const {
    return impl_->idleCount(hostPort);
}

std::size_t Transport::h2Count(const std::string& hostPort) const {
    return impl_->h2Count(hostPort);
}

std::size_t Transport::h2Buffered(const std::string& hostPort) const {
    auto it = impl_->pools.find(hostPort);
    if (it == impl_->pools.end())
        return 0;
    std::size_t n = 0;
    for (const auto& w : it->second.h2)
        if (auto c = w.lock())
            n += c->buffered();
    return n;
}

const Stats& Transport::stats() const { return impl_->stats; }

net::awaitable<Status> Transport::roundTrip(Request& req, Receiver& receiver) {
    const std::shared_ptr<Impl> impl = impl_;
    if (req.url.scheme != "https")
        co_return Error("unsupported protocol scheme \"" + req.url.scheme + "\"");
    ExchangeOptions opt;
    opt.responseHeaderTimeout = impl->cfg.responseHeaderTimeout;
    opt.isHead = req.method == "HEAD";
    opt.upgrade = headerHasToken(req.headers, bhttp::field::connection, "upgrade") &&
                  req.headers.find(bhttp::field::upgrade) != req.headers.end();
    opt.askGzip = req.headers.find(bhttp::field::accept_encoding) == req.headers.end() &&
                  req.headers.find(bhttp::field::range) == req.headers.end() && !opt.isHead &&
                  !opt.upgrade;
    const std::string key = poolKey(req.url.host);

    for (int attempt = 1;; ++attempt) {
        auto conn = co_await impl->getConn(key, opt.upgrade);
        if (!conn)
            co_return conn.error();
        Outcome out;
        if (auto* h2 = std::get_if<H2Ptr>(&*conn)) {
            ++impl->stats.h2Streams;
            out = co_await (*h2)->roundTrip(req, receiver, opt);
        } else {
            H1Ptr h1 = std::get<H1Ptr>(*conn);
            if (h1->reused)
                ++impl->stats.reused;
            {
                // Counted busy for the requests that look for a connection meanwhile (one
                // handed over by another request is counted already).
                BusyCount busy(impl->pools[key].busyH1, std::exchange(h1->handed, false));
                out = co_await h1RoundTrip(*h1, req, receiver, opt);
            }
            if (out.reusable)
                impl->putIdle(h1);
            else
                h1->close();
        }
        if (!out.status && out.retryable && !out.answered && attempt < maxAttempts)
            continue;
        co_return out.status;
    }
}

} // namespace kw::upstream
