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

// Files of the state directory, which may be shared with others: never read or written through
// a symbolic link, and never left half-written.
//
// Reads the whole file at `path`, which must be a regular file. A symbolic link there is refused
// ("open PATH: is a symbolic link", code ELOOP) and nothing is opened through it; a directory
// gives "read PATH: is a directory", any other kind of file "open PATH: not a regular file".
// `mode`, when given, receives the file's permission bits.
Result<std::string> readStateFile(const std::string& path, mode_t* mode = nullptr);
// Replaces the file at `path` whole: writes `data` to a new file in the same directory (created
// exclusively with `mode`, the umask applies), flushes it to disk, renames it over `path` and
// flushes the directory. A crash leaves the old file or the new one, never a part of either, and
// nothing else behind but at worst the new file under its temporary name. A symbolic link at
// `path` is refused and left as it is. Errors name `path`.
Status replaceFile(const std::string& path, std::string_view data, mode_t mode);
// The same for a file that must not exist yet: whatever appeared at `path` in the meantime (a
// file, a symbolic link, even a dangling one) is left alone, and the error is
// "open PATH: file exists".
Status createFile(const std::string& path, std::string_view data, mode_t mode);
// Creates the directory and any missing parents with `mode` (the umask applies).
Status makeDirs(const std::string& path, mode_t mode);
// dir + "/" + name with repeated and trailing separators cleaned up.
std::string joinPath(std::string_view dir, std::string_view name);

} // namespace kw
