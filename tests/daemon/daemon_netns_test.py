#!/usr/bin/python3
"""The daemon object inside a harness host (run through netns.sh in host a of a pair).

Identity from the host: each case runs the probe in its own UTS namespace (unshare -u)
under a host name set with hostname(1); the hardware address of the host's test interface
is set with ip(8). Driver requests: the simulator program, driven through its control
socket, sends them to the probe's daemon.

usage: daemon_netns_test.py <daemon_probe> <tovren-driver-sim>"""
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


def test_interface():
    """The host's one interface besides lo."""
    out = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True, check=True).stdout
    names = [l.split(":")[1].strip().split("@")[0] for l in out.splitlines()]
    others = [n for n in names if n != "lo"]
    if not others:
        raise SystemExit("no test interface in this host")
    return others[0]


def probe_identity(probe, work, host_name, startup_text):
    startup = os.path.join(work, "velmora_ravenna_daemon.conf")
    with open(startup, "w") as f:
        f.write(startup_text)
    # hostname(1) inside a private UTS namespace: the host's own name is never touched.
    run = subprocess.run(["unshare", "-u", "--", "sh", "-c", 'hostname "$1" && exec "$2" --startup "$3"', "sh",
                          host_name, probe, startup], capture_output=True, text=True, timeout=30)
    values = {}
    for line in run.stdout.splitlines():
        if line.startswith("probe:") and "=" in line:
            k, v = line[len("probe:"):].split("=", 1)
            values[k] = v
    return run.returncode, values, run.stdout + run.stderr


def identity_cases(probe, work, interface):
    mac = "00:11:22:33:44:55"
    subprocess.run(["ip", "link", "set", interface, "address", mac], check=True)
    startup = "config_pathname=/c.json\ninterface_name=%s\ndevice_name=\n" % interface
    forty = "Abcdefghij" * 4
    cases = [
        # host name, expected host, device, serial
        ("ZUDURUVAROD-123456", "zuduruvarod-123456", "ALSA (on zuduruvarod-123456)", "123456"),
        ("ZUDURUVAROD--123456", "zuduruvarod--123456", None, "123456"),
        ("ZUDURUVAROD-12-34", None, None, "73588229205"),  # three parts: the hardware address
        ("zuduruvarod-123456", None, None, "73588229205"),  # the prefix matches exactly
        ("Studio-PC.local", "studio-pc", "ALSA (on studio-pc)", "73588229205"),
        (forty, forty[:27].lower(), "ALSA (on %s)" % forty[:27].lower(), None),
    ]
    for host_name, want_host, want_device, want_serial in cases:
        rc, v, text = probe_identity(probe, work, host_name, startup)
        check(rc == 0, "%s: exit %r %s" % (host_name, rc, text))
        if want_host is not None:
            check(v.get("host") == want_host, "%s: host %r" % (host_name, v.get("host")))
        if want_device is not None:
            check(v.get("device") == want_device, "%s: device %r" % (host_name, v.get("device")))
        if want_serial is not None:
            check(v.get("serial") == want_serial, "%s: serial %r" % (host_name, v.get("serial")))
    rc, v, text = probe_identity(probe, work, "Studio-PC", startup.replace("device_name=\n", "device_name=Den  2\n"))
    check(v.get("device") == "Den  2", "named device: %r" % v.get("device"))
    # An interface that does not exist: no serial, and the failure is logged.
    rc, v, text = probe_identity(probe, work, "other-host", "config_pathname=/c.json\ninterface_name=nosuch0\n")
    check(v.get("serial") == "", "no interface: serial %r" % v.get("serial"))
    check("Get serial failure (ioctl)" in text, "no interface: log %r" % text)


def driver_program_cases(probe, sim_path, work):
    control = os.path.join(work, "control.sock")
    port = os.getpid() | 0x08000000
    sim = subprocess.Popen([sim_path, "--port", str(port), "--control", control], stdout=subprocess.PIPE, text=True)
    daemon = None
    try:
        ready = sim.stdout.readline().strip()
        check(ready.startswith("driver-sim port=%d" % port), "ready line %r" % ready)
        ctl = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        ctl.settimeout(15)
        ctl.connect(control)
        reader = ctl.makefile("r")

        def ask(obj):
            ctl.sendall(json.dumps(obj).encode() + b"\n")
            return json.loads(reader.readline())

        startup = os.path.join(work, "serve.conf")
        with open(startup, "w") as f:
            f.write("config_pathname=/c.json\ninterface_name=lo\n")
        env = dict(os.environ, TOVREN_DRIVER="usersock:%d" % port)
        daemon = subprocess.Popen([probe, "--startup", startup, "--serve"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, env=env, text=True)
        for line in daemon.stdout:
            if line.strip().lstrip(".") == "serving":
                break
        before = len(ask({"cmd": "calls"})["calls"])
        u32 = lambda v: v.to_bytes(4, "little", signed=v < 0).hex()
        rows = [
            # id, data, errCode, answer data
            (5, u32(0), -318, ""),
            (5, "80bb", -315, ""),
            (5, u32(96000), -88, ""),  # no ALSA device in this process
            (23, u32(-20), 0, ""),
            (24, u32(0), 0, ""),
            (25, "", 0, u32(0)),
            (26, "", 0, u32(1)),  # outside paired mode: on
            (12, "", 0, ""),
        ]
        for id_, data, err, answer in rows:
            a = ask({"cmd": "inject", "id": id_, "data": data})
            check(a == {"ok": True, "id": id_, "errCode": err, "data": answer},
                  "inject %d %s: %r" % (id_, data, a))
        ids = [c["id"] for c in ask({"cmd": "calls"})["calls"][before:]]
        check(ids == [6, 7], "the daemon's own requests: only the refused change's two queries, %r" % ids)
        daemon.stdin.write("stop\n")
        daemon.stdin.flush()
        daemon.communicate(timeout=15)
        check(daemon.returncode == 0, "probe exit %r" % daemon.returncode)
        check(ask({"cmd": "quit"})["ok"], "quit")
        sim.wait(timeout=10)
    finally:
        for p in (daemon, sim):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()


def main():
    probe, sim_path = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="daemon-netns-")
    try:
        identity_cases(probe, work, test_interface())
        driver_program_cases(probe, sim_path, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("daemon object agrees")
    return 0


if __name__ == "__main__":
    sys.exit(main())
