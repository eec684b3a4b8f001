/*
 * Stateless rules for a request's target, host and length and for recognising gzip answers.
 */
#include "upstream/exchange.hpp"

#include "base/text.hpp"

namespace kw::upstream {

std::string requestTarget(const Request& req) {
    // An empty path becomes "/", so query "a=1" alone gives "/?a=1".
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
    // Gzip the transport did not ask for stays encoded for the caller.
    if (!opt.askGzip)
        return false;
    auto it = headers.find(bhttp::field::content_encoding);
    return it != headers.end() && equalFold(it->value(), "gzip");
}

bool sendsZeroLength(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH";
}

} // namespace kw::upstream
