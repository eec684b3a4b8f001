#pragma once
// A stand-in for the service manager's notification socket: a datagram socket bound to a path
// in a temporary directory that collects what it is sent.
#include "support/process.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kwtest {

class FakeManager {
public:
    FakeManager() : dir_(makeTempDir()), path_(dir_ + "/notify") {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        path_.copy(sa.sun_path, sizeof sa.sun_path - 1);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    ~FakeManager() {
        ::close(fd_);
        removeTree(dir_);
    }
    FakeManager(const FakeManager&) = delete;
    FakeManager& operator=(const FakeManager&) = delete;

    const std::string& path() const { return path_; }

    // The next datagram within `limit`, or "" when none came.
    std::string next(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1)
            return {};
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

    // Reads datagrams until one equals `want` (true) or `limit` passes (false); every datagram
    // read on the way is appended to `seen`.
    bool waitFor(const std::string& want, std::chrono::milliseconds limit,
                 std::vector<std::string>* seen = nullptr) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (int i = 0; i < 10000; ++i) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            std::string got = next(left);
            if (got.empty())
                continue;
            if (seen)
                seen->push_back(got);
            if (got == want)
                return true;
        }
        return false;
    }

private:
    std::string dir_;
    std::string path_;
    int fd_ = -1;
};

} // namespace kwtest
