#pragma once
// The console command: sends the console's list of names to a running edge's public front
// ("PUT /__trial/console"), which passes it to the agent's control endpoint.
#include "base/error.hpp"
#include "base/net.hpp"

#include <string>
#include <vector>

namespace kw::trialedge {

// {"hosts":["a","b"]}
std::string consoleBody(const std::vector<std::string>& hosts);

struct ConsoleAnswer {
    unsigned status = 0;
    std::string body;
};

// One exchange with the public front at `publicAddr`, within 15 s.
net::awaitable<Result<ConsoleAnswer>> sendConsole(std::string publicAddr,
                                                  std::vector<std::string> hosts);

} // namespace kw::trialedge
