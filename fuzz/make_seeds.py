#!/usr/bin/python3
"""Writes response-shaped seeds for connection_fuzzer and response_fuzzer, and
scripts of a TLS server's records for tls_fuzzer.

Usage: make_seeds.py FUZZ_DIR   (writes FUZZ_DIR/corpus/<fuzzer>/seed-*)
The connection seeds are frames as a service sends them, encoded with
python3-hyperframe and python3-hpack; the response seeds are records in
response_fuzzer's own format.
"""
import os
import struct
import sys

import hpack
from hyperframe.frame import (ContinuationFrame, DataFrame, GoAwayFrame, HeadersFrame, PingFrame,
                              RstStreamFrame, SettingsFrame, WindowUpdateFrame)

OK = [(":status", "200"), ("content-type", "application/grpc")]
MSG = b"\x00\x00\x00\x00\x05\x0a\x03abc"


def headers(enc, stream, fields, end=False):
    f = HeadersFrame(stream, data=enc.encode(fields), flags=["END_HEADERS"] + (["END_STREAM"] if end else []))
    return f.serialize()


def data(stream, payload, end=False):
    return DataFrame(stream, data=payload, flags=["END_STREAM"] if end else []).serialize()


def connection_seeds():
    seeds = {}
    enc = hpack.Encoder()
    ok = headers(enc, 1, OK) + data(1, MSG) + headers(enc, 1, [("grpc-status", "0")], True)
    seeds["ok"] = b"\x30" + ok
    seeds["ok-bytewise"] = b"\x00" + ok
    enc = hpack.Encoder()
    seeds["trailers-only"] = b"\x30" + headers(enc, 1, OK + [("grpc-status", "5"), ("grpc-message", "game%20over")], True)
    enc = hpack.Encoder()
    two = (headers(enc, 1, OK) + headers(enc, 3, OK) + data(3, MSG, False) + data(1, MSG) +
           headers(enc, 3, [("grpc-status", "0")], True) + headers(enc, 1, [("grpc-status", "0")], True))
    seeds["two-calls"] = b"\x31" + two
    ping = PingFrame(0, opaque_data=b"12345678").serialize()
    settings = SettingsFrame(0, settings={SettingsFrame.INITIAL_WINDOW_SIZE: 1 << 20,
                                          SettingsFrame.MAX_CONCURRENT_STREAMS: 1}).serialize()
    wu = WindowUpdateFrame(0, window_increment=1000).serialize() + WindowUpdateFrame(1, window_increment=5).serialize()
    seeds["control"] = b"\x30" + settings + ping + wu + SettingsFrame(0, flags=["ACK"]).serialize()
    seeds["goaway"] = b"\x32" + GoAwayFrame(0, last_stream_id=1, error_code=0, additional_data=b"bye").serialize()
    seeds["rst"] = b"\x30" + RstStreamFrame(1, error_code=7).serialize()
    enc = hpack.Encoder()
    block = enc.encode(OK + [("x-long", "v" * 100)])
    cont = (HeadersFrame(1, data=block[:10]).serialize() + ContinuationFrame(1, data=block[10:40]).serialize() +
            ContinuationFrame(1, data=block[40:], flags=["END_HEADERS"]).serialize())
    seeds["continuation"] = b"\x30" + cont + data(1, MSG[:3]) + data(1, MSG[3:], True)
    pad = DataFrame(1, data=MSG, flags=["PADDED"])
    pad.pad_length = 20
    enc = hpack.Encoder()
    seeds["padded"] = b"\x30" + headers(enc, 1, OK) + pad.serialize() + headers(enc, 1, [("grpc-status", "0")], True)
    # Bidirectional streams (the first byte's top bit), sending and
    # half-closing between the events they read (the next four bytes).
    enc = hpack.Encoder()
    stream = headers(enc, 1, OK) + data(1, MSG) + data(1, MSG + MSG[:4]) + data(1, MSG[4:])
    seeds["stream"] = b"\xb0" + b"\xff\xff\xff\xff" + stream + headers(enc, 1, [("grpc-status", "0")], True)
    seeds["stream-bytewise"] = b"\x80" + b"\x0f\x00\xf0\x01" + stream + headers(enc, 1, [("grpc-status", "5")], True)
    enc = hpack.Encoder()
    seeds["streams"] = (b"\xb1" + b"\xaa\xaa\xaa\xaa" + headers(enc, 1, OK) + headers(enc, 3, OK) + data(3, MSG) +
                        data(1, MSG) + RstStreamFrame(1, error_code=8).serialize() +
                        headers(enc, 3, [("grpc-status", "0")], True))
    return seeds


def record(kind, payload):
    return struct.pack(">BH", kind, len(payload)) + payload


def lines(fields):
    return "\n".join("%s %s" % f for f in fields).encode()


def response_seeds():
    ok = lines(OK)
    seeds = {
        "ok": record(0, ok) + record(2, MSG) + record(1, b"grpc-status 0"),
        "status": record(0, ok) + record(1, b"grpc-status 5\ngrpc-message game%20over"),
        "trailers-only": record(1, ok + b"\ngrpc-status 3"),
        "details": record(0, ok) + record(1, b"grpc-status 5\ngrpc-message x\ngrpc-status-details-bin CAUSAXg"),
        "split-message": record(0, ok) + record(2, MSG[:2]) + record(2, MSG[2:]) + record(1, b"grpc-status 0"),
        "two-messages": record(0, ok) + record(2, MSG + MSG) + record(1, b"grpc-status 0"),
        "compressed": record(0, ok + b"\ngrpc-encoding gzip") + record(2, b"\x01" + MSG[1:]) + record(1, b"grpc-status 0"),
        "too-large": record(0, ok) + record(2, b"\x00\x00\x40\x00\x01") + record(1, b"grpc-status 0"),
        "no-trailers": record(0, ok) + record(3, MSG),
        "bad-status": record(1, b":status 0200\ncontent-type text/html\ngrpc-status 0"),
        "bin": record(0, ok + b"\nx-bin QQ==") + record(2, MSG) + record(1, b"grpc-status 0\ny-bin QUI"),
    }
    # A first byte for the size of the pieces the frames arrive in: 4 KiB.
    seeds = {k: b"\x0c" + v for k, v in seeds.items()}
    # Streams (the top bit), with when they send and half-close as they read.
    messages = record(0, ok) + record(2, MSG) + record(2, MSG + MSG[:3]) + record(2, MSG[3:])
    seeds["stream"] = b"\x8c" + b"\xff\xff\xff\xff" + messages + record(1, b"grpc-status 0")
    seeds["stream-bytewise"] = (b"\x80" + b"\x0f\x00\xf0\x01" + messages +
                                record(1, b"grpc-status 5\ngrpc-message x"))
    seeds["stream-trailers-only"] = b"\x8c" + b"\x00\x00\x00\x00" + record(1, ok + b"\ngrpc-status 3")
    return seeds


def u16(n):
    return struct.pack("<H", n)


def tls_seeds():
    # tls_fuzzer's script: a version byte (0: TLS 1.3, 1: TLS 1.2), then
    # operations: 0 record(u16 length, text), 1 raw(u8 length, bytes),
    # 2 flip(u16 at, u8 bit), 3 cut(u8), 4 close_notify, 5 key update(u8),
    # 6 deliver(u16 count, u8 piece - 1), 7 client write(u8 length, text).
    def rec(text):
        return b"\x00" + u16(len(text)) + text

    def deliver(n, piece):
        return b"\x06" + u16(n) + bytes([piece - 1])

    hello = rec(b"hello") + rec(MSG * 40)
    seeds = {
        "records": b"\x00" + hello + deliver(0xFFFF, 7),
        "records-1.2": b"\x01" + hello + deliver(0xFFFF, 1),
        "bytewise": b"\x00" + rec(b"x" * 300) + deliver(100, 1) + rec(b"y") + deliver(0xFFFF, 1),
        "close-notify": b"\x00" + rec(b"bye") + b"\x04" + deliver(0xFFFF, 3),
        "key-update": b"\x00" + b"\x05\x01" + rec(b"new keys") + deliver(0xFFFF, 5) +
                      b"\x07\x04ping" + rec(b"more") + deliver(0xFFFF, 2),
        "flip": b"\x00" + rec(b"abc") + b"\x02" + u16(7) + b"\x03" + deliver(0xFFFF, 4),
        "cut": b"\x01" + rec(b"abcdef") + b"\x03\x05" + deliver(0xFFFF, 2),
        "raw": b"\x00" + b"\x01\x05\x17\x03\x03\x00\x10" + deliver(0xFFFF, 1),
        "client-writes": b"\x01" + b"\x07\x05hello" + b"\x07\x00" + rec(b"ok") + deliver(0xFFFF, 9),
    }
    return seeds


def write(base, name, seeds):
    d = os.path.join(base, "corpus", name)
    os.makedirs(d, exist_ok=True)
    for k, v in seeds.items():
        with open(os.path.join(d, "seed-" + k), "wb") as f:
            f.write(v)


if __name__ == "__main__":
    base = sys.argv[1]
    write(base, "connection_fuzzer", connection_seeds())
    write(base, "response_fuzzer", response_seeds())
    write(base, "tls_fuzzer", tls_seeds())
