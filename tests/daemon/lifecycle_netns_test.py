#!/usr/bin/python3
"""Start-up and shut-down of the daemon object, in host a of a pair with a private /tmp.

The probe (lifecycle_probe) runs from a copy in a temporary tree, so that its own path
decides the web folder; the simulated driver program runs beside it (netlink is per
network namespace) and its control socket gives the call log and the faults. Host b is
the network's view: avahi-browse and curl run there through the harness.

usage: lifecycle_netns_test.py <lifecycle_probe> <tovren-driver-sim>
env: TOVREN_NETNS, TOVREN_FIXTURE (the harness), run inside host a under private_tmp.sh"""
import json
import os
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

failures = []
NETNS = os.environ.get("TOVREN_NETNS", "")
FIXTURE = os.environ.get("TOVREN_FIXTURE", "")
PORT = 39381  # the web port of every start here
ANSWER_WAIT = 60  # an init with avahi and SAP on a loaded machine; bounded all the same


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)
    return cond


def harness(*args, timeout=60):
    return subprocess.run([NETNS] + list(args), capture_output=True, text=True, timeout=timeout)


def in_b(*cmd, timeout=60):
    return harness("run", FIXTURE, "b", *cmd, timeout=timeout)


def is_subsequence(wanted, seen):
    it = iter(seen)
    return all(any(x in alts for x in it) for alts in wanted)


class Simulator:
    def __init__(self, path, work):
        self.control = os.path.join(work, "control.sock")
        self.port = (os.getpid() | 0x08000000) & 0x3FFFFFFF
        self.proc = subprocess.Popen([path, "--port", str(self.port), "--control", self.control],
                                     stdout=subprocess.PIPE, text=True)
        ready = self.proc.stdout.readline().strip()
        if not ready.startswith("driver-sim port=%d" % self.port):
            raise SystemExit("simulator did not start: %r" % ready)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(15)
        self.sock.connect(self.control)
        self.reader = self.sock.makefile("r")

    def ask(self, obj):
        self.sock.sendall(json.dumps(obj).encode() + b"\n")
        return json.loads(self.reader.readline())

    def call_ids(self):
        return [c["id"] for c in self.ask({"cmd": "calls"})["calls"]]

    def close(self):
        try:
            self.ask({"cmd": "quit"})
            self.proc.wait(timeout=10)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()


class Probe:
    """One probe process; cmd() sends a command and returns (answer, log lines before it)."""

    def __init__(self, binary, cwd, sim=None):
        env = dict(os.environ)
        env.pop("TOVREN_DRIVER", None)
        if sim is not None:
            env["TOVREN_DRIVER"] = "usersock:%d" % sim.port
        self.proc = subprocess.Popen([binary], cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=env, text=True, errors="replace")
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def cmd(self, text, timeout=ANSWER_WAIT):
        started = time.monotonic()
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        log = []
        while True:
            try:
                line = self.lines.get(timeout=timeout)
            except queue.Empty:
                raise SystemExit("probe: no answer to %r within %d s; log:\n%s" % (text, timeout, "\n".join(log)))
            if line is None:
                raise SystemExit("probe ended during %r; log:\n%s" % (text, "\n".join(log)))
            if line.startswith("probe:"):
                print("%s: %.2f s" % (text, time.monotonic() - started), flush=True)  # for the record only
                return line[len("probe:"):], log
            log.append(line)

    def quit(self):
        self.proc.stdin.write("quit\n")
        self.proc.stdin.flush()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return -1
        return self.proc.returncode

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def logged(log, text):
    return any(text in line for line in log)


def resources(probe):
    a, _ = probe.cmd("resources")
    print(a, flush=True)
    fds, threads, registry = a.split(" ", 2)
    entries = dict(e.rsplit(":", 1) for e in registry[len("registry="):].split(",") if e)
    return int(fds.split("=")[1]), int(threads.split("=")[1]), entries


def install_probe(binary, work, rel="tree/bin"):
    """A copy of the probe in its own tree (readlink of /proc/self/exe resolves links)."""
    folder = os.path.join(work, rel)
    os.makedirs(folder, exist_ok=True)
    copy = os.path.join(folder, "lifecycle_probe")
    shutil.copy2(binary, copy)
    return folder, copy


def write_startup(folder, **keys):
    with open(os.path.join(folder, "velmora_ravenna_daemon.conf"), "w") as f:
        for k, v in keys.items():
            f.write("%s=%s\n" % (k, v))


def curl_b(address, path):
    """(curl exit code, body) of a GET from host b."""
    r = in_b("curl", "-s", "-m", "10", "http://%s:%d%s" % (address, PORT, path))
    return r.returncode, r.stdout


def browse_b(name, gone=False, wait=30):
    """Polls avahi-browse in host b until name is (or, gone, is no longer) listed."""
    end = time.monotonic() + wait
    while True:
        out = in_b("avahi-browse", "-rpt", "_http._tcp").stdout
        listed = any(l.startswith("=") and l.split(";")[3] == name for l in out.splitlines())
        if listed != gone:
            return True
        if time.monotonic() > end:
            return False
        time.sleep(0.3)


def outside_paired(binary, sim, work, interface, address):
    """One start and stop outside paired mode, seen by the driver and from host b."""
    folder, copy = install_probe(binary, work, "main/bin")
    os.makedirs(os.path.join(folder, "webapp", "advanced"))
    token = "advanced-%d" % os.getpid()
    with open(os.path.join(folder, "webapp", "advanced", "index.html"), "w") as f:
        f.write(token)
    name = "lifecycle-%d" % os.getpid()
    config = os.path.join(work, "main", "device.json")
    write_startup(folder, config_pathname=config, interface_name=interface, device_name=name,
                  web_app_port=PORT)
    before = len(sim.call_ids())
    probe = Probe(copy, folder, sim)
    try:
        a, log = probe.cmd("init")
        check(a == "init=1", "main: init %r; log:\n%s" % (a, "\n".join(log)))
        check(logged(log, "ALSA_daemon::init() succeeded"), "main: success line")
        check(not logged(log, "Webapp path"), "main: the web path beside the executable was found")
        ids = sim.call_ids()[before:]
        # The PTP, rate and mode queries and the stream requests interleave: a subsequence.
        steps = [{20}, {0}, {2}, {15}, {9}, {10}, {1}, {5, 8}, {27}, {0}, {27}]
        check(is_subsequence(steps, ids), "main: driver calls of init %r" % ids)
        check(ids.count(20) == 1 and ids[0] == 20, "main: hello first, once: %r" % ids)
        a, _ = probe.cmd("frame")
        check(a == "frame=512", "main: frames per tick at 44.1 kHz %r" % a)

        check(browse_b(name), "main: avahi-browse in b lists %s" % name)
        rc, body = curl_b(address, "/index.html")
        check(rc == 0 and body == token, "main: web file from b: rc %d %r" % (rc, body[:200]))
        rc, body = curl_b(address, "/commands/get_device_status")
        try:
            status = json.loads(body)
        except ValueError:
            status = None
        check(isinstance(status, dict), "main: device status from b: rc %d %r" % (rc, body[:200]))

        before = len(sim.call_ids())
        a, log = probe.cmd("destroy")
        ids = sim.call_ids()[before:]
        check(is_subsequence([{1}, {21}], ids) and ids[-1] == 21, "main: destroy calls %r" % ids)
        check(ids.count(1) == 1, "main: one stop %r" % ids)
        rc, _ = curl_b(address, "/index.html")
        check(rc == 7, "main: the port refuses after destroy: curl rc %d" % rc)
        try:
            with open(config) as f:
                saved = json.load(f)
            check(isinstance(saved, dict), "main: saved configuration %r" % saved)
        except (OSError, ValueError) as e:
            check(False, "main: saved configuration: %s" % e)
        check(browse_b(name, gone=True), "main: withdrawn from b")

        # A second destroy: the link is closed, every message fails with -1, nothing waits.
        before = len(sim.call_ids())
        a, log = probe.cmd("destroy")
        check(a == "destroyed", "main: second destroy %r" % a)
        check(logged(log, "ALSA_daemon::stop_alsa() err -1"), "main: second destroy's stop: %r" % log)
        check(sim.call_ids()[before:] == [], "main: second destroy sent nothing")
        check(probe.quit() == 0, "main: probe exit")
    finally:
        probe.kill()


def cycles(binary, sim, work, interface):
    """20 init/destroy cycles on one object leave nothing behind; 16 sources are saved
    and started each time (their names' outcomes reach the loop during shut-down)."""
    folder, copy = install_probe(binary, work, "cycles/bin")
    write_startup(folder, config_pathname=os.path.join(work, "cycles", "device.json"), interface_name=interface,
                  device_name="cycles-%d" % os.getpid(), web_app_port=PORT)
    probe = Probe(copy, folder, sim)
    try:
        fds0, threads0, reg0 = resources(probe)
        a, _ = probe.cmd("init")
        check(a == "init=1", "cycles: first %r" % a)
        a, _ = probe.cmd("sources 16")
        check(a == "sources=16", "cycles: %r" % a)
        a, _ = probe.cmd("destroy")
        fds1, threads1, reg1 = resources(probe)
        added = sorted(set(reg1) - set(reg0))
        # The two REST handlers stay until the next start-up replaces them.
        check(len(added) == 2 and any("get_device_status_handler" in k for k in added) and
              any("api_handler" in k for k in added), "cycles: kept after one cycle %r" % added)
        # The pairing worker, started by the first browse result (outside paired mode the
        # browse reports every web service, the device's own too), stays with the object.
        check(threads1 <= threads0 + 1, "cycles: threads %d -> %d" % (threads0, threads1))
        a, _ = probe.cmd("cycles 20", timeout=20 * ANSWER_WAIT)
        check(a == "cycles=20", "cycles: twenty %r" % a)
        fds2, threads2, reg2 = resources(probe)
        check(fds2 == fds1, "cycles: descriptors %d after one, %d after 21" % (fds1, fds2))
        check(threads2 == threads1, "cycles: threads %d after one, %d after 21" % (threads1, threads2))
        check(reg2 == reg1, "cycles: registry %r after one, %r after 21" % (reg1, reg2))
        check(probe.quit() == 0, "cycles: probe exit")
    finally:
        probe.kill()


def web_paths(binary, sim, work, interface, address):
    """The web folder beside the executable, else the development tree's, else a warning."""
    cases = [
        # name, folders and files to make (relative to the executable's folder), expected body
        ("advanced", {"webapp/advanced/index.html": "A"}, "A"),
        ("package", {"../../ZRL/zarn/webapp/package/index.html": "P"}, "P"),
        ("advanced is a file", {"webapp/advanced": "F", "../../ZRL/zarn/webapp/package/index.html": "P2"}, "P2"),
        ("both", {"webapp/advanced/index.html": "A2", "../../ZRL/zarn/webapp/package/index.html": "P3"}, "A2"),
        ("neither", {}, None),
    ]
    for i, (name, files, body) in enumerate(cases):
        folder, copy = install_probe(binary, work, "web%d/x/y/bin" % i)
        for rel, text in files.items():
            path = os.path.normpath(os.path.join(folder, rel))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        write_startup(folder, config_pathname=os.path.join(work, "web%d" % i, "device.json"),
                      interface_name=interface, web_app_port=PORT)
        probe = Probe(copy, folder, sim)
        try:
            a, log = probe.cmd("init")
            check(a == "init=1", "web %s: init %r" % (name, a))
            if body is None:
                check(logged(log, "Webapp path not found (error 2). The following scenario is possible:"),
                      "web %s: warning %r" % (name, log))
            else:
                check(not logged(log, "Webapp path"), "web %s: no warning %r" % (name, log))
                rc, got = curl_b(address, "/index.html")
                check(rc == 0 and got == body, "web %s: served %d %r" % (name, rc, got[:100]))
            probe.cmd("destroy")
            check(probe.quit() == 0, "web %s: probe exit" % name)
        finally:
            probe.kill()


def failures_of_init(binary, sim, work, interface):
    """Each step that fails init gives false with its line; destroy after it still runs."""
    # A veth pair inside host a: an interface that is up without an address.
    subprocess.run(["ip", "link", "add", "lcnoaddr0", "type", "veth", "peer", "name", "lcnoaddr1"], check=True)
    for link in ("lcnoaddr0", "lcnoaddr1"):
        subprocess.run(["ip", "link", "set", link, "up"], check=True)
    cases = [
        # name, fault (or None), start-up keys, use the simulator, expected line, init, frame after
        ("no driver", None, {}, False,
         "Unable to open the socket user to kernel (is the kernel module present ?)", "0", None),
        ("start refused", {"id": 0, "errCode": -4}, {}, True, "ALSA failed to start", "0", None),
        ("no address", None, {"interface_name": "lcnoaddr0"}, True, "Palund Init failed", "0", None),
        ("interface name refused", {"id": 15, "errCode": -22}, {}, True, "Set interface name failed", "0", None),
        # The sizes are kept only once accepted: 256 shows only after the driver took it.
        ("1FS size refused", {"id": 9, "errCode": -22}, {"tic_frame_size_at_1fs": 256}, True,
         "Set TIC @ 1FS failed", "0", "frame=512"),
        ("max size refused", {"id": 10, "errCode": -22}, {"tic_frame_size_at_1fs": 256}, True,
         "Set max TIC frame size failed", "0", "frame=256"),
        ("playout delay refused", {"id": 27, "errCode": -22}, {}, True,
         "ALSA driver playout delay not supported. A Driver update is requested. ", "1", None),
    ]
    try:
        for i, (name, fault, keys, use_sim, line, want, frame) in enumerate(cases):
            folder, copy = install_probe(binary, work, "fail%d/bin" % i)
            startup = {"config_pathname": os.path.join(work, "fail%d" % i, "device.json"),
                       "interface_name": interface, "web_app_port": PORT}
            startup.update(keys)
            write_startup(folder, **startup)
            if fault:
                check(sim.ask(dict(fault, cmd="fault"))["ok"], "%s: fault set" % name)
            probe = Probe(copy, folder, sim if use_sim else None)
            try:
                a, log = probe.cmd("init")
                check(a == "init=" + want, "%s: init %r; log:\n%s" % (name, a, "\n".join(log)))
                check(logged(log, line), "%s: line %r missing from:\n%s" % (name, line, "\n".join(log)))
                if want == "0":
                    check(not logged(log, "ALSA_daemon::init() succeeded"), "%s: no success line" % name)
                if frame:
                    a, _ = probe.cmd("frame")
                    check(a == frame, "%s: %r" % (name, a))
                a, _ = probe.cmd("destroy")
                check(a == "destroyed", "%s: destroy %r" % (name, a))
                check(probe.quit() == 0, "%s: probe exit" % name)
            finally:
                probe.kill()
                sim.ask({"cmd": "clear_faults"})
    finally:
        subprocess.run(["ip", "link", "del", "lcnoaddr0"])


def main():
    probe, sim_path = sys.argv[1], sys.argv[2]
    if not NETNS or not FIXTURE:
        raise SystemExit("run through the netns harness (TOVREN_NETNS, TOVREN_FIXTURE)")
    if os.environ.get("TOVREN_PRIVATE_TMP") != "1":
        raise SystemExit("run under private_tmp.sh: the daemon's FIFOs have fixed names")
    interface = harness("ifname", FIXTURE, "a").stdout.strip()
    address = harness("addr", FIXTURE, "a").stdout.strip()
    work = tempfile.mkdtemp(prefix="lifecycle-")
    sim = Simulator(sim_path, work)
    try:
        only = sys.argv[3:] or ["main", "cycles", "web", "failures"]
        if "main" in only:
            outside_paired(probe, sim, work, interface, address)
        if "failures" in only:
            failures_of_init(probe, sim, work, interface)
        if "web" in only:
            web_paths(probe, sim, work, interface, address)
        if "cycles" in only:
            cycles(probe, sim, work, interface)
    finally:
        sim.close()
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d failure(s)" % len(failures))
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
