#!/usr/bin/python3
"""A sink plays only what it follows, and outputs move only to a sink that can play them, as a
user sets them up (run_e2e.sh exports TOVREN_RUN_STATE and the rest):

  1. a source of the device, a sink following it by "http://…/by-id/N" and, made after it, a
     sink of a manual SDP on the same outputs: the first plays, the second is refused -30.
     The source switched off (its URL answers 404): the first sink drops its stream and its
     description (-93) and the second plays; switched on again, the first takes the outputs
     back and the second is refused -30 with no stream;
  2. a sink whose manual SDP cannot be set up (a=rtcp:x, -98) made before a sink on the same
     outputs that plays: for 60 s, while the first is tried again on its back-off (1, 2, 4 …
     32 s), the second keeps its one driver stream (the same handle, no other add or remove);
  3. three times `scripts/run stop` and `start`: the driver's record of each start shows one
     add per sink stream that plays at the end and no remove (the later sinks wait for the
     earlier one's source instead of playing until it answers).

Runs while the daemon runs; restarts it itself. Prints "ok"/"FAIL" lines; exit status 1 on any
failure."""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import routing_story  # noqa: E402
import story_support  # noqa: E402
from fault_story import Run, driver_or_none  # noqa: E402
from routing_story import code, configure, made, manual_sdp, run_script, sink_path, source_path, streams_of  # noqa: E402
from story_support import failures  # noqa: E402

check = story_support.checker("sink follow: ")
SUCCESS = routing_story.SUCCESS
HOLD_SECONDS = 60
# A start's sinks settle within the wait for an earlier sink's source (10 s) and a tick.
SETTLE_SECONDS = 20


def eventually(predicate, seconds=30, interval=0.2):
    return story_support.eventually(predicate, seconds, interval)


def sink_calls(run):
    """(adds, removes) of the driver's record: the session ids of sink stream adds, and the
    number of removes."""
    calls = (driver_or_none(run, {"cmd": "calls"}) or {}).get("calls") or []
    adds, removes = [], 0
    for c in calls:
        if c.get("id") == 16 and c.get("answered") == 0:
            data = bytes.fromhex(c.get("data", ""))
            if len(data) >= 146 and data[141] == 0:  # not a source's
                adds.append(int.from_bytes(data[142:146], "little"))
        elif c.get("id") == 17:
            removes += 1
    return adds, removes


def follow_part(run, tag):
    source = made(run, "sources", {"name": "Followed %s" % tag, "io": "Audio Device", "map": [0, 1]})
    if source is None:
        return None
    configure(run, source_path(source), {"streams": [{"address": "239.69.80.1"}]})
    check(bool(eventually(lambda: code(run, "sources", source) == 2)), "the source streams")
    url = "http://%s:%s/by-id/%d" % (run.values["ADDR"], run.values["PORT"], source)
    follower = made(run, "sinks", {"name": "Follower %s" % tag, "io": "Audio Device", "map": [0, 1], "source": url})
    later = made(run, "sinks", {"name": "Later %s" % tag, "io": "Audio Device", "map": [1, 0],
                                "source": "manual://",
                                "manual_SDP": manual_sdp(run, "Later %s" % tag, "239.69.80.2")})
    if None in (follower, later):
        return None

    def plays(first, second):
        return code(run, "sinks", first) in (2, 3) and len(streams_of(run, first)) == 1 and \
            code(run, "sinks", second) == -30 and not streams_of(run, second)

    check(bool(eventually(lambda: plays(follower, later))),
          "the follower plays, the later sink is refused -30 (%s, %s)" % (code(run, "sinks", follower),
                                                                          code(run, "sinks", later)))
    for round_ in range(2):
        a = configure(run, source_path(source), {"enabled": False})
        check(a == SUCCESS, "the source switched off (%r)" % a)
        gone = eventually(lambda: code(run, "sinks", follower) == -93 and not streams_of(run, follower) and
                          code(run, "sinks", later) in (2, 3) and len(streams_of(run, later)) == 1)
        sink = next((s for s in routing_story.sessions(run, "sinks") if s.get("id") == follower), {})
        check(bool(gone) and not sink.get("state", {}).get("sdp", {}).get("sdp"),
              "%d: the follower drops its stream and description (-93), the later sink plays (%s, %s)" % (
                  round_, code(run, "sinks", follower), code(run, "sinks", later)))
        a = configure(run, source_path(source), {"enabled": True})
        check(a == SUCCESS, "the source switched on (%r)" % a)
        check(bool(eventually(lambda: plays(follower, later), 45)),
              "%d: the follower takes the outputs back (%s, %s)" % (round_, code(run, "sinks", follower),
                                                                   code(run, "sinks", later)))
    return [follower], [later], source


def failing_part(run, tag):
    bad = manual_sdp(run, "Failing %s" % tag, "239.69.80.3") + "a=rtcp:x\r\n"
    failing = made(run, "sinks", {"name": "Failing %s" % tag, "io": "Audio Device", "map": [2, 3],
                                  "source": "manual://", "manual_SDP": bad})
    playing = made(run, "sinks", {"name": "Playing %s" % tag, "io": "Audio Device", "map": [2, 3],
                                  "source": "manual://",
                                  "manual_SDP": manual_sdp(run, "Playing %s" % tag, "239.69.80.4")})
    if None in (failing, playing):
        return None
    check(bool(eventually(lambda: code(run, "sinks", failing) == -98 and code(run, "sinks", playing) in (2, 3))),
          "the failing sink shows -98, the later one plays (%s, %s)" % (code(run, "sinks", failing),
                                                                      code(run, "sinks", playing)))
    handles = [s["handle"] for s in streams_of(run, playing)]
    adds, removes = sink_calls(run)
    changes = []
    end = time.monotonic() + HOLD_SECONDS
    while time.monotonic() < end:
        now = [s["handle"] for s in streams_of(run, playing)]
        if now != handles:
            changes.append(now)
        time.sleep(0.25)
    adds_after, removes_after = sink_calls(run)
    retried = sum(1 for l in run.log_lines() if "setting its stream up again" in l and "sink %d:" % failing in l)
    check(not changes and len(handles) == 1, "for %d s the playing sink kept its one handle %s (changes %s)" % (
        HOLD_SECONDS, handles, changes[:3]))
    check(adds_after == adds and removes_after == removes,
          "... the driver saw no add or remove meanwhile (%d adds, %d removes)" % (
              len(adds_after) - len(adds), removes_after - removes))
    check(retried >= 4, "... while the failing sink was tried again %d times" % retried)
    check(code(run, "sinks", failing) == -98, "the failing sink still shows -98")
    return [playing], [failing]


def main():
    run = Run()
    tag = "%d" % os.getpid()
    follow = follow_part(run, tag)
    failing = failing_part(run, tag)
    if not follow or not failing:
        return
    players = follow[0] + failing[0]
    for n in range(3):
        rc, text = run_script(run, "stop", 120)
        check(rc == 0, "scripts/run stop %d%s" % (n, "" if rc == 0 else " (%d %s)" % (rc, text[-300:])))
        rc, text = run_script(run, "start", 300)
        if not check(rc == 0, "scripts/run start %d%s" % (n, "" if rc == 0 else " (%d %s)" % (rc, text[-300:]))):
            return
        run = Run()
        settled = eventually(lambda: all(code(run, "sinks", p) in (2, 3) and len(streams_of(run, p)) == 1
                                         for p in players), SETTLE_SECONDS)
        time.sleep(3)  # a transient stream would come and go in this time too
        adds, removes = sink_calls(run)
        check(bool(settled), "restart %d: sinks %s play (codes %s)" % (
            n, players, {p: code(run, "sinks", p) for p in players}))
        check(sorted(adds) == sorted(players) and removes == 0,
              "restart %d: the driver's record: one add per sink that plays %s, no remove (adds %s, removes %d)" % (
                  n, players, sorted(adds), removes))
    for i in follow[0] + follow[1] + failing[0] + failing[1]:
        configure(run, sink_path(i), None)
    configure(run, source_path(follow[2]), None)


if __name__ == "__main__":
    try:
        main()
    except Exception:  # a broken step fails the story, with what broke
        import traceback
        traceback.print_exc()
        failures.append("exception")
    print("%d failure(s)" % len(failures))
    sys.exit(1 if failures else 0)
