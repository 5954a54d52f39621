#!/usr/bin/env python3
"""Writes a DNS stamp for a row of tests/doh/resolvers.txt.

    python3 tests/addresscheck/dns/stamp.py PROTOCOL ADDR [HOSTNAME [PATH]]

PROTOCOL is 0 (plain DNS), 2 (DoH), 3 (DoT) or 4 (DoQ, laid out as
DoT); each text may hold Python escapes ("\\x1b", "\\n"). Properties
are 0 and there are no hashes; the stamp is printed as "sdns://" and
base64url without padding.
"""
import base64
import sys


def field(text):
    raw = text.encode("latin-1").decode("unicode_escape").encode("latin-1")
    return bytes([len(raw)]) + raw


def main(args):
    protocol = int(args[0])
    out = bytes([protocol]) + bytes(8) + field(args[1])
    if protocol != 0:
        out += b"\x00" + field(args[2] if len(args) > 2 else "")
        if protocol == 2:
            out += field(args[3] if len(args) > 3 else "")
    print("sdns://" + base64.urlsafe_b64encode(out).decode().rstrip("="))


if __name__ == "__main__":
    main(sys.argv[1:])
