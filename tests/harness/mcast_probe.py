"""Multicast probe for the harness tests, run inside a private host.

  mcast_probe.py recv GROUP PORT COUNT SECONDS IFADDR...   join GROUP on each interface (by
      address) and print "payload interface source" for each datagram, until COUNT arrived
      or SECONDS passed
  mcast_probe.py send GROUP PORT IFADDR PAYLOAD            send PAYLOAD to GROUP out of the
      interface that holds IFADDR
"""
import socket
import struct
import sys
import time

IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)


def recv(group, port, count, seconds, ifaddrs):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    s.bind((group, port))
    for a in ifaddrs:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(group) + socket.inet_aton(a))
    print("ready", flush=True)
    deadline = time.monotonic() + seconds
    got = 0
    while got < count and time.monotonic() < deadline:
        s.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            data, anc, _, src = s.recvmsg(2048, socket.CMSG_SPACE(12))
        except socket.timeout:
            break
        ifname = "?"
        for level, kind, value in anc:
            if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                ifname = socket.if_indextoname(struct.unpack("i", value[:4])[0])
        print(data.decode(), ifname, src[0], flush=True)
        got += 1


def send(group, port, ifaddr, payload):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ifaddr))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    s.sendto(payload.encode(), (group, port))


if sys.argv[1] == "recv":
    recv(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]), sys.argv[6:])
else:
    send(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5])
