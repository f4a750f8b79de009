"""A scripted HTTP/2 game service for the end-to-end tests, independent of our
own codec: frames by python3-hyperframe, header blocks by python3-hpack.

It listens on port 50051 of the given addresses, records every frame the
client sends on every connection, and answers by a named scenario.
"""
import socket
import struct
import threading
import time

import hpack
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame,
                              HeadersFrame, PingFrame, RstStreamFrame,
                              SettingsFrame, WindowUpdateFrame)

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
OK_HEADERS = [(":status", "200"), ("content-type", "application/grpc")]


def framed(msg, flag=0):
    return struct.pack(">BI", flag, len(msg)) + msg


def pb_string(field, text):
    data = text.encode() if isinstance(text, str) else text
    assert len(data) < 128
    return bytes([field << 3 | 2, len(data)]) + data


def parse_kind(data):
    """The kind (or id) of a request: field 1 of the one framed message."""
    msg = data[5:]
    if len(msg) >= 2 and msg[0] == 0x0A:
        return msg[2:2 + msg[1]].decode("utf-8", "replace")
    return ""


class Conn:
    def __init__(self, peer, sock, index):
        self.peer, self.sock, self.index = peer, sock, index
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()
        self.decoder.max_header_list_size = 1 << 30
        self.frames = []
        self.preface_ok = False
        self.closed_by_client = False
        self.lock = threading.Lock()
        self.requests = {}

    def send(self, data):
        if SCENARIOS[self.peer.scenario].get("mute"):
            return  # a service that accepts and never says anything
        try:
            self.sock.sendall(data)
        except OSError:
            pass

    def send_frame(self, f):
        self.send(f.serialize())

    def headers(self, stream, headers, end_stream=False):
        f = HeadersFrame(stream, self.encoder.encode(headers))
        f.flags.add("END_HEADERS")
        if end_stream:
            f.flags.add("END_STREAM")
        self.send_frame(f)

    def data(self, stream, data, end_stream=False):
        f = DataFrame(stream, data)
        if end_stream:
            f.flags.add("END_STREAM")
        self.send_frame(f)

    def respond(self, stream, message, status="0", grpc_message=None, extra_trailers=()):
        self.headers(stream, OK_HEADERS)
        self.data(stream, framed(message))
        trailers = [("grpc-status", status)]
        if grpc_message is not None:
            trailers.append(("grpc-message", grpc_message))
        trailers.extend(extra_trailers)
        self.headers(stream, trailers, end_stream=True)

    def rst(self, stream, code):
        self.send_frame(RstStreamFrame(stream, error_code=code))

    def goaway(self, last, code=0, debug=b""):
        self.send_frame(GoAwayFrame(0, last_stream_id=last, error_code=code, additional_data=debug))

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def record(self, f):
        kind = type(f).__name__
        rec = {"type": kind, "stream": f.stream_id, "flags": sorted(f.flags), "t": time.monotonic()}
        if isinstance(f, (HeadersFrame, ContinuationFrame)):
            rec["block"] = f.data.hex()
        elif isinstance(f, DataFrame):
            rec["data"] = f.data.hex()
        elif isinstance(f, SettingsFrame):
            rec["settings"] = {str(k): v for k, v in f.settings.items()}
        elif isinstance(f, PingFrame):
            rec["data"] = f.opaque_data.hex()
        elif isinstance(f, WindowUpdateFrame):
            rec["increment"] = f.window_increment
        elif isinstance(f, GoAwayFrame):
            rec["last"] = f.last_stream_id
            rec["code"] = f.error_code
            rec["debug"] = f.additional_data.decode("latin-1")
        elif isinstance(f, RstStreamFrame):
            rec["code"] = f.error_code
        with self.peer.lock:
            self.frames.append(rec)
        return rec

    def serve(self):
        buf = b""

        def fill(n):
            nonlocal buf
            while len(buf) < n:
                try:
                    chunk = self.sock.recv(65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    return False
                buf += chunk
            return True

        self.peer.on_connect(self)
        if not fill(24):
            self.closed_by_client = True
            return
        self.preface_ok = buf[:24] == PREFACE
        buf = buf[24:]
        block = b""
        while fill(9):
            f, length = Frame.parse_frame_header(memoryview(buf[:9]))
            if not fill(9 + length):
                break
            f.parse_body(memoryview(buf[9:9 + length]))
            buf = buf[9 + length:]
            rec = self.record(f)
            if isinstance(f, (HeadersFrame, ContinuationFrame)):
                block += f.data
                if "END_HEADERS" in f.flags:
                    hdrs = [(k.decode(), v.decode("latin-1")) for k, v in self.decoder.decode(block, raw=True)]
                    rec["headers"] = hdrs
                    block = b""
                    self.requests[f.stream_id] = {"headers": hdrs, "data": b""}
            elif isinstance(f, DataFrame):
                self.requests.setdefault(f.stream_id, {"headers": [], "data": b""})["data"] += f.data
                if "END_STREAM" in f.flags:
                    self.peer.on_request(self, f.stream_id, self.requests[f.stream_id])
            elif isinstance(f, SettingsFrame) and "ACK" not in f.flags:
                ack = SettingsFrame(0)
                ack.flags.add("ACK")
                self.send_frame(ack)
            elif isinstance(f, PingFrame) and "ACK" not in f.flags and self.peer.ack_pings:
                ack = PingFrame(0, f.opaque_data)
                ack.flags.add("ACK")
                self.send_frame(ack)
        self.closed_by_client = True


class Peer:
    """Serves a scenario; `scenario(peer, conn, stream, request)` answers."""

    def __init__(self, addresses, scenario, params, port=50051):
        self.scenario, self.params = scenario, params
        self.lock = threading.Lock()
        self.conns = []
        self.ack_pings = params.get("ack_pings", True)
        self.socks = []
        self.stopping = False
        for host in addresses:
            fam = socket.AF_INET6 if ":" in host else socket.AF_INET
            s = socket.socket(fam, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if fam == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            s.bind((host, port))
            s.listen(16)
            self.socks.append(s)
        self.threads = [threading.Thread(target=self.accept, args=(s,), daemon=True) for s in self.socks]
        for t in self.threads:
            t.start()

    def accept(self, s):
        while not self.stopping:
            try:
                sock, _ = s.accept()
            except OSError:
                return
            with self.lock:
                conn = Conn(self, sock, len(self.conns))
                self.conns.append(conn)
            threading.Thread(target=conn.serve, daemon=True).start()

    def stop_listening(self):
        for s in self.socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def on_connect(self, conn):
        hook = SCENARIOS[self.scenario].get("connect", default_connect)
        hook(self, conn)

    def on_request(self, conn, stream, request):
        SCENARIOS[self.scenario]["request"](self, conn, stream, request)

    def report(self):
        with self.lock:
            return [{"frames": c.frames, "preface_ok": c.preface_ok, "closed_by_client": c.closed_by_client}
                    for c in self.conns]


def default_connect(peer, conn):
    conn.send_frame(SettingsFrame(0))


def is_create(request):
    return dict(request["headers"]).get(":path", "").endswith("/CreateGame")


def play_normally(peer, conn, stream, request):
    if is_create(request):
        conn.respond(stream, pb_string(1, "g-%d" % stream) + pb_string(2, "n"))
    else:
        conn.respond(stream, pb_string(1, "played " + parse_kind(request["data"])))


def create_then(answer):
    """CreateGame answered normally; `answer` for PlayOnce."""
    def handler(peer, conn, stream, request):
        if is_create(request):
            conn.respond(stream, pb_string(1, "g-1"))
        else:
            answer(peer, conn, stream, request)
    return handler


def first_create(answer):
    """`answer` for CreateGame."""
    def handler(peer, conn, stream, request):
        if is_create(request):
            answer(peer, conn, stream, request)
        else:
            play_normally(peer, conn, stream, request)
    return handler


def raw_response(headers, data=b"", trailers=None, data_ends=False):
    def answer(peer, conn, stream, request):
        conn.headers(stream, headers, end_stream=not data and trailers is None and not data_ends)
        if data or data_ends:
            conn.data(stream, data, end_stream=data_ends)
        if trailers is not None:
            conn.headers(stream, trailers, end_stream=True)
    return answer


def refuse_first(peer, conn, stream, request):
    if stream == 1:
        conn.rst(stream, 7)  # REFUSED_STREAM
    else:
        play_normally(peer, conn, stream, request)


def goaway_after_create(peer, conn, stream, request):
    if is_create(request):
        conn.respond(stream, pb_string(1, "g-1"))
        conn.goaway(stream)
    else:
        play_normally(peer, conn, stream, request)


def close_after_create(peer, conn, stream, request):
    if is_create(request):
        peer.stop_listening()
        conn.respond(stream, pb_string(1, "g-1"))
        conn.close()


def create_then_close_listening(peer, conn, stream, request):
    play_normally(peer, conn, stream, request)
    if is_create(request):
        conn.close()


def settings_late_on_reconnect(peer, conn):
    if conn.index > 0:
        time.sleep(1.2)  # the client's lines of its wait carry an earlier second
    conn.send_frame(SettingsFrame(0))


def too_many_pings(peer, conn, stream, request):
    conn.goaway(0, code=11, debug=b"too_many_pings")
    conn.close()


SCENARIOS = {
    "ok": {"request": play_normally},
    "empty-fields": {"request": lambda p, c, s, r: c.respond(s, b"")},
    "silent": {"mute": True, "request": lambda *a: None},
    "ping-first": {"connect": lambda p, c: c.send_frame(PingFrame(0, b"12345678")), "request": lambda *a: None},
    "goaway-first": {"connect": lambda p, c: c.goaway(0), "request": lambda *a: None},
    "close-at-once": {"connect": lambda p, c: c.close(), "request": lambda *a: None},
    "status-404": {"request": first_create(raw_response([(":status", "404"), ("content-type", "text/html")]))},
    "status-0200": {"request": first_create(raw_response(
        [(":status", "0200"), ("content-type", "application/grpc"), ("grpc-status", "0")]))},
    "bad-content-type": {"request": first_create(raw_response(
        [(":status", "200"), ("content-type", "application/json"), ("grpc-status", "0")]))},
    "not-found": {"request": create_then(lambda p, c, s, r: c.respond(
        s, b"", status="5", grpc_message="game%20over%0Ano%20such%20game"))},
    "no-trailers": {"request": first_create(raw_response(OK_HEADERS, framed(pb_string(1, "g")), None, True))},
    "two-messages": {"request": first_create(raw_response(
        OK_HEADERS, framed(pb_string(1, "a")) + framed(pb_string(1, "b")), [("grpc-status", "0")]))},
    "compressed": {"request": first_create(raw_response(
        OK_HEADERS + [("grpc-encoding", "gzip")], framed(pb_string(1, "a"), 1), [("grpc-status", "0")]))},
    "status-minus-one": {"request": first_create(raw_response(
        OK_HEADERS, b"", [("grpc-status", "-1"), ("grpc-message", "odd")]))},
    "refuse-first": {"request": refuse_first},
    "goaway-between": {"request": goaway_after_create},
    "close-between": {"request": close_after_create},
    "never-play": {"request": create_then(lambda *a: None)},
    "never-create": {"request": lambda *a: None},
    "too-many-pings": {"request": too_many_pings},
    "close-between-slow-reconnect": {"connect": settings_late_on_reconnect,
                                     "request": create_then_close_listening},
}
