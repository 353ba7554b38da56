#!/usr/bin/python3
"""Scripted HTTP and RTSP peers that misbehave on demand, for the sink resolver tests.

sdp_peers.py http|rtsp [port]   (port: 0, any free one, by default)

http: serves on 127.0.0.1, prints "PORT <n>", and answers by request path:
  /nobody  200 without a body      /junk   200 with a body that is no SDP
  /notutf8 200 with an SDP whose s= is no UTF-8 text (a lone surrogate, CESU-8 style)
  /404     404                     /500    500
  /503     503 with Retry-After (a device still starting)
  /silent  never answers           /close  closes without a reply
  /big     200 with an SDP of 20000 bytes (over the bound of a fetched one)
  anything else: 200 with an SDP whose s= is the request target and i= the Host header.

rtsp: the same for RTSP DESCRIBE (paths /nobody /junk /notutf8 /404 /503 /500 /silent /close);
  /push answers 200, then sends an ANNOUNCE with the SDP on port 5008 and a TEARDOWN on
  the same connection; /pushother, /pushown, /pushjunk and /pushempty answer 200, then
  ANNOUNCE an SDP to unicast 10.9.9.9, to 127.0.0.1, a body that is no SDP, no body; /404push answers 404, then sends the ANNOUNCE. Any other path
  /big answers 200 with an SDP of 20000 bytes; /bigpush answers 200, then ANNOUNCEs one;
  /storm answers 200, then ANNOUNCEs the same SDP 100 times, then 20 changed ones
  (s=c0 .. s=c19) at once, then prints "STORMED". Any other path
  answers 200 with s= the target and i= the raw header names, CSeq and Unicast_client_port.
  Every request is printed as "REQ <method> <target>".
"""
import socket
import sys
import threading


# s= with the bytes of a lone low surrogate: no UTF-8 text.
NOT_UTF8 = (b"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=a\xed\xb0\x80b\r\nt=0 0\r\n"
            b"m=audio 5004 RTP/AVP 97\r\nc=IN IP4 239.1.2.3/15\r\na=rtpmap:97 L24/48000/2\r\n")


def sdp(name, info):
    return ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=%s\r\ni=%s\r\nt=0 0\r\n"
            "m=audio 5004 RTP/AVP 97\r\nc=IN IP4 239.1.2.3/15\r\na=rtpmap:97 L24/48000/2\r\n" % (name, info))


def big_sdp(name):
    text = sdp(name, "big")
    return text + "a=x-pad:" + "p" * (20000 - len(text) - 10) + "\r\n"


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    headers = {}
    for line in head[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    return head[0].split(" "), headers


def reply(conn, protocol, status, body=None, extra=""):
    text = "%s %d X\r\n%s" % (protocol, status, extra)
    if isinstance(body, bytes):
        conn.sendall((text + "Content-Length: %d\r\n\r\n" % len(body)).encode() + body)
        return
    if body is not None:
        text += "Content-Length: %d\r\n\r\n%s" % (len(body.encode()), body)
    else:
        text += "Content-Length: 0\r\n\r\n"
    conn.sendall(text.encode())


def serve_http(conn):
    held = []
    try:
        while True:
            got = read_head(conn)
            if got is None:
                return
            (method, target, protocol), headers = got
            if target == "/nobody":
                reply(conn, protocol, 200)
            elif target == "/junk":
                reply(conn, protocol, 200, "x\r\n")
            elif target == "/notutf8":
                reply(conn, protocol, 200, NOT_UTF8)
            elif target == "/404":
                reply(conn, protocol, 404, "")
            elif target == "/500":
                reply(conn, protocol, 500, "")
            elif target == "/503":
                reply(conn, protocol, 503, "", "Retry-After: 5\r\n")
            elif target == "/silent":
                held.append(conn)
                threading.Event().wait()
            elif target == "/close":
                conn.close()
                return
            elif target == "/big":
                reply(conn, protocol, 200, big_sdp("big"), "Content-Type: application/sdp\r\n")
            else:
                reply(conn, protocol, 200, sdp(target, headers.get("host", "")),
                      "Content-Type: application/sdp\r\n")
    except OSError:
        pass


def read_request(conn, pending):
    """One request head (and body) from the connection; None at its end."""
    while b"\r\n\r\n" not in pending[0]:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        pending[0] += chunk
    head, rest = pending[0].split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    names, headers = [], {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            names.append(k)
            headers[k.strip().lower()] = v.strip()
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        rest += chunk
    pending[0] = rest[length:]
    return lines[0].split(" "), names, headers


def push(conn, method, body):
    text = "%s rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 1\r\n" % method
    if body:
        text += "Content-Type: application/sdp\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)
    else:
        text += "\r\n"
    conn.sendall(text.encode())


def serve_rtsp(conn):
    pending = [b""]
    try:
        while True:
            got = read_request(conn, pending)
            if got is None:
                return
            (method, target, protocol), names, headers = got
            print("REQ %s %s" % (method, target), flush=True)
            path = "/" + target.split("/", 3)[3] if target.count("/") >= 3 else target
            if method != "DESCRIBE":
                continue
            if path == "/nobody":
                reply(conn, protocol, 200)
            elif path == "/junk":
                reply(conn, protocol, 200, "x\r\n")
            elif path == "/notutf8":
                reply(conn, protocol, 200, NOT_UTF8)
            elif path in ("/404", "/404push"):
                reply(conn, protocol, 404)
                if path == "/404push":
                    threading.Event().wait(0.3)
                    push(conn, "ANNOUNCE", sdp("pushed", "after 404"))
            elif path == "/503":
                reply(conn, protocol, 503)
            elif path == "/500":
                reply(conn, protocol, 500)
            elif path == "/silent":
                threading.Event().wait()
            elif path == "/close":
                conn.close()
                return
            elif path in ("/pushother", "/pushown", "/pushjunk", "/pushempty"):
                reply(conn, protocol, 200, sdp("first", "push"))
                threading.Event().wait(0.3)
                body = {"/pushother": sdp("other", "x").replace("239.1.2.3/15", "10.9.9.9"),
                        "/pushown": sdp("own", "x").replace("239.1.2.3/15", "127.0.0.1"),
                        "/pushjunk": "x\r\n", "/pushempty": ""}[path]
                push(conn, "ANNOUNCE", body)
            elif path == "/big":
                reply(conn, protocol, 200, big_sdp("big"))
            elif path == "/bigpush":
                reply(conn, protocol, 200, sdp("first", "push"))
                threading.Event().wait(0.3)
                push(conn, "ANNOUNCE", big_sdp("pushed"))
            elif path == "/storm":
                first = sdp("first", "storm")
                reply(conn, protocol, 200, first)
                for _ in range(100):
                    push(conn, "ANNOUNCE", first)
                for i in range(20):
                    push(conn, "ANNOUNCE", sdp("c%d" % i, "storm"))
                print("STORMED", flush=True)
            elif path == "/push":
                reply(conn, protocol, 200, sdp("first", "push"))
                threading.Event().wait(0.3)
                push(conn, "ANNOUNCE", sdp("first", "push").replace("5004", "5008"))
                threading.Event().wait(0.3)
                push(conn, "TEARDOWN", "")
            else:
                info = "names=%s cseq=%s port=%s" % (",".join(names), headers.get("cseq"),
                                                     headers.get("unicast_client_port"))
                reply(conn, protocol, 200, sdp(target, info))
    except OSError:
        pass


def main():
    kind = sys.argv[1]
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", int(sys.argv[2]) if len(sys.argv) > 2 else 0))
    server.listen(16)
    print("PORT %d" % server.getsockname()[1], flush=True)
    handler = {"http": serve_http, "rtsp": serve_rtsp}[kind]
    while True:
        conn, _ = server.accept()
        threading.Thread(target=handler, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
