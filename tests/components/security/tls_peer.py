#!/usr/bin/python3
"""TLS client peers for the TLS daemon tests, on Python's ssl module (OpenSSL), never on the layer under test.

Usage: tls_peer.py MODE PORT [ARG...]; prints what it saw on stdout, one line per fact. Modes:
  echo TEXT            TLS 1.2: send TEXT, read as many bytes back, print them
  tls11                a client limited to TLS 1.0/1.1: "refused <reason>" or "connected"
  split TEXT           the ClientHello in two TCP segments 0.4 s apart, then as echo
  resume TEXT          a full handshake, then a resumed one whose Finished and TEXT leave in one segment
  noread N FILE        small receive buffer; send "go\\r\\n", wait until FILE exists, then read N bytes and check
                       the pattern (byte i is i % 251)
  read N               as noread, with the system's receive buffer and at once
  flood N FILE         send N pattern bytes in lines of 100 ("%07d" + filler + "\\r\\n"), then FILE's existence ends
                       the wait for the echo of "end\\r\\n"
  garbage              clear text instead of a ClientHello; read until the daemon closes
  closehs              the first 20 bytes of a ClientHello, then close
  pause SECONDS        TLS 1.2: reads the server's first flight, prints "paused", holds its answer for SECONDS,
                       then ends the handshake and prints the first line it reads ("read TEXT")
  flip                 handshake, then one record with a flipped byte; read until the daemon closes
  cert CERT KEY        (CERT empty: none) handshake, send "hi\\r\\n" and read; print the outcome
  closenotify          handshake, send "bye\\r\\n", report whether the daemon's close carried a close_notify
  pipelined TEXT...    after the handshake each TEXT sealed as a record of its own, all of them sent in one
                       write; then reads until the daemon closes
  hold TEXT FILE       as echo, then waits for FILE and sends TEXT again ("echo ..." twice)
  starttls TEXT        clear text "STARTTLS\\r\\n", waits for "GO\\r\\n", then TLS: TEXT echoed, then "bye\\r\\n"
                       and whether the daemon's close carried a close_notify
  records LINES        LINES lines of assorted lengths ("%07d" + filler + "\r\n") sealed in records of assorted
                       sizes (1 byte to 16384); the first part of the stream leaves in pieces cut at odd
                       offsets (inside headers and bodies) 20 ms apart, the rest with the close_notify behind
                       it in one write much larger than a read; then half-closes and waits for the daemon's close
  drive TEXT EXPECT CMD...  runs CMD (PORT unused), writes TEXT to its input and prints its output once EXPECT
                       appeared in it (at most 20 s)
  relay DELAY TEXT EXPECT CMD...  as drive, with CMD connecting to "127.0.0.1:RELAY", a relay to PORT that
                       holds each piece the client sends with a ChangeCipherSpec record in it (its last flight of
                       a handshake) for DELAY seconds; everything else goes through at once
"""
import os
import socket
import ssl
import sys
import time


def context(maximum=ssl.TLSVersion.TLSv1_2, cert=None, key=None):
    c = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    c.check_hostname = False
    c.verify_mode = ssl.CERT_NONE
    c.set_ciphers("DEFAULT:@SECLEVEL=1")
    c.maximum_version = maximum
    if cert:
        c.load_cert_chain(cert, key)
    return c


def connect(port, rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(20)
    s.connect(("127.0.0.1", port))
    return s


def read_exactly(t, n):
    out = bytearray()  # one record per recv: many small ones must not cost a copy of all before each
    while len(out) < n:
        piece = t.recv(n - len(out))
        if not piece:
            break
        out += piece
    return bytes(out)


def read_until_closed(t):
    try:
        while t.recv(4096):
            pass
        return "closed"
    except (ssl.SSLError, OSError) as e:
        return "closed " + type(e).__name__


def pump_bio(sock, obj, incoming, outgoing, step):
    """Runs step() on a MemoryBIO object until it stops wanting to read; sends what it writes."""
    while True:
        try:
            result = step()
            data = outgoing.read()
            if data:
                sock.sendall(data)
            return result
        except ssl.SSLWantReadError:
            data = outgoing.read()
            if data:
                sock.sendall(data)
            piece = sock.recv(65536)
            if not piece:
                raise ConnectionError("closed")
            incoming.write(piece)


def mode_echo(port, text, maximum=ssl.TLSVersion.TLSv1_2):
    with connect(port) as s, context(maximum).wrap_socket(s) as t:
        print("version", t.version())
        t.sendall(text.encode())
        print("echo", read_exactly(t, len(text)).decode(errors="replace").replace("\r\n", "|"))


def mode_tls11(port):
    c = context(ssl.TLSVersion.TLSv1_1)
    c.minimum_version = ssl.TLSVersion.TLSv1
    c.set_ciphers("ALL:@SECLEVEL=0")
    try:
        with connect(port) as s, c.wrap_socket(s) as t:
            print("connected", t.version())
    except (ssl.SSLError, OSError) as e:
        print("refused", e)


def bio_client(ctx, session=None):
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    return ctx.wrap_bio(incoming, outgoing, session=session), incoming, outgoing


def mode_split(port, text):
    obj, incoming, outgoing = bio_client(context())
    with connect(port) as s:
        try:
            obj.do_handshake()
        except ssl.SSLWantReadError:
            pass
        hello = outgoing.read()
        s.sendall(hello[:len(hello) // 2])
        time.sleep(0.4)
        s.sendall(hello[len(hello) // 2:])
        print("hello", len(hello))
        pump_bio(s, obj, incoming, outgoing, obj.do_handshake)
        obj.write(text.encode())
        s.sendall(outgoing.read())
        echo = b""
        while len(echo) < len(text):
            echo += pump_bio(s, obj, incoming, outgoing, lambda: obj.read(65536))
        print("echo", echo.decode().replace("\r\n", "|"))


def mode_resume(port, text):
    ctx = context()
    obj, incoming, outgoing = bio_client(ctx)
    with connect(port) as s:
        pump_bio(s, obj, incoming, outgoing, obj.do_handshake)
        obj.write(b"first\r\n")
        s.sendall(outgoing.read())
        pump_bio(s, obj, incoming, outgoing, lambda: obj.read(65536))
        session = obj.session
    obj, incoming, outgoing = bio_client(ctx, session)
    with connect(port) as s:
        # Everything the client writes after its Finished stays in the BIO until both leave together.
        while True:
            try:
                obj.do_handshake()
                break
            except ssl.SSLWantReadError:
                data = outgoing.read()
                if data:
                    s.sendall(data)
                piece = s.recv(65536)
                if not piece:
                    raise ConnectionError("closed")
                incoming.write(piece)
        obj.write(text.encode())
        last = outgoing.read()
        s.sendall(last)
        print("reused", obj.session_reused, "segment", len(last))
        echo = b""
        while len(echo) < len(text):
            echo += pump_bio(s, obj, incoming, outgoing, lambda: obj.read(65536))
        print("echo", echo.decode().replace("\r\n", "|"))


def pattern(n):
    return bytes(i % 251 for i in range(n))


def mode_noread(port, n, flag, rcvbuf=4096):
    with connect(port, rcvbuf) as s, context().wrap_socket(s) as t:
        t.sendall(b"go\r\n")
        deadline = time.time() + 30
        while flag and not os.path.exists(flag) and time.time() < deadline:
            time.sleep(0.02)
        data = read_exactly(t, n)
        print("got", len(data), "ok" if data == pattern(n) else "mismatch")


def mode_flood(port, n, flag):
    lines = b"".join(b"%07d" % i + b"x" * 91 + b"\r\n" for i in range(n // 100))
    with connect(port) as s, context().wrap_socket(s) as t:
        t.settimeout(60)
        t.sendall(lines)
        print("sent", len(lines))
        sys.stdout.flush()
        deadline = time.time() + 30
        while not os.path.exists(flag) and time.time() < deadline:
            time.sleep(0.02)
        t.sendall(b"end\r\n")
        print("echo", read_exactly(t, 5).decode().strip())


def mode_garbage(port):
    with connect(port) as s:
        s.sendall(b"GET / HTTP/1.0\r\nHost: x\r\n\r\n")
        print(read_until_closed(s))


def mode_closehs(port):
    obj, incoming, outgoing = bio_client(context())
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    with connect(port) as s:
        s.sendall(outgoing.read()[:20])
        time.sleep(0.3)
    print("closed")


def mode_pause(port, seconds):
    obj, incoming, outgoing = bio_client(context())
    with connect(port) as s:
        try:
            obj.do_handshake()
        except ssl.SSLWantReadError:
            pass
        s.sendall(outgoing.read())
        answer = b""
        while not answer:  # the server's first flight, whole, gives the client's answer
            piece = s.recv(65536)
            if not piece:
                print("closed")
                return
            incoming.write(piece)
            try:
                obj.do_handshake()
            except ssl.SSLWantReadError:
                pass
            answer = outgoing.read()
        print("paused")
        sys.stdout.flush()
        time.sleep(seconds)
        s.sendall(answer)
        pump_bio(s, obj, incoming, outgoing, obj.do_handshake)
        line = b""
        while not line.endswith(b"\n"):
            line += pump_bio(s, obj, incoming, outgoing, lambda: obj.read(65536))
        print("read", line.decode(errors="replace").strip())


def mode_flip(port):
    obj, incoming, outgoing = bio_client(context())
    with connect(port) as s:
        pump_bio(s, obj, incoming, outgoing, obj.do_handshake)
        obj.write(b"hello, this record is altered\r\n")
        record = bytearray(outgoing.read())
        record[len(record) // 2] ^= 0x40
        s.sendall(bytes(record))
        print(read_until_closed(s))


def mode_cert(port, cert, key):
    c = context(cert=cert or None, key=key or None)
    try:
        with connect(port) as s, c.wrap_socket(s) as t:
            t.sendall(b"hi\r\n")
            data = t.recv(100)
            print("read", data.decode(errors="replace").strip() if data else "closed")
    except (ssl.SSLError, OSError) as e:
        print("failed", type(e).__name__)


def mode_closenotify(port):
    with connect(port) as s:
        t = context().wrap_socket(s, suppress_ragged_eofs=False)
        t.sendall(b"bye\r\n")
        try:
            data = t.recv(100)
            print("close_notify" if data == b"" else "data " + data.decode())
        except ssl.SSLEOFError:
            print("no close_notify")
        except OSError as e:
            print("error", type(e).__name__)


def record_lines(n):
    return b"".join(b"%07d" % i + b"y" * (i * 37 % 200) + b"\r\n" for i in range(n))


def mode_records(port, n):
    text = record_lines(n)
    obj, incoming, outgoing = bio_client(context())
    with connect(port) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        pump_bio(s, obj, incoming, outgoing, obj.do_handshake)
        stream, at, sizes = b"", 0, [1, 16384, 5, 16383, 100, 7000, 16384, 2, 300, 16384, 16384, 16384]
        for i in range(len(text)):
            if at >= len(text):
                break
            size = sizes[i % len(sizes)]
            obj.write(text[at:at + size])
            stream += outgoing.read()
            at += size
        try:
            obj.unwrap()
        except ssl.SSLWantReadError:
            pass
        close_notify = outgoing.read()
        cut, cuts, i = 0, [1, 4, 5, 6, 1021, 16389, 3, 9999, 2, 5], 0
        while cut < len(stream) * 2 // 5:
            piece = stream[cut:cut + cuts[i % len(cuts)]]
            s.sendall(piece)
            cut += len(piece)
            i += 1
            time.sleep(0.02)
        s.sendall(stream[cut:] + close_notify)
        print("sent", len(text), "in", len(stream), "bytes")
        sys.stdout.flush()
        s.shutdown(socket.SHUT_WR)
        print(read_until_closed(s))


def mode_pipelined(port, texts):
    obj, incoming, outgoing = bio_client(context())
    with connect(port) as s:
        pump_bio(s, obj, incoming, outgoing, obj.do_handshake)
        for text in texts:
            obj.write(text.encode())
        s.sendall(outgoing.read())
        print("sent", len(texts), "records")
        sys.stdout.flush()
        print(read_until_closed(s))


def mode_hold(port, text, flag):
    with connect(port) as s, context().wrap_socket(s) as t:
        t.sendall(text.encode())
        print("echo", read_exactly(t, len(text)).decode().replace("\r\n", "|"))
        sys.stdout.flush()
        deadline = time.time() + 30
        while not os.path.exists(flag) and time.time() < deadline:
            time.sleep(0.02)
        t.sendall(text.encode())
        print("echo", read_exactly(t, len(text)).decode().replace("\r\n", "|"))


def mode_starttls(port, text):
    with connect(port) as s:
        s.sendall(b"STARTTLS\r\n")
        print("plain", read_exactly(s, 4).decode().strip())
        t = context().wrap_socket(s, suppress_ragged_eofs=False)
        t.sendall(text.encode())
        print("echo", read_exactly(t, len(text)).decode().replace("\r\n", "|"))
        t.sendall(b"bye\r\n")
        try:
            data = t.recv(100)
            print("close_notify" if data == b"" else "data " + data.decode())
        except ssl.SSLEOFError:
            print("no close_notify")
        except OSError as e:
            print("error", type(e).__name__)


def mode_drive(text, expect, command):
    import select
    import subprocess
    p = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    # The first line goes once the client has said something (it has connected; on a busy machine that takes
    # longer than any fixed pause), so that lines meant as commands arrive one read at a time.
    output = b""
    deadline = time.time() + 10
    while not output and time.time() < deadline:
        ready, _, _ = select.select([p.stdout], [], [], 0.1)
        if ready:
            output += os.read(p.stdout.fileno(), 65536)
    time.sleep(0.5)
    for line in text.encode().split(b"\n")[:-1]:
        try:
            p.stdin.write(line + b"\n")
            p.stdin.flush()
        except BrokenPipeError:
            break
        time.sleep(0.3)
    deadline = time.time() + 20
    while expect.encode() not in output and time.time() < deadline:
        ready, _, _ = select.select([p.stdout], [], [], 0.1)
        if ready:
            piece = os.read(p.stdout.fileno(), 65536)
            if not piece:
                break
            output += piece
    try:
        p.stdin.close()
    except BrokenPipeError:
        pass
    try:
        output += p.stdout.read() if p.poll() is not None else b""
        p.wait(5)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    print(output.decode(errors="replace"))


def mode_relay(port, delay, text, expect, command):
    import threading
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    relay = "127.0.0.1:%d" % listener.getsockname()[1]

    def forward(source, target, pause):
        header, rest = b"", 0  # the record stream: a header being read, or the bytes left of a record body
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                held, at = False, 0
                while at < len(data):
                    if rest:
                        step = min(rest, len(data) - at)
                        rest, at = rest - step, at + step
                        continue
                    step = min(5 - len(header), len(data) - at)
                    header, at = header + data[at:at + step], at + step
                    if len(header) == 5:
                        held |= header[0] == 0x14
                        header, rest = b"", int.from_bytes(header[3:5], "big")
                if held:
                    time.sleep(pause)
                target.sendall(data)
            target.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def serve():
        client, _ = listener.accept()
        server = socket.create_connection(("127.0.0.1", port))
        threading.Thread(target=forward, args=(client, server, delay), daemon=True).start()
        forward(server, client, 0)

    threading.Thread(target=serve, daemon=True).start()
    mode_drive(text, expect, [arg.replace("127.0.0.1:RELAY", relay) for arg in command])


def main():
    mode, port, args = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    if mode == "echo":
        mode_echo(port, args[0])
    elif mode == "tls11":
        mode_tls11(port)
    elif mode == "split":
        mode_split(port, args[0])
    elif mode == "resume":
        mode_resume(port, args[0])
    elif mode == "noread":
        mode_noread(port, int(args[0]), args[1])
    elif mode == "read":
        mode_noread(port, int(args[0]), None, None)
    elif mode == "flood":
        mode_flood(port, int(args[0]), args[1])
    elif mode == "garbage":
        mode_garbage(port)
    elif mode == "closehs":
        mode_closehs(port)
    elif mode == "pause":
        mode_pause(port, float(args[0]))
    elif mode == "flip":
        mode_flip(port)
    elif mode == "cert":
        mode_cert(port, args[0], args[1])
    elif mode == "closenotify":
        mode_closenotify(port)
    elif mode == "records":
        mode_records(port, int(args[0]))
    elif mode == "pipelined":
        mode_pipelined(port, args)
    elif mode == "hold":
        mode_hold(port, args[0], args[1])
    elif mode == "starttls":
        mode_starttls(port, args[0])
    elif mode == "drive":
        mode_drive(args[0], args[1], args[2:])
    elif mode == "relay":
        mode_relay(port, float(args[0]), args[1], args[2], args[3:])
    sys.stdout.flush()


if __name__ == "__main__":
    main()
