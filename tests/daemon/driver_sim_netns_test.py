#!/usr/bin/python3
"""The simulator program inside a private network namespace: the link probe talks to it
over NETLINK_USERSOCK while this script drives it through its control socket.

usage: driver_sim_netns_test.py <tovren-driver-sim> <driver_link_probe>"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def main():
    sim_path, probe_path = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="driver-sim-")
    control = os.path.join(work, "control.sock")
    port = os.getpid() | 0x08000000
    sim = subprocess.Popen([sim_path, "--port", str(port), "--control", control],
                           stdout=subprocess.PIPE, text=True)
    probe = None
    try:
        ready = sim.stdout.readline().strip()
        check(ready == "driver-sim port=%d control=%s" % (port, control), "ready line %r" % ready)
        ctl = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        ctl.settimeout(15)
        ctl.connect(control)
        reader = ctl.makefile("r")

        def ask(obj):
            ctl.sendall((json.dumps(obj) if isinstance(obj, dict) else obj).encode() + b"\n")
            return json.loads(reader.readline())

        check(ask({"cmd": "set_ptp_status", "state": 2, "gmid": 0x0102030405060708, "jitter": -9})["ok"],
              "set_ptp_status")
        check(ask({"cmd": "fault", "id": 0, "errCode": -4})["ok"], "fault")
        check(ask("not json") == {"ok": False, "error": "not a JSON object"}, "bad line")
        check(not ask({"cmd": "fault", "id": "x"})["ok"], "fault with a text id")
        check(not ask({"cmd": "set_stream_status", "handle": 1, "status": 16})["ok"], "unknown handle")
        check(ask({"cmd": "inject", "id": 25})["error"] == "no answer", "inject before any daemon")

        env = dict(os.environ, TOVREN_DRIVER="usersock:%d" % port)
        # Netlink is per network namespace: from another (fresh) namespace the port is not
        # there, and the link's hello is refused.
        outside = subprocess.run(["unshare", "-n", "--", probe_path], stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True, env=env, timeout=15)
        check(outside.returncode == 1 and "Communication with the kernel module failed" in outside.stdout,
              "probe in another namespace: %r %r %r" % (outside.returncode, outside.stdout, outside.stderr))
        probe = subprocess.Popen([probe_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        out = []
        for line in probe.stdout:
            out.append(line.strip().lstrip("."))
            if out[-1] == "serving":
                break
        replies = {l.split()[1]: l for l in out if l.startswith("reply ")}
        check(replies.get("0", "").startswith("reply 0 rc=0 err=-4 "), "forced errCode: %r" % replies.get("0"))
        check(replies.get("16", "").startswith("reply 16 rc=0 err=0 size=8 "), "handle: %r" % replies.get("16"))
        handle = int.from_bytes(bytes.fromhex(replies["16"].split("data=")[1]), "little") if "16" in replies else 0
        check(handle > 0xFFFFFFFF, "handle above 2^32: %#x" % handle)
        check(replies.get("32", "").endswith("size=16 data=020000000807060504030201f7ffffff"),
              "PTP status: %r" % replies.get("32"))

        a = ask({"cmd": "inject", "id": 25})
        check(a == {"ok": True, "id": 25, "errCode": 999, "data": ""}, "inject: %r" % a)
        state = ask({"cmd": "state"})
        check(state["interface_name"] == "eth0" and state["hellos"] == 1, "state: %r" % state)
        check(state["daemon_port"] == probe.pid, "daemon port %r, probe pid %d" % (state["daemon_port"], probe.pid))

        probe.stdin.write("stop\n")
        probe.stdin.flush()
        probe.communicate(timeout=15)
        check(probe.returncode == 0, "probe exit %r" % probe.returncode)

        calls = ask({"cmd": "calls"})["calls"]
        ids = [c["id"] for c in calls]
        check(ids == [20, 0, 15, 16, 6, 17, 32, 21], "calls %r" % ids)
        check([c["length"] for c in calls] == [40, 40, 48, 444, 40, 48, 40, 40], "lengths %r" % calls)
        check(all(c["port"] == probe.pid for c in calls), "port ids")
        check(calls[1]["answered"] == -4, "answered %r" % calls[1])
        check(ask({"cmd": "streams"})["streams"] == [], "stream removed")
        check(ask({"cmd": "state"})["byes"] == 1, "bye")

        check(ask({"cmd": "quit"})["ok"], "quit")
        sim.wait(timeout=10)
        check(sim.returncode == 0, "simulator exit %r" % sim.returncode)
        check(not os.path.exists(control), "control socket removed")
    finally:
        for p in (probe, sim):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("simulator program agrees")
    return 0


if __name__ == "__main__":
    sys.exit(main())
