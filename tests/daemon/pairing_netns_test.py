#!/usr/bin/python3
"""Pairing with the DAC, in host a of a pair: the daemon (lifecycle_probe, started by init
in paired mode) with the host name ZUDURUVAROD-123456 (its own UTS namespace), a private
/tmp for the player FIFOs, the simulated driver program and stand-in player A. Host b holds
fake DACs on port 80 announced with avahi-publish as "_velmora_korva" HTTP services, and
sends an RTSP DESCRIBE from a raw socket.

usage: pairing_netns_test.py <lifecycle_probe> <tovren-driver-sim> <fake_dac.py> <standin_player_a.py>
env: TOVREN_NETNS, TOVREN_FIXTURE (the harness); run in host a under private_tmp.sh and
unshare -u with the host name set."""
import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lifecycle_netns_test import (FIXTURE, NETNS, Probe, Simulator, harness, install_probe,  # noqa: E402
                                  is_subsequence, write_startup)

failures = []
PORT = 39382
SOURCE = "ZoneA"
# pidof looks at every process of the machine: a name of this run's own, so that a test
# running beside this one (or another run of it) is never taken for the watched process.
WATCHED = "pairnet%d" % os.getpid()
WAIT = 30  # bound of each wait for an event; a fault fails here, it never hangs


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)
    return cond


def eventually(fn, wait=WAIT, step=0.1):
    end = time.monotonic() + wait
    while True:
        got = fn()
        if got or time.monotonic() > end:
            return got
        time.sleep(step)


class LineProcess:
    """A child whose standard output lines are queued (its standard input stays open)."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def line(self, wait=WAIT):
        try:
            return self.lines.get(timeout=wait)
        except queue.Empty:
            return None

    def write(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def stop(self):
        """Ended by its own pid: standard input closed, then SIGTERM, then SIGKILL."""
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.send_signal(signal.SIGTERM)
                try:
                    self.proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()


class Player(LineProcess):
    """Stand-in player A (id 1, the daemon's peer 2)."""

    def __init__(self, script):
        super().__init__(["/usr/bin/python3", script, "1", "2"])
        self.requests = []  # (msg, payload hex)
        self.answers = queue.Queue()
        first = self.line()
        if first != "ready":
            raise SystemExit("stand-in player A did not start: %r" % first)
        threading.Thread(target=self._sort, daemon=True).start()

    def _sort(self):
        while True:
            line = self.lines.get()
            if line is None:
                return
            if line.startswith("request "):
                f = dict(kv.split("=", 1) for kv in line.split()[1:])
                self.requests.append((int(f["msg"]), f["payload"]))
            elif line.startswith("answer "):
                self.answers.put(line)

    def send(self, msg, payload_hex="-"):
        """(result, payload hex) of a request to the daemon; None without an answer."""
        self.write("send %d %s" % (msg, payload_hex))
        try:
            line = self.answers.get(timeout=WAIT)
        except queue.Empty:
            return None
        if line == "answer none":
            return None
        f = dict(kv.split("=", 1) for kv in line.split()[1:])
        return int(f["result"]), f["payload"]

    def seen(self, msg):
        return [p for m, p in list(self.requests) if m == msg]


class DAC:
    """A fake DAC on port 80 of host b, controlled from here over b's address."""

    def __init__(self, script, address):
        self.process = LineProcess([NETNS, "run", FIXTURE, "b", "/usr/bin/python3", script, "--host", address,
                                    "--port", "80", "--control-host", address, "--hold", "1"])
        first = self.process.line() or ""
        if not first.startswith("PORT 80 CONTROL "):
            raise SystemExit("fake DAC did not start: %r" % first)
        self.control = socket.create_connection((address, int(first.split()[3])), timeout=30)
        self.reader = self.control.makefile("r")

    def ask(self, obj):
        self.control.sendall(json.dumps(obj).encode() + b"\n")
        return json.loads(self.reader.readline())

    def messages(self):
        return [json.dumps(r["message"], separators=(",", ":")) for r in self.ask({"op": "recorded"})["recorded"]]

    def count(self, needle):
        return sum(m.count(needle) for m in self.messages())

    def stop(self):
        self.control.close()
        self.process.stop()


def logo_trail(dac):
    """The last messages that set or learn the DAC's logo: what a logo check failure shows."""
    keep = ('"logo_type"', '"update"', "/meta/handshake")
    return [m for m in dac.messages() if any(k in m for k in keep)][-10:]


def publish(name):
    """avahi-publish of a "_velmora_korva" HTTP service in host b; ended by its pid."""
    p = LineProcess([NETNS, "run", FIXTURE, "b", "avahi-publish", "-s",
                     "--subtype=_velmora_korva._sub._http._tcp", name, "_http._tcp", "80"])
    return p


def listed_in_a(name):
    """Whether host a's avahi lists name as an "_http._tcp" service (this test runs in host a)."""
    out = subprocess.run(["avahi-browse", "-pt", "_http._tcp"], capture_output=True, text=True,
                         timeout=WAIT).stdout
    return any(line.startswith("+") and line.split(";")[3].replace("\\032", " ") == name
               for line in out.splitlines())


DESCRIBE_CLIENT = r"""
import socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=20)
s.sendall(("DESCRIBE rtsp://%s:%s/by-name/%s RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n"
           "Unicast_client_port: 5004\r\n\r\n" % (sys.argv[1], sys.argv[2], sys.argv[3])).encode())
# The source may push an ANNOUNCE first: the answer is the first status line.
f = s.makefile("rb")
for line in f:
    if line.startswith(b"RTSP/1.0 "):
        print(line.decode().strip(), flush=True)
        break
sys.stdin.readline()
s.close()
"""


def index_hex(i):
    return (i.to_bytes(2, "little") + bytes(6)).hex()


def paired(probe_bin, sim, work, interface, a_address, b_address, dac_script, player_script):
    folder, copy = install_probe(probe_bin, work, "paired/bin")
    write_startup(folder, config_pathname="", interface_name=interface, web_app_port=PORT, enable_ipc=1,
                  source_name_prefix=SOURCE, watchdog_process_name=WATCHED)
    dac = DAC(dac_script, b_address)
    dac.ask({"op": "set", "echo": False})  # so every pass's logo 2 goes out
    player = Player(player_script)
    announced = [publish("KORVA 123456")]
    probe = Probe(copy, folder, sim)
    watched = None
    describe = None
    try:
        a, log = probe.cmd("init")
        if not check(a == "init=1", "paired: init %r; log:\n%s" % (a, "\n".join(log))):
            return

        # The paired DAC: a client, the player told, heartbeats once a second.
        check(eventually(lambda: player.seen(16)), "paired: the player hears request 16")
        check(player.seen(16)[:1] == [index_hex(0)], "paired: request 16 carries index 0: %r" % player.seen(16))
        check(eventually(lambda: dac.count('"heartbeat":2}') == 1), "paired: heartbeats 0, 1, 2")
        msgs = dac.messages()
        # The mirror's two clients (requests, long poll) each handshake and subscribe.
        channels = [json.loads(m).get("channel") for m in msgs]
        check(is_subsequence([{"/meta/handshake"}, {"/meta/subscribe"}, {"/meta/subscribe"},
                              {"/service/ravenna/commands"}], channels),
              "paired: handshake, subscriptions, update: %r" % channels[:8])
        check(any('"heartbeat_check":true' in m for m in msgs), "paired: heartbeat check on")

        # The watched process does not run: logo 2 every pass; once it runs, logo 4 once.
        # The client skips a logo the DAC already shows, and a client made anew (the paired
        # DAC resolved again, a reconnection) learns the DAC's logo from its start: the DAC
        # shows another logo before each pass that must send logo 2 again.
        for n in range(3):
            twos = dac.count('"logo_type":2}')
            dac.ask({"op": "push", "path": "$._user_interface.ZUDURUvarod", "value": {"logo_type": 7}})
            if not check(eventually(lambda: dac.count('"logo_type":2}') > twos),
                         "paired: logo 2 again (%d); logo trail %r" % (n, logo_trail(dac))):
                break
        shutil.copy2("/bin/sleep", os.path.join(work, WATCHED))
        watched = subprocess.Popen([os.path.join(work, WATCHED), "120"])
        check(eventually(lambda: dac.count('"logo_type":4}') == 1), "paired: logo 4 once the process runs")
        twos = dac.count('"logo_type":2}')
        time.sleep(2.5)  # two more passes: no second logo 4, no more logo 2
        check(dac.count('"logo_type":4}') == 1 and dac.count('"logo_type":2}') == twos,
              "paired: logo 4 only once while the process runs; logo trail %r" % logo_trail(dac))
        # It keeps running: from here the watchdog sends no logo, the player's are the only ones.

        # A DAC without the serial is listed, and replaces nothing.
        announced.append(publish("KORVA 777"))
        check(eventually(lambda: player.seen(16)[1:]), "paired: the second DAC is told (request 16)")
        check(player.seen(16)[1:2] == [index_hex(1)], "paired: with its index: %r" % player.seen(16))
        check(player.send(1) == (0, index_hex(0)), "paired: the selection stays on the paired DAC")

        # The player selects the other one; the paired DAC announced anew takes it back.
        player.send(0, index_hex(1)[:4])  # answered once the new client started (or late)
        check(eventually(lambda: player.send(1) == (0, index_hex(1))), "paired: the player selected index 1")
        sixteen = len(player.seen(16))
        # The client sends a logo only when it differs from the last one the DAC reported:
        # the client made below starts from one that none of the player's requests asks for.
        dac.ask({"op": "push", "path": "$._user_interface.ZUDURUvarod", "value": {"logo_type": 7}})
        announced[0].proc.terminate()
        announced[0].proc.wait(timeout=WAIT)
        # Gone from host a's avahi first: announced again while still cached, it is no news.
        check(eventually(lambda: not listed_in_a("KORVA 123456")), "paired: the paired DAC withdrawn")
        announced[0] = publish("KORVA 123456")
        check(eventually(lambda: player.seen(16)[sixteen:]), "paired: announced anew, request 16")
        check(player.seen(16)[sixteen:sixteen + 1] == [index_hex(0)], "paired: 16 with index 0: %r" % player.seen(16))
        check(player.send(1) == (0, index_hex(0)), "paired: the paired DAC replaced the selection")

        # The player's requests, with the DAC's echoes.
        name68 = ("KORVA 123456".encode() + bytes(68 - 12)).hex()
        dac.ask({"op": "set", "echo": True})
        dac.ask({"op": "clear"})
        for msg, payload, want in [
            (18, "0500", (-1, "-")),
            (18, "0000", (0, name68)),
            (48, "-", (0, "-")),
            (49, "-", (0, "-")),
            (50, "-", (0, "-")),
            (99, "-", (-1, "-")),
        ]:
            check(player.send(msg, payload) == want, "paired: request %d %s answers %r" % (msg, payload, want))
        for logo in (3, 4, 0):
            check(eventually(lambda: dac.count('"logo_type":%d}' % logo) >= 1), "paired: logo %d reached" % logo)
        check(player.send(32) == (0, "-"), "paired: request 32")
        check(eventually(lambda: dac.count('"source":"%s"' % SOURCE) == 1), "paired: the DAC gets the sink")

        # The RTSP client of the zone source joins the volume fan-out; the driver gets the
        # selected mute, then the gain; the DAC's knob reaches the driver.
        before = len(sim.call_ids())
        describe = LineProcess([NETNS, "run", FIXTURE, "b", "/usr/bin/python3", "-c", DESCRIBE_CLIENT,
                                a_address, str(PORT), SOURCE])
        status = describe.line() or ""
        check(status.startswith("RTSP/1.0 200"), "volume: DESCRIBE answered %r" % status)
        ids = lambda: sim.call_ids()[before:]  # noqa: E731
        check(eventually(lambda: 24 in ids() and 23 in ids()[ids().index(24):]), "volume: 24 then 23: %r" % ids())
        before = len(sim.call_ids())
        dac.ask({"op": "push", "path": "$._modules[?(@.id==6)][0]", "value": {"attenuation": -150}})
        check(eventually(lambda: 23 in sim.call_ids()[before:]), "volume: the knob reaches the driver")
        time.sleep(1)  # my DAC client hears the same push: nothing of it may reach the driver
        check(sim.call_ids()[before:].count(23) == 1, "volume: one request per push %r" % sim.call_ids()[before:])
        calls = sim.ask({"cmd": "calls"})["calls"][before:]
        volume = [c for c in calls if c["id"] == 23]
        check(volume and volume[0].get("data") == (-15).to_bytes(4, "little", signed=True).hex(),
              "volume: gain -15 dB: %r" % volume)

        # The DAC stalls beyond the request time-out: 17; the next pass reconnects: 16.
        sixteen = len(player.seen(16))
        dac.ask({"op": "fault", "kind": "stall", "seconds": 20, "count": 1,
                 "channel": "/service/ravenna/settings"})
        check(eventually(lambda: player.seen(17), wait=40), "stall: the player hears request 17")
        check(player.seen(17)[:1] == [index_hex(0)], "stall: 17 with index 0")
        check(eventually(lambda: len(player.seen(16)) > sixteen, wait=40), "stall: reconnected, request 16")
        check(player.seen(16)[sixteen:sixteen + 1] == [index_hex(0)], "stall: 16 with the same index")

        a, _ = probe.cmd("destroy")
        check(a == "destroyed", "paired: destroy")
    finally:
        if describe:
            describe.stop()
        if watched:
            watched.kill()
            watched.wait()
        for p in announced:
            p.stop()
        rc = probe.quit()
        check(rc == 0, "paired: the daemon ended with status %r (a sanitizer report ends it otherwise)" % rc)
        player.stop()
        dac.stop()


def unprefixed(probe_bin, sim, work, interface, b_address, dac_script, player_script):
    """No source_name_prefix: the zone source is named by the host, and that name is the
    prefix of this start (the DAC's sink); a later start follows a renamed host."""
    folder, copy = install_probe(probe_bin, work, "unprefixed/bin")
    write_startup(folder, config_pathname="", interface_name=interface, web_app_port=PORT, enable_ipc=1)
    dac = DAC(dac_script, b_address)
    player = Player(player_script)
    announced = publish("KORVA 123456")
    probe = Probe(copy, folder, sim)
    host = socket.gethostname()
    try:
        for name in ("ZUDURUVAROD-123456", "ZUDURUVAROD-654321"):
            subprocess.run(["hostname", name], check=True)
            own = name.lower()
            a, log = probe.cmd("init")
            if not check(a == "init=1", "no prefix: init %r; log:\n%s" % (a, "\n".join(log))):
                return
            check(eventually(lambda: player.seen(16)), "no prefix, %s: the DAC's client made" % name)
            check(eventually(lambda: player.send(32) == (0, "-")), "no prefix, %s: request 32" % name)
            check(eventually(lambda: dac.count('"source":"%s"' % own) >= 1),
                  "no prefix, %s: the DAC's sink plays the zone source %s: %r"
                  % (name, own, [m for m in dac.messages() if '"source"' in m][-3:]))
            a, _ = probe.cmd("destroy")
            check(a == "destroyed", "no prefix: destroy")
    finally:
        subprocess.run(["hostname", host], check=False)
        announced.stop()
        rc = probe.quit()
        check(rc == 0, "no prefix: the daemon ended with status %r" % rc)
        player.stop()
        dac.stop()


def outside_paired(probe_bin, sim, work, interface):
    """Outside paired mode the device's own "_http._tcp" publication resolves, under a name of
    the family's devices (other services, a printer's, switch nothing): 13 and 14."""
    folder, copy = install_probe(probe_bin, work, "main/bin")
    write_startup(folder, config_pathname=os.path.join(work, "device.json"), interface_name=interface,
                  web_app_port=PORT, device_name="Zefran_pairing-%d" % os.getpid())
    before = len(sim.call_ids())
    probe = Probe(copy, folder, sim)
    try:
        a, log = probe.cmd("init")
        if not check(a == "init=1", "outside: init %r; log:\n%s" % (a, "\n".join(log))):
            return
        ids = lambda: sim.call_ids()[before:]  # noqa: E731
        check(eventually(lambda: 13 in ids() and 14 in ids()[ids().index(13):]), "outside: 13 then 14: %r" % ids())
        probe.cmd("destroy")
    finally:
        rc = probe.quit()
        check(rc == 0, "outside: the daemon ended with status %r" % rc)


def main():
    probe_bin, sim_path, dac_script, player_script = sys.argv[1:5]
    if not NETNS or not FIXTURE:
        raise SystemExit("run through the netns harness (TOVREN_NETNS, TOVREN_FIXTURE)")
    if os.environ.get("TOVREN_PRIVATE_TMP") != "1":
        raise SystemExit("run under private_tmp.sh: the daemon's FIFOs have fixed names")
    if socket.gethostname() != "ZUDURUVAROD-123456":
        raise SystemExit("run under unshare -u with the host name ZUDURUVAROD-123456")
    interface = harness("ifname", FIXTURE, "a").stdout.strip()
    a_address = harness("addr", FIXTURE, "a").stdout.strip()
    b_address = harness("addr", FIXTURE, "b").stdout.strip()
    work = tempfile.mkdtemp(prefix="pairing-")
    os.chmod(work, 0o755)
    sim = Simulator(sim_path, work)
    try:
        only = sys.argv[5:] or ["paired", "unprefixed", "outside"]
        if "paired" in only:
            paired(probe_bin, sim, work, interface, a_address, b_address, dac_script, player_script)
        if "unprefixed" in only:
            unprefixed(probe_bin, sim, work, interface, b_address, dac_script, player_script)
        if "outside" in only:
            outside_paired(probe_bin, sim, work, interface)
    finally:
        sim.close()
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d failure(s)" % len(failures))
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
