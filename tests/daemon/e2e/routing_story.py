#!/usr/bin/python3
"""Who plays the device's outputs and who sends to a destination, as a user sets them up and
as they come back (run_e2e.sh exports TOVREN_RUN_STATE and the rest):

  1. four sinks: one of a SAP session nobody announces, made first, and one of a manual SDP
     on the same outputs (it plays, the waiting one holds nothing); two of manual SDPs on
     overlapping outputs (the one made earlier plays, the other is refused -30, its log
     record naming the one that plays); the playing sink's settings sent again leave its
     driver stream alone;
  2. three times `scripts/run stop` and `start`, then a return of the simulated driver: each
     time the same two sinks play, each with one driver stream, and the others do not;
  3. 100 status reads with sinks whose description has no media section write no log line;
  4. a source moved onto another's address and port is refused -104 (the answer is 200, as
     the device took the setting); renames of either change nothing; once the other source
     is deleted, the refused one streams by itself;
  5. a source switched off does not hold its destination: another one moved there streams
     (200); switching the first on again is refused (400) with nothing changed.

Runs while the daemon runs; restarts it itself. Prints "ok"/"FAIL" lines; exit status 1 on any
failure."""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fault_story  # noqa: E402
import story_support  # noqa: E402
from fault_story import Run, driver_or_none, driver_port, lines_after, log_state, wait_gone  # noqa: E402
from story_support import failures  # noqa: E402

check = story_support.checker("routing: ")
WAIT = fault_story.WAIT
SUCCESS = {"code": 200, "error": "Success"}


def eventually(predicate, seconds=WAIT, interval=0.2):
    return story_support.eventually(predicate, seconds, interval)


def configure(run, path, value):
    return run.web("POST", "/API/configure_device", {"path": path, "value": value})


def sink_path(i):
    return "$.sessions.sinks[?(@.id==%d)][0]" % i


def source_path(i):
    return "$.sessions.sources[?(@.id==%d)][0]" % i


def state(run):
    doc = run.web("GET", "/API/get_device_status", {"path": "$"})
    try:
        return doc["data"]["value"]
    except (TypeError, KeyError):
        return None


def sessions(run, kind):
    return ((state(run) or {}).get("sessions") or {}).get(kind) or []


def by_name(run, kind, name):
    return next((s for s in sessions(run, kind) if s.get("name") == name), None)


def code(run, kind, ident):
    s = next((s for s in sessions(run, kind) if s.get("id") == ident), None)
    return s["state"]["code"] if s else None


def streams(run):
    return (driver_or_none(run, {"cmd": "streams"}) or {}).get("streams") or []


def streams_of(run, ident):
    return [s for s in streams(run) if s.get("session_id") == ident]


def rate(run):
    try:
        return state(run)["ios"][0]["configuration"]["sampleRate"]
    except (TypeError, KeyError, IndexError):
        return 48000


def manual_sdp(run, name, group, channels=2, media=True):
    peer = run.values["PEER_ADDR"]
    text = "v=0\r\no=- 1 1 IN IP4 %s\r\ns=%s\r\nt=0 0\r\n" % (peer, name)
    if media:
        text += ("m=audio 5004 RTP/AVP 98\r\nc=IN IP4 %s/32\r\na=rtpmap:98 L24/%d/%d\r\n"
                 "a=source-filter: incl IN IP4 %s %s\r\na=ptime:1\r\n" % (group, rate(run), channels, group, peer))
    return text


def made(run, kind, value):
    path = "$.sessions.%s[?(@.id==0)][0]" % kind
    a = configure(run, path, value)
    check(a == SUCCESS, "%s %r made (%r)" % (kind[:-1], value["name"], a))
    got = eventually(lambda: by_name(run, kind, value["name"]), 15)
    return got["id"] if got else None


def run_script(run, command, seconds):
    """scripts/run start|stop, its output through a file (what start leaves running must not
    hold a pipe of ours open)."""
    with tempfile.TemporaryFile("w+") as out:
        rc = subprocess.run([run.script, command], stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            timeout=seconds).returncode
        out.seek(0)
        return rc, out.read()


def driver_return(run):
    sim_bin = os.path.join(run.values["BUILD"], "tests", "daemon", "tovren-driver-sim")
    port = driver_port(run)
    mark = run.log_mark()
    old = int(run.values["SIM_PID"])
    os.kill(old, 9)
    check(wait_gone(old, 10), "driver killed")
    sim = run.in_daemon_ns([sim_bin, "--control", run.control, "--port", port], "sim.pid", "sim.log")
    run.update("SIM_PID", sim)
    check(eventually(lambda: lines_after(run, mark, "ALSA_daemon::init() succeeded")),
          "the driver's return noticed, the daemon started again (%s)" % log_state(run, mark))


def routing_as_before(run, what, players, refused, waiting):
    """players play with one driver stream each; refused show -30 and waiting 0, neither with
    a stream."""
    def settled():
        return all(code(run, "sinks", p) in (2, 3) and len(streams_of(run, p)) == 1 for p in players) and \
            all(code(run, "sinks", r) == -30 for r in refused) and all(code(run, "sinks", w) == 0 for w in waiting)
    ok = eventually(settled, 30)
    check(bool(ok), "%s: sinks %s play, %s refused -30, %s wait (codes %s, streams %s)" % (
        what, players, refused, waiting,
        {i: code(run, "sinks", i) for i in players + refused + waiting},
        sorted(s.get("session_id") for s in streams(run) if not s.get("is_source"))))
    check(not any(streams_of(run, i) for i in refused + waiting), "%s: no stream of a sink that does not play" % what)


def sinks_part(run, tag):
    waiting = made(run, "sinks", {"name": "Waiting %s" % tag, "io": "Audio Device", "map": [0, 1],
                                  "source": "sap://Nobody announces %s" % tag})
    p_sdp = manual_sdp(run, "Routing P %s" % tag, "239.69.77.1")
    playing = made(run, "sinks", {"name": "Playing %s" % tag, "io": "Audio Device", "map": [0, 1],
                                  "source": "manual://", "manual_SDP": p_sdp})
    earlier = made(run, "sinks", {"name": "Earlier %s" % tag, "io": "Audio Device", "map": [2, 3],
                                  "source": "manual://",
                                  "manual_SDP": manual_sdp(run, "Routing E %s" % tag, "239.69.77.2")})
    mark = run.log_mark()
    later = made(run, "sinks", {"name": "Later %s" % tag, "io": "Audio Device", "map": [3, 4],
                                "source": "manual://",
                                "manual_SDP": manual_sdp(run, "Routing L %s" % tag, "239.69.77.3")})
    if None in (waiting, playing, earlier, later):
        return None
    routing_as_before(run, "made", [playing, earlier], [later], [waiting])
    check(bool(eventually(lambda: lines_after(run, mark, "channel_map_collision: output 3 is played by sink %d (Earlier %s)"
                                              % (earlier, tag)), 10)),
          "the -30 record names the sink that plays the outputs (%s)" % log_state(run, mark))

    handle = [s["handle"] for s in streams_of(run, playing)]
    a = configure(run, sink_path(playing), {"source": "manual://", "manual_SDP": p_sdp, "io": "Audio Device",
                                            "streams": [{"map": [0, 1]}]})
    check(a == SUCCESS, "the playing sink's settings sent again (%r)" % a)
    check([s["handle"] for s in streams_of(run, playing)] == handle and code(run, "sinks", playing) in (2, 3),
          "... leave its driver stream alone (%s, before %s)" % ([s["handle"] for s in streams_of(run, playing)], handle))
    return [playing, earlier], [later], [waiting]


def sources_part(run, tag):
    s1 = made(run, "sources", {"name": "Held %s" % tag, "io": "Audio Device"})
    s2 = made(run, "sources", {"name": "Refused %s" % tag, "io": "Audio Device"})
    s3 = made(run, "sources", {"name": "Parked %s" % tag, "io": "Audio Device"})
    if None in (s1, s2, s3):
        return
    for ident, address in ((s1, "239.69.78.1"), (s2, "239.69.78.2"), (s3, "239.69.78.3")):
        a = configure(run, source_path(ident), {"streams": [{"address": address}]})
        check(a == SUCCESS, "source %d sends to %s (%r)" % (ident, address, a))
    check(bool(eventually(lambda: all(code(run, "sources", i) == 2 for i in (s1, s2, s3)), 30)), "the three stream")

    a = configure(run, source_path(s2), {"streams": [{"address": "239.69.78.1"}]})
    check(a == SUCCESS and bool(eventually(lambda: code(run, "sources", s2) == -104, 15)),
          "a source moved onto another's destination is refused -104 (%r, %s)" % (a, code(run, "sources", s2)))
    for ident, name in ((s2, "Refused again %s" % tag), (s1, "Held again %s" % tag)):
        check(configure(run, source_path(ident), {"name": name}) == SUCCESS, "source %d renamed" % ident)
    check(code(run, "sources", s2) == -104 and code(run, "sources", s1) == 2 and not streams_of(run, s2),
          "the renames change nothing of who sends (%s, %s)" % (code(run, "sources", s1), code(run, "sources", s2)))
    check(configure(run, source_path(s1), None) == SUCCESS, "the source holding the destination deleted")
    check(bool(eventually(lambda: code(run, "sources", s2) == 2 and streams_of(run, s2), 15)),
          "the refused source streams by itself once the other went (%s)" % code(run, "sources", s2))

    a = configure(run, source_path(s3), {"enabled": False})
    check(a == SUCCESS and bool(eventually(lambda: not streams_of(run, s3), 15)), "source %d switched off" % s3)
    a = configure(run, source_path(s2), {"streams": [{"address": "239.69.78.3"}]})
    took = eventually(lambda: code(run, "sources", s2) == 2 and
                      [s for s in streams_of(run, s2) if s.get("dest_ip") == 0xEF454E03], 15)
    check(a == SUCCESS and bool(took), "another source takes the switched-off one's destination and streams "
          "(%r, %s)" % (a, code(run, "sources", s2)))
    a = configure(run, source_path(s3), {"enabled": True})
    held = next((s for s in sessions(run, "sources") if s.get("id") == s3), {})
    check(isinstance(a, dict) and a.get("code") == 400 and "239.69.78.3" in a.get("error", ""),
          "switching it on again onto the taken destination is refused 400 (%r)" % a)
    check(held.get("enabled") is False and code(run, "sources", s2) == 2 and not streams_of(run, s3),
          "... with nothing changed (enabled %r, the other %s)" % (held.get("enabled"), code(run, "sources", s2)))
    for ident in (s2, s3):
        configure(run, source_path(ident), None)


def reads_part(run, tag):
    ids = [made(run, "sinks", {"name": "No media %d %s" % (i, tag), "io": "Audio Device", "map": [6 + i % 2],
                               "source": "manual://",
                               "manual_SDP": manual_sdp(run, "No media %d %s" % (i, tag), "239.69.79.1", media=False)})
           for i in range(3)]
    check(bool(eventually(lambda: all(code(run, "sinks", i) == -99 for i in ids), 15)),
          "three sinks whose description has no media section (-99)")
    # The records of what came before (deletions announced, their registrations ended) are
    # written first: the log stands still for a few seconds.
    sizes = []

    def quiet():
        sizes.append(os.path.getsize(run.log))
        return len(sizes) > 25 and sizes[-1] == sizes[-26]
    check(bool(eventually(quiet, 60)), "the log stands still before the reads")
    mark = run.log_mark()
    size = os.path.getsize(run.log)
    answered = 0
    for n in range(100):
        if n % 2 == 0:
            answered += state(run) is not None
        else:
            answered += run.web("GET", "/commands/get_device_status") is not None
    check(answered == 100, "100 status reads answered (%d)" % answered)
    new = [l for l in run.log_lines()[mark:] if "media missing" in l]
    check(not new and os.path.getsize(run.log) == size,
          "they wrote no log record (%d bytes, %r)" % (os.path.getsize(run.log) - size, run.log_lines()[mark:][:4]))
    for i in ids:
        configure(run, sink_path(i), None)


def main():
    run = Run()
    tag = "%d" % os.getpid()
    routing = sinks_part(run, tag)
    if routing:
        players, refused, waiting = routing
        for n in range(3):
            rc, text = run_script(run, "stop", 120)
            check(rc == 0, "scripts/run stop %d%s" % (n, "" if rc == 0 else " (%d %s)" % (rc, text[-300:])))
            rc, text = run_script(run, "start", 300)
            if not check(rc == 0, "scripts/run start %d%s" % (n, "" if rc == 0 else " (%d %s)" % (rc, text[-300:]))):
                return
            run = Run()
            routing_as_before(run, "restart %d" % n, players, refused, waiting)
        driver_return(run)
        routing_as_before(run, "driver return", players, refused, waiting)
        for i in players + refused + waiting:
            configure(run, sink_path(i), None)
    reads_part(run, tag)
    sources_part(run, tag)


if __name__ == "__main__":
    try:
        main()
    except Exception:  # a broken step fails the story, with what broke
        import traceback
        traceback.print_exc()
        failures.append("exception")
    print("%d failure(s)" % len(failures))
    sys.exit(1 if failures else 0)
