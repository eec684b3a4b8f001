#pragma once
// Paths in the state directory.
#include <string>
#include <string_view>

namespace kw::edge {

inline constexpr std::string_view keyFileName = "agent.key";

// The shortest path naming the same file by lexical processing only: repeated "/" collapsed,
// "." elements removed, ".." removing the element before it (and dropped right after the root);
// "" becomes ".".
std::string cleanPath(std::string_view path);

// The path of file `name` in the state directory `state`: both joined with "/" and cleaned
// ("/data/" and "agent.key" give "/data/agent.key", "./state" gives "state/agent.key").
std::string statePath(std::string_view state, std::string_view name);

} // namespace kw::edge
