#!/usr/bin/python3
"""Parses a byte stream of HTTP/2 frames with python3-hyperframe.

Reads hex on stdin; prints one line per frame: type name, stream id, sorted
flags, and the fields that matter for the frame kind.
"""
import sys

from hyperframe.frame import Frame


def describe(f):
    kind = type(f).__name__
    flags = ",".join(sorted(f.flags))
    extra = ""
    if kind == "DataFrame":
        extra = f.data.hex()
    elif kind in ("HeadersFrame", "ContinuationFrame"):
        extra = f.data.hex()
    elif kind == "SettingsFrame":
        extra = ",".join("%d=%d" % kv for kv in sorted(f.settings.items()))
    elif kind == "PingFrame":
        extra = f.opaque_data.hex()
    elif kind == "WindowUpdateFrame":
        extra = str(f.window_increment)
    elif kind == "RstStreamFrame":
        extra = str(f.error_code)
    elif kind == "GoAwayFrame":
        extra = "%d:%d:%s" % (f.last_stream_id, f.error_code, f.additional_data.decode())
    return " ".join([kind, str(f.stream_id), flags or "-", extra or "-"])


def main():
    data = bytes.fromhex(sys.stdin.read().strip())
    pos = 0
    while pos < len(data):
        f, length = Frame.parse_frame_header(memoryview(data[pos:pos + 9]))
        f.parse_body(memoryview(data[pos + 9:pos + 9 + length]))
        print(describe(f))
        pos += 9 + length


if __name__ == "__main__":
    main()
