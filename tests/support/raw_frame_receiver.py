#!/usr/bin/env python3
"""Waits on one interface for the first IPv4 UDP datagram to a port and reports it, checking its IP header
and UDP checksums with its own arithmetic (RFC 791, RFC 768). Writes a ready file once it listens.

usage: raw_frame_receiver.py INTERFACE PORT READY_FILE RESULT_FILE
result: one line "source sport dport payload-hex ip-ok udp-ok"
"""
import socket
import struct
import sys


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def main():
    interface, port, ready, result = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
    s.bind((interface, 0))
    s.settimeout(20)
    open(ready, "w").close()
    while True:
        frame = s.recv(65535)
        ip = frame[14:]
        header = (ip[0] & 0x0F) * 4
        if ip[0] >> 4 != 4 or ip[9] != 17:
            continue
        total = struct.unpack("!H", ip[2:4])[0]
        udp = ip[header:total]
        sport, dport, length, _ = struct.unpack("!HHHH", udp[:8])
        if dport != port:
            continue
        pseudo = ip[12:20] + struct.pack("!BBH", 0, 17, length)
        ip_ok = checksum(ip[:header]) == 0
        udp_ok = checksum(pseudo + udp[:length]) == 0
        source = socket.inet_ntoa(ip[12:16])
        with open(result, "w") as out:
            out.write("%s %d %d %s %d %d\n" % (source, sport, dport, udp[8:length].hex(), ip_ok, udp_ok))
        return


main()
