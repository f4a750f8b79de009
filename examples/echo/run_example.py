#!/usr/bin/python3
"""Runs echo_client against echo_server and checks what it prints.

Usage: run_example.py ECHO_SERVER ECHO_CLIENT
"""
import re
import subprocess
import sys

server = subprocess.Popen([sys.argv[1]], stdout=subprocess.PIPE, text=True)
try:
    m = re.match(r"listening on (\d+)", server.stdout.readline())
    if not m:
        sys.exit("echo_server did not start")
    run = subprocess.run([sys.argv[2], "127.0.0.1:" + m.group(1), "hello there"],
                         capture_output=True, text=True, timeout=60)
finally:
    server.terminate()
    server.wait(timeout=10)
want = "hello there (at 1700000000 s)\ntrailer x-tags: example\n"
if run.returncode != 0 or run.stdout != want:
    sys.exit("echo_client gave %d, %r %r; want %r" % (run.returncode, run.stdout, run.stderr, want))
print("PASS")
