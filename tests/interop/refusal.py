#!/usr/bin/python3
"""Runs one TLS refusal: interop-client against a test server it must not
get through to, and the text it must give. No case may hang: the client's
fail-fast call ends with the first attempt's failure.

Usage: refusal.py CASE SERVER CLIENT
  CASE: one of CASES below, or "silent_peer" (SERVER is then ignored: a
    peer of this script's own accepts TCP and never answers the ClientHello,
    and the call's deadline must end the case)
  SERVER: cpp:PATH or js:PATH, as for run_case.py
"""
import socket
import sys
import threading
import time

from run_case import (client_tls_flags, run, run_client, server_tls_flags, test_certs)

HANDSHAKE = "transport: authentication handshake failed: tls handshake with %s: "
# A server that judges our certificate after our side of the handshake has
# ended (TLS 1.3) refuses it while we read its preface.
LATE = "error reading server preface: tls handshake with %s: "

# case: (server's flags, client's flags, the failure's description with
# the server's address for %s), the flags as functions of the certificates'
# folder.
CASES = {
    "unknown_authority": (
        lambda c: server_tls_flags(c), lambda c: client_tls_flags(c, ca="other-ca"),
        HANDSHAKE + "certificate signed by unknown authority"),
    "name_mismatch": (
        lambda c: server_tls_flags(c), lambda c: client_tls_flags(c, name="other.test"),
        HANDSHAKE + "certificate is valid for reed.test, www.reed.test, not other.test"),
    "expired_certificate": (
        lambda c: server_tls_flags(c, cert="expired"), lambda c: client_tls_flags(c),
        HANDSHAKE + "certificate has expired or is not yet valid"),
    "no_client_certificate": (
        lambda c: server_tls_flags(c, client_ca="ca"), lambda c: client_tls_flags(c),
        LATE + "server refused the client certificate"),
    "tls_to_a_plaintext_server": (
        lambda c: [], lambda c: client_tls_flags(c),
        HANDSHAKE + "server did not speak TLS"),
    # The TLS server reads our preface as a broken ClientHello and closes
    # without a word: the plaintext client can tell no more than that.
    "plaintext_to_a_tls_server": (
        lambda c: server_tls_flags(c), lambda c: [],
        "error reading server preface: EOF"),
}

# The client's words for a call that failed with the channel's error.
FAILED = 'empty_unary: EmptyCall failed: rpc error: code = Unavailable desc = connection error: desc = "%s"\n'


def refusal(case, server_spec, client):
    server_flags, client_flags, description = CASES[case]
    with test_certs() as certs:
        start = time.monotonic()
        result, port = run(server_spec, client, "empty_unary", server_flags(certs),
                           client_flags(certs))
        took = time.monotonic() - start
    # The server listens on 127.0.0.1 alone: that is the address that answers.
    address = "127.0.0.1:" + port
    want = FAILED % (description % address if "%s" in description else description)
    if result.returncode != 1 or result.stderr != want:
        print("exit status %d, standard error:\n%s\nwant status 1 and:\n%s"
              % (result.returncode, result.stderr, want))
        return 1
    print("PASS %s (%.1f s)" % (case, took))
    return 0


def silent_peer(client):
    """A peer that accepts and reads, never answers: the held call's 200 ms
    deadline ends it (unary_timeout_on_sleeping_server expects
    DeadlineExceeded), and closing the channel abandons the handshake, so
    that the client exits long before its 20 s connect timeout."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(30)
    held = []

    def accept():
        try:
            conn, _ = listener.accept()
            held.append(conn)
            conn.settimeout(30)
            while conn.recv(65536):  # the ClientHello, never answered; ends with the client
                pass
        except OSError:
            pass

    t = threading.Thread(target=accept, daemon=True)
    t.start()
    with test_certs() as certs:
        start = time.monotonic()
        result = run_client(client, listener.getsockname()[1], "unary_timeout_on_sleeping_server",
                            client_tls_flags(certs), timeout=60)
        took = time.monotonic() - start
    t.join(timeout=30)
    listener.close()
    for conn in held:
        conn.close()
    if result.returncode != 0 or not held or took > 15:
        print("exit status %d after %.1f s, %d connection(s) accepted, standard error:\n%s"
              % (result.returncode, took, len(held), result.stderr))
        return 1
    print("PASS silent_peer (%.1f s)" % took)
    return 0


def main():
    if len(sys.argv) != 4 or (sys.argv[1] not in CASES and sys.argv[1] != "silent_peer"):
        sys.exit(__doc__)
    case, server_spec, client = sys.argv[1:]
    if case == "silent_peer":
        return silent_peer(client)
    return refusal(case, server_spec, client)


if __name__ == "__main__":
    sys.exit(main())
