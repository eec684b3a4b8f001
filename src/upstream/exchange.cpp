#include "upstream/exchange.hpp"

#include "http/target.hpp"

#include <charconv>

namespace kw::upstream {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

} // namespace

std::string requestTarget(const Request& req) {
    std::string t = req.url.path.empty() ? std::string("/") : req.url.path;
    if (!req.url.rawQuery.empty()) {
        t += '?';
        t += req.url.rawQuery;
    }
    return t;
}

std::string_view hostValue(const Request& req) {
    return req.host.empty() ? std::string_view(req.url.host) : std::string_view(req.host);
}

bool decodesGzip(const ExchangeOptions& opt, const Fields& headers) {
    if (!opt.askGzip)
        return false;
    auto it = headers.find(bhttp::field::content_encoding);
    return it != headers.end() && equalFold(it->value(), "gzip");
}

std::optional<std::uint64_t> parseContentLength(const Fields& headers) {
    auto it = headers.find(bhttp::field::content_length);
    if (it == headers.end())
        return std::nullopt;
    const std::string_view v = it->value();
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size())
        return std::nullopt;
    return n;
}

bool sendsZeroLength(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH";
}

bool headerHasToken(const Fields& h, bhttp::field name, std::string_view token) {
    for (auto it = h.find(name); it != h.end() && it->name() == name; ++it)
        if (http::hasToken(it->value(), token))
            return true;
    return false;
}

bool headerHasToken(const Fields& h, std::string_view name, std::string_view token) {
    auto range = h.equal_range(name);
    for (auto it = range.first; it != range.second; ++it)
        if (http::hasToken(it->value(), token))
            return true;
    return false;
}

} // namespace kw::upstream
