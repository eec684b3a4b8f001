#pragma once
// The one host:port splitting rule for every address and target in the program: the port is
// what follows the last ':', and a host that holds ':' must stand in '[' and ']'.
#include <optional>
#include <string_view>

namespace kw {

struct HostPort {
    std::string_view host; // brackets removed
    std::string_view port;
};

// Splits "host:port", "[v6]:port"; empty host or port are accepted. std::nullopt when the
// text does not split (no ':', stray brackets, more than one ':' outside brackets).
std::optional<HostPort> splitHostPort(std::string_view s) noexcept;

} // namespace kw
