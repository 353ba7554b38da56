#!/usr/bin/python3
"""The program tovren-daemon in a harness host (netns.sh run <fixture> a ...), on a veth
pair of its own made inside the host (no dummy links here), with the simulator program as
its driver.

  watch     up with an address -> init; link down -> destroy (driver: 1, then 21), port
            closed; up again -> init; address flushed -> "(IP=0.0.0.0)"; a new address ->
            init; the address changed in place (promote_secondaries) -> destroy, then init;
            SIGINT -> "SIGINT caught", status 0
  startfail a start that fails after the device core is up (the driver refuses the interface
            name) -> "daemon init error!", status 255, nothing torn down, no sanitizer report
  longname  a 20-character interface_name watches the interface of its first 15 characters;
            without a driver -> the no-module line, "daemon init error!", 255
  debug     "-debug" without a driver -> 255; with it -> "press enter to stop...", Enter,
            status 0, no network watch
  nofile    no start-up file (none in /etc either: an overlay hides it) ->
            "config file not found!", the watch on "eth0", missing: logged once, waited for
  badfile   an empty, junk or incomplete start-up file, an unreadable value (a port out of
            range, a junk enable_ipc) -> the reason logged, status 255, nothing watched
  onedriver a second daemon on a running one's driver -> refused, 255, nothing sent to the
            driver, the first still answers it; one on another driver starts beside it
            (no web_app_port: the port it took is logged and listens); SIGTERM and SIGHUP
            -> the shut-down of SIGINT (driver: 1, then 21), status 0
  driverback the driver killed, started again on its port -> "the driver is gone" once,
            none of its failing polls logged, "the driver is back" once, destroy and
            init, the new driver set up as at a start; a driver's own hello -> the same
  cmdline   -h and --help: the usage, status 0; any other argument, or two: the usage on
            standard error, status 2, the driver never reached; SIGINT before the first
            start (no interface) -> "SIGINT caught", status 0; SIGSEGV -> "Error: signal 11:"
            and 255
  squatter  a process of uid 65534 that binds the hold names of old and tries the hold
            file first cannot keep the daemon from starting
  zerogap   the driver killed and started again on its port at once, 20 times: each
            noticed, the daemon stopped and started, the new driver set up as at a start
  anymoment SIGTERM in the middle of a start, SIGHUP and SIGTERM during the shut-down,
            SIGINT while the interface is down, SIGTERM to "-debug": each ends with the
            shut-down (1, then 21 to a driver that was started), status 0; REST requests
            during the shut-down are answered 503 or find the port closed, never 404
  outgone   standard output's reader goes away (a pipe to a pager, ended by the same
            Ctrl-C); SIGINT -> destroy (driver: 21), status 0
  daemon    "-d" in a private mount namespace (overlays on /dev and /etc): syslog records
            as "tovren-daemon" through a /dev/log listener; descriptors 0-2 on /dev/null,
            working directory "/", the start-up file read from /etc; SIGINT -> status 0;
            a crash under "-d" -> "Error: signal 11:" and the stack in syslog, status 255

usage: process_netns_test.py <tovren-daemon> <tovren-driver-sim>
       (process_netns_test.py --private-mounts <case> <tovren-daemon> <tovren-driver-sim> <work>:
        the "-d" and no-file cases, run by the first form inside unshare -m)"""
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

IF = "tovrenwatch0123"          # 15 characters: the longest interface name
IF_LONG = IF + "abcde"          # as the start-up file names it in the long-name case
PEER = "tvwpeer0"
PORT = 19090
WAIT = 60                       # seconds for any one awaited line (TSan builds start slowly)
ANSI = re.compile(r"\x1b\[[0-9;]*m")
REPORT = re.compile(r"ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|WARNING: ThreadSanitizer")

failures = []


def check(cond, what):
    print("%s %s" % ("ok  " if cond else "FAIL", what), flush=True)
    if not cond:
        failures.append(what)
    return cond


def sh(*argv, ok=True):
    r = subprocess.run(argv, capture_output=True, text=True)
    if ok and r.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(argv), r.stderr.strip()))
    return r


def fresh_link(addr=None, up=False):
    sh("ip", "link", "del", IF, ok=False)
    sh("ip", "link", "add", IF, "type", "veth", "peer", "name", PEER)
    sh("ip", "link", "set", PEER, "up")
    if addr:
        sh("ip", "addr", "add", addr + "/24", "dev", IF)
    if up:
        sh("ip", "link", "set", IF, "up")


def listening(port):
    """Whether some socket of this network namespace listens on the TCP port."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[3] == "0A" and int(fields[1].split(":")[1], 16) == port:
                return True
    return False


class Sim:
    def __init__(self, binary, work, port=None):
        self.control = os.path.join(work, "sim.sock")
        argv = [binary, "--control", self.control] + (["--port", str(port)] if port else [])
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        m = re.match(r"driver-sim port=(\d+)", line)
        if not m:
            raise RuntimeError("simulator: %r" % line)
        self.port = int(m.group(1))

    def ask(self, obj):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(self.control)
            s.sendall(json.dumps(obj).encode() + b"\n")
            return json.loads(s.makefile("r").readline())

    def ids(self):
        return [c["id"] for c in self.ask({"cmd": "calls"})["calls"]]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


class Daemon:
    """The program in the foreground, its output read line by line (colours removed)."""

    def __init__(self, binary, cwd, args=(), sim=None, stdin=subprocess.DEVNULL, host_name=None):
        env = {k: v for k, v in os.environ.items() if k != "TOVREN_DRIVER"}
        if sim:
            env["TOVREN_DRIVER"] = "usersock:%d" % sim.port
        argv = [binary] + list(args)
        if host_name:
            # A host name of its own (a private UTS namespace; unshare and sh exec, so the
            # process id stays the daemon's): its DNS-SD names differ from another daemon's.
            argv = ["unshare", "-u", "--", "sh", "-c", 'hostname "$0" && exec "$@"', host_name] + argv
        self.proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=stdin,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
        self.lines = []
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cv:
                self.lines.append(ANSI.sub("", line).rstrip("\n"))
                self.cv.notify_all()
        with self.cv:
            self.lines.append(None)  # end of output
            self.cv.notify_all()

    def mark(self):
        with self.cv:
            return len(self.lines)

    def wait(self, text, after=0, seconds=WAIT, exact=False):
        """Index of the first line from after on that holds text (ends with it, when
        exact), or -1 once the output ended or seconds passed."""
        end = time.monotonic() + seconds
        with self.cv:
            while True:
                for i in range(after, len(self.lines)):
                    line = self.lines[i]
                    if line is None:
                        return -1
                    if (line.endswith(text) if exact else text in line):
                        return i
                left = end - time.monotonic()
                if left <= 0:
                    return -1
                self.cv.wait(left)

    def text(self):
        with self.cv:
            return "\n".join(l for l in self.lines if l is not None)

    def end(self, seconds=WAIT):
        """The exit status (None when it had to be killed), once all its output is read:
        the reader thread may still hold lines when the process has exited."""
        end = time.monotonic() + seconds
        try:
            rc = self.proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            rc = None
        with self.cv:
            while not (self.lines and self.lines[-1] is None):
                left = end - time.monotonic()
                if left <= 0:
                    break
                self.cv.wait(left)
        return rc


def startup_file(work, interface, config="config.json", where=None):
    os.makedirs(os.path.join(work, "webapp"), exist_ok=True)
    with open(os.path.join(where or work, "velmora_ravenna_daemon.conf"), "w") as f:
        f.write("interface_name=%s\nconfig_pathname=%s\nweb_app_path=%s\nweb_app_port=%d\ndevice_name=Watch test\n"
                % (interface, os.path.join(work, config), os.path.join(work, "webapp"), PORT))


def sigint_handled(pid, seconds=WAIT):
    """Waits until the process catches SIGINT: its handler goes in after the first start,
    just after "ALSA_daemon::init() succeeded" is logged."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            with open("/proc/%d/status" % pid) as f:
                caught = [l.split()[1] for l in f if l.startswith("SigCgt:")]
        except OSError:
            return False
        if caught and int(caught[0], 16) & (1 << (signal.SIGINT - 1)):
            return True
        time.sleep(0.05)
    return False


def no_report(d, what):
    reports = [l for l in d.text().splitlines() if REPORT.search(l)]
    check(not reports, "%s: no sanitizer report %s" % (what, reports[:3]))


def case_watch(binary, sim_bin, work):
    fresh_link()
    startup_file(work, IF)
    sim = Sim(sim_bin, work)
    d = Daemon(binary, work, sim=sim)
    try:
        def started(after, addr, what):
            i = d.wait("NS_BECOMES_UP with addr %s" % addr, after, exact=True)
            check(i >= 0, "%s: \"NS_BECOMES_UP with addr %s\"" % (what, addr))
            check(d.wait("ALSA_daemon::init() succeeded", max(i, after)) >= 0, "%s: init" % what)
            check(listening(PORT), "%s: the web port listens" % what)

        def stopped(after, line, what, calls_from):
            i = d.wait(line, after, exact=True)
            check(i >= 0, "%s: \"%s\"" % (what, line))
            check(d.wait("ALSA_daemon::destroy() succeeded", max(i, after)) >= 0, "%s: destroy" % what)
            ids = sim.ids()[calls_from:]
            check(1 in ids and 21 in ids[ids.index(1):], "%s: the driver saw 1, then 21 (%s)" % (what, ids))
            check(not listening(PORT), "%s: the port is closed" % what)

        m = d.mark()
        sh("ip", "addr", "add", "198.18.210.1/24", "dev", IF)
        sh("ip", "link", "set", IF, "up")
        started(m, "198.18.210.1", "up")

        m, c = d.mark(), len(sim.ids())
        sh("ip", "link", "set", IF, "down")
        stopped(m, "NS_BECOMES_DOWN", "link down", c)

        m = d.mark()
        sh("ip", "link", "set", IF, "up")
        started(m, "198.18.210.1", "up again")

        m, c = d.mark(), len(sim.ids())
        sh("ip", "addr", "flush", "dev", IF)
        stopped(m, "NS_BECOMES_DOWN (IP=0.0.0.0)", "address flushed", c)

        m = d.mark()
        sh("ip", "addr", "add", "198.18.211.1/24", "dev", IF)
        started(m, "198.18.211.1", "a new address")

        # In place: the secondary takes over when the primary goes.
        with open("/proc/sys/net/ipv4/conf/%s/promote_secondaries" % IF, "w") as f:
            f.write("1")
        m = d.mark()
        sh("ip", "addr", "add", "198.18.211.2/24", "dev", IF)
        sh("ip", "addr", "del", "198.18.211.1/24", "dev", IF)
        i = d.wait("NS_ADDR_CHANGED from addr 198.18.211.1 to 198.18.211.2", m, exact=True)
        check(i >= 0, "changed in place: \"NS_ADDR_CHANGED from addr 198.18.211.1 to 198.18.211.2\"")
        j = d.wait("ALSA_daemon::destroy() succeeded", max(i, m))
        k = d.wait("ALSA_daemon::init() succeeded", max(j, m))
        check(0 <= i < j < k, "changed in place: destroy, then init")
        check(listening(PORT), "changed in place: the port listens again")

        m = d.mark()
        check(sigint_handled(d.proc.pid), "SIGINT: caught after the first start")
        d.proc.send_signal(signal.SIGINT)
        check(d.wait("SIGINT caught", m, exact=True) >= 0, "SIGINT: \"SIGINT caught\"")
        check(d.end() == 0, "SIGINT: status 0")
        no_report(d, "watch")
    finally:
        if d.proc.poll() is None:
            d.proc.kill()
        sim.stop()


def case_start_fails(binary, sim_bin, work):
    fresh_link("198.18.210.1", up=True)
    startup_file(work, IF)
    sim = Sim(sim_bin, work)
    sim.ask({"cmd": "fault", "id": 15, "errCode": -4})
    d = Daemon(binary, work, sim=sim)
    try:
        rc = d.end()
        text = d.text()
        check(rc == 255, "failed start: status 255 (%r)" % rc)
        check("Set interface name failed" in text and "daemon init error!" in text,
              "failed start: \"Set interface name failed\", \"daemon init error!\"")
        # The half-started object is left as it is: no shut-down step ran.
        check("ALSA_daemon::destroy() called" not in text and "palund_base::destroy" not in text,
              "failed start: nothing torn down")
        no_report(d, "failed start")
    finally:
        if d.proc.poll() is None:
            d.proc.kill()
        sim.stop()


def case_long_name(binary, work):
    fresh_link("198.18.210.1", up=True)
    startup_file(work, IF_LONG)
    d = Daemon(binary, work)
    rc = d.end()
    text = d.text()
    check("NS_BECOMES_UP with addr 198.18.210.1" in text, "20-character name: watches its first 15 characters")
    check("is the kernel module present ?" in text, "no driver: the no-module line")
    check("daemon init error!" in text and rc == 255, "no driver: \"daemon init error!\", status 255 (%r)" % rc)


def case_debug(binary, sim_bin, work):
    fresh_link("198.18.210.1", up=True)
    startup_file(work, IF)
    d = Daemon(binary, work, ["-debug"])
    rc = d.end()
    check(rc == 255 and "daemon init error!" in d.text() and "is the kernel module present ?" in d.text(),
          "-debug without a driver: the no-module line, \"daemon init error!\", 255 (%r)" % rc)
    sim = Sim(sim_bin, work)
    d = Daemon(binary, work, ["-debug"], sim=sim, stdin=subprocess.PIPE)
    try:
        check(d.wait("press enter to stop...", exact=True) >= 0, "-debug: \"press enter to stop...\"")
        check(listening(PORT), "-debug: the system runs")
        d.proc.stdin.write("\n")
        d.proc.stdin.flush()
        rc = d.end()
        check(rc == 0 and "ALSA_daemon::destroy() succeeded" in d.text(), "-debug: Enter, destroy, status 0 (%r)" % rc)
        check("NS_BECOMES" not in d.text(), "-debug: no network watch")
        no_report(d, "-debug")
    finally:
        if d.proc.poll() is None:
            d.proc.kill()
        sim.stop()


def case_no_file(binary, work):
    empty = os.path.join(work, "empty")
    os.makedirs(empty, exist_ok=True)
    sh("ip", "link", "del", IF, ok=False)
    sh("ip", "link", "del", "eth0", ok=False)
    d = Daemon(binary, empty)
    try:
        check(d.wait("config file not found!", exact=True) >= 0, "no start-up file: \"config file not found!\"")
        missing = "interface eth0 not found: waiting for it"
        check(d.wait(missing, exact=True) >= 0, "no start-up file: \"%s\"" % missing)
        sh("ip", "link", "add", "eth0", "type", "veth", "peer", "name", "eth0peer")
        sh("ip", "addr", "add", "198.18.212.1/24", "dev", "eth0")
        sh("ip", "link", "set", "eth0peer", "up")
        sh("ip", "link", "set", "eth0", "up")
        check(d.wait("NS_BECOMES_UP with addr 198.18.212.1", exact=True) >= 0, "no start-up file: watches eth0")
        check(d.end() == 255, "no start-up file, no driver: status 255")
        check(d.text().count(missing) == 1, "no start-up file: the missing interface logged once")
    finally:
        if d.proc.poll() is None:
            d.proc.kill()
        sh("ip", "link", "del", "eth0", ok=False)


def case_bad_startup_files(binary, work):
    """A start-up file the daemon cannot use stops it before it watches or touches anything."""
    cases = [
        # name, file, the reason logged
        ("empty", "", "interface_name missing"),
        ("junk", "\x7fELF\x02\x01 junk without an equals sign\n", "interface_name missing"),
        ("no interface_name", "config_pathname=%(config)s\nweb_app_port=19091\n", "interface_name missing"),
        ("empty interface_name", "interface_name=\nconfig_pathname=%(config)s\n", "interface_name missing"),
        ("port out of range", "interface_name=%(ifname)s\nconfig_pathname=%(config)s\nweb_app_port=99999\n",
         "web_app_port \"99999\" is not a port (1-65535)"),
        ("junk enable_ipc", "interface_name=%(ifname)s\nenable_ipc=yes\nconfig_pathname=%(config)s\n",
         "enable_ipc \"yes\" is not 0 or 1"),
    ]
    fresh_link("198.18.210.1", up=True)
    for i, (name, text, reason) in enumerate(cases):
        folder = os.path.join(work, "bad%d" % i)
        os.makedirs(folder, exist_ok=True)
        config = os.path.join(folder, "config.json")
        with open(os.path.join(folder, "velmora_ravenna_daemon.conf"), "w") as f:
            f.write(text % {"ifname": IF, "config": config})
        d = Daemon(binary, folder)
        rc = d.end()
        out = d.text()
        check(rc == 255, "%s start-up file: status 255 (%r)" % (name, rc))
        said = "velmora_ravenna_daemon.conf: not started: " + reason in out
        check(said, "%s start-up file: \"%s\" logged%s" % (name, reason, "" if said else ":\n" + out))
        check("NS_BECOMES" not in out and not os.path.exists(config), "%s start-up file: nothing started" % name)


# Hello, start_alsa and reset_alsa: the driver messages every start sends before anything else.
START_MESSAGES = (20, 0, 2)


def case_one_per_driver(binary, sim_bin, work):
    fresh_link("198.18.210.1", up=True)
    startup_file(work, IF)
    other = os.path.join(work, "other")
    os.makedirs(os.path.join(other, "sim"), exist_ok=True)
    os.makedirs(os.path.join(work, "sim-a"), exist_ok=True)
    # No web_app_port: the system chooses.
    with open(os.path.join(other, "velmora_ravenna_daemon.conf"), "w") as f:
        f.write("interface_name=%s\nconfig_pathname=%s\nweb_app_path=%s\ndevice_name=Other driver\n"
                % (IF, os.path.join(other, "config.json"), os.path.join(work, "webapp")))
    sim_a, sim_b = Sim(sim_bin, os.path.join(work, "sim-a")), Sim(sim_bin, os.path.join(other, "sim"))
    first = second = beside = None
    try:
        first = Daemon(binary, work, sim=sim_a)
        check(first.wait("ALSA_daemon::init() succeeded") >= 0, "one per driver: the first starts")
        check(sigint_handled(first.proc.pid), "one per driver: the first's stop signals caught")
        calls = len(sim_a.ids())
        second = Daemon(binary, work, sim=sim_a)
        rc = second.end()
        check(rc == 255, "one per driver: the second exits 255 (%r)" % rc)
        said = "another tovren-daemon already runs on this driver (pid %d," % first.proc.pid in second.text()
        check(said, "one per driver: the second says why" + ("" if said else ":\n" + second.text()))
        # The first keeps polling its driver (PTP config and status on its tick), so what the
        # second would have sent is what any start sends: hello, start and reset.
        starting = [m for m in sim_a.ids()[calls:] if m in START_MESSAGES]
        check(starting == [], "one per driver: the second sent nothing (%s)" % sim_a.ids()[calls:])
        # A driver request (the master switch) still reaches the first daemon.
        a = sim_a.ask({"cmd": "inject", "id": 26, "data": ""})
        check(a.get("ok") and a.get("errCode") == 0, "one per driver: the first still answers its driver (%r)" % a)

        beside = Daemon(binary, other, sim=sim_b, host_name="beside")
        started = beside.wait("ALSA_daemon::init() succeeded") >= 0
        check(started, "another driver: a daemon starts beside" + ("" if started else ":\n" + beside.text()))
        i = beside.wait("web_app_port not set: the web server listens on port ")
        port = int(beside.lines[i].rsplit(" ", 1)[1]) if i >= 0 else 0
        check(i >= 0 and port != PORT and listening(port), "another driver: the port it took is logged and listens")

        for d, sim, sig in ((first, sim_a, signal.SIGTERM), (beside, sim_b, signal.SIGHUP)):
            name = signal.Signals(sig).name
            check(sigint_handled(d.proc.pid), "%s: handled after the first start" % name)
            m, c = d.mark(), len(sim.ids())
            d.proc.send_signal(sig)
            check(d.wait("%s caught" % name, m, exact=True) >= 0, "%s: \"%s caught\"" % (name, name))
            check(d.end() == 0, "%s: status 0" % name)
            ids = sim.ids()[c:]
            check(1 in ids and 21 in ids[ids.index(1):], "%s: the driver saw 1, then 21 (%s)" % (name, ids))
            no_report(d, name)
    finally:
        for d in (first, second, beside):
            if d is not None and d.proc.poll() is None:
                d.proc.kill()
                d.proc.wait()
        sim_a.stop()
        sim_b.stop()


def case_driver_back(binary, sim_bin, work):
    """The driver killed while the daemon runs, then started again on its port; later a
    driver that greets the daemon (it started afresh without the daemon noticing a gap)."""
    fresh_link("198.18.210.1", up=True)
    startup_file(work, IF)
    port = (os.getpid() & 0xFFFFF) | 0x04000000
    sim = Sim(sim_bin, work, port)
    d = Daemon(binary, work, sim=sim)
    try:
        check(d.wait("ALSA_daemon::init() succeeded") >= 0, "driver back: the daemon starts")
        m = d.mark()
        sim.proc.kill()
        sim.proc.wait()
        gone = d.wait("the driver is gone (request ", m)
        check(gone >= 0, "driver gone: logged")
        # Its polls go on failing (every tick of the device's timer); a quiet window longer
        # than a tick shows that none of them is logged.
        time.sleep(2.5)
        sim = Sim(sim_bin, work, port)
        back = d.wait("the driver is back", max(gone, m))
        stop = d.wait("ALSA_daemon::destroy() succeeded", max(back, m))
        start = d.wait("ALSA_daemon::init() succeeded", max(stop, m))
        check(0 <= gone < back < stop < start, "driver back: noticed, then stopped and started again (%d %d %d %d)"
              % (gone, back, stop, start))
        state = sim.ask({"cmd": "state"})
        check(state.get("alsa_started") and state.get("hellos") == 1 and state.get("interface_name") == IF
              and state.get("tic_frame_size_at_1fs", 0) > 0 and state.get("max_tic_frame_size", 0) > 0,
              "driver back: the new driver is set up as at a start (%r)" % state)
        lines = d.text().splitlines()[m:start]
        # The first refused send's system error is printed with the line that says it.
        noise = [l for l in lines if " err -1" in l]
        refused = [l for l in lines if "sendmsg(): " in l and "the driver is gone" not in l]
        check(not noise and len(refused) <= 1, "driver gone: its failing requests are not logged one by one (%d: %r)"
              % (len(noise) + len(refused), (noise + refused)[:3]))
        check(sum("the driver is gone" in l for l in lines) == 1 and
              sum("the driver is back" in l for l in lines) == 1, "driver back: each transition logged once")
        check(listening(PORT), "driver back: the web port listens again")

        m = d.mark()
        a = sim.ask({"cmd": "inject", "id": 20, "data": ""})
        check(a.get("ok") and a.get("errCode") == 0, "driver greets: answered (%r)" % a)
        i = d.wait("the driver greets the daemon", m)
        j = d.wait("ALSA_daemon::init() succeeded", max(i, m))
        check(0 <= i < j, "driver greets: the daemon starts again")
        check(sim.ask({"cmd": "state"}).get("hellos") == 2, "driver greets: a second hello")

        m = d.mark()
        check(sigint_handled(d.proc.pid), "driver back: stop signals caught")
        d.proc.send_signal(signal.SIGINT)
        check(d.wait("SIGINT caught", m, exact=True) >= 0 and d.end() == 0, "driver back: SIGINT, status 0")
        no_report(d, "driver back")
    finally:
        if d.proc.poll() is None:
            d.proc.kill()
        sim.stop()


def case_command_line(binary, sim_bin, work):
    empty = os.path.join(work, "empty")
    os.makedirs(empty, exist_ok=True)
    os.makedirs(os.path.join(work, "sim-cmdline"), exist_ok=True)
    sim = Sim(sim_bin, os.path.join(work, "sim-cmdline"))
    env = dict(os.environ, TOVREN_DRIVER="usersock:%d" % sim.port)
    try:
        for args in (["-h"], ["--help"]):
            r = subprocess.run([binary] + args, cwd=empty, env=env, capture_output=True, text=True, timeout=WAIT)
            check(r.returncode == 0 and r.stdout.startswith("usage: tovren-daemon") and r.stderr == "",
                  "%s: the usage, status 0 (%r, %r)" % (args, r.returncode, r.stdout[:60]))
        for args in (["-x"], ["--debug"], [""], ["-d", "-debug"], ["-debug", "x"], ["-h", "-d"]):
            r = subprocess.run([binary] + args, cwd=empty, env=env, capture_output=True, text=True, timeout=WAIT)
            check(r.returncode == 2 and r.stderr.startswith("usage: tovren-daemon") and r.stdout == "",
                  "%s: the usage on standard error, status 2 (%r, %r)" % (args, r.returncode, r.stdout[:80]))
        check(sim.ids() == [], "unknown arguments: the driver never reached (%s)" % sim.ids())
    finally:
        sim.stop()
    # No start-up file and no eth0 here: nothing started when SIGINT comes.
    d = Daemon(binary, empty)
    check(d.wait("config file not found!", exact=True) >= 0, "before a start: running")
    check(sigint_handled(d.proc.pid, 10), "before a start: stop signals caught")
    d.proc.send_signal(signal.SIGINT)
    rc = d.end()
    check(rc == 0 and "SIGINT caught" in d.text(), "SIGINT before the first start: \"SIGINT caught\", status 0 (%r)" % rc)
    d = Daemon(binary, empty)
    check(d.wait("config file not found!", exact=True) >= 0, "crash: running")
    d.proc.send_signal(signal.SIGSEGV)
    rc = d.end()
    check(rc == 255 and "Error: signal 11:" in d.text(), "SIGSEGV: \"Error: signal 11:\", status 255 (%r)" % rc)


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
folder = "/run/tovren-daemon"
lock = "%s/usersock-%d.netns-%d.lock" % (folder, port, os.stat("/proc/self/ns/net").st_ino)
locked = 0
try:
    os.makedirs(folder, exist_ok=True)
except OSError:
    pass
try:
    fd = os.open(lock, os.O_RDONLY | os.O_CREAT, 0o666)
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    locked = 1
except OSError:
    pass
print("squatting %d %d" % (len(bound), locked), flush=True)
time.sleep(600)
"""


def case_squatter(binary, sim_bin, work):
    """A process of another user comes first and takes what it can of the daemon's hold."""
    fresh_link("198.18.210.1", up=True)
    startup_file(work, IF)
    sim = Sim(sim_bin, work)
    squat = subprocess.Popen(["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                              "/usr/bin/python3", "-c", SQUATTER, str(sim.port)],
                             stdout=subprocess.PIPE, text=True, cwd="/")
    d = None
    try:
        line = squat.stdout.readline().split()
        check(line[:1] == ["squatting"] and line[1] == "2" and line[2] == "0",
              "squatter: binds the old hold names, takes no hold file (%r)" % line)
        d = Daemon(binary, work, sim=sim)
        started = d.wait("ALSA_daemon::init() succeeded") >= 0
        check(started, "squatter: the daemon starts all the same" + ("" if started else ":\n" + d.text()[-2000:]))
        d.proc.send_signal(signal.SIGTERM)
        check(d.end() == 0, "squatter: SIGTERM, status 0")
    finally:
        squat.kill()
        squat.wait()
        if d is not None and d.proc.poll() is None:
            d.proc.kill()
            d.proc.wait()
        sim.stop()


def set_up_as_at_a_start(state):
    return (state.get("alsa_started") and state.get("hellos") == 1 and state.get("daemon_port", 0) != 0
            and state.get("interface_name") == IF and state.get("tic_frame_size_at_1fs", 0) > 0
            and state.get("max_tic_frame_size", 0) > 0)


def case_zero_gap(binary, sim_bin, work):
    """The driver killed and at once started again on its port: nothing the daemon sends
    fails in between, yet the new driver has lost the start."""
    fresh_link("198.18.210.1", up=True)
    startup_file(work, IF)
    port = (os.getpid() & 0xFFFFF) | 0x05000000
    sim = Sim(sim_bin, work, port)
    d = Daemon(binary, work, sim=sim)
    try:
        check(d.wait("ALSA_daemon::init() succeeded") >= 0, "zero gap: the daemon starts")
        began, done, state = time.monotonic(), 0, {}
        for _ in range(20):
            m = d.mark()
            sim.proc.kill()
            sim.proc.wait()
            sim = Sim(sim_bin, work, port)
            if d.wait("ALSA_daemon::init() succeeded", m) < 0:
                break
            state = sim.ask({"cmd": "state"})
            if not set_up_as_at_a_start(state):
                break
            done += 1
        check(done == 20, "zero gap: %d of 20 restarts noticed and set up again in %.1f s (last state %r)"
              % (done, time.monotonic() - began, state))
        m = d.mark()
        d.proc.send_signal(signal.SIGINT)
        check(d.wait("SIGINT caught", m, exact=True) >= 0 and d.end() == 0, "zero gap: SIGINT, status 0")
        no_report(d, "zero gap")
    finally:
        if d.proc.poll() is None:
            d.proc.kill()
        sim.stop()


def rest_burst(address, stop, statuses):
    """GETs of the device status on keep-alive connections until stop is set; statuses gets
    each answer's status, "refused" once the port is closed."""
    import http.client
    body = json.dumps({"path": "$"})
    while not stop.is_set():
        conn = http.client.HTTPConnection(address, PORT, timeout=10)
        try:
            while not stop.is_set():
                conn.request("GET", "/API/get_device_status", body, {"Content-Type": "application/json"})
                r = conn.getresponse()
                r.read()
                statuses.append(r.status)
                if r.will_close:
                    break
        except ConnectionRefusedError:
            statuses.append("refused")
            time.sleep(0.05)
        except (OSError, http.client.HTTPException):
            pass
        finally:
            conn.close()


def case_stop_at_any_moment(binary, sim_bin, work):
    fresh_link("198.18.210.1", up=True)
    startup_file(work, IF)
    os.makedirs(os.path.join(work, "sim-any"), exist_ok=True)

    def ended_with_the_shut_down(d, sim, name, what, calls_from=0, started=True):
        check(d.wait("%s caught" % name, exact=True) >= 0, "%s: \"%s caught\"" % (what, name))
        rc = d.end()
        check(rc == 0, "%s: status 0 (%r)" % (what, rc))
        ids = sim.ids()[calls_from:]
        if started:
            check(1 in ids and 21 in ids[ids.index(1):], "%s: the driver saw 1, then 21 (%s)" % (what, ids))
        else:
            check(20 not in ids, "%s: the driver never greeted (%s)" % (what, ids))
        no_report(d, what)

    # In the middle of a start: the driver link is open, the device core not yet.
    sim = Sim(sim_bin, os.path.join(work, "sim-any"))
    d = Daemon(binary, work, sim=sim)
    try:
        check(d.wait("configuration mode: config_pathname") >= 0, "during a start: reached")
        d.proc.send_signal(signal.SIGTERM)
        ended_with_the_shut_down(d, sim, "SIGTERM", "SIGTERM during a start")
    finally:
        if d.proc.poll() is None:
            d.proc.kill()
        sim.stop()

    # During the shut-down: more stop signals change nothing; REST requests meanwhile are
    # answered 503 "shutting down" or find the port closed.
    sim = Sim(sim_bin, os.path.join(work, "sim-any"))
    d = Daemon(binary, work, sim=sim)
    stop, statuses, burst = threading.Event(), [], []
    try:
        check(d.wait("ALSA_daemon::init() succeeded") >= 0, "during the shut-down: started")
        burst = [threading.Thread(target=rest_burst, args=("198.18.210.1", stop, statuses), daemon=True)
                 for _ in range(3)]
        for t in burst:
            t.start()
        check(story_wait(lambda: 200 in statuses, 30), "during the shut-down: REST answers before (%r)" % statuses[-5:])
        d.proc.send_signal(signal.SIGINT)
        if check(d.wait("SIGINT caught", exact=True) >= 0, "during the shut-down: begun"):
            d.proc.send_signal(signal.SIGHUP)
            d.proc.send_signal(signal.SIGTERM)
        ended_with_the_shut_down(d, sim, "SIGINT", "SIGHUP and SIGTERM during the shut-down")
        stop.set()
        for t in burst:
            t.join(15)
        seen = {x: statuses.count(x) for x in set(statuses)}
        check(404 not in seen and set(seen) <= {200, 503, "refused"},
              "REST during the shut-down: 200, then 503 or closed, never 404 (%r)" % seen)
    finally:
        stop.set()
        if d.proc.poll() is None:
            d.proc.kill()
        sim.stop()

    # The interface down: nothing started, nothing sent.
    sh("ip", "link", "set", IF, "down")
    sim = Sim(sim_bin, os.path.join(work, "sim-any"))
    d = Daemon(binary, work, sim=sim)
    try:
        check(sigint_handled(d.proc.pid, 10), "interface down: stop signals caught")
        d.proc.send_signal(signal.SIGINT)
        ended_with_the_shut_down(d, sim, "SIGINT", "SIGINT with the interface down", started=False)
    finally:
        if d.proc.poll() is None:
            d.proc.kill()
        sim.stop()
    sh("ip", "link", "set", IF, "up")

    # "-debug" waiting for Enter.
    sim = Sim(sim_bin, os.path.join(work, "sim-any"))
    d = Daemon(binary, work, ["-debug"], sim=sim, stdin=subprocess.PIPE)
    try:
        check(d.wait("press enter to stop...", exact=True) >= 0, "-debug: started")
        d.proc.send_signal(signal.SIGTERM)
        ended_with_the_shut_down(d, sim, "SIGTERM", "SIGTERM to -debug")
    finally:
        if d.proc.poll() is None:
            d.proc.kill()
        sim.stop()


def story_wait(predicate, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def case_output_gone(binary, sim_bin, work):
    fresh_link("198.18.210.1", up=True)
    startup_file(work, IF)
    sim = Sim(sim_bin, work)
    env = dict(os.environ, TOVREN_DRIVER="usersock:%d" % sim.port)
    r, w = os.pipe()
    proc = subprocess.Popen([binary], cwd=work, env=env, stdin=subprocess.DEVNULL, stdout=w, stderr=subprocess.STDOUT)
    os.close(w)
    try:
        out, started = os.fdopen(r, "r", errors="replace"), False
        for line in out:
            if "ALSA_daemon::init() succeeded" in line:
                started = True
                break
        check(started, "output gone: started")
        check(sigint_handled(proc.pid), "output gone: SIGINT caught after the first start")
        calls = len(sim.ids())
        out.close()  # every record from here on meets a pipe without a reader
        proc.send_signal(signal.SIGINT)
        try:
            rc = proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            rc = None
        check(rc == 0, "output gone: SIGINT -> status 0 (%r)" % rc)
        check(21 in sim.ids()[calls:], "output gone: the driver was stopped (21)")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        sim.stop()


# --- "-d", inside its own mount namespace ----------------------------------------------

def in_private_mounts(case, binary, sim_bin, work):
    """Runs a case of this file in a mount namespace of its own (see private_mounts)."""
    r = subprocess.run(["unshare", "-m", "--propagation", "private", "/usr/bin/python3", os.path.abspath(__file__),
                        "--private-mounts", case, binary, sim_bin, work], timeout=300)
    check(r.returncode == 0, "%s: its case passed (%d)" % (case, r.returncode))


def private_mounts(work):
    """Writable overlays on /dev (for a /dev/log socket) and /etc (for the start-up file),
    seen only in this mount namespace; /etc holds no start-up file at first."""
    ovl = os.path.join(work, "ovl")
    os.makedirs(ovl, exist_ok=True)
    sh("mount", "-t", "tmpfs", "tmpfs", ovl)
    for d in ("dev", "etc"):
        for sub in ("up", "work"):
            os.makedirs(os.path.join(ovl, d, sub), exist_ok=True)
        sh("mount", "-t", "overlay", "overlay", "-o", "lowerdir=/%s,upperdir=%s/%s/up,workdir=%s/%s/work"
           % (d, ovl, d, ovl, d), "/" + d)
    if os.path.exists("/etc/velmora_ravenna_daemon.conf"):
        os.unlink("/etc/velmora_ravenna_daemon.conf")


def daemon_mode(binary, sim_bin, work):
    records, cv = [], threading.Condition()
    log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    log.bind("/dev/log")

    def listen():
        while True:
            data = log.recv(65536).decode("utf-8", "replace")
            with cv:
                records.append(data)
                cv.notify_all()
    threading.Thread(target=listen, daemon=True).start()

    def wait_record(text, seconds=WAIT):
        end = time.monotonic() + seconds
        with cv:
            while True:
                for r in records:
                    if text in r:
                        return r
                if time.monotonic() > end:
                    return None
                cv.wait(1)

    # The daemon's grandchild comes back to us when its parent exits: its status is ours to read.
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)

    fresh_link("198.18.213.1", up=True)
    startup_file(work, IF, config="etc-config.json", where="/etc")
    cwd = os.path.join(work, "cwd")
    os.makedirs(cwd)
    startup_file(work, IF, config="cwd-config.json", where=cwd)
    sim = Sim(sim_bin, work)
    env = dict(os.environ, TOVREN_DRIVER="usersock:%d" % sim.port)
    pid = None
    try:
        parent = subprocess.run([binary, "-d"], cwd=cwd, env=env, capture_output=True, timeout=30)
        check(parent.returncode == 0, "-d: the parent exits 0")
        r = wait_record("ALSA_daemon::init() succeeded")
        check(r is not None, "-d: \"ALSA_daemon::init() succeeded\" in syslog")
        m = re.search(r"tovren-daemon\[(\d+)\]: ", r or "")
        check(m is not None, "-d: syslog identity \"tovren-daemon\" with its pid (%r)" % r)
        check(wait_record("NS_BECOMES_UP with addr 198.18.213.1") is not None, "-d: the watch logs to syslog")
        if not m:
            return
        pid = int(m.group(1))
        fds = [os.readlink("/proc/%d/fd/%d" % (pid, n)) for n in range(3)]
        check(fds == ["/dev/null"] * 3, "-d: descriptors 0, 1 and 2 on /dev/null (%s)" % fds)
        check(os.readlink("/proc/%d/cwd" % pid) == "/", "-d: working directory /")
        check(sigint_handled(pid), "-d: SIGINT caught after the first start")
        # The detached child keeps the hold its parent took: a second "-d" is refused at once.
        again = subprocess.run([binary, "-d"], cwd=cwd, env=env, capture_output=True, timeout=30)
        check(again.returncode == 255, "-d: a second \"-d\" on the same driver exits 255 (%d)" % again.returncode)
        os.kill(pid, signal.SIGINT)
        check(wait_record("SIGINT caught") is not None, "-d: \"SIGINT caught\" in syslog")
        _, status = os.waitpid(pid, 0)
        pid = None
        check(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, "-d: status 0 (%r)" % status)
        check(os.path.exists(os.path.join(work, "etc-config.json")) and
              not os.path.exists(os.path.join(work, "cwd-config.json")),
              "-d: the daemon object read the start-up file in /etc, not the one in the first directory")

        # A crash under -d: standard error is /dev/null, so the system log holds the record.
        # The interface is missing: the daemon waits and says so, which gives its pid.
        crash_cwd = os.path.join(work, "crash")
        os.makedirs(crash_cwd)
        startup_file(work, "tvwnosuch0", where=crash_cwd)
        parent = subprocess.run([binary, "-d"], cwd=crash_cwd, env=env, capture_output=True, timeout=30)
        check(parent.returncode == 0, "-d crash: the parent exits 0")
        r = wait_record("interface tvwnosuch0 not found: waiting for it")
        m = re.search(r"tovren-daemon\[(\d+)\]: ", r or "")
        check(m is not None, "-d crash: the missing interface in syslog (%r)" % r)
        if not m:
            return
        pid = int(m.group(1))
        os.kill(pid, signal.SIGSEGV)
        _, status = os.waitpid(pid, 0)
        pid = None
        check(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 255, "-d crash: status 255 (%r)" % status)
        tag = "tovren-daemon[%s]: " % m.group(1)
        check(wait_record(tag + "Error: signal 11:") is not None, "-d crash: \"Error: signal 11:\" in syslog")
        end, frames = time.monotonic() + WAIT, []
        with cv:
            while True:
                frames = [r for r in records if tag in r and "[0x" in r]
                if len(frames) >= 2 or time.monotonic() > end:
                    break
                cv.wait(1)
        check(len(frames) >= 2, "-d crash: the stack in syslog, a record a frame (%d)" % len(frames))
    finally:
        if pid is not None:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        sim.stop()
        sh("ip", "link", "del", IF, ok=False)


def main():
    if sys.argv[1] == "--private-mounts":
        case, binary, sim_bin, work = sys.argv[2:6]
        private_mounts(work)
        if case == "-d":
            daemon_mode(binary, sim_bin, work)
        else:
            case_no_file(binary, work)
        return 1 if failures else 0
    binary, sim_bin = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="process-netns-")
    try:
        for case in (lambda: case_watch(binary, sim_bin, work),
                     lambda: case_start_fails(binary, sim_bin, work),
                     lambda: case_long_name(binary, work),
                     lambda: case_debug(binary, sim_bin, work),
                     lambda: in_private_mounts("no start-up file", binary, sim_bin, work),
                     lambda: case_bad_startup_files(binary, work),
                     lambda: case_one_per_driver(binary, sim_bin, work),
                     lambda: case_driver_back(binary, sim_bin, work),
                     lambda: case_command_line(binary, sim_bin, work),
                     lambda: case_squatter(binary, sim_bin, work),
                     lambda: case_zero_gap(binary, sim_bin, work),
                     lambda: case_stop_at_any_moment(binary, sim_bin, work),
                     lambda: case_output_gone(binary, sim_bin, work),
                     lambda: in_private_mounts("-d", binary, sim_bin, work)):
            try:
                case()
            except Exception as e:  # a broken case fails, the next ones still run
                import traceback
                traceback.print_exc()
                check(False, "case ran to its end (%s: %s)" % (type(e).__name__, e))
    finally:
        sh("ip", "link", "del", IF, ok=False)
        shutil.rmtree(work, ignore_errors=True)
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
