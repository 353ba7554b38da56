#!/usr/bin/python3
"""Start-up and shut-down of the daemon object, in host a of a pair with a private /tmp.

The probe (lifecycle_probe) runs from a copy in a temporary tree, so that its own path
decides the web folder; the simulated driver program runs beside it (netlink is per
network namespace) and its control socket gives the call log and the faults. Host b is
the network's view: avahi-browse and curl run there through the harness, and in paired
mode a fake DAC (tests/common/fake_dac.py) announced there with avahi-publish; stand-in
player A runs beside the probe in the private /tmp.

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


def held_by(probe):
    """What the probe's descriptors point to and its threads' names, for a failure message."""
    base = "/proc/%d" % probe.proc.pid
    try:
        fds = sorted(os.readlink("%s/fd/%s" % (base, f)) for f in os.listdir(base + "/fd"))
        tasks = sorted(open("%s/task/%s/comm" % (base, t)).read().strip() for t in os.listdir(base + "/task"))
    except OSError as e:
        return str(e)
    return "descriptors %r, threads %r" % (fds, tasks)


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
    """Polls avahi-browse in host b until name resolves (or, gone, is no longer browsed at
    all). The gone check does not resolve: avahi-browse -rt waits for every resolve it began
    and one of a service going meanwhile never ends. A dump that hangs all the same is
    ended and asked again."""
    end = time.monotonic() + wait
    while True:
        try:
            out = in_b("avahi-browse", "-pt" if gone else "-rpt", "_http._tcp", timeout=10).stdout
        except subprocess.TimeoutExpired:
            out = None
        mark = "+" if gone else "="
        listed = out is not None and any(l.startswith(mark) and l.split(";")[3] == name
                                         for l in out.splitlines())
        if out is not None and listed != gone:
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
        # ThreadSanitizer starts a background thread of its own once threads come and go.
        allowed = 2 if os.environ.get("TOVREN_TSAN") else 1
        check(threads1 <= threads0 + allowed, "cycles: threads %d -> %d" % (threads0, threads1))
        a, _ = probe.cmd("cycles 20", timeout=20 * ANSWER_WAIT)
        check(a == "cycles=20", "cycles: twenty %r" % a)
        fds2, threads2, reg2 = resources(probe)
        # ThreadSanitizer opens its symbolizer's two pipes the first time it symbolizes.
        spare = 2 if os.environ.get("TOVREN_TSAN") else 0
        # The threads allowed above may also start during the later cycles (ThreadSanitizer's
        # when it chooses); one left behind per cycle would exceed it twenty times over.
        check(fds1 <= fds2 <= fds1 + spare and threads1 <= threads2 <= threads0 + allowed,
              "cycles: descriptors %d and threads %d after one, %d and %d "
              "after 21: %s" % (fds1, threads1, fds2, threads2, held_by(probe)))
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


def plant_regular_file(path):
    """A regular file at path in place of whatever is there (the FIFO an earlier start left
    would block an open for writing)."""
    if os.path.lexists(path):
        os.unlink(path)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        os.write(fd, b"not a FIFO")
    finally:
        os.close(fd)


def failures_of_init(binary, sim, work, interface):
    """Each step that fails init gives false with its line; destroy after it still runs."""
    # A veth pair inside host a: an interface that is up without an address (one an
    # interrupted run left goes first).
    subprocess.run(["ip", "link", "del", "lcnoaddr0"], stderr=subprocess.DEVNULL)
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
        # A regular file where the daemon's request FIFO belongs (this /tmp is private).
        ("IPC refused", None, {"enable_ipc": 1}, True, "VXAL_IPC_init return MsgId = -5", "0", None),
    ]
    blocker = "/tmp/VXAL_IPC_Request_2"
    try:
        for i, (name, fault, keys, use_sim, line, want, frame) in enumerate(cases):
            folder, copy = install_probe(binary, work, "fail%d/bin" % i)
            startup = {"config_pathname": os.path.join(work, "fail%d" % i, "device.json"),
                       "interface_name": interface, "web_app_port": PORT}
            startup.update(keys)
            write_startup(folder, **startup)
            if fault:
                check(sim.ask(dict(fault, cmd="fault"))["ok"], "%s: fault set" % name)
            if name == "IPC refused":
                plant_regular_file(blocker)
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
                if os.path.lexists(blocker):
                    os.unlink(blocker)
    finally:
        subprocess.run(["ip", "link", "del", "lcnoaddr0"])


class Player:
    """Stand-in player A (id 1, the daemon's peer 2): its report lines, waited for with a
    bound; send() asks the daemon and returns the answer line."""

    def __init__(self, script):
        self.proc = subprocess.Popen(["/usr/bin/python3", script, "1", "2"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait_for(self, pred, wait=30, after=0):
        """The lines from index after on for which pred holds, once there is one."""
        end = time.monotonic() + wait
        with self.cond:
            while True:
                found = [l for l in self.lines[after:] if pred(l)]
                left = end - time.monotonic()
                if found or left <= 0:
                    return found
                self.cond.wait(left)

    def requests(self, msg, wait=30):
        return self.wait_for(lambda l: l.startswith("request ") and (" msg=%d " % msg) in l, wait)

    def send(self, msg, payload_hex="-"):
        """(result, payload hex) of a request to the daemon; None without an answer."""
        with self.cond:
            after = len(self.lines)
        self.proc.stdin.write("send %d %s\n" % (msg, payload_hex))
        self.proc.stdin.flush()
        got = self.wait_for(lambda l: l.startswith("answer "), after=after)
        if not got or got[0] == "answer none":
            return None
        f = dict(kv.split("=", 1) for kv in got[0].split()[1:])
        return int(f["result"]), f["payload"]

    def stop(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()


def stop_by_pid(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def paired(binary, sim, work, interface, address, b_address, here):
    """Paired mode: the zone source, the DAC browse, pairing with the fake DAC in host b and
    the player's requests over the FIFO IPC; a second start on the same object."""
    folder, copy = install_probe(binary, work, "paired/bin")
    write_startup(folder, config_pathname="", interface_name=interface, source_name_prefix="Living",
                  web_app_port=PORT, enable_ipc=1)
    dac = subprocess.Popen([NETNS, "run", FIXTURE, "b", "/usr/bin/python3",
                            os.path.join(here, "..", "common", "fake_dac.py"), "--host", b_address, "--port", "80",
                            "--control-host", b_address, "--hold", "1"],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    announce = subprocess.Popen([NETNS, "run", FIXTURE, "b", "avahi-publish", "-s",
                                 "--subtype=_velmora_korva._sub._http._tcp", "KORVA lifecycle", "_http._tcp", "80"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # A web service of the link that is no DAC.
    plain = subprocess.Popen([NETNS, "run", FIXTURE, "b", "avahi-publish", "-s", "Plain web", "_http._tcp", "8080"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    player = Player(os.path.join(here, "..", "VXAL", "VXAL_IPC", "standin_player_a.py"))
    probe = None
    try:
        first = dac.stdout.readline().split()
        if not check(len(first) == 4 and first[0] == "PORT", "paired: fake DAC %r" % first):
            return
        check(player.wait_for(lambda l: l == "ready", 15) != [], "paired: player ready")
        probe = Probe(copy, folder, sim)
        a, log = probe.cmd("init")
        if not check(a == "init=1", "paired: init %r; log:\n%s" % (a, "\n".join(log))):
            return
        check(not logged(log, "ZeroConf"), "paired: the DAC browse started: %r" % log)

        # One source, the zone's, named by the prefix.
        rc, body = curl_b(address, "/commands/get_device_status")
        try:
            sources = json.loads(body)["value"]["sessions"]["sources"]
        except (ValueError, KeyError, TypeError):
            sources = None
        check(isinstance(sources, list) and [s.get("name") for s in sources] == ["Living"],
              "paired: the sources %r (curl rc %d: %r)" % (sources, rc, body[:300]))
        if sources:
            stream = (sources[0].get("streams") or [{}])[0]
            check(stream.get("map") == list(range(8)) and stream.get("codec") == "L24" and
                  stream.get("auto_unicast_mode") is True, "paired: Living 0-7, L24, auto-unicast: %r" % sources[0])
        found = False
        end = time.monotonic() + 30
        while not found and time.monotonic() < end:
            out = in_b("avahi-browse", "-rpt", "_ravenna_session._sub._rtsp._tcp").stdout
            found = any(l.startswith("=") and l.split(";")[3] == "Living" for l in out.splitlines())
            if not found:
                time.sleep(0.3)
        check(found, "paired: Living browsed from b as a RAVENNA session")

        # The DAC, found by the "_velmora_korva" browse, gets my client; the player hears 16
        # and its own requests are answered (1: the selection).
        check(player.requests(16, 45) != [], "paired: player request 16 after pairing")
        selection = player.send(1)
        check(selection is not None and selection[0] == 0, "paired: request 1 answered %r" % (selection,))
        # The browse asks for the DACs' sub-type: neither the device's own web service nor
        # the plain one is listed beside the DAC (18: the name at an index).
        name68 = (b"KORVA lifecycle" + bytes(68 - 15)).hex()
        check(player.send(18, "0000") == (0, name68), "paired: the DAC at index 0")
        check(player.send(18, "0100") == (-1, "-"), "paired: nothing at index 1")

        # Started again on the same object: the DAC list and the selection were kept.
        a, _ = probe.cmd("destroy")
        check(a == "destroyed", "paired: destroy %r" % a)
        a, log = probe.cmd("init")
        check(a == "init=1", "paired: second init %r; log:\n%s" % (a, "\n".join(log)))
        again = player.send(1)
        check(again == selection, "paired: the selection after the second init %r, before %r" % (again, selection))
        a, _ = probe.cmd("destroy")
        check(probe.quit() == 0, "paired: probe exit")
    finally:
        if probe is not None:
            probe.kill()
        stop_by_pid(announce)
        stop_by_pid(plain)
        stop_by_pid(dac)
        player.stop()


def main():
    probe, sim_path = sys.argv[1], sys.argv[2]
    if not NETNS or not FIXTURE:
        raise SystemExit("run through the netns harness (TOVREN_NETNS, TOVREN_FIXTURE)")
    if os.environ.get("TOVREN_PRIVATE_TMP") != "1":
        raise SystemExit("run under private_tmp.sh: the daemon's FIFOs have fixed names")
    interface = harness("ifname", FIXTURE, "a").stdout.strip()
    address = harness("addr", FIXTURE, "a").stdout.strip()
    b_address = harness("addr", FIXTURE, "b").stdout.strip()
    here = os.path.dirname(os.path.abspath(__file__))
    work = tempfile.mkdtemp(prefix="lifecycle-")
    sim = Simulator(sim_path, work)
    try:
        only = sys.argv[3:] or ["main", "paired", "cycles", "web", "failures"]
        if "main" in only:
            outside_paired(probe, sim, work, interface, address)
        if "paired" in only:
            paired(probe, sim, work, interface, address, b_address, here)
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
