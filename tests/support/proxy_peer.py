#!/usr/bin/python3
"""A scripted proxy for the tunnel tests: HTTP CONNECT (no login, Digest checked with hashlib, NTLM or
Negotiate accepted through python3-gssapi) and SOCKS5, with the cases no packaged proxy gives on demand: the challenge body chunked, sized or
absent, a SOCKS5 bound address of type 1, 3 or 4, the target server's first bytes in the same write as the
proxy's own reply, a reply cut short, a chosen status line. Each request it reads is logged to requests.log
(Python's repr, one per line). Listens on a free loopback port written to FOLDER/port; SIGTERM stops it."""

import argparse
import base64
import hashlib
import os
import select
import signal
import socket
import struct
import sys
import threading

parser = argparse.ArgumentParser()
parser.add_argument('--folder', required=True)
parser.add_argument('--mode', choices=['http', 'socks5'], default='http')
parser.add_argument('--scheme', choices=['none', 'digest', 'ntlm', 'negotiate'], default='none')
parser.add_argument('--user', default='')
parser.add_argument('--password', default='')
parser.add_argument('--body', choices=['none', 'length', 'chunked'], default='length')
parser.add_argument('--same-write', action='store_true')
parser.add_argument('--bound', type=int, choices=[1, 3, 4], default=1)
parser.add_argument('--short', action='store_true')
parser.add_argument('--status', default='')
args = parser.parse_args()

log_lock = threading.Lock()


def log(kind, data):
    with log_lock, open(os.path.join(args.folder, 'requests.log'), 'a') as f:
        f.write('%s %r\n' % (kind, data))


def read_head(sock):
    data = b''
    while b'\r\n\r\n' not in data:
        chunk = sock.recv(4096)
        if not chunk:
            return None
        data += chunk
    return data


def read_exact(sock, n):
    data = b''
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def header(head, name):
    for line in head.split(b'\r\n')[1:]:
        key, _, value = line.partition(b':')
        if key.strip().lower() == name.lower():
            return value.strip().decode()
    return None


def challenge_response(status, challenge_header):
    body = b'<html>authentication required</html>'
    lines = [status, challenge_header, 'Proxy-Connection: keep-alive']
    if args.body == 'length':
        lines.append('Content-Length: %d' % len(body))
        tail = body
    elif args.body == 'chunked':
        lines.append('Transfer-Encoding: chunked')
        tail = b'%x\r\n%s\r\n0\r\n\r\n' % (len(body), body)
    else:
        tail = b''
    return ('\r\n'.join(lines) + '\r\n\r\n').encode() + tail


def digest_ok(value, uri_expected, nonce):
    if not value or not value.startswith('Digest '):
        return False
    fields = {}
    for part in value[7:].split(', '):
        name, _, v = part.partition('=')
        fields[name.strip()] = v.strip('"')
    if fields.get('uri') != uri_expected or fields.get('nonce') != nonce:
        return False

    def md5(text):
        return hashlib.md5(text.encode()).hexdigest()

    ha1 = md5('%s:%s:%s' % (args.user, 'scripted', args.password))
    ha2 = md5('CONNECT:%s' % fields['uri'])
    expected = md5('%s:%s:%s:%s:%s:%s' % (ha1, nonce, fields.get('nc', ''), fields.get('cnonce', ''),
                                          fields.get('qop', ''), ha2))
    return fields.get('username') == args.user and fields.get('response') == expected


class Acceptor:
    """NTLM (gss-ntlmssp) or Negotiate (Kerberos with the test KDC's keytab, from the environment) on the
    proxy's side, through python3-gssapi."""

    def __init__(self):
        import gssapi
        # The default acceptor takes each mechanism's token: SPNEGO and Kerberos, or raw NTLMSSP.
        self.context = gssapi.SecurityContext(usage='accept')

    def step(self, token):
        out = self.context.step(token)
        return out, self.context.complete


def tunnel_http(client):
    head = read_head(client)
    if head is None:
        return None
    log('request', head)
    target = head.split(b' ')[1].decode()
    if args.status:
        client.sendall(('%s\r\n\r\n' % args.status).encode())
        return None
    if args.scheme == 'digest':
        nonce = base64.b64encode(os.urandom(12)).decode()
        client.sendall(challenge_response(
            'HTTP/1.1 407 Proxy Authentication Required',
            'Proxy-Authenticate: Digest realm="scripted", nonce="%s", qop="auth", algorithm=MD5' % nonce))
        head = read_head(client)
        if head is None:
            return None
        log('request', head)
        if not digest_ok(header(head, b'Proxy-Authorization'), target, nonce):
            client.sendall(b'HTTP/1.0 407 Proxy Authentication Required\r\n\r\n')
            return None
    elif args.scheme in ('ntlm', 'negotiate'):
        word = 'NTLM' if args.scheme == 'ntlm' else 'Negotiate'
        acceptor = Acceptor()
        while True:
            value = header(head, b'Proxy-Authorization') or ''
            if not value.startswith(word + ' '):
                client.sendall(b'HTTP/1.0 407 Proxy Authentication Required\r\n\r\n')
                return None
            try:
                out, complete = acceptor.step(base64.b64decode(value[len(word) + 1:]))
            except Exception as e:  # a refused token
                log('refused', str(e).encode())
                client.sendall(b'HTTP/1.0 407 Proxy Authentication Required\r\n\r\n')
                return None
            if complete:
                break
            client.sendall(challenge_response('HTTP/1.1 407 Proxy Authentication Required',
                                              'Proxy-Authenticate: %s %s' % (word, base64.b64encode(out).decode())))
            head = read_head(client)
            if head is None:
                return None
            log('request', head)
    host, _, port = target.rpartition(':')
    server = socket.create_connection((host, int(port)))
    return server, b'HTTP/1.0 200 Connection established\r\n\r\n'


def tunnel_socks5(client):
    greeting = read_exact(client, 2)
    methods = read_exact(client, greeting[1])
    log('greeting', greeting + methods)
    client.sendall(b'\x05\x00')
    request = read_exact(client, 4)
    if request[3] == 1:
        address = socket.inet_ntoa(read_exact(client, 4))
    elif request[3] == 3:
        address = read_exact(client, read_exact(client, 1)[0]).decode()
    else:
        address = socket.inet_ntop(socket.AF_INET6, read_exact(client, 16))
    port = struct.unpack('>H', read_exact(client, 2))[0]
    log('connect', ('%s:%d' % (address, port)).encode())
    if args.short:
        client.sendall(b'\x05\x00\x00\x01\x7f\x00')
        return None
    server = socket.create_connection((address, port))
    if args.bound == 1:
        bound = b'\x01' + socket.inet_aton('10.1.2.3')
    elif args.bound == 3:
        bound = b'\x03\x0bproxy.local'
    else:
        bound = b'\x04' + socket.inet_pton(socket.AF_INET6, '2001:db8::1')
    return server, b'\x05\x00\x00' + bound + b'\x12\x34'


def relay(a, b):
    sockets = [a, b]
    while True:
        ready, _, _ = select.select(sockets, [], [])
        for s in ready:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)


def serve(client):
    server = None
    try:
        result = tunnel_http(client) if args.mode == 'http' else tunnel_socks5(client)
        if result is None:
            # Keep the connection open until the client goes, as a proxy that waits would.
            while client.recv(4096):
                pass
            return
        server, reply = result
        if args.same_write:
            # The server speaks first: its greeting goes out in one write with the proxy's reply.
            select.select([server], [], [], 5)
            reply += server.recv(65536)
        client.sendall(reply)
        relay(client, server)
    except (OSError, EOFError):
        pass
    finally:
        client.close()
        if server:
            server.close()


def main():
    listener = socket.socket()
    listener.bind(('127.0.0.1', 0))
    listener.listen(16)
    tmp = os.path.join(args.folder, 'port.tmp')
    with open(tmp, 'w') as f:
        f.write(str(listener.getsockname()[1]))
    os.replace(tmp, os.path.join(args.folder, 'port'))
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client,), daemon=True).start()


main()
