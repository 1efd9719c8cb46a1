#!/usr/bin/env python3
"""A TLS agent for the listener tests, on Python's ssl module only.

usage: tls_agent.py PORT CAFILE [--tls11] [--rcvbuf=BYTES] [--source=ADDRESS] [--timeout=S] [--handshake-delay=MS]
                    STEP...
Steps run in order on one connection to 127.0.0.1:PORT that trusts only CAFILE (no host name check: the
collector's certificate names the computer):
  send:HEX     send the bytes
  recv:N       read until N bytes arrived, the peer closed or 10 s passed; prints "recv HEX"
  eof          waits up to 10 s for the peer's close; prints "eof" or "open"
  sleep:MS     waits without reading
  waitfile:P   waits without reading until the file P exists (at most 30 s)
  close        closes the connection
  acks:BYTES   reads acknowledgements ("sequence:length\n", the sequence numbers from 1 on) until their
               lengths make BYTES, the peer closed or 10 s passed; prints "acked N" (N: the bytes they
               acknowledged, or "bad" and the text for an acknowledgement out of order)
  cork         holds what is sent next in the kernel until uncork (TCP_CORK), so that records sent one after
               the other leave together and one read on the other side brings them all
  uncork       sends what cork held
  frames:N:HEX[:MS]  sends the bytes N times, each in a write (a TLS record) of its own that leaves at once
               (TCP_NODELAY), MS milliseconds apart (none unless given), without reading; it stops early,
               silently, when the peer closes
  ackstream:BYTES  reads acknowledgements as "acks" does until their lengths make BYTES, the peer closed, or
               60 s passed without one; prints "acks K bytes B" and how the stream ended: "all", "closed" or
               "stalled" (or "bad" and the text for an acknowledgement out of order)
  Both wait up to 60 s for the socket: behind a receive buffer this small, a loopback connection on a loaded
  machine may drop segments and wait out the retransmission's growing time-out (seconds).
--tls11 limits the client to TLS 1.1; a failed handshake prints "handshake-failed" and exits 0.
--rcvbuf=BYTES sets the socket's receive buffer before it connects (a small window, for a peer that does not
read).
--source=ADDRESS connects from that loopback address (e.g. 127.0.0.2).
--timeout=S waits up to S seconds (10 unless given) for the connection and for each read of the handshake (a
collector that holds the connection while it looks the address's name up).
--handshake-delay=MS waits MS after connecting before the handshake starts (a slow link).
"""
import os
import socket
import ssl
import sys
import time


class AckStream:
    """The acknowledgements of one connection, in order: "sequence:length\n" with the sequence from 1 on."""

    def __init__(self):
        self.text, self.sequence, self.acked = b"", 0, 0

    def take(self, received):
        """Counts the acknowledgements `received` completes; the first one out of order, or None."""
        self.text += received
        while b"\n" in self.text:
            line, _, self.text = self.text.partition(b"\n")
            number, _, length = line.partition(b":")
            self.sequence += 1
            if number != str(self.sequence).encode() or not length.isdigit():
                return line.decode(errors="replace")
            self.acked += int(length)
        return None


def read_acks(conn, want):
    acks = AckStream()
    end = time.monotonic() + 10
    while acks.acked < want and time.monotonic() < end:
        try:
            received = conn.recv(4096)
        except (socket.timeout, ssl.SSLError, OSError):
            break
        if not received:
            break
        bad = acks.take(received)
        if bad is not None:
            return "bad " + bad
    return acks.acked


def read_ack_stream(conn, want):
    acks, end = AckStream(), "stalled"
    while acks.acked < want:
        try:
            received = conn.recv(65536)
        except (socket.timeout, ssl.SSLError, OSError) as error:
            end = "stalled" if isinstance(error, socket.timeout) else "closed"
            break
        if not received:
            end = "closed"
            break
        bad = acks.take(received)
        if bad is not None:
            return "bad %s after %d" % (bad, acks.sequence - 1)
    if acks.acked >= want:
        end = "all"
    return "acks %d bytes %d %s" % (acks.sequence, acks.acked, end)


def main():
    port, cafile, steps = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.load_verify_locations(cafile)
    context.check_hostname = False
    if steps and steps[0] == "--tls11":
        steps = steps[1:]
        context.minimum_version = ssl.TLSVersion.TLSv1
        context.maximum_version = ssl.TLSVersion.TLSv1_1
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if steps and steps[0].startswith("--rcvbuf="):
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, int(steps[0].partition("=")[2]))
        steps = steps[1:]
    if steps and steps[0].startswith("--source="):
        raw.bind((steps[0].partition("=")[2], 0))
        steps = steps[1:]
    timeout = 10
    if steps and steps[0].startswith("--timeout="):
        timeout = int(steps[0].partition("=")[2])
        steps = steps[1:]
    delay = 0
    if steps and steps[0].startswith("--handshake-delay="):
        delay = int(steps[0].partition("=")[2]) / 1000
        steps = steps[1:]
    raw.settimeout(timeout)
    raw.connect(("127.0.0.1", port))
    time.sleep(delay)
    try:
        conn = context.wrap_socket(raw)
    except (ssl.SSLError, OSError) as error:
        print("handshake-failed", error, flush=True)
        return 0
    conn.settimeout(10)
    print("connected", conn.version(), flush=True)
    for step in steps:
        kind, _, arg = step.partition(":")
        if kind == "send":
            conn.sendall(bytes.fromhex(arg))
        elif kind == "recv":
            want, got = int(arg), b""
            end = time.monotonic() + 10
            while len(got) < want and time.monotonic() < end:
                try:
                    piece = conn.recv(want - len(got))
                except (socket.timeout, ssl.SSLError, OSError):
                    break
                if not piece:
                    break
                got += piece
            print("recv", got.hex(), flush=True)
        elif kind == "eof":
            end, closed = time.monotonic() + 10, False
            while time.monotonic() < end and not closed:
                try:
                    closed = conn.recv(4096) == b""
                except (socket.timeout, ssl.SSLError, OSError):
                    closed = True
            print("eof" if closed else "open", flush=True)
        elif kind == "sleep":
            time.sleep(int(arg) / 1000)
        elif kind == "waitfile":
            end = time.monotonic() + 30
            while not os.path.exists(arg) and time.monotonic() < end:
                time.sleep(0.02)
        elif kind == "close":
            conn.close()
        elif kind == "acks":
            print("acked", read_acks(conn, int(arg)), flush=True)
        elif kind == "frames":
            count, data, pause = (arg.split(":") + ["0"])[:3]
            data, pause = bytes.fromhex(data), int(pause) / 1000
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn.settimeout(60)
            try:
                for _ in range(int(count)):
                    conn.sendall(data)
                    if pause:
                        time.sleep(pause)
            except (ConnectionError, ssl.SSLError):
                pass  # closed by the peer: what it sent before the close is still read
            conn.settimeout(10)
        elif kind == "ackstream":
            conn.settimeout(60)
            print(read_ack_stream(conn, int(arg)), flush=True)
            conn.settimeout(10)
        elif kind in ("cork", "uncork"):
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1 if kind == "cork" else 0)
    return 0


if __name__ == "__main__":
    sys.exit(main())
