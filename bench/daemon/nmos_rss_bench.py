#!/usr/bin/python3
"""Resident memory of the running daemon with its NMOS node off, then on and registered
with the stand-in registry, idle, with N sources and N sinks (default 64 + 64).

    nmos_rss_bench.py [--sessions 64] [--idle 12]

Runs `scripts/run start` itself with the stand-in registry (TOVREN_RUN_NMOS=registry, the
other TOVREN_RUN_* settings from the environment or scripts/run's defaults) and `stop` at
the end. Steps:
  1. N sources and N sinks (sinks without a source) made over REST; the node is off;
     RSS sampled every 0.5 s over the idle time: rss_off_kb (median), rss_off_max_kb;
  2. the node switched on against the registry; once the registry holds N senders and N
     receivers, the same sampling: rss_on_kb, rss_on_max_kb (covers two heartbeats);
  3. nmos_added_kb = rss_on_kb - rss_off_kb; registered_s = time from "enable" to the last
     receiver in the registry.
Prints KEY=value lines. The project's goal is 8 MB idle for the whole daemon.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.dont_write_bytecode = True  # no cache files left in the test tree
sys.path.insert(0, os.path.join(REPO, "tests", "daemon", "e2e"))
import nmos_story as story  # noqa: E402  (the story's access to the running system)


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for %d" % pid)


def sample(pid, seconds):
    values, end = [], time.monotonic() + seconds
    while time.monotonic() < end:
        values.append(rss_kb(pid))
        time.sleep(0.5)
    return int(statistics.median(values)), max(values)


def ok(answer, what):
    if answer.status != 200 or answer.json() != {"code": 200, "error": "Success"}:
        raise SystemExit("%s: %d %s" % (what, answer.status, answer.body))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sessions", type=int, default=64)
    ap.add_argument("--idle", type=float, default=12.0)
    args = ap.parse_args()
    os.environ["TOVREN_RUN_NMOS"] = "registry"
    run = os.path.join(REPO, "scripts", "run")
    started = subprocess.run([run, "start"], capture_output=True, text=True)
    if started.returncode != 0:
        raise SystemExit("scripts/run start: %d\n%s" % (started.returncode, started.stderr))
    try:
        story.S = story.Setup()
        S = story.S
        pid = S.daemon_pid
        for i in range(args.sessions):
            ok(story.configure("$.sessions.sources[?(@.id==0)][0]", {"name": "bench source %d" % i, "io": "io0"}),
               "source %d" % i)
            ok(story.configure("$.sessions.sinks[?(@.id==0)][0]",
                               {"name": "bench sink %d" % i, "io": "io0", "map": [0, 1]}), "sink %d" % i)
        off, off_max = sample(pid, args.idle)
        print("sessions=%d" % args.sessions)
        print("rss_off_kb=%d" % off)
        print("rss_off_max_kb=%d" % off_max, flush=True)

        t0 = time.monotonic()
        for path, value in (("$.NMOS.configuration.mode", 0),
                            ("$.NMOS.configuration.address", "%s:%d" % (S.peer_addr, S.registry_port)),
                            ("$.NMOS.api.port", S.api_port),
                            ("$.NMOS.api.enable", True)):
            ok(story.configure(path, value), "configure %s" % path)

        def all_registered():
            table = story.curl("GET", story.registry_url("/_standin/table")).json() or {}
            return len(table.get("senders", {})) >= args.sessions and \
                len(table.get("receivers", {})) >= args.sessions
        if not story.eventually(all_registered, 120, interval=0.5):
            raise SystemExit("the registry did not get every sender and receiver within 120 s")
        registered_s = time.monotonic() - t0
        on, on_max = sample(pid, args.idle)
        print("registered_s=%.1f" % registered_s)
        print("rss_on_kb=%d" % on)
        print("rss_on_max_kb=%d" % on_max)
        print("nmos_added_kb=%d" % (on - off), flush=True)
        beats = [e for e in story.registry_log() if "/health/nodes/" in e["path"]]
        print("heartbeats=%d" % len(beats))
    finally:
        stopped = subprocess.run([run, "stop"], capture_output=True, text=True)
        if stopped.returncode != 0:
            print("scripts/run stop: %d %s" % (stopped.returncode, stopped.stderr), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
