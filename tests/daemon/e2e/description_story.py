"""A source's description follows every change at once, on every path a receiver takes.

Runs at the link's far end (story peer ...), with the NMOS node on. One source is made;
then for each change (its TTL, its payload type, the driver's own rate request, a DSD-free
rate back) the description is fetched right after the change over HTTP (/by-id/N), over
RTSP (DESCRIBE), through the NMOS node (the sender's manifest_href) and heard in a SAP
announcement; each must carry the change, with an origin version above the one before.
"""
import json
import os
import socket
import struct
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from story_support import checker, driver, eventually, failures  # noqa: E402

check = checker("description: ")
SAP_GROUP, SAP_PORT = "239.255.255.255", 9875
WAIT = 15  # seconds for an announcement or the node's sender


def run_env():
    with open(os.path.join(os.environ["TOVREN_RUN_STATE"], "run.env"), encoding="utf-8") as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)


ENV = run_env()
ADDR, PEER, PORT = ENV["ADDR"], ENV["PEER_ADDR"], int(ENV["PORT"])
NMOS_PORT = int(ENV.get("NMOS_PORT") or 0)
CONTROL = os.path.join(os.environ["TOVREN_RUN_STATE"], "driver.sock")


def http(method, url, body=None):
    request = urllib.request.Request(url, method=method, data=body.encode() if body else None,
                                     headers={"Content-Type": "application/json"} if body else {})
    with urllib.request.urlopen(request, timeout=10) as reply:
        return reply.read().decode("utf-8", "replace")


def configure(path, value):
    return json.loads(http("POST", "http://%s:%d/API/configure_device" % (ADDR, PORT),
                           json.dumps({"path": path, "value": value})))


def describe(rtsp, source_id, cseq):
    rtsp.sendall(("DESCRIBE rtsp://%s:%d/by-id/%d RTSP/1.0\r\nCSeq: %d\r\n\r\n" % (ADDR, PORT, source_id, cseq)).encode())
    data = b""
    while True:
        head_end = data.find(b"\r\n\r\n")
        if head_end >= 0:
            head = data[:head_end].decode()
            length = 0
            for line in head.split("\r\n")[1:]:
                k, _, v = line.partition(":")
                if k.strip().lower() == "content-length":
                    length = int(v)
            if len(data) >= head_end + 4 + length:
                body = data[head_end + 4:head_end + 4 + length].decode()
                rest = data[head_end + 4 + length:]
                if head.startswith("ANNOUNCE"):  # pushed to us as a receiver: not the reply
                    data = rest
                    continue
                return body
        chunk = rtsp.recv(65536)
        if not chunk:
            return ""
        data += chunk


def origin_version(sdp):
    for line in sdp.splitlines():
        if line.startswith("o="):
            fields = line.split()
            return int(fields[2]) if len(fields) > 2 else 0
    return 0


def sap_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", SAP_PORT))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 struct.pack("4s4s", socket.inet_aton(SAP_GROUP), socket.inet_aton(PEER)))
    s.settimeout(0.5)
    return s


def sap_texts(sock, seconds):
    """The SDP texts of the announcements (not deletions) heard within seconds."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            packet, _ = sock.recvfrom(65536)
        except socket.timeout:
            continue
        if len(packet) < 8 or packet[0] & 0x04:  # too short, or a deletion
            continue
        body = packet[8 + packet[1] * 4:]
        if not body.startswith(b"v=0"):
            body = body[body.find(b"\0") + 1:]
        yield body.decode("utf-8", "replace")


def manifest(sender_name):
    """The SDP behind the NMOS sender whose label is sender_name, or None."""
    if not NMOS_PORT:
        return None
    try:
        senders = json.loads(http("GET", "http://%s:%d/x-nmos/node/v1.2/senders/" % (ADDR, NMOS_PORT)))
    except OSError:
        return None
    for sender in senders:
        if sender.get("label") == sender_name and sender.get("manifest_href"):
            try:
                return http("GET", sender["manifest_href"])
            except OSError:
                return None
    return None


def main():
    name = "described"
    reply = configure("$.sessions.sources[?(@.id==0)][0]", {"name": name, "io": "Audio Device"})
    check(reply.get("code") == 200, "a source is made (%s)" % reply)
    state = json.loads(http("GET", "http://%s:%d/API/get_device_status" % (ADDR, PORT),
                            json.dumps({"path": "$.sessions.sources"})))
    sources = [s for s in state.get("data", {}).get("value", []) if s.get("name") == name]
    if not check(len(sources) == 1, "the source is listed"):
        return 1
    sid = sources[0]["id"]
    path = "$.sessions.sources[?(@.id==%d)][0]" % sid
    check(eventually(lambda: manifest(name) is not None, WAIT) is not None or not NMOS_PORT,
          "the NMOS node lists the source's sender")

    sap = sap_socket()
    rtsp = socket.create_connection((ADDR, PORT), timeout=10)
    version = origin_version(http("GET", "http://%s:%d/by-id/%d" % (ADDR, PORT, sid)))
    changes = [
        ("TTL", lambda: configure(path, {"streams": [{"ttl": 31}]}), "/31\r\n"),
        ("payload type", lambda: configure(path, {"streams": [{"payload_type": 97}]}), "m=audio 5004 RTP/AVP 97\r\n"),
        ("the driver's rate request",
         lambda: driver(CONTROL, {"cmd": "inject", "id": 5, "data": struct.pack("<I", 96000).hex()}),
         "a=rtpmap:97 L24/96000/8\r\n"),
        ("the rate back", lambda: driver(CONTROL, {"cmd": "inject", "id": 5, "data": struct.pack("<I", 48000).hex()}),
         "a=rtpmap:97 L24/48000/8\r\n"),
    ]
    for cseq, (what, change, line) in enumerate(changes, 1):
        change()
        by_http = http("GET", "http://%s:%d/by-id/%d" % (ADDR, PORT, sid))
        by_rtsp = describe(rtsp, sid, cseq)
        by_nmos = manifest(name)
        check(line in by_http, "%s: in the HTTP GET at once" % what)
        check(by_rtsp == by_http, "%s: RTSP DESCRIBE gives the same text" % what)
        if NMOS_PORT:
            check(by_nmos == by_http, "%s: the NMOS manifest gives the same text" % what)
        check(origin_version(by_http) > version, "%s: a new origin version" % what)
        version = origin_version(by_http)
        heard = next((t for t in sap_texts(sap, WAIT) if "s=%s\r\n" % name in t and line in t), None)
        check(heard is not None and origin_version(heard) == version,
              "%s: a SAP announcement carries it with the same version" % what)
        check(http("GET", "http://%s:%d/by-id/%d" % (ADDR, PORT, sid)) == by_http,
              "%s: unchanged, the next fetch is the same text" % what)
    rtsp.close()
    sap.close()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
