#!/usr/bin/python3
"""What changes nothing touches no stream, and what a peer sends is bounded.

Runs at the link's far end (story peer ...), with the NMOS node on:

  1. a sending source, then writes that leave its stream as it is, over REST (its destination
     as "a.b.c.d" and as "a.b.c.d:5004", map, codec, ttl, payload type, frame size,
     enabled:true, the whole stream object it shows), over CometD (its destination) and over
     IS-05 (an activation to the destination it has): each answers as before and the driver
     keeps the source's one stream (same handle); its reference clock changed is announced
     in a new SDP with the stream kept; a real change (the TTL) is a new stream;
  2. 100 IS-05 activations to the same destination write a few log lines each, not one per
     source (eight sources);
  3. an RTSP server of the story's own describes a session to a sink, then ANNOUNCEs the same
     SDP as fast as it can for 10 s: the sink keeps its stream, the log grows by less than
     0.5 MB; 50 changed SDPs within a second are taken as few changes, the last one kept;
  4. an 8 MB SDP over HTTP and in a DESCRIBE answer: the sinks are refused with a state code,
     keep no SDP, and the daemon's memory stays flat;
  5. an auto-unicast source described with a Unicast_client_port the device cannot send to
     (1, 1023, 30001, 32767, 65535): 400, the source unchanged with no stream; a receiver on
     a good port is served while it holds its connection, and a second receiver too.

Prints "ok"/"FAIL" lines; exit status 1 on any failure."""
import json
import os
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from story_support import checker, driver, eventually, failures  # noqa: E402

check = checker("quiet: ")
REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
STATE = os.environ["TOVREN_RUN_STATE"]
WAIT = 60  # bound of each wait for an event (sanitizer builds are slow)
STORM_SECONDS = 10
STORM_MAX_ANNOUNCES = 200000
LOG_BOUND = 512 * 1024  # bytes of log a storm may add in STORM_SECONDS
RSS_BOUND_KB = 24 * 1024  # what the big SDPs may add to the daemon's memory
BIG = 8 * 1024 * 1024


def run_env():
    with open(os.path.join(STATE, "run.env"), encoding="utf-8") as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)


ENV = run_env()
ADDR, PEER, PORT = ENV["ADDR"], ENV["PEER_ADDR"], int(ENV["PORT"])
NMOS_PORT = int(ENV.get("NMOS_PORT") or 0)
DAEMON_PID = int(ENV["DAEMON_PID"])
CONTROL = os.path.join(STATE, "driver.sock")
LOG = os.path.join(STATE, "daemon.log")
CONN = "/x-nmos/connection/v1.0/single/"


def http(method, url, body=None):
    """(status, text) of one request; (0, why) when there is no answer."""
    request = urllib.request.Request(url, method=method, data=body.encode() if body is not None else None,
                                     headers={"Content-Type": "application/json"} if body is not None else {})
    try:
        with urllib.request.urlopen(request, timeout=20) as reply:
            return reply.status, reply.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode("utf-8", "replace")
    except OSError as e:
        return 0, str(e)


def device(path):
    return "http://%s:%d%s" % (ADDR, PORT, path)


def configure(path, value):
    status, text = http("POST", device("/API/configure_device"), json.dumps({"path": path, "value": value}))
    try:
        return json.loads(text)
    except ValueError:
        return {"status": status, "text": text[:200]}


def status(path):
    _, text = http("GET", device("/API/get_device_status"), json.dumps({"path": path}))
    try:
        return json.loads(text)["data"]["value"]
    except (ValueError, KeyError, TypeError):
        return None


def sessions(kind):
    return status("$.sessions.%s" % kind) or []


def session(kind, ident):
    return next((s for s in sessions(kind) if s.get("id") == ident), None)


def code(kind, ident):
    s = session(kind, ident)
    return s["state"]["code"] if s else None


def made(kind, value):
    answer = configure("$.sessions.%s[?(@.id==0)][0]" % kind, value)
    check(answer == {"code": 200, "error": "Success"}, "%s %r made (%r)" % (kind[:-1], value["name"], answer))
    got = eventually(lambda: next((s for s in sessions(kind) if s.get("name") == value["name"]), None), WAIT)
    return got["id"] if got else None


def streams_of(ident, source=True):
    try:
        listed = driver(CONTROL, {"cmd": "streams"}).get("streams") or []
    except (OSError, ValueError):
        return None
    return [s for s in listed if s.get("session_id") == ident and bool(s.get("is_source")) == source]


def handles(ident, source=True):
    listed = streams_of(ident, source)
    return None if listed is None else sorted(s["handle"] for s in listed)


def log_size():
    return os.path.getsize(LOG)


def log_text_since(offset):
    with open(LOG, "rb") as f:
        f.seek(offset)
        return f.read().decode("utf-8", "replace")


def rss_kb():
    with open("/proc/%d/status" % DAEMON_PID) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def rate():
    try:
        return status("$.ios")[0]["configuration"]["sampleRate"]
    except (TypeError, KeyError, IndexError):
        return 48000


def sdp_text(name, group, version=1, pad=0):
    text = ("v=0\r\no=- 7 %d IN IP4 %s\r\ns=%s\r\nt=0 0\r\nm=audio 5004 RTP/AVP 98\r\nc=IN IP4 %s/32\r\n"
            "a=rtpmap:98 L24/%d/2\r\na=ptime:1\r\n" % (version, PEER, name, group, rate()))
    while pad > 0:  # lines an SDP reader passes over
        line = "a=x-pad:" + "p" * min(1000, pad) + "\r\n"
        text += line
        pad -= len(line)
    return text


# --- 1 and 2: sources ------------------------------------------------------------------

def cometd_publish(message):
    """Publishes a configuration message on CometD with the repository's watcher; its output."""
    argv = ["node", os.path.join(REPO, "scripts", "cometd_watch.mjs"), device("/cometd"), json.dumps(message)]
    try:
        return subprocess.run(argv, capture_output=True, text=True, timeout=60).stdout
    except (OSError, subprocess.TimeoutExpired) as e:
        return "not run: %s" % e


def sender_of(name):
    if not NMOS_PORT:
        return None
    _, text = http("GET", "http://%s:%d/x-nmos/node/v1.2/senders/" % (ADDR, NMOS_PORT))
    try:
        return next((s for s in json.loads(text) if s.get("label") == name), None)
    except ValueError:
        return None


def activate(sender_id, group, port):
    body = {"master_enable": True, "activation": {"mode": "activate_immediate"},
            "transport_params": [{"destination_ip": group, "destination_port": port}]}
    return http("PATCH", "http://%s:%d%ssenders/%s/staged" % (ADDR, NMOS_PORT, CONN, sender_id), json.dumps(body))


def no_op_writes():
    sid = made("sources", {"name": "quiet source", "io": "Audio Device", "map": [0, 1]})
    if sid is None:
        return None
    path = "$.sessions.sources[?(@.id==%d)][0]" % sid
    before = eventually(lambda: code("sources", sid) == 2 and handles(sid), WAIT)
    if not check(bool(before), "the source sends (one driver stream)"):
        return None
    stream = session("sources", sid)["streams"][0]
    address = stream["address"]
    host = address.split(":")[0]
    writes = [
        ("REST: its address", {"streams": [{"address": address}]}),
        ("REST: its address with the default port", {"streams": [{"address": host + ":5004"}]}),
        ("REST: its map", {"streams": [{"map": stream["map"]}]}),
        ("REST: its codec", {"streams": [{"codec": stream["codec"]}]}),
        ("REST: its ttl", {"streams": [{"ttl": stream["ttl"]}]}),
        ("REST: its payload type", {"streams": [{"payload_type": stream["payload_type"]}]}),
        ("REST: its frame size", {"streams": [{"frameSize": stream.get("frameSize", 64)}]}),
        ("REST: enabled:true", {"enabled": True}),
        ("REST: the whole stream object", {"streams": [stream]}),
    ]
    for what, value in writes:
        answer = configure(path, value)
        check(answer == {"code": 200, "error": "Success"}, "%s answers as before (%r)" % (what, answer))
        time.sleep(0.3)  # what a restart would do happens within the request; a margin for the rest
        now = handles(sid)
        check(now == before and code("sources", sid) == 2,
              "%s: the driver keeps the stream (handles %s, then %s; state %s)" % (what, before, now,
                                                                                 code("sources", sid)))
    out = cometd_publish({"path": path, "value": {"streams": [{"address": address}]}})
    check("successful" in out, "CometD: its address answers as before (%s)" % out.strip()[-200:])
    time.sleep(0.3)
    check(handles(sid) == before, "CometD: the driver keeps the stream (%s)" % handles(sid))

    sender = eventually(lambda: sender_of("quiet source"), WAIT) if NMOS_PORT else None
    if check(sender is not None, "the NMOS node lists the source's sender"):
        st, text = activate(sender["id"], host, 5004)
        check(st == 200, "IS-05: an activation to its destination answers 200 (%d %s)" % (st, text[:160]))
        time.sleep(0.3)
        check(handles(sid) == before and code("sources", sid) == 2,
              "IS-05: the driver keeps the stream (%s)" % handles(sid))

    # Only the description changes: announced, the stream kept.
    _, sdp_before = http("GET", device("/by-id/%d" % sid))
    traceable = bool(stream.get("refclk_ptp_traceable"))
    answer = configure(path, {"streams": [{"refclk_ptp_traceable": not traceable}]})
    check(answer == {"code": 200, "error": "Success"}, "the reference clock changed (%r)" % answer)
    changed = eventually(lambda: http("GET", device("/by-id/%d" % sid))[1] != sdp_before, WAIT)
    check(bool(changed), "the SDP names the new reference clock")
    check(handles(sid) == before, "the reference clock: the driver keeps the stream (%s)" % handles(sid))
    configure(path, {"streams": [{"refclk_ptp_traceable": traceable}]})

    # A change the stream record carries: a new stream (the checks above are not blind).
    answer = configure(path, {"streams": [{"ttl": int(stream["ttl"]) % 255 + 1}]})
    renewed = eventually(lambda: (handles(sid) or before) != before and code("sources", sid) == 2, WAIT)
    check(answer.get("code") == 200 and bool(renewed), "a new TTL sets a new stream up (%s)" % handles(sid))
    return sid, sender, host


def activation_log(sid, sender, host):
    if sender is None:
        return
    # Eight sources, so that a line per source per activation would show.
    for i in range(7):
        made("sources", {"name": "quiet extra %d" % i, "io": "Audio Device", "map": [i % 8]})
    eventually(lambda: all(s["state"]["code"] == 2 for s in sessions("sources")), WAIT)
    before = handles(sid)
    lines = len(log_text_since(0).split("\n"))
    count = 100
    bad = 0
    for _ in range(count):
        st, _ = activate(sender["id"], host, 5004)
        bad += st != 200
    check(bad == 0, "%d activations to the same destination answer 200 (%d did not)" % (count, bad))
    added = len(log_text_since(0).split("\n")) - lines
    check(added <= 3 * count, "the log grew by %d lines for %d activations (at most 3 each)" % (added, count))
    check(handles(sid) == before, "the driver kept the stream through them (%s, then %s)" % (before, handles(sid)))


# --- 3 and 4: an RTSP and HTTP server of the story's own ---------------------------------

class Peer:
    """An RTSP server (DESCRIBE answered with the SDP of its path, the connection kept for
    ANNOUNCE) and an HTTP server (GET answered with the SDP of its path)."""

    def __init__(self):
        self.sdps = {}
        self.connections = []
        self.lock = threading.Lock()
        self.rtsp = socket.create_server((PEER, 0))
        self.http = socket.create_server((PEER, 0))
        self.rtsp_port = self.rtsp.getsockname()[1]
        self.http_port = self.http.getsockname()[1]
        for server, rtsp in ((self.rtsp, True), (self.http, False)):
            threading.Thread(target=self.accept, args=(server, rtsp), daemon=True).start()

    def accept(self, server, rtsp):
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn, rtsp), daemon=True).start()

    def serve(self, conn, rtsp):
        data = b""
        try:
            while True:
                end = data.find(b"\r\n\r\n")
                if end < 0:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                    continue
                head, data = data[:end].decode("latin-1"), data[end + 4:]
                first = head.split("\r\n")[0].split()
                headers = dict((k.strip().lower(), v.strip()) for k, _, v in
                               (line.partition(":") for line in head.split("\r\n")[1:]))
                if len(first) < 3 or first[0] not in ("DESCRIBE", "GET"):
                    continue  # the sink's answers to nothing, or an OPTIONS: nothing is needed
                path = first[1].split("://", 1)[-1]
                path = path[path.find("/"):] if "/" in path else "/"
                body = self.sdps.get(path, "").encode()
                if rtsp:
                    with self.lock:
                        self.connections.append((path, conn))
                    head = "RTSP/1.0 200 OK\r\nCSeq: %s\r\n" % headers.get("cseq", "0")
                else:
                    head = "HTTP/1.1 200 OK\r\n"
                if not body:
                    head = head.replace("200 OK", "404 Not Found")
                conn.sendall((head + "Content-Type: application/sdp\r\nContent-Length: %d\r\n\r\n" %
                              len(body)).encode() + body)
        except OSError:
            return

    def connection(self, path):
        with self.lock:
            return next((c for p, c in reversed(self.connections) if p == path), None)

    def announce(self, path, sdp, cseq):
        conn = self.connection(path)
        body = sdp.encode()
        conn.sendall(("ANNOUNCE rtsp://%s:%d%s RTSP/1.0\r\nCSeq: %d\r\nContent-Type: application/sdp\r\n"
                      "Content-Length: %d\r\n\r\n" % (PEER, self.rtsp_port, path, cseq, len(body))).encode() + body)


def sink_sdp(ident):
    s = session("sinks", ident) or {}
    return ((s.get("state") or {}).get("sdp") or {}).get("sdp") or ""


def announce_storm(peer):
    peer.sdps["/storm"] = sdp_text("storm", "239.69.9.1")
    kid = made("sinks", {"name": "quiet storm", "io": "Audio Device", "map": [0, 1],
                         "source": "rtsp://%s:%d/storm" % (PEER, peer.rtsp_port)})
    if kid is None:
        return
    before = eventually(lambda: code("sinks", kid) in (2, 3) and handles(kid, False), WAIT)
    if not check(bool(before), "the RTSP sink plays (one driver stream)"):
        return
    size = log_size()
    sent, cseq = 0, 1
    end = time.monotonic() + STORM_SECONDS
    try:
        while time.monotonic() < end and sent < STORM_MAX_ANNOUNCES:
            cseq += 1
            peer.announce("/storm", peer.sdps["/storm"], cseq)
            sent += 1
    except OSError as e:
        check(False, "the sink's connection stays open under the storm (%s after %d)" % (e, sent))
    time.sleep(1)
    grown = log_size() - size
    check(grown < LOG_BOUND, "%d ANNOUNCEs of the same SDP in %d s: the log grew by %d bytes (< %d)" %
          (sent, STORM_SECONDS, grown, LOG_BOUND))
    check(handles(kid, False) == before and code("sinks", kid) in (2, 3),
          "the same SDP announced: the driver keeps the sink's stream (%s, then %s)" % (before, handles(kid, False)))
    # A burst of real changes: taken coalesced, the last one kept.
    mark = log_size()
    burst = 50
    for i in range(burst):
        cseq += 1
        peer.announce("/storm", sdp_text("storm %d" % i, "239.69.9.1", version=2 + i), cseq)
    last = "s=storm %d" % (burst - 1)
    check(bool(eventually(lambda: last in sink_sdp(kid), WAIT)), "the last of %d changed SDPs is the sink's" % burst)
    taken = log_text_since(mark).count("received SDP (ANNOUNCE)")
    check(taken <= 4, "%d changes within a second were taken %d times (coalesced)" % (burst, taken))
    configure("$.sessions.sinks[?(@.id==%d)][0]" % kid, None)


def big_sdps(peer):
    peer.sdps["/big"] = sdp_text("big", "239.69.9.2", pad=BIG)
    base = rss_kb()
    kinds = [("http", "http://%s:%d/big" % (PEER, peer.http_port), [2, 3]),
             ("http", "http://%s:%d/big" % (PEER, peer.http_port), [4, 5]),
             ("rtsp", "rtsp://%s:%d/big" % (PEER, peer.rtsp_port), [6, 7])]
    ids = []
    for i, (kind, url, outputs) in enumerate(kinds):
        kid = made("sinks", {"name": "quiet big %d" % i, "io": "Audio Device", "map": outputs, "source": url})
        if kid is not None:
            ids.append((kind, kid))
    for kind, kid in ids:
        refused = eventually(lambda: (code("sinks", kid) or 0) < 0, WAIT)
        check(bool(refused), "an 8 MB SDP over %s: the sink is refused with a state code (%s)" %
              (kind, code("sinks", kid)))
        check(len(sink_sdp(kid)) < 16384 and handles(kid, False) == [],
              "the %s sink keeps none of it (sdp of %d bytes, streams %s)" % (kind, len(sink_sdp(kid)),
                                                                          handles(kid, False)))
    time.sleep(5)  # a few fetches again on the back-off
    _, whole = http("GET", device("/commands/get_device_status"))
    grown = rss_kb() - base
    check(grown < RSS_BOUND_KB, "the daemon's memory grew by %d kB (< %d kB)" % (grown, RSS_BOUND_KB))
    check(len(whole) < 1024 * 1024, "the whole status is %d bytes" % len(whole))
    for _, kid in ids:
        configure("$.sessions.sinks[?(@.id==%d)][0]" % kid, None)


# --- 5: auto-unicast receivers ------------------------------------------------------------

def describe(conn, sid, port, cseq):
    """(status, body) of a DESCRIBE on conn asking for port (None: no header)."""
    head = "DESCRIBE rtsp://%s:%d/by-id/%d RTSP/1.0\r\nCSeq: %d\r\n" % (ADDR, PORT, sid, cseq)
    if port is not None:
        head += "Unicast_client_port: %d\r\n" % port
    conn.sendall((head + "\r\n").encode())
    data = b""
    conn.settimeout(20)
    while True:
        end = data.find(b"\r\n\r\n")
        if end >= 0:
            lines = data[:end].decode("latin-1").split("\r\n")
            length = 0
            for line in lines[1:]:
                k, _, v = line.partition(":")
                if k.strip().lower() == "content-length":
                    length = int(v)
            if len(data) >= end + 4 + length:
                body = data[end + 4:end + 4 + length].decode("utf-8", "replace")
                rest = data[end + 4 + length:]
                if lines[0].startswith("ANNOUNCE"):
                    data = rest
                    continue
                return int(lines[0].split()[1]), body
        chunk = conn.recv(65536)
        if not chunk:
            return 0, ""
        data += chunk


def unicast_ports():
    sid = made("sources", {"name": "quiet unicast", "io": "Audio Device", "map": [2, 3], "auto_unicast_mode": True})
    if sid is None:
        return
    check(bool(eventually(lambda: code("sources", sid) == -105, WAIT)), "the auto-unicast source waits (-105)")
    bad = socket.create_connection((ADDR, PORT), timeout=20)
    for i, port in enumerate((1, 1023, 30001, 32767, 65535)):
        st, body = describe(bad, sid, port, i + 1)
        check(st == 400, "Unicast_client_port %d: refused 400 (%d %s)" % (port, st, body[:80]))
    check(code("sources", sid) == -105 and handles(sid) == [],
          "the source unchanged, no stream (%s, %s)" % (code("sources", sid), handles(sid)))
    first = socket.create_connection((ADDR, PORT), timeout=20)
    st, body = describe(first, sid, 5006, 1)
    check(st == 200 and "m=audio" in body, "a receiver on port 5006 is described (%d)" % st)

    def sending_to(port):
        listed = streams_of(sid) or []
        return code("sources", sid) == 2 and len(listed) == 1 and listed[0]["udp_dest_port"] == port
    check(bool(eventually(lambda: sending_to(5006), WAIT)), "the source sends to it")
    second = socket.create_connection((ADDR, PORT), timeout=20)
    st, body = describe(second, sid, 5008, 1)
    check(st == 200 and "m=audio" in body, "a second receiver, the first still connected, is described (%d)" % st)
    check(bool(eventually(lambda: sending_to(5008), WAIT)), "the source sends to the second receiver")
    for c in (bad, first, second):
        c.close()
    configure("$.sessions.sources[?(@.id==%d)][0]" % sid, None)


def main():
    sources = no_op_writes()
    if sources:
        configure("$.sessions.sources[?(@.id==%d)][0]" % sources[0], {"streams": [{"ttl": 15}]})
        activation_log(*sources)
        for s in sessions("sources"):
            configure("$.sessions.sources[?(@.id==%d)][0]" % s["id"], None)
    peer = Peer()
    announce_storm(peer)
    big_sdps(peer)
    unicast_ports()
    print("quiet: %d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
