#!/usr/bin/python3
"""What the running daemon acknowledged survives its own restarts (run_e2e.sh exports
TOVREN_RUN_STATE and the rest):

  1. two sources made and the rate set to 96 kHz over the API; the simulated driver killed
     and started again at once while a controller at the far end keeps changing a setting:
     every change is answered 200, or 503 "starting: the saved configuration is not loaded
     yet" with Retry-After while the device starts again (at least one is); afterwards the
     API and the saved configuration hold both sources and the last change answered 200,
     and the driver, the API and the log say 96 kHz, not the start-up file's rate;
  2. the driver killed and started again at once, then gone again for 4 s while the start
     after its return waits for its answer (that start fails): the same daemon process waits
     and starts again by itself once the driver is back, with both sources and 96 kHz;
  3. five restarts of the driver at once in a row: the same daemon, started each time; each
     new driver's record holds one add per stream, after the interface name and frame sizes,
     and no removal of a stream it never gave;
  4. avahi-daemon stopped, the device renamed over the API (200): the name stays (API and
     file) while its registration waits for avahi, and is published once avahi is
     back.

usage: lifecycle_story.py
       lifecycle_story.py hammer ADDR PORT SECONDS OUT   (at the far end: the controller)"""
import json
import os
import signal
import sys
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
STARTING = "starting: the saved configuration is not loaded yet"
SETTING = "$.sessions.sinks_safety_playout_delay_at_1FS"
SET_INTERFACE_NAME = 15  # the driver request a start makes once its configuration is loaded
SET_PTP_CONFIG = 30  # the driver request a start makes before it loads its configuration
ADD_RTP_STREAM = 16
REMOVE_RTP_STREAM = 17


def hammer(addr, port, seconds, out):
    """Changes the setting to 1, 2, 3 ... for the given time; one JSON line per answer."""
    url = "http://%s:%s/API/configure_device" % (addr, port)
    end = time.monotonic() + float(seconds)
    value = 0
    with open(out, "w", encoding="utf-8") as f:
        while time.monotonic() < end:
            value += 1
            body = json.dumps({"path": SETTING, "value": value}).encode()
            req = urllib.request.Request(url, body, {"Content-Type": "application/json"}, method="POST")
            row = {"value": value, "status": 0}
            try:
                with urllib.request.urlopen(req, timeout=5) as r:
                    row.update(status=r.status, body=r.read().decode("utf-8", "replace"))
            except urllib.error.HTTPError as e:
                row.update(status=e.code, body=e.read().decode("utf-8", "replace"),
                           retry_after=e.headers.get("Retry-After"))
            except (OSError, ValueError) as e:
                row.update(error=str(e))
                time.sleep(0.05)  # the server is down for a moment
            f.write(json.dumps(row) + "\n")
            f.flush()
            time.sleep(0.02)
    return 0


if len(sys.argv) > 1 and sys.argv[1] == "hammer":
    sys.exit(hammer(*sys.argv[2:6]))

import subprocess  # noqa: E402

import fault_story  # noqa: E402
import story_support  # noqa: E402
from fault_story import Run, alive, driver_or_none, driver_port, lines_after, log_state, wait_gone  # noqa: E402
from story_support import failures  # noqa: E402

check = story_support.checker("lifecycle: ")
WAIT = fault_story.WAIT


def eventually(predicate, seconds=WAIT, interval=0.2):
    return story_support.eventually(predicate, seconds, interval)


def device_state(run):
    doc = run.web("GET", "/API/get_device_status", {"path": "$"})
    try:
        return doc["data"]["value"]
    except (TypeError, KeyError):
        return None


def source_names(value):
    try:
        return sorted(s["name"] for s in value["sessions"]["sources"])
    except (TypeError, KeyError):
        return []


def api_rate(value):
    try:
        return value["ios"][0]["configuration"]["sampleRate"]
    except (TypeError, KeyError, IndexError):
        return None


def saved(run):
    try:
        with open(os.path.join(run.state, "config.json"), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def kill_driver(run):
    old = int(run.values["SIM_PID"])
    os.kill(old, signal.SIGKILL)
    return wait_gone(old, 10)


def start_driver(run, port, faults=()):
    """faults: the driver's control "fault" lines, in force before the daemon's first request."""
    sim_bin = os.path.join(run.values["BUILD"], "tests", "daemon", "tovren-driver-sim")
    args = [sim_bin, "--control", run.control, "--port", port]
    for f in faults:
        args += ["--fault", json.dumps(f)]
    sim = run.in_daemon_ns(args, "sim.pid", "sim.log")
    run.update("SIM_PID", sim)


def driver_calls(run):
    return [c.get("id") for c in (driver_or_none(run, {"cmd": "calls"}) or {}).get("calls", [])]


def started_after(run, mark, count=1):
    return len(lines_after(run, mark, "ALSA_daemon::init() succeeded")) >= count


def setup(run):
    names = []
    for i in range(2):
        name = "Lifecycle %d-%d" % (os.getpid(), i)
        a = run.web("POST", "/API/configure_device",
                    {"path": "$.sessions.sources[?(@.id==0)][0]", "value": {"name": name, "io": "Audio Device"}})
        check(a == {"code": 200, "error": "Success"}, "a source made (%r)" % a)
        names.append(name)
    a = run.web("POST", "/API/configure_device", {"path": "$.ios[0].configuration", "value": {"sampleRate": 96000}})
    check(a == {"code": 200, "error": "Success"}, "the rate set to 96000 over the API (%r)" % a)
    state = driver_or_none(run, {"cmd": "state"}) or {}
    check(state.get("sample_rate") == 96000, "the driver runs at 96000 (%r)" % state.get("sample_rate"))
    return sorted(names)


def same_device_after(run, names, what):
    value = eventually(lambda: (lambda v: v if source_names(v) == names else None)(device_state(run)), 30)
    check(bool(value), "%s: the API shows both sources (%r)" % (what, source_names(device_state(run))))
    check(api_rate(value) == 96000, "%s: the API says 96000 (%r)" % (what, api_rate(value)))
    state = driver_or_none(run, {"cmd": "state"}) or {}
    check(state.get("sample_rate") == 96000, "%s: the driver runs at 96000 again (%r)" % (what, state.get("sample_rate")))
    check(alive(run.pid), "%s: the same daemon process" % what)


def start_window(run, names):
    """The driver's return restarts the device while a controller keeps changing a setting."""
    out = os.path.join(run.state, "lifecycle-hammer.jsonl")
    mark = run.log_mark()
    ctl = subprocess.Popen([run.script, "peer", "/usr/bin/python3", os.path.abspath(__file__), "hammer",
                            run.values["ADDR"], run.values["PORT"], "25", out],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1)
        port = driver_port(run)
        check(kill_driver(run), "window: driver killed")
        # The returned driver answers the start's PTP request late, so the start stays a
        # while between opening the web port and loading the configuration (a start that
        # no longer waits on DNS-SD is through that window before a controller asks again).
        start_driver(run, port, [{"cmd": "fault", "id": SET_PTP_CONFIG, "delay_ms": 1500}])
        check(eventually(lambda: started_after(run, mark)), "window: the daemon started again (%s)" % log_state(run, mark))
        driver_or_none(run, {"cmd": "clear_faults"})
        ctl.wait(timeout=60)
    finally:
        story_support.stop_child(ctl)
    rows = []
    with open(out, encoding="utf-8") as f:
        rows = [json.loads(l) for l in f if l.strip()]
    def error(r):
        try:
            return json.loads(r.get("body") or "{}").get("error")
        except ValueError:
            return None
    ok = [r for r in rows if r["status"] == 200]
    # 503 "shutting down" while the old device goes, "starting" while the new server has no
    # routes yet, then STARTING until the device has loaded the saved configuration; between
    # the old server and the new one nothing answers.
    unavailable = [r for r in rows if r["status"] == 503]
    starting = [r for r in unavailable if error(r) == STARTING]
    other = [r for r in rows if r["status"] not in (0, 200, 503)] + \
            [r for r in unavailable if error(r) not in (STARTING, "starting", "shutting down")]
    check(len(ok) > 0 and not other,
          "window: answers 200 or 503 only (%d, %d, others %r)" % (len(ok), len(unavailable), other[:3]))
    check(len(starting) > 0, "window: changes during the start answered 503 \"%s\" (%d of %d)"
          % (STARTING, len(starting), len(rows)))
    good = all((r.get("retry_after") or "").isdigit() for r in starting)
    check(good, "window: each of them carries Retry-After (%r)" % starting[:1])
    last = max(r["value"] for r in ok) if ok else None
    value = device_state(run)
    check(value is not None and value.get("sessions", {}).get("sinks_safety_playout_delay_at_1FS") == last,
          "window: the API holds the last change answered 200 (%r)" % last)
    doc = eventually(lambda: (lambda d: d if d and d.get("sessions", {}).get("sinks_safety_playout_delay_at_1FS") == last
                              else None)(saved(run)), 10)
    check(bool(doc), "window: the saved configuration holds the last change answered 200")
    check(doc is not None and sorted(s.get("name") for s in doc["sessions"].get("sources", [])) == names,
          "window: the saved configuration still holds both sources")
    same_device_after(run, names, "window")
    check(lines_after(run, mark, "the rate in effect before this start is set again: 96000 Hz"),
          "window: the log says the rate in effect is set again")


def failed_restart(run, names):
    """The driver goes again while the daemon starts again after its return."""
    mark = run.log_mark()
    port = driver_port(run)
    check(kill_driver(run), "failed start: driver killed")
    back_at = run.log_mark()
    # The returned driver leaves the start's "set interface name" unanswered and goes while
    # the daemon waits for that answer, however fast or slowly the daemon got there: that
    # start fails for sure (a kill timed off the log came after a fast start had finished;
    # a fault set over the control socket came after a start that found the driver at once).
    start_driver(run, port, [{"cmd": "fault", "id": SET_INTERFACE_NAME, "no_answer": True}])
    check(eventually(lambda: SET_INTERFACE_NAME in driver_calls(run), 60),
          "failed start: the daemon starts again after the driver's return and asks it (%s)" % log_state(run, back_at))
    check(kill_driver(run), "failed start: driver gone again during that start")
    time.sleep(4)
    check(alive(run.pid), "failed start: the daemon still runs while the driver is gone")
    start_driver(run, port)
    check(eventually(lambda: lines_after(run, mark, "the daemon waits for the driver and starts again")),
          "failed start: the failed start is logged and the daemon waits (%s)" % log_state(run, mark))
    def started_after_failure():
        lines = run.log_lines()[mark:]
        failed = [i for i, l in enumerate(lines) if "daemon init error" in l]
        return failed and any("ALSA_daemon::init() succeeded" in l for l in lines[failed[-1]:])
    back = eventually(started_after_failure)
    check(bool(back), "failed start: started again once the driver is back (%s)" % log_state(run, mark))
    same_device_after(run, names, "failed start")


def streams_set_up_once(run, n, sources):
    """The new driver's record: the interface name, frame sizes and rate come first, then one
    add per stream, and no request about a stream of the driver that went (no removal at
    all: this driver gave no stream that went since)."""
    ids = driver_calls(run)
    adds = [i for i, x in enumerate(ids) if x == ADD_RTP_STREAM]
    check(len(adds) == sources, "in a row %d: one add per stream (%d adds, %d sources; %s)" % (n, len(adds), sources, ids))
    check(REMOVE_RTP_STREAM not in ids, "in a row %d: no removal of a stream it never gave (%s)" % (n, ids))
    first = adds[0] if adds else len(ids)
    check(all(x in ids[:first] for x in (SET_INTERFACE_NAME, 9, 10)),
          "in a row %d: the interface name and frame sizes before the first stream (%s)" % (n, ids))


def restarts_in_a_row(run, names):
    for n in range(5):
        mark = run.log_mark()
        port = driver_port(run)
        if not kill_driver(run):
            check(False, "in a row: driver %d killed" % n)
            return
        start_driver(run, port)
        if not eventually(lambda: started_after(run, mark)):
            check(False, "in a row: started again after restart %d (%s)" % (n, log_state(run, mark)))
            return
        check(alive(run.pid), "in a row: the same daemon after restart %d" % n)
        eventually(lambda: len((driver_or_none(run, {"cmd": "streams"}) or {}).get("streams", [])) >= len(names), 10)
        streams_set_up_once(run, n, len(names))
    same_device_after(run, names, "in a row")


def rename_without_avahi(run):
    """A rename while avahi-daemon is gone: answered 200, kept, waiting for avahi (nothing fails
    meanwhile), published once avahi is back."""
    avahi = int(run.values["AVAHI_PID"])
    mark = run.log_mark()
    os.kill(avahi, signal.SIGTERM)
    check(wait_gone(avahi), "rename: avahi stopped")
    check(eventually(lambda: lines_after(run, mark, "avahi daemon connection lost")), "rename: the loss logged")
    name = "Renamed %d" % os.getpid()
    a = run.web("POST", "/API/configure_device", {"path": "$.identity.name", "value": name})
    check(a == {"code": 200, "error": "Success"}, "rename: answered 200 (%r)" % a)

    def identity():
        try:
            return device_state(run)["identity"]["name"]
        except (TypeError, KeyError):
            return None
    check(identity() == name, "rename: the name stays while avahi is gone (%r)" % identity())
    doc = saved(run) or {}
    check(doc.get("identity", {}).get("name") == name, "rename: the saved configuration holds the name")
    conf = os.path.join(run.state, "avahi.conf")
    pid = run.in_daemon_ns(["avahi-daemon", "-f", conf, "--no-drop-root", "--no-rlimits", "--no-chroot"],
                           "avahi.pid", "avahi.log")
    run.update("AVAHI_PID", pid)

    def published():
        out = run.exec_cmd(["avahi-browse", "-pt", "_http._tcp"])
        return name in out.replace("\\032", " ")
    check(eventually(published), "rename: published once avahi is back")
    check(eventually(lambda: lines_after(run, mark, "%s (_http._tcp) registered" % name)),
          "rename: its registration logged once avahi is back (%s)" % log_state(run, mark))
    check(identity() == name, "rename: the name still stands (%r)" % identity())


def main():
    run = Run()
    names = setup(run)
    start_window(run, names)
    failed_restart(run, names)
    restarts_in_a_row(run, names)
    rename_without_avahi(run)
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
