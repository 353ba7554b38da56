#!/usr/bin/python3
"""The running daemon's NMOS node against a registry that fails on demand (the stand-in
registry at the far end, switched on by scripts/run with TOVREN_RUN_NMOS=on): the registry's
requests after each fault, as a table of expected sequences.

  1. steady state: a source's and a sink's resources registered, heartbeats every 5 s;
  2. one heartbeat answered 500, then one left unanswered past the node's time-out: the next
     request is a heartbeat, answered 200, and nothing is withdrawn or registered again;
  3. one heartbeat answered 409: the node's DELETE, then everything registered afresh;
  4. one heartbeat answered 404: everything registered again;
  5. the simulated driver killed and started again (the device is rebuilt in the same process):
     nothing withdrawn, the new node's first request a heartbeat answered 200, nothing
     registered anew (what a registration sends then, the registry knew: 200);
  6. 200 driver returns in a row, each announced by the driver's greeting, 0 to 0.3 s after the
     device came back (its registration often under way): the daemon's descriptors and
     threads are where they were (nothing of a node that went stays: no registry connection,
     no event loop), and the registry holds everything;
  7. every request failing for 40 s (longer than the registry's expiry): heartbeats only, at
     intervals that double; once the registry answers again the node is registered again
     (the registry dropped it meanwhile) within the back-off's maximum.

    nmos_faults_story.py             while the run is up
    nmos_faults_story.py after-stop  after the run's final stop: the stop withdrew everything,
                                     the node last

Prints "ok"/"FAIL" lines; exit status 1 on any failure.
"""
import json
import os
import random
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fault_story  # noqa: E402
import nmos_story as n  # noqa: E402

HEARTBEAT_S = 5.0
RETRY_MAX_S = 32.0  # the back-off's maximum (tools/limits.h)
KINDS = ("node", "device", "source", "flow", "sender", "receiver")


def is_beat(e):
    return e["method"] == "POST" and "/health/nodes/" in e["path"]


def token(e):
    if is_beat(e):
        return "beat %d" % e["status"]
    if e["method"] == "DELETE":
        return "DELETE %s %d" % (e["path"].split("/resource/")[1].split("/")[0], e["status"])
    return "%s %d" % ((e.get("body") or {}).get("type"), e["status"])


def knobs(values):
    a = n.curl("POST", n.registry_url("/_standin/knobs"), json.dumps(values))
    n.check(a.status == 200, "registry knobs %s (%d)" % (json.dumps(values), a.status))


def table():
    return n.curl("GET", n.registry_url("/_standin/table")).json() or {}


def everything(ctx):
    """The whole registration, parents first, each answered 201; then the device again (200),
    listing its senders and receivers once the registry holds them."""
    again = ["device 200"] if ctx["counts"]["sender"] or ctx["counts"]["receiver"] else []
    return ["%s 201" % kind for kind in KINDS for _ in range(ctx["counts"][kind])] + again


def after(since, beats_answered):
    """The requests from since on, up to the given count of heartbeats answered 200 (None
    until that many came)."""
    out, seen = [], 0
    for e in n.registry_log(since):
        out.append(e)
        if is_beat(e) and e["status"] == 200:
            seen += 1
            if seen == beats_answered:
                return out
    return None


def from_first(since, beats_answered, failed):
    """The requests from the first one failed(entry) names on, up to the given count of
    heartbeats answered 200 after it (None until then): what was answered before the knob
    took is no part of the fault."""
    entries = n.registry_log(since)
    first = next((i for i, e in enumerate(entries) if failed(e)), None)
    if first is None:
        return None
    out, seen = [], 0
    for e in entries[first:]:
        out.append(e)
        if is_beat(e) and e["status"] == 200:
            seen += 1
            if seen == beats_answered:
                return out
    return None


def from_failed_beat(since, beats_answered):
    """As after(), from the first heartbeat not answered 200 on."""
    return from_first(since, beats_answered, lambda e: is_beat(e) and e["status"] != 200)


def steady(ctx):
    a = n.configure("$.sessions.sources[?(@.id==0)][0]",
                    {"name": "NMOS faults story source %d" % os.getpid(), "io": "Audio Device"})
    n.check(a.status == 200 and a.json() == {"code": 200, "error": "Success"}, "source made (%d %s)" % (a.status, a.body))
    a = n.configure("$.sessions.sinks[?(@.id==0)][0]",
                    {"name": "NMOS faults story sink %d" % os.getpid(), "io": "Audio Device", "map": [0, 1]})
    n.check(a.status == 200 and a.json() == {"code": 200, "error": "Success"}, "sink made (%d %s)" % (a.status, a.body))
    n.check(n.eventually(lambda: table().get("receivers") and table().get("senders"), 60) is not None,
            "the receiver and the sender are registered")

    # Steady once two heartbeats in a row were answered after the registration's last request
    # (the device's second registration, a version the start of a stream made; a long
    # registration beats between its requests): the log then ends in those heartbeats.
    def settled():
        log = n.registry_log()
        tail = log[-2:]
        return len(log) if len(tail) == 2 and all(is_beat(e) and e["status"] == 200 for e in tail) else None
    settled_at = n.eventually(settled, 60)
    n.check(settled_at is not None, "the registration settles (two heartbeats answered after its last request)")
    since = n.LOG_BASE[0] + (settled_at or len(n.registry_log()))
    got = n.eventually(lambda: after(since, 3), 30)
    if not n.check(got is not None, "three heartbeats answered 200"):
        return
    beats = [e["t"] for e in got if is_beat(e)]
    gaps = [round(b - a, 2) for a, b in zip(beats, beats[1:])]
    # Never sooner than the period (a slow machine makes them later; every one answered 200
    # says none came too late for the registry's expiry).
    n.check(all(g >= HEARTBEAT_S - 0.5 for g in gaps), "heartbeats every 5 s (%s)" % gaps)
    n.check([token(e) for e in got if not is_beat(e)] == [],
            "nothing but heartbeats in steady state (%s)" % [token(e) for e in got if not is_beat(e)])
    t = table()
    ctx["counts"] = {kind: len(t.get(kind + "s") or {}) for kind in KINDS}
    n.check(ctx["counts"]["node"] == 1 and ctx["counts"]["receiver"] >= 1 and ctx["counts"]["sender"] >= 1,
            "the registry's table: %s" % ctx["counts"])


def fault(ctx, name, values, expected, answered=2, seconds=60):
    """One heartbeat fault: the requests from the failed beat to the answered-th beat
    answered 200 after it are those expected."""
    # Armed against what the registry has seen: the next heartbeat fails, however late the
    # knob arrives.
    since = n.registry_log_length()
    knobs(dict(values, heartbeat_fail_next=1))
    got = n.eventually(lambda: from_failed_beat(since, answered), seconds)
    words = [token(e) for e in got or n.registry_log(since)]
    n.check(got is not None and words == expected, "%s: %s (expected %s)" % (name, ", ".join(words),
                                                                              ", ".join(expected)))
    knobs({"heartbeat_fail_at": 0})


@n.step("one heartbeat failing: 500, a time-out, 409, 404")
def faults(ctx):
    if "counts" not in ctx:
        return
    fault(ctx, "one 500", {"heartbeat_fail_status": 500}, ["beat 500", "beat 200", "beat 200"])
    fault(ctx, "one time-out", {"heartbeat_fail_status": -1, "hold_s": 8}, ["beat -1", "beat 200", "beat 200"])
    fault(ctx, "one 409", {"heartbeat_fail_status": 409},
          ["beat 409", "DELETE nodes 204"] + everything(ctx) + ["beat 200", "beat 200"])
    fault(ctx, "one 404", {"heartbeat_fail_status": 404}, ["beat 404"] + everything(ctx) + ["beat 200", "beat 200"])
    t = table()
    n.check({kind: len(t.get(kind + "s") or {}) for kind in KINDS} == ctx["counts"], "the registry holds everything")


@n.step("the driver's return: the device rebuilt, the registration kept")
def driver_return(ctx):
    if "counts" not in ctx:
        return
    run = fault_story.Run()
    port = fault_story.driver_port(run)
    mark = run.log_mark()
    since = n.registry_log_length()
    old = int(run.values["SIM_PID"])
    os.kill(old, signal.SIGKILL)
    n.check(fault_story.wait_gone(old, 10) is not None, "driver killed")
    sim_bin = os.path.join(run.values["BUILD"], "tests", "daemon", "tovren-driver-sim")
    run.update("SIM_PID", run.in_daemon_ns([sim_bin, "--control", run.control, "--port", port], "sim.pid", "sim.log"))
    started = n.eventually(lambda: fault_story.lines_after(run, mark, "ALSA_daemon::init() succeeded"), 60)
    if not n.check(bool(started), "the daemon started again"):
        return
    n.check(bool(fault_story.lines_after(run, mark, "goes over to the node made again")),
            "the node handed its registration over")
    got = n.eventually(lambda: after(since, 3), 40)
    words = [token(e) for e in got or n.registry_log(since)]
    n.check(got is not None, "heartbeats answered 200 after the return: %s" % ", ".join(words))
    n.check(not [w for w in words if w.startswith("DELETE")], "nothing withdrawn: %s" % ", ".join(words))
    n.check(all(w.startswith("beat 200") or w.endswith(" 200") for w in words),
            "nothing registered anew (every answer 200): %s" % ", ".join(words))
    n.check(len([w for w in words if not w.startswith("beat")]) < sum(ctx["counts"].values()),
            "not everything sent again: %s" % ", ".join(words))
    t = table()
    n.check({kind: len(t.get(kind + "s") or {}) for kind in KINDS} == ctx["counts"], "the registry holds everything")


RETURNS = 200


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


@n.step("%d driver returns in a row: nothing of the nodes that went stays" % RETURNS)
def returns_in_a_row(ctx):
    if "counts" not in ctx:
        return
    run = fault_story.Run()
    # Settled first: the return before this step has finished its registration.
    n.eventually(lambda: after(n.registry_log_length() - 1, 1), 20)
    fds, tasks = descriptors(run.pid), threads(run.pid)
    rng = random.Random(84)
    done = 0
    for i in range(RETURNS):
        mark = run.log_mark()
        if fault_story.driver_or_none(run, {"cmd": "inject", "id": 20, "data": ""}) is None:
            break
        if not n.eventually(lambda: fault_story.lines_after(run, mark, "ALSA_daemon::init() succeeded"), 30, 0.02):
            break
        done += 1
        time.sleep(rng.uniform(0, 0.3))
    n.check(done == RETURNS, "the daemon started again after each greeting (%d of %d)" % (done, RETURNS))
    # What the last start began settles; then the process holds what it held before.
    n.eventually(lambda: descriptors(run.pid) <= fds and threads(run.pid) <= tasks, 30)
    n.check(descriptors(run.pid) <= fds, "descriptors flat: %d before, %d after" % (fds, descriptors(run.pid)))
    n.check(threads(run.pid) <= tasks, "threads flat: %d before, %d after" % (tasks, threads(run.pid)))
    n.check(fault_story.alive(run.pid), "the same daemon")
    got = n.eventually(lambda: {kind: len(table().get(kind + "s") or {}) for kind in KINDS} == ctx["counts"], 40)
    n.check(bool(got), "the registry holds everything")


OUTAGE_S = 40


def from_first_failure(since, beats_answered):
    """From the first request answered 500 on (the outage)."""
    return from_first(since, beats_answered, lambda e: e["status"] == 500)


def outage(ctx):
    if "counts" not in ctx:
        return
    since = n.registry_log_length()
    # The registry answers again no sooner than this (its window begins with the knob).
    recovered_after = time.time() + OUTAGE_S
    knobs({"fail_all_status": 500, "fail_all_for_s": OUTAGE_S})
    # The node asks again within the back-off's maximum once the registry answers: the bound
    # is ten times that, only so that a hang fails fast.
    got = n.eventually(lambda: from_first_failure(since, 1), OUTAGE_S + 10 * RETRY_MAX_S)
    knobs({"fail_all_status": 0})
    if not n.check(got is not None, "a heartbeat answered 200 after the outage"):
        return
    failed = [e for e in got if e["status"] == 500]
    n.check(len(failed) >= 2 and all(is_beat(e) for e in failed),
            "only heartbeats while it fails: %s" % [token(e) for e in failed])
    # Each wait is at least its back-off delay less the jitter (1 s doubling up to the
    # maximum): a slow machine only makes them longer. A node that does not back off asks far
    # more often than the doubling allows within the outage.
    times = [e["t"] for e in failed]
    gaps = [round(b - a, 1) for a, b in zip(times, times[1:])]
    floors = [0.75 * min(2 ** i, RETRY_MAX_S) - 0.1 for i in range(len(gaps))]
    n.check(all(g >= f for g, f in zip(gaps, floors)),
            "the waits between attempts grow: %s s, at least %s" % (gaps, [round(f, 1) for f in floors]))
    n.check(len(failed) <= 8, "%d attempts in %d s: the node backs off" % (len(failed), OUTAGE_S))
    n.check(got[-1]["t"] >= recovered_after, "answered once the registry answers again (%.1f s after)"
            % (got[-1]["t"] - recovered_after))
    # The registry expired the node meanwhile: the first answer after it is 404, then
    # everything is registered again.
    words = [token(e) for e in got[len(failed):]]
    n.check(words == ["beat 404"] + everything(ctx) + ["beat 200"],
            "after the outage: %s" % ", ".join(words))
    t = table()
    n.check({kind: len(t.get(kind + "s") or {}) for kind in KINDS} == ctx["counts"], "the registry holds everything")


def after_stop():
    """The run's stop withdrew everything from the registry, children first, the node last."""
    n.S = n.Setup(running=False)
    log = n.registry_log(0)
    tail = []
    for e in reversed(log):
        if e["method"] != "DELETE":
            break
        tail.insert(0, e["path"].split("/resource/")[1].split("/")[0])
    n.check(tail[-2:] == ["devices", "nodes"] and {"receivers", "senders", "flows", "sources"} <= set(tail),
            "the stop's DELETEs: %s" % tail)
    n.check(all(e["status"] == 204 for e in log[len(log) - len(tail):]), "each answered 204")
    return 1 if n.failures else 0


def main():
    if sys.argv[1:] == ["after-stop"]:
        return after_stop()
    return n.run_story("nmos faults story", [steady, faults, driver_return, returns_in_a_row, outage])


if __name__ == "__main__":
    sys.exit(main())
