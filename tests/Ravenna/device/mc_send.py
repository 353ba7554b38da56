#!/usr/bin/python3
"""Sends UDP datagrams in order, each from a chosen local address (run in the peer host).

usage: mc_send.py SRC:DST:PORT:TEXT ...
A multicast destination leaves through the source address's interface with TTL 1.
"""
import socket
import sys

for spec in sys.argv[1:]:
    src, dst, port, text = spec.split(":", 3)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((src, 0))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(src))
    s.sendto(text.encode(), (dst, int(port)))
    s.close()
