"""The telemetry handshake of the real engine, byte by byte over raw sockets:
each rejected request target gets exactly the 401 answer, the accepted ones
get the upgrade, an idle connection is closed after about 3 s, and standard
error names every rejection but never the token or a query.

    python3 telemetry_handshake.py ENGINE
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

UNAUTHORIZED = b"HTTP/1.1 401 Unauthorized\r\n\r\ninvalid telemetry token"


def request(target):
    return (
        "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" % target
    ).encode()


def exchange(port, data, read_until_close=True):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(data)
        got = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return got
            got += chunk
            if not read_until_close and b"\r\n\r\n" in got:
                return got


def start_engine(engine, stderr):
    """The engine without audio, greeted: the process and its telemetry record."""
    proc = subprocess.Popen([engine, "--no-audio"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr)
    proc.stdin.write(b'{"id":1,"cmd":"hello","protocol":1}\n')
    proc.stdin.flush()
    while True:
        line = proc.stdout.readline()
        assert line, "the engine closed its output before answering hello"
        reply = json.loads(line)
        if reply.get("id") == 1:
            return proc, reply["data"]["telemetry"]


def main():
    engine = sys.argv[1]
    failures = []
    with tempfile.TemporaryFile() as err:
        proc, tel = start_engine(engine, err)
        port, token = tel["port"], tel["token"]
        assert port > 0 and len(token) == 32 and all(c in "0123456789abcdef" for c in token), tel

        changed = token[:-1] + ("0" if token[-1] != "0" else "1")
        rejected = [
            "/",
            "/?TOKEN=" + token,
            "/?token",
            "/?token=" + changed,
            "/?token=" + token + "0",
            "/?token=%%%02x%s" % (ord(token[0]), token[1:]),
        ]
        for target in rejected:
            got = exchange(port, request(target))
            if got != UNAUTHORIZED:
                failures.append("%s: got %r" % (target.replace(token, "<token>"), got))
        accepted = [
            "/?token=" + token,
            "/?x=1&token=" + token,
            "/any/path?token=" + token,
            "/?token=" + changed + "&token=" + token,
        ]
        for target in accepted:
            got = exchange(port, request(target), read_until_close=False)
            if not got.startswith(b"HTTP/1.1 101 "):
                failures.append("%s: got %r" % (target.replace(token, "<token>"), got))

        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            began = time.monotonic()
            rest = s.recv(4096)
            waited = time.monotonic() - began
            if rest != b"" or not 2.5 <= waited <= 5.0:
                failures.append("idle connection: %r after %.2f s" % (rest, waited))

        proc.stdin.write(b'{"id":2,"cmd":"shutdown"}\n')
        proc.stdin.close()
        proc.wait(timeout=20)
        err.seek(0)
        text = err.read().decode("utf-8", "replace")

    lines = [l for l in text.splitlines() if l.startswith("[telemetry] rejected connection: ")]
    if len(lines) != len(rejected) + 1:
        failures.append("expected %d rejection lines, got: %r" % (len(rejected) + 1, lines))
    if lines and lines[-1] != "[telemetry] rejected connection: timed out":
        failures.append("idle connection logged as %r" % lines[-1])
    for needle in (token, "token=", "TOKEN"):
        if needle in text:
            failures.append("standard error quotes the request (%r)" % needle.replace(token, "<token>"))
    for f in failures:
        print("FAIL", f)
    if failures:
        sys.exit(1)
    print("ok: %d rejected, %d accepted, idle closed" % (len(rejected), len(accepted)))


if __name__ == "__main__":
    main()
