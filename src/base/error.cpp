/*
 * Builds error texts and codes, fitting library messages to the log's style.
 */
#include "base/error.hpp"

#include <boost/throw_exception.hpp>

#include <cctype>
#include <stdexcept>

namespace kw {

std::string describe(boost::system::error_code code) {
    std::string s = code.message();
    // A second capital marks an acronym, which stays as it is: "TLS error" is kept, while
    // "Connection refused" becomes "connection refused".
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
        s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

Error Error::from(boost::system::error_code code) { return Error(describe(code), code); }

Error Error::wrap(std::string_view prefix, const Error& cause) {
    std::string t(prefix);
    t += ": ";
    t += cause.text();
    // Keeping the cause's code lets callers test for it however often the text is wrapped.
    return Error(std::move(t), cause.code());
}

void throw_exception_from_error(const Error& e, const boost::source_location& loc) {
    boost::throw_exception(std::runtime_error(e.text()), loc);
}

} // namespace kw
