#!/usr/bin/python3
"""Faults the running daemon recovers from without being restarted, as `scripts/run start`
left it (run_e2e.sh exports TOVREN_RUN_STATE and the rest):

  0. the driver stopped (SIGSTOP) while a source and a sink are made, then continued: both
     are set up again by the device, and no stream of no session is left in the driver;
  1. the simulated driver killed (-9), then started again on its port: the daemon says once
     that it is gone, once that it is back, and sets the new driver up as at a start (ALSA
     started, frame sizes, every source's stream again); same process, the web answers;
  2. the driver killed and started again on its port at once (no request of the daemon
     fails in between): noticed within a tick, the new driver set up as at a start;
  3. avahi-daemon stopped (SIGSTOP) for longer than D-Bus waits for an answer, then the
     D-Bus daemon for a few seconds, while sources are made, renamed and deleted and the
     status is read: every answer within 2 s, each change whole in the state and the saved
     file, and once continued the names published as they now are;
     then avahi-daemon ended and started again in the daemon's namespace: the loss and the
     return are logged, and the device's DNS-SD names are in the new avahi;
  4. a DNS-SD name another host holds (avahi-publish with an avahi of its own at the link's
     far end): a source made with it keeps it (API, SDP, saved file) and is advertised as
     "name #2" meanwhile, which the state shows and a receiver can ask for; the other host's
     service gone, the source is advertised under its own name within 30 s; the same after
     a bounce of the daemon's link while the other host took the name of a source already
     there: not renamed, not saved under another name;
  5. a device name that is not UTF-8 text (a lone surrogate escape, raw overlong bytes)
     posted over REST: refused with 400, the same process answers, the name unchanged and
     the status valid UTF-8 (libdbus once ended the process on such a name);
     then the driver returns while avahi-daemon is stopped, with a dozen sources: once it
     runs again the device is back (API, every stream) within 2 s;
  6. SIGTERM with avahi-daemon stopped: the shut-down of SIGINT within 10 s ("SIGTERM
     caught", the driver told 1 then 21, status 0);
  7. a process of another user (uid 65534) in the daemon's namespaces takes what it can of
     the hold on the driver first (the abstract names of old, the hold file): a daemon
     started by hand there starts all the same, and ends with status 0 on SIGTERM;
     then `scripts/run stop` and `start` again, for the run's own end checks.

usage: fault_story.py"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import urllib.parse

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
WAIT = 90  # bound of each wait for an event (sanitizer builds restart slowly)
BROWSE_SECONDS = 10  # one avahi-browse dump (a second or two when nothing hangs it)
BROWSE_ATTEMPTS = 3

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import story_support  # noqa: E402
from story_support import failures  # noqa: E402


def browse_output(argv):
    """The whole dump of an avahi-browse -t. The dump waits for every resolve it began, and
    one of a service going while it was asked may hang it on a loaded machine: such a browse
    is ended and asked again (a partial dump would make "not listed" true by accident)."""
    for attempt in range(BROWSE_ATTEMPTS):
        try:
            return subprocess.run(argv, capture_output=True, text=True, timeout=BROWSE_SECONDS).stdout
        except subprocess.TimeoutExpired:
            if attempt + 1 == BROWSE_ATTEMPTS:
                raise


check = story_support.checker("")


def eventually(predicate, seconds=WAIT, interval=0.2):
    return story_support.eventually(predicate, seconds, interval)


class Run:
    """The running system: run.env of the state folder, rewritten when a process changes."""

    def __init__(self):
        self.script = os.environ.get("TOVREN_RUN_SCRIPT") or os.path.join(REPO, "scripts", "run")
        self.state = os.environ["TOVREN_RUN_STATE"]
        self.env_file = os.path.join(self.state, "run.env")
        self.log = os.path.join(self.state, "daemon.log")
        self.control = os.path.join(self.state, "driver.sock")
        self.read()

    def read(self):
        with open(self.env_file, encoding="utf-8") as f:
            self.values = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        self.pid = int(self.values["DAEMON_PID"])

    def update(self, key, value):
        self.values[key] = str(value)
        tmp = self.env_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.writelines("%s=%s\n" % kv for kv in self.values.items())
        os.replace(tmp, self.env_file)

    def log_lines(self):
        """The log's lines, the one still being written last. A record ends its line and
        then puts its colour reset at the start of the next, so the last line is unfinished
        most of the time and the next record lands in it: a mark counts whole lines only."""
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return f.read().split("\n")

    def log_mark(self):
        """Where the lines written from now on begin, for log_lines()[mark:]."""
        return len(self.log_lines()) - 1

    def in_daemon_ns(self, argv, pid_file, out_file):
        """A process in the daemon's network and mount namespaces (its /run, its D-Bus),
        detached, its pid written to pid_file; returns that pid."""
        path = os.path.join(self.state, pid_file)
        if os.path.exists(path):
            os.unlink(path)
        with open(os.path.join(self.state, out_file), "a") as out:
            subprocess.Popen(["setsid", "nsenter", "-t", str(self.pid), "-n", "-m", "-u", "--wd=" + self.state, "--",
                              "sh", "-c", 'echo $$ > "$0"; exec "$@"', path] + argv,
                             stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        eventually(lambda: os.path.exists(path) and open(path).read().strip(), 15)
        return int(open(path).read().strip())

    def exec_cmd(self, argv, timeout=30):
        return subprocess.run([self.script, "exec"] + argv, capture_output=True, text=True, timeout=timeout).stdout

    def browse(self, argv):
        return browse_output([self.script, "exec", "avahi-browse"] + argv)

    def web(self, method, path, body=None):
        url = "http://%s:%s%s" % (self.values["ADDR"], self.values["PORT"], path)
        # As curl makes it at the far end, by the story's agent there (the story polls).
        a = story_support.peer_http(self.script, method, url, body=None if body is None else json.dumps(body),
                                    headers=["Content-Type: application/json"] if body is not None else [])
        try:
            return json.loads(a["body"])
        except ValueError:
            return None


def driver(run, command):
    return story_support.driver(run.control, command)


def driver_or_none(run, command):
    try:
        return driver(run, command)
    except (OSError, ValueError):
        return None


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except OSError:
        return False


def wait_gone(pid, seconds=WAIT):
    def gone():
        try:
            os.waitpid(pid, os.WNOHANG)  # a driver this story started is its child: reaped here
        except ChildProcessError:
            pass
        return not alive(pid)
    return eventually(gone, seconds)


def lines_after(run, mark, text):
    return [l for l in run.log_lines()[mark:] if text in l]


def free_mb(run):
    return shutil.disk_usage(run.state).free // (1 << 20)


def log_state(run, mark):
    """What a failure needs to be understood: the log's length against the mark, its last
    lines, and the free disk (a full one loses log lines)."""
    lines = run.log_lines()
    return "%d lines before, %d now, the last: %r; %d MB free" % (mark, len(lines), lines[-6:], free_mb(run))


def sources(run):
    doc = run.web("GET", "/API/get_device_status", {"path": "$"})
    try:
        return doc["data"]["value"]["sessions"]["sources"]
    except (TypeError, KeyError):
        return None


def make_sources(run):
    for i in range(2):
        a = run.web("POST", "/API/configure_device",
                    {"path": "$.sessions.sources[?(@.id==0)][0]",
                     "value": {"name": "Fault story %d-%d" % (os.getpid(), i), "io": "Audio Device"}})
        check(a == {"code": 200, "error": "Success"}, "a source made (%r)" % a)
    streams = eventually(lambda: len(driver(run, {"cmd": "streams"}).get("streams", [])) >= 2 and
                         len(driver(run, {"cmd": "streams"})["streams"]))
    check(bool(streams), "the sources' streams are in the driver")
    return streams or 0


def driver_stopped(run):
    """The driver stopped (SIGSTOP: it keeps its socket, and answers nothing) while a source
    and an HTTP sink on it are made: the source fails to set up and its description is not
    served; once the driver answers again both are set up by the device's tick, and the
    driver holds one stream per session, none that no session owns."""
    sim = int(run.values["SIM_PID"])
    before = len(driver(run, {"cmd": "streams"})["streams"])
    mark = run.log_mark()
    name = "Stalled %d" % os.getpid()
    url = "http://%s:%s/API/configure_device" % (run.values["ADDR"], run.values["PORT"])

    def configure(body):
        # Each request to the stopped driver waits its bound: a change takes seconds.
        argv = ["curl", "-sS", "--max-time", "60", "-X", "POST", url, "--data-binary", json.dumps(body)]
        out = subprocess.run([run.script, "peer"] + argv, capture_output=True, text=True, timeout=90).stdout
        try:
            return json.loads(out)
        except ValueError:
            return None

    def session(kind, name):
        doc = run.web("GET", "/API/get_device_status", {"path": "$"})
        try:
            return next((s for s in doc["data"]["value"]["sessions"][kind] if s.get("name") == name), None)
        except (TypeError, KeyError):
            return None

    os.kill(sim, signal.SIGSTOP)
    try:
        a = configure({"path": "$.sessions.sources[?(@.id==0)][0]",
                       "value": {"name": name, "io": "Audio Device", "map": [0, 1]}})
        check(a == {"code": 200, "error": "Success"}, "stopped driver: a source made (%r)" % a)
        source = session("sources", name) or {}
        check(source.get("state", {}).get("code") == -99, "stopped driver: the source could not be set up (%r)"
              % source.get("state"))
        argv = ["curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}",
                "http://%s:%s/by-id/%s" % (run.values["ADDR"], run.values["PORT"], source.get("id"))]
        status = subprocess.run([run.script, "peer"] + argv, capture_output=True, text=True, timeout=30).stdout
        check(status == "404", "stopped driver: its description is not served (%r)" % status)
        s = configure({"path": "$.sessions.sinks[?(@.id==0)][0]",
                       "value": {"name": name, "io": "Audio Device", "map": [2, 3],
                                 "source": "http://%s:%s/by-id/%s" % (run.values["ADDR"], run.values["PORT"],
                                                                      source.get("id"))}})
        check(s == {"code": 200, "error": "Success"}, "stopped driver: a sink made (%r)" % s)
        time.sleep(4)  # the driver's check finds it silent
    finally:
        os.kill(sim, signal.SIGCONT)

    def set_up():
        src, snk = session("sources", name), session("sinks", name)
        return src and snk and src["state"]["code"] == 2 and snk["state"]["code"] >= 2
    check(eventually(set_up, 60), "driver back: the source and the sink are set up again (%r, %r)"
          % ((session("sources", name) or {}).get("state", {}).get("code"),
             (session("sinks", name) or {}).get("state", {}).get("code")))
    check(eventually(lambda: len(driver(run, {"cmd": "streams"})["streams"]) == before + 2, 30),
          "driver back: one stream per session, none of no session (%d, had %d)"
          % (len(driver(run, {"cmd": "streams"})["streams"]), before))
    check(bool(lines_after(run, mark, "after the daemon gave up waiting for it")),
          "driver back: a stream it made late is noticed")
    for kind in ("sinks", "sources"):
        doc = session(kind, name)
        if doc:
            run.web("POST", "/API/configure_device",
                    {"path": "$.sessions.%s[?(@.id==%d)][0]" % (kind, doc["id"]), "value": None})


def driver_restart(run, streams):
    sim_bin = os.path.join(run.values["BUILD"], "tests", "daemon", "tovren-driver-sim")
    with open(os.path.join(run.state, "sim.log"), encoding="utf-8", errors="replace") as f:
        m = re.search(r"driver-sim port=(\d+)", f.read())
    port = m.group(1)
    mark = run.log_mark()
    os.kill(int(run.values["SIM_PID"]), signal.SIGKILL)
    check(wait_gone(int(run.values["SIM_PID"])), "driver: killed")
    check(eventually(lambda: lines_after(run, mark, "the driver is gone")), "driver: \"the driver is gone\" logged")
    time.sleep(3)  # a quiet window over more than one device tick: its failing polls are not logged
    sim = run.in_daemon_ns([sim_bin, "--control", run.control, "--port", port], "sim.pid", "sim.log")
    run.update("SIM_PID", sim)

    def restarted():
        back = [i for i, l in enumerate(run.log_lines()) if i >= mark and "the driver is back" in l]
        return back and [l for l in run.log_lines()[back[0]:] if "ALSA_daemon::init() succeeded" in l]
    check(eventually(restarted), "driver: back, and the daemon started again")
    state = driver_or_none(run, {"cmd": "state"}) or {}
    check(state.get("alsa_started") and state.get("tic_frame_size_at_1fs", 0) > 0
          and state.get("max_tic_frame_size", 0) > 0 and state.get("interface_name") == run.values["IFNAME"],
          "driver: the new driver set up as at a start (%r)" % state)
    got = eventually(lambda: len((driver_or_none(run, {"cmd": "streams"}) or {}).get("streams", [])) >= streams)
    check(bool(got), "driver: every stream added again (%d)" % streams)
    lines = run.log_lines()[mark:]
    gone = [i for i, l in enumerate(lines) if "the driver is gone" in l]
    back = [i for i, l in enumerate(lines) if "the driver is back" in l]
    check(len(gone) == 1 and len(back) == 1,
          "driver: each transition logged once (gone %d, back %d)" % (len(gone), len(back)))
    # A request in flight when the driver was killed is sent but never answered: that one
    # failure is the driver's and is logged. Once it is known to be gone, polls stay quiet.
    quiet = lines[gone[0]:back[0]] if gone and back else lines
    failing = [l.strip() for l in quiet if " err -1" in l]
    check(not failing, "driver: no failing poll logged while it is gone (%r)" % failing[:3])
    check(alive(run.pid) and sources(run) is not None, "driver: the same daemon answers")


def driver_port(run):
    with open(os.path.join(run.state, "sim.log"), encoding="utf-8", errors="replace") as f:
        return re.findall(r"driver-sim port=(\d+)", f.read())[-1]


def driver_restart_at_once(run, streams):
    sim_bin = os.path.join(run.values["BUILD"], "tests", "daemon", "tovren-driver-sim")
    port = driver_port(run)
    mark = run.log_mark()
    old = int(run.values["SIM_PID"])
    os.kill(old, signal.SIGKILL)
    check(wait_gone(old, 10), "driver at once: killed")
    sim = run.in_daemon_ns([sim_bin, "--control", run.control, "--port", port], "sim.pid", "sim.log")
    run.update("SIM_PID", sim)
    check(eventually(lambda: lines_after(run, mark, "ALSA_daemon::init() succeeded")),
          "driver at once: noticed, and the daemon started again (%s)" % log_state(run, mark))
    state = driver_or_none(run, {"cmd": "state"}) or {}
    check(state.get("alsa_started") and state.get("hellos") == 1 and state.get("daemon_port", 0) != 0
          and state.get("interface_name") == run.values["IFNAME"] and state.get("tic_frame_size_at_1fs", 0) > 0,
          "driver at once: the new driver set up as at a start (%r)" % state)
    got = eventually(lambda: len((driver_or_none(run, {"cmd": "streams"}) or {}).get("streams", [])) >= streams)
    check(bool(got), "driver at once: every stream added again (%d)" % streams)
    check(alive(run.pid), "driver at once: the same daemon")


SQUATTER = r"""
import fcntl, os, socket, sys, time
port = int(sys.argv[1])
bound = []
for name in ("tovren-daemon/driver/usersock:%d" % port, "tovren-daemon/driver/netlink"):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    try:
        s.bind("\0" + name)
        bound.append(s)
    except OSError:
        pass
lock = "/run/tovren-daemon/usersock-%d.netns-%d.lock" % (port, os.stat("/proc/self/ns/net").st_ino)
locked = 0
try:
    fd = os.open(lock, os.O_RDONLY | os.O_CREAT, 0o666)
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    locked = 1
except OSError:
    pass
print("squatting %d %d" % (len(bound), locked), flush=True)
time.sleep(600)
"""


def squatter(run, exe, env):
    """After the daemon ended: a squatter first, then a daemon started by hand as the run
    started it (its program, environment and folder)."""
    ns = ["nsenter", "-t", run.values["AVAHI_PID"], "-n", "-m", "-u", "--wd=" + run.state, "--"]
    # The squatter works from "/": the run's folder may lie where another user cannot enter.
    squat_ns = ["nsenter", "-t", run.values["AVAHI_PID"], "-n", "-m", "-u", "--wd=/", "--"]
    squat = subprocess.Popen(squat_ns + ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                                         "/usr/bin/python3", "-c", SQUATTER, driver_port(run)],
                             stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    by_hand = None
    try:
        said = squat.stdout.readline().split()
        check(said == ["squatting", "2", "0"], "squatter: binds the old hold names, takes no hold file (%r)" % said)
        log = os.path.join(run.state, "by-hand.log")
        with open(log, "w") as out:
            by_hand = subprocess.Popen(ns + [exe], env=env, stdin=subprocess.DEVNULL, stdout=out,
                                       stderr=subprocess.STDOUT)

        def logged(text):
            with open(log, encoding="utf-8", errors="replace") as f:
                return text in f.read()
        started = eventually(lambda: logged("ALSA_daemon::init() succeeded") or by_hand.poll() is not None)
        check(started and by_hand.poll() is None, "squatter: a daemon starts all the same" +
              ("" if by_hand.poll() is None else " (%s)" % open(log, errors="replace").read()[-600:]))
        by_hand.send_signal(signal.SIGTERM)
        try:
            rc = by_hand.wait(WAIT)
        except subprocess.TimeoutExpired:
            rc = None
        check(rc == 0 and logged("SIGTERM caught"), "squatter: the daemon started by hand ends on SIGTERM, status 0 (%r)"
              % rc)
    finally:
        if by_hand is not None and by_hand.poll() is None:
            by_hand.kill()
            by_hand.wait()
        squat.kill()
        squat.wait()


def timed_web(run, method, path, body=None):
    """The answer (parsed, or None) and how long the device took to give it."""
    url = "http://%s:%s%s" % (run.values["ADDR"], run.values["PORT"], path)
    argv = ["curl", "-sS", "--max-time", "60", "-w", "\n%{time_total}", "-X", method, url]
    if body is not None:
        argv += ["-H", "Content-Type: application/json", "--data-binary", json.dumps(body)]
    out = subprocess.run([run.script, "peer"] + argv, capture_output=True, text=True, timeout=90).stdout
    text, _, took = out.rpartition("\n")
    try:
        return json.loads(text), float(took)
    except ValueError:
        return None, float(took or 0)


def avahi_stalled(run):
    tag = os.getpid()
    configure = "/API/configure_device"
    status = ("GET", "/API/get_device_status", {"path": "$.identity.name"})

    def source_id(name):
        return next((s["id"] for s in sources(run) or [] if s.get("name") == name), None)

    for key, seconds in (("AVAHI_PID", 32), ("DBUS_PID", 4)):
        who = "avahi" if key == "AVAHI_PID" else "D-Bus"
        pid = int(run.values[key])
        made, gone = "Stall %s %d" % (who, tag), "Stall gone %s %d" % (who, tag)
        renamed = made + " renamed"
        a = run.web("POST", configure, {"path": "$.sessions.sources[?(@.id==0)][0]",
                                        "value": {"name": gone, "io": "Audio Device"}})
        check(a == {"code": 200, "error": "Success"}, "%s stopped: a source to delete made (%r)" % (who, a))
        gone_id = source_id(gone)
        answers = []
        os.kill(pid, signal.SIGSTOP)
        try:
            start = time.monotonic()
            answers.append(("make",) + timed_web(run, "POST", configure, {
                "path": "$.sessions.sources[?(@.id==0)][0]", "value": {"name": made, "io": "Audio Device"}}))
            answers.append(("read",) + timed_web(run, *status))
            made_id = source_id(made)
            answers.append(("rename",) + timed_web(run, "POST", configure, {
                "path": "$.sessions.sources[?(@.id==%s)][0]" % made_id, "value": {"name": renamed}}))
            answers.append(("delete",) + timed_web(run, "POST", configure, {
                "path": "$.sessions.sources[?(@.id==%s)][0]" % gone_id, "value": None}))
            # Stopped on: past the D-Bus time-out of the calls waiting on it.
            while time.monotonic() - start < seconds:
                answers.append(("read",) + timed_web(run, *status))
                time.sleep(1)
        finally:
            os.kill(pid, signal.SIGCONT)
        late = [(what, round(took, 2), answer) for what, answer, took in answers
                if took > 2.0 or not answer or answer.get("code") != 200]
        check(not late, "%s stopped: every change and read answered 200 within 2 s (%d answers; %r)"
              % (who, len(answers), late[:3]))
        names = [s.get("name") for s in sources(run) or []]
        check(renamed in names and made not in names and gone not in names,
              "%s stopped: the state holds each change whole (%r)" % (who, names))

        def saved_names():
            try:
                with open(os.path.join(run.state, "config.json"), encoding="utf-8") as f:
                    return [s.get("name") for s in json.load(f)["sessions"]["sources"]]
            except (OSError, ValueError, KeyError):
                return []
        check(eventually(lambda: renamed in saved_names() and gone not in saved_names()),
              "%s stopped: the saved file holds each change (%r)" % (who, saved_names()))

        def advertised():
            out = run.browse(["-pt", "_ravenna_session._sub._rtsp._tcp"]).replace("\\032", " ")
            found = set(line.split(";")[3] for line in out.splitlines() if line.count(";") >= 5)
            return renamed in found and made not in found and gone not in found
        check(eventually(advertised), "%s continued: the renamed source advertised, the deleted one not" % who)


def avahi_restart(run):
    avahi = int(run.values["AVAHI_PID"])
    mark = run.log_mark()
    with open(os.path.join(run.state, "avahi.log"), encoding="utf-8", errors="replace") as f:
        started = f.read().count("Server startup complete")
    os.kill(avahi, signal.SIGTERM)
    check(wait_gone(avahi), "avahi: stopped")
    check(eventually(lambda: lines_after(run, mark, "avahi daemon connection lost")), "avahi: the loss logged")
    conf = os.path.join(run.state, "avahi.conf")
    pid = run.in_daemon_ns(["avahi-daemon", "-f", conf, "--no-drop-root", "--no-rlimits", "--no-chroot"],
                           "avahi.pid", "avahi.log")
    run.update("AVAHI_PID", pid)
    check(eventually(lambda: open(os.path.join(run.state, "avahi.log"), errors="replace").read().count(
        "Server startup complete") > started), "avahi: started again")
    check(eventually(lambda: lines_after(run, mark, "avahi daemon connection back")), "avahi: the return logged")
    names = [s["name"] for s in sources(run) or []]
    check(bool(names), "avahi: the device has sources")

    def published():
        out = run.browse(["-pt", "_ravenna_session._sub._rtsp._tcp"])
        return all(n in out.replace("\\032", " ") for n in names)
    check(eventually(published), "avahi: every source's name is published again (%r)" % names)
    check(alive(run.pid), "avahi: the same daemon")


class FarAvahi:
    """Another host at the link's far end: an avahi-daemon of its own there (a private /run
    for its D-Bus and avahi), and avahi-publish processes on it."""

    def __init__(self, run):
        self.run = run
        base = os.path.join(run.state, "far-avahi")
        self.pid_file, self.dbus_file, self.log = base + ".pid", base + "-dbus.pid", base + ".log"
        for f in (self.pid_file, self.dbus_file, self.log):
            if os.path.exists(f):
                os.unlink(f)
        with open(base + ".conf", "w", encoding="utf-8") as f:
            f.write("[server]\nhost-name=%s-far\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=%s\n"
                    "ratelimit-interval-usec=1000000\nratelimit-burst=1000\n[wide-area]\nenable-wide-area=no\n"
                    "[publish]\npublish-aaaa-on-ipv4=no\npublish-hinfo=no\npublish-workstation=no\n"
                    % (run.values["NAME"], run.values["PEER_IFNAME"]))
        script = ("mkdir -p /run/dbus /run/avahi-daemon && mount -t tmpfs tmpfs /run/dbus && "
                  "mount -t tmpfs tmpfs /run/avahi-daemon && dbus-daemon --system --fork --print-pid > '%s' && "
                  "echo $$ > '%s' && exec avahi-daemon -f '%s' --no-drop-root --no-rlimits --no-chroot"
                  % (self.dbus_file, self.pid_file, base + ".conf"))
        with open(self.log, "w") as out:
            subprocess.Popen(["setsid", run.script, "peer", "unshare", "-m", "-u", "--propagation", "private",
                              "sh", "-c", script], stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        self.started = eventually(lambda: "Server startup complete" in open(self.log, errors="replace").read(), 30)
        self.pid = int(open(self.pid_file).read()) if self.started else None
        self.publications = []

    def command(self, argv):
        return ["nsenter", "-t", str(self.pid), "-n", "-m", "-u", "--"] + argv

    def publish(self, name, port=5004):
        """avahi-publish of name as "_rtsp._tcp"; the process once it says under which name."""
        out = os.path.join(self.run.state, "far-publish-%d.log" % len(self.publications))
        with open(out, "w") as f:
            proc = subprocess.Popen(self.command(["avahi-publish", "-s", name, "_rtsp._tcp", str(port)]),
                                    stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT)
        self.publications.append(proc)
        said = eventually(lambda: "Established under name" in open(out, errors="replace").read(), 30)
        return proc, open(out, errors="replace").read().strip() if said else None

    def resolved(self):
        """(name, address) of every "_rtsp._tcp" service this host resolves."""
        out = browse_output(self.command(["avahi-browse", "-rpt", "_rtsp._tcp"]))
        return set((unescaped(f[3]), f[7]) for f in (l.split(";") for l in out.splitlines())
                   if len(f) > 7 and f[0] == "=")

    def stop(self):
        for proc in self.publications:
            story_support.stop_child(proc)
        for f in (self.pid_file, self.dbus_file):
            try:
                pid = int(open(f).read())
            except (OSError, ValueError):
                continue
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                continue
            wait_gone(pid, 15)


def unescaped(label):
    """A name as avahi-browse -p writes it ("\\032" a space, "\\." a dot) read back."""
    return re.sub(r"\\(\d{3}|.)", lambda m: chr(int(m.group(1))) if m.group(1).isdigit() else m.group(1), label)


def name_collision(run):
    far = FarAvahi(run)
    check(far.started, "collision: an avahi at the far end (%s)" % open(far.log, errors="replace").read()[-300:])
    if not far.started:
        return
    try:
        taken_at_creation(run, far)
        taken_across_a_link_bounce(run, far)
    finally:
        far.stop()


def source_named(run, name):
    return next((s for s in sources(run) or [] if s.get("name") == name), None)


def advertised_for(run, name):
    source = source_named(run, name)
    return source and source.get("state", {}).get("advertised_name")


def saved_source_names(run):
    try:
        with open(os.path.join(run.state, "config.json"), encoding="utf-8") as f:
            return [s.get("name") for s in json.load(f)["sessions"]["sources"]]
    except (OSError, ValueError, KeyError):
        return []


def back_within_30s(run, far, proc, name, what):
    """The other host's service gone: the source advertised under its own name within 30 s."""
    proc.terminate()  # avahi-publish says goodbye
    proc.wait(15)
    left = time.monotonic()
    back = eventually(lambda: advertised_for(run, name) == name, 45, 0.5)
    took = time.monotonic() - left
    check(back and took <= 30, "%s: the name advertised again %.1f s after the other host left (%r)"
          % (what, took, advertised_for(run, name)))
    check(eventually(lambda: (name, run.values["ADDR"]) in far.resolved(), 30),
          "%s: the other host finds the name at the device (%r)" % (what, far.resolved()))
    check(eventually(lambda: (name + " #2", run.values["ADDR"]) not in far.resolved(), 30),
          "%s: the alternative withdrawn" % what)
    check(source_named(run, name) is not None and name in saved_source_names(run),
          "%s: still the name the user set, saved (%r)" % (what, saved_source_names(run)))


def taken_at_creation(run, far):
    name = "Taken %d" % os.getpid()
    alternative = name + " #2"
    proc, said = far.publish(name)
    check(said == "Established under name '%s'" % name, "creation: the other host holds the name (%r)" % said)

    def ours_seen():
        out = run.browse(["-rpt", "_rtsp._tcp"])
        return any(unescaped(f[3]) == name and f[7] == run.values["PEER_ADDR"]
                   for f in (l.split(";") for l in out.splitlines()) if len(f) > 7 and f[0] == "=")
    check(eventually(ours_seen, 30), "creation: the device's avahi sees the other host's name")
    a = run.web("POST", "/API/configure_device", {"path": "$.sessions.sources[?(@.id==0)][0]",
                                                   "value": {"name": name, "io": "Audio Device"}})
    check(a == {"code": 200, "error": "Success"}, "creation: answered 200 (%r)" % a)
    check(eventually(lambda: advertised_for(run, name) == alternative, 30),
          "creation: the name kept and the alternative shown (%r)" % source_named(run, name))
    check(eventually(lambda: (alternative, run.values["ADDR"]) in far.resolved(), 30),
          "creation: the other host finds the device's source as %r (%r)" % (alternative, far.resolved()))
    check((name, run.values["PEER_ADDR"]) in far.resolved(), "creation: the other host keeps its name")
    check(eventually(lambda: name in saved_source_names(run)) and alternative not in saved_source_names(run),
          "creation: saved under its own name (%r)" % saved_source_names(run))
    quoted = urllib.parse.quote(alternative)
    sdp = subprocess.run([run.script, "peer", "curl", "-sS", "--max-time", "10", "http://%s:%s/by-name/%s"
                          % (run.values["ADDR"], run.values["PORT"], quoted)], capture_output=True, text=True,
                         timeout=30).stdout
    check("\ns=%s\n" % name in sdp, "creation: the description asked for by the alternative (%r)" % sdp[:200])
    back_within_30s(run, far, proc, name, "creation")
    source = source_named(run, name)
    run.web("POST", "/API/configure_device",
            {"path": "$.sessions.sources[?(@.id==%s)][0]" % source["id"], "value": None})


def taken_across_a_link_bounce(run, far):
    """The device's link goes down; another host takes the name of a source of the device;
    the link comes back (the device starts again from its saved file)."""
    name = "Mic %d" % os.getpid()
    a = run.web("POST", "/API/configure_device", {"path": "$.sessions.sources[?(@.id==0)][0]",
                                                   "value": {"name": name, "io": "Audio Device"}})
    check(a == {"code": 200, "error": "Success"}, "bounce: a source made (%r)" % a)
    check(eventually(lambda: (name, run.values["ADDR"]) in far.resolved(), 30), "bounce: advertised as made")
    check(eventually(lambda: name in saved_source_names(run)), "bounce: saved")
    made = source_named(run, name) or {}
    mark = run.log_mark()
    run.exec_cmd(["ip", "link", "set", run.values["IFNAME"], "down"])
    check(eventually(lambda: lines_after(run, mark, "NS_BECOMES_DOWN"), 30), "bounce: the link loss noticed")
    try:
        proc, said = far.publish(name)
        check(said == "Established under name '%s'" % name,
              "bounce: the other host took the name meanwhile (%r)" % said)
    finally:
        run.exec_cmd(["ip", "link", "set", run.values["IFNAME"], "up"])
    check(eventually(lambda: lines_after(run, mark, "NS_BECOMES_UP"), 30), "bounce: the link back")
    check(eventually(lambda: advertised_for(run, name) == name + " #2"),
          "bounce: the name kept and the alternative shown (%r)" % sources(run))
    again = source_named(run, name) or {}
    check(again.get("id") == made.get("id") is not None, "bounce: the same source, not renamed (%r)"
          % [(s.get("id"), s.get("name")) for s in sources(run) or []])
    check(name in saved_source_names(run), "bounce: saved under its own name (%r)" % saved_source_names(run))
    back_within_30s(run, far, proc, name, "bounce")


def text_not_utf8(run):
    def name():
        state = run.web("GET", "/API/get_device_status", {"path": "$.identity.name"})
        return state and state.get("data", {}).get("value")
    before = name()
    check(bool(before), "text: the device has a name")
    answer = run.web("POST", "/API/configure_device", {"path": "$.identity.name", "value": "a\udc00b"})
    check(answer and answer.get("code") == 400, "text: a lone surrogate escape is refused (%r)" % answer)
    raw = os.path.join(run.state, "not_utf8.json")
    with open(raw, "wb") as f:
        f.write(b'{"path":"$.identity.name","value":"a\xc0\xaeb"}')
    out = subprocess.run([run.script, "peer", "curl", "-sS", "--max-time", "10", "-X", "POST", "-H",
                          "Content-Type: application/json", "--data-binary", "@" + raw,
                          "http://%s:%s/API/configure_device" % (run.values["ADDR"], run.values["PORT"])],
                         capture_output=True, timeout=30).stdout
    check(b'"code":400' in out, "text: raw overlong bytes are refused (%r)" % out[:200])
    time.sleep(2)  # the abort came within a second or two of the request
    check(alive(run.pid), "text: the same daemon")
    status = subprocess.run([run.script, "peer", "curl", "-sS", "--max-time", "10",
                             "http://%s:%s/commands/get_device_status" % (run.values["ADDR"], run.values["PORT"])],
                            capture_output=True, timeout=30).stdout
    try:
        status.decode("utf-8")
        valid = bool(status)
    except UnicodeDecodeError:
        valid = False
    check(valid, "text: the status is valid UTF-8")
    check(name() == before, "text: the name unchanged")


# The device back this long after avahi runs again (start_recovery_bench.py, stalled_return).
STALLED_RETURN_S = 2.0


def avahi_stalled_return(run):
    """The driver returns while avahi-daemon is stopped, with a dozen sources more: the end
    of the old start lets go of its names and browses with its bus connection instead of
    waiting on avahi for each, and once avahi runs again the device is back (the API and
    every stream). How soon (2 s) is start_recovery_bench.py's stalled_return row; the bound
    here, ten times that, only makes a hang fail fast."""
    for i in range(12):
        a = run.web("POST", "/API/configure_device",
                    {"path": "$.sessions.sources[?(@.id==0)][0]",
                     "value": {"name": "Stalled return %d-%d" % (os.getpid(), i), "io": "Audio Device"}})
        check(a == {"code": 200, "error": "Success"}, "stalled return: a source made (%r)" % a)
    streams = eventually(lambda: len(driver(run, {"cmd": "streams"})["streams"]) >= 12 and
                         len(driver(run, {"cmd": "streams"})["streams"]))
    check(bool(streams), "stalled return: the sources' streams are in the driver")
    sim_bin = os.path.join(run.values["BUILD"], "tests", "daemon", "tovren-driver-sim")
    port = driver_port(run)
    avahi = int(run.values["AVAHI_PID"])
    mark = run.log_mark()
    os.kill(avahi, signal.SIGSTOP)
    try:
        old = int(run.values["SIM_PID"])
        os.kill(old, signal.SIGKILL)
        check(wait_gone(old, 10), "stalled return: the driver killed")
        sim = run.in_daemon_ns([sim_bin, "--control", run.control, "--port", port], "sim.pid", "sim.log")
        run.update("SIM_PID", sim)
        check(eventually(lambda: lines_after(run, mark, "palund_base::destroy"), 30),
              "stalled return: the return noticed (%s)" % log_state(run, mark))
        time.sleep(4)  # the new start waits on the stopped avahi meanwhile
    finally:
        os.kill(avahi, signal.SIGCONT)
    resumed = time.monotonic()

    def back():
        got = (driver_or_none(run, {"cmd": "streams"}) or {}).get("streams", [])
        return len(got) >= streams and sources(run) is not None
    came = eventually(back, 10 * STALLED_RETURN_S, 0.05)
    took = time.monotonic() - resumed
    check(came, "stalled return: the API and every stream back after avahi ran again (%.1f s; %s)"
          % (took, log_state(run, mark)))
    check(alive(run.pid), "stalled return: the same daemon")


def sigterm(run):
    exe = os.readlink("/proc/%d/exe" % run.pid)
    with open("/proc/%d/environ" % run.pid, "rb") as f:
        env = dict(e.decode(errors="replace").split("=", 1) for e in f.read().split(b"\0") if b"=" in e)
    mark = run.log_mark()
    calls = len(driver(run, {"cmd": "calls"})["calls"])
    # With avahi stopped: the end lets go of what avahi holds with the bus connection.
    avahi = int(run.values["AVAHI_PID"])
    os.kill(avahi, signal.SIGSTOP)
    try:
        start = time.monotonic()
        os.kill(run.pid, signal.SIGTERM)
        ended = wait_gone(run.pid, WAIT)
        took = time.monotonic() - start
    finally:
        os.kill(avahi, signal.SIGCONT)
    check(ended and took <= 10, "SIGTERM with avahi stopped: the daemon ends within 10 s (%.1f s)" % took)
    caught = eventually(lambda: lines_after(run, mark, "SIGTERM caught"))
    check(caught, "SIGTERM: \"SIGTERM caught\"" + ("" if caught else " (%s)" % log_state(run, mark)))
    status = os.path.join(run.state, "daemon.status")
    check(eventually(lambda: os.path.exists(status) and open(status).read().strip() == "0", 15),
          "SIGTERM: status 0")
    ids = [c["id"] for c in driver(run, {"cmd": "calls"})["calls"][calls:]]
    check(1 in ids and 21 in ids[ids.index(1):], "SIGTERM: the driver saw 1, then 21 (%s)" % ids[-10:])
    squatter(run, exe, env)
    # The run's own end checks stop a running daemon: a fresh run for them.
    stop = subprocess.run([run.script, "stop"], capture_output=True, text=True, timeout=180)
    start = subprocess.run([run.script, "start"], capture_output=True, text=True, timeout=300)
    check(start.returncode == 0, "scripts/run start again" + ("" if start.returncode == 0 else
          " (stop said %r; start said %r; %d MB free)" % ((stop.stdout + stop.stderr)[-400:],
                                                        (start.stdout + start.stderr)[-1500:], free_mb(run))))


def main():
    run = Run()
    streams = make_sources(run)
    driver_stopped(run)
    driver_restart(run, streams)
    driver_restart_at_once(run, streams)
    avahi_stalled(run)
    avahi_restart(run)
    avahi_stalled_return(run)
    name_collision(run)
    text_not_utf8(run)
    sigterm(run)
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
