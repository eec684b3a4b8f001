/*
 * Serves the operator's console page, the state behind it as JSON and a live stream of events, all
 * read from an AgentLink. isPagePath says which paths belong here and servePage picks the answer
 * by path, so a caller is expected to ask the first before calling the second. In the browser, the
 * page's script fetches the state on load, follows the event stream, and fetches the state again
 * when an event may have changed it. activeNames stands apart: it reads the list of names out of a
 * console answer.
 */
#include "trial-edge/page.hpp"

#include <boost/json.hpp>

#include <string>

namespace kw::trialedge {

namespace bhttp = boost::beast::http;

namespace {

// The script depends on the JSON built below: the keys of stateJson, and "time" and "line" from
// eventStream, with times in milliseconds. A key renamed on one side must be renamed on the other.
// Event lines are inserted as text, so markup in them is displayed and not interpreted. Lines
// starting with "request " skip the refresh, which spares a state fetch for each viewer request;
// that prefix must match what is passed to AgentLink::notice. The list is cut at 500 rows, the
// same number as historyLimit.
constexpr std::string_view pageHtml = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>kw-trial-edge console</title>
<link rel="icon" href="data:,">
<style>
  :root { font: 15px/1.45 system-ui, sans-serif; color: #1d2430; background: #f4f6f9; }
  body { margin: 0 auto; max-width: 60rem; padding: 1.5rem; }
  h1 { font-size: 1.3rem; margin: 0 0 1rem; }
  section { background: #fff; border: 1px solid #d8dee8; border-radius: 8px; padding: 1rem 1.2rem; margin-bottom: 1rem; }
  h2 { font-size: 1rem; margin: 0 0 .6rem; }
  .row { display: flex; flex-wrap: wrap; gap: .5rem; align-items: center; }
  .badge { display: inline-block; padding: .1rem .6rem; border-radius: 99px; font-weight: 600; }
  .up { background: #d9f5e1; color: #17663a; }
  .down { background: #fbe0e0; color: #8a1f1f; }
  dl { display: grid; grid-template-columns: 9rem 1fr; gap: .3rem 1rem; margin: 0; }
  dt { color: #5a6577; }
  dd { margin: 0; font-family: ui-monospace, monospace; word-break: break-all; }
  input[type=text] { flex: 1; min-width: 16rem; padding: .35rem .5rem; border: 1px solid #b9c2d0; border-radius: 5px; font: inherit; }
  button { padding: .35rem .8rem; border: 1px solid #8793a6; border-radius: 5px; background: #eef1f6; font: inherit; cursor: pointer; }
  button:hover { background: #e1e6ee; }
  #result { color: #5a6577; min-height: 1.2rem; margin-top: .5rem; font-family: ui-monospace, monospace; }
  #events { list-style: none; margin: 0; padding: 0; max-height: 24rem; overflow-y: auto; font-family: ui-monospace, monospace; font-size: .85rem; }
  #events li { padding: .15rem 0; border-bottom: 1px solid #eef1f5; }
  #events time { color: #8a94a6; margin-right: .7rem; }
</style>
</head>
<body>
<h1>kw-trial-edge console</h1>
<section>
  <h2>Agent</h2>
  <dl>
    <dt>Agent</dt><dd id="agent">none joined yet</dd>
    <dt>Tunnel</dt><dd><span id="tunnel" class="badge down">down</span> <span id="since"></span></dd>
    <dt>Web names</dt><dd id="hosts"></dd>
    <dt>Turned on</dt><dd id="console"></dd>
    <dt>Tunnel requests</dt><dd id="refusing"></dd>
  </dl>
</section>
<section>
  <h2>Controls</h2>
  <div class="row">
    <input id="names" type="text" placeholder="names to turn on, separated by spaces or commas">
    <button id="turn-on">Turn on</button>
  </div>
  <div class="row" style="margin-top:.6rem">
    <button id="drop">Drop the tunnel</button>
    <button id="refuse">Refuse tunnels (503)</button>
    <button id="accept">Accept tunnels</button>
  </div>
  <div id="result"></div>
</section>
<section>
  <h2>Events</h2>
  <ul id="events"></ul>
</section>
<script>
"use strict";
const $ = (id) => document.getElementById(id);
const clock = (ms) => new Date(ms).toISOString().replace("T", " ").slice(0, 19);

async function refresh() {
  const r = await fetch("/__trial/state", {cache: "no-store"});
  const s = await r.json();
  $("agent").textContent = s.agent ? "agent " + s.agent : "none joined yet";
  $("tunnel").textContent = s.up ? "up" : "down";
  $("tunnel").className = "badge " + (s.up ? "up" : "down");
  $("since").textContent = s.since ? "since " + clock(s.since) + " UTC" : "";
  $("hosts").textContent = s.hosts || "";
  $("console").textContent = s.console.length ? s.console.join(", ") : "none";
  $("refusing").textContent = s.refusing ? "refused with " + s.refusing : "accepted";
}

async function act(method, path, body) {
  const r = await fetch(path, {method, body});
  $("result").textContent = r.status + " " + (await r.text()).trim();
  refresh();
}

$("turn-on").onclick = () => {
  const hosts = $("names").value.split(/[\s,]+/).filter((n) => n);
  act("PUT", "/__trial/console", JSON.stringify({hosts}));
};
$("drop").onclick = () => act("POST", "/__trial/drop");
$("refuse").onclick = () => act("POST", "/__trial/refuse?status=503");
$("accept").onclick = () => act("POST", "/__trial/refuse?status=0");

const events = new EventSource("/__trial/events");
events.onmessage = (m) => {
  const e = JSON.parse(m.data);
  const li = document.createElement("li");
  const t = document.createElement("time");
  t.textContent = clock(e.time);
  li.append(t, e.line);
  $("events").prepend(li);
  while ($("events").children.length > 500) $("events").lastChild.remove();
  if (!e.line.startsWith("request ")) refresh();
};
refresh();
</script>
</body>
</html>
)HTML";

// The unit JavaScript's Date takes: a time 1.5 s after the epoch gives 1500.
std::int64_t unixMillis(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Works on a snapshot, a copy of the link's figures. A `since` that was never set is sent as 0,
// which the script treats as absent and shows as blank; `refusing` 0 likewise reads as "accepted".
std::string stateJson(const AgentLink& link) {
    const AgentLink::Snapshot s = link.snapshot();
    boost::json::array console;
    for (const auto& n : s.console)
        console.emplace_back(n);
    boost::json::object o{{"agent", s.agent},
                          {"hosts", s.hosts},
                          {"up", s.up},
                          {"since", s.since == std::chrono::system_clock::time_point{} ? 0 : unixMillis(s.since)},
                          {"console", std::move(console)},
                          {"refusing", s.refusing}};
    return boost::json::serialize(o);
}

// `body` is only a view and must stay valid until the write completes. The string made by
// stateJson does, because a temporary in the caller's co_await expression lives until that
// expression ends.
net::awaitable<void> answer(http::ResponseWriter& w, std::string_view type, std::string_view body) {
    w.header().set(bhttp::field::content_type, type);
    w.header().set(bhttp::field::cache_control, "no-store");
    w.header().set(bhttp::field::content_length, std::to_string(body.size()));
    w.writeHeader(200);
    co_await w.write(net::buffer(body.data(), body.size()));
}

// Every kept event, then each new one as it comes, until the viewer goes away (a write fails).
// A HEAD request gets the head only.
net::awaitable<void> eventStream(const AgentLink& link, http::ResponseWriter& w, bool head) {
    // No Content-Length is set, since the length of the stream isn't known in advance.
    w.header().set(bhttp::field::content_type, "text/event-stream");
    w.header().set(bhttp::field::cache_control, "no-store");
    w.writeHeader(200);
    if (co_await w.flush() || head)
        co_return;
    std::uint64_t seen = 0;
    for (;;) {
        std::string out;
        // `seen` moves with each entry sent: with 3 seen and 5 recorded, this pass sends 4 and 5
        // and then waits for a number above 5. Entries dropped from the history in the meantime
        // are skipped. Serializing escapes line feeds, so an event stays on one data line, as the
        // stream format needs.
        for (const auto& e : link.entriesAfter(seen)) {
            out += "data: ";
            out += boost::json::serialize(
                boost::json::object{{"time", unixMillis(e.time)}, {"line", e.line}});
            out += "\n\n";
            seen = e.seq;
        }
        // Reached when the wait timed out, or on the first pass with no history. A line that
        // starts with a colon is ignored by EventSource, but writing it is how the loop finds out
        // that the viewer has gone.
        if (out.empty())
            out = ": keep-alive\n\n";
        if (co_await w.write(net::buffer(out)))
            co_return;
        // Returns at once if an entry was recorded during the write above, so nothing waits for
        // the next bell.
        co_await link.waitAfter(seen, eventKeepAlive);
    }
}

} // namespace

// Gives the strings in the "active" array and skips elements of other types:
// {"active":["a.test",5]} yields just "a.test". Malformed JSON, a value that is not an object, and
// a missing or non-array "active" all yield an empty list, so a caller can't tell these from an
// answer with no names.
std::vector<std::string> activeNames(std::string_view answerBody) {
    std::vector<std::string> out;
    boost::system::error_code ec;
    // This overload reports bad input through `ec` instead of throwing.
    const boost::json::value v = boost::json::parse(answerBody, ec);
    const auto* o = ec ? nullptr : v.if_object();
    const auto* active = o ? o->if_contains("active") : nullptr;
    if (!active || !active->is_array())
        return out;
    for (const auto& n : active->get_array())
        if (n.is_string())
            out.emplace_back(n.get_string());
    return out;
}

// Exact matches, so "/__trial" without the last slash is not a page path, nor are the operator's
// paths for console, drop and refuse.
bool isPagePath(std::string_view path) {
    return path == "/__trial/" || path == "/__trial/state" || path == "/__trial/events";
}

// `link` is held by reference across the awaits, and an event stream can run as long as its viewer
// stays, so the caller's AgentLink must outlive this coroutine.
net::awaitable<void> servePage(const AgentLink& link, http::ResponseWriter& w, http::Request& r) {
    if (r.method != "GET" && r.method != "HEAD") {
        co_await http::plainError(w, 405, "method not allowed");
        co_return;
    }
    // The last branch takes whatever is left, so a path added to isPagePath needs its own branch
    // here or it is answered with the event stream. HEAD is passed on to the stream because its
    // loop would otherwise keep such a request open.
    if (r.path == "/__trial/")
        co_await answer(w, "text/html; charset=utf-8", pageHtml);
    else if (r.path == "/__trial/state")
        co_await answer(w, "application/json", stateJson(link));
    else
        co_await eventStream(link, w, r.method == "HEAD");
}

} // namespace kw::trialedge
