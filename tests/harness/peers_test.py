"""Smoke check of the independent RTSP/SDP peers scripts/setup installs: GStreamer's RTSP
server (through python3-gi) describes an L24 stream that ffprobe reads over RTSP, and
sdpoker passes a valid description and names the fault in a broken one."""
import os
import socket
import subprocess
import sys
import tempfile
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SDPOKER = os.path.join(TOP, "node_modules", ".bin", "sdpoker")
failures = []


def check(name, ok, detail=""):
    if not ok:
        failures.append(name)
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + str(detail)[-2000:]))


def rtsp_describe(port, path):
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    s.sendall(("DESCRIBE rtsp://127.0.0.1:%d%s RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n"
               % (port, path)).encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    while len(body) < length:
        chunk = s.recv(4096)
        if not chunk:
            break
        body += chunk
    s.close()
    return head.decode("latin-1"), body.decode("latin-1")


# GStreamer's RTSP server on a free loopback port, its main loop on a thread of its own.
Gst.init(None)
server = GstRtspServer.RTSPServer()
server.set_address("127.0.0.1")
server.set_service("0")
factory = GstRtspServer.RTSPMediaFactory()
factory.set_launch("( audiotestsrc is-live=true ! audioconvert ! "
                   "audio/x-raw,format=S24BE,rate=48000,channels=2 ! rtpL24pay name=pay0 pt=98 )")
factory.set_shared(True)
server.get_mount_points().add_factory("/tone", factory)
loop = GLib.MainLoop()
server.attach(None)
port = server.get_bound_port()
threading.Thread(target=loop.run, daemon=True).start()
check("GStreamer RTSP server bound a port", port > 0, port)

head, sdp = rtsp_describe(port, "/tone")
check("DESCRIBE answered 200", head.startswith("RTSP/1.0 200"), head)
check("description holds the L24 stream", "a=rtpmap:98 L24/48000/2" in sdp, sdp)

try:
    probe = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                            "stream=codec_name,sample_rate,channels", "-of", "compact",
                            "rtsp://127.0.0.1:%d/tone" % port],
                           capture_output=True, text=True, timeout=60)
    out = probe.stdout + probe.stderr
    check("ffprobe reads the stream over RTSP",
          probe.returncode == 0 and "codec_name=pcm_s24be" in out and "sample_rate=48000" in out
          and "channels=2" in out, out)
except subprocess.TimeoutExpired as e:
    check("ffprobe reads the stream over RTSP", False, "timed out: %s" % e)
loop.quit()

# sdpoker: a valid AES67 description passes; one with a wrong version line is refused.
good = "\r\n".join([
    "v=0", "o=- 1311738121 1311738121 IN IP4 192.0.2.10", "s=Stage left", "t=0 0",
    "m=audio 5004 RTP/AVP 98", "c=IN IP4 239.69.1.10/32", "a=rtpmap:98 L24/48000/2",
    "a=ptime:1", "a=ts-refclk:ptp=IEEE1588-2008:00-00-5E-EF-10-00-00-06:0",
    "a=mediaclk:direct=0", ""])
with tempfile.TemporaryDirectory() as work:
    for name, text, expect_ok in (("good", good, True), ("bad", good.replace("v=0", "v=1", 1), False)):
        path = os.path.join(work, name + ".sdp")
        with open(path, "w", newline="") as f:
            f.write(text)
        run = subprocess.run([SDPOKER, "--checkEndings", path], capture_output=True, text=True, timeout=60)
        out = run.stdout + run.stderr
        if expect_ok:
            check("sdpoker passes a valid description", run.returncode == 0, out)
        else:
            check("sdpoker refuses a wrong version line", run.returncode != 0 and "v=0" in out, out)

print("%d failed" % len(failures))
sys.exit(1 if failures else 0)
