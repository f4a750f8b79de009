#!/usr/bin/python3
"""Streaming calls with reedrpc beside the C++ gRPC library's synchronous
API, against the interop server (on the C++ gRPC library), side by side in
one run: a server stream of 1 KiB messages, a client stream of 1 KiB
messages (messages/s, client CPU per message), a ping-pong of 1-byte
messages (round trips/s) and a server stream of 64 KiB messages (MB/s); the
medians of alternating runs (each client first in every other round), and
our ratio over the library's.

  cmake --preset bench && cmake --build --preset bench
  unshare -rn bench/stream_run.py [ROUNDS]
"""
import json
import os
import re
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
B = os.path.join(ROOT, "build", "bench", "bench")
CLIENTS = {"reedrpc": os.path.join(B, "stream_bench"), "grpc++": os.path.join(B, "grpcpp_stream_bench")}
MODES = {"server": "messages_per_s", "client": "messages_per_s", "pingpong": "messages_per_s",
         "bulk64": "mb_per_s"}


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    subprocess.run(["ip", "link", "set", "lo", "up"], check=False)
    server = subprocess.Popen([os.path.join(B, "bench_interop_server"), "--port=0"],
                              stdout=subprocess.PIPE, text=True)
    try:
        m = re.match(r"listening on (\d+)", server.stdout.readline())
        if not m:
            sys.exit("the interop server did not start")
        port = m.group(1)
        for mode, rate in MODES.items():
            got = {name: [] for name in CLIENTS}
            for r in range(rounds):
                # Which client goes first alternates: the second of two runs
                # in a row tends to be the faster.
                order = list(CLIENTS.items())
                for name, path in order if r % 2 == 0 else order[::-1]:
                    out = subprocess.run([path, mode, port], capture_output=True, text=True,
                                         timeout=300)
                    if out.returncode != 0:
                        sys.exit("%s %s failed: %s" % (name, mode, out.stderr))
                    got[name].append(json.loads(out.stdout.strip().splitlines()[-1]))
            med = {n: (statistics.median(r[rate] for r in runs),
                       statistics.median(r["cpu_us_per_message"] for r in runs))
                   for n, runs in got.items()}
            print("%-8s %s: reedrpc %10.1f  grpc++ %10.1f  ratio %.2f | cpu us/message %.2f vs %.2f"
                  % (mode, rate, med["reedrpc"][0], med["grpc++"][0],
                     med["reedrpc"][0] / med["grpc++"][0], med["reedrpc"][1], med["grpc++"][1]),
                  flush=True)
    finally:
        server.terminate()
        server.wait(timeout=10)


if __name__ == "__main__":
    main()
