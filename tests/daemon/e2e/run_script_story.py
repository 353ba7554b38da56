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
     package manager's lock held says so (a stand-in apt-get that answers as a held lock).
Prints "ok"/"FAIL" lines; exit status 1 on any failure.
"""
import errno
import os
import re
import socket
import subprocess
import sys
import tempfile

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

print("scripts/run: %d failure(s)" % len(failures))
sys.exit(1 if failures else 0)
