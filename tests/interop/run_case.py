#!/usr/bin/python3
"""Runs one interop case: starts a test server on a free port, runs
interop-client against it, stops the server.

Usage: run_case.py [--security=plain|tls|mtls] SERVER CLIENT CASE [EXPECT_STDOUT]
  SERVER: cpp:PATH (interop-server) or js:PATH (server.js, run with node)
  --security: plaintext (the default), TLS, or mutual TLS; the certificates
    are made for the run by scripts/make-test-certs.sh
  EXPECT_STDOUT: a regular expression the client's output must match

Exits with the client's status; a server that does not start is a failure.
"""
import contextlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
MAKE_CERTS = os.path.join(HERE, "..", "..", "scripts", "make-test-certs.sh")
# The name the test server certificates hold; the client asks for it.
SERVER_NAME = "reed.test"


@contextlib.contextmanager
def test_certs():
    """A folder of make-test-certs.sh's files, removed afterwards."""
    folder = tempfile.mkdtemp(prefix="reedrpc-interop-certs-")
    try:
        subprocess.run([MAKE_CERTS, folder], check=True, timeout=60)
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def server_tls_flags(certs, cert="server", client_ca=None):
    """The server's flags for TLS with <cert>.pem, requiring a client
    certificate signed by <client_ca>.pem when given."""
    flags = ["--use_tls=true", "--cert_file=%s/%s.pem" % (certs, cert),
             "--key_file=%s/%s.key" % (certs, cert)]
    if client_ca:
        flags.append("--client_ca_file=%s/%s.pem" % (certs, client_ca))
    return flags


def client_tls_flags(certs, ca="ca", name=SERVER_NAME, client_cert=None):
    """The client's flags for TLS trusting <ca>.pem and asking for `name`,
    showing <client_cert>.pem when given."""
    flags = ["--use_tls=true", "--ca_file=%s/%s.pem" % (certs, ca),
             "--server_host_override=" + name]
    if client_cert:
        flags += ["--client_cert_file=%s/%s.pem" % (certs, client_cert),
                  "--client_key_file=%s/%s.key" % (certs, client_cert)]
    return flags


def start_server(spec, flags=()):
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
    server = subprocess.Popen(cmd + list(flags), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
    line = server.stdout.readline()  # the server prints one line once it listens
    m = re.match(r"listening on (\d+)", line)
    if not m:
        server.kill()
        _, err = server.communicate(timeout=10)
        sys.exit("the %s server did not start: %s%s" % (kind, line, err))
    return server, m.group(1)


def stop_server(server):
    server.terminate()
    try:
        server.wait(timeout=10)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()


def run_client(client, port, case, flags=(), timeout=120):
    return subprocess.run(
        [client, "--server_host=localhost", "--server_port=" + str(port), "--test_case=" + case]
        + list(flags), capture_output=True, text=True, timeout=timeout)


def run(server_spec, client, case, server_flags, client_flags):
    """The client's run against a server started for it, and the server's port."""
    server, port = start_server(server_spec, server_flags)
    try:
        return run_client(client, port, case, client_flags), port
    finally:
        stop_server(server)


def main():
    args = sys.argv[1:]
    security = "plain"
    if args and args[0].startswith("--security="):
        security = args.pop(0).partition("=")[2]
    if len(args) not in (3, 4) or security not in ("plain", "tls", "mtls"):
        sys.exit(__doc__)
    server_spec, client, case = args[:3]
    expect = args[3] if len(args) == 4 else None
    if security == "plain":
        result, _ = run(server_spec, client, case, [], [])
    else:
        mutual = security == "mtls"
        with test_certs() as certs:
            result, _ = run(server_spec, client, case,
                         server_tls_flags(certs, client_ca="ca" if mutual else None),
                         client_tls_flags(certs, client_cert="client" if mutual else None))
    sys.stdout.write(result.stdout)
    sys.stderr.write(result.stderr)
    if result.returncode != 0:
        return result.returncode
    if expect and not re.search(expect, result.stdout):
        print("the client's output does not match %r" % expect)
        return 1
    print("PASS %s against %s (%s)" % (case, server_spec.partition(":")[0], security))
    return 0


if __name__ == "__main__":
    sys.exit(main())
