#!/usr/bin/python3
"""What one hostile LAN peer's load costs the running daemon: the log's growth, the driver
requests and the daemon's CPU time while the load lasts.

    peer_load_bench.py ATTACK [--seconds 10] [--rate 1000]

Against a run started before (`scripts/run start` with the same TOVREN_RUN_* settings; the
NMOS attack needs TOVREN_RUN_NMOS=on). The load comes from the far end (`scripts/run peer`,
this same file with --client), the DNS-SD services from inside the device's namespace
(`scripts/run exec`, its avahi). ATTACK is one of:
  sap-churn     a sink on "sap://<name>"; one session announced --rate times a second, each
                with another description (the RTP port changes), for --seconds;
  sap-delete    the same sink; deletions of that session --rate times a second;
  nmos-paths    GETs of 1 KB bogus paths on the node's API over one kept-alive connection, as
                fast as they are answered;
  takeover      an auto-unicast source; DESCRIBEs from two addresses of the far end in turn,
                each with its own unicast port, as fast as they are answered;
  fanout        a source described by --receivers connections (held), then renamed 5 times;
  http-services --services "_http._tcp" services published on the LAN (printers, say);
  idle          no load: the daemon's own rates, to set the others against.
Prints KEY=value lines: log_bytes (daemon.log's growth), driver_requests (and by request id),
cpu_ms (user + system time of the daemon) over elapsed_ms (the load and one second after
it), and the load's own counts.
"""
import argparse
import collections
import json
import os
import socket
import struct
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
RUN = os.path.join(REPO, "scripts", "run")
SAP_GROUP, SAP_PORT = "239.255.255.255", 9875
SESSION = "peer-load"


def sdp_text(origin, port, version=1):
    return ("v=0\r\no=- 4242 %d IN IP4 %s\r\ns=%s\r\nc=IN IP4 239.69.44.1/32\r\nt=0 0\r\n"
            "m=audio %d RTP/AVP 98\r\na=rtpmap:98 L24/48000/2\r\na=ptime:1\r\n"
            "a=ts-refclk:ptp=traceable\r\na=mediaclk:direct=0\r\n" % (version, origin, SESSION, port))


def sap_packet(origin, sdp, delete=False, msg_hash=0x4242):
    flags = (1 << 5) | (4 if delete else 0)
    return (struct.pack("!BBH", flags, 0, msg_hash) + socket.inet_aton(origin) + b"application/sdp\0" +
            sdp.encode())


def paced(seconds, rate, send):
    """Calls send(i) rate times a second for seconds; returns the number sent."""
    n, start = 0, time.monotonic()
    while True:
        now = time.monotonic() - start
        if now >= seconds:
            return n
        due = int(now * rate) + 1
        while n < due:
            send(n)
            n += 1
        time.sleep(0.001)


def rtsp_exchange(sock, text):
    """Sends one request; reads until its answer (ANNOUNCEs the device sends are skipped)."""
    sock.sendall(text.encode())
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            raise SystemExit("connection closed")
        data += chunk
        while b"\r\n\r\n" in data:
            head, rest = data.split(b"\r\n\r\n", 1)
            length = 0
            for line in head.split(b"\r\n")[1:]:
                k, _, v = line.partition(b":")
                if k.strip().lower() == b"content-length":
                    length = int(v)
            if len(rest) < length:
                break
            data = rest[length:]
            if head.startswith(b"RTSP/1.0 "):
                return head.split(b"\r\n")[0].decode()


def describe(source_id, cseq, unicast_port=None):
    text = "DESCRIBE rtsp://x/by-id/%d RTSP/1.0\r\nCSeq: %d\r\n" % (source_id, cseq)
    if unicast_port is not None:
        text += "Unicast_client_port: %d\r\n" % unicast_port
    return text + "\r\n"


def client(args):
    """The far end's part of the load."""
    if args.client in ("sap-churn", "sap-delete"):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(args.local))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
        s.bind((args.local, 0))
        delete = args.client == "sap-delete"
        packets = [sap_packet(args.local, sdp_text(args.local, 5004 + 2 * (i % 100), i + 2), delete)
                   for i in range(100)]
        sent = paced(args.seconds, args.rate, lambda i: s.sendto(packets[i % 100], (SAP_GROUP, SAP_PORT)))
        print("sent=%d" % sent)
    elif args.client == "sap-announce":
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(args.local))
        s.bind((args.local, 0))
        s.sendto(sap_packet(args.local, sdp_text(args.local, 5004, 1)), (SAP_GROUP, SAP_PORT))
    elif args.client == "nmos-paths":
        import http.client
        conn = http.client.HTTPConnection(args.address, args.port, timeout=30)
        n, end = 0, time.monotonic() + args.seconds
        while time.monotonic() < end:
            conn.request("GET", "/x-nmos/%d%s" % (n, "b" * 1024))
            conn.getresponse().read()
            n += 1
        print("sent=%d" % n)
    elif args.client == "takeover":
        socks = []
        for local in args.local.split(","):
            c = socket.create_connection((args.address, args.port), timeout=30, source_address=(local, 0))
            socks.append(c)
        n, end = 0, time.monotonic() + args.seconds
        while time.monotonic() < end:
            status = rtsp_exchange(socks[n % 2], describe(args.source, n + 1, 5004 + 2 * (n % 2)))
            if not status.startswith("RTSP/1.0 200"):
                raise SystemExit("DESCRIBE: " + status)
            n += 1
        print("sent=%d" % n)
    elif args.client == "fanout":
        socks = []
        for i in range(args.receivers):
            c = socket.create_connection((args.address, args.port), timeout=30)
            status = rtsp_exchange(c, describe(args.source, 1))
            if not status.startswith("RTSP/1.0 200"):
                raise SystemExit("DESCRIBE: " + status)
            socks.append(c)
        print("receivers=%d" % len(socks), flush=True)
        sys.stdin.readline()  # held until the controller is done
    return 0


# --- the controller ------------------------------------------------------------------------

def run_env():
    state = os.environ.get("TOVREN_RUN_STATE") or os.path.join(
        REPO, "run-state", os.environ.get("TOVREN_RUN_NAME", "tovrenrun"))
    with open(os.path.join(state, "run.env"), encoding="utf-8") as f:
        env = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    env["STATE"] = state
    return env


def configure(env, path, value):
    body = json.dumps({"path": path, "value": value}).encode()
    url = "http://%s:%s/API/configure_device" % (env["ADDR"], env["PORT"])
    out = subprocess.run([RUN, "peer", "curl", "-sS", "--max-time", "10", "-d", body.decode(), url],
                         capture_output=True, text=True)
    return out.stdout


def status(env, path):
    url = "http://%s:%s/API/get_device_status" % (env["ADDR"], env["PORT"])
    out = subprocess.run([RUN, "peer", "curl", "-sS", "--max-time", "10", "-X", "GET", "-d",
                          json.dumps({"path": path}), url], capture_output=True, text=True)
    return json.loads(out.stdout)["data"]["value"]


def driver_calls():
    out = subprocess.run([RUN, "driver", '{"cmd":"calls"}'], capture_output=True, text=True)
    return [c.get("id") for c in json.loads(out.stdout).get("calls", [])]


def cpu_ms(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 // os.sysconf("SC_CLK_TCK")


def measured(env, load):
    """Runs load(); returns its output with the costs over it and one second after."""
    log = os.path.join(env["STATE"], "daemon.log")
    pid = int(env["DAEMON_PID"])
    size0, calls0, cpu0, t0 = os.path.getsize(log), len(driver_calls()), cpu_ms(pid), time.monotonic()
    out = load()
    time.sleep(1.0)
    cost = {"log_bytes": os.path.getsize(log) - size0, "cpu_ms": cpu_ms(pid) - cpu0}
    calls = driver_calls()[calls0:]
    cost["driver_requests"] = len(calls)
    cost["elapsed_ms"] = int((time.monotonic() - t0) * 1000)
    # By request id: the periodic status reads (6, 7, 31, 32) come whatever the load.
    out += "\ndriver_requests_by_id=%s" % json.dumps(dict(sorted(collections.Counter(calls).items())))
    return out, cost


def new_id(env, kind, value):
    before = {e["id"] for e in status(env, "$.sessions." + kind)}
    configure(env, "$.sessions.%s[?(@.id==0)][0]" % kind, value)
    after = {e["id"] for e in status(env, "$.sessions." + kind)}
    made = after - before
    if len(made) != 1:
        raise SystemExit("no new %s: %s" % (kind, sorted(after)))
    return made.pop()


def peer_client(env, attack, *extra, stdin=None):
    argv = [RUN, "peer", "/usr/bin/python3", os.path.abspath(__file__), "--client", attack,
            "--address", env["ADDR"], "--port", env["PORT"], "--local", env["PEER_ADDR"]] + list(extra)
    return subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE, text=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("attack", nargs="?")
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--rate", type=int, default=1000)
    ap.add_argument("--receivers", type=int, default=700)
    ap.add_argument("--services", type=int, default=100)
    ap.add_argument("--client", help=argparse.SUPPRESS)
    ap.add_argument("--address", help=argparse.SUPPRESS)
    ap.add_argument("--port", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--local", help=argparse.SUPPRESS)
    ap.add_argument("--source", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.client:
        return client(args)

    env = run_env()
    extra = ["--seconds", str(args.seconds), "--rate", str(args.rate)]
    sink = None
    source = None
    cleanup = []
    try:
        if args.attack in ("sap-churn", "sap-delete"):
            sink = new_id(env, "sinks", {"name": "follows " + SESSION, "io": "Audio Device",
                                         "source": "sap://" + SESSION, "map": [0, 1]})
            peer_client(env, "sap-announce").wait()
            time.sleep(2.0)  # heard and set up before the load
            out, cost = measured(env, lambda: peer_client(env, args.attack, *extra).communicate()[0])
            state = status(env, "$.sessions.sinks[?(@.id==%d)][0]" % sink)
            print("sink_state=%s" % json.dumps(state.get("state")))
        elif args.attack == "nmos-paths":
            extra = ["--seconds", str(args.seconds)]

            def load():
                p = subprocess.Popen([RUN, "peer", "/usr/bin/python3", os.path.abspath(__file__), "--client",
                                      "nmos-paths", "--address", env["ADDR"], "--port", env["NMOS_PORT"]] + extra,
                                     stdout=subprocess.PIPE, text=True)
                return p.communicate()[0]
            out, cost = measured(env, load)
        elif args.attack == "takeover":
            source = new_id(env, "sources", {"name": "takeover", "io": "Audio Device", "map": [0, 1],
                                             "auto_unicast_mode": True})
            second = env["PEER_ADDR"].rsplit(".", 1)[0] + ".222"
            ns = env.get("PEER_NS")
            ip = ["ip", "-n", ns] if ns else ["ip"]
            subprocess.run(ip + ["addr", "add", second + "/24", "dev", env["PEER_IFNAME"]], check=True)
            cleanup.append(ip + ["addr", "del", second + "/24", "dev", env["PEER_IFNAME"]])
            locals_ = env["PEER_ADDR"] + "," + second
            out, cost = measured(env, lambda: subprocess.Popen(
                [RUN, "peer", "/usr/bin/python3", os.path.abspath(__file__), "--client", "takeover", "--address",
                 env["ADDR"], "--port", env["PORT"], "--local", locals_, "--source", str(source),
                 "--seconds", str(args.seconds)], stdout=subprocess.PIPE, text=True).communicate()[0])
        elif args.attack == "fanout":
            source = new_id(env, "sources", {"name": "fanout", "io": "Audio Device", "map": [0, 1]})
            held = peer_client(env, "fanout", "--source", str(source), "--receivers", str(args.receivers),
                               stdin=subprocess.PIPE)
            line = held.stdout.readline()
            if not line.startswith("receivers="):
                raise SystemExit("receivers: " + line)

            def renames():
                for i in range(5):
                    configure(env, "$.sessions.sources[?(@.id==%d)][0]" % source, {"name": "fanout %d" % i})
                return line
            out, cost = measured(env, renames)
            held.stdin.close()
            held.wait()
        elif args.attack == "idle":
            out, cost = measured(env, lambda: time.sleep(args.seconds) or "")
        elif args.attack == "http-services":
            def publish():
                procs = [subprocess.Popen([RUN, "exec", "avahi-publish", "-s", "Printer %d" % i, "_http._tcp",
                                           str(8000 + i)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                         for i in range(args.services)]
                time.sleep(args.seconds)
                for p in procs:
                    p.terminate()
                for p in procs:
                    p.wait()
                return "services=%d" % args.services
            out, cost = measured(env, publish)
        else:
            ap.error("an attack: idle, sap-churn, sap-delete, nmos-paths, takeover, fanout or http-services")
        print("attack=%s seconds=%g" % (args.attack, args.seconds))
        print(out.strip())
        for k, v in cost.items():
            print("%s=%d" % (k, v))
    finally:
        for argv in cleanup:
            subprocess.run(argv)
        if sink is not None:
            configure(env, "$.sessions.sinks[?(@.id==%d)][0]" % sink, None)
        if source is not None:
            configure(env, "$.sessions.sources[?(@.id==%d)][0]" % source, None)
    return 0


if __name__ == "__main__":
    sys.exit(main())
