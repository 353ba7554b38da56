#!/usr/bin/python3
"""A stalled driver holds no web request. A source and a sink on a manual SDP are made (so
the device's tick asks the driver about PTP and a sink stream every round); the status read
and the source's SDP are timed idle; then 64 connections fetch the SDP back to back while
the simulated driver answers the tick's requests only after 5 s (each waits out the link's
bound, 2 s, and fails): meanwhile every status read and SDP GET of a reader at the far end
answers, each well within that bound (a generous multiple of its idle time). The driver was
stalled meanwhile: the link's failures are in the log. Then the driver answers again.

Then a stream set-up: the simulator answers the request that adds a stream only after
1.5 s (within the link's bound, so it succeeds late) while a configuration message adds a
source and 64 connections fetch the first source's SDP. The set-up waits for the driver
with the device mutex held; meanwhile every status read and SDP GET answers well within
that wait, and a status read never shows the new source other than as it is once made
(never half-made); the configure answers success after the stall, and every read begun
after its answer shows the new source.

Then a sink made to follow the first source over RTSP while the simulator again answers the
stream's addition late: the sink's set-up (once its source's description came back) waits
for the driver with the device mutex held, and the reads answer meanwhile as before; the
sink streams once the driver answered.

usage: stall_story.py (run_e2e.sh exports TOVREN_RUN_STATE and the rest)"""
import json
import os
import statistics
import subprocess
import sys
import time
import urllib.parse

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import story_support  # noqa: E402
from story_support import failures  # noqa: E402

check = story_support.checker("stall: ")
LOAD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stall_load.py")
STALL_MS = 5000                   # the simulated driver's delay (the link waits 2 s)
LINK_WAIT_S = 2.0                 # the link's bound on one answer (stand-in transport)
STALLED_IDS = (6, 7, 29, 31, 32)  # what the tick asks: rate, mode, stream status, PTP
LOAD_SECONDS = 14                 # several ticks (2 s each), each stalled
CONNECTIONS = 64
IDLE_READS = 30
# A read held by the stalled driver waits out the tick's round of requests (several of the
# link's 2 s waits); one that is not answers in a multiple of its idle time. Between both: a
# generous multiple with a floor for a slow build on busy cores, kept under two of the
# link's waits.
IDLE_MULTIPLE = 50
FLOOR_S = 3.0
CEILING_S = 4.0
# The set-up step: the driver answers the stream's addition late, within the link's bound.
# A read held by the set-up waits out most of that delay; one that is not answers in a
# multiple of its idle time, with a floor for a slow build on busy cores, kept under it.
# 1.5 s leaves the link's 2 s bound room on busy cores: an answer past it fails the set-up
# (-99, then set up again on the tick), which is another story.
SETUP_STALL_MS = 1500
ADD_STREAM_ID = 16  # the request that adds a stream
SETUP_LOAD_SECONDS = 12
SETUP_FLOOR_S = 0.75
SETUP_CEILING_S = 1.2
SETUP_MIN_STALL_S = 1.2  # the configure's answer took at least this: the driver was stalled


def env():
    state = os.environ["TOVREN_RUN_STATE"]
    with open(os.path.join(state, "run.env"), encoding="utf-8") as f:
        values = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    return state, values


def peer(script, argv, timeout):
    return subprocess.run([script, "peer"] + argv, capture_output=True, text=True, timeout=timeout)


def main():
    state, values = env()
    script = os.environ.get("TOVREN_RUN_SCRIPT") or os.path.join(REPO, "scripts", "run")
    control = os.path.join(state, "driver.sock")
    addr, port = values["ADDR"], values["PORT"]
    base = "http://%s:%s" % (addr, port)

    def post(body):
        out = peer(script, ["curl", "-sS", "--max-time", "30", "-X", "POST", base + "/API/configure_device",
                            "--data-binary", json.dumps(body)], 60).stdout
        try:
            return json.loads(out)
        except ValueError:
            return out

    streams_before = len(story_support.driver(control, {"cmd": "streams"})["streams"])
    a = post({"path": "$.sessions.sources[?(@.id==0)][0]",
              "value": {"name": "stall %d" % os.getpid(), "io": "Audio Device", "map": [0, 1]}})
    check(a == {"code": 200, "error": "Success"}, "a source made (%r)" % (a,))
    sdp = ("v=0\r\no=- 7 0 IN IP4 %s\r\ns=far end\r\nc=IN IP4 239.69.0.7/32\r\nt=0 0\r\n"
           "m=audio 5004 RTP/AVP 97\r\na=rtpmap:97 L24/48000/2\r\na=ptime:1\r\n"
           "a=ts-refclk:ptp=traceable\r\na=mediaclk:direct=0\r\n" % values.get("PEER_ADDR", addr))
    s = post({"path": "$.sessions.sinks[?(@.id==0)][0]",
              "value": {"name": "stall sink", "io": "Audio Device", "source": "manual://", "map": [2, 3],
                        "manual_SDP": sdp}})
    check(s == {"code": 200, "error": "Success"}, "a sink made (%r)" % (s,))
    held = story_support.eventually(
        lambda: len(story_support.driver(control, {"cmd": "streams"})["streams"]) >= streams_before + 2, 30)
    check(bool(held), "the source's and the sink's streams are in the driver")
    status = json.loads(peer(script, ["curl", "-sS", "--max-time", "30", base + "/commands/get_device_status"],
                             60).stdout)
    source_id = next(x["id"] for x in status["value"]["sessions"]["sources"] if x["name"] == "stall %d" % os.getpid())
    sdp_path = "/by-id/%d" % source_id

    # The load runs on the story's own interpreter: a python3 found on PATH may be a version
    # manager's shim, which costs a second or more of processor per start.
    idle_run = peer(script, [sys.executable, LOAD, addr, port, sdp_path, "idle", str(IDLE_READS)], 120)
    idle = json.loads(idle_run.stdout) if idle_run.returncode == 0 else None
    check(idle is not None, "idle reads" + ("" if idle else " (%s)" % idle_run.stderr[-400:]))
    if not idle:
        return 1
    idle_p50 = {k: statistics.median(v) for k, v in idle.items()}
    bound = {k: min(CEILING_S, max(FLOOR_S, IDLE_MULTIPLE * v)) for k, v in idle_p50.items()}

    mark = len(open(os.path.join(state, "daemon.log"), errors="replace").read().split("\n")) - 1
    loader = subprocess.Popen([script, "peer", sys.executable, LOAD, addr, port, sdp_path, "load", str(LOAD_SECONDS),
                               str(CONNECTIONS)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        time.sleep(1)
        stalled_at = time.time()
        for i in STALLED_IDS:
            story_support.driver(control, {"cmd": "fault", "id": i, "delay_ms": STALL_MS})
        out, err = loader.communicate(timeout=LOAD_SECONDS + 120)
    finally:
        story_support.stop_child(loader)
        story_support.driver(control, {"cmd": "clear_faults"})
    result = json.loads(out) if loader.returncode == 0 and out.strip() else None
    check(result is not None and not result["errors"] and result["load_answers"] > 0,
          "the load ran (%s)" % ((result or {}).get("errors") or err[-400:] or (result or {}).get("load_answers")))
    if not result:
        return 1

    lines = open(os.path.join(state, "daemon.log"), errors="replace").read().split("\n")[mark:]
    failed = [l for l in lines if "() err -1" in l]
    check(len(failed) >= 2, "the driver was stalled meanwhile: %d requests to it failed" % len(failed))
    for key, what in (("status", "status read"), ("sdp", "SDP GET")):
        during = [took for at, took in result[key] if at >= stalled_at]
        check(len(during) >= 10, "%ss while the driver was stalled: %d" % (what, len(during)))
        worst = max(during) if during else 0
        print("     %s: idle p50 %.2f ms; stalled, under %d connections: p50 %.2f ms, max %.2f ms (%d reads)"
              % (what, idle_p50[key] * 1e3, CONNECTIONS, statistics.median(during) * 1e3 if during else 0,
                 worst * 1e3, len(during)), flush=True)
        check(worst < bound[key], "every %s answered within %.2f s while the driver was stalled (max %.3f s; "
              "the link waits %.0f s per request)" % (what, bound[key], worst, LINK_WAIT_S))

    # The driver answers again: the device reads its state on.
    back = story_support.eventually(lambda: peer(script, ["curl", "-sS", "--max-time", "10", "-o", "/dev/null",
                                                          "-w", "%{http_code}", base + sdp_path], 30).stdout == "200",
                                    30)
    check(bool(back), "the SDP is served after the stall")

    setup_stall(script, control, base, addr, port, sdp_path, idle_p50, post)
    follow_stall(script, control, addr, port, sdp_path, idle_p50, post, "stall %d" % os.getpid())
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


def stalled_change(script, control, addr, port, sdp_path, mode, name, post, message, what, clear_at_answer):
    """Sends message (a configure) while the driver answers a stream's addition late and
    LOAD in mode reads, watching the session name; the fault is cleared at the answer when
    clear_at_answer (else once the load ended). Returns (sent, answered, result or None)."""
    loader = subprocess.Popen([script, "peer", "python3", LOAD, addr, port, sdp_path, mode,
                               str(SETUP_LOAD_SECONDS), str(CONNECTIONS), name],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    answer = None
    try:
        loader.stderr.readline()  # the reader is reading (or the loader ended: checked below)
        time.sleep(0.5)
        story_support.driver(control, {"cmd": "fault", "id": ADD_STREAM_ID, "delay_ms": SETUP_STALL_MS})
        sent = time.time()
        answer = post(message)
        answered = time.time()
        if clear_at_answer:
            story_support.driver(control, {"cmd": "clear_faults"})
        out, err = loader.communicate(timeout=SETUP_LOAD_SECONDS + 120)
    finally:
        story_support.stop_child(loader)
        story_support.driver(control, {"cmd": "clear_faults"})
    check(answer == {"code": 200, "error": "Success"}, "the %s's configure answered success (%r)" % (what, answer))
    result = json.loads(out) if loader.returncode == 0 and out.strip() else None
    check(result is not None and not result["errors"] and result["load_answers"] > 0,
          "the %s's load ran (%s)" % (what, (result or {}).get("errors") or err[-400:] or
                                      (result or {}).get("load_answers")))
    return sent, answered, result


def setup_stall(script, control, base, addr, port, sdp_path, idle_p50, post):
    """A source added while the driver answers its stream's addition late."""
    bound = {k: min(SETUP_CEILING_S, max(SETUP_FLOOR_S, IDLE_MULTIPLE * v)) for k, v in idle_p50.items()}
    name = "stall setup %d" % os.getpid()
    sent, answered, result = stalled_change(
        script, control, addr, port, sdp_path, "setup", name, post,
        {"path": "$.sessions.sources[?(@.id==0)][0]", "value": {"name": name, "io": "Audio Device", "map": [4, 5]}},
        "set-up", True)
    check(answered - sent >= SETUP_MIN_STALL_S,
          "the driver answered the set-up late: the configure took %.2f s" % (answered - sent))
    if not result:
        return
    final = story_support.eventually(
        lambda: next((x.get("state", {}).get("code") for x in json.loads(peer(script, ["curl", "-sS", "--max-time", "30",
                                                                        base + "/commands/get_device_status"],
                                                              60).stdout)["value"]["sessions"]["sources"]
                      if x.get("name") == name), None), 30)
    check(final == 2, "the new source is in the status, streaming (state %r)" % (final,))
    for key, what in (("status", "status read"), ("sdp", "SDP GET")):
        timed = [(r[0] - sent, r[1]) for r in result[key] if sent <= r[0] < answered]
        during = [took for _, took in timed]
        check(len(during) >= 5, "%ss during the set-up: %d" % (what, len(during)))
        worst = max(during) if during else 0
        slowest = sorted(timed, key=lambda t: -t[1])[:3]
        print("     set-up: %s: stalled, under %d connections: p50 %.2f ms, max %.2f ms (%d reads; the "
              "configure answered after %.2f s; slowest begun at +s, took s: %s)"
              % (what, CONNECTIONS, statistics.median(during) * 1e3 if during else 0, worst * 1e3, len(during),
                 answered - sent, ", ".join("%.2f/%.3f" % t for t in slowest)), flush=True)
        check(worst < bound[key], "every %s answered within %.2f s during the set-up (max %.3f s; the driver "
              "answers after %.1f s)" % (what, bound[key], worst, SETUP_STALL_MS / 1e3))
    seen = [r for r in result["status"] if r[2] is not None]
    half = [r for r in seen if r[2] != final]
    check(not half, "no status read shows the new source half-made (%d of %d in another state than %r: %r)"
          % (len(half), len(seen), final, [r[2] for r in half][:5]))
    after = [r for r in result["status"] if r[0] > answered]
    missing = [r for r in after if r[2] is None]
    check(after and not missing, "every status read begun after the configure's answer shows the new source "
          "(%d of %d do not)" % (len(missing), len(after)))
    made = peer(script, ["curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}",
                         base + "/by-name/" + urllib.parse.quote(name)], 30).stdout
    check(made == "200", "the new source's SDP is served (%s)" % made)


def follow_stall(script, control, addr, port, sdp_path, idle_p50, post, source_name):
    """A sink following a source over RTSP set up while the driver answers its stream late."""
    bound = {k: min(SETUP_CEILING_S, max(SETUP_FLOOR_S, IDLE_MULTIPLE * v)) for k, v in idle_p50.items()}
    name = "stall follower %d" % os.getpid()
    # The fault stays until the load ends: the sink's set-up begins after the configure's
    # answer, once its source's description came back.
    sent, _, result = stalled_change(
        script, control, addr, port, sdp_path, "sink", name, post,
        {"path": "$.sessions.sinks[?(@.id==0)][0]",
         "value": {"name": name, "io": "Audio Device", "map": [4, 5],
                   "source": "rtsp://%s:%s/by-name/%s" % (addr, port, urllib.parse.quote(source_name))}},
        "follower", False)
    if not result:
        return
    streaming = [r[0] for r in result["status"] if r[0] >= sent and r[2] == 2]
    check(bool(streaming), "the follower streams (states seen: %r)" % sorted({repr(r[2]) for r in result["status"]}))
    if not streaming:
        return
    set_up = streaming[0]
    check(set_up - sent >= SETUP_MIN_STALL_S,
          "the driver answered the follower's set-up late: it streamed %.2f s after its configure" % (set_up - sent))
    for key, what in (("status", "status read"), ("sdp", "SDP GET")):
        during = [took for at, took, *_ in result[key] if sent <= at < set_up]
        check(len(during) >= 5, "%ss during the follower's set-up: %d" % (what, len(during)))
        worst = max(during) if during else 0
        print("     follower: %s: under %d connections: p50 %.2f ms, max %.2f ms (%d reads; streaming %.2f s "
              "after its configure)" % (what, CONNECTIONS, statistics.median(during) * 1e3 if during else 0,
                                        worst * 1e3, len(during), set_up - sent), flush=True)
        check(worst < bound[key], "every %s answered within %.2f s during the follower's set-up (max %.3f s; the "
              "driver answers after %.1f s)" % (what, bound[key], worst, SETUP_STALL_MS / 1e3))


if __name__ == "__main__":
    sys.exit(main())
