#!/usr/bin/python3
"""Resident memory and idle wake-ups of the running daemon with its NMOS node off, then on
and registered with the stand-in registry, idle, with N sources and N sinks (default 64 + 64).

    nmos_rss_bench.py [--sessions 64] [--idle 12] [--breakdown] [--hold S]

Runs `scripts/run start` itself with the stand-in registry (TOVREN_RUN_NMOS=registry, the
other TOVREN_RUN_* settings from the environment or scripts/run's defaults) and `stop` at
the end, in a state folder of its own that it removes afterwards (a saved configuration
would bring sessions of an earlier run). Steps:
  1. N sources and N sinks (sinks without a source) made over REST; the node is off;
     RSS sampled every 0.5 s over the idle time: rss_off_kb (median), rss_off_max_kb;
  2. the node switched on against the registry; once the registry holds N senders and N
     receivers, the same sampling: rss_on_kb, rss_on_max_kb (covers two heartbeats);
  3. nmos_added_kb = rss_on_kb - rss_off_kb; registered_s = time from "enable" to the last
     receiver in the registry.
  4. idle wake-ups over each idle time: the voluntary context switches of all the daemon's
     threads (/proc/PID/task/*/status) per second, wakeups_off_per_s and wakeups_on_per_s
     (goal: at most 15/s with the node on).
At the end of each idle time it also prints, with the prefix off_ or on_: anon_kb and
file_kb (RssAnon, RssFile), pss_kb (smaps_rollup), threads; with --breakdown the resident
memory per kind of mapping (heap and arenas, thread stacks, other anonymous, each file),
the largest anonymous mappings, and the wake-ups per thread. --hold S keeps the daemon running S seconds before the stop
(for a look from outside: gdb, heaptrack -p).
Prints KEY=value lines. The project's goal is 8 MB idle for the whole daemon.
"""
import argparse
import os
import statistics
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.dont_write_bytecode = True  # no cache files left in the test tree
sys.path.insert(0, os.path.join(REPO, "tests", "daemon", "e2e"))
import nmos_story as story  # noqa: E402  (the story's access to the running system)
sys.path.insert(0, os.path.join(REPO, "bench", "support"))
from proc_status import rss_kb, status_values, thread_switches, wakeups  # noqa: E402


def status_kb(pid):
    values = status_values(pid)
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss:"):
                values["Pss"] = int(line.split()[1])
    return values


def mappings(pid):
    """(start, end, perms, name, rss_kb, anon_kb) of every mapping."""
    out, current = [], None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            head = line.split()
            if "-" in head[0] and not head[0].endswith(":"):
                start, end = (int(x, 16) for x in head[0].split("-"))
                current = [start, end, head[1], head[5] if len(head) > 5 else "", 0, 0]
                out.append(current)
            elif head[0] == "Rss:":
                current[4] = int(head[1])
            elif head[0] == "Anonymous:":
                current[5] = int(head[1])
    return out


def breakdown(pid, prefix):
    """Resident memory per kind: a thread's stack is an anonymous mapping right after a
    guard page; a malloc arena's heap is an anonymous mapping followed by its reserved
    (---p) rest inside one 64 MiB-aligned region."""
    maps = mappings(pid)
    kinds, files, anon = {}, {}, []
    for i, (start, end, perms, name, rss, an) in enumerate(maps):
        prev = maps[i - 1] if i else None
        nxt = maps[i + 1] if i + 1 < len(maps) else None
        if name == "[heap]":
            kind = "main_heap"
        elif name == "[stack]":
            kind = "main_stack"
        elif name.startswith("/"):
            kind = "file_mapped"
            files[name] = files.get(name, 0) + rss
        elif name:
            kind = "other"
        elif perms == "---p":
            kind = "reserved"
        elif prev and prev[2] == "---p" and prev[1] == start and prev[1] - prev[0] <= 64 * 1024:
            kind = "thread_stacks"
        elif start % (64 << 20) == 0 and nxt and nxt[2] == "---p" and nxt[0] == end:
            kind = "arenas"
        else:
            kind = "anon_other"
        kinds[kind] = kinds.get(kind, 0) + rss
        if kind != "file_mapped" and rss:
            anon.append((rss, end - start, perms, kind, name))
    for kind in sorted(kinds):
        print("%s%s_kb=%d" % (prefix, kind, kinds[kind]))
    for name, rss in sorted(files.items(), key=lambda x: -x[1])[:8]:
        print("%sfile %s rss_kb=%d" % (prefix, name, rss))
    for rss, size, perms, kind, name in sorted(anon, reverse=True)[:12]:
        print("%smapping %s size_kb=%d rss_kb=%d %s %s" % (prefix, kind, size // 1024, rss, perms, name))


def report(pid, prefix, detailed):
    v = status_kb(pid)
    print("%sanon_kb=%d" % (prefix, v.get("RssAnon", 0)))
    print("%sfile_kb=%d" % (prefix, v.get("RssFile", 0)))
    print("%spss_kb=%d" % (prefix, v.get("Pss", 0)))
    print("%sthreads=%d" % (prefix, v.get("Threads", 0)))
    if detailed:
        breakdown(pid, prefix)


def sample(pid, seconds):
    """(median RSS, largest RSS, wake-ups per second, per-thread rows) over the idle time.
    Reading /proc wakes none of the daemon's threads."""
    values, start, before = [], time.monotonic(), thread_switches(pid)
    end = start + seconds
    while time.monotonic() < end:
        values.append(rss_kb(pid))
        time.sleep(0.5)
    total, rows = wakeups(before, thread_switches(pid), time.monotonic() - start)
    return int(statistics.median(values)), max(values), total, rows


def report_wakeups(prefix, total, rows, detailed):
    print("wakeups_%s_per_s=%.1f" % (prefix, total))
    if detailed:
        for rate, tid, name in rows:
            if rate > 0:
                print("%s_thread %s (%d) wakeups_per_s=%.2f" % (prefix, name, tid, rate))


def ok(answer, what):
    if answer.status != 200 or answer.json() != {"code": 200, "error": "Success"}:
        raise SystemExit("%s: %d %s" % (what, answer.status, answer.body))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sessions", type=int, default=64)
    ap.add_argument("--idle", type=float, default=12.0)
    ap.add_argument("--breakdown", action="store_true")
    ap.add_argument("--hold", type=float, default=0.0)
    args = ap.parse_args()
    os.environ["TOVREN_RUN_NMOS"] = "registry"
    os.makedirs(os.path.join(REPO, "run-state"), exist_ok=True)
    state = tempfile.mkdtemp(prefix="rss-bench-", dir=os.path.join(REPO, "run-state"))
    os.environ["TOVREN_RUN_STATE"] = state
    run = os.path.join(REPO, "scripts", "run")
    # A TERM or HUP ends the bench through the stop below, as Ctrl-C does.
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, lambda signum, frame: sys.exit(128 + signum))
    started = None
    try:
        started = subprocess.run([run, "start"], capture_output=True, text=True)
        if started.returncode != 0:
            # A failed start removed what it made; a refused one (the name is running) is
            # another's run, which is not stopped here.
            raise SystemExit("scripts/run start: %d\n%s" % (started.returncode, started.stderr))
        story.S = story.Setup()
        S = story.S
        pid = S.daemon_pid
        for i in range(args.sessions):
            ok(story.configure("$.sessions.sources[?(@.id==0)][0]", {"name": "bench source %d" % i, "io": "Audio Device"}),
               "source %d" % i)
            ok(story.configure("$.sessions.sinks[?(@.id==0)][0]",
                               {"name": "bench sink %d" % i, "io": "Audio Device", "map": [0, 1]}), "sink %d" % i)
        off, off_max, off_wakes, off_rows = sample(pid, args.idle)
        print("sessions=%d" % args.sessions)
        print("rss_off_kb=%d" % off)
        print("rss_off_max_kb=%d" % off_max)
        report(pid, "off_", args.breakdown)
        report_wakeups("off", off_wakes, off_rows, args.breakdown)
        sys.stdout.flush()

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
        on, on_max, on_wakes, on_rows = sample(pid, args.idle)
        print("registered_s=%.1f" % registered_s)
        print("rss_on_kb=%d" % on)
        print("rss_on_max_kb=%d" % on_max)
        print("nmos_added_kb=%d" % (on - off))
        report(pid, "on_", args.breakdown)
        report_wakeups("on", on_wakes, on_rows, args.breakdown)
        sys.stdout.flush()
        beats = [e for e in story.registry_log() if "/health/nodes/" in e["path"]]
        print("heartbeats=%d" % len(beats), flush=True)
        if args.hold > 0:
            print("holding pid=%d for %.0f s" % (pid, args.hold), flush=True)
            time.sleep(args.hold)
    finally:
        # Also when the start itself was interrupted: it may have made part of the run.
        if started is None or started.returncode == 0:
            if stop(run):
                shutil.rmtree(state, ignore_errors=True)
    return 0


def stop(run):
    stopped = subprocess.run([run, "stop"], capture_output=True, text=True)
    if stopped.returncode != 0:
        print("scripts/run stop: %d %s" % (stopped.returncode, stopped.stderr), file=sys.stderr)
    return stopped.returncode == 0


if __name__ == "__main__":
    sys.exit(main())
