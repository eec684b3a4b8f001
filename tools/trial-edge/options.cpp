/*
 * Turns the arguments into an Options in one pass from left to right, and holds the help text. An
 * optional first word picks the command; after it, flags carry their value behind an equals sign
 * or take the next argument, and bare words are names for console. The first bad argument ends the
 * parse with an error, while help ends it with success, so nothing after it is checked. A flag
 * that isn't given leaves the default set in Options.
 */
#include "trial-edge/options.hpp"

#include <optional>
#include <string_view>

namespace kw::trialedge {

namespace {

// parseOptions rejects a flag that is not listed here as unknown. A new flag needs an entry here
// and a branch in the chain below; with the entry alone it would be accepted and its value
// ignored.
bool takesValue(std::string_view flag) {
    return flag == "--listen" || flag == "--public" || flag == "--tcp" || flag == "--state" ||
           flag == "--name" || flag == "--token";
}

} // namespace

std::string usage() {
    return R"(kw-trial-edge: a local stand-in for the tunnel service, for trials, demos and tests.

Usage:
  kw-trial-edge [serve] [flags]          run the edge
  kw-trial-edge console [--public ADDR] NAME...
                                         turn on NAMEs through the console of a running edge
  kw-trial-edge --help                   this text

Flags of serve:
  --listen ADDR        TLS listener for agents (default 127.0.0.1:8443)
  --public ADDR        plain-HTTP front for viewers (default 127.0.0.1:8080)
  --tcp LOCAL=TARGET   TCP front: each connection to LOCAL becomes a CONNECT TARGET
                       (name:port) through the agent; repeatable
  --state DIR          where the edge keeps ca.pem, ca.key, edge.pem, edge.key and
                       agents.json (default ./kw-trial-edge-state)
  --name NAME          the edge's TLS name (default edge.test)
  --token TOKEN        a one-time join token; repeatable

On first start the edge creates a throwaway CA in DIR. An agent trusts it with
KW_CA_FILE=DIR/ca.pem and reaches the edge with KW_EDGE=NAME KW_EDGE_IP=ADDR.

Operator paths on the public front:
  PUT  /__trial/console            body {"hosts":[...]}: the console's list of names
  POST /__trial/drop               closes the agent's session
  POST /__trial/refuse?status=N    answers later tunnel requests with N (0 stops)

Standard output gets one line per event: ready, joined, tunnel, tunnel refused,
tunnel ended.
)";
}

Result<Options> parseOptions(const std::vector<std::string>& args) {
    Options o;
    std::size_t i = 0;
    // The command is recognised in first place only: in "--state d serve" the last word is
    // reported as an unexpected argument.
    if (i < args.size() && (args[i] == "serve" || args[i] == "console")) {
        o.command = args[i] == "serve" ? Options::Command::serve : Options::Command::console;
        ++i;
    }
    for (; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // Tested just where a new argument starts, since values are consumed further down: "--name
        // help" sets the name to "help".
        if (arg == "--help" || arg == "-h" || arg == "help") {
            o.command = Options::Command::help;
            return o;
        }
        // An empty argument or one with a single dash also counts as a bare word.
        if (arg.substr(0, 2) != "--") {
            if (o.command != Options::Command::console)
                return Error("unexpected argument \"" + std::string(arg) + "\"");
            o.hosts.emplace_back(arg);
            continue;
        }
        std::string flag(arg);
        std::optional<std::string> value;
        if (auto eq = flag.find('='); eq != std::string::npos) {
            value = flag.substr(eq + 1);
            flag.resize(eq);
        }
        if (!takesValue(flag))
            return Error("unknown flag " + flag);
        if (!value) {
            if (i + 1 >= args.size())
                return Error(flag + " needs a value");
            // Taken as it stands, even when it looks like a flag: "--token --name" makes "--name"
            // the token.
            value = args[++i];
        }
        if (o.command == Options::Command::console && flag != "--public")
            return Error(flag + " is not a flag of console");
        if (flag == "--listen") {
            o.listen = *value;
        } else if (flag == "--public") {
            o.publicAddr = *value;
        } else if (flag == "--state") {
            o.state = *value;
        } else if (flag == "--name") {
            o.name = *value;
        } else if (flag == "--token") {
            if (value->empty())
                return Error("--token needs a value");
            o.tokens.push_back(*value);
        } else if (flag == "--tcp") {
            // Both sides must be non-empty: "=b:1" fails with the sign at 0, and "a=" fails
            // because nothing follows it.
            const auto eq = value->find('=');
            if (eq == std::string::npos || eq == 0 || eq + 1 == value->size())
                return Error("--tcp needs LOCALADDR=TARGET, got \"" + *value + "\"");
            o.tcp.push_back(TcpForward{value->substr(0, eq), value->substr(eq + 1)});
        }
    }
    // Checked after the loop because a later --name replaces an earlier one; only the last value
    // counts.
    if (o.name.empty())
        return Error("--name needs a value");
    return o;
}

} // namespace kw::trialedge
