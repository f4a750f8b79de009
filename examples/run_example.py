#!/usr/bin/python3
"""Runs an example's client against its server and checks what it prints.

Usage: run_example.py echo|tally SERVER CLIENT
"""
import re
import subprocess
import sys

# The client's arguments after the server's address, and what it must print.
EXAMPLES = {
    "echo": (["hello there"], "hello there (at 1700000000 s)\ntrailer x-tags: example\n"),
    "tally": (["5"], "counted: 1 2 3 4 5\nadded: 15 of 5\nrunning: 1 3 6 10 15\n"),
}

name, server_bin, client_bin = sys.argv[1:4]
args, want = EXAMPLES[name]
server = subprocess.Popen([server_bin], stdout=subprocess.PIPE, text=True)
try:
    m = re.match(r"listening on (\d+)", server.stdout.readline())
    if not m:
        sys.exit("%s did not start" % server_bin)
    run = subprocess.run([client_bin, "127.0.0.1:" + m.group(1)] + args,
                         capture_output=True, text=True, timeout=60)
finally:
    server.terminate()
    server.wait(timeout=10)
if run.returncode != 0 or run.stdout != want:
    sys.exit("%s gave %d, %r %r; want %r" % (client_bin, run.returncode, run.stdout, run.stderr, want))
print("PASS")
