#pragma once
// The two allow-lists read at start-up: the web names the agent publishes (KW_ALLOW, with the
// default upstream KW_UPSTREAM) and the TCP services the edge may open (KW_ALLOW_TCP).
//
// Both lists are comma-separated; entries are trimmed of Unicode white space, empty entries are
// skipped, names are lower-cased, a later entry for a name replaces an earlier one, and the first
// bad entry ends parsing with an error (no table is returned then).
#include "base/error.hpp"

#include <map>
#include <string>
#include <string_view>

namespace kw::config {

// Name (or TCP target) -> address host:port. Keys are in ascending byte order.
using Table = std::map<std::string, std::string>;

// Parses KW_ALLOW. Each entry is `name` or `name=host:port`; an entry without "=" takes
// `upstream` unchanged as its address. A wildcard "*.domain" needs at least two dots in all.
// Fails when the resulting table is empty.
Result<Table> parseAllow(std::string_view list, std::string_view upstream);

// Parses KW_ALLOW_TCP. Each entry is `name:port=host:port`; the host must not be empty and the
// port must pass validPort. An empty table is no error.
Result<Table> parseAllowTCP(std::string_view list);

// name:port with a non-empty name of a-z, 0-9, '-' and '.', and a port that passes validPort.
bool validTarget(std::string_view text);

// An optional '+' or '-', one or more decimal digits (leading zeros allowed), value 1..65535.
bool validPort(std::string_view text);

} // namespace kw::config
