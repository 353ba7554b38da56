#!/usr/bin/python3
"""How long a user waits for the device: its start, and its return to audio after the driver
came back. Root; runs `scripts/run start` and `stop` itself (the other TOVREN_RUN_* settings
from the environment or scripts/run's defaults; TOVREN_RUN_PEER=ns keeps the host untouched).

    start_recovery_bench.py [--runs 3] [--sources 64] [--sinks 64]

  1. a configuration of --sources sources and --sinks sinks is made and saved, the NMOS node
     off;
  2. start, --runs times: `scripts/run stop` and `start`; from the daemon's exec (its process
     start time) to ready: the ready log line ("ALSA_daemon::init() succeeded"), a status read
     answered 200, and every saved source's stream in the driver (polled every 20 ms);
  3. return, --runs times: the simulated driver killed, started again on its port 2 s later
     (PTP locked at once); from the new driver's exec to every source's stream back in it;
  4. stalled return, --runs times: the same with the run's avahi-daemon stopped (SIGSTOP)
     before the kill and continued 4 s after the new driver started (the new start waits on
     it meanwhile); from avahi's continue to every source's stream back and a status read
     answered 200 (the time the fault story's "stalled return" step once held to 2 s).
Prints each run, then start_median_s, start_worst_s, return_median_s, return_worst_s,
stalled_return_median_s, stalled_return_worst_s.
"""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import time

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tests", "daemon", "e2e"))
import story_support  # noqa: E402

RUN = os.path.join(REPO, "scripts", "run")
LIMIT = 120  # bound of each wait, s
STEP = 0.02
HZ = os.sysconf("SC_CLK_TCK")


def state_folder():
    return os.environ.get("TOVREN_RUN_STATE") or os.path.join(
        REPO, "run-state", os.environ.get("TOVREN_RUN_NAME", "tovrenrun"))


def run_env(state):
    with open(os.path.join(state, "run.env"), encoding="utf-8") as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)


def uptime():
    with open("/proc/uptime") as f:
        return float(f.read().split()[0])


def started_at(pid):
    """The process's exec, in seconds since boot (clock-tick resolution)."""
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[19]) / HZ


def wait(predicate, what):
    end = time.monotonic() + LIMIT
    while not predicate():
        if time.monotonic() > end:
            sys.exit("start_recovery_bench: no %s within %d s" % (what, LIMIT))
        time.sleep(STEP)


class Device:
    def __init__(self, state):
        self.state = state
        self.control = os.path.join(state, "driver.sock")

    def refresh(self, pid):
        self.pid = pid
        self.addr = os.environ.get("TOVREN_RUN_NET", "198.19.42") + ".1"
        self.port = os.environ.get("TOVREN_RUN_PORT", "9090")

    def web(self, method, path, body=None, seconds=10):
        """(status, parsed body) of one request made inside the daemon's namespace."""
        argv = ["nsenter", "-t", str(self.pid), "-n", "curl", "-s", "-m", str(seconds), "-w", "\n%{http_code}",
                "-X", method, "http://%s:%s%s" % (self.addr, self.port, path)]
        if body is not None:
            argv += ["-H", "Content-Type: application/json", "--data-binary", json.dumps(body)]
        out = subprocess.run(argv, capture_output=True, text=True).stdout
        text, _, code = out.rpartition("\n")
        try:
            return int(code or 0), json.loads(text)
        except ValueError:
            return int(code or 0), None

    def source_streams(self):
        try:
            streams = story_support.driver(self.control, {"cmd": "streams"}).get("streams", [])
        except (OSError, ValueError):
            return 0
        return sum(1 for s in streams if s.get("is_source"))

    def ready_logged(self):
        with open(os.path.join(self.state, "daemon.log"), encoding="utf-8", errors="replace") as f:
            return "ALSA_daemon::init() succeeded" in f.read()


def configure(dev, sources, sinks):
    code, _ = dev.web("POST", "/API/configure_device", {"path": "$.NMOS.api.enable", "value": False})
    for i in range(sources):
        code, answer = dev.web("POST", "/API/configure_device", {
            "path": "$.sessions.sources[?(@.id==0)][0]",
            "value": {"name": "bench source %d" % i, "io": "Audio Device", "map": [i % 8]}})
        if code != 200:
            sys.exit("start_recovery_bench: source %d refused: %r" % (i, answer))
    for i in range(sinks):
        code, answer = dev.web("POST", "/API/configure_device", {
            "path": "$.sessions.sinks[?(@.id==0)][0]",
            "value": {"name": "bench sink %d" % i, "io": "Audio Device", "source": "sap://bench far %d" % i,
                      "map": [i % 8]}})
        if code != 200:
            sys.exit("start_recovery_bench: sink %d refused: %r" % (i, answer))
    dev.web("POST", "/API/send_command", {"command": "save"})


def start_once(dev, sources):
    subprocess.run([RUN, "stop"], capture_output=True, timeout=300)
    pid_file = os.path.join(dev.state, "daemon.pid")
    proc = subprocess.Popen([RUN, "start"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait(lambda: os.path.exists(pid_file) and open(pid_file).read().strip(), "daemon pid")
        pid = int(open(pid_file).read().strip())
        dev.refresh(pid)
        begun = started_at(pid)
        wait(dev.ready_logged, "ready line")
        wait(lambda: dev.web("GET", "/API/get_device_status", {"path": "$.identity"}, 2)[0] == 200, "status read")
        wait(lambda: dev.source_streams() >= sources, "source streams")
        took = uptime() - begun
    finally:
        proc.wait(timeout=300)
    return took


def return_once(dev, sources, stall_avahi=False):
    env = run_env(dev.state)
    avahi = int(env["AVAHI_PID"]) if stall_avahi else 0
    if avahi:
        os.kill(avahi, signal.SIGSTOP)
    try:
        return _return(dev, sources, env, avahi)
    finally:
        if avahi:
            os.kill(avahi, signal.SIGCONT)


def _return(dev, sources, env, avahi):
    sim_pid = int(env["SIM_PID"])
    with open(os.path.join(dev.state, "sim.log"), encoding="utf-8", errors="replace") as f:
        port = [l.split("driver-sim port=")[1].split()[0] for l in f if "driver-sim port=" in l][-1]
    os.kill(sim_pid, signal.SIGKILL)
    wait(lambda: not os.path.exists("/proc/%d" % sim_pid) or open("/proc/%d/stat" % sim_pid).read().split()[2] == "Z",
         "driver gone")
    time.sleep(2)  # the driver stays away this long: the case measured
    sim_bin = os.path.join(env["BUILD"], "tests", "daemon", "tovren-driver-sim")
    pid_path = os.path.join(dev.state, "sim.pid")
    os.unlink(pid_path) if os.path.exists(pid_path) else None
    with open(os.path.join(dev.state, "sim.log"), "a") as out:
        subprocess.Popen(["setsid", "nsenter", "-t", str(dev.pid), "-n", "-m", "-u", "--wd=" + dev.state, "--", "sh",
                          "-c", 'echo $$ > "$0"; exec "$@"', pid_path, sim_bin, "--control", dev.control, "--port",
                          port], stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    wait(lambda: os.path.exists(pid_path) and open(pid_path).read().strip(), "driver pid")
    sim = int(open(pid_path).read().strip())
    begun = started_at(sim)
    wait(lambda: os.path.exists(dev.control) and dev.source_streams() >= 0 and _ptp(dev), "driver control")
    if avahi:
        time.sleep(4)  # the new start waits on the stopped avahi meanwhile
        os.kill(avahi, signal.SIGCONT)
        begun = uptime()
        wait(lambda: dev.web("GET", "/API/get_device_status", {"path": "$.identity"}, 2)[0] == 200, "status read")
    wait(lambda: dev.source_streams() >= sources, "source streams back")
    took = uptime() - begun
    # run.env names the new driver for `scripts/run stop`.
    path = os.path.join(dev.state, "run.env")
    env["SIM_PID"] = str(sim)
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.writelines("%s=%s\n" % kv for kv in env.items())
    os.replace(path + ".tmp", path)
    return took


def _ptp(dev):
    try:
        story_support.driver(dev.control, {"cmd": "set_ptp_status", "state": 2, "gmid": 0x010000FEFF000002,
                                           "jitter": 0})
        return True
    except (OSError, ValueError):
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--sources", type=int, default=64)
    parser.add_argument("--sinks", type=int, default=64)
    args = parser.parse_args()
    state = state_folder()
    dev = Device(state)
    subprocess.run([RUN, "stop"], capture_output=True, timeout=300)
    for f in ("config.json", "config.json.bak"):
        if os.path.exists(os.path.join(state, f)):
            os.unlink(os.path.join(state, f))
    subprocess.run([RUN, "start"], check=True, capture_output=True, timeout=900)
    dev.refresh(int(run_env(state)["DAEMON_PID"]))
    configure(dev, args.sources, args.sinks)
    starts, returns, stalled = [], [], []
    try:
        for i in range(args.runs):
            starts.append(start_once(dev, args.sources))
            print("start %d: %.3f s" % (i + 1, starts[-1]), flush=True)
        for i in range(args.runs):
            returns.append(return_once(dev, args.sources))
            print("return %d: %.3f s" % (i + 1, returns[-1]), flush=True)
        for i in range(args.runs):
            stalled.append(return_once(dev, args.sources, stall_avahi=True))
            print("stalled return %d: %.3f s" % (i + 1, stalled[-1]), flush=True)
    finally:
        subprocess.run([RUN, "stop"], capture_output=True, timeout=300)
    print("start_median_s=%.3f start_worst_s=%.3f" % (statistics.median(starts), max(starts)))
    print("return_median_s=%.3f return_worst_s=%.3f" % (statistics.median(returns), max(returns)))
    print("stalled_return_median_s=%.3f stalled_return_worst_s=%.3f" % (statistics.median(stalled), max(stalled)))


if __name__ == "__main__":
    main()
