#!/usr/bin/env python3
"""An independent sender for bench/listener_e2e.sh --check: sends the streams a feeder wrote with --dump DIR
(stream-N.bin, and auth-N.txt for the collector's TLS listener) over one connection each, on Python's socket
and ssl modules, sharing no code with the feeders but the bytes. With --acks it reads and checks the
collector's acknowledgements ("<sequence>:<length>" lines, the sequence rising by 1 from 1, the lengths adding
up to the bytes sent) until all is acknowledged. It prints what the feeders print, so the script times it the
same way: "start <seconds since 1970>", "cpu <seconds>" (its CPU time over the sending) and "wire <application
bytes> <TCP bytes acknowledged> <TCP bytes received>". Exits 1 on any error.

usage: independent_sender.py [--tls CERT] [--acks] HOST:PORT DIR
"""

import argparse
import os
import re
import select
import socket
import ssl
import struct
import sys
import threading
import time

CHUNK = 256 * 1024  # bytes offered per write; the kernel or OpenSSL takes what fits
ACK = re.compile(rb"(\d+):(\d+)")
# struct tcp_info (linux/tcp.h): tcpi_bytes_acked at 120, tcpi_bytes_received at 128.
TCP_INFO_SIZE, BYTES_ACKED_AT = 232, 120


def wire_bytes(sock):
    info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, TCP_INFO_SIZE)
    if len(info) < BYTES_ACKED_AT + 16:
        return 0, 0
    return struct.unpack_from("=QQ", info, BYTES_ACKED_AT)


class Acks:
    """Checks the acknowledgements of one connection."""

    def __init__(self):
        self.partial = b""
        self.count = 0
        self.acknowledged = 0

    def feed(self, data):
        lines = (self.partial + data).split(b"\n")
        self.partial = lines.pop()
        if len(self.partial) > 64:
            raise RuntimeError("reply line too long")
        for line in lines:
            m = ACK.fullmatch(line)
            if not m:
                raise RuntimeError("unexpected reply %r" % line)
            sequence, length = int(m.group(1)), int(m.group(2))
            if sequence != self.count + 1 or length <= 0:
                raise RuntimeError("acknowledgement %d:%d after %d" % (sequence, length, self.count))
            self.count += 1
            self.acknowledged += length


def connect(port, context, pinned, auth):
    sock = socket.create_connection(("127.0.0.1", port))
    if context is None:
        return sock
    sock = context.wrap_socket(sock)
    if sock.getpeercert(binary_form=True) != pinned:
        raise RuntimeError("the server's certificate is not the one given with --tls")
    if auth is not None:
        sock.sendall(auth)
        answer = b""
        while len(answer) < len(b"AUTH_SUCCESS\n"):
            got = sock.recv(len(b"AUTH_SUCCESS\n") - len(answer))
            if not got:
                break
            answer += got
        if answer != b"AUTH_SUCCESS\n":
            raise RuntimeError("the authentication line was not accepted (answer %r)" % answer)
    return sock


def send(sock, data, acks):
    """Sends all of data from memory; with acks, reads them between writes until all is acknowledged."""
    sock.setblocking(False)
    view = memoryview(data)
    sent = 0
    poller = select.poll()
    poller.register(sock, select.POLLOUT)
    last_progress = time.monotonic()
    while True:
        while sent < len(data):
            try:
                # Over TLS a write that would block must be retried with the same bytes.
                sent += sock.send(view[sent:sent + CHUNK])
                last_progress = time.monotonic()
            except (BlockingIOError, ssl.SSLWantWriteError, ssl.SSLWantReadError):
                break
        while acks is not None:
            try:
                got = sock.recv(65536)
            except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
                break
            if not got:
                raise RuntimeError("the receiver closed the connection")
            acks.feed(got)
            last_progress = time.monotonic()
        if sent == len(data) and (acks is None or acks.acknowledged >= sent):
            break
        if time.monotonic() - last_progress > 300:
            raise RuntimeError("no progress for 300 s")
        poller.modify(sock, select.POLLOUT if sent < len(data) else select.POLLIN)
        poller.poll(100)
    if acks is not None and (acks.partial or acks.acknowledged != sent):
        raise RuntimeError("%d bytes acknowledged of %d sent" % (acks.acknowledged, sent))


def close(sock, timeout):
    """Ends the connection without losing what was sent: close_notify (waiting at most 2 s for the peer's), the
    write side shut, then reads until the peer closes. Returns the bare socket, to be closed."""
    if isinstance(sock, ssl.SSLSocket):
        sock.setblocking(True)
        sock.settimeout(2)
        try:
            sock.unwrap()
        except (OSError, ssl.SSLError):
            pass
    raw = socket.socket(fileno=os.dup(sock.fileno()))
    sock.close()
    raw.settimeout(timeout)
    try:
        raw.shutdown(socket.SHUT_WR)
        while raw.recv(65536):
            pass
    except OSError:
        pass
    return raw


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tls", metavar="CERT")
    parser.add_argument("--acks", action="store_true")
    parser.add_argument("endpoint")
    parser.add_argument("dir")
    args = parser.parse_args()
    host, _, port = args.endpoint.rpartition(":")
    if host != "127.0.0.1":
        parser.error("HOST must be 127.0.0.1")
    streams = []
    n = 1
    while os.path.exists(os.path.join(args.dir, "stream-%d.bin" % n)):
        with open(os.path.join(args.dir, "stream-%d.bin" % n), "rb") as f:
            data = f.read()
        # Read every page once here, before the clock: on some virtual machines the first read from user
        # space of a page the kernel wrote (and the other way round) costs many times the copy.
        data.count(b"\n")
        auth_path = os.path.join(args.dir, "auth-%d.txt" % n)
        auth = None
        if args.acks and os.path.exists(auth_path):
            with open(auth_path, "rb") as f:
                auth = f.read()
        streams.append((data, auth))
        n += 1
    if not streams:
        parser.error("%s holds no stream-1.bin" % args.dir)
    context = pinned = None
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE  # pinned below: the certificate must equal CERT
        with open(args.tls, "rb") as f:
            pem = f.read()
        pinned = ssl.PEM_cert_to_DER_cert(pem.decode()) if b"-----BEGIN" in pem else pem
    socks = [connect(int(port), context, pinned, auth if args.tls else None) for _, auth in streams]
    before = [wire_bytes(s) for s in socks]
    errors = [None] * len(socks)

    def run(i):
        try:
            send(socks[i], streams[i][0], Acks() if args.acks else None)
        except (OSError, ssl.SSLError, RuntimeError) as e:
            errors[i] = str(e)

    print("start %.6f" % time.time(), flush=True)
    cpu0 = sum(os.times()[:2])
    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(socks))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    cpu = sum(os.times()[:2]) - cpu0
    for i, e in enumerate(errors):
        if e:
            print("independent_sender: connection %d: %s" % (i + 1, e), file=sys.stderr)
            return 1
    print("cpu %.3f" % cpu, flush=True)
    acked = received = 0
    for i, s in enumerate(socks):
        plain = close(s, 2 if args.acks else 600)
        after = wire_bytes(plain)
        acked += after[0] - before[i][0]
        received += after[1] - before[i][1]
        plain.close()
    print("wire %d %d %d" % (sum(len(d) for d, _ in streams), acked, received))
    return 0


if __name__ == "__main__":
    sys.exit(main())
