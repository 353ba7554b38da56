#!/usr/bin/python3
"""An independent driver written from the message tables: answers the link probe over
NETLINK_USERSOCK and checks every frame byte for byte.

usage: mini_driver.py <link_probe>"""
import os
import socket
import struct
import subprocess
import sys
import threading

NETLINK_USERSOCK = 2
NLHDR = struct.Struct("=IHHII")   # length, type, flags, sequence, port id
MSGHDR = struct.Struct("=iiII8s")  # id, errCode, dataSize, padding, address field
HANDLE = 0x123456789
RECORD = bytes([402 & 0xFF, 402 >> 8, 0, 0]) + bytes((i * 7 + 3) & 0xFF for i in range(4, 402))
PTP = struct.pack("=iQi", 1, 0xAABBCCDD00112233, -7)

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def frame(msg_id, err, data, port):
    used = 40 + len(data)
    total = (used + 3) // 4 * 4
    return (NLHDR.pack(total, 0, 0, 0, port) + MSGHDR.pack(msg_id, err, len(data), 0, bytes(8))
            + data + bytes(total - used))


def parse(buf):
    length, _typ, flags, _seq, port = NLHDR.unpack_from(buf, 0)
    msg_id, err, size, _pad, _addr = MSGHDR.unpack_from(buf, 16)
    return length, flags, port, msg_id, err, size, buf[40:40 + size]


def main():
    probe = sys.argv[1]
    sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_USERSOCK)
    my_port = os.getpid() | 0x10000000
    sock.bind((my_port, 0))
    sock.settimeout(10)
    env = dict(os.environ, TOVREN_DRIVER="usersock:%d" % my_port)
    child = subprocess.Popen([probe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
    listener = child.pid | 0x40000000

    # Each request: the data we expect, the frame length, and our answer.
    expect = {
        20: (b"", 40, 0, b""),
        0: (b"", 40, 0, b""),
        15: (b"eth0\0", 48, 0, b""),
        16: (RECORD, 444, 0, struct.pack("=Q", HANDLE)),
        6: (b"", 40, 0, struct.pack("=I", 44100)),
        17: (struct.pack("=Q", HANDLE), 48, 0, b""),
        32: (b"", 40, 0, PTP),
        21: (b"", 40, 0, b""),
    }
    seen = []
    driver_answers = []

    def serve():
        while True:
            try:
                buf, (src, _groups) = sock.recvfrom(4096)
            except socket.timeout:
                check(False, "driver: nothing received for 10 s")
                return
            length, flags, port, msg_id, err, size, data = parse(buf)
            if src == listener:
                driver_answers.append((length, port, msg_id, err, size))
                if len(driver_answers) == 1:
                    answered.set()
                continue
            seen.append(msg_id)
            check(src == child.pid, "request %d from port %d, not the pid %d" % (msg_id, src, child.pid))
            check(msg_id in expect, "unexpected request id %d" % msg_id)
            if msg_id not in expect:
                continue
            want, want_len, answer_err, answer_data = expect[msg_id]
            check(len(buf) == want_len and length == want_len,
                  "request %d: length %d (received %d), want %d" % (msg_id, length, len(buf), want_len))
            check(flags == 0, "request %d: flags %d" % (msg_id, flags))
            check(port == child.pid, "request %d: port id %d, want %d" % (msg_id, port, child.pid))
            check(err == 0, "request %d: errCode %d" % (msg_id, err))
            check(data == want, "request %d: data %r" % (msg_id, data[:16]))
            check(bytes(buf[40 + size:]) == bytes(len(buf) - 40 - size), "request %d: pad not zero" % msg_id)
            sock.sendto(frame(msg_id, answer_err, answer_data, my_port), (src, 0))
            if msg_id == 21:
                # After bye the driver sends one more request; the link must not need it.
                return

    answered = threading.Event()
    server = threading.Thread(target=serve)
    server.start()

    out = []
    for line in child.stdout:
        out.append(line.strip().lstrip("."))  # the start's wait prints dots
        if line.strip() == "serving":
            break
    # A driver request: the base handler answers errCode 999 without data.
    sock.sendto(frame(25, 0, b"", my_port), (listener, 0))
    check(answered.wait(10), "no answer to driver request 25")
    if driver_answers:
        length, port, msg_id, err, size = driver_answers[0]
        check((length, port, msg_id, err, size) == (40, child.pid, 25, 999, 0),
              "answer to driver request: %r" % (driver_answers[0],))
    child.stdin.write("stop\n")
    child.stdin.flush()
    try:
        rest, _ = child.communicate(timeout=15)
    except subprocess.TimeoutExpired:
        child.kill()
        check(False, "probe did not stop")
        rest = ""
    out += rest.splitlines()
    server.join(15)
    check(child.returncode == 0, "probe exit %r" % child.returncode)
    check(seen == [20, 0, 15, 16, 6, 17, 32, 21], "request order %r" % seen)
    replies = {l.split()[1]: l for l in out if l.startswith("reply ")}
    check(replies.get("16", "").endswith("size=8 data=" + struct.pack("=Q", HANDLE).hex()),
          "handle reply: %r" % replies.get("16"))
    check(replies.get("6", "").endswith("size=4 data=" + struct.pack("=I", 44100).hex()),
          "rate reply: %r" % replies.get("6"))
    check(replies.get("32", "").endswith("size=16 data=" + PTP.hex()), "PTP reply: %r" % replies.get("32"))
    check(sorted(replies) == sorted(["0", "15", "16", "6", "17", "32"]), "replies: %r" % out)
    check(all(" rc=0 err=0 " in l for l in replies.values()), "replies: %r" % out)
    print("\n".join(out))
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("mini driver agrees")
    return 0


if __name__ == "__main__":
    sys.exit(main())
