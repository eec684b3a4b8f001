#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz corpora (corpus/mux_session/seed-*, corpus/mux_frame/seed-*).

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
