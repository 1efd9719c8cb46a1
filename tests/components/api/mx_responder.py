#!/usr/bin/env python3
"""A scripted DNS responder for the MX component's tests (loopback only, one mode per run).

Usage: mx_responder.py PORT_FILE LOG_FILE MODE
Binds 127.0.0.1 on a free UDP port, writes the port to PORT_FILE, and logs every query it receives as one hex
line to LOG_FILE. The answer follows MODE:
  mx | mx-equal | mx-65535   MX records (see RECORDS), authoritative
  rcode:N                    rcode N, no records
  empty                      rcode 0, no records
  cname                      one CNAME record and no MX record
  silent                     no answer
  bad:KIND                   first a datagram that must be ignored (KIND below), then the true "mx" answer
  names:KIND                 one MX record whose names loop or are long (KIND below), nothing else
"""
import socket
import struct
import sys

RECORDS = {
    "mx": [(20, "mail20.ab.c"), (10, "mail10.ab.c")],
    "mx-equal": [(10, "first.ab.c"), (10, "second.ab.c")],
    "mx-65535": [(65535, "only.ab.c")],
}


def name(text):
    out = b""
    for label in text.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def header(qid, flags, qd, an):
    return struct.pack(">HHHHHH", qid, flags, qd, an, 0, 0)


def mx_record(preference, host, ttl=3600):
    data = struct.pack(">H", preference) + name(host)
    return b"\xc0\x0c" + struct.pack(">HHIH", 15, 1, ttl, len(data)) + data


def answer(query, records, rcode=0, flags=0x8580):
    qid = struct.unpack(">H", query[:2])[0]
    return header(qid, flags | rcode, 1, len(records)) + query[12:] + b"".join(records)


def true_answer(query):
    return answer(query, [mx_record(p, h) for p, h in RECORDS["mx"]])


def bad(kind, query):
    """(socket name, datagram) of a datagram that must be ignored."""
    qid = struct.unpack(">H", query[:2])[0]
    forged = answer(query, [mx_record(1, "evil.ab.c")])  # well formed, but not to be believed
    question = query[12:]
    qlen = len(question)
    base = header(qid, 0x8580, 1, 1) + question  # one answer record follows at len(base)
    at = len(base)
    if kind in ("other-port", "other-address"):
        return kind, forged
    if kind == "wrong-id":
        return "main", struct.pack(">H", (qid + 1) & 0xFFFF) + forged[2:]
    if kind == "no-qr":
        return "main", forged[:2] + struct.pack(">H", 0x0580) + forged[4:]
    if kind == "other-question":
        other = name("evil.example") + b"\x00\x0f\x00\x01"
        return "main", header(qid, 0x8580, 1, 1) + other + mx_record(1, "evil.example")
    if kind == "other-type":
        return "main", header(qid, 0x8580, 1, 1) + question[:-4] + b"\x00\x01\x00\x01" + mx_record(1, "evil.ab.c")
    if kind == "two-questions":
        return "main", header(qid, 0x8580, 2, 1) + question + question + mx_record(1, "evil.ab.c")
    if kind == "short":
        return "main", forged[:11]
    if kind == "header-only":
        return "main", header(qid, 0x8580, 1, 1)
    if kind == "question-past-end":
        return "main", header(qid, 0x8580, 1, 0) + question[: qlen - 6]
    if kind == "name-past-end":
        return "main", base + b"\x05ab"
    if kind == "record-header-past-end":
        return "main", base + b"\xc0\x0c\x00\x0f\x00\x01"
    if kind == "rdlength-past-end":
        return "main", base + b"\xc0\x0c" + struct.pack(">HHIH", 15, 1, 60, 200) + b"\x00\x01\x04evil\x00"
    if kind == "pointer-past-end":
        return "main", base + b"\xc0\xff" + struct.pack(">HHIH", 15, 1, 60, 3) + b"\x00\x01\x00"
    if kind == "label-past-end":
        data = b"\x00\x01\x3fevil"
        return "main", base + b"\xc0\x0c" + struct.pack(">HHIH", 15, 1, 60, len(data)) + data
    if kind == "exchange-past-rdata":
        data = b"\x00\x01\x04evil\x00"
        return "main", base + b"\xc0\x0c" + struct.pack(">HHIH", 15, 1, 60, 4) + data
    if kind == "reserved-label":
        data = b"\x00\x01\x44evil\x00"
        return "main", base + b"\xc0\x0c" + struct.pack(">HHIH", 15, 1, 60, len(data)) + data
    raise SystemExit("unknown kind " + kind)


def names(kind, query):
    """An answer with one MX record (preference 5) whose exchange name loops through a compression pointer or
    is longer than 255 bytes."""
    qid = struct.unpack(">H", query[:2])[0]
    base = header(qid, 0x8580, 1, 1) + query[12:]
    at = len(base)  # the answer record

    def pointer(offset):
        return struct.pack(">H", 0xC000 | offset)

    def record(owner, data):
        return owner + struct.pack(">HHIH", 15, 1, 60, len(data)) + data

    if kind == "self-pointer":
        # "mail", then a pointer to itself.
        exchange_at = at + 2 + 10 + 2
        return base + record(b"\xc0\x0c", b"\x00\x05\x04mail" + pointer(exchange_at + 5))
    if kind == "pointer-loop":
        # The owner name "own" jumps to the exchange name "mx", which jumps back to the owner.
        exchange_at = at + 6 + 10 + 2
        return base + record(b"\x03own" + pointer(exchange_at), b"\x00\x05\x02mx" + pointer(at))
    if kind == "long-name":
        # Four labels of 63 bytes before the question's name: 260 characters, a name of 262 bytes.
        labels = b"".join(bytes([63]) + bytes([ord("a") + i]) * 63 for i in range(4))
        return base + record(b"\xc0\x0c", b"\x00\x05" + labels + b"\xc0\x0c")
    raise SystemExit("unknown kind " + kind)


def main():
    port_file, log_file, mode = sys.argv[1:4]
    sockets = {}
    for key, address in (("main", "127.0.0.1"), ("other-port", "127.0.0.1"), ("other-address", "127.0.0.2")):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((address, 0))
        sockets[key] = s
    main_socket = sockets["main"]
    with open(port_file + ".tmp", "w") as f:
        f.write(str(main_socket.getsockname()[1]))
    import os

    os.rename(port_file + ".tmp", port_file)
    while True:
        query, peer = main_socket.recvfrom(4096)
        with open(log_file, "a") as log:
            log.write(query.hex() + "\n")
        replies = []
        if mode in RECORDS:
            replies.append(("main", answer(query, [mx_record(p, h) for p, h in RECORDS[mode]])))
        elif mode.startswith("rcode:"):
            replies.append(("main", answer(query, [], rcode=int(mode[6:]))))
        elif mode == "empty":
            replies.append(("main", answer(query, [])))
        elif mode == "cname":
            target = name("alias.ab.c")
            cname = b"\xc0\x0c" + struct.pack(">HHIH", 5, 1, 60, len(target)) + target
            replies.append(("main", answer(query, [cname])))
        elif mode.startswith("names:"):
            replies.append(("main", names(mode[6:], query)))
        elif mode.startswith("bad:"):
            replies.append(bad(mode[4:], query))
            replies.append(("main", true_answer(query)))
        for key, datagram in replies:
            sockets[key].sendto(datagram, peer)


if __name__ == "__main__":
    main()
