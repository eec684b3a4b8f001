#include "net/splice.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include <memory>

namespace kw {

namespace {

// An idle splice costs little: while a direction's reads have been short it holds no buffer
// between them, and a buffer grows only once a read has filled it.
constexpr std::size_t bufferStart = 1024;
constexpr std::size_t bufferMax = 64 * 1024;
// Reads in a row that a direction serves without waiting, before it lets other work run.
constexpr int pumpRounds = 16;

using Done = net::any_completion_handler<void(error_code)>;

// Both directions of one splice. Each direction always has exactly one read or write under
// way until it ends; every handler holds the splice, so it lives until the last has run.
class Splicer final : public std::enable_shared_from_this<Splicer> {
public:
    Splicer(Conn& a, Conn& b, OnEnd whenBEnds)
        : a_(a), b_(b), ex_(a.get_executor()), ab_(a, b, OnEnd::halfClose),
          ba_(b, a, whenBEnds) {}

    // The connections, when the splice owns them; they go with the splice.
    ConnPtr ownA, ownB;
    // Called once both directions have ended and both connections are closed.
    std::function<void()> onDone;
    Done handler;

    void start() {
        // A caller's cancellation cancels the reads and writes under way; their failure then
        // closes both connections, as any failed read or write does.
        if (handler) {
            auto slot = net::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                parent_ = slot;
                slot.assign([this](net::cancellation_type) {
                    for (Dir* d : {&ab_, &ba_})
                        if (d->running)
                            d->op.emit(net::cancellation_type::all);
                });
            }
        }
        for (Dir* d : {&ab_, &ba_}) {
            if (d->to->tellsItsEnd())
                watchGone(*d);
            awaitData(*d);
        }
    }

private:
    struct Dir {
        Dir(Conn& f, Conn& t, OnEnd e) : from(&f), to(&t), end(e) {}
        Conn* from;
        Conn* to;
        OnEnd end;
        std::unique_ptr<char[]> buf;
        std::size_t cap = 0;
        std::size_t have = 0; // bytes of the last read, to be written
        std::size_t sent = 0; // of those, written
        error_code readEc;    // what the last read reported with its bytes
        bool running = true;
        net::cancellation_signal op;   // the read or write under way
        net::cancellation_signal gone; // the watch on `to`
    };

    template <class F> auto bound(net::cancellation_signal& sig, F f) {
        return net::bind_cancellation_slot(sig.slot(), net::bind_executor(ex_, std::move(f)));
    }

    // Waits for the next bytes without a buffer; the read that follows takes them, at once
    // where the connection can hand them over without waiting.
    void awaitData(Dir& d) {
        d.from->startWaitReadable(Conn::Handler(bound(
            d.op, [self = shared_from_this(), &d](error_code ec, std::size_t) {
                if (ec) {
                    self->onRead(d, ec, 0);
                    return;
                }
                self->ensureBuffer(d);
                if (const std::size_t n = d.from->readNow(net::buffer(d.buf.get(), d.cap))) {
                    self->onRead(d, {}, n);
                    return;
                }
                self->read(d);
            })));
    }

    static void ensureBuffer(Dir& d) {
        if (!d.buf) {
            d.cap = bufferStart;
            d.buf = std::make_unique_for_overwrite<char[]>(d.cap);
        }
    }

    void read(Dir& d) {
        ensureBuffer(d);
        d.from->startRead(net::buffer(d.buf.get(), d.cap),
                          Conn::Handler(bound(d.op, [self = shared_from_this(), &d](
                                                        error_code ec, std::size_t n) {
                              self->onRead(d, ec, n);
                          })));
    }

    void onRead(Dir& d, error_code ec, std::size_t n) {
        d.have = n;
        d.sent = 0;
        if (n == 0) {
            afterData(d, ec);
            return;
        }
        d.readEc = ec;
        pump(d);
    }

    // The bytes of the last read go out, and the next ones come in, as far as both sides can
    // do it at once; what would wait is left to a write or a read of the usual kind. A direction
    // that always finds bytes waiting still goes through the scheduler after `pumpRounds` reads,
    // so it never holds the thread for long.
    void pump(Dir& d) {
        for (int round = 0;; ++round) {
            while (d.sent < d.have) {
                const std::size_t k =
                    d.to->writeNow(net::const_buffer(d.buf.get() + d.sent, d.have - d.sent));
                if (k == 0)
                    break;
                d.sent += k;
            }
            if (d.sent < d.have) {
                write(d);
                return;
            }
            // A short read into the small buffer, an end or a failure behind the bytes, or
            // enough rounds: the usual way on.
            if (d.readEc || round + 1 >= pumpRounds || (d.have < d.cap && d.cap == bufferStart)) {
                afterData(d, d.readEc);
                return;
            }
            grow(d);
            const std::size_t n = d.from->readNow(net::buffer(d.buf.get(), d.cap));
            if (n == 0) {
                read(d);
                return;
            }
            d.have = n;
            d.sent = 0;
        }
    }

    void write(Dir& d) {
        const net::const_buffer rest(d.buf.get() + d.sent, d.have - d.sent);
        d.to->startWrite(std::span<const net::const_buffer>(&rest, 1),
                         Conn::Handler(bound(d.op, [self = shared_from_this(), &d](
                                                       error_code ec, std::size_t n) {
                             self->onWrite(d, ec, n);
                         })));
    }

    void onWrite(Dir& d, error_code ec, std::size_t n) {
        d.sent += n;
        if (ec)
            afterData(d, ec);
        else
            pump(d);
    }

    // A buffer that the last read filled grows to the largest size.
    static void grow(Dir& d) {
        if (d.have == d.cap && d.cap < bufferMax) {
            d.cap = bufferMax;
            d.buf = std::make_unique_for_overwrite<char[]>(d.cap);
        }
    }

    // The bytes of the last read are out (or could not go): the direction ends with its
    // read's end or failure, else reads on.
    void afterData(Dir& d, error_code ec) {
        if (ec == net::error::eof && d.end == OnEnd::halfClose) {
            d.to->closeWrite();
            finish(d);
            return;
        }
        if (ec) {
            d.to->close(); // first: with OnEnd::closeBoth the side whose reads may go on
            d.from->close();
            finish(d);
            return;
        }
        if (d.have < d.cap && d.cap == bufferStart) {
            // Short reads into the small buffer: a quiet or chatty side. Hold nothing while
            // it is quiet.
            d.buf.reset();
            d.cap = 0;
            awaitData(d);
            return;
        }
        grow(d);
        read(d);
    }

    // While a direction runs, the side it writes to is watched: once it is gone, nothing can
    // reach it any more, and the copy into it may wait for ever on a side that neither sends
    // nor reads. Once the direction has ended that side is half-closed, and the peer's end of
    // it is no longer a reason to cut the other direction, which still delivers what was sent.
    void watchGone(Dir& d) {
        d.to->startWaitGone(
            Conn::GoneHandler(bound(d.gone, [self = shared_from_this(), &d](error_code why) {
                if (why == net::error::operation_aborted || !d.running)
                    return;
                d.to->close();
                d.from->close();
                d.op.emit(net::cancellation_type::all);
            })));
    }

    void finish(Dir& d) {
        d.running = false;
        d.buf.reset();
        d.gone.emit(net::cancellation_type::all);
        if (ab_.running || ba_.running)
            return;
        a_.close();
        b_.close();
        if (parent_.is_connected())
            parent_.clear();
        if (handler) {
            // Posted: the caller may destroy both connections as soon as it resumes.
            auto h = std::move(handler);
            net::post(ex_, net::append(std::move(h), error_code()));
        }
        if (onDone) {
            auto f = std::move(onDone);
            f();
        }
    }

    Conn& a_;
    Conn& b_;
    Conn::executor_type ex_;
    Dir ab_;
    Dir ba_;
    net::cancellation_slot parent_;
};

struct InitSplice {
    void operator()(Done h, Conn* a, Conn* b, OnEnd whenBEnds) const {
        auto s = std::make_shared<Splicer>(*a, *b, whenBEnds);
        s->handler.swap(h); // Boost 1.81: its move assignment recurses for ever
        s->start();
    }
};

} // namespace

net::awaitable<void> splice(Conn& a, Conn& b, OnEnd whenBEnds) {
    co_await net::async_initiate<const tuple_token&, void(error_code)>(InitSplice{}, use_tuple, &a,
                                                                        &b, whenBEnds);
}

void startSplice(ConnPtr a, ConnPtr b, OnEnd whenBEnds, std::function<void()> done) {
    auto s = std::make_shared<Splicer>(*a, *b, whenBEnds);
    s->ownA = std::move(a);
    s->ownB = std::move(b);
    s->onDone = std::move(done);
    s->start();
}

} // namespace kw
