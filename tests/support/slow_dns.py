#!/usr/bin/env python3
"""A DNS server on UDP port 53 of one loopback address that answers reverse look-ups late, as a forwarder does
that waits for the private reverse zones it cannot reach.

usage: slow_dns.py ADDRESS READY_FILE LOG_FILE DELAY_MS RECORD...
RECORD:
  late:ADDRESS=NAME   the PTR record of ADDRESS, answered DELAY_MS after each query; NAME's A record at once
  silent:ADDRESS      the PTR query of ADDRESS is never answered
Every other query is answered at once: NXDOMAIN, or an empty answer for another type of a name it knows.
Writes "ok" to READY_FILE once it listens, or "error ERRNO TEXT" when it cannot bind. Logs each query as
"<seconds since start> <type> <name>" and each late answer as "answered <name>" to LOG_FILE.
"""
import heapq
import select
import socket
import struct
import sys
import time

TYPE_A, TYPE_PTR = 1, 12
TYPE_NAMES = {1: "A", 12: "PTR", 28: "AAAA"}


def encode_name(text):
    out = b""
    for label in text.strip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def question_of(packet):
    """(name lower-cased, type, end of the question) or None."""
    at, labels = 12, []
    while at < len(packet):
        length = packet[at]
        at += 1
        if length == 0:
            break
        if length & 0xC0 or at + length > len(packet):
            return None
        labels.append(packet[at : at + length].decode("ascii", "replace"))
        at += length
    if at + 4 > len(packet):
        return None
    qtype = struct.unpack(">H", packet[at : at + 2])[0]
    return ".".join(labels).lower(), qtype, at + 4


def reply(query, end, records, rcode=0):
    qid, flags = struct.unpack(">HH", query[:4])
    # A response (QR), authoritative, recursion desired as asked and available.
    out_flags = 0x8400 | (flags & 0x0100) | 0x0080 | rcode
    head = struct.pack(">HHHHHH", qid, out_flags, 1, len(records), 0, 0)
    body = b""
    for rtype, data in records:
        body += b"\xc0\x0c" + struct.pack(">HHIH", rtype, 1, 60, len(data)) + data
    return head + query[12:end] + body


def reverse_name(address):
    return ".".join(reversed(address.split("."))) + ".in-addr.arpa"


def main():
    address, ready, log_path, delay = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]) / 1000
    late, silent, forward = {}, set(), {}
    for record in sys.argv[5:]:
        kind, _, rest = record.partition(":")
        if kind == "late":
            ip, _, name = rest.partition("=")
            late[reverse_name(ip)] = name
            forward[name.lower()] = ip
        elif kind == "silent":
            silent.add(reverse_name(rest))
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        server.bind((address, 53))
    except OSError as error:
        with open(ready, "w") as f:
            f.write("error %d %s\n" % (error.errno, error.strerror))
        return 1
    with open(ready, "w") as f:
        f.write("ok\n")
    start = time.monotonic()
    log = open(log_path, "a", buffering=1)
    due = []  # (time, sequence, packet, peer)
    sequence = 0
    while True:
        wait = max(0.0, due[0][0] - time.monotonic()) if due else None
        readable, _, _ = select.select([server], [], [], wait)
        now = time.monotonic()
        while due and due[0][0] <= now:
            _, _, packet, peer, name = heapq.heappop(due)
            server.sendto(packet, peer)
            log.write("answered %s\n" % name)
        if not readable:
            continue
        query, peer = server.recvfrom(4096)
        question = question_of(query)
        if len(query) < 12 or question is None:
            continue
        name, qtype, end = question
        log.write("%.1f %s %s\n" % (now - start, TYPE_NAMES.get(qtype, str(qtype)), name))
        if name in silent:
            continue
        if name in late and qtype == TYPE_PTR:
            sequence += 1
            answer = reply(query, end, [(TYPE_PTR, encode_name(late[name]))])
            heapq.heappush(due, (now + delay, sequence, answer, peer, name))
        elif name in forward:
            records = [(TYPE_A, socket.inet_aton(forward[name]))] if qtype == TYPE_A else []
            server.sendto(reply(query, end, records), peer)
        else:
            server.sendto(reply(query, end, [], rcode=3), peer)


if __name__ == "__main__":
    sys.exit(main())
