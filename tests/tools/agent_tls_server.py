#!/usr/bin/env python3
"""An agent-protocol server on Python's own ssl module, the peer of the test agent's TLS tests.

It serves every connection on 127.0.0.1 (port chosen by the system) in its own thread: the TLS handshake,
then one read that must hold the authentication line, then what --mode says:
  success  "AUTH_SUCCESS\\n", then one acknowledgement "<sequence>:<length>\\n" per chunk received; the
           acknowledgements go out cut across records and several joined in one record
  refuse   "AUTH_ERROR\\n", then it closes the connection
  silent   no answer; it reads until the agent closes
  close    it closes the connection at once
  garbage  "HELLO\\n", then it reads until the agent closes
  shutdown "ERROR_SHUTDOWN\\n", as a collector that is stopping answers any chunk, then it closes
  overflow "AUTH_SUCCESS\\n", then to the first chunk "1:9223372036854775807\\n2:1\\n" (acknowledgements of
           more than was sent, whose sum passes 64 bits), then it reads until the agent closes
It prints, flushed, one line per fact: "listening PORT"; per connection "line JSON-TEXT" (the first read),
"acked BYTES CHUNKS" and "end REASON". It runs until it is killed.
"""
import argparse
import json
import select
import socket
import ssl
import sys
import threading

lock = threading.Lock()


def say(text):
    with lock:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def read_until_closed(conn):
    while conn.recv(65536):
        pass


def more_waiting(conn):
    return conn.pending() > 0 or bool(select.select([conn], [], [], 0.05)[0])


def acknowledge(conn):
    sequence = 0
    total = 0
    waiting = []
    while True:
        data = conn.recv(65536)
        if not data:
            break
        sequence += 1
        total += len(data)
        waiting.append("%d:%d\n" % (sequence, len(data)))
        if len(waiting) >= 3 or not more_waiting(conn):
            text = "".join(waiting).encode()
            waiting = []
            # The first record ends inside the first acknowledgement; the second carries its rest and the
            # others whole.
            cut = min(3, len(text) - 1)
            conn.sendall(text[:cut])
            conn.sendall(text[cut:])
    say("acked %d %d" % (total, sequence))


def serve(context, raw, mode):
    reason = "closed"
    try:
        with context.wrap_socket(raw, server_side=True) as conn:
            line = conn.recv(65536)
            say("line " + json.dumps(line.decode("latin-1")))
            if mode == "success":
                conn.sendall(b"AUTH_SUCCESS\n")
                acknowledge(conn)
            elif mode == "refuse":
                conn.sendall(b"AUTH_ERROR\n")
            elif mode == "silent":
                read_until_closed(conn)
            elif mode == "overflow":
                conn.sendall(b"AUTH_SUCCESS\n")
                if conn.recv(65536):
                    conn.sendall(b"1:9223372036854775807\n2:1\n")
                read_until_closed(conn)
            elif mode == "shutdown":
                conn.sendall(b"ERROR_SHUTDOWN\n")
            elif mode == "garbage":
                conn.sendall(b"HELLO\n")
                read_until_closed(conn)
    except (ssl.SSLError, OSError) as error:
        reason = "error " + str(error).replace("\n", " ")
    say("end " + reason)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--mode", required=True,
                        choices=["success", "refuse", "silent", "close", "garbage", "shutdown", "overflow"])
    args = parser.parse_args()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(args.cert, args.key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    say("listening %d" % listener.getsockname()[1])
    while True:
        raw, _ = listener.accept()
        threading.Thread(target=serve, args=(context, raw, args.mode), daemon=True).start()


if __name__ == "__main__":
    main()
