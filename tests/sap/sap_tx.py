#!/usr/bin/python3
"""Independent SAP sender: builds an RFC 2974 message by hand (version 1, IPv4 origin,
the given non-zero hash, "application/sdp" + NUL, the SDP text) and sends it to the
group from one interface address.

usage: sap_tx.py IFADDR ORIGIN HASH announce|delete SDPFILE
"""
import socket
import struct
import sys

GROUP, PORT = "239.255.255.255", 9875


def main():
    ifaddr, origin, msg_hash, kind, path = sys.argv[1], sys.argv[2], int(sys.argv[3], 0), sys.argv[4], sys.argv[5]
    assert msg_hash != 0
    with open(path, "rb") as f:
        sdp = f.read()
    flags = (1 << 5) | (4 if kind == "delete" else 0)
    msg = struct.pack("!BBH", flags, 0, msg_hash) + socket.inet_aton(origin) + b"application/sdp\0" + sdp
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ifaddr))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    s.bind((ifaddr, 0))
    s.sendto(msg, (GROUP, PORT))


if __name__ == "__main__":
    main()
