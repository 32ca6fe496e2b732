#!/usr/bin/env python3
"""Writes the seed frames of the frame decoder's fuzz corpus (testdata/fuzz/frame/).

Each file: one byte link selector (0 null, 1 Ethernet, 2 Linux cooked, 3 raw), one byte length
mode (0: captured length equals wire length), then the frame.
"""
import os
import socket
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "fuzz", "frame")


def tcp(sport, dport, seq, ack, flags, payload, opts=b""):
    off = (20 + len(opts)) // 4
    return struct.pack(">HHIIBBHHH", sport, dport, seq, ack, off << 4, flags, 65535, 0, 0) + opts + payload


def ipv4(src, dst, seg):
    total = 20 + len(seg)
    return struct.pack(">BBHHHBBH4s4s", 0x45, 0, total, 1, 0x4000, 64, 6, 0,
                       socket.inet_pton(socket.AF_INET, src), socket.inet_pton(socket.AF_INET, dst)) + seg


def ipv6(src, dst, seg):
    return struct.pack(">IHBB16s16s", 0x60000000, len(seg), 6, 64,
                       socket.inet_pton(socket.AF_INET6, src), socket.inet_pton(socket.AF_INET6, dst)) + seg


def eth(ip, v6=False, tags=()):
    hdr = bytes.fromhex("020000000002020000000001")
    for t in tags:
        hdr += struct.pack(">HH", t, 10)
    return hdr + struct.pack(">H", 0x86DD if v6 else 0x0800) + ip


def sll(ip, v6=False):
    return struct.pack(">HHH8sH", 0, 1, 6, b"\x02" * 6 + b"\0\0", 0x86DD if v6 else 0x0800) + ip


def null(ip, v6=False):
    return struct.pack("<I", 30 if v6 else 2) + ip


def main():
    os.makedirs(OUT, exist_ok=True)
    req = b"*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n"
    v4 = ipv4("10.0.0.1", "10.0.0.2", tcp(40000, 6379, 1000, 2000, 0x18, req))
    v4opt = ipv4("10.0.0.1", "10.0.0.2", tcp(40000, 6379, 1000, 2000, 0x18, req, b"\x01" * 12))
    v6 = ipv6("::1", "::1", tcp(6379, 40000, 0xfffffff0, 1, 0x18, b"+OK\r\n"))
    syn = ipv4("127.0.0.1", "127.0.0.1", tcp(40001, 6379, 5, 0, 0x02, b""))
    seeds = {
        "eth_ipv4": (1, 0, eth(v4)),
        "eth_ipv4_opts_padding": (1, 0, eth(v4opt) + b"\0" * 6),
        "eth_vlan_ipv6": (1, 0, eth(v6, True, (0x88A8, 0x8100))),
        "sll_ipv4_syn": (2, 0, sll(syn)),
        "sll_ipv6_long16": (2, 1, sll(v6, True)),
        "null_ipv6": (0, 0, null(v6, True)),
        "null_ipv4": (0, 0, null(v4)),
        "raw_ipv4": (3, 0, v4),
        "eth_short": (1, 2, eth(v4)[:40]),
    }
    for name, (link, mode, frame) in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(bytes([link, mode]) + frame)


if __name__ == "__main__":
    main()
