"""Runs one scenario inside a fresh network namespace (made by the caller with
`unshare -rnm`): brings lo up, puts a hosts file of its own over /etc/hosts,
starts the peer (our scripted HTTP/2 peer or the reference game service),
runs the cli, and prints one JSON report on stdout.

  unshare -rnm /usr/bin/python3 nsrun.py '<config json>'
"""
import base64
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import h2peer  # noqa: E402


def setup_namespace(hosts):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    fd, path = tempfile.mkstemp(prefix="hosts-")
    with os.fdopen(fd, "w") as f:
        f.write(hosts)
    subprocess.run(["mount", "--bind", path, "/etc/hosts"], check=True)


class ProxyRecorder:
    """Listens where a proxy would be and counts the connections it gets."""

    def __init__(self, port):
        self.count = 0
        self.first_bytes = b""
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(4)
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            try:
                s, _ = self.sock.accept()
            except OSError:
                return
            self.count += 1
            s.settimeout(1)
            try:
                self.first_bytes += s.recv(1024)
            except OSError:
                pass
            s.close()


def clog_port(host):
    """A listener on host:50051 that never accepts, with its queue full (backlog
    0 and one connection queued), so that a connect there is neither accepted
    nor refused: its SYN goes unanswered."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    lsock = socket.socket(family, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind((host, 50051))
    lsock.listen(0)
    filler = socket.socket(family, socket.SOCK_STREAM)
    filler.settimeout(5)
    filler.connect((host, 50051))
    # The listener is readable once the filler sits in its queue.
    assert select.select([lsock], [], [], 5)[0], "the filler was not queued"
    return [lsock, filler]


def tcp_counters():
    """This namespace's TcpExt counters: TCPSynRetrans counts SYNs sent again,
    DelayedACKs the acknowledgements that waited for the delayed-ACK timer."""
    lines = open("/proc/net/netstat").read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            return dict(zip(names.split()[1:], map(int, values.split()[1:])))
    raise RuntimeError("no TcpExt counters")


def wait_listening(proc, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if b"listening" in line:
            return True
        if proc.poll() is not None:
            return False
    return False


def main():
    cfg = json.loads(sys.argv[1])
    setup_namespace(cfg.get("hosts", "127.0.0.1 localhost\n::1 localhost\n"))
    peer = service = proxy = None
    if "peer" in cfg:
        p = cfg["peer"]
        peer = h2peer.Peer(p.get("listen", ["127.0.0.1", "::1"]), p["scenario"], p.get("params", {}))
    if "service" in cfg:
        s = cfg["service"]
        args = [s["bin"]]
        for a in s.get("listen", []):
            args += ["--listen", a]
        service = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if not wait_listening(service):
            print(json.dumps({"error": "service did not start: " + service.stderr.read().decode()}))
            return
    for name, value in cfg.get("sysctls", {}).items():
        with open("/proc/sys/" + name.replace(".", "/"), "w") as f:
            f.write(str(value))
    clogged = [clog_port(host) for host in cfg.get("clog", [])]  # noqa: F841 (kept open)
    counters_before = tcp_counters()
    if "proxy_port" in cfg:
        proxy = ProxyRecorder(cfg["proxy_port"])

    c = cfg["cli"]
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    env.update(c.get("env", {}))
    args = [c["bin"]] + [base64.b64decode(a) for a in c.get("args_b64", [])]
    trace = None
    if c.get("strace"):  # the system calls named, a file for each thread
        trace = tempfile.mkdtemp(prefix="strace-")
        args = ["strace", "-ff", "-qq", "-o", os.path.join(trace, "t"), "-e", "trace=" + c["strace"]] + args
    stdout = subprocess.DEVNULL if c.get("stdout") == "devnull" else subprocess.PIPE
    close_fds_hook = None
    if c.get("stdout") == "closed":
        stdout = None
        close_fds_hook = lambda: os.close(1)  # noqa: E731
    start = time.monotonic()
    proc = subprocess.Popen(args, stdout=stdout, stderr=subprocess.PIPE, env=env, preexec_fn=close_fds_hook)
    timed_out = False
    if c.get("interrupt_after"):
        time.sleep(c["interrupt_after"])
        still_running = proc.poll() is None
        proc.send_signal(signal.SIGINT)
    else:
        still_running = None
    try:
        out, err = proc.communicate(timeout=c.get("timeout", 20))
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        timed_out = True
    elapsed = time.monotonic() - start
    time.sleep(cfg.get("settle", 0.2))  # let the peer record the last frames
    report = {
        "rc": proc.returncode,
        "stdout": (out or b"").decode("latin-1"),
        "stderr": (err or b"").decode("latin-1"),
        "elapsed": elapsed,
        "start": start,
        "timed_out": timed_out,
        "still_running": still_running,
    }
    counters = tcp_counters()
    report["syn_retrans"] = counters["TCPSynRetrans"] - counters_before["TCPSynRetrans"]
    report["delayed_acks"] = counters["DelayedACKs"] - counters_before["DelayedACKs"]
    if trace:
        report["strace"] = {name: open(os.path.join(trace, name)).read() for name in sorted(os.listdir(trace))}
        shutil.rmtree(trace)
    if peer:
        report["connections"] = peer.report()
    if proxy:
        report["proxy_connections"] = proxy.count
        report["proxy_bytes"] = proxy.first_bytes.decode("latin-1")
    if service:
        service.send_signal(signal.SIGTERM)
        try:
            service.wait(timeout=5)
        except subprocess.TimeoutExpired:
            service.kill()
    print(json.dumps(report))


if __name__ == "__main__":
    main()
