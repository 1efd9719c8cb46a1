#!/usr/bin/env python3
"""An SMTP server that misbehaves on purpose, for the client's bounds (loopback only, one connection).

Usage: hostile_smtp_server.py FOLDER SCENARIO
Binds 127.0.0.1 on a free TCP port, writes it to FOLDER/port (by a rename), serves one connection and exits.
Every line it reads is appended to FOLDER/lines.log as Python's repr; FOLDER/sent.log gets the number of
bytes it sent once the connection ends. Scenarios:
  endless-line          "220 " and then bytes without a line end, until the client goes (at most 256 MiB)
  endless-continuation  "220-" lines as fast as the client takes them, until it goes (at most 256 MiB)
  slow-continuation     one "220-" line every 50 ms, until the client goes
  endless-ehlo          a greeting, then "250-" lines to EHLO as fast as the client takes them
  slow-ehlo             a greeting, then one "250-" line to EHLO every 50 ms, until the client goes
  no-starttls           an ordinary server whose EHLO offers no STARTTLS and which refuses the command; it
                        accepts AUTH and mail, so a client that goes on anyway shows in lines.log
  close-after-354       an ordinary server that closes the connection right after its "354" to DATA
  linebreak-reply       an ordinary server whose refusal of DATA holds a bare line feed and more text
  rcpt-refused-data-354 an ordinary server that refuses every RCPT (550) and still answers DATA with 354, as
                        RFC 5321 allows; a message it takes is logged as DATA lines in lines.log
"""
import os
import socket
import sys
import time

LIMIT = 256 << 20


def main():
    folder, scenario = sys.argv[1], sys.argv[2]
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    with open(os.path.join(folder, "port.tmp"), "w") as f:
        f.write(str(server.getsockname()[1]))
    os.replace(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
    conn, _ = server.accept()
    log = open(os.path.join(folder, "lines.log"), "a", buffering=1)
    sent = 0

    def send(data):
        nonlocal sent
        conn.sendall(data)
        sent += len(data)

    try:
        if scenario == "endless-line":
            send(b"220 ")
            block = b"x" * 65536
            while sent < LIMIT:
                send(block)
        elif scenario == "endless-continuation":
            block = b"220-more\r\n" * 6000
            while sent < LIMIT:
                send(block)
        elif scenario == "slow-continuation":
            while sent < LIMIT:
                send(b"220-wait\r\n")
                time.sleep(0.05)
        elif scenario in ("endless-ehlo", "slow-ehlo"):
            send(b"220 ready\r\n")
            log.write(repr(conn.makefile("rb").readline()) + "\n")
            block = b"250-more\r\n" * (6000 if scenario == "endless-ehlo" else 1)
            while sent < LIMIT:
                send(block)
                if scenario == "slow-ehlo":
                    time.sleep(0.05)
        elif scenario in ("no-starttls", "close-after-354", "linebreak-reply", "rcpt-refused-data-354"):
            send(b"220 plain only\r\n")
            reader = conn.makefile("rb")
            in_data = False
            for line in reader:
                log.write(repr(line) + "\n")
                if in_data:
                    if line == b".\r\n":
                        in_data = False
                        send(b"250 queued\r\n")
                    continue
                verb = line.split(b" ")[0].strip().upper()
                if verb == b"EHLO":
                    send(b"250-plain only\r\n250 AUTH LOGIN PLAIN\r\n")
                elif verb == b"STARTTLS":
                    send(b"502 5.5.1 STARTTLS not offered\r\n")
                elif verb == b"AUTH":
                    send(b"334 VXNlcm5hbWU6\r\n")
                elif verb == b"RCPT" and scenario == "rcpt-refused-data-354":
                    send(b"550 5.1.1 no such user\r\n")
                elif verb == b"DATA" and scenario == "linebreak-reply":
                    send(b"554 refused\nFORGED 2026-12-13 [Mail] a line the server wrote\r\n")
                elif verb == b"DATA":
                    send(b"354 go on\r\n")
                    if scenario == "close-after-354":
                        break
                    in_data = True
                elif verb == b"QUIT":
                    send(b"221 bye\r\n")
                    break
                else:
                    send(b"235 ok\r\n" if line.startswith(b"dXNl") or line.startswith(b"c2Vj") else b"250 ok\r\n")
    except OSError:
        pass
    with open(os.path.join(folder, "sent.log"), "w") as f:
        f.write(str(sent))
    conn.close()


if __name__ == "__main__":
    main()
