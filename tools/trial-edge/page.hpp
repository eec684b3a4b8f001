#pragma once
// The console page of the public front, for a person with a browser: GET /__trial/ is one HTML
// page (no external assets) showing the agent, its tunnel, the names turned on and the events as
// they happen; GET /__trial/state is what it shows as JSON, GET /__trial/events the edge's events
// as server-sent events. The page's buttons use the operator paths that already exist
// (/__trial/console, /__trial/drop, /__trial/refuse).
#include "http/server.hpp"
#include "trial-edge/link.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kw::trialedge {

bool isPagePath(std::string_view path);

// The names of the "active" list in the agent's answer to the console; empty when the answer
// holds none.
std::vector<std::string> activeNames(std::string_view answerBody);

net::awaitable<void> servePage(const AgentLink& link, http::ResponseWriter& w, http::Request& r);

// How long the event stream stays silent before it sends a comment to keep the connection.
inline constexpr std::chrono::seconds eventKeepAlive{15};

// A ResponseWriter that passes everything on and remembers the status it was given, so a
// relayed request can be reported with its status.
class StatusNote final : public http::ResponseWriter {
public:
    explicit StatusNote(http::ResponseWriter& inner) : inner_(inner) {}
    unsigned status() const { return status_; }

    http::Fields& header() override { return inner_.header(); }
    void writeHeader(unsigned status) override {
        if (status_ == 0 || status_ < 200)
            status_ = status;
        inner_.writeHeader(status);
    }
    net::awaitable<error_code> write(net::const_buffer data) override {
        if (status_ == 0)
            status_ = 200;
        return inner_.write(data);
    }
    net::awaitable<error_code> writeSoon(net::const_buffer data) override {
        if (status_ == 0)
            status_ = 200;
        return inner_.writeSoon(data);
    }
    net::awaitable<error_code> flush() override {
        if (status_ == 0)
            status_ = 200;
        return inner_.flush();
    }
    http::Fields& trailer() override { return inner_.trailer(); }
    Result<http::Hijacked> hijack() override { return inner_.hijack(); }

private:
    http::ResponseWriter& inner_;
    unsigned status_ = 0;
};

} // namespace kw::trialedge
