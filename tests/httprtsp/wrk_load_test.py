"""Load: wrk with 500 connections for 20 s against a static file and a fixed-reply
route. No errors, no crash, and the server's descriptors back to their baseline after."""
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

SERVER = sys.argv[1]
work = tempfile.mkdtemp(prefix="httprtsp-wrk-")
root = os.path.join(work, "www")
os.makedirs(root)
with open(os.path.join(root, "app.js"), "wb") as f:
    f.write(b"console.log('static file under load');\n" * 300)  # about 12 KiB: several chunks

log_path = os.path.join(work, "server.log")
port_path = os.path.join(work, "port")
server = subprocess.Popen([SERVER, root, port_path], stdin=subprocess.PIPE, stdout=open(log_path, "wb"),
                          stderr=subprocess.STDOUT)
port = None
deadline = time.monotonic() + 60  # a sanitized start on a loaded machine can be slow
while port is None and time.monotonic() < deadline and server.poll() is None:
    if os.path.exists(port_path):  # written whole, by a rename
        port = int(open(port_path).read())
    else:
        time.sleep(0.05)
assert port, "server did not start: " + open(log_path, "rb").read().decode("latin-1")[-2000:]


def descriptors():
    return len(os.listdir("/proc/%d/fd" % server.pid))


failures, passes = [], []


def check(name, ok, detail=""):
    (passes if ok else failures).append(name)
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + str(detail)[:2000]))


def exchange(data):
    """Sends data and reads until the server closes the connection."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(data)
    try:
        while s.recv(65536):
            pass
    except ConnectionResetError:
        pass
    s.close()


# Warm up first, so that whatever the server opens once and keeps (the system log's
# socket at the first logged error, for one) is part of the baseline.
exchange(b"GET /app.js HTTP/1.0\r\n\r\n")
exchange(b"garbage\r\n\r\n")
baseline = descriptors()
runs = [subprocess.Popen(["wrk", "-t2", "-c250", "-d20s", "--timeout", "60s", "--latency", "http://127.0.0.1:%d%s" % (port, path)],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT) for path in ("/app.js", "/fixed")]
outputs = [r.communicate(timeout=120)[0].decode() for r in runs]
for path, out in zip(("/app.js", "/fixed"), outputs):
    requests = re.search(r"(\d+) requests in", out)
    print(out)
    check("wrk %s completed requests" % path, requests and int(requests.group(1)) > 0, out)
    check("wrk %s without socket errors" % path, "Socket errors" not in out, out)
    check("wrk %s only 2xx replies" % path, "Non-2xx" not in out, out)
check("server survived", server.poll() is None)

if os.environ.get("TOVREN_TSAN"): baseline += 3  # ThreadSanitizer's own: its log file, the symbolizer's two pipes
deadline = time.monotonic() + 60  # a loaded machine may take a while to close 500 connections
now = descriptors()
while now > baseline and time.monotonic() < deadline:
    time.sleep(0.1)
    now = descriptors()
check("descriptors back to baseline", now <= baseline, "%d now, %d before" % (now, baseline))

server.stdin.close()
server.wait(timeout=30)
check("clean exit", server.returncode == 0, server.returncode)
print("%d passed, %d failed" % (len(passes), len(failures)))
sys.exit(1 if failures else 0)
