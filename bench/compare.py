#!/usr/bin/python3
"""cli against a client on the C++ gRPC library: file size, and the time and
peak memory of whole runs against the reference service, in a network
namespace of its own.

  unshare -rnm bench/compare.py [runs]     (after `cmake --build --preset bench`)
"""
import os
import resource
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
B = os.path.join(ROOT, "build", "bench")
CLIENTS = {"cli": os.path.join(B, "cmd/cli/cli"), "grpcpp_client": os.path.join(B, "bench/grpcpp_client")}


def with_libraries(path):
    """The file's size plus every shared library it loads."""
    total = os.path.getsize(path)
    out = subprocess.run(["ldd", path], capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split("=>")
        if len(parts) == 2 and parts[1].strip().startswith("/"):
            total += os.path.getsize(os.path.realpath(parts[1].split()[0]))
    return total


def run_once(path):
    start = time.monotonic()
    proc = subprocess.Popen([path, "pig"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.monotonic() - start
    out = proc.stdout.read().decode()
    assert os.waitstatus_to_exitcode(status) == 0 and out.startswith("here\n["), out
    return elapsed, usage.ru_maxrss  # KiB


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 30
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    svc = subprocess.Popen([os.path.join(B, "tools/game-service/game-service")], stdout=subprocess.PIPE)
    assert b"listening" in svc.stdout.readline()
    try:
        print("%-14s %10s %16s %12s %10s %10s" % ("client", "file (KiB)", "with libs (KiB)", "median (ms)",
                                                  "p90 (ms)", "RSS (KiB)"))
        for name, path in CLIENTS.items():
            times, rss = [], []
            run_once(path)  # warm the page cache
            for _ in range(runs):
                t, m = run_once(path)
                times.append(t * 1000)
                rss.append(m)
            times.sort()
            print("%-14s %10d %16d %12.2f %10.2f %10d" % (
                name, os.path.getsize(path) // 1024, with_libraries(path) // 1024, statistics.median(times),
                times[int(len(times) * 0.9) - 1], max(rss)))
    finally:
        svc.terminate()
        svc.wait()


if __name__ == "__main__":
    main()
