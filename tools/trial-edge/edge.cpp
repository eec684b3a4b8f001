/*
 * Brings up a local edge on one executor and tears it down again. start() turns the settings into
 * certificates, a TLS context, a loaded registry and bound acceptors, and only then spawns the
 * accept loops. An agent's connection goes from its accept loop through a time-limited TLS
 * handshake into the HTTP server, while viewers reach that server in the clear through a listener
 * adapter. Impl and the loops share ownership of the acceptors, and stop() ends a loop by closing
 * its acceptor.
 */
#include "trial-edge/edge.hpp"

#include "base/file.hpp"
#include "base/hostport.hpp"
#include "base/stream_conn.hpp"
#include "net/tls.hpp"
#include "http/server.hpp"
#include "trial-edge/front.hpp"
#include "trial-edge/tcp_front.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include <charconv>

namespace kw::trialedge {

using tcp = net::ip::tcp;
using TlsStream = net::ssl::stream<tcp::socket>;

namespace {

constexpr auto handshakeTimeout = std::chrono::seconds(10);

// A listener that hands out one connection, then reports the end. It lets one TLS connection,
// once its handshake is done, be served by the HTTP server.
class OneConn final : public Listener {
public:
    explicit OneConn(ConnPtr c) : conn_(std::move(c)) {}
    net::awaitable<std::pair<error_code, ConnPtr>> accept() override {
        // Moving conn_ out leaves it null, so the second call falls through to operation_aborted,
        // which is how the HTTP server learns that no more connections will come.
        if (conn_)
            co_return std::pair{error_code{}, std::move(conn_)};
        co_return std::pair{error_code(net::error::operation_aborted), ConnPtr{}};
    }
    void close() override { conn_.reset(); }

private:
    ConnPtr conn_;
};

// A TCP listener that waits out accept failures (out of descriptors) instead of ending.
class PatientListener final : public Listener {
public:
    explicit PatientListener(std::shared_ptr<tcp::acceptor> acc) : acc_(std::move(acc)) {}
    net::awaitable<std::pair<error_code, ConnPtr>> accept() override {
        for (;;) {
            auto [ec, sock] = co_await acc_->async_accept(use_tuple);
            // Checked before ec: close() makes a pending accept fail, and without this test that
            // failure would look like a passing one and be retried forever.
            if (!acc_->is_open())
                co_return std::pair{error_code(net::error::operation_aborted), ConnPtr{}};
            if (!ec) {
                error_code ignored;
                sock.set_option(tcp::no_delay(true), ignored);
                co_return std::pair{error_code{}, makeTcpConn(std::move(sock))};
            }
            // A failure such as running out of descriptors tends to repeat at once; the 100 ms
            // pause keeps the loop from spinning until it clears.
            net::steady_timer pause(acc_->get_executor(), std::chrono::milliseconds(100));
            co_await pause.async_wait(use_tuple);
        }
    }
    void close() override {
        error_code ignored;
        acc_->close(ignored);
    }

private:
    std::shared_ptr<tcp::acceptor> acc_;
};

// Closes the socket when the handshake takes too long; the handshake then fails.
struct HandshakeGuard {
    // Shared with the timer's handler, which can run after the guard is gone. Cancelling does not
    // stop a handler that is already queued with success, so the destructor sets `over` first and
    // the handler then leaves the socket pointer alone.
    struct State {
        bool over = false;
    };
    std::shared_ptr<State> st = std::make_shared<State>();
    net::steady_timer timer;

    HandshakeGuard(TlsStream& s, std::chrono::steady_clock::duration limit)
        : timer(s.get_executor(), limit) {
        auto state = st;
        tcp::socket* sock = &s.next_layer();
        timer.async_wait([state, sock](error_code ec) {
            if (ec || state->over)
                return;
            error_code ignored;
            sock->close(ignored);
        });
    }
    ~HandshakeGuard() {
        st->over = true;
        timer.cancel();
    }
    HandshakeGuard(const HandshakeGuard&) = delete;
    HandshakeGuard& operator=(const HandshakeGuard&) = delete;
};

net::awaitable<void>
serveAgentConn(tcp::socket sock, std::shared_ptr<net::ssl::context> tls, http::Handler* handler) {
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    TlsStream stream(std::move(sock), *tls);
    error_code ec;
    {
        // The guard's scope must end before the stream is moved into TlsConn below, because its
        // handler points at the socket inside this stream.
        HandshakeGuard guard(stream, handshakeTimeout);
        std::tie(ec) = co_await stream.async_handshake(net::ssl::stream_base::server, use_tuple);
    }
    if (ec) {
        stream.next_layer().close(ignored);
        co_return;
    }
    OneConn one(std::make_unique<kw::TlsConn>(std::move(stream)));
    co_await http::serve(one, *handler, http::ServerConfig{});
}

net::awaitable<void> acceptAgents(std::shared_ptr<tcp::acceptor> acc,
                                  std::shared_ptr<net::ssl::context> tls,
                                  http::Handler* handler) {
    for (;;) {
        auto [ec, sock] = co_await acc->async_accept(use_tuple);
        if (!acc->is_open())
            co_return;
        if (ec) {
            net::steady_timer pause(acc->get_executor(), std::chrono::milliseconds(100));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        // Each connection gets its own coroutine, so a peer that is slow in its handshake does not
        // hold up the next accept.
        net::co_spawn(acc->get_executor(), serveAgentConn(std::move(sock), tls, handler),
                      net::detached);
    }
}

// Takes the shared pointer by value so that the coroutine itself keeps the listener alive while
// serve() works on a reference to it.
net::awaitable<void> servePublic(std::shared_ptr<Listener> listener, http::Handler* handler) {
    co_await http::serve(*listener, *handler, http::ServerConfig{});
}

// Opens, binds and listens in turn; each step runs only if the ones before it succeeded, so `ec`
// keeps the first error. With port 0 the system picks a free port, which can be read only from the
// acceptor's local endpoint.
Result<std::shared_ptr<tcp::acceptor>> listenOn(const net::any_io_executor& ex,
                                                const std::string& addr) {
    auto ep = parseEndpoint(addr);
    if (!ep)
        return ep.error();
    auto acc = std::make_shared<tcp::acceptor>(ex);
    error_code ec;
    acc->open(ep->protocol(), ec);
    if (!ec)
        acc->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acc->bind(*ep, ec);
    if (!ec)
        acc->listen(net::socket_base::max_listen_connections, ec);
    if (ec)
        return Error("listen on " + addr + ": " + describe(ec), ec);
    return acc;
}

} // namespace

Settings::Settings() : mux(edgeMuxConfig()) {}

// Fields not copied here, such as `window`, `mux` and `events`, keep the defaults of a new
// Settings.
Settings Settings::from(const Options& o) {
    Settings s;
    s.listen = o.listen;
    s.publicAddr = o.publicAddr;
    s.tcp = o.tcp;
    s.state = o.state;
    s.name = o.name;
    s.tokens = o.tokens;
    return s;
}

Result<tcp::endpoint> parseEndpoint(const std::string& text) {
    auto hp = splitHostPort(text);
    if (!hp || hp->port.empty())
        return Error("address " + text + " needs host:port");
    unsigned port = 0;
    auto [end, pec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
    // The whole port text must be digits: "80x" stops at the x and is refused. The range test has
    // to come before the cast to 16 bits, where 70000 would turn into 4464.
    if (pec != std::errc() || end != hp->port.data() + hp->port.size() || port > 65535)
        return Error("address " + text + ": bad port");
    std::string host(hp->host);
    if (host.empty() || host == "localhost")
        host = "127.0.0.1";
    error_code ec;
    auto addr = net::ip::make_address(host, ec);
    if (ec)
        return Error("address " + text + ": host must be an IP address or localhost");
    return tcp::endpoint(addr, static_cast<unsigned short>(port));
}

std::string endpointText(const tcp::endpoint& ep) {
    // An IPv6 address has colons of its own, so brackets set the port apart: [::1]:443.
    if (ep.address().is_v6())
        return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
    return ep.address().to_string() + ":" + std::to_string(ep.port());
}

struct TrialEdge::Impl {
    explicit Impl(Settings s)
        : settings(std::move(s)), link(settings.events),
          registry(joinPath(settings.state, "agents.json"), settings.tokens),
          gate(registry, settings.window) {}

    // Must stay the first member: members are initialised in declaration order, and link, registry
    // and gate are built from these settings. For the same reason registry comes before gate,
    // which takes it as an argument.
    Settings settings;
    AgentLink link;
    Registry registry;
    TunnelGate gate;
    CertFiles files;
    std::shared_ptr<net::ssl::context> tls;
    std::unique_ptr<AgentFront> agentFront;
    std::unique_ptr<PublicFront> publicFront;
    std::shared_ptr<tcp::acceptor> agents;
    std::shared_ptr<tcp::acceptor> viewers;
    std::shared_ptr<Listener> viewerListener;
    std::vector<std::shared_ptr<tcp::acceptor>> tcpFronts;
};

TrialEdge::TrialEdge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TrialEdge::~TrialEdge() { stop(); }

// Everything that can fail comes before the first co_spawn. An early return therefore destroys
// impl, and with it the acceptors bound so far, while no coroutine is using them.
Result<std::unique_ptr<TrialEdge>> TrialEdge::start(net::any_io_executor ex, Settings s) {
    if (s.state.empty())
        return Error("the state directory is not set");
    auto impl = std::make_unique<Impl>(std::move(s));
    // Refers into the heap-allocated Impl, so it stays valid after `impl` is moved into `edge`
    // further down; only the pointer changes hands.
    auto& st = impl->settings;
    auto files = ensureCertificates(st.state, st.name);
    if (!files)
        return files.error();
    impl->files = *files;
    auto tls = serverTlsContext(impl->files);
    if (!tls)
        return tls.error();
    impl->tls = *tls;
    if (auto loaded = impl->registry.load(); !loaded)
        return loaded.error();

    auto agents = listenOn(ex, st.listen);
    if (!agents)
        return agents.error();
    impl->agents = *agents;
    auto viewers = listenOn(ex, st.publicAddr);
    if (!viewers)
        return viewers.error();
    impl->viewers = *viewers;
    // Filled in the order of st.tcp, so index i in tcpFronts belongs to st.tcp[i]; the loops below
    // pair them that way.
    for (const auto& t : st.tcp) {
        auto acc = listenOn(ex, t.local);
        if (!acc)
            return acc.error();
        impl->tcpFronts.push_back(*acc);
    }

    impl->agentFront = std::make_unique<AgentFront>(impl->registry, impl->gate, impl->link, st.mux);
    impl->publicFront = std::make_unique<PublicFront>(impl->link);
    impl->viewerListener = std::make_shared<PatientListener>(impl->viewers);

    net::co_spawn(ex, acceptAgents(impl->agents, impl->tls, impl->agentFront.get()), net::detached);
    net::co_spawn(ex, servePublic(impl->viewerListener, impl->publicFront.get()), net::detached);
    for (std::size_t i = 0; i < st.tcp.size(); ++i)
        net::co_spawn(ex, serveTcpFront(impl->tcpFronts[i], st.tcp[i].target, impl->link),
                      net::detached);

    // The constructor is private, which rules out std::make_unique here.
    std::unique_ptr<TrialEdge> edge(new TrialEdge(std::move(impl)));
    auto& link = edge->impl_->link;
    link.event("ready agents=" + endpointText(edge->agentEndpoint()) +
               " public=" + endpointText(edge->publicEndpoint()) + " name=" + st.name +
               " ca=" + edge->impl_->files.ca);
    for (std::size_t i = 0; i < st.tcp.size(); ++i) {
        error_code ec;
        link.event("forwarding tcp=" + endpointText(edge->impl_->tcpFronts[i]->local_endpoint(ec)) +
                   " target=" + st.tcp[i].target);
    }
    return edge;
}

tcp::endpoint TrialEdge::agentEndpoint() const {
    // The error is dropped: once the acceptor is closed, the result is a default endpoint with
    // port 0.
    error_code ec;
    return impl_->agents->local_endpoint(ec);
}

tcp::endpoint TrialEdge::publicEndpoint() const {
    error_code ec;
    return impl_->viewers->local_endpoint(ec);
}

std::vector<tcp::endpoint> TrialEdge::tcpEndpoints() const {
    std::vector<tcp::endpoint> out;
    for (const auto& a : impl_->tcpFronts) {
        error_code ec;
        out.push_back(a->local_endpoint(ec));
    }
    return out;
}

const CertFiles& TrialEdge::files() const { return impl_->files; }
const Registry& TrialEdge::registry() const { return impl_->registry; }
AgentLink& TrialEdge::link() { return impl_->link; }

// Closing an acceptor completes its pending accept with an error, and the accept loops here then
// see is_open() false and return. The destructor calls this too, so it also runs after an explicit
// stop().
void TrialEdge::stop() {
    error_code ignored;
    if (impl_->agents)
        impl_->agents->close(ignored);
    // This closes the `viewers` acceptor, which the listener shares.
    if (impl_->viewerListener)
        impl_->viewerListener->close();
    for (auto& a : impl_->tcpFronts)
        a->close(ignored);
    impl_->link.drop();
}

} // namespace kw::trialedge
