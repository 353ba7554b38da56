#!/usr/bin/python3
"""Independent SAP receiver: joins the group on one interface address and decodes the
raw RFC 2974 bytes of each datagram itself. Prints one JSON object per datagram.

usage: sap_rx.py IFADDR COUNT TIMEOUT_S
"""
import json
import socket
import struct
import sys
import time

GROUP, PORT = "239.255.255.255", 9875


def decode(d):
    flags, auth_len, msg_hash = d[0], d[1], struct.unpack("!H", d[2:4])[0]
    a = (flags >> 4) & 1
    olen = 16 if a else 4
    origin = socket.inet_ntop(socket.AF_INET6 if a else socket.AF_INET, d[4:4 + olen])
    pos = 4 + olen + 4 * auth_len
    rest = d[pos:]
    # RFC 2974: the payload type is optional; when present it ends in NUL.
    nul = rest.find(b"\0")
    ptype, payload = (rest[:nul].decode(), rest[nul + 1:]) if nul >= 0 else ("", rest)
    return {
        "len": len(d), "first_byte": flags, "version": flags >> 5, "address_type": a,
        "reserved": (flags >> 3) & 1, "message_type": (flags >> 2) & 1,
        "encrypted": (flags >> 1) & 1, "compressed": flags & 1, "auth_len": auth_len,
        "hash": msg_hash, "origin": origin, "payload_type": ptype,
        "payload": payload.decode("utf-8", "replace"),
    }


def main():
    ifaddr, count, timeout = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton(GROUP) + socket.inet_aton(ifaddr))
    s.bind(("", PORT))
    print("READY", flush=True)
    end = time.monotonic() + timeout
    got = 0
    while got < count and time.monotonic() < end:
        s.settimeout(max(0.05, end - time.monotonic()))
        try:
            d, src = s.recvfrom(65536)
        except socket.timeout:
            break
        rec = decode(d)
        rec["from"] = src[0]
        print(json.dumps(rec), flush=True)
        got += 1


if __name__ == "__main__":
    main()
