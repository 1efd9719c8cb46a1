#!/usr/bin/env python3
"""A scripted line server for the command client's tests (loopback only, one connection, one scenario per run).

Usage: line_server.py PORT_FILE LOG_FILE SCENARIO [N]
Binds 127.0.0.1 on a free TCP port, writes the port to PORT_FILE (whole, by a rename), serves one connection
and exits. LOG_FILE receives what the scenario reports. Scenarios:
  lines       answers every received line (up to and including LF) with "OK " + its bytes in hex + CR LF
  split       sends "220 hel", pauses, sends "lo" CR LF, then as lines
  long        sends 5000 "a" and CR LF, then as lines
  oom         sends 3000 "x" and CR LF, then as lines
  close       closes the connection after a short pause without sending anything
  silent      reads and discards until the client closes
  sink-ping   reads and discards; once N bytes arrived it sends "ping" CR LF (once)
  sink-slow   a small receive buffer, reads slowly; after N bytes it answers "<count> <sha256 hex>" CR LF
  reset       reads N bytes, logs the count received, then resets the connection (RST)
"""
import hashlib
import os
import socket
import struct
import sys
import time


def lines(conn, pending=b""):
    while True:
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            conn.sendall(b"OK " + (line + b"\n").hex().encode() + b"\r\n")
        data = conn.recv(65536)
        if not data:
            return
        pending += data


def main():
    port_file, log_file, scenario = sys.argv[1], sys.argv[2], sys.argv[3]
    n = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if scenario == "sink-slow":
        server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    conn, _ = server.accept()
    if scenario == "lines":
        lines(conn)
    elif scenario == "split":
        conn.sendall(b"220 hel")
        time.sleep(0.3)
        conn.sendall(b"lo\r\n")
        lines(conn)
    elif scenario == "long":
        conn.sendall(b"a" * 5000 + b"\r\n")
        lines(conn)
    elif scenario == "oom":
        conn.sendall(b"x" * 3000 + b"\r\n")
        lines(conn)
    elif scenario == "close":
        time.sleep(0.2)
        conn.close()
    elif scenario == "silent":
        while conn.recv(65536):
            pass
    elif scenario == "sink-ping":
        got, pinged = 0, False
        while True:
            data = conn.recv(65536)
            if not data:
                break
            got += len(data)
            if got >= n and not pinged:
                conn.sendall(b"ping\r\n")
                pinged = True
    elif scenario == "sink-slow":
        digest, got = hashlib.sha256(), 0
        while got < n:
            data = conn.recv(min(16384, n - got))
            if not data:
                break
            digest.update(data)
            got += len(data)
            time.sleep(0.0002)
        conn.sendall(b"%d %s\r\n" % (got, digest.hexdigest().encode()))
        while conn.recv(65536):
            pass
    elif scenario == "reset":
        got = 0
        while got < n:
            data = conn.recv(min(65536, n - got))
            if not data:
                break
            got += len(data)
        with open(log_file, "w") as f:
            f.write(str(got))
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
    conn.close()


if __name__ == "__main__":
    main()
