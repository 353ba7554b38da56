#!/usr/bin/python3
"""Resident memory a running HTTP server spends per idle connection, and what it keeps
after a burst of requests. Loopback only; every socket it opens is closed on exit.

    idle_rss.py PID PORT [--conns N] [--path /index.html] [--burst-seconds S]

PID is the server's process (bench_httprtsp_server, or nginx's worker). Steps:
  1. RSS of PID at rest;
  2. N connections opened and left idle (nothing sent); RSS again;
  3. one keep-alive GET on each, answered, then idle again; RSS again;
  4. all closed; after a second, RSS again;
  5. with --burst-seconds: 64 connections requesting back to back for S seconds,
     closed, a second of rest, RSS again.
Prints KEY=value lines (ab.sh reads them): rss_rest_kb, idle_bytes_per_conn,
after_request_bytes_per_conn, rss_closed_kb, rss_after_burst_kb, burst_requests.
"""
import argparse
import os
import sys
import socket
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from proc_status import rss_kb  # noqa: E402


def settle(pid, seconds=1.0):
    time.sleep(seconds)
    return rss_kb(pid)


def request(path):
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n" % path).encode()


def read_reply(s):
    """Reads one reply (Content-Length or chunked); returns False on a closed connection."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return False
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    headers = head.decode("latin-1").lower()
    if "transfer-encoding: chunked" in headers:
        while not rest.endswith(b"0\r\n\r\n"):
            chunk = s.recv(65536)
            if not chunk:
                return False
            rest += chunk
        return True
    length = 0
    for line in headers.split("\r\n"):
        if line.startswith("content-length:"):
            length = int(line.split(":", 1)[1])
    while len(rest) < length:
        chunk = s.recv(65536)
        if not chunk:
            return False
        rest += chunk
    return True


def burst(port, path, seconds, conns=64):
    end = time.monotonic() + seconds
    counts = []

    def worker():
        n = 0
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                while time.monotonic() < end:
                    s.sendall(request(path))
                    if not read_reply(s):
                        break
                    n += 1
        except OSError:
            pass
        counts.append(n)

    threads = [threading.Thread(target=worker) for _ in range(conns)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(seconds + 30)
    return sum(counts)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("pid", type=int)
    ap.add_argument("port", type=int)
    ap.add_argument("--conns", type=int, default=500)
    ap.add_argument("--path", default="/index.html")
    ap.add_argument("--burst-seconds", type=float, default=0)
    args = ap.parse_args()

    rest = settle(args.pid, 0.5)
    socks = []
    try:
        for _ in range(args.conns):
            socks.append(socket.create_connection(("127.0.0.1", args.port), timeout=10))
        idle = settle(args.pid)
        for s in socks:
            s.sendall(request(args.path))
            if not read_reply(s):
                raise RuntimeError("connection closed before its reply")
        answered = settle(args.pid)
    finally:
        for s in socks:
            s.close()
    closed = settle(args.pid)
    print("rss_rest_kb=%d" % rest)
    print("idle_bytes_per_conn=%.0f" % ((idle - rest) * 1024 / args.conns))
    print("after_request_bytes_per_conn=%.0f" % ((answered - rest) * 1024 / args.conns))
    print("rss_closed_kb=%d" % closed)
    if args.burst_seconds > 0:
        n = burst(args.port, args.path, args.burst_seconds)
        print("burst_requests=%d" % n)
        print("rss_after_burst_kb=%d" % settle(args.pid))


if __name__ == "__main__":
    main()
