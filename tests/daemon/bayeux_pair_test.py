#!/usr/bin/python3
"""Two private hosts joined by veth (fixture "pair"): the paired-DAC Bayeux client in
host a against the fake DAC on port 80 of host b, with tshark on a's veth decoding the
requests as RTSP ("-d tcp.port==80,rtsp"), as the DAC's web port must read them.

Checks: every request line is "POST /cometd RTSP/1.1" with the JSON content type; each
body is a one-element array whose members stand in the client's order; the handshake
body is exactly the expected text; what tshark saw is what the DAC recorded; the DAC
applied the settings message.

usage: bayeux_pair_test.py BAYEUX_PROBE FAKE_DAC   (env TOVREN_NETNS, TOVREN_FIXTURE)
"""
import json
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

N = os.environ.get("TOVREN_NETNS")
F = os.environ.get("TOVREN_FIXTURE")
PY = "/usr/bin/python3"
WAIT = 30  # seconds; generous for a loaded machine
# tshark reads every dissector before it captures: many seconds on a loaded machine.
CAPTURE_START = 90

procs = []


def sh(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.strip()


class proc:
    """A process in one host; its output lines are read into a queue."""

    def __init__(self, host, *cmd, stderr_lines=False):
        self.p = subprocess.Popen([N, "run", F, host, *cmd], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, bufsize=1)
        procs.append(self.p)
        self.lines = queue.Queue()
        self.err = []
        threading.Thread(target=self._pump, args=(self.p.stdout, True), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.p.stderr, stderr_lines), daemon=True).start()

    def _pump(self, stream, to_queue):
        for line in stream:
            line = line.replace("\x1b[0m", "")
            (self.lines.put if to_queue else self.err.append)(line.rstrip("\n"))

    def expect(self, pred, what, seconds=WAIT):
        seen = []
        while True:
            try:
                line = self.lines.get(timeout=seconds)
            except queue.Empty:
                fail(f"timed out waiting for {what}; seen {seen[-8:]}; stderr {self.err[-5:]}")
            if pred(line):
                return line
            seen.append(line)


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


def check(cond, msg):
    if not cond:
        fail(msg)
    print("ok:", msg)


def control(port, cmd):
    # The control port listens on 127.0.0.1 inside host b: reach it from there.
    code = ("import json,socket,sys;s=socket.create_connection(('127.0.0.1',%d),10);"
            "s.sendall(sys.argv[1].encode()+b'\\n');f=s.makefile('rb');print(f.readline().decode())" % port)
    out = sh(N, "run", F, "b", PY, "-c", code, json.dumps(cmd))
    return json.loads(out)


ORDER = {
    "/meta/handshake": ["version", "minimumVersion", "channel", "supportedConnectionTypes", "id"],
    "/meta/subscribe": ["channel", "id", "clientId", "subscription"],
    "/meta/disconnect": ["channel", "connectionType", "id", "clientId"],
}
PUBLISH_ORDER = ["channel", "id", "clientId", "data"]


def main():
    if os.getuid() != 0:
        # In CI (TOVREN_REQUIRE_NETNS=1) a missing prerequisite fails instead of skipping.
        if os.environ.get("TOVREN_REQUIRE_NETNS") == "1":
            sys.exit("needs root")
        print("needs root: skipped")
        sys.exit(77)
    probe, fake = sys.argv[1], sys.argv[2]
    addr_b = sh(N, "addr", F, "b")
    if_a = sh(N, "ifname", F, "a")
    work = tempfile.mkdtemp(prefix="bayeux-pair-")
    os.chmod(work, 0o755)
    pcap = os.path.join(work, "cometd.pcap")
    try:
        dac = proc("b", PY, fake, "--host", addr_b, "--port", "80")
        ready = dac.expect(lambda l: l.startswith("PORT "), "the fake DAC")
        control_port = int(ready.split()[3])

        tshark = proc("a", "tshark", "-n", "-i", if_a, "-f", "tcp port 80", "-a", f"duration:{WAIT}",
                      "-w", pcap, stderr_lines=True)
        tshark.expect(lambda l: "Capture started" in l, "tshark to capture", CAPTURE_START)

        client = proc("a", probe, addr_b, "80")
        steps = {}
        while True:
            line = client.expect(lambda l: re.match(r"^(handshake|update|settings|disconnect|error|DONE)\b", l),
                                 "the probe")
            if line == "DONE":
                break
            k, _, v = line.partition(" ")
            steps[k] = v
        check(steps == {"handshake": "1", "update": "1", "settings": "1", "disconnect": "1"},
              f"every step acknowledged by the DAC in host b: {steps}")
        client.p.wait(WAIT)

        recorded = control(control_port, {"op": "recorded"})["recorded"]
        state = control(control_port, {"op": "state"})["state"]
        check([m for m in state["_modules"] if m["id"] == 6][0]["attenuation"] == -150,
              "the DAC applied the settings message")
        # The capture hands packets to the file in blocks, and what it holds when it is
        # interrupted is lost: it stops once the file has every request and then stays the
        # same for a second.
        def in_file():
            r = subprocess.run(["tshark", "-n", "-r", pcap], capture_output=True, text=True)
            return r.stdout.count("\n"), r.stdout.count("POST /cometd")
        end, last, same_since = time.monotonic() + WAIT, None, time.monotonic()
        while time.monotonic() < end:
            now = in_file()
            if now != last:
                last, same_since = now, time.monotonic()
            elif now[1] >= len(recorded) and time.monotonic() - same_since >= 1:
                break
            time.sleep(0.2)
        tshark.p.send_signal(signal.SIGINT)
        tshark.p.wait(WAIT)

        # tshark's RTSP dissector on port 80: each request's text block begins with the
        # request line. POST is no RTSP method, so it shows the lines without parsing
        # them as a request: read its text.
        verbose = sh("tshark", "-n", "-r", pcap, "-d", "tcp.port==80,rtsp", "-Y", "tcp.dstport==80 && rtsp", "-V")
        sections, current = [], None
        for line in verbose.splitlines():
            if line.startswith("Real Time Streaming Protocol"):
                current = []
                sections.append(current)
            elif current is not None and line.startswith("    "):
                current.append(line.strip())
            else:
                current = None
        lines = [l for sec in sections for l in sec]
        decoded = lines.count(r"POST /cometd RTSP/1.1\r\n")
        check(decoded == len(recorded) == 6,
              f"tshark decoded {decoded} RTSP request lines, the DAC recorded {len(recorded)} requests")

        # The client's bytes as they crossed the wire: TCP stream 0 from a to b.
        follow = sh("tshark", "-n", "-r", pcap, "-q", "-z", "follow,tcp,raw,0")
        hexes = [l for l in follow.splitlines() if re.fullmatch(r"[0-9a-f]+", l)]
        stream = bytes.fromhex("".join(hexes))
        bodies = []
        while stream:
            head, sep, rest = stream.partition(b"\r\n\r\n")
            check(sep == b"\r\n\r\n", "a complete header block")
            head_lines = head.decode().split("\r\n")
            check(head_lines[0] == "POST /cometd RTSP/1.1", f"request line {head_lines[0]!r}")
            headers = [tuple(h.split(": ", 1)) for h in head_lines[1:]]
            check(("content-type", "application/json;charset=UTF8") in headers, "the JSON content type")
            check(("access-control-allow-origin", "*") in headers, "the CORS header")
            check(("connection", "Keep-Alive") in headers, "kept alive")
            length = int(dict(headers)["content-length"])
            bodies.append(rest[:length].decode())
            stream = rest[length:]
        for body, rec in zip(bodies, recorded):
            check(body == rec["body"], f"what tshark saw is what the DAC read: {body}")
            batch = json.loads(body, object_pairs_hook=lambda pairs: pairs)
            check(isinstance(batch, list) and len(batch) == 1, "a batch of one message")
            names = [k for k, _ in batch[0]]
            msg = dict(batch[0])
            want = ORDER.get(msg["channel"], PUBLISH_ORDER)
            check(names == want, f"{msg['channel']} members in order {names}")
        hs = json.loads(bodies[0])[0]
        expected = ('[{"version":"1.0","minimumVersion":"0.9","channel":"/meta/handshake",'
                    '"supportedConnectionTypes":["long-polling","callback-polling"],"id":"%s"}]' % hs["id"])
        check(bodies[0] == expected, "the handshake body exactly")
        check([json.loads(b)[0]["channel"] for b in bodies] ==
              ["/meta/handshake", "/meta/subscribe", "/meta/subscribe", "/service/ravenna/commands",
               "/service/ravenna/settings", "/meta/disconnect"], "the requests in order")
        dac.p.stdin.close()
        dac.p.wait(WAIT)
        print("PASS")
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        if os.environ.get("KEEP"):
            print("kept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
