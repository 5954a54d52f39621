#!/usr/bin/env python3
"""Peers for what no real server does on demand, below the protocols the
clients speak: floods, a Version Negotiation of many versions, a lossy path.

Each line of its log (-log) is an event and its fields, "key=value" with the
value percent-escaped, as the other scripted peers write them:

    ready port=P
    flood ended=time sent=N  a flood ended (time: its -seconds were up; client:
                             the client went away): N datagrams or bytes sent
    dropped way=to-server n=1   the relay dropped a datagram (to-server, to-client)
    relayed way=to-client n=7   the relay passed one on

Modes (-mode):
    flood-udp   waits for the client's first datagram, then sends it junk
                from the port it wrote to (short-header packets of no
                connection of the client's) as fast as it can, for -seconds
    flood-tcp   takes one connection, reads the query, then sends a length
                prefix that promises 65,535 bytes and the bytes one a send,
                spread over -seconds, never the last of them
    flood-tls   the same inside TLS (-cert, -key), one byte a record
    versions    answers every Initial with a Version Negotiation packet that
                offers -count versions, none of them QUIC version 1
    relay       passes datagrams between the client and -upstream (UDP),
                dropping the first -drop of each way
"""

import argparse
import os
import select
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse

log_lock = threading.Lock()
log_file = None


def log(event, **fields):
    line = event
    for name in sorted(fields):
        line += " " + name + "=" + urllib.parse.quote(str(fields[name]), safe="")
    with log_lock:
        log_file.write(line + "\n")
        log_file.flush()


def listen_udp(host):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.bind((host, 0))
    return s


def flood_udp(args):
    s = listen_udp(args.host)
    log("ready", port=s.getsockname()[1])
    _, client = s.recvfrom(65535)
    s.setblocking(False)
    # A short header (first bit 0, fixed bit 1) and a connection ID the
    # client never issued: dropped by its QUIC stack, ignored by a DNS client.
    junk = bytes([0x40]) + os.urandom(1199)
    sent = 0
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        try:
            s.sendto(junk, client)
            sent += 1
        except (BlockingIOError, ConnectionRefusedError):
            time.sleep(0.0001)
    log("flood", sent=sent, ended="time")
    time.sleep(3600)


def read_query(conn):
    got = b""
    while len(got) < 2:
        more = conn.recv(2 - len(got))
        if not more:
            return False
        got += more
    length = struct.unpack("!H", got)[0]
    while length > 0:
        more = conn.recv(length)
        if not more:
            return False
        length -= len(more)
    return True


def flood_stream(args, wrap):
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host, 0))
    listener.listen(8)
    log("ready", port=listener.getsockname()[1])
    conn, _ = listener.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    conn = wrap(conn)
    if not read_query(conn):
        return
    conn.sendall(struct.pack("!H", 65535))
    # Paced to last the whole flood: the bytes are always there before the
    # client reads them, and the message never completes.
    sent = 0
    start = time.monotonic()
    end = start + args.seconds
    pace = args.seconds / 65534
    ended = "time"
    try:
        while time.monotonic() < end and sent < 65534:
            conn.sendall(b"x")
            sent += 1
            wait = start + sent * pace - time.monotonic()
            if wait > 0:
                time.sleep(wait)
    except OSError:
        ended = "client"
    log("flood", sent=sent, ended=ended)
    time.sleep(3600)


def flood_tls(args):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    flood_stream(args, lambda conn: context.wrap_socket(conn, server_side=True))


def flood_tickets(args):
    # TLS 1.3 session tickets, as many as -count, sent after the handshake:
    # records that carry no data, which a TLS library reads inside one call.
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    context.num_tickets = args.count
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host, 0))
    listener.listen(8)
    log("ready", port=listener.getsockname()[1])
    conn, _ = listener.accept()
    conn = context.wrap_socket(conn, server_side=True)
    started = time.monotonic()
    ended = "time"
    try:
        read_query(conn)
    except OSError:
        ended = "client"
    log("flood", ended=ended, seconds=round(time.monotonic() - started, 3))
    time.sleep(3600)


def versions(args):
    s = listen_udp(args.host)
    log("ready", port=s.getsockname()[1])
    while True:
        datagram, client = s.recvfrom(65535)
        # A long header: flags, version, then the connection IDs, each
        # after its length.
        if len(datagram) < 7 or datagram[0] & 0x80 == 0:
            continue
        dcid_length = datagram[5]
        dcid = datagram[6:6 + dcid_length]
        at = 6 + dcid_length
        scid = datagram[at + 1:at + 1 + datagram[at]]
        offered = [0x0A0A0A0A + 0x10101010 * (i % 15) + i for i in range(args.count)]
        packet = bytes([0x80 | 0x40]) + struct.pack("!I", 0)
        packet += bytes([len(scid)]) + scid + bytes([len(dcid)]) + dcid
        packet += b"".join(struct.pack("!I", v) for v in offered)
        s.sendto(packet, client)
        log("negotiation", offered=len(offered))


def relay(args):
    s = listen_udp(args.host)
    log("ready", port=s.getsockname()[1])
    host, port = args.upstream.rsplit(":", 1)
    upstream = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM)
    upstream.connect((host.strip("[]"), int(port)))
    client = None
    dropped = {"to-server": 0, "to-client": 0}
    counts = {"to-server": 0, "to-client": 0}

    def pass_on(way, datagram, send):
        counts[way] += 1
        if dropped[way] < args.drop:
            dropped[way] += 1
            log("dropped", way=way, n=counts[way])
            return
        send(datagram)
        log("relayed", way=way, n=counts[way])

    while True:
        ready, _, _ = select.select([s, upstream], [], [])
        if s in ready:
            datagram, source = s.recvfrom(65535)
            client = source
            pass_on("to-server", datagram, upstream.send)
        if upstream in ready:
            try:
                datagram = upstream.recv(65535)
            except ConnectionRefusedError:
                continue
            if client is not None:
                pass_on("to-client", datagram, lambda d: s.sendto(d, client))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-mode", required=True)
    parser.add_argument("-log", required=True)
    parser.add_argument("-host", default="127.0.0.1")
    parser.add_argument("-seconds", type=float, default=4.0)
    parser.add_argument("-cert")
    parser.add_argument("-key")
    parser.add_argument("-count", type=int, default=10)
    parser.add_argument("-upstream")
    parser.add_argument("-drop", type=int, default=1)
    args = parser.parse_args()
    global log_file
    log_file = open(args.log, "a")
    modes = {
        "flood-udp": flood_udp,
        "flood-tcp": lambda a: flood_stream(a, lambda conn: conn),
        "flood-tls": flood_tls,
        "flood-tickets": flood_tickets,
        "versions": versions,
        "relay": relay,
    }
    modes[args.mode](args)


if __name__ == "__main__":
    sys.exit(main())
