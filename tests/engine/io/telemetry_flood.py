"""One telemetry client that floods the engine with watch messages must not
hold up the frames of another. Over raw sockets against the real engine: a
client writes watch messages as fast as the socket takes them while an
observer reads its frames. By the frames' own "clockMs" stamps (taken when
each frame is built) they keep coming through the flood: no gap between two
reaches a quarter of its length. A frame thread that reads the flood to its
end between two frames leaves a gap as long as the flood; one that keeps its
16 ms pace leaves gaps of tens of milliseconds even on a busy machine.

    python3 telemetry_flood.py ENGINE
"""
import base64
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time

from telemetry_handshake import start_engine

SCALE = float(os.environ.get("ZELVO_TEST_TIME_SCALE", "1") or "1")
FLOOD_S = 3.0 * SCALE


def connect(port, token):
    s = socket.create_connection(("127.0.0.1", port), timeout=10 * SCALE)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(
        (
            "GET /?token=%s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (token, key)
        ).encode()
    )
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        assert chunk, "the engine closed the connection during the handshake"
        head += chunk
    assert head.startswith(b"HTTP/1.1 101 "), head
    return s


def client_text(payload):
    """A masked text frame; a zero mask leaves the payload as it is."""
    n = len(payload)
    assert n < 126
    return bytes([0x81, 0x80 | n]) + b"\0\0\0\0" + payload


class Reader:
    """Reads the server's frames on a thread of its own, keeping each text."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.texts = []
        self.error = None
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("the engine closed the observer's connection")
            self.buf += chunk

    def run(self):
        try:
            while not self.stop:
                self.need(2)
                op, n = self.buf[0] & 0x0F, self.buf[1] & 0x7F
                at = 2
                if n == 126:
                    self.need(4)
                    n, at = struct.unpack(">H", self.buf[2:4])[0], 4
                elif n == 127:
                    self.need(10)
                    n, at = struct.unpack(">Q", self.buf[2:10])[0], 10
                self.need(at + n)
                payload, self.buf = self.buf[at : at + n], self.buf[at + n :]
                if op == 1:
                    self.texts.append((time.monotonic(), payload))
        except Exception as e:  # noqa: BLE001 - reported by the main thread
            if not self.stop:
                self.error = e


def main():
    proc, tel = start_engine(sys.argv[1], subprocess.DEVNULL)
    port, token = tel["port"], tel["token"]

    observer = Reader(connect(port, token))
    flooder = connect(port, token)
    time.sleep(0.5 * SCALE)

    burst = b"".join(client_text(b'{"t":"watch","slots":["i%d/fx"]}' % (i % 7)) for i in range(20000))
    flooder.settimeout(0.05)
    began = time.monotonic()
    sent = 0
    while time.monotonic() - began < FLOOD_S:
        try:
            at = sent % len(burst)
            sent += flooder.send(burst[at:])
        except socket.timeout:
            pass
    ended = time.monotonic()
    time.sleep(0.5 * SCALE)
    observer.stop = True

    failures = []
    if observer.error:
        failures.append("observer: %s" % observer.error)
    stamps = []
    for arrived, text in observer.texts:
        if began <= arrived <= ended:
            stamps.append(json.loads(text)["clockMs"])
    print("observer: %d frames in all" % len(observer.texts))
    if len(stamps) < 2:
        failures.append("the observer got %d frames during %.1f s of flood" % (len(stamps), ended - began))
    else:
        gap = max(b - a for a, b in zip(stamps, stamps[1:]))
        # Frames come every 16 ms; a busy machine may hold the frame thread
        # up now and then, but not for a quarter of the flood.
        if gap > FLOOD_S * 1000 / 4:
            failures.append("longest gap between frames %.0f ms during %.1f s of flood" % (gap, ended - began))
        print("%d frames in %.1f s of flood (%d MB sent), longest gap %.1f ms" % (len(stamps), ended - began, sent >> 20, gap))

    flooder.close()
    proc.stdin.write(b'{"id":2,"cmd":"shutdown"}\n')
    proc.stdin.close()
    proc.wait(timeout=20 * SCALE)
    for f in failures:
        print("FAIL", f)
    if failures:
        sys.exit(1)


main()
