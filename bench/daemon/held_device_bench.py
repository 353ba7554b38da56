#!/usr/bin/python3
"""Status reads on a one-core daemon while a stream set-up waits for the driver with the
device mutex held, and something else that takes the mutex arrives meanwhile.

  held_device_bench.py BUILD MODE [RUNS]
    BUILD  a build folder with tovren-daemon and tovren-driver-sim (scripts/run's)
    MODE   follow: a sink made to follow the daemon's own source over RTSP (its source's
                   reply starts the sink's set-up, which the driver answers late)
           query:  a "sessions_ex" query (REST /API/send_query) 0.3 s into a source's
                   set-up that the driver answers late
  Environment: TOVREN_RUN_NAME, TOVREN_RUN_NET (e.g. 198.18.232), CORE (the daemon's one CPU,
  default 3), DELAY_MS (the driver's late answer, default 1900). Root; each run starts from a
  fresh state and stops the daemon.

A reader at the far end reads the whole status (/commands/get_device_status) every 10 ms;
per run it prints the idle p50 and the slowest read during the set-up. A daemon whose web
loop waits for the device mutex shows the set-up's wait there (about DELAY_MS); one that
does not, about its idle time."""
import json
import os
import shutil
import statistics
import subprocess
import sys
import threading
import time
import urllib.request

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
RUN = os.path.join(REPO, "scripts", "run")
ADD_STREAM_ID = 16  # the driver request that adds a stream
READ_PERIOD_S = 0.01
HTTP_TIMEOUT_S = 30


def reader(base, seconds):
    """Runs at the far end: [start, took] of each status read for seconds."""
    out = []
    end = time.time() + seconds
    while time.time() < end:
        start = time.time()
        try:
            urllib.request.urlopen(base + "/commands/get_device_status", timeout=HTTP_TIMEOUT_S).read()
            out.append([start, time.time() - start])
        except OSError as e:
            out.append([start, time.time() - start, str(e)])
        time.sleep(READ_PERIOD_S)
    print(json.dumps(out))


def one_run(build, mode, net, core, delay_ms, state):
    env = dict(os.environ, TOVREN_RUN_BUILD_DIR=build, TOVREN_RUN_PEER="ns", TOVREN_RUN_NET=net,
               TOVREN_RUN_STATE=state)
    addr = "%s.1" % net
    base = "http://%s:9090" % addr

    def run(*argv, pin=False, timeout=300):
        cmd = (["taskset", "-c", core] if pin else []) + [RUN] + list(argv)
        return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout)

    def rest(method, path, body):
        return run("peer", "curl", "-sS", "--max-time", str(HTTP_TIMEOUT_S), "-X", method, base + path,
                   "-H", "Content-Type: application/json", "-d", json.dumps(body)).stdout

    shutil.rmtree(state, ignore_errors=True)
    started = run("start", pin=True)  # the daemon sees one CPU: one web-loop thread
    if started.returncode != 0:
        raise RuntimeError("start failed: " + started.stderr[-400:])
    try:
        rest("POST", "/API/configure_device", {"path": "$.sessions.sources[?(@.id==0)][0]",
                                               "value": {"name": "held", "io": "Audio Device", "map": [0, 1]}})
        time.sleep(2)
        reading = subprocess.Popen([RUN, "peer", "python3", os.path.abspath(__file__), "--reader", base, "10"],
                                   env=env, stdout=subprocess.PIPE, text=True)
        time.sleep(4)
        run("driver", json.dumps({"cmd": "fault", "id": ADD_STREAM_ID, "delay_ms": delay_ms}))
        began = time.time()
        if mode == "follow":
            rest("POST", "/API/configure_device",
                 {"path": "$.sessions.sinks[?(@.id==0)][0]",
                  "value": {"name": "follower", "map": [0, 1], "source": "rtsp://%s:9090/by-name/held" % addr}})
            window = delay_ms / 1e3 + 2
        else:
            done = {}

            def configure():
                rest("POST", "/API/configure_device", {"path": "$.sessions.sources[?(@.id==0)][0]",
                                                       "value": {"name": "second", "io": "Audio Device",
                                                                 "map": [2, 3]}})
                done["took"] = time.time() - began
            t = threading.Thread(target=configure)
            t.start()
            time.sleep(0.3)
            rest("GET", "/API/send_query", {"query": "sessions_ex"})
            t.join()
            window = done["took"]
        time.sleep(max(0.0, began + window - time.time()))
        run("driver", json.dumps({"cmd": "clear_faults"}))
        reads = json.loads(reading.communicate(timeout=60)[0])
    finally:
        run("stop", timeout=120)
    idle = [r[1] for r in reads if r[0] < began - 0.5 and len(r) == 2]
    during = [r[1] for r in reads if began <= r[0] < began + window and len(r) == 2]
    errors = sum(1 for r in reads if len(r) > 2)
    return statistics.median(idle), max(during), len(during), errors


def main(argv):
    if len(argv) >= 2 and argv[1] == "--reader":
        reader(argv[2], float(argv[3]))
        return 0
    if len(argv) < 3 or argv[2] not in ("follow", "query"):
        print(__doc__, file=sys.stderr)
        return 2
    build, mode = argv[1], argv[2]
    runs = int(argv[3]) if len(argv) > 3 else 2
    name = os.environ.setdefault("TOVREN_RUN_NAME", "heldbench")
    net = os.environ.get("TOVREN_RUN_NET", "198.18.232")
    core = os.environ.get("CORE", "3")
    delay_ms = int(os.environ.get("DELAY_MS", "1900"))
    state = "/tmp/%s-state" % name
    for i in range(runs):
        idle, worst, count, errors = one_run(build, mode, net, core, delay_ms, state)
        print("%s run %d: status idle p50 %.1f ms; slowest during the set-up %.1f ms (%d reads, %d errors)"
              % (mode, i + 1, idle * 1e3, worst * 1e3, count, errors), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
