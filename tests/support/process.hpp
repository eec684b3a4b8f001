#pragma once
// Child processes for integration tests: start a binary with a chosen environment, collect its
// standard error, wait with a time limit, and end it by PID. Only processes started here are
// ever signalled.
//
// Run by CTest (KW_BINARY_DIR set), everything collected from a kw-agent or kw-trial-edge
// process is also kept in testLogDir(), a file for each process, and the secrets it was given
// (join tokens; the key seed an agent leaves in its state directory) are recorded in
// secrets.txt beside the logs, for the check that no log holds them.
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace kwtest {

class Process {
public:
    // Starts `path` with `args` and exactly `env` as its environment. Standard output and
    // standard error are captured into one buffer (see output()).
    Process(const std::string& path, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env);
    ~Process(); // ends the process if it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    int pid() const { return pid_; }
    // Waits for the exit; returns the exit status, or -1 when the limit passed (still running).
    int wait(std::chrono::milliseconds limit);
    // Sends SIGTERM then SIGKILL after a grace period; returns when reaped.
    void stop();
    bool running();
    // Everything written so far.
    std::string output();
    // Waits until the output contains `text`; false when the limit passed first.
    bool waitFor(const std::string& text, std::chrono::milliseconds limit);

private:
    void drain(std::chrono::milliseconds limit);
    void keepSeed();
    int pid_ = -1;
    int fd_ = -1;
    int logFd_ = -1;       // the kept copy of the output, or -1
    std::string keyPath_;  // an agent's key file, recorded once the agent has ended
    bool reaped_ = false;
    int status_ = -1;
    std::string out_;
};

// The build tree (set by CTest through the environment, else the tree this was built in).
std::string binaryDir();
// The programs under test, in binaryDir().
std::string agentBinary();
std::string edgeBinary();
// Where the logs of the programs under test and their secrets are kept: KW_TEST_LOGS, else
// test-logs in the build tree that CTest names (KW_BINARY_DIR); empty when they are not kept.
std::string testLogDir();
// Appends "KIND VALUE" to secrets.txt in testLogDir() (nothing when logs are not kept).
void recordSecret(const std::string& kind, const std::string& value);
// A fresh empty directory under /tmp, removed by the caller with removeTree.
std::string makeTempDir();
void removeTree(const std::string& path);
void writeText(const std::string& path, const std::string& text);
std::string readText(const std::string& path);
// VmRSS of `pid` in KiB; -1 when it cannot be read.
long rssKiB(int pid);
// Whether resident memory says anything about leaks in this build: under the sanitizers, freed
// memory is held back (quarantine, shadow memory), so memory bounds are checked only without them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool memoryBoundsHold = false;
#else
inline constexpr bool memoryBoundsHold = true;
#endif
// How many descriptors `pid` has open; -1 when they cannot be counted.
int fdCount(int pid);
// The lines of `text` with the "kw-agent YYYY/MM/DD HH:MM:SS " prefix removed (lines without it
// are dropped).
std::vector<std::string> logMessages(const std::string& text);
// A TCP port on 127.0.0.1 that was free a moment ago. Only for programs that cannot listen on
// port 0 and report what they got: another test may take the port before it is used, so such
// a program is started again on another port when its port was taken (see portTries).
int freePort();
// How often a program started on a freePort is started again when its port was taken.
constexpr int portTries = 5;

// A TCP socket on 127.0.0.1, on a port of the system's choosing, held for the owner's lifetime
// so that no other program can take the port. A listening one queues connections until a
// server accepts them from fd(); connections to one that does not listen are refused.
class HeldPort {
public:
    explicit HeldPort(bool listening);
    ~HeldPort();
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    int fd() const { return fd_; }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};
// The port of the first "<key>HOST:PORT" in `text` on a line that also holds `alsoOnLine`
// (any line when empty); 0 when there is none. Reads the addresses that a program listening
// on port 0 reports, such as "ready agents=127.0.0.1:41234 public=...".
int reportedPort(const std::string& text, const std::string& key,
                 const std::string& alsoOnLine = "");

} // namespace kwtest
