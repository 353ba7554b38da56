#!/usr/bin/python3
"""Independent SAP sender: builds an RFC 2974 message by hand (version 1, IPv4 origin,
the given non-zero hash, "application/sdp" + NUL, the SDP text) and sends it to the
group from one interface address. Further HASH KIND SDPFILE triples are sent after it from
the same socket, back to back (a deletion and the announcement that follows it, as an
announcer sends them, without a process start between them).

usage: sap_tx.py IFADDR ORIGIN HASH announce|delete SDPFILE [HASH announce|delete SDPFILE]...
"""
import socket
import struct
import sys

GROUP, PORT = "239.255.255.255", 9875


def message(origin, msg_hash, kind, path):
    msg_hash = int(msg_hash, 0)
    assert msg_hash != 0 and kind in ("announce", "delete")
    with open(path, "rb") as f:
        sdp = f.read()
    flags = (1 << 5) | (4 if kind == "delete" else 0)
    return struct.pack("!BBH", flags, 0, msg_hash) + socket.inet_aton(origin) + b"application/sdp\0" + sdp


def main():
    ifaddr, origin, rest = sys.argv[1], sys.argv[2], sys.argv[3:]
    assert rest and len(rest) % 3 == 0, __doc__
    msgs = [message(origin, *rest[i:i + 3]) for i in range(0, len(rest), 3)]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ifaddr))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    s.bind((ifaddr, 0))
    for msg in msgs:
        s.sendto(msg, (GROUP, PORT))


if __name__ == "__main__":
    main()
