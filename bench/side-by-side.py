#!/usr/bin/env python3
"""Side-by-side benchmark: the same workloads on loopback through kw-agent with the trial edge,
through an OpenSSH remote forward (ssh -tt -R) and directly, interleaved in one run.

Builds the release preset (unless --no-build), starts everything it needs in a temporary
directory on free loopback ports (the nginx lab, the bulk TCP service and the event ticker of
kw-bench-road-lab, redis-server, kw-trial-edge and kw-agent, an sshd of its own with throwaway
keys and one ssh client holding every forward), runs each workload ROUNDS times with the roads
in turn, ends every process it started by PID, and writes a Markdown table of medians with
min..max and ratios, a PNG chart of the ratios (gnuplot) and a verdict line against the targets.
The exit status is 0 when the benchmark ran, whatever the verdict; 1 when it broke.

Usage: bench/side-by-side.py [--rounds N] [--out DIR] [--no-build] [--only WORKLOAD,...]

--only runs some workloads (bulk, redis, https, downloads, sse, tls, memory), for a quick before
and after; targets whose figures it did not measure are listed as such and not counted.
"""
import argparse
import datetime
import os
import platform
import pwd
import re
import resource
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "release")
AGENT = os.path.join(BUILD, "src/app/kw-agent")
EDGE = os.path.join(BUILD, "tools/trial-edge/kw-trial-edge")
LAB = os.path.join(BUILD, "bench/kw-bench-road-lab")
MEMORY = os.path.join(BUILD, "bench/kw-bench-road-memory")

ROADS = ["kw", "ssh", "direct"]
ROAD_TITLES = {"kw": "kw-agent + trial edge", "ssh": "ssh -tt -R", "direct": "direct"}
BULK_MIB = 256
TLS_MIB = 512
SSE_EVENTS = 300
WRK_SECONDS = 10
TUNNEL_COUNTS = [1000, 10000]
SETTLE_SECONDS = 60
CLK_TCK = os.sysconf("SC_CLK_TCK")
WORKLOADS = {"bulk TCP": "bulk", "redis": "redis", "HTTPS": "https", "web downloads": "downloads",
             "server-sent events": "sse", "one TLS connection": "tls", "memory": "memory"}


class Broken(Exception):
    """The benchmark itself failed (a program did not start, a transfer broke)."""


def log(text):
    print(text, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(path, pattern, seconds, proc=None):
    """Waits until the file at `path` matches `pattern`; returns the match."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with open(path, errors="replace") as f:
            m = re.search(pattern, f.read())
        if m:
            return m
        if proc is not None and proc.poll() is not None:
            break
        time.sleep(0.05)
    with open(path, errors="replace") as f:
        raise Broken(f"no {pattern!r} in {path}:\n{f.read()[-2000:]}")


class Children:
    """The processes this run started; each is ended by its PID, last started first."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.procs = []

    def start(self, name, args, env=None, stdin=subprocess.DEVNULL):
        out = os.path.join(self.tmp, name + ".log")
        p = subprocess.Popen(args, stdin=stdin, stdout=open(out, "w"),
                             stderr=subprocess.STDOUT, env=env, cwd=self.tmp)
        self.procs.append(p)
        return p, out

    def stop(self, p):
        if p.stdin:
            p.stdin.close()
        if p.poll() is None:
            try:
                p.wait(2)
            except subprocess.TimeoutExpired:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait(5)
        if p in self.procs:
            self.procs.remove(p)

    def stop_all(self):
        for p in reversed(list(self.procs)):
            self.stop(p)


# ---- CPU time from /proc ------------------------------------------------------------------------

def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK
    except (OSError, IndexError):
        return 0.0


def tree(pid):
    """`pid` and its descendants."""
    parents = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    parents[int(d)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError):
                pass
    found, todo = [], [pid]
    for _ in range(10000):
        if not todo:
            break
        p = todo.pop()
        found.append(p)
        todo.extend(c for c, pp in parents.items() if pp == p)
    return found


class Cpu:
    """CPU seconds of the two relays of a road: agent and edge, or ssh client and sshd."""

    def __init__(self, relays):
        self.relays = relays

    def sample(self):
        return [sum(cpu_seconds(p) for p in pids()) for pids in self.relays]

    def __enter__(self):
        self.start = self.sample()
        return self

    def __exit__(self, *exc):
        self.used = [b - a for a, b in zip(self.start, self.sample())]


# ---- the setting --------------------------------------------------------------------------------

class Setting:
    """Everything the workloads reach: the lab, redis, the road of edge and agent, sshd and ssh."""

    def __init__(self, tmp, children):
        self.tmp = tmp
        self.children = children
        self.lab_proc, lab_log = children.start("lab", [LAB, "serve"], stdin=subprocess.PIPE)
        m = wait_for(lab_log, r"lab h1=(\d+) h2=(\d+) sink=(\d+) ca=(\S+)", 60, self.lab_proc)
        self.h1, self.h2, self.sink = int(m[1]), int(m[2]), int(m[3])
        self.ca = m[4]
        self.lab_dir = os.path.dirname(self.ca)
        self.start_redis()
        self.start_road()
        self.start_ssh()
        # The port each road offers for each target.
        self.ports = {
            "direct": {"sink": self.sink, "redis": self.redis, "h1": self.h1, "h2": self.h2},
            "ssh": self.forwards,
            "kw": {"sink": self.fronts["sink"], "redis": self.fronts["redis"],
                   "h1": self.public, "h2": self.public},
        }
        agent, edge = self.agent.pid, self.edge.pid
        ssh, sshd = self.ssh.pid, self.sshd.pid
        self.cpu = {
            "kw": lambda: Cpu([lambda: [agent], lambda: [edge]]),
            "ssh": lambda: Cpu([lambda: [ssh], lambda: tree(sshd)]),
            "direct": lambda: Cpu([]),
        }

    def start_redis(self):
        for _ in range(5):
            port = free_port()
            p, out = self.children.start("redis", [
                "redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                "--appendonly", "no", "--dir", self.tmp])
            try:
                wait_for(out, r"Ready to accept connections", 10, p)
            except Broken:
                self.children.stop(p)
                continue
            self.redis = port
            subprocess.run(["redis-cli", "-p", str(port), "set", "key:__rand_int__", "xxx"],
                           check=True, capture_output=True, timeout=10)
            return
        raise Broken("redis-server did not start")

    def start_road(self):
        self.edge, edge_log = self.children.start("edge", [
            EDGE, "serve", "--state", os.path.join(self.tmp, "edge"), "--name", "edge.test",
            "--listen", "127.0.0.1:0", "--public", "127.0.0.1:0", "--token", "road-token",
            "--tcp", "127.0.0.1:0=sink:9000", "--tcp", "127.0.0.1:0=redis:6379"])
        wait_for(edge_log, r"target=redis:6379", 20, self.edge)
        text = open(edge_log).read()
        agents = int(re.search(r"agents=127\.0\.0\.1:(\d+)", text)[1])
        self.public = int(re.search(r"public=127\.0\.0\.1:(\d+)", text)[1])
        self.fronts = {name: int(re.search(rf"tcp=127\.0\.0\.1:(\d+) target={name}:", text)[1])
                       for name in ("sink", "redis")}
        env = {
            "KW_EDGE": "edge.test", "KW_EDGE_IP": f"127.0.0.1:{agents}",
            "KW_STATE": os.path.join(self.tmp, "agent"), "KW_JOIN": "road-token",
            "KW_CA_FILE": os.path.join(self.tmp, "edge", "ca.pem"),
            "KW_ALLOW": f"app.example.com=127.0.0.1:{self.h2},h1.example.com=127.0.0.1:{self.h1}",
            "KW_ALLOW_TCP": f"sink:9000=127.0.0.1:{self.sink},redis:6379=127.0.0.1:{self.redis}",
            "SSL_CERT_FILE": self.ca,
        }
        self.agent, agent_log = self.children.start("agent", [AGENT], env=env)
        wait_for(agent_log, r"connected to edge\.test", 20, self.agent)

    def start_ssh(self):
        keys = os.path.join(self.tmp, "ssh")
        os.mkdir(keys, 0o700)
        for k in ("host", "user"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                            os.path.join(keys, k)], check=True, timeout=30)
        shutil.copy(os.path.join(keys, "user.pub"), os.path.join(keys, "authorized_keys"))
        if os.getuid() == 0:
            # sshd started as root separates privileges and wants its empty directory.
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        for _ in range(5):
            port = free_port()
            config = os.path.join(keys, "sshd_config")
            with open(config, "w") as f:
                f.write(f"Port {port}\nListenAddress 127.0.0.1\nHostKey {keys}/host\n"
                        f"AuthorizedKeysFile {keys}/authorized_keys\nStrictModes no\n"
                        f"UsePAM no\nPidFile {keys}/sshd.pid\n")
            self.sshd, sshd_log = self.children.start(
                "sshd", ["/usr/sbin/sshd", "-D", "-e", "-f", config])
            try:
                wait_for(sshd_log, r"Server listening on 127\.0\.0\.1", 10, self.sshd)
                break
            except Broken:
                self.children.stop(self.sshd)
        else:
            raise Broken("sshd did not start")
        targets = {"sink": self.sink, "redis": self.redis, "h1": self.h1, "h2": self.h2}
        args = ["ssh", "-tt", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                "-o", "BatchMode=yes", "-i", os.path.join(keys, "user"), "-p", str(port)]
        for t in targets.values():
            args += ["-R", f"0:127.0.0.1:{t}"]
        args += [f"{pwd.getpwuid(os.getuid()).pw_name}@127.0.0.1", "sleep", "14400"]
        # -tt and a command, not -N: then sshd's side of each forward has Nagle off as well.
        self.ssh, ssh_log = self.children.start("ssh", args, stdin=subprocess.PIPE)
        wait_for(ssh_log, rf"Allocated port \d+ for remote forward to 127\.0\.0\.1:{self.h2}\b",
                 20, self.ssh)
        text = open(ssh_log).read()
        self.forwards = {
            name: int(re.search(rf"Allocated port (\d+) for remote forward to 127\.0\.0\.1:{t}\b",
                                text)[1]) for name, t in targets.items()}


# ---- workloads ----------------------------------------------------------------------------------

class Results:
    def __init__(self):
        self.values = {}

    def add(self, key, road, value):
        self.values.setdefault(key, {}).setdefault(road, []).append(value)

    def get(self, key, road):
        return self.values.get(key, {}).get(road, [])

    def median(self, key, road):
        v = self.get(key, road)
        return statistics.median(v) if v else None


def run(args, timeout):
    try:
        p = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise Broken(f"{args[0]} took longer than {timeout} s")
    if p.returncode != 0:
        raise Broken(f"{' '.join(args)} failed ({p.returncode}): {p.stderr[-2000:]}")
    return p.stdout


def bulk(s, res, road):
    port = s.ports[road]["sink"]
    for name, mode, streams in (("up", "up", 1), ("down", "down", 1), ("8", "down", 8)):
        with s.cpu[road]() as cpu:
            out = run([LAB, mode, str(port), str(BULK_MIB), str(streams)], 300)
        mbs = float(re.search(r"MB/s ([\d.]+)", out)[1])
        if mbs == 0:
            raise Broken(f"bulk {name} through {road} failed")
        res.add(f"bulk.{name}", road, mbs)
        for i, relay in enumerate(cpu.used):
            res.add(f"bulk.{name}.cpu{i}", road, relay / (BULK_MIB / 1024))


def tls_limit(s, res):
    """One TLS 1.3 connection on loopback: a forked server sends, this process reads."""
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(1)
    port = ls.getsockname()[1]
    total = TLS_MIB << 20
    pid = os.fork()
    if pid == 0:
        try:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(os.path.join(s.lab_dir, "lab.crt"),
                                os.path.join(s.lab_dir, "lab.key"))
            ls.settimeout(20)
            c, _ = ls.accept()
            c.settimeout(20)
            conn = ctx.wrap_socket(c, server_side=True)
            chunk = b"t" * (1 << 18)
            for _ in range(total // len(chunk)):
                conn.sendall(chunk)
            conn.close()
        finally:
            os._exit(0)
    ls.close()
    try:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.load_verify_locations(s.ca)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        conn = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), 20),
                               server_hostname="app.example.com")
        buf = memoryview(bytearray(1 << 18))
        got, t0 = 0, time.monotonic()
        for _ in range(10_000_000):
            if got >= total:
                break
            n = conn.recv_into(buf)
            if n == 0:
                break
            got += n
        took = time.monotonic() - t0
        conn.close()
    finally:
        os.waitpid(pid, 0)
    if got != total:
        raise Broken(f"TLS limit: read {got} of {total} bytes")
    res.add("tls", "direct", total / 1e6 / took)


def redis(s, res, road):
    port = s.ports[road]["redis"]
    for clients, requests in ((1, 10000), (50, 50000)):
        out = run(["redis-benchmark", "-h", "127.0.0.1", "-p", str(port), "-t", "get",
                   "-n", str(requests), "-c", str(clients), "--csv"], 300)
        lines = [l.replace('"', "").split(",") for l in out.strip().splitlines()]
        row = dict(zip(lines[0], lines[-1]))
        res.add(f"redis.{clients}", road, float(row["rps"]))
        res.add(f"redis.{clients}.p50", road, float(row["p50_latency_ms"]))
        res.add(f"redis.{clients}.p99", road, float(row["p99_latency_ms"]))


def web_url(s, road, lab, path):
    """The URL and Host header that reach `lab` (h1 or h2) through `road`."""
    host = "h1.example.com" if lab == "h1" else "app.example.com"
    scheme = "http" if road == "kw" else "https"
    return f"{scheme}://127.0.0.1:{s.ports[road][lab]}{path}", host


def ms(value, unit):
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def https(s, res, road):
    for lab in ("h1", "h2"):
        url, host = web_url(s, road, lab, "/files/1k.bin")
        with s.cpu[road]() as cpu:
            out = run(["wrk", "-t2", "-c50", f"-d{WRK_SECONDS}s", "--latency",
                       "-H", f"Host: {host}", url], WRK_SECONDS + 60)
        done = int(re.search(r"(\d+) requests in", out)[1])
        errors = sum(int(x) for x in re.findall(r"(?:connect|read|write|timeout) (\d+)", out))
        m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
        errors += int(m[1]) if m else 0
        res.add(f"https.{lab}", road, float(re.search(r"Requests/sec:\s+([\d.]+)", out)[1]))
        for p in ("50", "99"):
            m = re.search(rf"^\s+{p}%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
            res.add(f"https.{lab}.p{p}", road, ms(m[1], m[2]))
        res.add(f"https.{lab}.errors", road, errors)
        for i, relay in enumerate(cpu.used):
            res.add(f"https.{lab}.cpu{i}", road, relay * 1e6 / max(done, 1))


def downloads(s, res, road):
    for name, size in (("1m", 1 << 20), ("100m", 100 << 20)):
        url, host = web_url(s, road, "h2", f"/files/{name}.bin")
        out = run(["curl", "-s", "-k", "--http1.1", "--max-time", "120", "-o", "/dev/null",
                   "-H", f"Host: {host}", "-w", "%{http_code} %{size_download} %{time_total}",
                   url], 150)
        code, got, took = out.split()
        if code != "200" or int(got) != size:
            raise Broken(f"download {name} through {road}: status {code}, {got} bytes")
        res.add(f"download.{name}", road, size / 1e6 / float(took))


def sse(s, res, road):
    """Delay from the ticker writing an event (its clock) to this viewer reading it."""
    url, host = web_url(s, road, "h2", f"/backend/ticks?n={SSE_EVENTS}")
    sock = socket.create_connection(("127.0.0.1", s.ports[road]["h2"]), 10)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if road != "kw":
        ctx = ssl.create_default_context(cafile=s.ca)
        ctx.set_alpn_protocols(["http/1.1"])
        sock = ctx.wrap_socket(sock, server_hostname=host)
    sock.settimeout(10)
    path = url.split(str(s.ports[road]["h2"]), 1)[1]
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nAccept: text/event-stream\r\n\r\n"
                 .encode())
    data, delays = b"", []
    deadline = time.monotonic() + SSE_EVENTS * 0.01 + 20
    for _ in range(100000):
        if len(delays) >= SSE_EVENTS or time.monotonic() > deadline:
            break
        chunk = sock.recv(65536)
        now = time.monotonic_ns()
        if not chunk:
            break
        data += chunk
        last = 0
        for m in re.finditer(rb"data: (\d+)\n\n", data):
            delays.append((now - int(m[1])) / 1e6)
            last = m.end()
        data = data[last:]
    sock.close()
    if len(delays) < SSE_EVENTS:
        raise Broken(f"events through {road}: {len(delays)} of {SSE_EVENTS}")
    delays = sorted(delays[10:])  # the first events meet a fresh connection
    res.add("sse.p50", road, delays[len(delays) // 2])
    res.add("sse.p99", road, delays[int(len(delays) * 0.99)])


def memory(res):
    args = [MEMORY] + [str(n) for n in TUNNEL_COUNTS] + ["--bytes", "16",
                                                          "--settle", str(SETTLE_SECONDS)]
    out = run(args, SETTLE_SECONDS + 600)
    res.add("mem.idle", "kw", int(re.search(r"agent RSS idle (\d+) KiB", out)[1]) / 1024)
    for n in TUNNEL_COUNTS:
        m = re.search(rf"agent RSS with {n} tunnels \((\d+) open\) (\d+) KiB \(([-\d.]+) KiB "
                      rf"per open tunnel\); edge RSS (\d+) KiB", out)
        res.add(f"mem.{n}.open", "kw", int(m[1]))
        res.add(f"mem.{n}", "kw", int(m[2]) / 1024)
        res.add(f"mem.{n}.per", "kw", float(m[3]))
        res.add(f"mem.{n}.edge", "kw", int(m[4]) / 1024)
        res.add(f"mem.{n}.closed", "kw",
                int(re.search(rf"agent RSS after {n} tunnels closed (\d+) KiB", out)[1]) / 1024)
    res.add("mem.settled", "kw",
            int(re.search(r"agent RSS \d+ s after the load (\d+) KiB", out)[1]) / 1024)


# ---- report -------------------------------------------------------------------------------------

# (workload, figure, key, format, higher is better)
ROWS = [
    ("bulk TCP", "one stream up, MB/s", "bulk.up", "%.0f", True),
    ("bulk TCP", "  agent / ssh CPU s per GiB", "bulk.up.cpu0", "%.2f", False),
    ("bulk TCP", "  edge / sshd CPU s per GiB", "bulk.up.cpu1", "%.2f", False),
    ("bulk TCP", "one stream down, MB/s", "bulk.down", "%.0f", True),
    ("bulk TCP", "  agent / ssh CPU s per GiB", "bulk.down.cpu0", "%.2f", False),
    ("bulk TCP", "  edge / sshd CPU s per GiB", "bulk.down.cpu1", "%.2f", False),
    ("bulk TCP", "8 streams down, MB/s", "bulk.8", "%.0f", True),
    ("bulk TCP", "  agent / ssh CPU s per GiB", "bulk.8.cpu0", "%.2f", False),
    ("bulk TCP", "  edge / sshd CPU s per GiB", "bulk.8.cpu1", "%.2f", False),
    ("bulk TCP", "limit: one TLS 1.3 connection (Python ssl), MB/s", "tls", "%.0f", True),
    ("redis GET", "1 client, requests/s", "redis.1", "%.0f", True),
    ("redis GET", "  p50 ms", "redis.1.p50", "%.3f", False),
    ("redis GET", "  p99 ms", "redis.1.p99", "%.3f", False),
    ("redis GET", "50 clients, requests/s", "redis.50", "%.0f", True),
    ("redis GET", "  p50 ms", "redis.50.p50", "%.3f", False),
    ("redis GET", "  p99 ms", "redis.50.p99", "%.3f", False),
]
for _lab, _title in (("h1", "HTTP/1.1 lab"), ("h2", "HTTP/2 lab")):
    ROWS += [
        ("HTTPS 1 KiB", f"{_title}, requests/s", f"https.{_lab}", "%.0f", True),
        ("HTTPS 1 KiB", "  p50 ms", f"https.{_lab}.p50", "%.2f", False),
        ("HTTPS 1 KiB", "  p99 ms", f"https.{_lab}.p99", "%.2f", False),
        ("HTTPS 1 KiB", "  errors", f"https.{_lab}.errors", "%.0f", False),
        ("HTTPS 1 KiB", "  agent / ssh CPU us per request", f"https.{_lab}.cpu0", "%.1f", False),
        ("HTTPS 1 KiB", "  edge / sshd CPU us per request", f"https.{_lab}.cpu1", "%.1f", False),
    ]
ROWS += [
    ("web download", "1 MiB, MB/s", "download.1m", "%.0f", True),
    ("web download", "100 MiB, MB/s", "download.100m", "%.0f", True),
    ("server-sent event", "lab write to viewer read, p50 ms", "sse.p50", "%.3f", False),
    ("server-sent event", "  p99 ms", "sse.p99", "%.3f", False),
    ("agent memory", "RSS idle, MiB", "mem.idle", "%.1f", False),
]
for _n in TUNNEL_COUNTS:
    ROWS += [
        ("agent memory", f"{_n} tunnels asked for: open", f"mem.{_n}.open", "%.0f", True),
        ("agent memory", "  agent RSS with them open, MiB", f"mem.{_n}", "%.1f", False),
        ("agent memory", "  KiB per open tunnel", f"mem.{_n}.per", "%.2f", False),
        ("agent memory", "  trial edge RSS, MiB", f"mem.{_n}.edge", "%.1f", False),
        ("agent memory", "  agent RSS after they closed, MiB", f"mem.{_n}.closed", "%.1f", False),
    ]
ROWS += [("agent memory", f"RSS {SETTLE_SECONDS} s after the load, MiB", "mem.settled", "%.1f",
          False)]

# The figures the chart shows: (label, key, higher is better).
CHART = [("bulk up", "bulk.up", True), ("bulk down", "bulk.down", True),
         ("bulk 8 streams", "bulk.8", True), ("redis 1 client", "redis.1", True),
         ("redis 50 clients", "redis.50", True), ("HTTPS h1 lab", "https.h1", True),
         ("HTTPS h2 lab", "https.h2", True), ("HTTPS h1 p99", "https.h1.p99", False),
         ("HTTPS h2 p99", "https.h2.p99", False), ("download 1 MiB", "download.1m", True),
         ("download 100 MiB", "download.100m", True), ("event p50", "sse.p50", False),
         ("event p99", "sse.p99", False)]


def cell(res, key, road, fmt):
    v = res.get(key, road)
    if not v:
        return "–"
    med = fmt % statistics.median(v)
    return med if len(v) == 1 else f"{med} ({fmt % min(v)}..{fmt % max(v)})"


def ratio(res, key, other):
    a, b = res.median(key, "kw"), res.median(key, other)
    return a / b if a is not None and b else None


def verdict(res):
    checks = []

    def check(name, ok):
        checks.append((name, bool(ok)))

    def med(key, road="kw"):
        v = res.median(key, road)
        return float("nan") if v is None else v

    def rat(key, other):
        # A ratio of a workload left out (--only) reads as nan, so it counts as not measured.
        r = ratio(res, key, other)
        return float("nan") if r is None else r

    for lab, cpu in (("h1", 60), ("h2", 40)):
        r = rat(f"https.{lab}", "ssh")
        check(f"HTTPS {lab} lab {r:.2f}x ssh -R (>= 1.3x)", r >= 1.3)
        check(f"HTTPS {lab} lab p99 {med(f'https.{lab}.p99'):.2f} ms (< 8 ms)",
              med(f"https.{lab}.p99") < 8)
        check(f"agent CPU {med(f'https.{lab}.cpu0'):.0f} us per request, {lab} lab (<= {cpu} us)",
              med(f"https.{lab}.cpu0") <= cpu)
        check(f"edge CPU {med(f'https.{lab}.cpu1'):.0f} us per request, {lab} lab (<= 40 us)",
              med(f"https.{lab}.cpu1") <= 40)
    for d in ("up", "down"):
        r = rat(f"bulk.{d}", "ssh")
        check(f"bulk one stream {d} {r:.2f}x ssh -R (>= 1.5x)", r >= 1.5)
        t = med(f"bulk.{d}") / med("tls", "direct")
        check(f"bulk one stream {d} {t:.2f}x one TLS connection (>= 0.5x)", t >= 0.5)
        check(f"agent {med(f'bulk.{d}.cpu0'):.2f} CPU s per GiB {d} (<= 1.2)",
              med(f"bulk.{d}.cpu0") <= 1.2)
    r = rat("redis.50", "direct")
    check(f"redis 50 clients {r:.2f}x direct (>= 0.6x)", r >= 0.6)
    for name in ("1m", "100m"):
        d = med(f"download.{name}") / med("bulk.down")
        check(f"web download {name[:-1]} MiB {d:.2f}x bulk CONNECT down (>= 0.5x)", d >= 0.5)
    idle = med("mem.idle")
    check(f"agent RSS idle {idle:.1f} MiB (< 8 MiB)", idle < 8)
    for n in TUNNEL_COUNTS:
        per = med(f"mem.{n}.per")
        check(f"agent {per:.2f} KiB per open tunnel, {med(f'mem.{n}.open'):.0f} of {n} open "
              f"(< 4 KiB)", per < 4)
        check(f"{med(f'mem.{n}.open'):.0f} of {n} tunnels open", med(f"mem.{n}.open") >= n)
    back = med("mem.settled") - idle
    check(f"agent RSS {back:+.1f} MiB from idle a minute after the load (< 2 MiB)", back < 2)
    edge = med(f"mem.{TUNNEL_COUNTS[0]}.edge")
    check(f"trial edge RSS {edge:.1f} MiB with {TUNNEL_COUNTS[0]} tunnels (< 32 MiB)", edge < 32)
    return checks


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        m = re.search(r"model name\s*:\s*(.*)", f.read())
        model = m[1].strip() if m else model
    # The cores this run may use: fewer than the machine has when it runs under taskset.
    usable = len(os.sched_getaffinity(0))
    cores = f"{usable} cores" if usable == os.cpu_count() else \
        f"{usable} of its {os.cpu_count()} cores (taskset)"
    return f"{platform.node()}, {model}, {cores}, Linux {platform.release()}"


def report(res, info, out_dir):
    lines = [
        "# kw-agent side by side",
        "",
        f"- date: {info['date']}; machine: {info['machine']}",
        f"- commit {info['commit']}, release build; {info['rounds']} rounds, roads interleaved; "
        f"load average at start {info['load0']}, at the end {info['load1']}; "
        f"run time {info['took']}",
        "- roads: kw-agent + trial edge (viewer -> edge public front or TCP front -> session -> "
        "agent -> lab over TLS, HTTP/2 to the HTTP/2 lab); `ssh -tt -R` (OpenSSH, default "
        "cipher; the viewer speaks TLS to nginx through the forward); direct (TLS to nginx)",
        "- figures: median (min..max); CPU is that of the two relays: agent and edge, or ssh "
        "and sshd; ratios are kw-agent's median over the other road's",
        "",
        "| workload | figure | " + " | ".join(ROAD_TITLES[r] for r in ROADS) +
        " | kw / ssh | kw / direct |",
        "|---|---|" + "---|" * (len(ROADS) + 2),
    ]
    for workload, figure, key, fmt, _ in ROWS:
        ratios = []
        for other in ("ssh", "direct"):
            r = ratio(res, key, other)
            ratios.append("–" if r is None else f"{r:.2f}")
        if figure.startswith("  "):
            figure = "↳ " + figure.strip()
        lines.append(f"| {workload} | {figure} | " +
                     " | ".join(cell(res, key, r, fmt) for r in ROADS) +
                     f" | {ratios[0]} | {ratios[1]} |")
    checks = verdict(res)
    unmeasured = [name for name, _ in checks if "nan" in name]
    checks = [(name, ok) for name, ok in checks if "nan" not in name]
    failed = [name for name, ok in checks if not ok]
    lines += ["", "Targets:", ""]
    lines += [f"- {'met' if ok else 'MISSED'}: {name}" for name, ok in checks]
    lines += [f"- not measured: {name}" for name in unmeasured]
    summary = (f"verdict: {'PASS' if not failed else 'FAIL'} ({len(checks) - len(failed)} of "
               f"{len(checks)} targets met)")
    lines += ["", summary, ""]
    text = "\n".join(lines)
    with open(os.path.join(out_dir, "side-by-side.md"), "w") as f:
        f.write(text)
    chart(res, info, out_dir)
    return text


def chart(res, info, out_dir):
    data = os.path.join(out_dir, "side-by-side.dat")
    with open(data, "w") as f:
        for label, key, higher in CHART:
            vals = []
            for other in ("ssh", "direct"):
                r = ratio(res, key, other)
                vals.append(0 if not r else (r if higher else 1 / r))
            f.write(f'"{label}" {vals[0]:.3f} {vals[1]:.3f}\n')
    title = (f"kw-agent + trial edge against ssh -tt -R and direct: ratio, above 1 = kw-agent "
             f"better\\n{info['machine']}, {info['date']}, load {info['load0']}")
    script = f"""
set terminal pngcairo size 1280,640 font "sans,10"
set output "{os.path.join(out_dir, 'side-by-side.png')}"
set title "{title}"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set xtics rotate by -30 nomirror
set ytics nomirror
set grid ytics
set yrange [0:*]
set arrow from graph 0, first 1 to graph 1, first 1 nohead lw 2 dt 2 lc rgb "black"
set key top right
plot "{data}" using 2:xtic(1) title "kw / ssh -tt -R" lc rgb "#2b6cb0", \\
     "" using 3 title "kw / direct" lc rgb "#dd8452"
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True, timeout=60)


# ---- main ---------------------------------------------------------------------------------------

def build():
    if not os.path.exists(os.path.join(BUILD, "build.ninja")):
        subprocess.run(["cmake", "--preset", "release", "-G", "Ninja"], cwd=ROOT, check=True)
    subprocess.run(["cmake", "--build", "--preset", "release", "-j2", "--target", "kw-agent",
                    "kw-trial-edge", "kw-bench-road-lab", "kw-bench-road-memory"],
                   cwd=ROOT, check=True)


def raise_fd_limit():
    """Enough descriptors for the tunnels of the memory bench."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 65536
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(want, hard), max(want, hard)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if resource.getrlimit(resource.RLIMIT_NOFILE)[0] < max(TUNNEL_COUNTS) + 1000:
        raise Broken("too few file descriptors for the tunnels: " +
                     str(resource.getrlimit(resource.RLIMIT_NOFILE)))


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rounds", type=int, default=3, help="runs of each workload (at least 3)")
    ap.add_argument("--out", default=os.path.join(BUILD, "side-by-side"),
                    help="where the table and chart go")
    ap.add_argument("--no-build", action="store_true", help="measure the build as it is")
    ap.add_argument("--only", default=",".join(WORKLOADS.values()),
                    help="comma-separated workloads to run (default: all)")
    opts = ap.parse_args()
    only = set(opts.only.split(","))
    if not only <= set(WORKLOADS.values()):
        ap.error(f"--only takes {', '.join(WORKLOADS.values())}")
    rounds = max(3, min(20, opts.rounds))
    # Stopped from outside, it still stops what it started and removes its directory.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    t0 = time.monotonic()
    info = {"date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            "machine": machine(), "rounds": rounds, "load0": load()}
    try:
        info["commit"] = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                                        capture_output=True, text=True,
                                        timeout=10).stdout.strip()
        if not opts.no_build:
            build()
        raise_fd_limit()
        os.makedirs(opts.out, exist_ok=True)
        res = Results()
        tmp = tempfile.mkdtemp(prefix="kw-side-by-side-")
        children = Children(tmp)
        try:
            s = Setting(tmp, children)
            log(f"setting up in {tmp}: lab h1 {s.h1} h2 {s.h2}, edge public {s.public}, "
                f"ssh forwards {s.forwards}")
            for road in ROADS:  # first use: TLS sessions, pooled lab connections
                run([LAB, "down", str(s.ports[road]["sink"]), "16", "1"], 60)
                downloads(s, Results(), road)
            for name, workload in (("bulk TCP", bulk), ("redis", redis), ("HTTPS", https),
                                   ("web downloads", downloads), ("server-sent events", sse)):
                if WORKLOADS[name] not in only:
                    continue
                for r in range(rounds):
                    order = ROADS[r % len(ROADS):] + ROADS[:r % len(ROADS)]
                    log(f"{name}, round {r + 1} of {rounds}: {', '.join(order)}")
                    for road in order:
                        workload(s, res, road)
            for r in range(rounds if "tls" in only else 0):
                log(f"one TLS 1.3 connection, round {r + 1} of {rounds}")
                tls_limit(s, res)
        finally:
            children.stop_all()
            shutil.rmtree(tmp, ignore_errors=True)
        for r in range(rounds if "memory" in only else 0):
            log(f"agent memory, round {r + 1} of {rounds} (about {SETTLE_SECONDS + 60} s)")
            memory(res)
    except (Broken, subprocess.CalledProcessError) as e:
        log(f"side-by-side bench broke: {e}")
        return 1
    took = int(time.monotonic() - t0)
    info["took"] = f"{took // 60} min {took % 60} s"
    info["load1"] = load()
    print(report(res, info, opts.out))
    print(f"written: {opts.out}/side-by-side.md, {opts.out}/side-by-side.png")
    return 0


if __name__ == "__main__":
    sys.exit(main())
