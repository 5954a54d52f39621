#!/usr/bin/env python3
"""Peers for what no real server does on demand, below the protocols the
clients speak: floods, a Version Negotiation of many versions, a lossy path.

Each line of its log (-log) is an event and its fields, "key=value" with the
value percent-escaped, as the other scripted peers write them:

    ready port=P
    flooding sent=N          a flood goes on: N datagrams, bytes or records so far
                             (a few times a second)
    flood ended=time sent=N  a flood ended (time: its -seconds were up; client:
                             the client went away; server: the server behind
                             the relay closed)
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
    flood-tickets  a TLS 1.3 server (-cert, -key) that sends -count session
                tickets when its handshake ends, and never answers
    fragment-tls12  a TLS 1.2 server (-cert, -key; its chain padded with -pad
                copies of -ca) whose handshake records reach the client cut
                into records of one byte each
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


class Progress:
    """Counts what a flood sent, and says so in the log a few times a
    second, so that a test sees the flood going while its attempt ran."""

    def __init__(self):
        self.sent = 0
        self.last = time.monotonic()

    def add(self, n=1):
        self.sent += n
        if time.monotonic() - self.last >= 0.1:
            self.last = time.monotonic()
            log("flooding", sent=self.sent)

    def done(self, ended):
        log("flood", sent=self.sent, ended=ended)


def flood_udp(args):
    s = listen_udp(args.host)
    log("ready", port=s.getsockname()[1])
    _, client = s.recvfrom(65535)
    s.setblocking(False)
    # A short header (first bit 0, fixed bit 1) and a connection ID the
    # client never issued: dropped by its QUIC stack, ignored by a DNS client.
    junk = bytes([0x40]) + os.urandom(1199)
    progress = Progress()
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        try:
            s.sendto(junk, client)
            progress.add()
        except (BlockingIOError, ConnectionRefusedError):
            time.sleep(0.0001)
    progress.done("time")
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


def listen_tcp(host):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, 0))
    listener.listen(8)
    return listener


def flood_stream(args, wrap):
    listener = listen_tcp(args.host)
    log("ready", port=listener.getsockname()[1])
    conn, _ = listener.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    conn = wrap(conn)
    if not read_query(conn):
        return
    conn.sendall(struct.pack("!H", 65535))
    # Paced to last the whole flood: the bytes are always there before the
    # client reads them, and the message never completes.
    progress = Progress()
    start = time.monotonic()
    end = start + args.seconds
    pace = args.seconds / 65534
    ended = "time"
    try:
        while time.monotonic() < end and progress.sent < 65534:
            conn.sendall(b"x")
            progress.add()
            wait = start + progress.sent * pace - time.monotonic()
            if wait > 0:
                time.sleep(wait)
    except OSError:
        ended = "client"
    progress.done(ended)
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
    listener = listen_tcp(args.host)
    log("ready", port=listener.getsockname()[1])
    conn, _ = listener.accept()
    # The tickets go out inside the handshake's last step, as fast as the
    # client takes them; what is counted is what the server was told to send.
    progress = Progress()
    progress.sent = args.count
    log("flooding", sent=progress.sent)
    ended = "time"
    try:
        conn = context.wrap_socket(conn, server_side=True)
        conn.recv(65535)
    except OSError:
        ended = "client"
    progress.done(ended)
    time.sleep(3600)


def fragment_tls12(args):
    # A TLS 1.2 server behind a relay that cuts each of its handshake
    # records into records of one byte, as TLS allows for handshake
    # messages: a server certificate comes as a thousand records and more.
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    # The chain padded with -pad copies of the -ca certificate (a client
    # takes what it needs of a chain): each copy is a thousand records more.
    chain = args.cert
    if args.ca and args.pad > 0:
        chain = args.log + ".chain.pem"
        with open(chain, "w") as out:
            out.write(open(args.cert).read() + open(args.ca).read() * args.pad)
    context.load_cert_chain(chain, args.key)
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    inner = listen_tcp("127.0.0.1")
    listener = listen_tcp(args.host)
    log("ready", port=listener.getsockname()[1])

    def serve():
        conn, _ = inner.accept()
        try:
            conn = context.wrap_socket(conn, server_side=True)
            conn.recv(65535)
        except OSError:
            pass
        time.sleep(3600)

    threading.Thread(target=serve, daemon=True).start()
    client, _ = listener.accept()
    server = socket.create_connection(inner.getsockname())
    for s in (client, server):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def to_server():
        try:
            while True:
                data = client.recv(65535)
                if not data:
                    break
                server.sendall(data)
        except OSError:
            pass

    threading.Thread(target=to_server, daemon=True).start()
    progress = Progress()
    pending = b""
    cut = True
    ended = "server"
    try:
        while True:
            data = server.recv(65535)
            if not data:
                break
            pending += data
            while len(pending) >= 5:
                kind, version, length = pending[0], pending[1:3], struct.unpack("!H", pending[3:5])[0]
                if len(pending) < 5 + length:
                    break
                payload, pending = pending[5:5 + length], pending[5 + length:]
                # Until ChangeCipherSpec the handshake is in the clear and
                # may be cut anywhere; after it, records pass as they are.
                if kind == 20:
                    cut = False
                if kind == 22 and cut:
                    for i in range(len(payload)):
                        client.sendall(bytes([22]) + version + b"\x00\x01" + payload[i:i + 1])
                        progress.add()
                else:
                    client.sendall(bytes([kind]) + version + struct.pack("!H", length) + payload)
            # Cut in a moment and left in the client's socket: the count
            # is told at once.
            log("flooding", sent=progress.sent)
    except OSError:
        ended = "client"
    progress.done(ended)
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
    parser.add_argument("-ca")
    parser.add_argument("-pad", type=int, default=0)
    args = parser.parse_args()
    global log_file
    log_file = open(args.log, "a")
    modes = {
        "flood-udp": flood_udp,
        "flood-tcp": lambda a: flood_stream(a, lambda conn: conn),
        "flood-tls": flood_tls,
        "flood-tickets": flood_tickets,
        "fragment-tls12": fragment_tls12,
        "versions": versions,
        "relay": relay,
    }
    modes[args.mode](args)


if __name__ == "__main__":
    sys.exit(main())
