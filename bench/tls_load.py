#!/usr/bin/env python3
"""TLS peers for the idle-connection and admission benchmarks, on Python's ssl module only.

usage:
  tls_load.py hold PORT CERT AUTHDIR N READYFILE [--max-version=TLSv1_2]
      opens N TLS connections to 127.0.0.1:PORT (trusting CERT only, no host name check); each presents the
      authentication line AUTHDIR/auth-I.txt (I from 1) and waits for "AUTH_SUCCESS\\n" (without AUTHDIR, "-",
      a line of its own that the reference server answers the same way). Writes "held N" to READYFILE
      once all stand, then holds them without reading until its standard input closes.
  tls_load.py admit PORT CERT AUTHDIR REPS [--bare | --echo] [--max-version=TLSv1_2]
      REPS admissions one after the other on fresh connections, printing the median and mean seconds: a
      handshake, the authentication line AUTHDIR/auth-1.txt, its answer, the first frame AUTHDIR/stream-1.bin
      and its acknowledgement (its first line); with --bare only the handshake (and the close); with --echo,
      against a server that answers each line with as many bytes (`openssl s_server -rev`), the handshake and
      the same two round trips: a line as long as the authentication line and one as long as the frame, each
      read back whole (the floor of an admission: what the exchange costs with no work behind it).
  tls_load.py server PORT CERT KEY READYFILE
      the reference server: accepts TLS connections (non-blocking, one thread), answers each first line with
      "AUTH_SUCCESS\\n" and keeps the connection idle; writes "listening" to READYFILE.
"""
import os
import selectors
import socket
import ssl
import statistics
import sys
import time

AUTH_SUCCESS = b"AUTH_SUCCESS\n"


def client_context(cert, max_version=None):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.load_verify_locations(cert)
    context.check_hostname = False
    if max_version:
        context.maximum_version = getattr(ssl.TLSVersion, max_version)
    return context


def read_exactly(conn, n):
    got = b""
    while len(got) < n:
        piece = conn.recv(n - len(got))
        if not piece:
            break
        got += piece
    return got


def read_line(conn):
    got = b""
    while not got.endswith(b"\n"):
        piece = conn.recv(1)
        if not piece:
            break
        got += piece
    return got


def auth_line(authdir, i):
    if authdir == "-":
        return b"reference-agent-%d\n" % i
    with open(os.path.join(authdir, "auth-%d.txt" % i), "rb") as f:
        return f.read()


def hold(port, cert, authdir, n, readyfile, max_version):
    context = client_context(cert, max_version)
    held = []
    for i in range(1, n + 1):
        raw = socket.create_connection(("127.0.0.1", port), timeout=30)
        conn = context.wrap_socket(raw)
        conn.sendall(auth_line(authdir, i))
        answer = read_exactly(conn, len(AUTH_SUCCESS))
        if answer != AUTH_SUCCESS:
            print("connection %d: the authentication line was not accepted (%r)" % (i, answer), file=sys.stderr)
            return 1
        held.append(conn)
    with open(readyfile + ".tmp", "w") as f:
        f.write("held %d\n" % len(held))
    os.rename(readyfile + ".tmp", readyfile)
    sys.stdin.read()
    for conn in held:
        conn.close()
    return 0


def admit(port, cert, authdir, reps, bare, echo, max_version):
    context = client_context(cert, max_version)
    auth = None if bare else auth_line(authdir, 1)
    frame = None
    if not bare:
        with open(os.path.join(authdir, "stream-1.bin"), "rb") as f:
            frame = f.read()
    if echo:
        # Text lines of the same lengths: the echo server answers lines, the frame is binary.
        auth, frame = b"a" * (len(auth) - 1) + b"\n", b"f" * (len(frame) - 1) + b"\n"
    times = []
    version = cipher = ""
    for _ in range(reps):
        begin = time.perf_counter()
        raw = socket.create_connection(("127.0.0.1", port), timeout=30)
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn = context.wrap_socket(raw)
        if echo:
            for line in (auth, frame):
                conn.sendall(line)
                if len(read_exactly(conn, len(line))) != len(line):
                    print("the echo server did not answer the line whole", file=sys.stderr)
                    return 1
        elif not bare:
            conn.sendall(auth)
            answer = read_exactly(conn, len(AUTH_SUCCESS))
            if answer != AUTH_SUCCESS:
                print("the authentication line was not accepted (%r)" % answer, file=sys.stderr)
                return 1
            conn.sendall(frame)
            ack = read_line(conn)
            if not ack.startswith(b"1:"):
                print("no acknowledgement of the first frame (%r)" % ack, file=sys.stderr)
                return 1
        times.append(time.perf_counter() - begin)
        version, cipher = conn.version(), conn.cipher()[0]
        conn.close()
    print("median %.6f mean %.6f reps %d %s %s" % (statistics.median(times), statistics.mean(times), reps, version,
                                                   cipher))
    return 0


def serve(port, cert, key, readyfile):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1024)
    listener.setblocking(False)
    selector = selectors.DefaultSelector()
    selector.register(listener, selectors.EVENT_READ, None)
    with open(readyfile, "w") as f:
        f.write("listening\n")
    # Per connection: [ssl socket, handshake done, bytes of the first line so far, answered].
    while True:
        for key_, _ in selector.select():
            if key_.data is None:
                try:
                    raw, _ = listener.accept()
                except BlockingIOError:
                    continue
                raw.setblocking(False)
                conn = context.wrap_socket(raw, server_side=True, do_handshake_on_connect=False)
                selector.register(conn, selectors.EVENT_READ, [conn, False, b"", False])
                continue
            state = key_.data
            conn = state[0]
            try:
                if not state[1]:
                    conn.do_handshake()
                    state[1] = True
                piece = conn.recv(4096)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                continue
            except (ssl.SSLError, OSError):
                piece = b""
            if not piece:
                selector.unregister(conn)
                conn.close()
                continue
            if not state[3]:
                state[2] += piece
                if b"\n" in state[2]:
                    state[2] = b""
                    state[3] = True
                    conn.setblocking(True)
                    conn.sendall(AUTH_SUCCESS)
                    conn.setblocking(False)


def main():
    command, args = sys.argv[1], sys.argv[2:]
    versions = [a.partition("=")[2] for a in args if a.startswith("--max-version=")]
    max_version = versions[0] if versions else None
    if command == "hold":
        return hold(int(args[0]), args[1], args[2], int(args[3]), args[4], max_version)
    if command == "admit":
        return admit(int(args[0]), args[1], args[2], int(args[3]), "--bare" in args, "--echo" in args,
                     max_version)
    if command == "server":
        return serve(int(args[0]), args[1], args[2], args[3])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
