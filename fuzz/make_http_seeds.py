#!/usr/bin/env python3
"""Writes the seed inputs of the HTTP fuzz corpora (corpus/http_conn/seed-*,
corpus/answer_reader/seed-*, corpus/request_target/seed-*).

An http_conn input is one mode byte (what the handler and the client do, see http_conn_fuzz.cpp)
followed by the bytes of one client connection. An answer_reader input is one mode byte (see
answer_reader_fuzz.cpp) followed by the lab's bytes, where 0xFF k c stands for k * 8192 bytes c
(0xFF 0x00 for one 0xFF). A request_target input is one method byte (bit 0: CONNECT) followed
by the target.
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))

# http_conn modes
NO_READ, LENGTH, PIECES, SMALL_LIMITS, KEEP_OPEN, WRITE_FIRST, TRAILERS, BYTEWISE = (
    1, 2, 4, 8, 16, 32, 64, 128)
# answer_reader modes: exchanges - 1 in bits 0-2
HEAD_FIRST, ONE_BYTE_READS, A_PIECES, LAB_OPEN, ALL_HEAD = 8, 16, 32, 64, 128


def req(line, *fields, body=b""):
    head = line + b"\r\n" + b"".join(f + b"\r\n" for f in fields) + b"\r\n"
    return head + body


def big(c, k):
    return bytes([0xFF, k]) + c


H = b"Host: a.example"
http_conn = {
    "get": (0, req(b"GET / HTTP/1.1", H)),
    "post_length": (LENGTH, req(b"POST /p?q=1 HTTP/1.1", H, b"Content-Length: 5", body=b"hello")),
    "chunked_trailers": (TRAILERS, req(b"POST /c HTTP/1.1", H, b"Transfer-Encoding: chunked",
                                       body=b"5;ext=1\r\nhello\r\n0\r\nX-T: 1\r\n\r\n")),
    "pipelined": (0, req(b"GET /1 HTTP/1.1", H)
                  + req(b"POST /2 HTTP/1.1", H, b"Content-Length: 3", body=b"abc")
                  + req(b"PUT /3 HTTP/1.1", H, b"Transfer-Encoding: chunked",
                        body=b"3\r\nxyz\r\n0\r\n\r\n")
                  + req(b"HEAD /4 HTTP/1.1", H)),
    "pipelined_pieces": (PIECES | BYTEWISE, req(b"POST /a HTTP/1.1", H, b"Content-Length: 2", body=b"ab")
                         + req(b"GET /b HTTP/1.1", H, b"Connection: close")),
    "unread_body": (NO_READ | WRITE_FIRST, req(b"POST / HTTP/1.1", H, b"Content-Length: 10", body=b"0123456789")
                    + req(b"GET /next HTTP/1.1", H)),
    "cl_te": (0, req(b"POST / HTTP/1.1", H, b"Content-Length: 4", b"Transfer-Encoding: chunked",
                     body=b"0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n")),
    "te_cl": (0, req(b"POST / HTTP/1.1", H, b"Transfer-Encoding: chunked", b"Content-Length: 4",
                     body=b"0\r\n\r\n")),
    "two_lengths_same": (0, req(b"POST / HTTP/1.1", H, b"Content-Length: 3", b"Content-Length: 3",
                                body=b"abc")),
    "two_lengths_differ": (0, req(b"POST / HTTP/1.1", H, b"Content-Length: 3", b"Content-Length: 4",
                                  body=b"abcd")),
    "length_list": (0, req(b"POST / HTTP/1.1", H, b"Content-Length: 3, 3", body=b"abc")),
    "length_signed": (0, req(b"POST / HTTP/1.1", H, b"Content-Length: +3", body=b"abc")),
    "te_twice": (0, req(b"POST / HTTP/1.1", H, b"Transfer-Encoding: chunked",
                        b"Transfer-Encoding: chunked", body=b"0\r\n\r\n")),
    "te_gzip_chunked": (0, req(b"POST / HTTP/1.1", H, b"Transfer-Encoding: gzip, chunked",
                               body=b"0\r\n\r\n")),
    "te_chunked_identity": (0, req(b"POST / HTTP/1.1", H, b"Transfer-Encoding: chunked, identity",
                                   body=b"0\r\n\r\n")),
    "te_space": (0, req(b"POST / HTTP/1.1", H, b"Transfer-Encoding : chunked", body=b"0\r\n\r\n")),
    "obs_fold": (0, req(b"GET / HTTP/1.1", H, b"X-A: one", b" two", b"Content-Length: 0")),
    "obs_fold_length": (0, req(b"POST / HTTP/1.1", H, b"Content-Length:", b" 3", body=b"abc")),
    "bare_lf": (0, b"GET / HTTP/1.1\nHost: a\nContent-Length: 2\n\nhiGET /2 HTTP/1.1\nHost: a\n\n"),
    "bare_cr": (0, b"GET / HTTP/1.1\rHost: a\r\n\r\n"),
    "chunk_size_bad": (0, req(b"POST / HTTP/1.1", H, b"Transfer-Encoding: chunked", body=b"zz\r\nab\r\n0\r\n\r\n")),
    "chunk_size_negative": (0, req(b"POST / HTTP/1.1", H, b"Transfer-Encoding: chunked", body=b"-1\r\nab\r\n0\r\n\r\n")),
    "chunk_size_0x": (0, req(b"POST / HTTP/1.1", H, b"Transfer-Encoding: chunked", body=b"0x2\r\nab\r\n0\r\n\r\n")),
    "chunk_size_overflow": (0, req(b"POST / HTTP/1.1", H, b"Transfer-Encoding: chunked",
                                   body=b"FFFFFFFFFFFFFFFFF1\r\nab\r\n0\r\n\r\n")),
    "chunk_size_lf_only": (0, req(b"POST / HTTP/1.1", H, b"Transfer-Encoding: chunked", body=b"2\nab\n0\n\n")),
    "chunk_ext_huge": (SMALL_LIMITS, req(b"POST / HTTP/1.1", H, b"Transfer-Encoding: chunked",
                                         body=b"2;" + b"e" * 3000 + b"\r\nab\r\n0\r\n\r\n")),
    "chunk_data_short": (0, req(b"POST / HTTP/1.1", H, b"Transfer-Encoding: chunked", body=b"5\r\nab\r\n0\r\n\r\n")),
    "trailer_huge": (SMALL_LIMITS, req(b"POST / HTTP/1.1", H, b"Transfer-Encoding: chunked",
                                       body=b"0\r\nX: " + b"t" * 3000 + b"\r\n\r\n")),
    "connect_read_ahead": (0, req(b"CONNECT db.example:5432 HTTP/1.1", b"Host: db.example:5432")
                           + b"\x00\x01early bytes GET / HTTP/1.1\r\n\r\n"),
    "connect_with_length": (0, req(b"CONNECT db:1 HTTP/1.1", b"Content-Length: 3", body=b"abcrest")),
    "connect_bad_port": (0, req(b"CONNECT db:x HTTP/1.1", b"Host: db")),
    "upgrade": (PIECES, req(b"GET /ws HTTP/1.1", H, b"Connection: Upgrade", b"Upgrade: websocket")
                + b"\x81\x05hello"),
    "upgrade_after_pipelined": (0, req(b"GET / HTTP/1.1", H)
                                + req(b"GET /ws HTTP/1.1", H, b"Connection: upgrade", b"Upgrade: x")
                                + b"after"),
    "expect_continue": (0, req(b"PUT /e HTTP/1.1", H, b"Expect: 100-continue", b"Content-Length: 4",
                               body=b"data")),
    "expect_continue_unread": (NO_READ, req(b"PUT /e HTTP/1.1", H, b"Expect: 100-continue",
                                            b"Content-Length: 4", body=b"data")
                               + req(b"GET / HTTP/1.1", H)),
    "expect_other": (0, req(b"PUT /e HTTP/1.1", H, b"Expect: nothing", b"Content-Length: 0")),
    "http10_keep_alive": (LENGTH, req(b"GET / HTTP/1.0", b"Connection: keep-alive") + req(b"GET /2 HTTP/1.0")),
    "http09": (0, b"GET /\r\n\r\n"),
    "http2_preface": (0, b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"),
    "leading_crlf": (0, b"\r\n\r\n\n" + req(b"GET / HTTP/1.1", H)),
    "no_host": (0, req(b"GET / HTTP/1.1")),
    "two_hosts": (0, req(b"GET / HTTP/1.1", H, b"Host: b")),
    "absolute_target": (0, req(b"GET http://u@b.example:8080/p%41?x HTTP/1.1", H)),
    "bad_escape": (0, req(b"GET /%zz HTTP/1.1", H)),
    "space_before_colon": (0, req(b"GET / HTTP/1.1", H, b"Content-Length : 3", body=b"abc")),
    "nul_in_value": (0, req(b"GET / HTTP/1.1", H, b"X-N: a\x00b")),
    "many_fields": (SMALL_LIMITS, req(b"GET / HTTP/1.1", H, *[b"X-%d: v" % i for i in range(40)])),
    "long_head": (SMALL_LIMITS, req(b"GET / HTTP/1.1", H, b"X-L: " + b"l" * 2000)),
    "cut_head": (0, b"GET / HTTP/1.1\r\nHost: a\r\nX-Cut: "),
    "cut_body": (KEEP_OPEN, req(b"POST / HTTP/1.1", H, b"Content-Length: 100", body=b"short")),
    "idle_open": (KEEP_OPEN, req(b"GET / HTTP/1.1", H)),
}

STATUS = b"HTTP/1.1 200 OK"
answer_reader = {
    "length": (0, req(STATUS, b"Content-Length: 5", body=b"hello")),
    "chunked_trailers": (ONE_BYTE_READS, req(STATUS, b"Transfer-Encoding: chunked",
                                             body=b"5;e=1\r\nhello\r\n3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n")),
    "close_delimited": (0, req(b"HTTP/1.0 200 OK", body=b"until the end")),
    "continue_then_ok": (0, req(b"HTTP/1.1 100 Continue") + req(STATUS, b"Content-Length: 2", body=b"ok")),
    "interim_20": (0, req(b"HTTP/1.1 103 Early Hints", b"Link: </a>") * 20
                   + req(STATUS, b"Content-Length: 0")),
    "interim_21": (0, req(b"HTTP/1.1 100 Continue") * 21 + req(STATUS, b"Content-Length: 0")),
    "switching": (0, req(b"HTTP/1.1 101 Switching Protocols", b"Upgrade: websocket",
                         b"Connection: Upgrade") + b"\x81\x02hi"),
    "no_content_with_length": (1, req(b"HTTP/1.1 204 No Content", b"Content-Length: 7")
                               + req(b"HTTP/1.1 304 Not Modified", b"Content-Length: 9")),
    "head_answer": (HEAD_FIRST | 1, req(STATUS, b"Content-Length: 100")
                    + req(STATUS, b"Content-Length: 1", body=b"x")),
    "keep_alive_three": (2 | A_PIECES, req(STATUS, b"Content-Length: 1", body=b"a")
                         + req(STATUS, b"Transfer-Encoding: chunked", body=b"1\r\nb\r\n0\r\n\r\n")
                         + req(STATUS, b"Content-Length: 1", body=b"c")),
    "head_over_limit": (0, STATUS + b"\r\nX-Big: " + big(b"h", 130) + b"\r\n\r\n"),
    "head_at_limit": (0, STATUS + b"\r\nX-Big: " + big(b"h", 127) + b"\r\nContent-Length: 0\r\n\r\n"),
    "chunk_ext_over_limit": (0, req(STATUS, b"Transfer-Encoding: chunked")
                             + b"1;" + big(b"e", 130) + b"\r\nx\r\n0\r\n\r\n"),
    "trailer_over_limit": (0, req(STATUS, b"Transfer-Encoding: chunked")
                           + b"1\r\nx\r\n0\r\nX-T: " + big(b"t", 130) + b"\r\n\r\n"),
    "big_body": (0, req(STATUS, b"Content-Length: 2097152") + big(b"b", 255) + big(b"b", 1)),
    "bad_chunk_size": (0, req(STATUS, b"Transfer-Encoding: chunked", body=b"g\r\nx\r\n0\r\n\r\n")),
    "length_and_chunked": (0, req(STATUS, b"Content-Length: 3", b"Transfer-Encoding: chunked",
                                  body=b"0\r\n\r\n")),
    "two_lengths": (0, req(STATUS, b"Content-Length: 3", b"Content-Length: 4", body=b"abcd")),
    "cut_body": (0, req(STATUS, b"Content-Length: 10", body=b"abc")),
    "cut_body_open": (LAB_OPEN, req(STATUS, b"Content-Length: 10", body=b"abc")),
    "bare_lf": (0, b"HTTP/1.1 200 OK\nContent-Length: 1\n\nz"),
    "garbage": (0, b"SSH-2.0-OpenSSH\r\n"),
    "empty": (LAB_OPEN, b""),
    "literal_ff": (0, req(STATUS, b"Content-Length: 2", body=b"\xff\x00\xff\x00")),
}

request_target = {
    "origin": (0, b"/a/b?x=1&y=2"),
    "escapes": (0, b"/a%20b/c%2Fd%3F?q=%20+"),
    "bad_escape": (0, b"/%zz"),
    "cut_escape": (0, b"/a%2"),
    "asterisk": (0, b"*"),
    "absolute": (0, b"http://up.example:81/p%41?q"),
    "absolute_userinfo": (0, b"https://u:p@h@i/x"),
    "absolute_query_only": (0, b"http://h?q"),
    "absolute_bad_host": (0, b"http://h h/"),
    "connect_name_port": (1, b"db.example:5432"),
    "connect_ipv6": (1, b"[::1]:22"),
    "connect_no_port": (1, b"db"),
    "connect_bad": (1, b"db:5432/x"),
    "connect_utf8": (1, b"caf\xc3\xa9:1"),
    "connect_origin": (1, b"/rpc?x"),
    "connect_lower": (3, b"db:1"),
}

for corpus, seeds in (("http_conn", http_conn), ("answer_reader", answer_reader),
                      ("request_target", request_target)):
    os.makedirs(os.path.join(HERE, "corpus", corpus), exist_ok=True)
    for name, (mode, body) in seeds.items():
        with open(os.path.join(HERE, "corpus", corpus, "seed-" + name), "wb") as f:
            f.write(bytes([mode]) + body)
