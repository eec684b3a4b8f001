#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz corpora (corpus/<target>/seed-*): the mux targets first,
then the parsers of outside text (allow-lists, join records, the control body, the proxy's
request, the trial edge's join and tunnel checks).

A mux_session input is one mode byte (what the application side does, see mux_session_fuzz.cpp)
followed by the bytes the peer sends.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
SYN, ACK, FIN, RST = 1, 2, 4, 8
DATA, WU, PING, GOAWAY = 0, 1, 2, 3
ACCEPT, READ, WRITE, CLOSE, STALL, EOF, SMALL, DEADLINES = 1, 2, 4, 8, 16, 32, 64, 128


def hdr(t, flags, sid, length, version=0):
    return struct.pack(">BBHII", version, t, flags, sid, length)


def data(flags, sid, payload):
    return hdr(DATA, flags, sid, len(payload)) + payload


def wu(flags, sid, length=0):
    return hdr(WU, flags, sid, length)


seeds = {
    "handshake_echo": (ACCEPT | READ | WRITE | CLOSE, wu(SYN, 1) + data(0, 1, b"hello") + wu(FIN, 1)),
    "data_syn_fin": (ACCEPT | READ | EOF, data(SYN | FIN, 3, b"GET / HTTP/1.1\r\n\r\n")),
    "pings": (0, hdr(PING, SYN, 5, 7) + hdr(PING, ACK, 0, 0) + hdr(PING, 0, 0, 9)),
    "go_away_normal_then_stream": (ACCEPT | READ, hdr(GOAWAY, 0, 0, 0) + wu(SYN, 1) + data(0, 1, b"x")),
    "go_away_codes": (0, hdr(GOAWAY, 0, 0, 5)),
    "duplicate_syn": (0, wu(SYN, 1) + wu(SYN, 1)),
    "window_exceeded": (ACCEPT, data(SYN, 1, b"a" * 3000) + hdr(DATA, 0, 1, 262144)),
    "backlog_flood": (SMALL, b"".join(wu(SYN, i) for i in range(1, 6)) + data(SYN, 99, b"zz")),
    "rst_after_data": (ACCEPT | READ, wu(SYN, 1) + data(0, 1, b"abc") + wu(RST, 1) + wu(FIN, 1)),
    "second_fin": (ACCEPT, wu(SYN | FIN, 1) + wu(FIN, 1)),
    "bad_version": (0, hdr(PING, SYN, 0, 1, version=1)),
    "bad_type": (0, hdr(7, 0, 0, 0)),
    "unknown_ids": (0, data(0, 77, b"q" * 100) + wu(0, 78, 5) + wu(FIN, 79)),
    "window_updates": (ACCEPT | WRITE | CLOSE, wu(SYN, 1) + wu(0, 1, 100000) + wu(ACK, 1, 1) + wu(FIN, 1)),
    "close_first": (ACCEPT | CLOSE | READ, wu(SYN, 1) + data(0, 1, b"late") + wu(FIN, 1) + wu(SYN, 1)),
    "stalled_writer": (ACCEPT | WRITE | STALL, wu(SYN, 1) + b"".join(hdr(PING, SYN, 0, i) for i in range(40))),
    "deadlines": (ACCEPT | READ | WRITE | DEADLINES, wu(SYN, 2) + data(0, 2, b"d" * 500)),
    "partial_header": (EOF, hdr(PING, SYN, 0, 1)[:7]),
    "partial_payload": (ACCEPT | READ | EOF, wu(SYN, 1) + hdr(DATA, 0, 1, 100) + b"p" * 40),
    "zero_id": (ACCEPT | READ | CLOSE | EOF, data(SYN, 0, b"zero") + wu(FIN, 0)),
    "dropped_stream_fed": (ACCEPT | CLOSE, wu(SYN, 1) + data(0, 1, b"x" * 200000)
                           + data(0, 1, b"y" * 200000) + data(0, 1, b"z" * 100000)),
    "table_full": (ACCEPT | CLOSE | SMALL, b"".join(wu(SYN, i) + data(0, i, b"b" * 1000)
                                                    for i in range(1, 9))),
    "ping_flood_stalled": (STALL, b"".join(hdr(PING, SYN, 0, i) for i in range(2000))),
}

for name, (mode, body) in seeds.items():
    with open(os.path.join(HERE, "corpus", "mux_session", "seed-" + name), "wb") as f:
        f.write(bytes([mode]) + body)
    with open(os.path.join(HERE, "corpus", "mux_frame", "seed-" + name), "wb") as f:
        f.write(body)


# The parsers of outside text: one file per seed in corpus/<target>/seed-<name>.
def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


WEB, TCP = b"\x00", b"\x01"


def fields(*parts):
    return b"\0".join(p if isinstance(p, bytes) else p.encode() for p in parts)


allowlist = {
    "web_named": WEB + fields("App.Example.COM=10.0.0.5:8080, *.example.com=[fd00::5]:443",
                              "", "dev.example.com:443"),
    "web_default": WEB + fields(" a.example.com ,b.example.com=x=y:1,,", " 10.0.0.9:443",
                                "A.EXAMPLE.COM"),
    "web_unicode_space": WEB + fields("\u00a0a.example.com=\u3000 1.2.3.4:80\u2028", "", "a"),
    "web_too_broad": WEB + fields("*.com", "", ""),
    "web_no_address": WEB + fields("app.example.com,*.", "", ""),
    "web_not_hostport": WEB + fields("app.example.com=10.0.0.5", "", ""),
    "web_empty": WEB + fields(" , ,\t", "h:1", ""),
    "web_last_wins": WEB + fields("a.example.com=h:1,A.example.com=h:2,=h:3,*=:", "", "a.example.com"),
    "tcp_targets": TCP + fields("DB:5432=10.0.0.7:5432, db:05432=[::1]:+80,a:10=h:65535"),
    "tcp_no_eq": TCP + fields("db"),
    "tcp_bad_target": TCP + fields("db_1:5432=h:1"),
    "tcp_bad_address": TCP + fields("db:1=:1"),
    "tcp_bad_port": TCP + fields("db:1=h:65536,db:0=h:1"),
    "tcp_blank": TCP + fields(" ,\u3000, "),
}
for name, data in allowlist.items():
    write("allowlist", name, data)

join_json = {
    "answer_id": '{"id":7}',
    "answer_error": ' {"ID":0,"Error":"token expired \\u003c\\ud83d\\ude00\\ud800"} trailing',
    "answer_types": '{"id":"7","error":5,"id":1.5,"x":[{"a":[true,false,null]}],"id":9223372036854775807}',
    "joined": '{"id":12,"edge":"edge.example.com:443"}',
    "joined_spaces": '\r\n {"Id" : 3 , "EDGE":null, "other":{"k":[1,-2e+3]}}\t',
    "joined_bad": '{"id":1}x',
    "joined_escapes": '{"id":-9223372036854775808,"edge":"\\"\\\\\\/\\b\\f\\n\\r\\t\\u2028\xff"}',
    "cut_short": '{"id":1,"edge":"ab',
}
for name, data in join_json.items():
    write("join_json", name, data.encode("latin-1") if "\xff" in data else data)

control_config = {
    "hosts": '{"hosts":["Dev.Example.com ","other.net","a.b.example.com"]}',
    "case_and_null": '{"HOSTS":null,"Hosts":["x.dev.test",null,"*.example.com","app.example.com"]}',
    "not_list": '{"hosts":"dev.example.com"}',
    "null_body": 'null',
    "trailing": '{"hosts":["q.example.com"]} {"hosts":5}',
    "nested": '{"a":[[[[{"b":[1,2.5e-3,true]}]]]],"hosts":["\\u00e9.example.com","<&>"]}',
    "empty": '',
}
for name, data in control_config.items():
    write("control_config", name, data)

outbound = {
    "cookies": "a=1&b=2\nApp.Example.com:443\nCookie: a=1; __Secure-kw_session=xyz; b=2\n"
               "Cookie: __Secure-kw_session=2\nX-Kw-Viewer: v\nX-Forwarded-For: 203.0.113.7",
    "first_cookie_empty": "\nh\nCookie: \nCookie: __Secure-kw_session=x;c=3\ncookie: "
                          "\u00a0__Secure-kw_session=y ; __secure-kw_session=z",
    "query_semicolon": "b=2;c=3&a=%zz&a=1+2&%41=%7e&=x&k",
    "query_bad_escape": "x=%4&y=%E2%82%AC&z",
    "hop_by_hop": "q\nh:1\nConnection: keep-alive, X-Drop, Upgrade\nUpgrade: websocket\n"
                  "X-Drop: 1\nTe: trailers, gzip\nProxy-Connection: x\nForwarded: for=x",
    "bad_upgrade": "\nh\nConnection: upgrade\nUpgrade: web\u00e9socket",
}
for name, data in outbound.items():
    write("outbound", name, data)

KEY = "6kpsY-KcUgq-9VB7Ey7F-ZVHdq6-vnuSQh7qaRRG0iw"  # the key of the seed 07 07 ... 07
trial_edge_agent = {
    "join": b"\x00" + ('{"token":"tok-1","pubkey":"%s"}' % KEY).encode(),
    "join_unknown": b"\x00" + ('{"token":"tok-9","pubkey":"%s"}' % KEY).encode(),
    "join_bad_key": b"\x00" + b'{"token":"tok-2","pubkey":"AAAA"}',
    "join_bad_body": b"\x00" + b'{"token":1}',
    "tunnel_signed": b"\x01" + fields("Edge.Example:443", "Upgrade", "keldarwick-tunnel/1", "", "",
                                      "bm9uY2Vub25jZW5vbmNlbm9u", ""),
    "tunnel_bad_sig": b"\x01" + fields("edge.example", "upgrade", "keldarwick-tunnel/1", "", "",
                                       "n", "A" * 86),
    "tunnel_old": b"\x01" + fields("edge.example", "keep-alive, Upgrade", "keldarwick-tunnel/1",
                                   "", "1799999000", "n", ""),
    "tunnel_far_past": b"\x01" + fields("h", "upgrade", "keldarwick-tunnel/1", "",
                                        "-9223372036854775808", "n", ""),
    "tunnel_bad_key": b"\x01" + fields("h", "upgrade", "keldarwick-tunnel/1", KEY[:-1] + "N", "",
                                       "n", ""),
    "tunnel_not_upgrade": b"\x01" + fields("h", "close", "websocket"),
}
for name, data in trial_edge_agent.items():
    write("trial_edge_agent", name, data)
