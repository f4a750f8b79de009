#!/usr/bin/python3
"""Runs one interop case: starts a test server on a free port, runs
interop-client against it, stops the server.

Usage: run_case.py SERVER CLIENT CASE [EXPECT_STDOUT]
  SERVER: cpp:PATH (interop-server) or js:PATH (server.js, run with node)
  EXPECT_STDOUT: a regular expression the client's output must match

Exits with the client's status; a server that does not start is a failure.
"""
import os
import re
import subprocess
import sys


def start_server(spec):
    kind, _, path = spec.partition(":")
    if kind == "cpp":
        cmd = [path, "--port=0"]
    elif kind == "js":
        modules = os.path.join(os.path.dirname(path), "node_modules", "@grpc", "grpc-js")
        if not os.path.isdir(modules):
            sys.exit("grpc-js is not installed beside %s: run scripts/install-deps.sh" % path)
        cmd = ["node", path, "--port=0"]
    else:
        sys.exit("unknown server kind " + kind)
    server = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = server.stdout.readline()  # the server prints one line once it listens
    m = re.match(r"listening on (\d+)", line)
    if not m:
        server.kill()
        _, err = server.communicate(timeout=10)
        sys.exit("the %s server did not start: %s%s" % (kind, line, err))
    return server, m.group(1)


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    server_spec, client, case = sys.argv[1:4]
    expect = sys.argv[4] if len(sys.argv) == 5 else None
    server, port = start_server(server_spec)
    try:
        run = subprocess.run(
            [client, "--server_host=localhost", "--server_port=" + port, "--test_case=" + case],
            capture_output=True, text=True, timeout=120)
    finally:
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
    sys.stdout.write(run.stdout)
    sys.stderr.write(run.stderr)
    if run.returncode != 0:
        return run.returncode
    if expect and not re.search(expect, run.stdout):
        print("the client's output does not match %r" % expect)
        return 1
    print("PASS %s against %s" % (case, server_spec.partition(":")[0]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
