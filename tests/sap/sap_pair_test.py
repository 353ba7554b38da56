#!/usr/bin/python3
"""Two private hosts joined by veth (fixture "pair"): our SAP side against independent
peers and tshark.

  1. Our announcer in host a; in host b our listener, an independent receiver that
     decodes the raw bytes itself, and tshark capturing on b's veth.
     The sequence: announce SDP 1, change it to SDP 2, withdraw.
  2. An independent sender in host b; our listener in host a hears it, and ignores a
     deletion of that session sent from a's address.

usage: sap_pair_test.py SAP_PEER   (env TOVREN_NETNS, TOVREN_FIXTURE)
"""
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading

N = os.environ.get("TOVREN_NETNS")
F = os.environ.get("TOVREN_FIXTURE")
HERE = os.path.dirname(os.path.abspath(__file__))
PY = "/usr/bin/python3"
WAIT = 30  # seconds; generous for a loaded machine
# tshark reads every dissector before it captures: many seconds on a loaded machine.
CAPTURE_START = 90

procs = []
cleanup = []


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
        self.pending = []
        threading.Thread(target=self._pump, args=(self.p.stdout, True), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.p.stderr, stderr_lines), daemon=True).start()

    def _pump(self, stream, to_queue):
        for line in stream:
            # The log's colour reset may precede the next line of our own output.
            line = line.replace("\x1b[0m", "")
            (self.lines.put if to_queue else self.err.append)(line.rstrip("\n"))

    def expect(self, pred, what, seconds=WAIT):
        """The first line, in arrival order, that matches; other lines stay for later."""
        for i, line in enumerate(self.pending):
            if pred(line):
                del self.pending[i]
                return line
        while True:
            try:
                line = self.lines.get(timeout=seconds)
            except queue.Empty:
                fail(f"timed out waiting for {what}; unmatched {self.pending[-8:]}; stderr {self.err[-5:]}")
            if pred(line):
                return line
            self.pending.append(line)

    def send(self, text):
        self.p.stdin.write(text)
        self.p.stdin.flush()


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


def check(cond, msg):
    if not cond:
        fail(msg)
    print("ok:", msg)


def make_hash(data):
    h = 5381
    for b in data:
        h = (h * 33 + (b - 256 if b > 127 else b)) % 65536
    return h


def aes67_sdp(origin, name, session_id, group):
    lines = [
        "v=0",
        f"o=- {session_id} {session_id} IN IP4 {origin}",
        f"s={name}",
        f"c=IN IP4 {group}/32",
        "t=0 0",
        "a=clock-domain:PTPv2 0",
        "m=audio 5004 RTP/AVP 98",
        f"c=IN IP4 {group}/32",
        "a=rtpmap:98 L24/48000/2",
        "a=ptime:1",
        "a=ts-refclk:ptp=IEEE1588-2008:00-00-5E-EF-10-00-00-06:0",
        "a=mediaclk:direct=0",
    ]
    return "".join(l + "\r\n" for l in lines)


def escape(s):
    return s.replace("\\", "\\\\").replace("\r", "\\r").replace("\n", "\\n")


def main():
    if os.getuid() != 0:
        # In CI (TOVREN_REQUIRE_NETNS=1) a missing prerequisite fails instead of skipping.
        if os.environ.get("TOVREN_REQUIRE_NETNS") == "1":
            sys.exit("needs root")
        print("needs root: skipped")
        sys.exit(77)
    peer = sys.argv[1]
    addr_a, addr_b = sh(N, "addr", F, "a"), sh(N, "addr", F, "b")
    if_b = sh(N, "ifname", F, "b")
    work = tempfile.mkdtemp(prefix="sap-pair-")
    cleanup.append(lambda: shutil.rmtree(work, ignore_errors=True))
    os.chmod(work, 0o755)

    sdp1 = aes67_sdp(addr_a, "Stage left", 1001, "239.69.11.44")
    sdp2 = aes67_sdp(addr_a, "Stage left", 1002, "239.69.11.45")
    remote = aes67_sdp(addr_b, "Remote mic", 2001, "239.69.22.1")
    marker = aes67_sdp(addr_a, "Marker", 3001, "239.69.33.1")
    for name, text in (("sdp1", sdp1), ("sdp2", sdp2), ("remote", remote), ("marker", marker)):
        with open(os.path.join(work, name), "w", newline="") as f:
            f.write(text)
    h1, h2 = make_hash(sdp1.encode()), make_hash(sdp2.encode())
    pcap = os.path.join(work, "sap.pcap")

    # --- 1: our announcer -> independent receiver, our listener, tshark ----------------
    tshark = proc("b", "tshark", "-n", "-i", if_b, "-f", "udp port 9875", "-c", "4", "-a", f"duration:{WAIT}",
                  "-w", pcap, stderr_lines=True)
    tshark.expect(lambda l: "Capture started" in l, "tshark to capture", CAPTURE_START)
    rx = proc("b", PY, os.path.join(HERE, "sap_rx.py"), addr_b, "4", str(WAIT))
    rx.expect(lambda l: l == "READY", "independent receiver")
    ours_b = proc("b", peer, "listen", addr_b, "-")
    ours_b.expect(lambda l: l == "READY", "our listener in b")

    ann = proc("a", peer, "announce", addr_a, "30000")
    s1, s2 = os.path.join(work, "sdp1"), os.path.join(work, "sdp2")
    # a source's service: announce, change (withdraws the old text, announces the new), withdraw
    ann.send(f"reset stage-left {s1}\nsleep 200\nreset stage-left {s2}\nsleep 200\nclean\nquit\n")

    expected = [(0, h1, sdp1), (1, h1, sdp1), (0, h2, sdp2), (1, h2, sdp2)]
    got = [json.loads(rx.expect(lambda l: l.startswith("{"), f"datagram {i}")) for i in range(4)]
    for i, (rec, (mtype, h, sdp)) in enumerate(zip(got, expected)):
        check(rec["first_byte"] == (0x24 if mtype else 0x20) and rec["auth_len"] == 0
              and rec["version"] == 1 and rec["address_type"] == 0,
              f"datagram {i}: header byte {rec['first_byte']:#x}, auth length 0")
        check(rec["hash"] == h and rec["hash"] != 0, f"datagram {i}: message id hash {rec['hash']:#06x}")
        check(rec["origin"] == addr_a and rec["from"] == addr_a, f"datagram {i}: origin and source {addr_a}")
        check(rec["payload_type"] == "application/sdp", f"datagram {i}: payload type")
        check(rec["payload"] == sdp, f"datagram {i}: full SDP text ({'deletion' if mtype else 'announcement'})")
        check(rec["len"] == 24 + len(sdp), f"datagram {i}: length 24 + SDP")

    events = [ours_b.expect(lambda l: l.startswith("EVENT "), f"listener event {i}") for i in range(4)]
    want = [f"EVENT {k} {addr_a} {h} {escape(s)}" for k, h, s in
            (("added", h1, sdp1), ("removed", h1, sdp1), ("added", h2, sdp2), ("removed", h2, sdp2))]
    check(events == want, "our listener in b: added 1, removed 1, added 2, removed 2")
    browsed = [ours_b.expect(lambda l: l.startswith("BROWSE "), f"browser event {i}") for i in range(4)]
    want = [f"BROWSE {k} Stage left {escape(s)}" for k, s in
            (("added", sdp1), ("removed", sdp1), ("added", sdp2), ("removed", sdp2))]
    check(browsed == want, "our browser in b: the parsed SDP of each event writes back the announced text")
    ours_b.send("ids\n")
    check(ours_b.expect(lambda l: l.startswith("IDS"), "ids").rstrip() == "IDS", "our browser in b: nothing heard now")
    ours_b.send("quit\n")

    try:
        tshark.p.wait(timeout=WAIT)
    except subprocess.TimeoutExpired:
        fail("tshark did not finish")
    fields = ["sap.flags.t", "sap.originating_source", "sap.message_identifier_hash", "sap.payload_type",
              "sdp.owner", "sdp.session_name", "sdp.connection_info", "sdp.session_attr", "sdp.media",
              "sdp.media_attr"]
    out = sh(N, "run", F, "b", "tshark", "-n", "-r", pcap, "-T", "fields", "-E", "separator=\t", "-E",
             "aggregator=|", *sum((["-e", f] for f in fields), []))
    rows = [l.split("\t") for l in out.splitlines()]
    check(len(rows) == 4, f"tshark decoded 4 SAP packets: {rows}")
    for i, (row, (mtype, h, sdp)) in enumerate(zip(rows, expected)):
        r = dict(zip(fields, row))
        lines = sdp.split("\r\n")
        check(r["sap.flags.t"] in (("True", "1") if mtype else ("False", "0")), f"tshark {i}: message type {mtype}")
        check(r["sap.originating_source"] == addr_a, f"tshark {i}: originating source")
        check(int(r["sap.message_identifier_hash"], 0) == h, f"tshark {i}: message identifier hash")
        check(r["sap.payload_type"] == "application/sdp", f"tshark {i}: payload type")
        check("o=" + r["sdp.owner"] == lines[1] and "s=" + r["sdp.session_name"] == lines[2],
              f"tshark {i}: SDP origin and name")
        check(r["sdp.connection_info"].split("|") == [lines[3][2:], lines[7][2:]]
              and r["sdp.session_attr"] == lines[5][2:] and "m=" + r["sdp.media"] == lines[6]
              and r["sdp.media_attr"].split("|") == [l[2:] for l in lines[8:12]],
              f"tshark {i}: SDP connection, attributes and media")
    bad = sh(N, "run", F, "b", "tshark", "-n", "-r", pcap, "-Y",
             "_ws.malformed or _ws.expert.severity >= warning")
    check(bad == "", f"tshark found no malformed packet or warning: {bad!r}")

    # --- 2: independent sender in b -> our listener in a --------------------------------
    ours_a = proc("a", peer, "listen", addr_a, "-")
    ours_a.expect(lambda l: l == "READY", "our listener in a")
    rfile = os.path.join(work, "remote")
    sh(N, "run", F, "b", PY, os.path.join(HERE, "sap_tx.py"), addr_b, addr_b, "0xA5C3", "announce", rfile)
    added = ours_a.expect(lambda l: l.startswith("EVENT added"), "the announcement")
    check(added == f"EVENT added {addr_b} {0xA5C3} {escape(remote)}",
          "our listener in a heard the independent sender's announcement")
    ours_a.send("ids\n")
    check(ours_a.expect(lambda l: l.startswith("IDS"), "ids") == "IDS sap://Remote mic",
          "our browser in a lists sap://Remote mic")
    # A deletion of b's session sent from a's address, b's origin in its field: ignored. The
    # announcement sent after it from a marks when it has been heard (one receive cycle, in order).
    sh(N, "run", F, "a", PY, os.path.join(HERE, "sap_tx.py"), addr_a, addr_b, "0xA5C3", "delete", rfile)
    sh(N, "run", F, "a", PY, os.path.join(HERE, "sap_tx.py"), addr_a, addr_a, "0x5A5A", "announce",
       os.path.join(work, "marker"))
    ours_a.expect(lambda l: l.startswith(f"EVENT added {addr_a} {0x5A5A} "), "the marker announcement")
    removed = [l for l in ours_a.pending if l.startswith("EVENT removed")]
    check(removed == [], f"a deletion from another address than the announcer's removes nothing {removed}")
    ours_a.send("ids\n")
    check(ours_a.expect(lambda l: l.startswith("IDS"), "ids") == "IDS sap://Remote mic",
          "our browser in a still lists sap://Remote mic")
    sh(N, "run", F, "b", PY, os.path.join(HERE, "sap_tx.py"), addr_b, addr_b, "0xA5C3", "delete", rfile)
    events = [ours_a.expect(lambda l: l.startswith("EVENT removed"), "listener event")]
    check(events == [f"EVENT removed {addr_b} {0xA5C3} {escape(remote)}"],
          "our listener in a heard the independent sender's deletion")
    browsed = [ours_a.expect(lambda l: l.startswith("BROWSE ") and " Remote mic " in l, f"browser event {i}")
               for i in range(2)]
    check(browsed == [f"BROWSE added Remote mic {escape(remote)}", f"BROWSE removed Remote mic {escape(remote)}"],
          "our browser in a reported the independent sender's session by name")
    ours_a.send("quit\n")
    print("PASS")


if __name__ == "__main__":
    try:
        main()
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()  # by its own pid
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        for c in cleanup:
            c()
