#pragma once
// Command line of kw-trial-edge: two commands, "serve" (the default) and "console".
#include "base/error.hpp"

#include <string>
#include <vector>

namespace kw::trialedge {

// One TCP front: connections accepted on `local` become CONNECT `target` on a new stream.
struct TcpForward {
    std::string local;  // host:port to listen on
    std::string target; // name:port the agent is asked for
};

struct Options {
    enum class Command { serve, console, help };
    Command command = Command::serve;
    std::string listen = "127.0.0.1:8443";     // TLS listener for agents
    std::string publicAddr = "127.0.0.1:8080"; // plain-HTTP viewer front
    std::vector<TcpForward> tcp;               // TCP fronts
    std::string state = "kw-trial-edge-state"; // CA, certificate, agents.json
    std::string name = "edge.test";            // the edge's TLS name
    std::vector<std::string> tokens;           // one-time join tokens
    std::vector<std::string> hosts;            // console: the names to send
};

// Parses the arguments after the program name. Flags take "--flag value" or "--flag=value".
Result<Options> parseOptions(const std::vector<std::string>& args);

// The --help text.
std::string usage();

} // namespace kw::trialedge
