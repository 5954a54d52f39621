#!/usr/bin/env python3
"""Asks a DNS server one question over plain UDP or TCP and prints the answer
as hex, so that real answers can be kept as test fixtures.

usage: ask.py HOST PORT udp|tcp NAME TYPE [--no-rd] [--edns SIZE]
"""
import argparse
import socket
import struct

TYPES = {"A": 1, "NS": 2, "CNAME": 5, "SOA": 6, "MX": 15, "TXT": 16, "AAAA": 28}


def query(name, qtype, rd, edns):
    flags = 0x0100 if rd else 0
    arcount = 1 if edns else 0
    wire = struct.pack(">HHHHHH", 0, flags, 1, 0, 0, arcount)
    for label in name.rstrip(".").split("."):
        wire += bytes([len(label)]) + label.encode("ascii")
    wire += b"\x00" + struct.pack(">HH", qtype, 1)
    if edns:
        # OPT: root owner, type 41, class = UDP payload size, no options.
        wire += b"\x00" + struct.pack(">HHIH", 41, edns, 0, 0)
    return wire


def ask(host, port, proto, wire):
    if proto == "udp":
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(3)
            s.sendto(wire, (host, port))
            return s.recv(65535)
    with socket.create_connection((host, port), timeout=3) as s:
        s.sendall(struct.pack(">H", len(wire)) + wire)
        data = b""
        while len(data) < 2 or len(data) < 2 + struct.unpack(">H", data[:2])[0]:
            chunk = s.recv(65535)
            if not chunk:
                raise SystemExit("connection closed early")
            data += chunk
        return data[2:2 + struct.unpack(">H", data[:2])[0]]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("host")
    p.add_argument("port", type=int)
    p.add_argument("proto", choices=["udp", "tcp"])
    p.add_argument("name")
    p.add_argument("type", choices=sorted(TYPES))
    p.add_argument("--no-rd", action="store_true")
    p.add_argument("--edns", type=int, default=0)
    a = p.parse_args()
    answer = ask(a.host, a.port, a.proto, query(a.name, TYPES[a.type], not a.no_rd, a.edns))
    print(answer.hex())


if __name__ == "__main__":
    main()
