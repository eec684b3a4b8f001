/*
 * Reads and writes whole files and prepares paths, reporting failures as "operation path: reason"
 * with the errno as code. Replacing and creating share one path: the data goes to a temporary file
 * beside the target, is flushed, and only then gets the final name, after which the directory is
 * flushed. A reader of the target therefore sees the old content or the new, not a part. The plain
 * write skips these steps and works on the target itself.
 */
#include "base/file.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kw {
namespace {

// Writes all of `data` to `fd`; 0 or the errno of the failed write.
int writeAll(int fd, std::string_view data) {
    const char* p = data.data();
    std::size_t left = data.size();
    // A write may take only part of the data, so the loop goes on from where it stopped; a signal
    // before any byte was taken just repeats the call.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

Error sysError(std::string_view op, const std::string& path, int err) {
    const boost::system::error_code code(err, boost::system::system_category());
    std::string text(op);
    text += ' ';
    text += path;
    text += ": ";
    text += describe(code);
    return Error(std::move(text), code);
}

Error symlinkError(const std::string& path) {
    return Error("open " + path + ": is a symbolic link",
                 boost::system::error_code(ELOOP, boost::system::system_category()));
}

// lstat looks at the link itself, where stat would follow it. A path that is missing or cannot be
// examined counts as no link.
bool isSymlink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Reads `fd` to its end and closes it.
Result<std::string> readAll(int fd, const std::string& path) {
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Saved first, because close() may overwrite errno.
            const int err = errno;
            ::close(fd);
            return sysError("read", path, err);
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // An Error can be built from a string too, so the tag states that this text is the value.
    return Result<std::string>(boost::system::in_place_value, std::move(out));
}

// A name for the temporary file next to `path`: ".NAME.tmp-" and 16 hex digits.
std::string tempName(const std::string& path) {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits))
        bits = static_cast<std::uint64_t>(
                   std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (static_cast<std::uint64_t>(::getpid()) << 32);
    // The counter keeps names apart within the process even if two calls read the same clock
    // value. For "/data/key" the result is "/data/.key.tmp-" plus the digits, in the same
    // directory, since a rename cannot cross file systems.
    bits += counter.fetch_add(1);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits));
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return dir + "." + base + ".tmp-" + hex;
}

// Flushes the directory that holds `path`, so that a rename in it survives a power loss. A
// directory that cannot be opened for reading (mode 0300, say) is left as it is.
Status syncDirectory(const std::string& path) {
    const auto slash = path.rfind('/');
    // "key" gives ".", "/key" gives "/" and "/data/key" gives "/data".
    const std::string dir =
        slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return {};
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    // EINVAL and EROFS mean that this directory cannot be synced, which is not held against the
    // finished rename.
    if (rc != 0 && err != EINVAL && err != EROFS)
        return sysError("sync", dir, err);
    return {};
}

enum class Existing { replace, keep };

// The new file gets `mode` less the umask; the mode of a replaced file is not carried over. An
// error from the last step, the directory sync, comes when the target already has its new content.
Status putFile(const std::string& path, std::string_view data, mode_t mode, Existing existing) {
    if (isSymlink(path))
        return symlinkError(path);
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        tmp = tempName(path);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        // Only a name collision is worth another try, with a fresh name; the 17th collision in a
        // row is reported.
        if (fd < 0 && (errno != EEXIST || attempt == 16))
            return sysError("open", path, errno);
    }
    // From here on every failure removes the temporary file.
    auto fail = [&](std::string_view op, int err) {
        if (fd >= 0)
            ::close(fd);
        ::unlink(tmp.c_str());
        return sysError(op, path, err);
    };
    if (const int err = writeAll(fd, data))
        return fail("write", err);
    // The data must reach the disk before the rename, or a power loss could leave the final name
    // on an empty or partial file.
    if (::fsync(fd) != 0)
        return fail("sync", errno);
    const int closed = ::close(fd);
    // Cleared even when close failed, so that fail() does not close the same number again.
    fd = -1;
    if (closed != 0)
        return fail("close", errno);

    if (existing == Existing::replace) {
        // rename never follows a link at `path`; this check keeps one that appeared meanwhile.
        if (isSymlink(path)) {
            ::unlink(tmp.c_str());
            return symlinkError(path);
        }
        if (::rename(tmp.c_str(), path.c_str()) != 0)
            return fail("rename", errno);
    } else if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        int err = errno;
        if (err == EINVAL || err == ENOSYS) {
            // A file system without the flag: a hard link fails the same way on anything there.
            if (::link(tmp.c_str(), path.c_str()) == 0) {
                ::unlink(tmp.c_str());
                return syncDirectory(path);
            }
            err = errno;
        }
        // A target that exists already reads as "open PATH: file exists", like an exclusive open
        // of the path itself.
        return fail(err == EEXIST ? "open" : "rename", err);
    }
    return syncDirectory(path);
}

} // namespace

// Follows symbolic links and accepts any kind of file, unlike readStateFile().
Result<std::string> readFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return sysError("open", path, errno);
    return readAll(fd, path);
}

Result<std::string> readStateFile(const std::string& path, mode_t* mode) {
    // O_NONBLOCK: a FIFO put there must not hold the open; it is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int err = errno;
        // ELOOP can also come from too many links among the parent directories, so the last
        // component is checked before the link is blamed.
        if (err == ELOOP && isSymlink(path))
            return symlinkError(path);
        return sysError("open", path, err);
    }
    struct stat st {};
    // Asking the open descriptor, not the path, ensures that the file checked is the one read.
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return sysError("stat", path, err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        if (S_ISDIR(st.st_mode))
            return sysError("read", path, EISDIR);
        return Error("open " + path + ": not a regular file",
                     boost::system::error_code(EINVAL, boost::system::system_category()));
    }
    // Permission bits with setuid, setgid and sticky, without the file type. They are stored
    // before the read, so they are set even if it fails.
    if (mode)
        *mode = st.st_mode & 07777;
    return readAll(fd, path);
}

Status replaceFile(const std::string& path, std::string_view data, mode_t mode) {
    return putFile(path, data, mode, Existing::replace);
}

Status createFile(const std::string& path, std::string_view data, mode_t mode) {
    return putFile(path, data, mode, Existing::keep);
}


// Truncates in place, so a failure can leave the file empty or cut short. Links are followed,
// nothing is synced, and `mode` matters only when the file is created.
Status writeFile(const std::string& path, std::string_view data, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return sysError("open", path, errno);
    if (const int err = writeAll(fd, data)) {
        ::close(fd);
        return sysError("write", path, err);
    }
    if (::close(fd) != 0)
        return sysError("close", path, errno);
    return {};
}

// Creates each missing parent in turn, so "/a/b" makes "/a" and then "/a/b". Directories that
// exist keep their mode, and those made before a failure remain.
Status makeDirs(const std::string& path, mode_t mode) {
    if (path.empty())
        return {};
    std::string cur;
    std::size_t i = 0;
    // `<=` lets a path with a trailing slash take one more round, which finds its directory
    // already there.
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
            // stat follows links, so a link to a directory will do. Anything else of that name is
            // reported as ENOTDIR, which says more than "file exists".
            if (err == EEXIST && ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                continue;
            return sysError("mkdir", cur, err == EEXIST ? ENOTDIR : err);
        }
    }
    return {};
}

// Works on the text alone: "." and ".." stay, and an absolute `name` is still placed below `dir`.
// "/data/" and "/key/" give "/data/key"; an empty `dir` gives just the name.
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
    // The size check keeps the root directory "/" from becoming empty.
    if (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

} // namespace kw
