"""The real cli binary, each run in a network namespace of its own, against
the reference game service and against a scripted HTTP/2 peer written on
python3-hyperframe and python3-hpack."""
import os
import re
import shutil

import pytest

from conftest import BOTH, V4_FIRST

USAGE = "usage: cli <game> (highlow|pig)\n"


def first_line(report):
    return report["stderr"].split("\n", 1)[0]


def frames(report, conn=0):
    return report["connections"][conn]["frames"]


def of_type(fs, kind, stream=None):
    return [f for f in fs if f["type"] == kind and (stream is None or f["stream"] == stream)]


# ---- the driver ---------------------------------------------------------

def test_no_argument_prints_usage_and_connects_nowhere(run):
    r = run([], peer={"scenario": "ok"})
    assert (r["rc"], r["stdout"], r["stderr"]) == (0, USAGE, "")
    assert r["connections"] == []


@pytest.mark.parametrize("kind", ["pig", "highlow"])
def test_reference_service_plays_both_kinds(run, service_bin, kind):
    r = run([kind], service={"bin": service_bin})
    assert r["rc"] == 0, r["stderr"]
    assert r["stderr"] == ""
    lines = r["stdout"].split("\n")
    assert lines[0] == "here" and lines[2] == ""
    assert re.fullmatch(r"\[%s-\d+\] (rolled .*|drew .*)" % kind, lines[1]), lines[1]


@pytest.mark.parametrize("kind,shown", [("chess", "chess"), ("", "")])
def test_reference_service_refuses_unknown_kinds(run, service_bin, kind, shown):
    r = run([kind], service={"bin": service_bin})
    assert r["rc"] == 2
    assert r["stdout"] == "here\n"
    assert first_line(r) == ('panic: rpc error: code = InvalidArgument desc = unknown game kind "%s"; '
                             'the kinds are highlow and pig' % shown)


def test_abort_message_layout_with_line_breaks(run):
    r = run(["pig"], peer={"scenario": "not-found"})
    assert r["rc"] == 2
    assert r["stdout"] == "here\n"
    head, rest = r["stderr"].split("\n\n", 1)
    assert head == "panic: rpc error: code = NotFound desc = game over\n\tno such game"
    assert rest.strip(), "a trace of the call chain follows the blank line"


def test_only_the_first_argument_counts_and_hyphens_are_kinds(run):
    r = run(["--help", "pig"], peer={"scenario": "ok"})
    assert r["rc"] == 0, r["stderr"]
    data = of_type(frames(r), "DataFrame", 1)[0]["data"]
    assert bytes.fromhex(data) == b"\0\0\0\0\x08\x0a\x06--help"
    assert r["stdout"] == "here\n[g-1] played g-1\n"


def test_empty_argument_sends_an_empty_message(run):
    r = run([""], peer={"scenario": "empty-fields"})
    assert r["rc"] == 0, r["stderr"]
    assert of_type(frames(r), "DataFrame", 1)[0]["data"] == "0000000000"
    # Empty id and outcome: brackets with nothing between, the space kept.
    assert r["stdout"] == "here\n[] \n"


def test_non_utf8_argument_fails_in_the_encoder(run):
    r = run([b"\xffpig"], peer={"scenario": "ok"})
    assert r["rc"] == 2
    assert r["stdout"] == "here\n"
    assert first_line(r) == ("panic: rpc error: code = Internal desc = grpc: error while marshaling: "
                             "string field contains invalid UTF-8")
    fs = frames(r)
    assert len(of_type(fs, "HeadersFrame", 1)) == 1
    assert of_type(fs, "DataFrame") == []
    assert [f["code"] for f in of_type(fs, "RstStreamFrame", 1)] == [8]  # CANCEL


@pytest.mark.parametrize("stdout", ["closed", "devnull"])
def test_unwritable_stdout_changes_nothing(run, stdout):
    r = run(["pig"], peer={"scenario": "ok"}, stdout=stdout)
    assert r["rc"] == 0, r["stderr"]
    assert r["stderr"] == ""
    assert len(of_type(frames(r), "HeadersFrame")) == 2  # both calls were made


def test_interrupt_while_play_once_waits(run):
    r = run(["pig"], peer={"scenario": "never-play"}, interrupt_after=1.5)
    assert r["still_running"] is True  # PlayOnce has no deadline
    assert r["rc"] == -2  # ended by SIGINT, the system's default action
    assert r["stdout"] == "here\n"
    assert r["stderr"] == ""


# ---- the wire, as the service sees it ------------------------------------

def test_successful_run_on_the_wire(run):
    r = run(["pig"], peer={"scenario": "ok"})
    assert (r["rc"], r["stdout"], r["stderr"]) == (0, "here\n[g-1] played g-1\n", "")
    [c] = r["connections"]
    assert c["preface_ok"] and c["closed_by_client"]
    fs = c["frames"]
    kinds = [f["type"] for f in fs]
    assert fs[0]["type"] == "SettingsFrame" and fs[0]["settings"] == {} and fs[0]["flags"] == []
    assert "WindowUpdateFrame" not in kinds[:kinds.index("HeadersFrame")]
    acks = [f for f in of_type(fs, "SettingsFrame") if f["flags"] == ["ACK"]]
    assert len(acks) == 1

    h1, h3 = of_type(fs, "HeadersFrame", 1)[0], of_type(fs, "HeadersFrame", 3)[0]
    names1 = [k for k, _ in h1["headers"]]
    assert names1 == [":method", ":scheme", ":path", ":authority", "content-type", "user-agent", "te",
                      "grpc-timeout"]
    v1 = dict(h1["headers"])
    assert v1[":method"] == "POST" and v1[":scheme"] == "http"
    assert v1[":path"] == "/reedparlor.v1.GameManager/CreateGame"
    assert v1[":authority"] == "localhost:50051"
    assert v1["content-type"] == "application/grpc" and v1["te"] == "trailers"
    assert re.fullmatch(r"reedrpc/\d+\.\d+\.\d+", v1["user-agent"])
    m = re.fullmatch(r"(\d+)u", v1["grpc-timeout"])
    assert m and 2000000 < int(m.group(1)) <= 3000000
    assert [k for k, _ in h3["headers"]] == names1[:7]
    assert dict(h3["headers"])[":path"] == "/reedparlor.v1.GameManager/PlayOnce"

    d1 = of_type(fs, "DataFrame", 1)
    assert [(d["data"], d["flags"]) for d in d1] == [("00000000050a03706967", ["END_STREAM"])]
    d3 = of_type(fs, "DataFrame", 3)
    assert d3[0]["data"] == "00000000050a03672d31" and d3[0]["flags"] == ["END_STREAM"]

    # After each response's first DATA: one WINDOW_UPDATE on stream 0, then one PING.
    wu, pings = of_type(fs, "WindowUpdateFrame", 0), [f for f in of_type(fs, "PingFrame") if not f["flags"]]
    assert len(wu) == 2 and len(pings) == 2
    assert len({p["data"] for p in pings}) == 1, "one fixed measuring payload"
    for w, p in zip(wu, pings):
        assert fs.index(w) + 1 == fs.index(p)
    assert fs.index(pings[0]) < fs.index(h3)

    goaway = fs[-1]
    assert goaway["type"] == "GoAwayFrame"
    assert (goaway["last"], goaway["code"], goaway["debug"]) == (3, 0, "client transport shutdown")
    assert of_type(fs, "RstStreamFrame") == []


MISBEHAVING = [
    ("status-404", "panic: rpc error: code = Unimplemented desc = unexpected HTTP status code received from "
                   "server: 404 (Not Found); transport: received unexpected content-type \"text/html\""),
    ("status-0200", "panic: rpc error: code = Unknown desc = unexpected HTTP status code received from server: "
                    "200 (OK)"),
    ("bad-content-type", "panic: rpc error: code = Unknown desc = transport: received unexpected content-type "
                         "\"application/json\""),
    ("no-trailers", "panic: rpc error: code = Internal desc = server closed the stream without sending trailers"),
    ("two-messages", "panic: rpc error: code = Internal desc = cardinality violation: expected <EOF> for non "
                     "server-streaming RPCs, but received another message"),
    ("compressed", "panic: rpc error: code = Internal desc = grpc: Decompressor is not installed for "
                   "grpc-encoding \"gzip\""),
    ("status-minus-one", "panic: rpc error: code = Code(4294967295) desc = odd"),
]


@pytest.mark.parametrize("scenario,line", MISBEHAVING, ids=[m[0] for m in MISBEHAVING])
def test_misbehaving_service(run, scenario, line):
    r = run(["pig"], peer={"scenario": scenario})
    assert r["rc"] == 2
    assert r["stdout"] == "here\n"
    assert first_line(r) == line
    # The connection is still closed politely.
    assert frames(r)[-1]["type"] == "GoAwayFrame"


def test_refused_stream_is_sent_again(run):
    r = run(["pig"], peer={"scenario": "refuse-first"})
    assert r["rc"] == 0, r["stderr"]
    assert r["stdout"] == "here\n[g-3] played g-3\n"
    streams = [f["stream"] for f in of_type(frames(r), "HeadersFrame")]
    assert streams == [1, 3, 5]


# ---- the connection ------------------------------------------------------

def test_nothing_listening(run):
    r = run(["pig"], hosts=BOTH)
    assert r["rc"] == 2
    assert r["stdout"] == "here\n"
    assert first_line(r) == ('panic: rpc error: code = Unavailable desc = connection error: desc = "transport: '
                             'Error while dialing: dial tcp [::1]:50051: connect: connection refused"')
    assert r["elapsed"] < 2


def test_ipv6_first_but_only_ipv4_listening(run):
    r = run(["pig"], peer={"scenario": "ok", "listen": ["127.0.0.1"]}, hosts=BOTH)
    assert r["rc"] == 0, r["stderr"]
    c = r["connections"][0]
    # The fallback starts at once when ::1 is refused, 300 ms at the latest.
    assert c["frames"][0]["t"] - r["start"] < 1.0


def test_ipv6_first_unanswered_falls_back_after_300ms(run):
    # ::1 neither accepts nor refuses (its queue is full), so the IPv4
    # attempt starts on the fallback timer, 300 ms after the first.
    r = run(["pig"], peer={"scenario": "ok", "listen": ["127.0.0.1"]}, hosts=BOTH, clog=["::1"])
    assert r["rc"] == 0, r["stderr"]
    first = r["connections"][0]["frames"][0]["t"] - r["start"]
    assert 0.25 < first < 1.5, first


@pytest.mark.parametrize("host,linear", [("127.0.0.1", 4), ("127.0.0.1", 0), ("::1", 4)])
def test_unanswered_loopback_syn_is_sent_again_at_most_once(run, host, linear):
    # With linear SYN timeouts the system would send the SYN again at 1 s and
    # 2 s; the connect ends between the two, as a connect that timed out.
    if not os.path.exists("/proc/sys/net/ipv4/tcp_syn_linear_timeouts"):
        pytest.skip("this kernel has no linear SYN timeouts")
    r = run(["pig"], hosts="%s localhost\n" % host, clog=[host],
            sysctls={"net.ipv4.tcp_syn_linear_timeouts": linear})
    assert r["rc"] == 2
    assert r["syn_retrans"] == 1
    shown = "[::1]" if ":" in host else host
    assert first_line(r) == ('panic: rpc error: code = Unavailable desc = connection error: desc = "transport: '
                             'Error while dialing: dial tcp %s:50051: i/o timeout"' % shown)


def test_keep_alive_and_the_syn_count_are_the_only_socket_options(run):
    # No TCP_NODELAY either: Nagle's algorithm stays on, and the transport
    # groups its frames so that no write waits on it.
    if not shutil.which("strace"):
        pytest.skip("strace is not installed")
    r = run(["pig"], peer={"scenario": "ok"}, strace="socket,setsockopt")
    assert r["rc"] == 0, r["stderr"]
    options = {}  # (thread, descriptor) -> the options set on it, in order
    for thread, text in r["strace"].items():
        for line in text.splitlines():
            if m := re.match(r"socket\(AF_INET6?, SOCK_STREAM.*\) = (\d+)$", line):
                options[(thread, m.group(1))] = []
            elif line.startswith("setsockopt("):
                m = re.fullmatch(r"setsockopt\((\d+), (\w+), (\w+), \[(\d+)\], 4\) = 0", line)
                assert m and (thread, m.group(1)) in options, line
                options[(thread, m.group(1))].append(m.groups()[1:])
    assert options, r["strace"]
    for opts in options.values():
        assert opts == [("SOL_SOCKET", "SO_KEEPALIVE", "1"), ("SOL_TCP", "TCP_SYNCNT", "1")]


def test_https_proxy_is_never_used_for_localhost(run):
    env = {"HTTPS_PROXY": "http://127.0.0.1:3128", "https_proxy": "http://127.0.0.1:3128",
           "HTTP_PROXY": "http://127.0.0.1:3128", "NO_PROXY": "", "REQUEST_METHOD": "GET"}
    r = run(["pig"], peer={"scenario": "ok"}, env=env, proxy_port=3128)
    assert r["rc"] == 0, r["stderr"]
    assert r["proxy_connections"] == 0


def test_silent_service_hits_the_deadline(run):
    r = run(["pig"], peer={"scenario": "silent"})
    assert r["rc"] == 2
    assert first_line(r) == ("panic: rpc error: code = DeadlineExceeded desc = context deadline exceeded "
                             "while waiting for connections to become ready")
    assert 2.8 < r["elapsed"] < 6


@pytest.mark.parametrize("scenario,kind", [("ping-first", "*http2.PingFrame"),
                                           ("goaway-first", "*http2.GoAwayFrame")])
def test_first_frame_not_settings(run, scenario, kind):
    r = run(["pig"], peer={"scenario": scenario})
    assert r["rc"] == 2
    assert first_line(r) == ('panic: rpc error: code = Unavailable desc = connection error: desc = "initial http2 '
                             'frame from server is not a settings frame: %s"' % kind)
    assert r["elapsed"] < 2


def test_service_closes_before_its_preface(run):
    r = run(["pig"], peer={"scenario": "close-at-once", "listen": ["127.0.0.1", "::1"]})
    assert r["rc"] == 2
    # Depending on when the close lands: our read sees EOF, or our next write fails.
    line = first_line(r)
    assert re.fullmatch(r'panic: rpc error: code = Unavailable desc = connection error: desc = "('
                        r'error reading server preface: (EOF|read tcp .*: read: connection reset by peer)'
                        r'|transport: failed to write (client preface|initial settings frame): write tcp .*)"',
                        line), line
    assert r["elapsed"] < 2


def test_goaway_between_the_calls(run):
    r = run(["pig"], peer={"scenario": "goaway-between"})
    assert r["rc"] == 0, r["stderr"]
    assert r["stdout"] == "here\n[g-1] played g-1\n"
    assert len(r["connections"]) == 2
    old, new = frames(r, 0), frames(r, 1)
    assert of_type(old, "GoAwayFrame") == [], "no GOAWAY of ours on the drained connection"
    assert r["connections"][0]["closed_by_client"]
    assert [f["stream"] for f in of_type(new, "HeadersFrame")] == [1]
    assert dict(of_type(new, "HeadersFrame")[0]["headers"])[":path"].endswith("/PlayOnce")


def test_connection_closed_between_the_calls(run):
    r = run(["pig"], peer={"scenario": "close-between"}, timeout=15)
    assert not r["timed_out"], "PlayOnce must fail although it has no deadline"
    assert r["rc"] == 2
    assert r["stdout"] == "here\n"
    # PlayOnce never goes out on the closed connection: it dials anew, finds
    # nothing listening, and fails at once with that attempt's error.
    line = first_line(r)
    assert line.startswith('panic: rpc error: code = Unavailable desc = connection error: desc = '
                           '"transport: Error while dialing: dial tcp '), line
    assert line.endswith(': connect: connection refused"'), line
    assert r["elapsed"] < 3


def test_too_many_pings_line_is_shown_without_any_variable(run):
    r = run(["pig"], peer={"scenario": "too-many-pings"})
    assert r["rc"] == 2
    lines = r["stderr"].split("\n")
    assert lines[0].endswith(' ERROR: [transport] Client received GoAway with error code ENHANCE_YOUR_CALM and '
                             'debug data equal to ASCII "too_many_pings".')
    assert re.match(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ERROR: ", lines[0])
    # The call is sent once more on a new connection, which says the same.
    panic = next(i for i, line in enumerate(lines) if line.startswith("panic: "))
    assert all("ENHANCE_YOUR_CALM" in line for line in lines[:panic])
    assert lines[panic] == "panic: rpc error: code = Unavailable desc = the connection is draining"


# ---- diagnostics ---------------------------------------------------------

def test_no_variables_no_runtime_lines(run):
    ok = run(["pig"], peer={"scenario": "ok"})
    assert ok["stderr"] == ""
    failed = run(["pig"])
    assert failed["stderr"].startswith("panic: ")


def test_warning_level_shows_the_failed_attempt(run):
    r = run(["pig"], env={"REEDRPC_LOG_SEVERITY": "warning"})
    lines = r["stderr"].split("\n")
    assert "WARNING: [core]" in lines[0] and "[::1]:50051" in lines[0] and "connection refused" in lines[0]
    assert lines[1].startswith("panic: ")


@pytest.mark.parametrize("value", ["debug", "Error", "WARN"])
def test_unknown_or_mixed_case_severity_silences_everything(run, value):
    r = run(["pig"], peer={"scenario": "too-many-pings"}, env={"REEDRPC_LOG_SEVERITY": value})
    assert r["stderr"].startswith("panic: ")


def test_info_level_in_json(run):
    r = run(["pig"], peer={"scenario": "ok"},
            env={"REEDRPC_LOG_SEVERITY": "info", "REEDRPC_LOG_FORMAT": "JSON"})
    assert r["rc"] == 0
    import json
    lines = [json.loads(line) for line in r["stderr"].splitlines()]
    assert all(list(d.keys()) == ["message", "severity"] for d in lines)
    messages = [d["message"] for d in lines]
    assert '[core] original dial target is: "localhost:50051"' in messages
    assert '[core] Channel authority set to "localhost:50051"' in messages
    assert "[core] Subchannel Connectivity change to READY" in messages
    assert all(d["severity"] == "INFO" for d in lines)


def test_info_lines_come_out_as_their_events_happen(run):
    # PlayOnce finds the connection gone and starts an attempt that waits for
    # the service's SETTINGS; its change to CONNECTING comes out before the
    # attempt's lines, and the stamps never go back.
    r = run(["pig"], peer={"scenario": "close-between-slow-reconnect"},
            env={"REEDRPC_LOG_SEVERITY": "info"})
    assert r["rc"] == 0, r["stderr"]
    assert len(r["connections"]) == 2
    lines = r["stderr"].splitlines()
    stamp = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO: \[")
    assert lines and all(stamp.match(line) for line in lines), lines
    stamps = [line[:19] for line in lines]
    assert stamps == sorted(stamps), "\n".join(lines)

    def second(text):
        at = [i for i, line in enumerate(lines) if line.endswith("] " + text)]
        assert len(at) >= 2, (text, lines)
        return at[1]
    connecting = second("Channel Connectivity change to CONNECTING")
    assert connecting < second("Subchannel Connectivity change to CONNECTING"), "\n".join(lines)
    assert connecting < second("Subchannel Connectivity change to READY"), "\n".join(lines)
    assert stamps[second("Subchannel Connectivity change to READY")] > stamps[connecting]
