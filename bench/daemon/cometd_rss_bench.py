#!/usr/bin/python3
"""Resident memory of the running daemon before, during and after one CometD client's burst
of subscriptions with huge channel names, sent over several connections at once.

    cometd_rss_bench.py [--subscribes 60] [--name-mb 7] [--connections 4] [--after 10]

Runs `scripts/run start` itself and `stop` at the end (the other TOVREN_RUN_* settings from
the environment or scripts/run's defaults; TOVREN_RUN_PEER=ns keeps the host untouched). The
client runs at the far end (`scripts/run peer`) as this same file with --client. Steps:
  1. RSS of the idle daemon, sampled every 0.25 s for 3 s: rss_before_kb (median);
  2. the client handshakes, then sends --subscribes "/meta/subscribe" messages, each naming
     a channel of --name-mb MB, spread over --connections connections; RSS sampled meanwhile:
     rss_during_max_kb; accepted = the subscriptions the daemon took, sent = those tried (a
     connection the daemon closed on a refused body counts as refused, the next goes over a
     new one);
  3. the client disconnects; RSS sampled for --after s: rss_after_kb (median of the last
     second), rss_after_max_kb.
Prints KEY=value lines.
"""
import argparse
import http.client
import json
import os
import signal
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
RUN = os.path.join(REPO, "scripts", "run")
sys.path.insert(0, os.path.join(REPO, "bench", "support"))
from proc_status import rss_kb  # noqa: E402


def post(conn, path, messages):
    body = json.dumps(messages).encode()
    conn.request("POST", path, body, {"Content-Type": "application/json"})
    answer = conn.getresponse()
    return answer.status, answer.read()


def client(args):
    """The far end: one client, its burst, its disconnect. Prints accepted=N."""
    conn = http.client.HTTPConnection(args.address, args.port, timeout=60)
    status, body = post(conn, "/cometd/handshake", [{"channel": "/meta/handshake", "id": "1"}])
    if status != 200:
        raise SystemExit("handshake: %d %r" % (status, body[:200]))
    client_id = json.loads(body)[0]["clientId"]
    accepted = []
    lock = threading.Lock()

    def burst(first):
        c = http.client.HTTPConnection(args.address, args.port, timeout=120)
        for i in range(first, args.subscribes, args.connections):
            name = "/" + "x" * (args.name_mb * 1000 * 1000) + "/%d" % i
            try:
                status, body = post(c, "/cometd", [{"channel": "/meta/subscribe", "clientId": client_id,
                                                    "subscription": name, "id": str(i)}])
                ok = status == 200 and b'"successful":true' in body
            except (OSError, http.client.HTTPException):
                # The daemon may refuse a body it will not hold by closing the connection:
                # a refusal; the next subscription goes over a new connection.
                ok = False
                c.close()
                c = http.client.HTTPConnection(args.address, args.port, timeout=120)
            with lock:
                accepted.append(ok)
        c.close()

    threads = [threading.Thread(target=burst, args=(k,)) for k in range(args.connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    post(conn, "/cometd", [{"channel": "/meta/disconnect", "clientId": client_id}])
    print("accepted=%d" % sum(accepted))
    print("sent=%d" % len(accepted), flush=True)


def run_env():
    state = os.environ.get("TOVREN_RUN_STATE") or os.path.join(
        REPO, "run-state", os.environ.get("TOVREN_RUN_NAME", "tovrenrun"))
    with open(os.path.join(state, "run.env"), encoding="utf-8") as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)


def sample(pid, seconds, period=0.25):
    values, end = [], time.monotonic() + seconds
    while time.monotonic() < end:
        values.append(rss_kb(pid))
        time.sleep(period)
    return values


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--subscribes", type=int, default=60)
    ap.add_argument("--name-mb", type=int, default=7)
    ap.add_argument("--connections", type=int, default=4)
    ap.add_argument("--after", type=float, default=10.0)
    ap.add_argument("--client", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--address", help=argparse.SUPPRESS)
    ap.add_argument("--port", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.client:
        client(args)
        return 0

    # A TERM or HUP ends the bench through the stop below, as Ctrl-C does.
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, lambda signum, frame: sys.exit(128 + signum))
    started = None
    try:
        started = subprocess.run([RUN, "start"], capture_output=True, text=True)
        if started.returncode != 0:
            # A failed start removed what it made; a refused one (the name is running) is
            # another's run, which is not stopped here.
            raise SystemExit("scripts/run start: %d\n%s" % (started.returncode, started.stderr))
        env = run_env()
        pid = int(env["DAEMON_PID"])
        before = sample(pid, 3.0)
        argv = [RUN, "peer", "/usr/bin/python3", os.path.abspath(__file__), "--client",
                "--address", env["ADDR"], "--port", env["PORT"], "--subscribes", str(args.subscribes),
                "--name-mb", str(args.name_mb), "--connections", str(args.connections)]
        burst = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
        during = []
        while burst.poll() is None:
            during.append(rss_kb(pid))
            time.sleep(0.1)
        out = burst.stdout.read()
        if burst.returncode != 0:
            raise SystemExit("client: %d %s" % (burst.returncode, out))
        after = sample(pid, args.after)
        last_second = after[-4:]
        print("subscribes=%d name_mb=%d connections=%d" % (args.subscribes, args.name_mb, args.connections))
        print(out.strip())
        print("rss_before_kb=%d" % statistics.median(before))
        print("rss_during_max_kb=%d" % max(during + [0]))
        print("rss_after_kb=%d" % statistics.median(last_second))
        print("rss_after_max_kb=%d" % max(after), flush=True)
    finally:
        # Also when the start itself was interrupted: it may have made part of the run.
        if started is None or started.returncode == 0:
            stop(RUN)
    return 0


def stop(run):
    stopped = subprocess.run([run, "stop"], capture_output=True, text=True)
    if stopped.returncode != 0:
        print("scripts/run stop: %d %s" % (stopped.returncode, stopped.stderr), file=sys.stderr)


if __name__ == "__main__":
    sys.exit(main())
