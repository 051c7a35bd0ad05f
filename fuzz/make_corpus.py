#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the seed corpus of the fuzz targets: valid protocol messages, plus a
few malformed ones that the tests already know. Run from anywhere; rewrites
fuzz/corpus/<target>/seed-*."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def pack(frames, long_form=False):
    out = b""
    for f in frames:
        if len(f) < 255 and not long_form:
            out += bytes([len(f)])
        else:
            out += b"\xff" + struct.pack(">I", len(f))
        out += f
    return out


def write(target, seeds):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    for name in os.listdir(d):
        if name.startswith("seed-"):
            os.remove(os.path.join(d, name))
    for name, data in seeds.items():
        with open(os.path.join(d, "seed-" + name), "wb") as f:
            f.write(data)


W, C = b"MDPW01", b"MDPC01"
write("packed_frame_fuzzer", {
    "empty": b"",
    "heartbeat": pack([W, b"\x04"]),
    "request-echo-hi": pack([C, b"echo", b"hi"]),
    "worker-request": pack([W, b"\x02", b"\x00\x00\x00\x2a", b"", b"body"]),
    "ready": pack([W, b"\x01", b"echo"]),
    "mmi": pack([C, b"mmi.service", b"echo"]),
    "tag-query": pack([C, b"mmi.tag"]),
    "tagged-request": pack([C, b"mmi.tag", b"\x07", b"echo", b"hi"]),
    "tagged-reply": pack([C, b"mmi.tag", b"\x00" * 11 + b"\x01", b"echo", b""]),
    "sizes": pack([b"", b"a" * 254, b"b" * 255, b"c" * 300]),
    "long-form-short-frame": pack([b"abc"], long_form=True),
    "cut-in-long-length": b"\xff\x00\x00",
    "cut-in-data": b"\x05abc",
    "huge-length": b"\xff\xff\xff\xff\xffxyz",
})

# broker_intake_fuzzer: family byte, then records (see the target's header).
TOK = {"": 0xF0, "MDPC01": 0xF1, "MDPW01": 0xF2, "READY": 0xF3, "REQUEST": 0xF4,
       "REPLY": 0xF5, "HEARTBEAT": 0xF6, "DISCONNECT": 0xF7, "mmi.service": 0xF8,
       "mmi.foo": 0xF9, "echo": 0xFA, "rid0": 0xFB, "P0": 0xFC, "P1": 0xFD,
       "long": 0xFE, "reply-to": 0xFF}


def frame(f):
    if f in TOK:
        return bytes([TOK[f]])
    b = f.encode() if isinstance(f, str) else f
    return bytes([len(b)]) + b


def msg(peer, frames, raw=False):
    return bytes([peer | (1 if raw else 0) << 3 | len(frames) << 5]) + b"".join(
        frame(f) for f in frames)


HEARTBEAT_PASS = bytes([2 << 3])


def vanish(peer):
    return bytes([peer | 3 << 3])


ready = msg(1, ["MDPW01", "READY", "echo"])
request = msg(0, ["MDPC01", "echo", "hi"])
reply = msg(1, ["MDPW01", "REPLY", "reply-to", "", "hi"])
session = ready + request + reply + HEARTBEAT_PASS + msg(2, ["MDPC01", "mmi.service", "echo"]) \
    + msg(1, ["MDPW01", "HEARTBEAT"]) + msg(1, ["MDPW01", "DISCONNECT"])
seeds = {}
for fam, name in ((0, "router"), (1, "server"), (2, "router-limits"), (3, "server-limits")):
    f = bytes([fam])
    seeds[name + "-session"] = f + session
    seeds[name + "-client-vanishes"] = f + ready + request + vanish(0) + reply
    seeds[name + "-worker-vanishes"] = f + ready + vanish(1) + HEARTBEAT_PASS + request
    seeds[name + "-queued-then-ready"] = f + request + msg(0, ["MDPC01", "echo", "long"]) + ready \
        + reply + msg(1, ["MDPW01", "REPLY", "reply-to", ""])
    seeds[name + "-protocol-errors"] = f + ready + ready + msg(3, ["MDPW01", "HEARTBEAT"]) \
        + msg(3, ["MDPW01", "REPLY", "P0", "", "x"]) + msg(4, ["MDPW01", "\x09"]) \
        + msg(4, ["MDPW01", "REPLY", "rid0", "", "x"]) + msg(5, ["MDPX01"]) + msg(5, []) \
        + msg(6, ["MDPC01"]) + msg(6, ["MDPC01", "mmi.service"]) + msg(7, ["MDPW01"]) \
        + msg(7, ["MDPW01", "READY"]) + msg(2, ["MDPC01", "mmi.foo"])
    # A worker of another service answers the request that peer 1 holds.
    seeds[name + "-forged-reply"] = f + request + ready + msg(2, ["MDPW01", "READY", "other"]) \
        + msg(2, ["MDPW01", "REPLY", "reply-to", "", "forged"]) + reply
    # Tagged requests (docs/request-tags.md): the query, requests answered
    # out of order by two workers, one queued and handed on when its worker
    # vanishes, and those a broker drops (tag too long, empty, no service).
    tagged = lambda tag, body: msg(0, ["MDPC01", "mmi.tag", tag, "echo", body])
    seeds[name + "-tags"] = f + msg(0, ["MDPC01", "mmi.tag"]) + ready \
        + msg(2, ["MDPW01", "READY", "echo"]) + tagged("t1", "one") + tagged("t2", "two") \
        + msg(2, ["MDPW01", "REPLY", "reply-to", "", "two"]) + reply \
        + msg(0, ["MDPC01", "mmi.tag", "t3", "mmi.service", "echo"])
    seeds[name + "-tags-worker-vanishes"] = f + tagged("t1", "one") + ready + vanish(1) \
        + msg(2, ["MDPW01", "READY", "echo"]) + msg(2, ["MDPW01", "REPLY", "reply-to", "", "x"])
    seeds[name + "-tags-dropped"] = f + ready + tagged("t" * 17, "long") \
        + tagged("", "empty") + msg(0, ["MDPC01", "mmi.tag", "t4"]) + tagged("t5", "kept") + reply
    seeds[name + "-raw"] = f + msg(0, ["MDPC01", "echo"], raw=True) \
        + msg(1, [b"\xff\x00"], raw=True) + msg(2, [], raw=True)
write("broker_intake_fuzzer", seeds)
