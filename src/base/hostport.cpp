/*
 * Splits at the last ':' and then checks that the brackets agree with that place. The returned
 * views point into the caller's text, which must outlive them.
 */
#include "base/hostport.hpp"

namespace kw {

std::optional<HostPort> splitHostPort(std::string_view s) noexcept {
    const auto last = s.rfind(':');
    if (last == std::string_view::npos)
        return std::nullopt;
    std::string_view host;
    std::size_t afterHost; // index after the host part (for the bracket checks)
    if (!s.empty() && s[0] == '[') {
        const auto close = s.find(']');
        // In "[::1]:80" close is 4 and last is 5, so they fit; in "[::1]" the last ':' is at 2,
        // inside the brackets, and the text is refused.
        if (close == std::string_view::npos || close + 1 != last)
            return std::nullopt;
        host = s.substr(1, close - 1);
        afterHost = close + 1;
        if (s.find('[', 1) != std::string_view::npos)
            return std::nullopt;
        if (s.find(']', afterHost) != std::string_view::npos)
            return std::nullopt;
    } else {
        host = s.substr(0, last);
        if (host.find_first_of(":[]") != std::string_view::npos)
            return std::nullopt;
        afterHost = last;
        if (s.find_first_of("[]", last) != std::string_view::npos)
            return std::nullopt;
    }
    return HostPort{host, s.substr(last + 1)};
}

} // namespace kw
