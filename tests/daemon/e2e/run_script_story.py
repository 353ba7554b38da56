#!/usr/bin/python3
"""What scripts/run does around a running run, as a user meets it (the group's run, started
with TOVREN_RUN_PEER=ns):

    run_script_story.py      (on the host)

  1. a request typed on the host by mistake fails at once ("No route to host"): the host has
     an unreachable route for the link's /24 while the run exists;
  2. `start` on the running name refuses, naming the run and the command that stops it; the
     run goes on (the same daemon, its web answers);
  3. `peer` without TOVREN_RUN_PEER=ns says that the run was started with it;
  4. a run joining this one whose daemon does not start removes what it made (its namespace,
     its port on the bridge) and leaves the run it joined as it was;
  5. `--help` exits 0 and names every setting the script reads; `stop` of a name with
     nothing running says so and succeeds; a start of the running name refuses before it
     builds (a build folder that does not exist is not looked at); a set-up that finds the
     package manager's lock held says so (a stand-in apt-get that answers as a held lock);
  6. runs stopped in the wrong order: a run W of its own (its own /24, far end in a
     namespace) and a run J joined to it, both real daemons. While they run, the host's
     route keeps J's address on the machine; a second start of W refuses, naming J, before
     and after the build check; W's stop stops J first, saying so (J's daemon ends cleanly,
     its namespace goes), then W; at no point does a run's address leave the machine by the
     host's default route, and no route of the script's is left once nothing uses the /24.
Prints "ok"/"FAIL" lines; exit status 1 on any failure.
"""
import errno
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from story_support import checker, failures  # noqa: E402

check = checker("scripts/run: ")

env = dict(os.environ)
run = env["TOVREN_RUN_SCRIPT"]
name, state = env["TOVREN_RUN_NAME"], env["TOVREN_RUN_STATE"]
with open(os.path.join(state, "run.env")) as f:
    recorded = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
addr, port, daemon_pid = recorded["ADDR"], int(recorded["PORT"]), int(recorded["DAEMON_PID"])
net = addr.rsplit(".", 1)[0]


def web_answers():
    out = subprocess.run([run, "peer", "curl", "-s", "--max-time", "10", "http://%s:%d/commands/get_device_status"
                          % (addr, port)], env=env, capture_output=True, text=True, timeout=30)
    return '"identity"' in out.stdout


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except OSError:
        return False


# 1. From the host: refused at once, not sent anywhere.
route = subprocess.run(["ip", "route", "show", "type", "unreachable", net + ".0/24"], capture_output=True, text=True)
check(route.stdout.strip() != "", "the host has an unreachable route for %s.0/24 (%r)" % (net, route.stdout))
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.settimeout(5)
try:
    s.connect((addr, port))
    check(False, "a connection from the host to %s:%d is refused (it connected)" % (addr, port))
except OSError as e:
    check(e.errno == errno.EHOSTUNREACH, "a connection from the host fails with \"No route to host\" (%s)" % e)
finally:
    s.close()

# 2. A second start of the running name.
again = subprocess.run([run, "start"], env=env, capture_output=True, text=True, timeout=120)
check(again.returncode != 0, "start on a running name fails (%d)" % again.returncode)
check("the run '%s' is running" % name in again.stderr and "stop" in again.stderr,
      "it names the running run and how to stop it: %r" % again.stderr[-600:])
check(alive(daemon_pid) and web_answers(), "the run goes on: daemon %d alive, its web answers" % daemon_pid)

# 3. `peer` with the far end on the host, against a run whose far end is a namespace.
host_env = dict(env, TOVREN_RUN_PEER="")
peer = subprocess.run([run, "peer", "true"], env=host_env, capture_output=True, text=True, timeout=30)
check(peer.returncode != 0 and "TOVREN_RUN_PEER=ns" in peer.stderr,
      "peer without TOVREN_RUN_PEER=ns says how the run was started: %r" % peer.stderr)

# 4. A joined run whose daemon ends at once (a stand-in program in a build of its own).
build = env["TOVREN_RUN_BUILD_DIR"]
fake = tempfile.mkdtemp(prefix="fake-build-", dir=state)
os.makedirs(os.path.join(fake, "src", "daemon"))
os.makedirs(os.path.join(fake, "tests", "daemon"))
daemon = os.path.join(fake, "src", "daemon", "tovren-daemon")
with open(daemon, "w") as f:
    f.write("#!/bin/sh\necho 'a daemon that does not start'\nexit 3\n")
os.chmod(daemon, 0o755)
os.symlink(os.path.join(build, "tests", "daemon", "tovren-driver-sim"),
           os.path.join(fake, "tests", "daemon", "tovren-driver-sim"))
joined = name[:11] + "f"
joined_env = dict(env, TOVREN_RUN_NAME=joined, TOVREN_RUN_JOIN=name, TOVREN_RUN_STATE=os.path.join(state, "failed"),
                  TOVREN_RUN_BUILD_DIR=fake, TOVREN_RUN_NMOS="")
joined_env.pop("TOVREN_RUN_NET", None)
failed = subprocess.run([run, "start"], env=joined_env, capture_output=True, text=True, timeout=300)
check(failed.returncode != 0 and "did not start" in failed.stderr and "removing what it made" in failed.stderr,
      "a joined run whose daemon does not start says so (%d %r)" % (failed.returncode, failed.stderr[-400:]))
check(not os.path.exists("/run/netns/" + joined), "its namespace is gone")
ports = subprocess.run(["ip", "-n", name + "-lan", "-o", "link", "show", "master", "lan"], capture_output=True,
                       text=True).stdout
check("link-netns " + joined not in ports and " h3@" not in ports, "its port on the bridge is gone:\n" + ports)
check(alive(daemon_pid) and web_answers(), "the run it joined goes on")

# 5. Help, a stop of nothing, an early refusal, a held apt lock.
helped = subprocess.run([run, "--help"], env=env, capture_output=True, text=True, timeout=30)
with open(run) as f:
    settings = sorted(set(re.findall(r"\$\{(TOVREN_[A-Z_]+):", f.read())))
missing = [v for v in settings if v not in helped.stdout]
check(helped.returncode == 0 and len(settings) > 10 and not missing,
      "--help exits 0 and names every setting (%d; missing %s)" % (helped.returncode, missing))
idle_env = dict(env, TOVREN_RUN_NAME=name[:11] + "i", TOVREN_RUN_STATE=os.path.join(state, "idle"))
stopped = subprocess.run([run, "stop"], env=idle_env, capture_output=True, text=True, timeout=60)
check(stopped.returncode == 0 and "nothing to stop" in stopped.stdout,
      "stop with nothing running says so (%d %r %r)" % (stopped.returncode, stopped.stdout, stopped.stderr))
early = subprocess.run([run, "start"], env=dict(env, TOVREN_RUN_BUILD_DIR=os.path.join(state, "no-such-build")),
                       capture_output=True, text=True, timeout=60)
check(early.returncode != 0 and "the run '%s' is running" % name in early.stderr and "no-such-build" not in early.stderr,
      "start on the running name refuses before the build: %r" % early.stderr[-400:])
fake_bin = tempfile.mkdtemp(prefix="fake-apt-", dir=state)
for tool, text in (("apt-get", "#!/bin/sh\necho 'E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by "
                                "process 4242 (apt)' >&2\nexit 100\n"),
                   ("dpkg-query", "#!/bin/sh\nexit 1\n")):
    with open(os.path.join(fake_bin, tool), "w") as f:
        f.write(text)
    os.chmod(os.path.join(fake_bin, tool), 0o755)
setup = os.path.join(os.path.dirname(run), "setup")
locked = subprocess.run([setup], env=dict(env, PATH=fake_bin + ":" + env.get("PATH", "/usr/bin:/bin")),
                        capture_output=True, text=True, timeout=60)
check(locked.returncode != 0 and "holds the package manager's lock" in locked.stderr and "try again" in locked.stderr,
      "a held apt lock gets its own message: %r" % locked.stderr[-400:])


# 6. A joined run and the run it joined, stopped in the wrong order.
def run_state(path):
    with open(os.path.join(path, "run.env")) as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)


def connect_error(address):
    """The errno of a connection from the host to address (0 when it connected)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(5)
    try:
        s.connect((address, port))
        return 0
    except OSError as e:
        return e.errno or errno.ETIMEDOUT
    finally:
        s.close()


def peer_namespaces_on(net_prefix, but):
    """Namespaces <x>-peer other than but holding an address of the /24."""
    held = []
    for ns in os.listdir("/run/netns"):
        if not ns.endswith("-peer") or ns == but:
            continue
        out = subprocess.run(["ip", "-n", ns, "-4", "-o", "addr", "show"], capture_output=True, text=True).stdout
        if " inet %s." % net_prefix in out:
            held.append(ns)
    return held


def script_route(net_prefix):
    return subprocess.run(["ip", "route", "show", "type", "unreachable", net_prefix + ".0/24", "metric", "4242"],
                          capture_output=True, text=True).stdout.strip()


w_name, j_name = name[:11] + "w", name[:11] + "j"
w_net = "198.19.%d" % (128 + sum(name.encode()) % 100)
w_env = dict(env, TOVREN_RUN_NAME=w_name, TOVREN_RUN_NET=w_net, TOVREN_RUN_PEER="ns",
             TOVREN_RUN_STATE=os.path.join(state, "wrong-order"), TOVREN_RUN_NMOS="")
j_env = dict(env, TOVREN_RUN_NAME=j_name, TOVREN_RUN_JOIN=w_name, TOVREN_RUN_STATE=os.path.join(state, "wrong-order-j"),
             TOVREN_RUN_NMOS="")
j_env.pop("TOVREN_RUN_NET", None)
try:
    started = subprocess.run([run, "start"], env=w_env, capture_output=True, text=True, timeout=300)
    check(started.returncode == 0, "run %s starts (%d %r)" % (w_name, started.returncode, started.stderr[-400:]))
    started = subprocess.run([run, "start"], env=j_env, capture_output=True, text=True, timeout=300)
    check(started.returncode == 0, "run %s joins it (%d %r)" % (j_name, started.returncode, started.stderr[-400:]))
    j_rec = run_state(j_env["TOVREN_RUN_STATE"])
    j_addr, j_pid = j_rec["ADDR"], int(j_rec["DAEMON_PID"])
    j_up = subprocess.run([run, "peer", "curl", "-s", "--max-time", "10", "http://%s:%d/commands/get_device_status"
                           % (j_addr, port)], env=w_env, capture_output=True, text=True, timeout=30)
    check('"identity"' in j_up.stdout, "the joined device answers from the far end")
    check(connect_error(j_addr) == errno.EHOSTUNREACH,
          "from the host, %s is refused at once (%s)" % (j_addr, os.strerror(connect_error(j_addr))))

    for label, extra in (("", {}), (" before the build", {"TOVREN_RUN_BUILD_DIR": os.path.join(state, "no-such")})):
        again = subprocess.run([run, "start"], env=dict(w_env, **extra), capture_output=True, text=True, timeout=60)
        check(again.returncode != 0 and "the run '%s' is running" % w_name in again.stderr
              and "runs joined to it: %s" % j_name in again.stderr and "TOVREN_RUN_NAME=%s " % j_name in again.stderr,
              "a second start%s of %s refuses, naming the joined run and its stop: %r"
              % (label, w_name, again.stderr[-600:]))

    # Throughout the stop: while J's namespace is there, the host keeps its route.
    leaks, watching = [], threading.Event()

    def watch():
        while not watching.is_set():
            if os.path.exists("/run/netns/" + j_name) and not script_route(w_net):
                leaks.append(time.monotonic())
            watching.wait(0.05)

    watcher = threading.Thread(target=watch)
    watcher.start()
    t = time.monotonic()
    try:
        stopped = subprocess.run([run, "stop"], env=w_env, capture_output=True, text=True, timeout=300)
    finally:
        took = time.monotonic() - t
        watching.set()
        watcher.join()
    j_left = os.path.exists("/run/netns/" + j_name)
    check(not leaks and (not j_left or script_route(w_net)),
          "while %s's namespace was there, the host kept its route (%d samples without; after the stop: %s)"
          % (j_name, len(leaks), "namespace there, route %r" % script_route(w_net) if j_left else "namespace gone"))
    check(stopped.returncode == 0 and "the run '%s' joined '%s': stopping it first" % (j_name, w_name) in stopped.stderr,
          "%s's stop stops %s first, saying so (%d, %.1f s: %r)" % (w_name, j_name, stopped.returncode, took,
                                                                   stopped.stderr[-600:]))
    check(stopped.stdout.count("tovren-daemon exited with status 0") == 2,
          "both daemons end cleanly: %r" % stopped.stdout[-400:])
    check(not alive(j_pid) and not os.path.exists("/run/netns/" + j_name),
          "%s's daemon and namespace are gone" % j_name)
    check(not any(os.path.exists("/run/netns/" + n) for n in (w_name, w_name + "-lan", w_name + "-peer")),
          "%s's namespaces are gone" % w_name)
    others = peer_namespaces_on(w_net, w_name + "-peer")
    route = script_route(w_net)
    check(bool(route) == bool(others),
          "the script's route for %s.0/24 stays only while another run holds it (route %r, held by %s)"
          % (w_net, route, others or "none"))
finally:
    for e in (j_env, w_env):
        subprocess.run([run, "stop"], env=e, capture_output=True, text=True, timeout=300)

print("scripts/run: %d failure(s)" % len(failures))
sys.exit(1 if failures else 0)
