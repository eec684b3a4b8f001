// kw-trial-edge: parses the command line and runs the edge or the console command.
#include "trial-edge/console.hpp"
#include "trial-edge/edge.hpp"
#include "trial-edge/options.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace te = kw::trialedge;

int fail(const std::string& text) {
    std::fprintf(stderr, "kw-trial-edge: %s\n", text.c_str());
    return 1;
}

// Sends the names to a running edge and prints the answer's body whatever its status, so a refusal
// can be read too. The exit code is 0 for status 200 and 1 for another status or a failed request.
int console(const te::Options& o) {
    boost::asio::io_context ioc;
    std::optional<kw::Result<te::ConsoleAnswer>> result;
    // Runs inside ioc.run() below, while `result` is still in scope, so capturing it by reference
    // holds. An exception is turned into an error, so both kinds of failure leave by the same
    // path.
    auto done = [&result](std::exception_ptr e, kw::Result<te::ConsoleAnswer> r) {
        if (e)
            result = kw::Error("console failed");
        else
            result = std::move(r);
    };
    boost::asio::co_spawn(ioc, te::sendConsole(o.publicAddr, o.hosts), done);
    ioc.run();
    if (!result || !*result)
        return fail(result ? (*result).error().text() : "console failed");
    std::fwrite((*result)->body.data(), 1, (*result)->body.size(), stdout);
    std::fflush(stdout);
    return (*result)->status == 200 ? 0 : 1;
}

int serve(const te::Options& o) {
    boost::asio::io_context ioc(1);
    // Declared after `ioc` and therefore destroyed before it; it must stay in scope until run
    // returns.
    auto edge = te::TrialEdge::start(ioc.get_executor(), te::Settings::from(o));
    if (!edge)
        return fail(edge.error().text());
    ioc.run();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Writing to a connection the peer has closed would otherwise end the process by signal; now
    // the write fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    auto opts = te::parseOptions(args);
    if (!opts) {
        fail(opts.error().text());
        std::fprintf(stderr, "run kw-trial-edge --help for usage\n");
        // A bad command line exits with 2, which sets it apart from the 1 of a command that
        // failed.
        return 2;
    }
    switch (opts->command) {
    case te::Options::Command::help:
        std::fputs(te::usage().c_str(), stdout);
        return 0;
    case te::Options::Command::console:
        return console(*opts);
    case te::Options::Command::serve:
        break;
    }
    return serve(*opts);
}
