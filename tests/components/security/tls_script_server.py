#!/usr/bin/python3
"""A scripted TLS server for the TLS client tests, on Python's ssl module (memory BIOs where the script
needs the bytes themselves). It serves connections one after the other on a loopback port that it writes to
FOLDER/port once it listens. SIGTERM stops it.

Scenarios (--scenario):
  echo        TLS from the first byte; every line read is answered with "echo: <line>"; the server name the
              client sent goes to FOLDER/sni ("none" when it sent none)
  notify      after the handshake "secure line" goes out, then close_notify; once the client answered with
              its own the connection goes on in clear text: "clear line" goes out, the line read back goes
              to FOLDER/clear
  notifytail  as notify, but "injected clear" is sent in the same write as the close_notify, behind it
  hsclose     the ClientHello is read and the connection closed
  garbage     the ClientHello is answered with clear text instead of a record
  huge        the ClientHello is answered with a handshake record header announcing 65535 bytes, then closed
  cut         the server's first flight is sent cut short: connection n (from 0) gets its first n * STEP bytes
              (--step), then the close; FOLDER/flight holds the whole flight's length
  corrupt     after the handshake, one application record with its last byte changed
  corruptfirst  as corrupt, but the record goes in the same write as the end of the server's handshake
  stall       after the handshake nothing more is read (the client's sends back up)
  hangup      every connection is closed at once, before a byte either way
  greetclose  every connection gets "220 scripted ESMTP" in clear text and is closed at once
              (FOLDER/served, which the server writes after each close, says how many connections it ended)
  starttls    an SMTP server that answers STARTTLS with "220 go ahead" and "250 injected" in one write, then
              runs TLS; every line read (clear or through TLS) goes to FOLDER/lines
  starttlsclose  as starttls without the injected line, but the connection is closed right after "220 go ahead"
  alertonmail as starttls without the injected line, but MAIL through TLS is answered with a fatal alert
              (bad_record_mac under the session's keys), and the server reads until the client closes
  closeonmail as alertonmail, but the connection is closed without any alert or close_notify
  notifyonmail as alertonmail, but the TLS session ends with close_notify and then the connection closes
              (each of the three writes FOLDER/failed as it ends the session)
  renegotiate an SMTP server with STARTTLS whose TLS 1.2 runs on libssl itself through ctypes (Python's ssl
              module cannot start a renegotiation): it asks for a renegotiation at once, the request in the
              same write as the end of the STARTTLS handshake, so that it comes before its reply to EHLO, and
              sends nothing more until the client's new handshake has run; it takes mails (the DATA of
              connection C's mail N, from 1, to FOLDER/message-C-N) and writes FOLDER/renegotiated-C when the
              new handshake of connection C has completed; every line read goes to FOLDER/lines
  renegotiatestall  as renegotiate, but the server never answers the client's new hello: once it has asked
              for the renegotiation it discards whatever arrives until the client closes the connection
  replyinrenegotiation  an SMTP server with TLS from the connect, TLS 1.2 on libssl as in renegotiate: at the
              end of the DATA body it asks for a renegotiation and writes its "250 kept" reply in the same
              write, behind the request and before the client's new hello (TLS 1.2 lets a server go on sending
              data then); the new handshake runs as the next line is read. Mails, FOLDER/renegotiated-C and
              FOLDER/lines as in renegotiate
  bodyinrenegotiation  as replyinrenegotiation, but the request goes as soon as the first line of the DATA body
              has been read, and the reply on its own right after the body
"""
import argparse
import ctypes
import ctypes.util
import os
import signal
import socket
import ssl
import sys
import time


def write_atomic(path, text):
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def append(path, text):
    with open(path, "a") as f:
        f.write(text + "\n")


class Memory:
    """A server-side TLS object on memory BIOs over a connected socket."""

    def __init__(self, context, conn):
        self.conn = conn
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_side=True)

    def flush(self):
        data = self.outgoing.read()
        if data:
            self.conn.sendall(data)
        return data

    def feed(self):
        data = self.conn.recv(65536)
        if not data:
            raise EOFError
        self.incoming.write(data)

    def handshake(self):
        while True:
            try:
                self.tls.do_handshake()
                self.flush()
                return
            except ssl.SSLWantReadError:
                self.flush()
                self.feed()

    def readline(self):
        line = b""
        while not line.endswith(b"\n"):
            try:
                line += self.tls.read(1)
            except ssl.SSLWantReadError:
                self.flush()
                self.feed()
        return line

    def write(self, data):
        self.tls.write(data)
        self.flush()


class Libssl:
    """A server-side TLS 1.2 session on libssl through ctypes, on memory BIOs over a connected socket, so
    that the script chooses what goes out in one write."""

    SSL_FILETYPE_PEM = 1
    SSL_ERROR_WANT_READ = 2
    SSL_CTRL_SET_MIN_PROTO_VERSION = 123
    SSL_CTRL_SET_MAX_PROTO_VERSION = 124
    TLS1_2_VERSION = 0x0303

    def __init__(self, conn, cert, key):
        p, i, l, text = ctypes.c_void_p, ctypes.c_int, ctypes.c_long, ctypes.c_char_p
        self.ssl_lib = ssl_lib = ctypes.CDLL(ctypes.util.find_library("ssl") or "libssl.so.3")
        self.crypto = crypto = ctypes.CDLL(ctypes.util.find_library("crypto") or "libcrypto.so.3")
        for lib, name, result, args in (
                (ssl_lib, "TLS_server_method", p, []), (ssl_lib, "SSL_CTX_new", p, [p]),
                (ssl_lib, "SSL_CTX_free", None, [p]), (ssl_lib, "SSL_CTX_ctrl", l, [p, i, l, p]),
                (ssl_lib, "SSL_CTX_use_certificate_chain_file", i, [p, text]),
                (ssl_lib, "SSL_CTX_use_PrivateKey_file", i, [p, text, i]), (ssl_lib, "SSL_new", p, [p]),
                (ssl_lib, "SSL_free", None, [p]), (ssl_lib, "SSL_set_bio", None, [p, p, p]),
                (ssl_lib, "SSL_set_accept_state", None, [p]), (ssl_lib, "SSL_do_handshake", i, [p]),
                (ssl_lib, "SSL_get_error", i, [p, i]), (ssl_lib, "SSL_read", i, [p, text, i]),
                (ssl_lib, "SSL_write", i, [p, text, i]), (ssl_lib, "SSL_renegotiate", i, [p]),
                (ssl_lib, "SSL_renegotiate_pending", i, [p]), (crypto, "BIO_s_mem", p, []),
                (crypto, "BIO_new", p, [p]), (crypto, "BIO_read", i, [p, text, i]),
                (crypto, "BIO_write", i, [p, text, i])):
            function = getattr(lib, name)
            function.restype = result
            function.argtypes = args
        self.conn = conn
        self.ssl = None
        self.ctx = ssl_lib.SSL_CTX_new(ssl_lib.TLS_server_method())
        for control in (self.SSL_CTRL_SET_MIN_PROTO_VERSION, self.SSL_CTRL_SET_MAX_PROTO_VERSION):
            ssl_lib.SSL_CTX_ctrl(self.ctx, control, self.TLS1_2_VERSION, None)
        if (ssl_lib.SSL_CTX_use_certificate_chain_file(self.ctx, cert.encode()) != 1 or
                ssl_lib.SSL_CTX_use_PrivateKey_file(self.ctx, key.encode(), self.SSL_FILETYPE_PEM) != 1):
            raise ssl.SSLError("libssl cannot use the certificate")
        self.ssl = ssl_lib.SSL_new(self.ctx)
        self.incoming = crypto.BIO_new(crypto.BIO_s_mem())
        self.outgoing = crypto.BIO_new(crypto.BIO_s_mem())
        ssl_lib.SSL_set_bio(self.ssl, self.incoming, self.outgoing)  # the session owns both now
        ssl_lib.SSL_set_accept_state(self.ssl)
        self.pending = b""

    def output(self):
        data = b""
        buffer = ctypes.create_string_buffer(16384)
        while True:
            n = self.crypto.BIO_read(self.outgoing, buffer, len(buffer))
            if n <= 0:
                return data
            data += buffer.raw[:n]

    def feed(self):
        data = self.conn.recv(65536)
        if not data:
            raise EOFError
        self.crypto.BIO_write(self.incoming, data, len(data))

    def wait(self, result):
        # Sends what the session wrote; reads more when it wants more, else raises.
        if self.ssl_lib.SSL_get_error(self.ssl, result) != self.SSL_ERROR_WANT_READ:
            raise ssl.SSLError("libssl failed")
        self.conn.sendall(self.output())
        self.feed()

    def handshake(self):
        while True:
            result = self.ssl_lib.SSL_do_handshake(self.ssl)
            if result == 1:
                return
            self.wait(result)

    def request_renegotiation(self, then=b""):
        # The request (a HelloRequest) goes out with whatever the session still holds to send and, behind
        # it in the same write, `then` as application data.
        if self.ssl_lib.SSL_renegotiate(self.ssl) != 1 or self.ssl_lib.SSL_do_handshake(self.ssl) != 1:
            raise ssl.SSLError("libssl could not start a renegotiation")
        if then and self.ssl_lib.SSL_write(self.ssl, then, len(then)) != len(then):
            raise ssl.SSLError("libssl write failed")
        self.conn.sendall(self.output())

    def handshake_then_renegotiate(self):
        self.handshake()
        # The request goes in the same write as the handshake's last flight.
        self.request_renegotiation()

    def readline(self):
        buffer = ctypes.create_string_buffer(4096)
        while b"\n" not in self.pending:
            n = self.ssl_lib.SSL_read(self.ssl, buffer, len(buffer))
            if n > 0:
                self.pending += buffer.raw[:n]
                continue
            try:
                self.wait(n)
            except (EOFError, ssl.SSLError):
                line, self.pending = self.pending, b""
                return line
        line, _, self.pending = self.pending.partition(b"\n")
        return line + b"\n"

    def write(self, data):
        if self.ssl_lib.SSL_write(self.ssl, data, len(data)) != len(data):
            raise ssl.SSLError("libssl write failed")
        self.conn.sendall(self.output())

    def renegotiated(self):
        return self.ssl_lib.SSL_renegotiate_pending(self.ssl) == 0

    def close(self):
        if self.ssl:
            self.ssl_lib.SSL_free(self.ssl)
        self.ssl_lib.SSL_CTX_free(self.ctx)
        self.ssl = self.ctx = None


def clear_readline(conn):
    line = b""
    while not line.endswith(b"\n"):
        b = conn.recv(1)
        if not b:
            break
        line += b
    return line


def end_session_on_mail(scenario, tls, conn):
    if scenario == "alertonmail":
        # A record of its own changed on the way in: OpenSSL answers with a fatal bad_record_mac alert
        # under the session's keys, as a server whose TLS failed does.
        tls.incoming.write(b"\x17\x03\x03\x00\x28" + b"\x00" * 40)
        try:
            tls.tls.read(1)
        except ssl.SSLError:
            pass
        conn.sendall(tls.outgoing.read())
        while conn.recv(65536):
            pass
    elif scenario == "notifyonmail":
        try:
            tls.tls.unwrap()
        except ssl.SSLWantReadError:
            pass
        tls.flush()


def serve(args, context, conn, index):
    folder = args.folder
    if args.scenario == "echo":
        tls = Memory(context, conn)
        tls.handshake()
        while True:
            line = tls.readline()
            if line.strip() == b"quit":
                break
            tls.write(b"echo: " + line)
    elif args.scenario in ("notify", "notifytail"):
        tls = Memory(context, conn)
        tls.handshake()
        tls.write(b"secure line\r\n")
        if args.scenario == "notifytail":
            try:
                tls.tls.unwrap()
            except ssl.SSLWantReadError:
                pass
            conn.sendall(tls.outgoing.read() + b"injected clear\r\n")
        while True:
            try:
                tls.tls.unwrap()
                tls.flush()
                break
            except ssl.SSLWantReadError:
                tls.flush()
                tls.feed()
        conn.sendall(b"clear line\r\n")
        write_atomic(os.path.join(folder, "clear"), clear_readline(conn).decode(errors="replace"))
        conn.sendall(b"bye\r\n")
    elif args.scenario == "hangup":
        pass
    elif args.scenario == "greetclose":
        conn.sendall(b"220 scripted ESMTP\r\n")
    elif args.scenario in ("hsclose", "garbage", "huge", "cut"):
        hello = conn.recv(65536)
        if args.scenario == "garbage":
            conn.sendall(b"220 this is no TLS record at all\r\n")
            conn.recv(65536)  # until the client closes
        elif args.scenario == "huge":
            conn.sendall(b"\x16\x03\x03\xff\xff" + b"\x00" * 4000)
        elif args.scenario == "cut":
            tls = Memory(context, conn)
            tls.incoming.write(hello)
            try:
                tls.tls.do_handshake()
            except ssl.SSLWantReadError:
                pass
            flight = tls.outgoing.read()
            write_atomic(os.path.join(folder, "flight"), str(len(flight)))
            conn.sendall(flight[: min(len(flight), index * args.step)])
    elif args.scenario == "corrupt":
        tls = Memory(context, conn)
        tls.handshake()
        tls.tls.write(b"this record is changed on the way\r\n")
        record = bytearray(tls.outgoing.read())
        record[-1] ^= 0x01
        conn.sendall(bytes(record))
        conn.recv(65536)
    elif args.scenario == "corruptfirst":
        tls = Memory(context, conn)
        while True:
            try:
                tls.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                tls.flush()
                tls.feed()
        flight = tls.outgoing.read()
        tls.tls.write(b"220 this record is changed on the way\r\n")
        record = bytearray(tls.outgoing.read())
        record[-1] ^= 0x01
        conn.sendall(flight + bytes(record))
        conn.recv(65536)
    elif args.scenario == "stall":
        tls = Memory(context, conn)
        tls.handshake()
        time.sleep(60)
    elif args.scenario in ("starttls", "starttlsclose", "alertonmail", "closeonmail", "notifyonmail"):
        lines = os.path.join(folder, "lines")
        conn.sendall(b"220 scripted ESMTP\r\n")
        tls = None
        while True:
            line = tls.readline() if tls else clear_readline(conn)
            if not line:
                break
            append(lines, ("tls " if tls else "clear ") + line.decode(errors="replace").rstrip("\r\n"))
            verb = line.split(b" ")[0].strip().upper()
            send = tls.write if tls else conn.sendall
            if verb == b"STARTTLS" and not tls:
                injected = b"250 injected\r\n" if args.scenario == "starttls" else b""
                conn.sendall(b"220 go ahead\r\n" + injected)
                if args.scenario == "starttlsclose":
                    break
                tls = Memory(context, conn)
                tls.handshake()
            elif verb == b"EHLO":
                send(b"250-peer greets you\r\n250 " + (b"AUTH PLAIN" if tls else b"STARTTLS") + b"\r\n")
            elif verb == b"MAIL" and tls and args.scenario != "starttls":
                end_session_on_mail(args.scenario, tls, conn)
                write_atomic(os.path.join(folder, "failed"), "1")
                break
            elif verb == b"QUIT":
                send(b"221 bye\r\n")
                break
            else:
                send(b"250 ok\r\n")
    elif args.scenario in ("replyinrenegotiation", "bodyinrenegotiation"):
        serve_renegotiation_in_data(args, conn, index)
    elif args.scenario in ("renegotiate", "renegotiatestall"):
        lines = os.path.join(folder, "lines")
        conn.sendall(b"220 scripted ESMTP\r\n")
        tls = None
        messages = 0
        try:
            while True:
                line = tls.readline() if tls else clear_readline(conn)
                if not line:
                    break
                append(lines, ("tls " if tls else "clear ") + line.decode(errors="replace").rstrip("\r\n"))
                if tls and tls.renegotiated():
                    write_atomic(os.path.join(folder, "renegotiated-%d" % index), "1")
                verb = line.split(b" ")[0].strip().upper()
                send = tls.write if tls else conn.sendall
                if verb == b"STARTTLS" and not tls:
                    conn.sendall(b"220 go ahead\r\n")
                    tls = Libssl(conn, args.cert, args.key)
                    tls.handshake_then_renegotiate()
                    if args.scenario == "renegotiatestall":
                        conn.settimeout(60)
                        try:
                            while conn.recv(65536):
                                pass
                        except OSError:
                            pass
                        break
                elif verb == b"EHLO":
                    send(b"250-peer greets you\r\n250 " + (b"HELP" if tls else b"STARTTLS") + b"\r\n")
                elif verb == b"DATA":
                    send(b"354 go ahead\r\n")
                    data = b""
                    while True:
                        body = tls.readline() if tls else clear_readline(conn)
                        if not body or body == b".\r\n":
                            break
                        data += body
                    messages += 1
                    with open(os.path.join(folder, "message-%d-%d" % (index, messages)), "wb") as f:
                        f.write(data)
                    send(b"250 kept\r\n")
                elif verb == b"QUIT":
                    send(b"221 bye\r\n")
                    break
                else:
                    send(b"250 ok\r\n")
        finally:
            if tls:
                tls.close()


def serve_renegotiation_in_data(args, conn, index):
    folder = args.folder
    lines = os.path.join(folder, "lines")
    tls = Libssl(conn, args.cert, args.key)
    messages = 0
    try:
        tls.handshake()
        tls.write(b"220 scripted ESMTP\r\n")
        while True:
            line = tls.readline()
            if not line:
                break
            append(lines, line.decode(errors="replace").rstrip("\r\n"))
            if messages and tls.renegotiated():
                write_atomic(os.path.join(folder, "renegotiated-%d" % index), "1")
            verb = line.split(b" ")[0].strip().upper()
            if verb == b"EHLO":
                tls.write(b"250-peer greets you\r\n250 HELP\r\n")
            elif verb == b"DATA":
                tls.write(b"354 go ahead\r\n")
                data = b""
                while True:
                    body = tls.readline()
                    if not body or body == b".\r\n":
                        break
                    if not data and args.scenario == "bodyinrenegotiation":
                        tls.request_renegotiation()
                    data += body
                messages += 1
                with open(os.path.join(folder, "message-%d-%d" % (index, messages)), "wb") as f:
                    f.write(data)
                if args.scenario == "replyinrenegotiation":
                    tls.request_renegotiation(b"250 kept\r\n")
                else:
                    tls.write(b"250 kept\r\n")
            elif verb == b"QUIT":
                tls.write(b"221 bye\r\n")
                break
            else:
                tls.write(b"250 ok\r\n")
    finally:
        tls.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True)
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--step", type=int, default=1)
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(args.cert, args.key)

    def sni(sslobj, name, ctx):
        write_atomic(os.path.join(args.folder, "sni"), name if name else "none")

    context.sni_callback = sni

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    write_atomic(os.path.join(args.folder, "port"), str(listener.getsockname()[1]))
    index = 0
    while True:
        conn, _ = listener.accept()
        try:
            serve(args, context, conn, index)
        except (EOFError, OSError, ssl.SSLError) as e:
            append(os.path.join(args.folder, "errors"), "%d %s" % (index, e))
        finally:
            conn.close()
        index += 1
        write_atomic(os.path.join(args.folder, "served"), str(index))


if __name__ == "__main__":
    sys.exit(main())
