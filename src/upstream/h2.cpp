#include "upstream/h2.hpp"

#include "base/text.hpp"
#include "http/target.hpp"
#include "upstream/gzip.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>

namespace kw::upstream {

using namespace net::experimental::awaitable_operators;

namespace {

using Clock = std::chrono::steady_clock;

// What one read takes from the connection: more than the record layer decrypts from one
// socket read, so that what came together reaches the streams' readers together.
constexpr std::size_t readChunk = 128 * 1024;
// Compared before each piece is added, so a batch may end up larger by part of the last piece
// taken from nghttp2.
constexpr std::size_t writeBatch = 64 * 1024;
constexpr std::size_t bodyChunk = 64 * 1024;
// `pump` compares before it reads, so a stream can go over by nearly one body chunk: 255 KiB
// pending still lets in 64 KiB, which makes 319 KiB.
constexpr std::size_t sendCap = 256 * 1024; // request body bytes buffered per stream
constexpr std::size_t compactAt = 64 * 1024;
constexpr std::size_t recvBlock = 16 * 1024; // the default (and usual) DATA frame size

// The values start at 1 because an `error_code` with value 0 reads as success.
enum class H2Errc { stream_reset = 1, connection_lost };

class H2Category final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "kw.http2"; }
    std::string message(int ev) const override {
        switch (static_cast<H2Errc>(ev)) {
        case H2Errc::stream_reset:
            return "http2: stream reset by the lab";
        case H2Errc::connection_lost:
            return "http2: connection lost";
        }
        return "http2: error";
    }
};

const H2Category h2Cat;

error_code h2Error(H2Errc e) { return error_code(static_cast<int>(e), h2Cat); }

// "content-type" -> "Content-Type": how HTTP/1.1 peers usually spell field names.
std::string canonicalName(std::string_view n) {
    std::string out(n);
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        upper = c == '-';
    }
    return out;
}

// A head for nghttp2: every name and value back to back in one string, the entries built once
// all are in (nghttp2 copies them when the head is submitted).
class HeaderList {
public:
    HeaderList() {
        bytes_.reserve(512);
        at_.reserve(16);
    }

    void add(std::string_view name, std::string_view value) { put(name, value, false); }

    // `name` lower-cased, and CR and LF in `value` as blanks: what HTTP/2 allows of a field
    // of HTTP/1.1.
    void addField(std::string_view name, std::string_view value) {
        put(name, value, true);
    }

    // Valid until the list changes.
    std::vector<nghttp2_nv>& build() {
        nva_.clear();
        nva_.reserve(at_.size());
        auto* base = reinterpret_cast<std::uint8_t*>(bytes_.data());
        for (const Entry& e : at_)
            nva_.push_back(nghttp2_nv{base + e.name, base + e.value, e.nameLen, e.valueLen,
                                      NGHTTP2_NV_FLAG_NONE});
        return nva_;
    }

private:
    struct Entry {
        std::size_t name, nameLen, value, valueLen;
    };

    void put(std::string_view name, std::string_view value, bool fromHttp1) {
        Entry e{bytes_.size(), name.size(), bytes_.size() + name.size(), value.size()};
        bytes_.append(name);
        bytes_.append(value);
        if (fromHttp1) {
            for (std::size_t i = e.name; i < e.name + e.nameLen; ++i)
                if (bytes_[i] >= 'A' && bytes_[i] <= 'Z')
                    bytes_[i] = static_cast<char>(bytes_[i] - 'A' + 'a');
            blankLineBreaks(bytes_, e.value); // the value is what the string ends with
        }
        at_.push_back(e);
    }

    std::string bytes_;
    std::vector<Entry> at_;
    std::vector<nghttp2_nv> nva_;
};

// Fields that HTTP/2 forbids or that the transport sets itself, in any case.
bool skippedField(std::string_view name) {
    if (name.empty() || name.front() == ':')
        return true;
    for (std::string_view f : {"host", "connection", "keep-alive", "proxy-connection",
                               "transfer-encoding", "upgrade", "content-length"})
        if (equalFold(name, f))
            return true;
    return false;
}

void appendFields(HeaderList& list, const Fields& fields) {
    for (const auto& f : fields) {
        const std::string_view name = f.name_string();
        if (skippedField(name))
            continue;
        if (equalFold(name, "te")) {
            // The only TE value HTTP/2 allows.
            if (hasToken(f.value(), "trailers"))
                list.add("te", "trailers");
            continue;
        }
        list.addField(name, f.value());
    }
}

// Answer bytes received and not read yet, in blocks of `recvBlock` bytes (a smaller piece that
// finds the buffer empty gets a block of its own size): however the lab slices its frames, a
// stream costs what it holds plus at most two partly used blocks. `held` (the connection's)
// counts the blocks' bytes.
class RecvBuffer {
public:
    explicit RecvBuffer(std::size_t& held) : held_(held) {}
    ~RecvBuffer() { clear(); }
    RecvBuffer(const RecvBuffer&) = delete;
    RecvBuffer& operator=(const RecvBuffer&) = delete;

    std::size_t size() const { return size_; }

    // Fills the last block before it adds another. For example, 100 bytes into an empty buffer
    // take a block of 100; 20000 more find it full and take two blocks of 16384, the second
    // holding 3616. `held_` has then grown by 32868 for 20100 bytes.
    void append(const std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            if (blocks_.empty() || blocks_.back().used == blocks_.back().cap) {
                // Most answers are small and arrive whole: no 16 KiB block for them.
                const std::size_t cap = blocks_.empty() && n < recvBlock ? n : recvBlock;
                blocks_.push_back(Block{std::unique_ptr<char[]>(new char[cap]), 0, cap});
                held_ += cap;
            }
            Block& b = blocks_.back();
            const std::size_t k = std::min(n, b.cap - b.used);
            std::memcpy(b.data.get() + b.used, p, k);
            b.used += k;
            p += k;
            n -= k;
            size_ += k;
        }
    }

    // Moves up to `n` bytes to `out`; returns how many.
    std::size_t take(char* out, std::size_t n) {
        std::size_t done = 0;
        while (done < n && !blocks_.empty()) {
            Block& b = blocks_.front();
            const std::size_t k = std::min(n - done, b.used - off_);
            std::memcpy(out + done, b.data.get() + off_, k);
            off_ += k;
            done += k;
            // Compared with `used`, not `cap`: a reader that catches up with a partly filled last
            // block frees it too, and the next `append` starts afresh. The count drops by whole
            // blocks, when they are popped.
            if (off_ == b.used) {
                held_ -= b.cap;
                blocks_.pop_front();
                off_ = 0;
            }
        }
        size_ -= done;
        return done;
    }

    void clear() {
        for (const Block& b : blocks_)
            held_ -= b.cap;
        blocks_.clear();
        size_ = 0;
        off_ = 0;
    }

private:
    struct Block {
        std::unique_ptr<char[]> data;
        std::size_t used = 0;
        std::size_t cap = 0;
    };
    // Shared by the connection's streams, so adding or removing a block must change it by that
    // block's `cap`. The connection has to outlive the buffer.
    std::size_t& held_;
    std::deque<Block> blocks_;
    std::size_t off_ = 0; // read position in the first block
    std::size_t size_ = 0;
};

} // namespace

// State of one exchange, owned by `roundTrip` and, while the stream is open, by `streams_` as
// well. nghttp2 holds bare pointers to it (stream user data and body source), so the entry in
// `streams_` must stay until the close callback even if the exchange has ended before.
struct H2Conn::Stream {
    Stream(const net::any_io_executor& ex, std::size_t& held)
        : recv(held), recvGate(ex), sendGate(ex), abortGate(ex) {}

    std::int32_t id = -1;
    Duration headTimeout{};
    // The answer.
    unsigned status = 0;
    Fields head;
    Fields trailers;
    bool headDone = false;
    bool ended = false;  // END_STREAM received
    bool closed = false; // the stream is gone (closed, reset, or the connection died)
    // Set by `fail` together with `closed`; tells a dead connection from the end of this one
    // stream.
    bool connLost = false;
    std::uint32_t closeCode = 0;
    RecvBuffer recv; // received, not yet read
    std::optional<Clock::time_point> headDeadline;
    Gate recvGate; // head, data, end, close; one waiter (the exchange)
    // The request body.
    std::string send; // read from the body, not yet taken by nghttp2
    // Bytes of `send` before this offset have gone to nghttp2 and wait to be erased.
    std::size_t sendOff = 0;
    bool sendEof = false;
    bool sendDone = false;
    // Set when `onRead` had nothing to give; nghttp2 then stops asking for this stream until
    // `pump` resumes it.
    bool deferred = false;
    Fields sendTrailers;
    // Failure of the caller's body. `receive` checks it before `closed`, so this cause is reported
    // rather than the reset that follows from it.
    error_code bodyErr;
    bool aborted = false; // the exchange has ended
    Gate sendGate;        // room in `send`, or the stream ended
    Gate abortGate;       // opened only when the body must stop

    std::size_t pendingSend() const { return send.size() - sendOff; }
    void wakeAll() {
        recvGate.open();
        sendGate.open();
        abortGate.open();
    }
};

struct H2Conn::Callbacks {
    static H2Conn& conn(void* ud) { return *static_cast<H2Conn*>(ud); }
    // Gives the pointer that `roundTrip` attached when it submitted the request. It can be null,
    // so callers test it.
    static Stream* stream(nghttp2_session* s, std::int32_t id) {
        return static_cast<Stream*>(nghttp2_session_get_stream_user_data(s, id));
    }

    static int onHeader(nghttp2_session* s,
                        const nghttp2_frame* f,
                        const std::uint8_t* name,
                        std::size_t namelen,
                        const std::uint8_t* value,
                        std::size_t valuelen,
                        std::uint8_t,
                        void*) {
        if (f->hd.type != NGHTTP2_HEADERS)
            return 0;
        Stream* st = stream(s, f->hd.stream_id);
        if (!st)
            return 0;
        const std::string_view n(reinterpret_cast<const char*>(name), namelen);
        const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
        if (n.empty())
            return 0;
        // `headDone` decides where a field goes: until the final head is complete it belongs to
        // the head, afterwards to the trailers. Pseudo-header fields other than `:status` are
        // dropped.
        if (!st->headDone) {
            if (n == ":status") {
                unsigned code = 0;
                std::from_chars(v.data(), v.data() + v.size(), code);
                st->status = code;
            } else if (n.front() != ':') {
                st->head.insert(canonicalName(n), v);
            }
        } else if (n.front() != ':') {
            st->trailers.insert(canonicalName(n), v);
        }
        return 0;
    }

    static int onFrameRecv(nghttp2_session* s, const nghttp2_frame* f, void* ud) {
        switch (f->hd.type) {
        case NGHTTP2_HEADERS: {
            Stream* st = stream(s, f->hd.stream_id);
            if (!st)
                break;
            if (!st->headDone && (f->hd.flags & NGHTTP2_FLAG_END_HEADERS)) {
                // A 103 followed by a 200 arrives as two header blocks. Clearing the first keeps
                // its fields out of the 200's head, and leaving `headDone` false keeps the 200's
                // fields from being taken for trailers.
                if (st->status >= 100 && st->status < 200 && st->status != 101) {
                    st->head.clear(); // an interim answer
                    st->status = 0;
                } else {
                    st->headDone = true;
                }
            }
            if (f->hd.flags & NGHTTP2_FLAG_END_STREAM)
                st->ended = true;
            st->recvGate.open();
            break;
        }
        case NGHTTP2_DATA: {
            Stream* st = stream(s, f->hd.stream_id);
            if (st && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
                st->ended = true;
                st->recvGate.open();
            }
            break;
        }
        case NGHTTP2_GOAWAY:
            // Streams already open go on; `canTakeRequest` just refuses new ones from here.
            conn(ud).goaway_ = true;
            break;
        case NGHTTP2_SETTINGS:
            if (!(f->hd.flags & NGHTTP2_FLAG_ACK)) {
                conn(ud).settingsSeen_ = true;
                conn(ud).readyGate_.open();
            }
            break;
        default:
            break;
        }
        return 0;
    }

    static int onDataChunk(nghttp2_session* s,
                           std::uint8_t,
                           std::int32_t id,
                           const std::uint8_t* data,
                           std::size_t len,
                           void* ud) {
        // The connection's window is given back as data arrives (once this input is
        // processed), whoever reads it: only the stream's own window waits for its reader.
        conn(ud).arrived_ += len;
        Stream* st = stream(s, id);
        if (!st || st->aborted)
            return 0; // nobody reads it; the stream is being reset
        st->recv.append(data, len);
        st->recvGate.open();
        return 0;
    }

    static int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* ud) {
        H2Conn& c = conn(ud);
        auto it = c.streams_.find(id);
        if (it == c.streams_.end())
            return 0;
        // Keeps the stream alive past the erase, since the map may hold the last reference after
        // its exchange has returned.
        std::shared_ptr<Stream> st = std::move(it->second);
        c.streams_.erase(it);
        // `recv` is left alone: a reader may still take what arrived before the close.
        st->closed = true;
        st->closeCode = code;
        st->wakeAll();
        if (c.streams_.empty()) {
            // Set before the gate opens, because the idle loop computes its deadline from it.
            c.idleSince_ = Clock::now();
            c.idleGate_.open();
        }
        return 0;
    }

    static ssize_t onRead(nghttp2_session* s,
                          std::int32_t id,
                          std::uint8_t* buf,
                          std::size_t length,
                          std::uint32_t* flags,
                          nghttp2_data_source* src,
                          void*) {
        auto* st = static_cast<Stream*>(src->ptr);
        const std::size_t avail = st->pendingSend();
        // Empty but not at its end: the stream is parked. Returning 0 here instead would not stop
        // nghttp2 from asking again.
        if (avail == 0 && !st->sendEof) {
            st->deferred = true;
            return NGHTTP2_ERR_DEFERRED;
        }
        const std::size_t n = std::min(avail, length);
        if (n > 0)
            std::memcpy(buf, st->send.data() + st->sendOff, n);
        st->sendOff += n;
        if (st->sendOff == st->send.size()) {
            st->send.clear();
            st->sendOff = 0;
        } else if (st->sendOff >= compactAt && st->sendOff * 2 >= st->send.size()) {
            // Erasing moves the unsent rest to the front, so it waits until at least half has been
            // sent and no more bytes are moved than were dropped. With 200 KiB buffered and 16 KiB
            // taken at a time, nothing happens at 64, 80 or 96 KiB; at 112 KiB the remaining 88
            // KiB move.
            st->send.erase(0, st->sendOff);
            st->sendOff = 0;
        }
        st->sendGate.open();
        if (st->sendEof && st->pendingSend() == 0) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            // Trailers go in a header block of their own that ends the stream, so the last DATA
            // frame must not carry END_STREAM. If `appendFields` drops all of them, the flag stays
            // off and DATA ends the stream as usual.
            if (st->sendTrailers.begin() != st->sendTrailers.end()) {
                HeaderList list;
                appendFields(list, st->sendTrailers);
                auto& nva = list.build();
                if (!nva.empty() && nghttp2_submit_trailer(s, id, nva.data(), nva.size()) == 0)
                    *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
            }
            st->sendDone = true;
            if (!st->headDone) {
                // The wait for the head is timed from the moment the whole body has been handed to
                // nghttp2, so a slow upload does not use it up. Opening the gate makes `receive`
                // wait again, now with this deadline.
                st->headDeadline = Clock::now() + st->headTimeout;
                st->recvGate.open();
            }
        }
        return static_cast<ssize_t>(n);
    }
};

namespace {

class H2Body final : public ResponseBody {
public:
    H2Body(H2Conn& conn,
           std::shared_ptr<H2Conn::Stream> st,
           void (*consume)(H2Conn&, std::int32_t, std::size_t))
        : conn_(conn), st_(std::move(st)), consume_(consume) {}

    net::awaitable<std::pair<error_code, std::size_t>> read(net::mutable_buffer buf) override {
        // Every wake-up re-checks; the stream ends (end, reset or connection loss) or data
        // arrives, so this loop always ends.
        for (;;) {
            auto got = readReady(buf);
            if (got.first != net::error::would_block)
                co_return got;
            if (co_await st_->recvGate.wait() == Gate::Wake::cancelled)
                co_return std::pair{error_code(net::error::operation_aborted), std::size_t{0}};
        }
    }

    std::pair<error_code, std::size_t> readReady(net::mutable_buffer buf) override {
        auto& st = *st_;
        // The order of the checks matters. Buffered data comes first, so bytes received before a
        // reset or a lost connection are still delivered. `ended` comes before `closed`, because a
        // stream that finished normally has both set and must give eof, not an error.
        if (st.recv.size() > 0) {
            const std::size_t n = st.recv.take(static_cast<char*>(buf.data()), buf.size());
            // Gives the stream's window back for just the bytes read, so a slow reader holds back
            // its own stream and not the others.
            consume_(conn_, st.id, n);
            return {error_code{}, n};
        }
        if (st.ended)
            return {error_code(net::error::eof), 0};
        if (st.closed)
            return {h2Error(st.connLost ? H2Errc::connection_lost : H2Errc::stream_reset), 0};
        return {error_code(net::error::would_block), 0};
    }
    const Fields& trailers() const override { return st_->trailers; }
    Result<Upgraded> upgrade() override { return Error("no upgrade over HTTP/2"); }

private:
    H2Conn& conn_;
    std::shared_ptr<H2Conn::Stream> st_;
    void (*consume_)(H2Conn&, std::int32_t, std::size_t);
};

} // namespace

H2Conn::H2Conn(std::unique_ptr<TlsConn> conn, std::string key, Settings settings)
    : conn_(std::move(conn)), key_(std::move(key)), settings_(settings),
      writeGate_(conn_->get_executor()), idleGate_(conn_->get_executor()),
      readyGate_(conn_->get_executor()), idleSince_(Clock::now()) {}

H2Conn::~H2Conn() {
    if (conn_)
        conn_->close();
    if (session_)
        nghttp2_session_del(session_);
}

net::any_io_executor H2Conn::executor() const { return conn_->get_executor(); }

Result<std::shared_ptr<H2Conn>>
H2Conn::start(std::unique_ptr<TlsConn> conn, std::string key, Settings settings) {
    // nghttp2 gets the bare pointer as user data for its callbacks, so the object must not move
    // and must outlive the session, which its destructor deletes.
    std::shared_ptr<H2Conn> c(new H2Conn(std::move(conn), std::move(key), settings));
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0)
        return Error("http2: out of memory");
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::onDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::onStreamClose);
    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) {
        nghttp2_session_callbacks_del(cbs);
        return Error("http2: out of memory");
    }
    // With automatic updates off, the windows reopen only through the consume calls: for the
    // connection in `readLoop`, for a stream in `consumed` and `finishStream`. A path that drops
    // data without one would stall the sender.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_option_set_peer_max_concurrent_streams(opt, 100);
    const int rv = nghttp2_session_client_new2(&c->session_, cbs, c.get(), opt);
    // The session has its own copy of the callbacks and options, so both can go whether or not it
    // was created.
    nghttp2_session_callbacks_del(cbs);
    nghttp2_option_del(opt);
    if (rv != 0) {
        c->session_ = nullptr;
        return Error(std::string("http2: ") + nghttp2_strerror(rv));
    }
    const nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings.streamWindow},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 1u << 20},
    };
    nghttp2_submit_settings(c->session_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
    // SETTINGS sets the window of streams only; the connection's starts at 65535 bytes and grows
    // through WINDOW_UPDATE, which this call queues. A setting at or below that start leaves it as
    // it is.
    if (settings.connectionWindow > NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE)
        nghttp2_session_set_local_window_size(c->session_, NGHTTP2_FLAG_NONE, 0,
                                              static_cast<std::int32_t>(settings.connectionWindow));
    auto ex = c->executor();
    // The coroutine holds a reference, so the connection lives until its loops have ended, even if
    // the caller drops it. The settings queued above go out when the write loop first runs.
    net::co_spawn(ex, run(c), net::detached);
    return c;
}

net::awaitable<void> H2Conn::run(std::shared_ptr<H2Conn> self) {
    try {
        // `&&` waits for all three loops, and an exception in one cancels the others. When one
        // calls `fail`, the closed socket ends the read and the opened gates wake the other two,
        // which then see `dead_`.
        co_await (self->readLoop() && self->writeLoop() && self->idleLoop());
    } catch (const std::exception& e) {
        self->fail(std::string("http2: ") + e.what());
    }
}

net::awaitable<Status> H2Conn::ready(Duration limit) {
    // Fixed once, so wake-ups do not extend the limit. On timeout `fail` sets `dead_`, which ends
    // the loop and returns its text as the error.
    const auto until = Clock::now() + limit;
    while (!settingsSeen_ && !dead_) {
        const auto wake = co_await readyGate_.wait(until);
        if (wake == Gate::Wake::timeout)
            fail("http2: no settings from the lab");
        if (wake == Gate::Wake::cancelled) {
            close();
            co_return Error("cancelled", net::error::operation_aborted);
        }
    }
    if (dead_)
        co_return Error(deadText_);
    co_return Status{};
}

bool H2Conn::canTakeRequest() const {
    if (dead_ || goaway_ || !session_ || !settingsSeen_)
        return false;
    if (!nghttp2_session_check_request_allowed(session_))
        return false;
    // nghttp2 would accept a request over the lab's limit and hold it back unsent, so the limit is
    // checked here. `streams_` also counts requests not yet written and cancelled streams whose
    // close has not been processed: with a limit of 100, the 101st is refused until one leaves the
    // map.
    const std::uint32_t limit =
        nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    return streams_.size() < limit;
}

std::size_t H2Conn::buffered() const { return recvHeld_; }

void H2Conn::close() { fail("http2: connection closed"); }

void H2Conn::fail(std::string text) {
    // The first cause wins: later calls, such as a read error caused by closing the socket below,
    // do not replace the text.
    if (dead_)
        return;
    dead_ = true;
    deadText_ = std::move(text);
    conn_->close();
    // Takes the streams out of the map before it marks and wakes them. The session itself is left
    // for the destructor, and once `dead_` is set the other methods must not submit to it.
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, st] : streams) {
        st->closed = true;
        st->connLost = true;
        st->wakeAll();
    }
    writeGate_.open();
    idleGate_.open();
    readyGate_.open();
}

void H2Conn::wakeWriter() { writeGate_.open(); }

// Called after a reader has taken `n` bytes. The window update is only queued in the session, so
// the writer has to be woken to send it.
void H2Conn::consumed(std::int32_t id, std::size_t n) {
    if (dead_ || n == 0)
        return;
    nghttp2_session_consume_stream(session_, id, n);
    wakeWriter();
}

net::awaitable<void> H2Conn::readLoop() {
    std::vector<std::uint8_t> buf(readChunk);
    while (!dead_) {
        auto [ec, n] = co_await conn_->async_read_some(net::buffer(buf), use_tuple);
        if (dead_)
            break;
        if (ec) {
            const bool closed = ec == net::error::eof || ec == net::ssl::error::stream_truncated;
            fail(closed ? "http2: lab closed the connection" : "http2: read: " + describe(ec));
            break;
        }
        // The callbacks run inside this call, so heads, data and closes have been applied to the
        // streams when it returns.
        const ssize_t rv = nghttp2_session_mem_recv(session_, buf.data(), n);
        if (rv < 0) {
            fail(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv)));
            break;
        }
        if (arrived_ > 0) {
            nghttp2_session_consume_connection(session_, arrived_);
            arrived_ = 0;
        }
        // Input can queue output, such as a settings or ping acknowledgement, a window update or
        // body data that a larger window now allows.
        wakeWriter();
        // nghttp2 wants neither direction once the session is over, for instance after a GOAWAY
        // when its last stream has closed.
        if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
            fail("http2: connection closed");
            break;
        }
    }
}

net::awaitable<void> H2Conn::writeLoop() {
    std::string out;
    while (!dead_) {
        out.clear();
        while (out.size() < writeBatch) {
            const std::uint8_t* data = nullptr;
            const ssize_t n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) {
                fail(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
                co_return;
            }
            if (n == 0)
                break;
            // Copied because nghttp2's pointer is good only until the next call to it, and the
            // write below suspends while other coroutines use the session. Small frames also share
            // one write this way.
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        // Sleeps only when nghttp2 had nothing to send. After a write the loop asks nghttp2 again
        // first, so frames queued during that write are picked up without relying on the gate.
        if (out.empty()) {
            if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
                fail("http2: connection closed");
                co_return;
            }
            if (co_await writeGate_.wait() == Gate::Wake::cancelled)
                co_return;
            continue;
        }
        auto [ec, n] = co_await net::async_write(static_cast<Conn&>(*conn_), net::buffer(out),
                                                 whole_write, use_tuple);
        (void)n;
        if (ec) {
            fail("http2: write: " + describe(ec));
            co_return;
        }
    }
}

// The gate opens when a request is added and when the last stream closes, and each pass works out
// the deadline again. With a timeout of 90 s, a request after 60 s removes the deadline, and the
// full 90 s start over once no stream is left. A timed-out wait just loops, and the check of the
// clock closes the connection.
net::awaitable<void> H2Conn::idleLoop() {
    while (!dead_) {
        auto deadline = Clock::time_point::max();
        if (streams_.empty()) {
            deadline = idleSince_ + settings_.idleTimeout;
            if (Clock::now() >= deadline) {
                fail("http2: idle connection closed");
                co_return;
            }
        }
        if (co_await idleGate_.wait(deadline) == Gate::Wake::cancelled)
            co_return;
    }
}

// Ends the exchange's interest in the stream; `aborted` makes further calls do nothing, so
// `receive` and the guard in `roundTrip` can both call it. Unread data is consumed before `recv`
// is cleared, since its size is needed. The gates opened last let a waiting `pump` return.
void H2Conn::finishStream(Stream& st) {
    if (st.aborted)
        return;
    st.aborted = true;
    if (!st.closed && !dead_) {
        // No reset if both sides are done, as the stream then closes by itself. A lab that answers
        // in full during the upload leaves `ended` true but `sendDone` false, and the reset stops
        // the rest of the body.
        if (!(st.ended && st.sendDone))
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
        // What was received but not read gives the stream's window back (the connection's
        // was given back on arrival).
        if (st.recv.size() > 0)
            nghttp2_session_consume_stream(session_, st.id, st.recv.size());
        wakeWriter();
    }
    st.recv.clear();
    st.abortGate.open();
    st.sendGate.open();
}

net::awaitable<void> H2Conn::pump(std::shared_ptr<Stream> st, Request& req) {
    // The copy buffer fits a body of known length and is not zero-filled.
    const std::size_t size = req.contentLength ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                                     *req.contentLength, bodyChunk))
                                               : bodyChunk;
    // The size is not 0 here: `roundTrip` does not start `pump` for a body whose length is given
    // as 0.
    const auto chunk = std::make_unique_for_overwrite<char[]>(size);
    for (;;) {
        // Holds back reading the caller's body while the lab is slow to take it; `onRead` opens
        // the gate as it drains `send`.
        while (!st->aborted && !st->closed && st->pendingSend() >= sendCap) {
            if (co_await st->sendGate.wait() == Gate::Wake::cancelled)
                co_return;
        }
        if (st->aborted || st->closed)
            co_return;
        // The first to finish cancels the other, so a body read that may never complete does not
        // keep an ended exchange waiting. Index 1 means the abort gate won; the stream's state may
        // also have changed during the read, hence the further checks.
        auto r = co_await (req.body->read(net::buffer(chunk.get(), size)) || st->abortGate.wait());
        if (r.index() == 1 || st->aborted || st->closed)
            co_return;
        auto [ec, n] = std::get<0>(r);
        // Data is taken before the error is looked at, as a read may return its last bytes
        // together with eof.
        if (n > 0)
            st->send.append(chunk.get(), n);
        if (ec == net::error::eof) {
            st->sendEof = true;
            st->sendTrailers = req.body->trailers();
        } else if (ec) {
            st->bodyErr = ec;
            // A reset rather than a normal end, so the lab does not take the cut body for a
            // complete one.
            if (!dead_)
                nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
            st->recvGate.open();
            wakeWriter();
            co_return;
        }
        // Needed at eof even if no bytes came. After a 500-byte body has been sent, `onRead` may
        // already be parked when the next read gives eof; it has to run once more to end the
        // stream.
        if (st->deferred && !dead_) {
            st->deferred = false;
            nghttp2_session_resume_data(session_, st->id);
        }
        wakeWriter();
        if (st->sendEof)
            co_return;
    }
}

net::awaitable<void> H2Conn::receive(std::shared_ptr<Stream> st,
                                     Request& req,
                                     Receiver& rcv,
                                     const ExchangeOptions& opt,
                                     Outcome& out) {
    while (!st->headDone) {
        if (st->bodyErr) {
            out = failed(Error("request body: " + describe(st->bodyErr), st->bodyErr));
            finishStream(*st);
            co_return;
        }
        // A lost connection reports the connection's own text. REFUSED_STREAM means the lab did
        // not process the request, so it is reported apart from other closes; its flag is set only
        // for a request without a body, since `pump` may already have read part of one.
        if (st->closed) {
            if (st->connLost)
                out = failed(Error(deadText_));
            else if (st->closeCode == NGHTTP2_REFUSED_STREAM)
                out = failed(Error("http2: the lab refused the stream"), req.body == nullptr);
            else
                out = failed(Error(std::string("http2: stream closed before the answer: ") +
                                   nghttp2_http2_strerror(st->closeCode)));
            finishStream(*st);
            co_return;
        }
        // The deadline is read again on each pass: there is none while the body is being sent, and
        // `onRead` sets it when the last bytes are taken.
        const auto wake =
            co_await st->recvGate.wait(st->headDeadline.value_or(Clock::time_point::max()));
        if (wake == Gate::Wake::timeout) {
            out = failed(Error(std::string(timeoutAwaitingHeaders), net::error::timed_out));
            finishStream(*st);
            co_return;
        }
        if (wake == Gate::Wake::cancelled) {
            out = failed(Error("cancelled", net::error::operation_aborted));
            finishStream(*st);
            co_return;
        }
    }

    Response resp;
    resp.status = st->status;
    resp.proto = "HTTP/2.0";
    // Moving the head out is fine now: `headDone` is set, so later fields go to `trailers`.
    resp.headers = std::move(st->head);
    resp.contentLength = contentLength(resp.headers);
    // Lives in this coroutine's frame, so the receiver may use `resp.body` only until its
    // `receive` has finished. `gz` reads from it, and being declared later is destroyed first.
    H2Body body(*this, st, [](H2Conn& c, std::int32_t id, std::size_t n) { c.consumed(id, n); });
    std::unique_ptr<ResponseBody> gz;
    resp.body = &body;
    // Encoding and length describe the compressed bytes, so both are removed when the receiver is
    // given the decoded body, whose length is not known.
    if (decodesGzip(opt, resp.headers)) {
        resp.headers.erase(bhttp::field::content_encoding);
        resp.headers.erase(bhttp::field::content_length);
        resp.contentLength.reset();
        resp.uncompressed = true;
        gz = gunzipBody(body);
        resp.body = gz.get();
    }
    out.status = {};
    out.answered = true;
    co_await rcv.receive(resp);
    finishStream(*st);
}

net::awaitable<Outcome> H2Conn::roundTrip(Request& req, Receiver& rcv, const ExchangeOptions& opt) {
    if (!canTakeRequest())
        co_return failed(Error(dead_ ? deadText_ : "http2: connection takes no more requests"),
                         true);
    auto self = shared_from_this();
    auto st = std::make_shared<Stream>(executor(), recvHeld_);
    st->headTimeout = opt.responseHeaderTimeout;

    HeaderList list;
    list.add(":method", req.method);
    list.add(":scheme", req.url.scheme);
    list.add(":authority", hostValue(req));
    list.add(":path", requestTarget(req));
    appendFields(list, req.headers);
    const bool hasBody = req.body && !(req.contentLength && *req.contentLength == 0);
    if (hasBody && req.contentLength)
        list.add("content-length", std::to_string(*req.contentLength));
    else if (!hasBody && (req.body || sendsZeroLength(req.method)))
        list.add("content-length", "0");
    if (opt.askGzip)
        list.add("accept-encoding", "gzip");
    auto& nva = list.build();

    nghttp2_data_provider prd;
    prd.source.ptr = st.get();
    prd.read_callback = &Callbacks::onRead;
    const std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                                   hasBody ? &prd : nullptr, st.get());
    if (id < 0)
        co_return failed(Error(std::string("http2: ") + nghttp2_strerror(id)),
                         id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE);
    st->id = id;
    streams_[id] = st;
    idleGate_.open();
    wakeWriter();
    // However the exchange ends (even cancelled), the stream is reset if it is still open.
    struct Finish {
        H2Conn& c;
        Stream& st;
        ~Finish() { c.finishStream(st); }
    } finish{*this, *st};

    Outcome out;
    if (hasBody) {
        co_await (pump(st, req) && receive(st, req, rcv, opt, out));
    } else {
        st->sendDone = true;
        st->headDeadline = Clock::now() + opt.responseHeaderTimeout;
        co_await receive(st, req, rcv, opt, out);
    }
    co_return out;
}

} // namespace kw::upstream
