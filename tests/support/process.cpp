/*
 * Starts child processes for tests, captures what they print, and ends them, with helpers for
 * paths, files, /proc figures, log text and loopback ports. A child's standard output and error
 * share one pipe, which is read only when a caller waits, looks for text, asks for the output or
 * stops the child. Each such read adds to one growing buffer and, for two named programs, to a log
 * file. The exit status is collected once and remembered, so stopping an ended child again does no
 * harm.
 */
#include "support/process.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kwtest {

// The child's environment is exactly `env`; nothing is inherited. All strings and pointer arrays
// are built before the fork, so the child only has to make system calls, which stays valid even if
// the parent has other threads.
Process::Process(const std::string& path, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env)
        envStrings.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Pointers are taken only once `envStrings` is complete, since a later push_back could move
    // the strings.
    for (auto& e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // dup2 clears close-on-exec on the copies, so descriptors 1 and 2 survive execve while the
        // original pipe ends do not.
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        execve(path.c_str(), argv.data(), envp.data());
        // Reached only when execve failed. _exit skips the exit handlers and buffered output
        // copied from the parent; 127 is the shell's status for a command not found.
        _exit(127);
    }
    // While the parent held a write end, reading could never reach end of file.
    close(fds[1]);
    fd_ = fds[0];
    fcntl(fd_, F_SETFL, O_NONBLOCK);

    const std::string logs = testLogDir();
    const std::string name = std::filesystem::path(path).filename();
    if (logs.empty() || (name != "kw-agent" && name != "kw-trial-edge"))
        return;
    // The kernel's name for the test program, at most 15 characters and a newline, tells apart the
    // logs of different test programs.
    std::string runner = readText("/proc/self/comm");
    while (!runner.empty() && runner.back() == '\n')
        runner.pop_back();
    std::error_code ec;
    std::filesystem::create_directories(logs, ec);
    const std::string file = logs + "/" + runner + "-" + name + "-" + std::to_string(pid_) + ".log";
    logFd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (auto it = env.find("KW_JOIN"); it != env.end())
        recordSecret("join-token", it->second);
    // Stopping one short of the end means that a final `--token` without a value is passed over.
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--token")
            recordSecret("join-token", args[i + 1]);
    if (auto it = env.find("KW_STATE"); name == "kw-agent" && it != env.end() && !it->second.empty())
        keyPath_ = it->second + "/agent.key";
}

// Stopping comes first so that the output is complete when searched; the descriptors close last
// because reading the output still uses them.
Process::~Process() {
    stop();
    // A program built with a sanitizer reports to the standard error it shares with its log
    // (and a leak only at its exit): the test that started it fails with the report.
    const std::string out = output();
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("SUMMARY: ") && line.find("Sanitizer") != std::string::npos) {
            ADD_FAILURE() << "sanitizer report from pid " << pid_ << ":\n" << out;
            break;
        }
    if (fd_ >= 0)
        close(fd_);
    if (logFd_ >= 0)
        close(logFd_);
}

// The seed the agent keeps is recorded once the agent has ended (it may create the key at any
// time before). A state directory removed before then leaves nothing to record.
void Process::keepSeed() {
    if (keyPath_.empty())
        return;
    std::string seed = readText(keyPath_);
    // Clearing the path makes this happen at most once, although stop() may be called by a test
    // and again by the destructor.
    keyPath_.clear();
    while (!seed.empty() && std::isspace(static_cast<unsigned char>(seed.back())))
        seed.pop_back();
    recordSecret("key-seed", seed);
}

// Waits up to `limit` for the first data, then takes what is there without blocking, as the pipe
// is non-blocking. One call reads at most 1024 * 8192 bytes (8 MiB), so a child that prints
// without pause cannot hold the caller here.
void Process::drain(std::chrono::milliseconds limit) {
    if (fd_ < 0)
        return;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0)
        return;
    char buf[8192];
    for (int i = 0; i < 1024; ++i) {
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0)
            break;
        out_.append(buf, static_cast<std::size_t>(n));
        // A failed or short write ends the log file only; capture in `out_` goes on.
        if (logFd_ >= 0 && ::write(logFd_, buf, static_cast<std::size_t>(n)) != n) {
            ::close(logFd_);
            logFd_ = -1;
        }
    }
}

// Also collects the exit status. After that the kernel may reuse the PID, so `reaped_` keeps it
// from being waited for or signalled again.
bool Process::running() {
    if (reaped_)
        return false;
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        // A death by signal maps to 128 plus its number, as in a shell: SIGKILL (9) gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

// Returns the exit status, or -1 on time-out, a value no ended child yields. Draining in the loop
// matters: a child that fills the pipe would block and never exit.
int Process::wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (running()) {
        if (std::chrono::steady_clock::now() >= end)
            return -1;
        drain(std::chrono::milliseconds(20));
    }
    drain(std::chrono::milliseconds(0));
    return status_;
}

void Process::stop() {
    // The check for a positive PID matters because kill() with 0 or a negative number addresses
    // process groups.
    if (pid_ > 0 && running()) {
        kill(pid_, SIGTERM);
        if (wait(std::chrono::milliseconds(3000)) == -1) {
            kill(pid_, SIGKILL);
            wait(std::chrono::milliseconds(5000));
        }
    }
    drain(std::chrono::milliseconds(0));
    keepSeed();
}

std::string Process::output() {
    drain(std::chrono::milliseconds(0));
    return out_;
}

// Searches everything printed since the start, so text that came before the call counts too. Even
// a zero limit gets one read and one search.
bool Process::waitFor(const std::string& text, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        drain(std::chrono::milliseconds(20));
        if (out_.find(text) != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        if (!running()) {
            // The child may have printed between the last read and its exit, so one more read
            // decides.
            drain(std::chrono::milliseconds(0));
            return out_.find(text) != std::string::npos;
        }
    }
}

std::string binaryDir() {
    const char* d = std::getenv("KW_BINARY_DIR");
    return d ? d : KW_BUILD_DIR;
}

std::string agentBinary() { return binaryDir() + "/src/app/kw-agent"; }

std::string edgeBinary() { return binaryDir() + "/tools/trial-edge/kw-trial-edge"; }

// KW_TEST_LOGS wins over the directory below KW_BINARY_DIR. An empty result turns off both log
// files and recordSecret().
std::string testLogDir() {
    if (const char* d = std::getenv("KW_TEST_LOGS"))
        return d;
    const char* b = std::getenv("KW_BINARY_DIR");
    return b ? std::string(b) + "/test-logs" : "";
}

void recordSecret(const std::string& kind, const std::string& value) {
    const std::string logs = testLogDir();
    if (logs.empty() || value.empty())
        return;
    std::error_code ec;
    std::filesystem::create_directories(logs, ec);
    const std::string line = kind + " " + value + "\n";
    // The file is created for its owner only. O_APPEND with a single write per line keeps entries
    // from several test programs from overwriting one another.
    const int fd = ::open((logs + "/secrets.txt").c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        std::fprintf(stderr, "cannot record a secret in %s\n", logs.c_str());
    ::close(fd);
}

std::string makeTempDir() {
    // mkdtemp fills in the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/kwtest-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

void removeTree(const std::string& path) {
    // With an error code remove_all reports failures without throwing them, which suits callers
    // that are destructors.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

// Gives an empty string for a file that cannot be opened; keepSeed() relies on this when the state
// directory is gone.
std::string readText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

long rssKiB(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    // No such line was found, for instance because the process has ended.
    return -1;
}

// Returns -1 when the directory cannot be read. For the calling process itself, the count includes
// the descriptor opened for this listing.
int fdCount(int pid) {
    std::error_code ec;
    int n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec))
        ++n;
    return ec ? -1 : n;
}

// Keeps only lines with the agent's name and time stamp, and strips that prefix; other output is
// dropped. A last line without a newline counts.
std::vector<std::string> logMessages(const std::string& text) {
    static const std::regex prefix(R"(^kw-agent \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(start, nl - start);
        std::smatch m;
        if (std::regex_search(line, m, prefix))
            out.push_back(line.substr(static_cast<std::size_t>(m.length(0))));
        start = nl + 1;
    }
    return out;
}

// Returns the port from the first matching line, or 0. With key "addr=", the line "up
// addr=localhost:8080 ok" gives "localhost:8080" and so 8080. A blank that follows the key must be
// part of it, or the address comes out empty and the line is skipped.
int reportedPort(const std::string& text, const std::string& key, const std::string& alsoOnLine) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string::npos)
            nl = text.size();
        const std::string line = text.substr(start, nl - start);
        start = nl + 1;
        const auto at = line.find(key);
        if (at == std::string::npos ||
            (!alsoOnLine.empty() && line.find(alsoOnLine) == std::string::npos))
            continue;
        // HOST:PORT ends at a blank or the line's end; the port follows the last colon.
        const auto end = line.find(' ', at + key.size());
        const std::string addr = line.substr(at + key.size(), end == std::string::npos
                                                                  ? std::string::npos
                                                                  : end - at - key.size());
        const auto colon = addr.rfind(':');
        if (colon == std::string::npos)
            continue;
        try {
            return std::stoi(addr.substr(colon + 1));
        } catch (const std::exception&) {
            continue;
        }
    }
    return 0;
}

// The port is released before this returns, so another program may take it; callers must be ready
// to retry, as Lab does.
int freePort() { return HeldPort(false).port(); }

// Binding to port 0 lets the kernel choose, and getsockname then writes the chosen port into `a`.
// When listening, connections can queue before anything accepts them.
HeldPort::HeldPort(bool listening) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (listening && listen(fd_, SOMAXCONN) != 0) ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        // The error text is taken before close(), which may change errno.
        const std::string why = std::strerror(errno);
        close(fd_);
        throw std::runtime_error("cannot hold a loopback port: " + why);
    }
    port_ = ntohs(a.sin_port);
}

HeldPort::~HeldPort() { close(fd_); }

} // namespace kwtest
