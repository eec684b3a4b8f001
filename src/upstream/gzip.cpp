/*
 * Inflates a gzip body while it is being read, pulling compressed bytes from the inner body into a
 * fixed buffer and writing decoded bytes straight into the caller's. Input left over from one read
 * stays in the zlib stream for the next, so reads must follow one another and not overlap. A
 * decoding or inner read error is remembered and returned by later reads.
 */
#include "upstream/gzip.hpp"

#include <zlib.h>

#include <array>
#include <cstring>

namespace kw::upstream {
namespace {

// Starts at 1 because an error_code of value 0 counts as success.
enum class GzipErrc { bad_header = 1, corrupt, truncated };

class GzipCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "kw.gzip"; }
    std::string message(int ev) const override {
        switch (static_cast<GzipErrc>(ev)) {
        case GzipErrc::bad_header:
            return "gzip: invalid header";
        case GzipErrc::corrupt:
            return "gzip: corrupt data";
        case GzipErrc::truncated:
            return "gzip: unexpected end of data";
        }
        return "gzip: error";
    }
};

const GzipCategory gzipCat;

error_code gzipError(GzipErrc e) { return error_code(static_cast<int>(e), gzipCat); }

class GunzipBody final : public ResponseBody {
public:
    explicit GunzipBody(ResponseBody& inner) : inner_(inner) {
        // Null allocator fields make zlib use its own, and avail_in of 0 makes the first read
        // fetch input.
        std::memset(&z_, 0, sizeof z_);
        // Adding 16 to the window bits makes zlib accept only the gzip wrapper, not a zlib one.
        ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
    }
    ~GunzipBody() override {
        if (ok_)
            inflateEnd(&z_);
    }

    net::awaitable<std::pair<error_code, std::size_t>> read(net::mutable_buffer buf) override {
        if (!ok_)
            co_return std::pair{error_code(boost::system::errc::not_enough_memory,
                                           boost::system::generic_category()),
                                std::size_t{0}};
        if (failed_)
            co_return std::pair{failed_, std::size_t{0}};
        if (buf.size() == 0)
            co_return std::pair{error_code{}, std::size_t{0}};
        // Bounded: every pass either consumes input, produces output or reads more input.
        for (;;) {
            if (z_.avail_in == 0 && !innerEnded_) {
                auto [ec, n] = co_await inner_.read(net::buffer(in_));
                z_.next_in = reinterpret_cast<Bytef*>(in_.data());
                z_.avail_in = static_cast<uInt>(n);
                // Bytes delivered together with the end are still decoded, since avail_in is
                // already set; with any other error they are dropped.
                if (ec == net::error::eof) {
                    innerEnded_ = true;
                } else if (ec) {
                    failed_ = ec;
                    co_return std::pair{ec, std::size_t{0}};
                }
            }
            if (z_.avail_in == 0 && innerEnded_) {
                // The inner body may end only between members. An inner body with no bytes at all
                // opens no member and so reads as a plain end.
                if (memberOpen_) {
                    failed_ = gzipError(seenAny_ ? GzipErrc::truncated : GzipErrc::bad_header);
                    co_return std::pair{failed_, std::size_t{0}};
                }
                co_return std::pair{error_code(net::error::eof), std::size_t{0}};
            }
            if (z_.avail_in == 0)
                continue;
            if (!memberOpen_) {
                // Resets the decoder but keeps next_in and avail_in, so a member that starts in
                // the middle of the input buffer is picked up where the last one stopped.
                inflateReset(&z_);
                memberOpen_ = true;
            }
            z_.next_out = static_cast<Bytef*>(buf.data());
            // avail_out is a 32-bit count: without the cap, a buffer of 4 GiB would be cut to 0.
            z_.avail_out = static_cast<uInt>(std::min<std::size_t>(buf.size(), 1u << 30));
            const uInt before = z_.avail_out;
            const int rc = inflate(&z_, Z_NO_FLUSH);
            const std::size_t produced = before - z_.avail_out;
            seenAny_ = true;
            if (rc == Z_STREAM_END) {
                // No end is reported yet, as another member may follow.
                memberOpen_ = false;
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                failed_ = gzipError(rc == Z_DATA_ERROR && !headerDone() ? GzipErrc::bad_header
                                                                        : GzipErrc::corrupt);
                // Bytes decoded before the damage are handed out first; the next read then returns
                // the stored error.
                if (produced == 0)
                    co_return std::pair{failed_, std::size_t{0}};
            }
            if (produced > 0)
                co_return std::pair{error_code{}, produced};
        }
    }

    const Fields& trailers() const override { return inner_.trailers(); }
    Result<Upgraded> upgrade() override { return inner_.upgrade(); }

private:
    // total_in restarts at 0 with each member, and the fixed part of a gzip header is 10 bytes.
    bool headerDone() const { return z_.total_in > 10; }

    ResponseBody& inner_;
    z_stream z_;
    bool ok_ = false;
    bool memberOpen_ = false;
    bool innerEnded_ = false;
    bool seenAny_ = false;
    error_code failed_;
    std::array<char, 32 * 1024> in_;
};

} // namespace

const boost::system::error_category& gzipCategory() noexcept { return gzipCat; }

std::unique_ptr<ResponseBody> gunzipBody(ResponseBody& inner) {
    return std::make_unique<GunzipBody>(inner);
}

} // namespace kw::upstream
