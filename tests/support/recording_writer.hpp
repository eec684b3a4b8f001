#pragma once
// A ResponseWriter that records what a handler answers (status, fields, body, trailers) without
// a connection, for handler tests that need no wire. Take-over is not offered.
#include "http/server.hpp"

#include <string>

namespace kwtest {

class RecordingWriter final : public kw::http::ResponseWriter {
public:
    kw::http::Fields& header() override { return fields; }
    void writeHeader(unsigned s) override {
        if (status == 0)
            status = s;
    }
    boost::asio::awaitable<kw::error_code> write(boost::asio::const_buffer data) override {
        writeHeader(200);
        body.append(static_cast<const char*>(data.data()), data.size());
        co_return kw::error_code{};
    }
    boost::asio::awaitable<kw::error_code> flush() override {
        writeHeader(200);
        ++flushes;
        co_return kw::error_code{};
    }
    kw::http::Fields& trailer() override { return trailers; }
    kw::Result<kw::http::Hijacked> hijack() override {
        return kw::Error::from(kw::http::errc::hijack_unsupported);
    }

    unsigned status = 0; // 0 until the handler set one or wrote
    kw::http::Fields fields;
    std::string body;
    kw::http::Fields trailers;
    int flushes = 0;
};

} // namespace kwtest
