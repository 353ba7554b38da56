"""Static files, pipelining, errors and the WebSocket upgrade against real clients
(curl, raw sockets, python3-websocket, npm ws) on 127.0.0.1."""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import websocket  # python3-websocket

SERVER = sys.argv[1]
failures = []


passes = []


def check(name, ok, detail=""):
    if ok:
        passes.append(name)
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + str(detail)[:500]))
    if not ok:
        failures.append(name)


def curl(*args):
    if os.path.exists(body_file):
        os.remove(body_file)  # curl writes no file for a reply without a body
    r = subprocess.run(["curl", "-sS", "--max-time", "20", "-D", "-", "-o", body_file] + list(args),
                       capture_output=True)
    body = b""
    if os.path.exists(body_file):
        with open(body_file, "rb") as f:
            body = f.read()
    head = r.stdout.decode("latin-1")
    status = int(head.split(" ", 2)[1]) if head.startswith("HTTP/") else 0
    headers = {}
    for line in head.split("\r\n")[1:]:
        if ": " in line:
            k, v = line.split(": ", 1)
            headers[k.lower()] = v
    return status, headers, body


def raw(data, read_until_close=True, timeout=10, until=None):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(data)
    got = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
            if until is not None and got.endswith(until):
                break
            if not read_until_close and got.count(b"\r\n\r\n") and b"HTTP/" in got:
                break
    except socket.timeout:
        pass
    s.close()
    return got


def dechunk(data):
    out, rest = b"", data
    while True:
        line, rest = rest.split(b"\r\n", 1)
        size = int(line.split(b";")[0], 16)
        if size == 0:
            return out, rest[2:]
        out += rest[:size]
        rest = rest[size + 2:]


root = tempfile.mkdtemp(prefix="httprtsp-web-")
outside = tempfile.mkdtemp(prefix="httprtsp-outside-")
body_file = os.path.join(outside, "body")
files = {
    "index.html": b"<html><body>index</body></html>\n",
    "app.js": b"console.log('app');\n" * 50,
    "exact.bin": os.urandom(4096),
    "plus1.bin": os.urandom(4097),
    "empty.txt": b"",
    "big.bin": os.urandom(1 << 20),
    "docs/index.html": b"docs\n",
    "%2e%2e": b"literal name\n",
    "my file.txt": b"with a space\n",
    "sub/index.html": b"sub\n",
    "a+b.txt": b"plus\n",
}
for name, data in files.items():
    os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
    with open(os.path.join(root, name), "wb") as f:
        f.write(data)
with open(os.path.join(outside, "secret.txt"), "wb") as f:
    f.write(b"secret\n")
os.symlink(os.path.join(outside, "secret.txt"), os.path.join(root, "link.txt"))
os.symlink(outside, os.path.join(root, "linkdir"))
# Links that stay inside: relative (the kernel follows it beneath the root) and absolute
# (checked by resolving the path); a relative one that climbs out of the root.
os.symlink("app.js", os.path.join(root, "rel_inside.js"))
os.symlink(os.path.join(root, "docs", "index.html"), os.path.join(root, "abs_inside.html"))
os.symlink(os.path.join("..", "..", os.path.basename(outside), "secret.txt"), os.path.join(root, "docs", "rel_out.txt"))
with open(root + "x", "wb") as f:  # a sibling that a root-relative prefix would reach
    f.write(b"sibling\n")

def start_server(web_root, log_path):
    """Starts the server with its log in a file; returns (process, port)."""
    log = open(log_path, "wb")
    port_path = log_path + ".port"
    proc = subprocess.Popen([SERVER, web_root, port_path], stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT)
    for _ in range(500):
        if os.path.exists(port_path):  # written whole, by a rename
            with open(port_path) as f:
                return proc, int(f.read())
        if proc.poll() is not None:
            break
        time.sleep(0.02)
    raise RuntimeError("server did not start: " + open(log_path, "rb").read().decode("latin-1")[-2000:])


server, port = start_server(root, os.path.join(outside, "server.log"))
base = "http://127.0.0.1:%d" % port

try:
    # Static files over HTTP/1.1.
    st, h, body = curl(base + "/")
    check("GET / serves index.html", st == 200 and body == files["index.html"], (st, h))
    check("GET / headers", h.get("content-type") == "text/html; charset=utf-8"
          and h.get("cache-control") == "max-age=120" and h.get("transfer-encoding") == "chunked"
          and "last-modified" in h, h)
    modified = h.get("last-modified", "")
    for name in ("app.js", "exact.bin", "plus1.bin", "empty.txt", "big.bin"):
        st, h, body = curl(base + "/" + name)
        check("GET /%s" % name, st == 200 and body == files[name], (st, len(body)))
    st, h, _ = curl(base + "/app.js?x=1")
    check("query does not change the file", st == 200 and h.get("content-type") == "application/javascript", h)
    st, h, _ = curl(base + "/missing.html")
    check("404 for a missing file", st == 404, st)
    st, h, _ = curl(base + "/docs")
    check("301 for a directory", st == 301 and h.get("location") == "/docs/index.html", (st, h))
    st, h, body = curl("-H", "If-Modified-Since: " + modified, base + "/")
    check("304 for the same date", st == 304 and body == b"" and h.get("content-type", "").startswith("text/html"),
          (st, h))
    st, _, _ = curl("-H", "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT", base + "/")
    check("200 for another date", st == 200, st)
    st, _, _ = curl("-X", "POST", "-d", "x=1", base + "/")
    check("403 for POST", st == 403, st)
    # curl -I writes the headers as its output: the body's absence is checked on the wire below.
    st, h, _ = curl("-I", base + "/")
    check("HEAD answers as GET", st == 200 and h.get("content-type") == "text/html; charset=utf-8", (st, h))
    got = raw(b"HEAD / HTTP/1.1\r\nHost: t\r\n\r\nGET /missing.html HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
    check("HEAD sends no body", got.count(b"HTTP/1.1 ") == 2 and b"HTTP/1.1 404" in got.split(b"\r\n\r\n", 1)[1][:12],
          got[:300])

    # Chunk framing on the wire: pieces of at most 4096 bytes, then the last chunk.
    for name, sizes in (("exact.bin", [4096]), ("plus1.bin", [4096, 1]), ("empty.txt", [])):
        got = raw(("GET /%s HTTP/1.1\r\nHost: t\r\n\r\n" % name).encode(), until=b"\r\n0\r\n\r\n" if sizes else b"\r\n\r\n0\r\n\r\n")
        rest, seen = got.split(b"\r\n\r\n", 1)[1], []
        while True:
            line, rest = rest.split(b"\r\n", 1)
            size = int(line, 16)
            if size == 0:
                break
            seen.append(size)
            rest = rest[size + 2:]
        check("chunks of %s" % name, seen == sizes and rest == b"\r\n", (seen, rest[:20]))
    st, h, body = curl(base + "/sub/")
    check("a folder with its slash serves its index page", st == 200 and body == files["sub/index.html"], (st, h))
    st, h, body = curl(base + "/my%20file.txt")
    check("%-escapes in a path are decoded", st == 200 and body == files["my file.txt"], (st, h))
    st, h, body = curl(base + "/a+b.txt")
    check("a plus in a path is itself", st == 200 and body == files["a+b.txt"], (st, h))
    st, h, body = curl(base + "/%252e%252e")
    check("an escaped percent names a literal file", st == 200 and body == files["%2e%2e"], (st, h))
    # curl waits up to --expect100-timeout for "100 Continue" before sending a body over 1 kB.
    with open(os.path.join(outside, "post.txt"), "wb") as f:
        f.write(b"x" * 4096)
    st, h, body = curl("--expect100-timeout", "60", "--data-binary", "@" + os.path.join(outside, "post.txt"),
                       base + "/fixed")
    check("Expect: 100-continue is answered", st == 200 and body == b"fixed reply\n", (st, h))
    # A body over the limit sent whole, without waiting for "100 Continue": the server
    # answers 413 and reads on, so curl finishes sending and reads the answer (a close
    # with the body unread would reset the connection under curl's upload).
    with open(os.path.join(outside, "huge.bin"), "wb") as f:
        f.write(b"h" * (20 * 1024 * 1024))
    r = subprocess.run(["curl", "-sS", "--max-time", "20", "-H", "Expect:", "-o", "/dev/null", "-w", "%{http_code}",
                        "-X", "PATCH", "--data-binary", "@" + os.path.join(outside, "huge.bin"), base + "/fixed"],
                       capture_output=True)
    check("a 20 MB body is answered 413 and curl reads it", r.returncode == 0 and r.stdout == b"413",
          (r.returncode, r.stdout, r.stderr))
    os.remove(os.path.join(outside, "huge.bin"))
    # A client that sends the whole body before it reads (as most libraries do).
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    answer, error = b"", None
    try:
        s.sendall(b"PATCH /fixed HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n" % (20 << 20)
                  + b"h" * (20 << 20))
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
    except OSError as e:
        error = e
    s.close()
    check("a client sending a 20 MB body whole reads the 413", error is None
          and answer.startswith(b"HTTP/1.1 413 Payload Too Large\r\n"), (error, answer[:100]))
    got = raw(b"DESCRIBE /index.html RTSP/1.0\r\nCSeq: 1\r\n\r\n", read_until_close=False, timeout=2)
    check("RTSP request for a file gets 400", got == b"RTSP/1.0 400 Bad Request\r\ncseq: 1\r\n\r\n", got)

    # HTTP/1.0: no chunked coding; length, then close after the last byte.
    st, h, body = curl("--http1.0", base + "/big.bin")
    check("HTTP/1.0 gets the whole file", st == 200 and body == files["big.bin"], (st, len(body)))
    check("HTTP/1.0 gets Content-Length, not chunked", h.get("content-length") == str(len(files["big.bin"]))
          and "transfer-encoding" not in h, h)
    st, h, body = curl("--http1.0", base + "/empty.txt")
    check("HTTP/1.0 empty file", st == 200 and body == b"", (st, h))
    got = raw(b"GET /app.js HTTP/1.0\r\n\r\n")
    check("HTTP/1.0 reply ends with the file and a close", got.endswith(files["app.js"]), got[:200])

    # The web root confines every path.
    for target, expect in ((b"/../" + os.path.basename(outside).encode() + b"/secret.txt", b" 400 "),
                           (b"/docs/../../x", b" 400 "),
                           (b"/%2e%2e/%2e%2e/etc/passwd", b" 400 "),
                           (b"/%2E%2E/x", b" 400 "),
                           (b"/docs/%2e%2e%2f%2e%2e%2fx", b" 400 "),
                           (b"/link%2etxt", b" 403 "),
                           (b"/x%00.html", b" 400 "),
                           (b"/link.txt", b" 403 "),
                           (b"/linkdir/secret.txt", b" 403 "),
                           (b"/docs/rel_out.txt", b" 403 "),
                           (b"x", b" 404 "),  # the router finds no route for it
                           (b"http://127.0.0.1/../x", b" 400 ")):
        got = raw(b"GET " + target + b" HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", read_until_close=False)
        check("path %s stays in the root" % target.decode(), expect in got.split(b"\r\n")[0] and b"secret" not in got,
              got[:120])

    for name, data in (("rel_inside.js", files["app.js"]), ("abs_inside.html", files["docs/index.html"])):
        st, h, body = curl(base + "/" + name)
        check("a link to %s inside the root is served" % name, st == 200 and body == data, (st, h))

    # Pipelining: three requests in one write, answered in order.
    got = raw(b"GET /fixed HTTP/1.1\r\nHost: t\r\n\r\nGET /index.html HTTP/1.1\r\nHost: t\r\n\r\nGET /fixed HTTP/1.0\r\n\r\n")
    parts = got.split(b"HTTP/1.")
    ok = len(parts) == 4 and parts[1].endswith(b"fixed reply\n") and parts[3].endswith(b"fixed reply\n")
    if ok:
        head, rest = parts[2].split(b"\r\n\r\n", 1)
        ok = b"chunked" in head and dechunk(rest)[0] == files["index.html"]
    check("pipelined requests answered in order", ok, got[:400])

    # Garbage: 400 and close; a throwing endpoint: 500 and the connection stays.
    got = raw(b"garbage\r\n\r\n")
    check("garbage gets 400 and a close", got.startswith(b"HTTP/1.0 400 Bad Request\r\n"), got[:200])
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"GET /throw HTTP/1.1\r\nHost: t\r\n\r\n")
    first = b""
    while b"</html>" not in first:
        first += s.recv(4096)
    s.sendall(b"GET /fixed HTTP/1.1\r\nHost: t\r\n\r\n")
    second = b""
    while b"fixed reply" not in second:
        chunk = s.recv(4096)
        if not chunk:
            break
        second += chunk
    s.close()
    check("500 from a throwing endpoint, connection kept", first.startswith(b"HTTP/1.1 500 Internal Server Error")
          and b"fixed reply" in second, (first[:80], second[:80]))

    # WebSocket upgrade with two independent clients.
    ws = websocket.create_connection("ws://127.0.0.1:%d/ws" % port, timeout=10)
    ws.send("hello from python")
    echo1 = ws.recv()
    ws.send("x" * 70000)
    echo2 = ws.recv()
    ws.close()
    check("python3-websocket echo", echo1 == "hello from python" and echo2 == "x" * 70000, echo1)
    node = subprocess.run(["node", "-e", """
const WebSocket = require('ws');
const w = new WebSocket('ws://127.0.0.1:%d/ws');
w.on('open', () => w.send('hello from node'));
w.on('message', m => { console.log(String(m)); process.exit(String(m) === 'hello from node' ? 0 : 1); });
w.on('error', e => { console.log(String(e)); process.exit(3); });
setTimeout(() => process.exit(2), 10000);
""" % port], capture_output=True, env=dict(os.environ))
    check("npm ws echo", node.returncode == 0, node.stdout + node.stderr)

    # A file that cannot be read to its end after the 200 went out: the transfer is cut
    # off (no last chunk), never padded.
    shrinking = os.path.join(root, "shrinking.bin")
    with open(shrinking, "wb") as f:
        f.truncate(64 << 20)
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"GET /shrinking.bin HTTP/1.1\r\nHost: t\r\n\r\n")
    got = b""
    while len(got) < (64 << 10):  # the transfer is under way; it stalls on the unread socket
        chunk = s.recv(1 << 16)
        if not chunk:
            break
        got += chunk
    os.truncate(shrinking, 16 << 20)
    try:
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            got += chunk
    except socket.timeout:
        got += b"<timeout>"
    s.close()
    check("a read failure mid-file cuts the transfer off", got.startswith(b"HTTP/1.1 200 OK")
          and not got.endswith(b"0\r\n\r\n") and not got.endswith(b"<timeout>") and len(got) < (32 << 20),
          "%d bytes, ends %r" % (len(got), got[-20:]))

    # A client that pipelines and never reads cannot make the server queue without bound:
    # its sends stall once the server stops reading.
    s = socket.create_connection(("127.0.0.1", port))
    s.setblocking(False)
    request = b"GET /big.bin HTTP/1.1\r\nHost: t\r\nX-Pad: " + b"p" * 30000 + b"\r\n\r\n"
    sent, deadline = 0, time.time() + 8
    total = 2000 * len(request)
    while sent < total and time.time() < deadline:
        try:
            sent += s.send(request)
        except BlockingIOError:
            time.sleep(0.01)
    s.close()
    check("pipelining without reading stalls the sender", sent < total / 4, "%d of %d bytes sent" % (sent, total))
    st, _, body = curl(base + "/fixed")
    check("server still answers afterwards", st == 200 and body == b"fixed reply\n", st)

    # Bodies byte for byte as curl receives them undecoded: chunks of at most 4096 bytes and
    # the terminating chunk, for sizes around the piece size, around the sizes from which a
    # file is sent from its mapping (16 KiB to 1 MiB) and around a run of a mapped file (128 KiB).
    def framed(data):
        out = b"".join(b"%x\r\n" % len(data[i:i + 4096]) + data[i:i + 4096] + b"\r\n"
                       for i in range(0, len(data), 4096))
        return out + b"0\r\n\r\n"

    sized = {}
    for size in (1, 4095, 16383, 16384, 16385, 100 << 10, 128 << 10, (128 << 10) + 1, (300 << 10) + 7,
                 1 << 20, (1 << 20) + 1):
        name = "sized-%d.bin" % size
        sized[name] = os.urandom(size)
        with open(os.path.join(root, name), "wb") as f:
            f.write(sized[name])
    for name, data in sized.items():
        st, h, body = curl("--raw", base + "/" + name)
        check("%s chunked byte for byte" % name, st == 200 and h.get("transfer-encoding") == "chunked"
              and body == framed(data), (st, len(body), body[:12], body[-12:]))
        st, h, body = curl("--http1.0", base + "/" + name)
        check("%s over HTTP/1.0 byte for byte" % name, st == 200 and h.get("content-length") == str(len(data))
              and body == data, (st, h.get("content-length"), len(body)))

    def read_exactly(s, n, pace=None):
        got = b""
        while len(got) < n:
            chunk = s.recv(min(pace or (1 << 20), n - len(got)))
            if not chunk:
                break
            got += chunk
        return got

    def read_reply(s, pace=None):
        """One chunked reply from s: (header text, raw body as framed on the wire)."""
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            c = s.recv(1)
            if not c:
                return head, b""
            head += c
        body = b""
        while True:
            line = b""
            while not line.endswith(b"\r\n"):
                c = s.recv(1)
                if not c:
                    return head, body + line
                line += c
            size = int(line, 16)
            piece = read_exactly(s, size + 2, pace)
            body += line + piece
            if size == 0 or len(piece) < size + 2:
                return head, body

    def slow_client():
        """A connection with a small receive buffer, so that replies stall in the socket."""
        c = socket.socket()
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        c.settimeout(20)
        c.connect(("127.0.0.1", port))
        return c

    # Partial writes: a receiver with a small window takes the replies a few KiB at a time,
    # so the server's writes stop part-way through a run again and again. Pipelined: a mapped
    # file of three runs, the largest mapped file, a file read run by run and a fixed reply,
    # answered in order, byte for byte.
    s = slow_client()
    names = ["sized-%d.bin" % ((300 << 10) + 7), "sized-%d.bin" % (1 << 20), "sized-%d.bin" % ((1 << 20) + 1)]
    s.sendall(b"".join(b"GET /%s HTTP/1.1\r\nHost: t\r\n\r\n" % n.encode() for n in names) + b"GET /fixed HTTP/1.1\r\nHost: t\r\n\r\n")
    ok, detail = True, ""
    for n in names:
        head, body = read_reply(s, pace=3000)
        if not head.startswith(b"HTTP/1.1 200 OK") or body != framed(sized[n]):
            ok, detail = False, (n, head[:40], len(body))
            break
    tail = s.recv(4096) if ok else b""
    s.close()
    check("a slow small-window reader gets pipelined files whole and in order",
          ok and tail.startswith(b"HTTP/1.1 200 OK") and tail.endswith(b"fixed reply\n"), (detail, tail[:60]))

    # A client that asks for many large files and stops reading: the server stops reading
    # from it, others are answered meanwhile, and once it reads again every reply is whole.
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    many = "sized-%d.bin" % ((300 << 10) + 7)
    s.sendall(b"GET /%s HTTP/1.1\r\nHost: t\r\n\r\n" % many.encode() * 40)
    time.sleep(1)
    st, _, body = curl(base + "/fixed")
    check("others are answered while a client does not read", st == 200 and body == b"fixed reply\n", st)
    bad = [i for i in range(40) if read_reply(s)[1] != framed(sized[many])]
    s.close()
    check("a client reading again gets each of 40 replies whole", not bad, bad[:5])

    def read_to_end(c, got=b""):
        """Everything up to the server's close: (bytes, whether a receive timed out)."""
        try:
            while True:
                chunk = c.recv(1 << 16)
                if not chunk:
                    return got, False
                got += chunk
        except socket.timeout:
            return got, True

    # The file changes size during a send from its mapping. Cut short: eight requests
    # pipelined and not read fill the socket buffers, so a reply is stalled part-way when
    # the file shrinks. Each reply is then the whole file as it was, or cut off where the
    # bytes were no longer there (the connection ends, the server is not harmed), or the
    # file as it is now; never other bytes. The next request gets the file as it is now.
    changing = os.path.join(root, "changing.bin")
    before = os.urandom(1 << 20)
    with open(changing, "wb") as f:
        f.write(before)
    s = slow_client()
    s.sendall(b"GET /changing.bin HTTP/1.1\r\nHost: t\r\n\r\n" * 8)
    time.sleep(1)
    os.truncate(changing, 100 << 10)
    got, timed_out = read_to_end(s)
    s.close()
    replies, outcome, rest = [], "", got
    while rest and not outcome:
        if not rest.startswith(b"HTTP/1.1 200 OK") or b"\r\n\r\n" not in rest:
            outcome = "not a reply: %r" % rest[:40]
            break
        rest = rest.split(b"\r\n\r\n", 1)[1]
        body = b""
        while True:
            if b"\r\n" not in rest:
                outcome = "cut"
                break
            line, after = rest.split(b"\r\n", 1)
            size = int(line, 16)
            if size == 0:
                rest = after[2:]
                break
            if len(after) < size + 2:
                body += after[:size]
                outcome = "cut"
                break
            body += after[:size]
            rest = after[size + 2:]
        replies.append(body)
    whole = [r == before or r == before[:100 << 10] for r in replies]
    ok = not timed_out and outcome in ("", "cut") and all(whole[:-1]) and \
        (whole[-1] if outcome == "" else before.startswith(replies[-1]))
    if outcome == "":
        ok = ok and len(replies) == 8
    check("a mapped file cut short mid-send: whole replies, at most the last one cut off (%s)"
          % (outcome or "none cut"), ok, (timed_out, outcome, [len(r) for r in replies]))
    st, _, body = curl("--raw", base + "/changing.bin")
    check("the shortened file is served as it is now", st == 200 and body == framed(before[:100 << 10]),
          (st, len(body)))

    grown = os.urandom(200 << 10)
    with open(changing, "wb") as f:
        f.write(grown)
    s = slow_client()
    s.sendall(b"GET /changing.bin HTTP/1.1\r\nHost: t\r\n\r\nGET /fixed HTTP/1.1\r\nHost: t\r\n\r\n")
    head = b""
    while not head.endswith(b"\r\n\r\n"):  # the transfer is under way
        head += s.recv(1)
    with open(changing, "ab") as f:
        f.write(os.urandom(64 << 10))
    body = b""
    expected = framed(grown)
    while len(body) < len(expected):
        chunk = s.recv(1 << 16)
        if not chunk:
            break
        body += chunk
    tail = body[len(expected):]
    while not tail.endswith(b"fixed reply\n"):
        chunk = s.recv(4096)
        if not chunk:
            break
        tail += chunk
    s.close()
    check("a file grown mid-send is sent at the size it had", body[:len(expected)] == expected
          and tail.startswith(b"HTTP/1.1 200 OK"), (len(body), tail[:40]))
    st, _, body = curl(base + "/changing.bin")
    check("and is served grown afterwards", st == 200 and len(body) == (264 << 10) and body[:len(grown)] == grown,
          (st, len(body)))

    # Rewritten in place with the same size, and replaced by rename with the same size: the
    # next request gets the new bytes (a kept mapping shows the file as it is).
    same = os.urandom(200 << 10)
    with open(changing, "r+b") as f:
        f.write(same)
        f.truncate(len(same))
    st, _, body = curl(base + "/changing.bin")
    check("a mapped file rewritten in place is served anew", st == 200 and body == same, (st, len(body)))
    again = os.urandom(len(same))
    with open(changing + ".tmp", "wb") as f:
        f.write(again)
    os.rename(changing + ".tmp", changing)
    st, _, body = curl(base + "/changing.bin")
    check("a mapped file replaced by rename is served anew", st == 200 and body == again, (st, len(body)))

    # A mapped file cut short inside its last page before that page is sent: the mapping
    # shows the lost bytes as zeros there (no fault), so such a reply must end cut off, or
    # be the file as it is now, never complete with bytes the file never had. Four 1 MiB
    # replies ahead of it fill the socket; the file is cut once the server has it mapped.
    def replies_in(data):
        """(body, complete) of each reply in data, chunked or with a length."""
        out = []
        while data:
            if b"\r\n\r\n" not in data:
                out.append((b"", False))
                break
            head, data = data.split(b"\r\n\r\n", 1)
            m = re.search(rb"\r\ncontent-length: *(\d+)", head.lower())
            if m:
                n = int(m.group(1))
                out.append((data[:n], len(data) >= n))
                data = data[n:]
                continue
            body, complete = b"", False
            while b"\r\n" in data:
                line, after = data.split(b"\r\n", 1)
                size = int(line, 16)
                if size == 0:
                    complete = after.startswith(b"\r\n")
                    data = after[2:]
                    break
                body += after[:size]
                if len(after) < size + 2:
                    data = b""
                    break
                data = after[size + 2:]
            out.append((body, complete))
            if not complete:
                break
        return out

    def mapped_by_server(path):
        with open("/proc/%d/maps" % server.pid) as f:
            return path in f.read()

    filler = "sized-%d.bin" % (1 << 20)
    for protocol in ("HTTP/1.1", "HTTP/1.0"):
        target = os.path.join(root, "tail-cut-%s.bin" % protocol[-1])
        data = os.urandom((100 << 10) + 7)
        with open(target, "wb") as f:
            f.write(data)
        s = slow_client()
        s.sendall(b"GET /%s HTTP/1.1\r\nHost: t\r\n\r\n" % filler.encode() * 4
                  + b"GET /%s %s\r\nHost: t\r\n\r\n" % (os.path.basename(target).encode(), protocol.encode())
                  + b"GET /fixed HTTP/1.0\r\n\r\n")
        got, timed_out = b"", False
        try:
            while len(got) < (4 << 20) and not mapped_by_server(target):
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
        except socket.timeout:
            timed_out = True
        os.truncate(target, len(data) - 4)
        if not timed_out:
            got, timed_out = read_to_end(s, got)
        s.close()
        replies = replies_in(got)
        ok = not timed_out and len(replies) >= 5 and all(r == (sized[filler], True) for r in replies[:4])
        if ok:
            body, complete = replies[4]
            ok = body in (data, data[:-4]) if complete else data.startswith(body)
        check("%s: a mapped file cut inside its last page mid-send is never sent whole with other bytes"
              % protocol, ok, (timed_out, [(len(b), c) for b, c in replies],
                               replies[4][0][-8:] if len(replies) > 4 else b""))

    # A web application swapped in by renaming folders: the new folder's files are served,
    # also once the old folder is gone.
    fresh = root + ".new"
    os.makedirs(fresh)
    with open(os.path.join(fresh, "index.html"), "wb") as f:
        f.write(b"new app\n")
    os.rename(root, root + ".old")
    os.rename(fresh, root)
    st, _, body = curl(base + "/index.html")
    check("a root replaced by rename serves the new files", st == 200 and body == b"new app\n", (st, body[:40]))
    shutil.rmtree(root + ".old")
    st, _, body = curl(base + "/")
    check("and goes on once the old root is deleted", st == 200 and body == b"new app\n", (st, body[:40]))
finally:
    server.stdin.close()
    server.wait(timeout=30)
# A sanitizer's report ends the server with a failing status.
with open(os.path.join(outside, "server.log"), "rb") as f:
    tail = f.read()[-2000:]
check("the server ends cleanly", server.returncode == 0, (server.returncode, tail))
shutil.rmtree(root, ignore_errors=True)
shutil.rmtree(outside, ignore_errors=True)
if os.path.exists(root + "x"):
    os.remove(root + "x")

print("%d passed, %d failed" % (len(passes), len(failures)))
sys.exit(1 if failures else 0)
