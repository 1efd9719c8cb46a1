#!/usr/bin/env python3
"""An independent sender for bench/listener_e2e.sh --check: sends the streams a feeder wrote with --dump DIR
(stream-N.bin, and auth-N.txt for the collector's TLS listener) over one connection each, each from a process
of its own, on Python's socket and ssl modules, sharing no code with the feeders but the bytes. With --acks it
reads and checks the collector's acknowledgements ("<sequence>:<length>" lines, the sequence rising by 1 from
1, the lengths adding up to the bytes sent) until all is acknowledged. It prints what the feeders print, so the
script times it the same way: "start <seconds since 1970>", "cpu <seconds>" (the CPU time of its senders over
the sending) and "wire <application bytes> <TCP bytes acknowledged> <TCP bytes received>". Exits 1 on any
error.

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


class UsageParser(argparse.ArgumentParser):
    def error(self, message):
        # A mistaken argument gets the whole usage, as --help prints it, before what was wrong.
        self.print_help(sys.stderr)
        self.exit(2, "%s: error: %s\n" % (self.prog, message))


def main():
    parser = UsageParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tls", metavar="CERT")
    parser.add_argument("--acks", action="store_true")
    parser.add_argument("endpoint")
    parser.add_argument("dir")
    args = parser.parse_args()
    host, _, port = args.endpoint.rpartition(":")
    if host != "127.0.0.1":
        parser.error("HOST must be 127.0.0.1")
    paths = []
    while os.path.exists(os.path.join(args.dir, "stream-%d.bin" % (len(paths) + 1))):
        n = len(paths) + 1
        auth_path = os.path.join(args.dir, "auth-%d.txt" % n)
        paths.append((os.path.join(args.dir, "stream-%d.bin" % n),
                      auth_path if args.acks and os.path.exists(auth_path) else None))
    if not paths:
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
    # One process per connection, as the feeders run a thread per connection: threads of one interpreter take
    # turns at its lock, which at sixteen connections held the sending back. Each child reads its stream into
    # memory of its own (streams read before a fork and shared copy-on-write made the sending cost many times
    # the CPU on a virtual machine) and connects; the children start sending together when the parent, once
    # all are ready, starts the clock and closes the go pipe.
    go_read, go_write = os.pipe()
    children = []
    for stream_path, auth_path in paths:
        result_read, result_write = os.pipe()
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                os.close(go_write)
                os.close(result_read)
                for _, other in children:
                    other.close()
                code = run_child(stream_path, auth_path, int(port), context, pinned, args.acks, go_read,
                                 result_write)
            finally:
                os._exit(code)  # never back into the parent's code
        os.close(result_write)
        children.append((pid, os.fdopen(result_read, "r")))
    os.close(go_read)
    answers = [f.readline().strip() for _, f in children]
    ready = [answer == "ready" for answer in answers]
    if all(ready):
        print("start %.6f" % time.time(), flush=True)
    else:
        os.write(go_write, b"s" * len(children))  # a byte each: do not send, the run has failed
    os.close(go_write)
    cpu = 0.0
    sent = acked = received = 0
    failed = False
    for i, (pid, f) in enumerate(children):
        result = (f.read().strip() if ready[i] else answers[i]).split(" ", 1)
        f.close()
        _, status = os.waitpid(pid, 0)
        if not ready[i] or result[0] != "ok" or status != 0:
            print("independent_sender: connection %d: %s" % (i + 1, result[-1] or "no answer"), file=sys.stderr)
            failed = True
            continue
        figures = result[1].split()
        cpu += float(figures[0])
        sent += int(figures[1])
        acked += int(figures[2])
        received += int(figures[3])
    if failed or not all(ready):
        return 1
    print("cpu %.3f" % cpu, flush=True)
    print("wire %d %d %d" % (sent, acked, received))
    return 0


def run_child(stream_path, auth_path, port, context, pinned, acks, go_read, result_write):
    """One connection: reads its stream, connects, answers "ready" and waits for the go; sends and closes.
    Then answers "ok CPU SENT ACKED RECEIVED" (its CPU seconds over the sending, the application bytes, the TCP
    bytes the peer acknowledged and those received) or "error TEXT"."""
    out = os.fdopen(result_write, "w")
    try:
        with open(stream_path, "rb") as f:
            data = f.read()
        # Read every page once here, before the clock: on some virtual machines the first read from user
        # space of a page the kernel wrote (and the other way round) costs many times the copy.
        data.count(b"\n")
        auth = None
        if auth_path is not None:
            with open(auth_path, "rb") as f:
                auth = f.read()
        sock = connect(port, context, pinned, auth if context is not None else None)
        before = wire_bytes(sock)
        out.write("ready\n")
        out.flush()
        # The end of the file (the parent closed the pipe) starts the sending; a byte calls it off.
        if os.read(go_read, 1):
            raise RuntimeError("not sent: another connection failed")
        cpu0 = sum(os.times()[:2])
        send(sock, data, Acks() if acks else None)
        cpu = sum(os.times()[:2]) - cpu0
        plain = close(sock, 2 if acks else 600)
        after = wire_bytes(plain)
        plain.close()
        out.write("ok %.6f %d %d %d\n" % (cpu, len(data), after[0] - before[0], after[1] - before[1]))
        code = 0
    except (OSError, ssl.SSLError, RuntimeError) as e:
        out.write("error %s\n" % e)
        code = 1
    out.close()
    return code


if __name__ == "__main__":
    sys.exit(main())
