#include "base/file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kw {
namespace {

Error sysError(std::string_view op, const std::string& path, int err) {
    const boost::system::error_code code(err, boost::system::system_category());
    std::string text(op);
    text += ' ';
    text += path;
    text += ": ";
    text += describe(code);
    return Error(std::move(text), code);
}

} // namespace

Result<std::string> readFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return sysError("open", path, errno);
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            return sysError("read", path, err);
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return Result<std::string>(boost::system::in_place_value, std::move(out));
}

Status writeFile(const std::string& path, std::string_view data, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return sysError("open", path, errno);
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            return sysError("write", path, err);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0)
        return sysError("close", path, errno);
    return {};
}

Status makeDirs(const std::string& path, mode_t mode) {
    if (path.empty())
        return {};
    std::string cur;
    std::size_t i = 0;
    while (i <= path.size()) {
        const auto slash = path.find('/', i);
        const auto end = slash == std::string::npos ? path.size() : slash;
        cur = path.substr(0, end);
        i = end + 1;
        if (cur.empty() || cur == "/")
            continue;
        if (::mkdir(cur.c_str(), mode) != 0) {
            const int err = errno;
            struct stat st {};
            if (err == EEXIST && ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                continue;
            return sysError("mkdir", cur, err == EEXIST ? ENOTDIR : err);
        }
    }
    return {};
}

std::string joinPath(std::string_view dir, std::string_view name) {
    std::string joined(dir);
    if (!joined.empty())
        joined += '/';
    joined += name;
    // Collapse repeated separators and drop a trailing one.
    std::string out;
    out.reserve(joined.size());
    for (char c : joined) {
        if (c == '/' && !out.empty() && out.back() == '/')
            continue;
        out.push_back(c);
    }
    if (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

} // namespace kw
