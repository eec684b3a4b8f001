#pragma once
// Whole-file reading and writing for the state directory and the CA file. Error texts name the
// operation and the path: "open /data/agent.key: permission denied".
#include "base/error.hpp"

#include <string>
#include <string_view>
#include <sys/types.h>

namespace kw {

// Reads the whole file. The error's code is the errno (so callers can test for ENOENT).
Result<std::string> readFile(const std::string& path);
// Creates or truncates the file with `mode` (the umask applies) and writes all of `data`.
Status writeFile(const std::string& path, std::string_view data, mode_t mode);
// Creates the directory and any missing parents with `mode` (the umask applies).
Status makeDirs(const std::string& path, mode_t mode);
// dir + "/" + name with repeated and trailing separators cleaned up.
std::string joinPath(std::string_view dir, std::string_view name);

} // namespace kw
