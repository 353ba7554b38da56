#!/usr/bin/python3
"""A controller PATCHing a receiver (transport file, activate_immediate) back to back across
`scripts/run stop`/`start` and driver returns (the simulated driver killed and started again):
after each, config.json keeps "NMOS" (on, its port, registry mode 0), the node answers on its
port and the receiver keeps its id. Started with TOVREN_RUN_NMOS=on; later starts leave the
node's setting to the saved file (TOVREN_RUN_NMOS=registry). Argument: the rounds (default 3).
"""
import json, os, signal, subprocess, sys, threading, time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 3
sys.path.insert(0, HERE)
import story_support  # noqa: E402
RUN = os.path.join(REPO, "scripts", "run")
ENV = dict(os.environ)
STATE = ENV["TOVREN_RUN_STATE"]
failures = []

def run_env():
    with open(os.path.join(STATE, "run.env")) as f:
        return dict(l.rstrip("\n").split("=", 1) for l in f if "=" in l)

def curl(method, url, body=None, t=5):
    # As curl makes it, by the story's agent at the far end.
    a = story_support.peer_http(RUN, method, url, body=body, timeout=t, env=ENV,
                                headers=["Content-Type: application/json"] if body is not None else [])
    return a["status"], a["body"]

def saved_nmos():
    with open(os.path.join(STATE, "config.json")) as f:
        return json.load(f).get("NMOS")

def check(what, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + what + ("" if ok else ": " + detail), flush=True)
    if not ok: failures.append(what)

def node_on(env):
    code, text = curl("GET", "http://%s:%s/x-nmos/node/v1.2/self" % (env["ADDR"], env["NMOS_PORT"]))
    return code == 200

def wait(pred, secs=120):
    end = time.time() + secs
    while time.time() < end:
        try:
            if pred(): return True
        except Exception:
            pass
        time.sleep(0.5)
    return False

def receivers(env):
    code, text = curl("GET", "http://%s:%s/x-nmos/node/v1.2/receivers/" % (env["ADDR"], env["NMOS_PORT"]))
    return [r["id"] for r in json.loads(text)] if code == 200 else []

SDP = ("v=0\r\no=- 1 1 IN IP4 192.0.2.10\r\ns=far\r\nc=IN IP4 239.69.7.7/32\r\nt=0 0\r\n"
       "m=audio 5004 RTP/AVP 98\r\na=rtpmap:98 L24/48000/2\r\n")

def patcher(env, rid, stop, counts):
    url = "http://%s:%s/x-nmos/connection/v1.0/single/receivers/%s/staged" % (env["ADDR"], env["NMOS_PORT"], rid)
    i = 0
    while not stop.is_set():
        i += 1
        body = json.dumps({"sender_id": None, "master_enable": True, "activation": {"mode": "activate_immediate"},
                           "transport_file": {"type": "application/sdp", "data": SDP.replace("s=far", "s=far%d" % (i % 7))}})
        code, _ = curl("PATCH", url, body, 3)
        counts[code] = counts.get(code, 0) + 1

def expect_saved(what):
    n = saved_nmos()
    check(what + ": config.json keeps NMOS on, port 1937, registry mode 0",
          bool(n) and n.get("api", {}).get("enable") is True and n.get("api", {}).get("port") == 1937
          and n.get("configuration", {}).get("mode") == 0, json.dumps(n))

def driver_return(env):
    sim_pid = int(env["SIM_PID"])
    with open(os.path.join(STATE, "sim.log"), errors="replace") as f:
        port = [l.split("driver-sim port=")[1].split()[0] for l in f if "driver-sim port=" in l][-1]
    os.kill(sim_pid, signal.SIGKILL)
    time.sleep(2)
    dpid = int(open(os.path.join(STATE, "daemon.pid")).read().strip())
    pid_path = os.path.join(STATE, "sim.pid")
    if os.path.exists(pid_path): os.unlink(pid_path)
    sim_bin = os.path.join(env["BUILD"], "tests", "daemon", "tovren-driver-sim")
    with open(os.path.join(STATE, "sim.log"), "a") as out:
        subprocess.Popen(["setsid", "nsenter", "-t", str(dpid), "-n", "-m", "-u", "--wd=" + STATE, "--", "sh", "-c",
                          'echo $$ > "$0"; exec "$@"', pid_path, sim_bin, "--control", os.path.join(STATE, "driver.sock"),
                          "--port", port], stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    wait(lambda: os.path.exists(pid_path) and open(pid_path).read().strip(), 30)
    sim = open(pid_path).read().strip()
    path = os.path.join(STATE, "run.env")
    env["SIM_PID"] = sim
    with open(path + ".tmp", "w") as f:
        f.writelines("%s=%s\n" % kv for kv in env.items())
    os.replace(path + ".tmp", path)

env = run_env()
# one sink for the receiver
curl("POST", "http://%s:%s/API/configure_device" % (env["ADDR"], env["PORT"]),
     json.dumps({"path": "$.sessions.sinks[?(@.id==0)][0]", "value": {"name": "story sink", "source": "", "map": [0, 1]}}))
check("a receiver", wait(lambda: len(receivers(env)) > 0, 30))
rid = receivers(env)[0]
expect_saved("start")
for rnd in range(ROUNDS):
    for kind in ("stop", "return"):
        env = run_env()
        stop, counts = threading.Event(), {}
        t = threading.Thread(target=patcher, args=(env, rid, stop, counts)); t.start()
        time.sleep(1.5)
        if kind == "stop":
            subprocess.run([RUN, "stop"], env=ENV, capture_output=True, timeout=300)
            stop.set(); t.join()
            expect_saved("round %d stop (PATCH answers %s)" % (rnd, counts))
            e2 = dict(ENV); e2["TOVREN_RUN_NMOS"] = "registry"
            r = subprocess.run([RUN, "start"], env=e2, capture_output=True, timeout=300)
            check("round %d start" % rnd, r.returncode == 0, r.stderr.decode()[-500:])
            env = run_env()
        else:
            driver_return(env)
            time.sleep(1.0)
            stop.set(); t.join()
            expect_saved("round %d driver return (PATCH answers %s)" % (rnd, counts))
        check("round %d %s: the node answers on its port" % (rnd, kind), wait(lambda: node_on(run_env()), 60))
        check("round %d %s: the receiver keeps its id" % (rnd, kind), wait(lambda: rid in receivers(run_env()), 60))
        expect_saved("round %d %s, after" % (rnd, kind))
print("FAILURES: %d" % len(failures))
sys.exit(1 if failures else 0)
