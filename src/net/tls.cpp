#include "net/tls.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <boost/asio/append.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kw {

namespace {

Status setPeerName(SSL* ssl, const std::string& name) {
    error_code ec;
    (void)net::ip::make_address(name, ec);
    if (!ec) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1)
            return Error("tls: cannot check the address " + name);
        return {};
    }
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 || SSL_set1_host(ssl, name.c_str()) != 1)
        return Error("tls: invalid server name " + name);
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return {};
}

std::string handshakeError(SSL* ssl, error_code ec) {
    const long vr = SSL_get_verify_result(ssl);
    if (vr != X509_V_OK)
        return std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(vr);
    return "tls: " + describe(ec);
}

// The ALPN offer in its wire form: each name behind its length.
std::string alpnWire(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        out += static_cast<char>(n.size());
        out += n;
    }
    return out;
}

} // namespace

std::shared_ptr<net::ssl::context> tlsClientContext(X509_STORE* roots) {
    auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    if (roots) {
        SSL_CTX_set1_cert_store(ctx->native_handle(), roots);
    } else {
        error_code ignored;
        ctx->set_default_verify_paths(ignored);
    }
    ctx->set_verify_mode(net::ssl::verify_peer);
    return ctx;
}

net::awaitable<Result<std::string>> tlsHandshake(TlsStream& stream, const TlsPeer& peer) {
    using namespace net::experimental::awaitable_operators;
    SSL* ssl = stream.native_handle();
    // Every failure below empties the thread's error queue: a stale entry would otherwise be
    // taken for the cause of the next failing call on this thread.
    if (auto st = setPeerName(ssl, peer.name); !st) {
        ERR_clear_error();
        co_return st.error();
    }
    const std::string alpn = alpnWire(peer.alpn);
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.data()),
                        static_cast<unsigned>(alpn.size()));

    net::steady_timer timer(co_await net::this_coro::executor, peer.limit);
    auto r = co_await (stream.async_handshake(net::ssl::stream_base::client, use_tuple) ||
                       timer.async_wait(use_tuple));
    if (r.index() == 1) {
        ERR_clear_error();
        co_return Error(peer.timeoutText, net::error::timed_out);
    }
    if (auto [ec] = std::get<0>(r); ec) {
        std::string text = handshakeError(ssl, ec);
        ERR_clear_error();
        co_return Error(std::move(text), ec);
    }
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &len);
    std::string chosen;
    if (proto)
        chosen.assign(reinterpret_cast<const char*>(proto), len);
    co_return Result<std::string>(boost::system::in_place_value, std::move(chosen));
}

// ---- record layer ----------------------------------------------------------------------------

namespace {

constexpr std::size_t readStart = 17 * 1024; // one whole record
constexpr std::size_t readMax = 64 * 1024;
// What a write's records may add to its bytes: header, tag and padding of each record, with
// room to spare (a guess that is too small only costs a regrowth).
constexpr std::size_t recordOverhead = 64;
constexpr std::size_t recordPlain = 16 * 1024;

error_code sslFailure() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0)
        return net::error::connection_reset;
    return error_code(static_cast<int>(e), net::error::get_ssl_category());
}

} // namespace

void TlsRecordIo::Bytes::reserve(std::size_t n) {
    if (n <= cap)
        return;
    const std::size_t want = std::max<std::size_t>({n, cap + cap / 2, 4096});
    auto grown = std::make_unique_for_overwrite<unsigned char[]>(want);
    if (len > 0)
        std::memcpy(grown.get(), data.get(), len);
    data = std::move(grown);
    cap = want;
}

void TlsRecordIo::Bytes::append(const void* p, std::size_t n) {
    reserve(len + n);
    std::memcpy(data.get() + len, p, n);
    len += n;
}

// The SSL's BIO: reads take the records the socket brought in (and report "try again" when
// none are left), writes add records to those the next socket write sends. A BIO whose layer
// has gone fails both.
struct RecordBio {
    static TlsRecordIo* io(BIO* b) { return static_cast<TlsRecordIo*>(BIO_get_data(b)); }

    static int write(BIO* b, const char* p, int n) {
        BIO_clear_retry_flags(b);
        TlsRecordIo* self = io(b);
        if (!self)
            return -1;
        if (n <= 0)
            return 0;
        self->pending_.append(p, static_cast<std::size_t>(n));
        return n;
    }

    static int read(BIO* b, char* p, int n) {
        BIO_clear_retry_flags(b);
        TlsRecordIo* self = io(b);
        if (!self)
            return -1;
        if (n <= 0)
            return 0;
        const std::size_t there = self->in_.len - self->inStart_;
        if (there == 0) {
            BIO_set_retry_read(b);
            return -1;
        }
        const std::size_t k = std::min(there, static_cast<std::size_t>(n));
        std::memcpy(p, self->in_.data.get() + self->inStart_, k);
        self->inStart_ += k;
        return static_cast<int>(k);
    }

    static long ctrl(BIO* b, int cmd, long, void*) {
        TlsRecordIo* self = io(b);
        switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_PENDING:
            return self ? static_cast<long>(self->in_.len - self->inStart_) : 0;
        case BIO_CTRL_WPENDING:
            return self ? static_cast<long>(self->pending_.len) : 0;
        default:
            return 0;
        }
    }

    static int create(BIO* b) {
        BIO_set_init(b, 1);
        return 1;
    }

    static int destroy(BIO*) { return 1; }

    static BIO_METHOD* method() {
        static BIO_METHOD* const m = [] {
            BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK,
                                            "kw record layer");
            if (made && (BIO_meth_set_write(made, &write) != 1 ||
                         BIO_meth_set_read(made, &read) != 1 ||
                         BIO_meth_set_ctrl(made, &ctrl) != 1 ||
                         BIO_meth_set_create(made, &create) != 1 ||
                         BIO_meth_set_destroy(made, &destroy) != 1)) {
                BIO_meth_free(made);
                made = nullptr;
            }
            return made;
        }();
        return m;
    }
};

TlsRecordIo::~TlsRecordIo() {
    // The SSL (and with it the BIO) may outlive this layer by a little: it then fails its I/O.
    if (bio_)
        BIO_set_data(bio_, nullptr);
}

error_code TlsRecordIo::ready(TlsStream& s) {
    if (bio_)
        return {};
    SSL* ssl = s.native_handle();
    if (!SSL_is_init_finished(ssl))
        return net::error::not_connected;
    BIO_METHOD* method = RecordBio::method();
    BIO* bio = method ? BIO_new(method) : nullptr;
    if (!bio)
        return net::error::no_memory;
    in_.reserve(readStart);
    // Records that came behind the handshake wait in the stream's buffer: they move along.
    BIO* old = SSL_get_rbio(ssl);
    unsigned char tmp[4096];
    for (int i = 0; i < 64; ++i) {
        const int k = BIO_read(old, tmp, sizeof tmp);
        if (k <= 0)
            break;
        in_.append(tmp, static_cast<std::size_t>(k));
    }
    BIO_set_data(bio, this);
    SSL_set_bio(ssl, bio, bio); // one reference serves both ways
    // A renegotiation would need the stream's verification, which is gone with its buffers.
    SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);
    bio_ = bio;
    return {};
}

void TlsRecordIo::finish(TlsStream& s, Handler h, error_code ec, std::size_t n, bool posted) {
    if (posted)
        std::move(h)(ec, n);
    else
        net::post(s.get_executor(), net::append(std::move(h), ec, n));
}

void TlsRecordIo::read(TlsStream& s, net::mutable_buffer buf, Handler h) {
    if (error_code ec = ready(s)) {
        finish(s, std::move(h), ec, 0, false);
        return;
    }
    tryRead(s, buf, std::move(h), false);
}

void TlsRecordIo::tryRead(TlsStream& s, net::mutable_buffer buf, Handler h, bool posted) {
    if (failed_) {
        finish(s, std::move(h), std::exchange(failed_, {}), 0, posted);
        return;
    }
    SSL* ssl = s.native_handle();
    ERR_clear_error();
    const int k = SSL_read(ssl, buf.data(), static_cast<int>(std::min<std::size_t>(buf.size(), INT_MAX)));
    if (k > 0) {
        // SSL_read gives one record at a time: the records already here fill the buffer, so a
        // batch read from the socket is one read for the caller, not one per 16 KiB.
        std::size_t got = static_cast<std::size_t>(k);
        while (got < buf.size()) {
            auto* more = static_cast<unsigned char*>(buf.data()) + got;
            const int room = static_cast<int>(std::min<std::size_t>(buf.size() - got, INT_MAX));
            const int j = SSL_read(ssl, more, room);
            if (j > 0) {
                got += static_cast<std::size_t>(j);
                continue;
            }
            // The end or a failure behind the bytes is the next read's answer.
            switch (SSL_get_error(ssl, j)) {
            case SSL_ERROR_WANT_READ:
                ERR_clear_error();
                break;
            case SSL_ERROR_ZERO_RETURN:
                ERR_clear_error();
                failed_ = net::error::eof;
                break;
            default:
                failed_ = sslFailure();
                break;
            }
            break;
        }
        finish(s, std::move(h), {}, got, posted);
        return;
    }
    switch (SSL_get_error(ssl, k)) {
    case SSL_ERROR_ZERO_RETURN:
        finish(s, std::move(h), net::error::eof, 0, posted);
        return;
    case SSL_ERROR_WANT_READ:
        break;
    default:
        finish(s, std::move(h), sslFailure(), 0, posted);
        return;
    }
    if (peerEnded_) {
        finish(s, std::move(h), net::ssl::error::stream_truncated, 0, posted);
        return;
    }
    // The SSL wants more: the socket's next bytes go behind what is left (the SSL takes all it
    // can before it asks, so usually nothing is).
    const std::size_t left = in_.len - inStart_;
    if (inStart_ > 0) {
        if (left > 0)
            std::memmove(in_.data.get(), in_.data.get() + inStart_, left);
        in_.len = left;
        inStart_ = 0;
    }
    in_.reserve(in_.len + readStart);
    const std::size_t room = in_.cap - in_.len;
    auto slot = net::get_associated_cancellation_slot(h);
    s.next_layer().async_read_some(
        net::buffer(in_.data.get() + in_.len, room),
        net::bind_cancellation_slot(slot, [this, &s, buf, room, h = std::move(h)](
                                              error_code ec, std::size_t n) mutable {
            in_.len += n;
            if (ec == net::error::eof) {
                peerEnded_ = true;
            } else if (ec) {
                std::move(h)(ec, 0);
                return;
            }
            if (n == room && in_.cap < readMax)
                in_.reserve(readMax);
            tryRead(s, buf, std::move(h), true);
        }));
}

void TlsRecordIo::write(TlsStream& s, const std::array<net::const_buffer, Conn::maxGather>& g,
                        Handler h) {
    if (error_code ec = ready(s)) {
        finish(s, std::move(h), ec, 0, false);
        return;
    }
    SSL* ssl = s.native_handle();
    // The records are made straight into the buffer the socket write sends: room for them all.
    const std::size_t asked = std::min(net::buffer_size(g), maxWrite);
    pending_.reserve(pending_.len + asked + (asked / recordPlain + 1) * recordOverhead);
    std::size_t plain = 0;
    error_code failed;
    for (const auto& b : g) {
        const auto* p = static_cast<const unsigned char*>(b.data());
        std::size_t left = std::min(b.size(), maxWrite - plain);
        while (left > 0) {
            ERR_clear_error();
            const int k = SSL_write(ssl, p, static_cast<int>(std::min<std::size_t>(left, INT_MAX)));
            if (k <= 0) {
                failed = sslFailure();
                break;
            }
            p += k;
            left -= static_cast<std::size_t>(k);
            plain += static_cast<std::size_t>(k);
        }
        if (failed || plain == maxWrite)
            break;
    }
    if (plain == 0 && failed) {
        finish(s, std::move(h), failed, 0, false);
        return;
    }
    // Everything the SSL has written, in order: also what a read made it answer (a key update).
    // Records a read makes while this write is under way go to the other buffer. A buffer grown
    // by a long run of large writes is given back at the first short one.
    std::swap(pending_, sending_);
    pending_.len = 0;
    if (pending_.cap > 2 * readMax && sending_.len <= readMax)
        pending_ = Bytes{};
    auto slot = net::get_associated_cancellation_slot(h);
    net::async_write(s.next_layer(), net::buffer(sending_.data.get(), sending_.len), whole_write,
                     net::bind_cancellation_slot(
                         slot, [plain, h = std::move(h)](error_code ec, std::size_t) mutable {
                             std::move(h)(ec, ec ? 0 : plain);
                         }));
}

} // namespace kw
