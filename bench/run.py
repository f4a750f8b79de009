#!/usr/bin/python3
"""reedrpc beside a client on the C++ gRPC library and a one-thread floor
client, against the reference service, side by side in one run, in a network
namespace of its own so that port 50051 is this run's alone:

  cmake --preset bench && cmake --build --preset bench
  unshare -rnm bench/run.py [--quick]

Per call, on one channel: sequential small calls, 8 threads sharing the
channel, 1 MiB responses (calls/s, p50/p99, client CPU per call and the
service's CPU per call; the medians of three alternating runs), and system
calls per sequential call (counted under strace: the difference between two
run lengths, so the start-up does not count). The same per-call rows over
TLS, against the service on a test certificate made for the run
(scripts/make-test-certs.sh), with the handshake beside them: the time from a
new channel's creation to its first response, a new channel each time. Lateness after deadlines with
32 threads on one channel, beside a thread that only sleeps. Whole `cli pig`
runs: wall time (median), instructions (callgrind), peak RSS and threads.
"""
import contextlib
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
B = os.path.join(ROOT, "build", "bench")
OURS, PEER = os.path.join(B, "bench/call_bench"), os.path.join(B, "bench/grpcpp_call_bench")
LATENESS = os.path.join(B, "bench/lateness_bench")
WHOLE = {"cli": os.path.join(B, "cmd/cli/cli"), "grpcpp_client": os.path.join(B, "bench/grpcpp_client"),
         "floor_client": os.path.join(B, "bench/floor_client")}


def service_cpu_s(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime


def per_call(binary, mode, calls, svc_pid, env):
    before = service_cpu_s(svc_pid)
    out = subprocess.run([binary, mode, str(calls)], capture_output=True, text=True, timeout=600, env=env)
    assert out.returncode == 0, out.stderr
    r = json.loads(out.stdout.strip().splitlines()[-1])
    r["service_us_per_call"] = (service_cpu_s(svc_pid) - before) * 1e6 / r["calls"]
    return r


def per_call_medians(mode, calls, svc_pid, rounds, env):
    """Each client `rounds` times, alternating; the median of each figure."""
    runs = {OURS: [], PEER: []}
    for _ in range(rounds):
        for binary in (OURS, PEER):
            runs[binary].append(per_call(binary, mode, calls, svc_pid, env))
    return [{k: statistics.median(r[k] for r in runs[b]) for k in runs[b][0]} for b in (OURS, PEER)]


def syscalls(binary, calls):
    with tempfile.NamedTemporaryFile() as f:
        subprocess.run(["strace", "-f", "-c", "-o", f.name, binary, "seq", str(calls)],
                       capture_output=True, check=True, timeout=600)
        last = open(f.name).read().strip().splitlines()[-1].split()
        return int(last[3])  # the total's "calls" column


def syscalls_per_call(binary):
    return (syscalls(binary, 3000) - syscalls(binary, 1000)) / 2000


def wall_ms(path):
    start = time.monotonic()
    proc = subprocess.Popen([path, "pig"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    _, status, _ = os.wait4(proc.pid, 0)
    elapsed = time.monotonic() - start
    out = proc.stdout.read().decode()
    assert os.waitstatus_to_exitcode(status) == 0 and out.startswith("here\n["), out
    return elapsed * 1000


def whole_runs(paths, runs):
    """Wall times of the clients run in turn (so that a drift of the machine
    touches all alike), then instructions, peak RSS and threads of each."""
    times = {name: [] for name in paths}
    for name, path in paths.items():
        wall_ms(path)  # warms the page cache
    for _ in range(runs):
        for name, path in paths.items():
            times[name].append(wall_ms(path))
    results = {}
    for name, path in paths.items():
        rss = []
        for _ in range(3):
            p = subprocess.run([os.path.join(B, "bench/peak_rss"), path, "pig"], capture_output=True, text=True)
            rss.append(int(re.search(r"peak_rss_kib=(\d+)", p.stderr).group(1)))
        cg = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", path, "pig"],
                            capture_output=True, text=True)
        instructions = int(re.search(r"Collected : (\d+)", cg.stderr).group(1))
        st = subprocess.run(["strace", "-f", "-e", "trace=clone,clone3", path, "pig"], capture_output=True,
                            text=True)
        threads = 1 + sum(1 for line in st.stderr.splitlines() if re.match(r"(\[pid +\d+\] )?clone3?\(", line))
        results[name] = {"wall_ms": statistics.median(times[name]), "instructions": instructions,
                         "rss_kib": max(rss), "threads": threads}
    return results


@contextlib.contextmanager
def service(*flags):
    """The reference service on port 50051 for the length of the block."""
    svc = subprocess.Popen([os.path.join(B, "tools/game-service/game-service"), *flags], stdout=subprocess.PIPE)
    try:
        assert b"listening" in svc.stdout.readline()
        yield svc
    finally:
        svc.terminate()
        svc.wait()


def per_call_table(title, modes, svc, rounds, env=None):
    print("| %s | reedrpc calls/s | libgrpc++ calls/s | ratio | reedrpc p50/p99 (us) "
          "| libgrpc++ p50/p99 (us) | reedrpc CPU/call (us) | libgrpc++ CPU/call (us) "
          "| service CPU/call (us), reedrpc / libgrpc++ |" % title)
    print("|---|---|---|---|---|---|---|---|---|")
    for mode, calls, label in modes:
        a, b = per_call_medians(mode, calls, svc.pid, rounds, env)
        print("| %s | %.0f | %.0f | %.2fx | %.0f / %.0f | %.0f / %.0f | %.1f | %.1f | %.0f / %.0f |" % (
            label, a["calls_per_s"], b["calls_per_s"], a["calls_per_s"] / b["calls_per_s"],
            a["p50_us"], a["p99_us"], b["p50_us"], b["p99_us"], a["cpu_us_per_call"], b["cpu_us_per_call"],
            a["service_us_per_call"], b["service_us_per_call"]))
    print()


def tls_table(modes, rounds):
    """The per-call rows over TLS, on certificates made for this run alone."""
    with tempfile.TemporaryDirectory() as certs:
        subprocess.run([os.path.join(ROOT, "scripts/make-test-certs.sh"), certs], check=True, timeout=120)
        env = dict(os.environ, RP_BENCH_TLS=os.path.join(certs, "ca.pem"), RP_BENCH_TLS_NAME="reed.test")
        with service("--use_tls=true", "--cert_file=" + os.path.join(certs, "server.pem"),
                     "--key_file=" + os.path.join(certs, "server.key")) as svc:
            per_call_table("per call over TLS, one channel", modes, svc, rounds, env)


def main():
    quick = "--quick" in sys.argv
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    scale = 5 if quick else 1
    rounds = 1 if quick else 3
    modes = [("seq", 20000 // scale, "sequential small calls"), ("threads", 2500 // scale, "8 threads, one channel"),
             ("bulk", 300 // scale, "1 MiB responses")]
    with service() as svc:
        per_call_table("per call, one channel", modes, svc, rounds)
    tls_table(modes + [("handshake", 500 // scale, "handshake: new channel to first response")], rounds)
    with service():
        print("| system calls per sequential call, whole process | reedrpc | libgrpc++ |")
        print("|---|---|---|")
        print("| | %.1f | %.1f |" % (syscalls_per_call(OURS), syscalls_per_call(PEER)))
        print()
        print("| 32 threads, one channel, deadlines 0-50 ms | calls p99 / worst late (us) "
              "| sleeping thread p99 / worst late (us) | busy thread p99 / worst late (us) "
              "| state() p99 / worst (us) |")
        print("|---|---|---|---|---|")
        for mode, label in (("failfast", "nothing listening (fail-fast)"),
                            ("deadlines", "never answered (wait for the deadline)")):
            out = subprocess.run([LATENESS, mode, "2" if quick else "5"], capture_output=True, text=True,
                                 timeout=120, check=True)
            r = json.loads(out.stdout.strip().splitlines()[-1])
            print("| %s | %d / %d | %d / %d | %d / %d | %d / %d |" % (
                label, r["calls"]["p99"], r["calls"]["max"], r["sleeper"]["p99"], r["sleeper"]["max"],
                r["spinner"]["p99"], r["spinner"]["max"], r["state"]["p99"], r["state"]["max"]))
        print()
        results = whole_runs(WHOLE, 20 if quick else 100)
        floor = results["floor_client"]
        print("| whole `cli pig` run | wall median (ms) | x floor | instructions | x floor | peak RSS (KiB) | threads |")
        print("|---|---|---|---|---|---|---|")
        for name, r in results.items():
            print("| %s | %.2f | %.2fx | %d | %.2fx | %d | %d |" % (
                name, r["wall_ms"], r["wall_ms"] / floor["wall_ms"], r["instructions"],
                r["instructions"] / floor["instructions"], r["rss_kib"], r["threads"]))


if __name__ == "__main__":
    main()
