#!/usr/bin/env python3
"""Writes the named seeds of the resp fuzz target into resp/ (the files named by a hash are the
fuzzer's own finds). Input layout, as resp_fuzz.cc reads it: byte 0 = digest mode (bits 0-1), full
text off (bit 2), cutting (bits 3-4: 0 a list of cuts, 1 byte by byte, 2 pieces of 1 + byte 1 % 64
bytes); byte 1 = number of listed cuts or the piece length; the listed cuts, three bytes each
(little-endian: the position, bit 23: the request turn ends there); then the request bytes."""
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "resp")

DEFAULT, HEXTERM, CMDONLY = 0, 1, 2
TEXT_OFF = 4
LIST, BYTES, PIECES = 0, 1 << 3, 2 << 3


def bulk(s):
    s = s.encode() if isinstance(s, str) else s
    return b"$%d\r\n" % len(s) + s + b"\r\n"


def arr(*words):
    return b"*%d\r\n" % len(words) + b"".join(bulk(w) for w in words)


def cuts(data, positions, mode=DEFAULT, turn_ends=()):
    """A seed with the bytes cut at `positions`; the turn ends at those in `turn_ends`."""
    head = bytes([mode | LIST, len(positions)])
    for p in positions:
        head += struct.pack("<I", p | (0x800000 if p in turn_ends else 0))[:3]
    return head + data


def byte_by_byte(data, mode=DEFAULT):
    return bytes([mode | BYTES, 0]) + data


def pieces(data, length, mode=DEFAULT):
    return bytes([mode | PIECES, length - 1]) + data


PIPELINE = (arr("SET", "user:1234", "hello", "EX", "60") + arr("MGET", "a1", "b2", "c3", "d4", "e5")
            + arr("HMSET", "h", "f1", "x1", "f2", "x2"))
AUTH = (arr("AUTH", "u", "p") + arr("MIGRATE", "h", "1", "k", "0", "9", "AUTH2", "u", "p")
        + b"AUTH pw\r\n" + arr("CONFIG", "SET", "requirepass", "pw", "masterauth", "pw"))
SCAN = (arr("SCAN", "0", "MATCH", "user:*", "COUNT", "100") + arr("CLIENT", "SETNAME", "conn7")
        + arr("OBJECT", "ENCODING", "x"))
INLINE = b"PING\r\nget web:carts\r\nCONFIG SET requirepass pw\r\nset  a  b \r\nECHO a\tb\r\n"
NESTED = (b"*2\r\n*2\r\n$3\r\nGET\r\n$1\r\na\r\n$1\r\nb\r\n"  # the inner array holds the command
          b"*3\r\n$6\r\nEXPIRE\r\n$1\r\nk\r\n:-60\r\n"  # integer argument
          b"*3\r\n$3\r\nSET\r\n$1\r\nk\r\n-ERR x\r\n"  # error argument
          b"*3\r\n$3\r\nSET\r\n*1\r\n$1\r\nx\r\n+v\r\n"  # array argument, simple string
          b"*2\r\n*0\r\n$3\r\nGET\r\n"  # empty first element: no command
          b"*0\r\n*-1\r\n\r\n"  # empty and null arrays, bare line end
          b"*3\r\n\r\n$4\r\nECHO\r\n$2\r\nhi\r\n"  # line end before the command
          b"*2\r\n+GET\r\n:18446744073709551615\r\n"  # simple-string command, wrapping integer
          b"*1\r\n*1\r\n$4\r\nPING\r\n")
CRLF = (b"\r\n\r\nPING\r\r\n"  # CR inside an inline line
        b"ECHO a\rb\r\n"
        b"*2\r\n$4\r\nECHO\r\n$4\r\n\r\n\r\n\r\n"  # CR LF inside a bulk string
        b"*1\r\n$0\r\n\r\n"  # empty bulk string
        b"+PING\r\n$4\r\nPING\r\n"  # top-level simple and bulk strings
        b"\r")
UNKNOWN = arr("HELLO", "3") + b"PING\r\n" + arr("FOO") + arr("TIME") + b"xyz abc\r\nDBSIZE\r\n"
DEEP = b"QUIT\r\n*1\r\n*1\r\n*1\r\n$4\r\nPING\r\nPING\r\n"
BIG = arr("SET", "k", "v" * 131072) + b"PING\r\n"
CORRUPT_COUNTS = [
    b"*-2\r\nPING\r\n", b"*+1\r\nPING\r\n", b"*1x\r\nPING\r\n", b"*\r\nPING\r\n",
    b"*-\r\nPING\r\n", b"*1\rx\r\n", b"$-1\r\nPING\r\n", b"$-0\r\n\r\nPING\r\n",
    b"PING\r\n:5\r\nPING\r\n", b"PING\r\n-ERR\r\nPING\r\n", b"PING\r\n?x\r\n",
    b"*2\r\n:1\r\n$1\r\na\r\n", b"*1\r\n-ERR\r\n", b"*1\r\n*1\r\n:7\r\n", b"\rX",
    b"$4\r\nPINGxx\r\nPING\r\n", b"*1\r\n$0\r\nxx",
]
HUGE = [
    b"PING\r\n*2147483647\r\n$4\r\nPING\r\n$1\r\nx\r\n",
    b"PING\r\n*99999999999999999999\r\n$4\r\nPING\r\n",
    b"*18446744073709551615\r\nPING\r\n",  # wraps to -1: a null array
    b"$18446744073709551616\r\n\r\nPING\r\n",  # wraps to 0: an empty string
    b"$9223372036854775807\r\nx",
    b"$-99999999999999999999\r\nPING\r\n",
    b"PING\r\n$131073\r\n" + b"v" * 100,
    b"*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$131072\r\nvv",
]

SEEDS = {
    "single": cuts(arr("GET", "foo"), [5]),
    "pipeline": byte_by_byte(PIPELINE),
    "pipeline-turns": cuts(PIPELINE * 2, [20, 60, len(PIPELINE) + 3], turn_ends={60}),
    "auth": cuts(AUTH, [7, 30, 31, 90]),
    "auth-text-off": pieces(AUTH, 5, mode=DEFAULT | TEXT_OFF),
    "scan": pieces(SCAN, 3, mode=HEXTERM),
    "inline": pieces(INLINE, 7, mode=HEXTERM),
    "inline-cmdonly": byte_by_byte(INLINE, mode=CMDONLY),
    "nested": byte_by_byte(NESTED),
    "nested-cuts": cuts(NESTED, [3, 4, 5, 40, 41, 100, 200]),
    "crlf": byte_by_byte(CRLF),
    "crlf-cuts": cuts(CRLF, [1, 2, 3, 5, 9, 10, 11, 15, 16, 17]),
    "unknown": pieces(UNKNOWN, 2),
    "deep": byte_by_byte(DEEP),
    "big": cuts(BIG, [20, 1000, len(BIG) - 8, len(BIG) - 7, len(BIG) - 6]),
    "big-pieces": pieces(BIG, 64),
    "corrupt-then-turn": cuts(arr("GET", "a") + b"$-1\r\n" + b"PING\r\n" * 3 + arr("GET", "b"),
                              [16, 30, 36], turn_ends={30}),
    "incomplete-then-turn": cuts(arr("GET", "a") + b"*2\r\n$3\r\nGE" + b"PING\r\n",
                                 [5, 30], turn_ends={30}),
}
for i, b in enumerate(CORRUPT_COUNTS):
    SEEDS["corrupt-%02d" % i] = byte_by_byte(b)
for i, b in enumerate(HUGE):
    SEEDS["huge-%02d" % i] = cuts(b, [1, 7, 12])

if __name__ == "__main__":
    for name, data in SEEDS.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)
