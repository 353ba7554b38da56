#!/usr/bin/python3
"""A first start as a user meets it, right after `scripts/run start` with no saved
configuration (run_e2e.sh removes it): the daemon's log reads line by line, and the device
is the run's own.

    first_start_story.py     (on the host; the first story of the run)

  1. every log record starts its own line (none glued onto the end of another one);
  2. no record is a bare progress number;
  3. no record at error level (or above) up to now;
  4. the daemon's host name is the run's name (a UTS namespace of its own), in its state and
     in the vendor-id service it publishes;
  5. the start-up file holds AES67's rate and frame size;
  6. after a crash (SIGKILL to the daemon) `scripts/run stop` reports it, prints no error and
     sends no SIGKILL to a process that has gone (strace);
  7. started again, a key the user added to the start-up file is kept, and the greeting's
     command works as it stands in a shell without this run's settings.
Prints "ok"/"FAIL" lines; exit status 1 on any failure.
"""
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from story_support import checker, failures  # noqa: E402

check = checker("first start: ")


env = os.environ
name = env["TOVREN_RUN_NAME"]
state = env["TOVREN_RUN_STATE"]
run = env["TOVREN_RUN_SCRIPT"]
log_path = env.get("TOVREN_RUN_DAEMON_LOG") or os.path.join(state, "daemon.log")
web = "http://%s:%s" % (env["TOVREN_RUN_DAEMON_ADDR"], env.get("TOVREN_RUN_PORT", "9090"))

# A record: "HH:MM:SS  In <file>, line <n>: <colour>[ <category>: ]<message>". The colour
# reset of the record before may stand in front of it.
RECORD = re.compile(rb"(\d\d:\d\d:\d\d  In [^ ,]+, line \d+: )(\x1b\[3(\d)m\x1b\[1m)?")
LINE_START = re.compile(rb"^(\x1b\[0m)?$")

with open(log_path, "rb") as f:
    log = f.read()
lines = log.split(b"\n")

glued, digits, errors = [], [], []
for line in lines:
    for m in RECORD.finditer(line):
        if not LINE_START.match(line[:m.start()]):
            glued.append(line)
        message = line[m.end():].replace(b"\x1b[0m", b"")
        if re.fullmatch(rb"\s*\d+\s*", message):
            digits.append(line)
        # Red is the colour of levels 0 to 3.
        if m.group(3) == b"1":
            errors.append(line)

check(b"ALSA_daemon::init() succeeded" in log, "the log shows the start (%s)" % log_path)
check(not glued, "every record starts its own line%s" % "".join("\n    %r" % g for g in glued[:10]))
check(not digits, "no record is a bare number%s" % "".join("\n    %r" % d for d in digits[:10]))
check(not errors, "a first start logs no error%s" % "".join("\n    %r" % e for e in errors[:10]))

def unescape(text):
    """avahi-browse's parsable output: a character outside letters and digits as \DDD."""
    return re.sub(r"\\(\d{3})", lambda m: chr(int(m.group(1))), text)


# The run's own host name.
hostname = subprocess.run([run, "exec", "hostname"], capture_output=True, text=True, timeout=30).stdout.strip()
check(hostname == name, "the daemon's namespace has the host name %s (%s)" % (name, hostname))
# From the link's far end, as every client of the device.
answer = subprocess.run([run, "peer", "curl", "-s", "--max-time", "10", web + "/commands/get_device_status"],
                        capture_output=True, text=True, timeout=30).stdout
try:
    status = json.loads(answer)
except ValueError:
    status = {}
    check(False, "get_device_status answers JSON (%r)" % answer[:300])
network = status.get("value", {}).get("network", {})
check(network.get("hostname") == name, "its state's host name is %s (%s)" % (name, network.get("hostname")))
vendor_id = "(on %s)" % name
browsed = ""
end = time.monotonic() + 30
while vendor_id not in browsed and time.monotonic() < end:
    try:  # a resolve of a service going meanwhile can hang the dump: ended and asked again
        browsed = unescape(subprocess.run([run, "exec", "avahi-browse", "-rpt", "_http._tcp"], capture_output=True,
                                          text=True, timeout=10).stdout)
    except subprocess.TimeoutExpired:
        browsed = ""
    if vendor_id not in browsed:
        time.sleep(0.3)
check(vendor_id in browsed, "the vendor-id service names the host %s:\n%s" % (name, browsed))

# The start-up file: AES67's rate and frame size; a user's edit of it is kept.
startup = os.path.join(state, "velmora_ravenna_daemon.conf")
with open(startup) as f:
    text = f.read()
check("\ndefault_sample_rate=48000\n" in "\n" + text and "\ntic_frame_size_at_1fs=48\n" in "\n" + text,
      "the start-up file holds the rate 48000 and frames of 48:\n%s" % text)
user_edit = "max_tic_frame_size=1024\n"
with open(startup, "a") as f:
    f.write(user_edit)

# A crash, then `scripts/run stop`: it says what became of the daemon, with no complaint about
# the processes that have gone, and sends SIGKILL to none of them (their pids may be
# another's by then).
with open(os.path.join(state, "run.env")) as f:
    recorded = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
os.kill(int(recorded["DAEMON_PID"]), 9)
end = time.monotonic() + 30
while not os.path.exists(os.path.join(state, "daemon.status")) and time.monotonic() < end:
    time.sleep(0.05)
check(os.path.exists(os.path.join(state, "daemon.status")), "the crash is recorded (daemon.status)")
trace = os.path.join(state, "stop.strace")
stop = subprocess.run(["strace", "-f", "-qq", "-e", "trace=kill", "-o", trace, run, "stop"], capture_output=True,
                      text=True, timeout=120)
check("tovren-daemon exited with status 137" in stop.stdout, "stop reports the crash (%r)" % stop.stdout)
check(stop.stderr.strip() == "", "stop after a crash prints no error (%r)" % stop.stderr)
with open(trace) as f:
    gone = [line.strip() for line in f if "SIGKILL" in line and "ESRCH" in line]
check(not gone, "stop sends SIGKILL to no process that has gone%s" % "".join("\n    " + g for g in gone))

# Started again: the edit is kept; the greeting's commands, each with this run's settings in
# front, work as they stand in a shell with none of them.
again = subprocess.run([run, "start"], capture_output=True, text=True, timeout=300)
check(again.returncode == 0, "scripts/run start again (%s)" % again.stderr[-2000:])
with open(startup) as f:
    text = f.read()
check(text.endswith(user_edit), "the start-up file kept the user's edit:\n%s" % text)
curl = [line.strip() for line in again.stdout.splitlines() if "/commands/get_device_status" in line]
check(len(curl) == 1, "the greeting of `scripts/run start` names get_device_status:\n%s" % again.stdout)
if curl:
    clean = {"PATH": env.get("PATH", "/usr/bin:/bin"), "HOME": "/root"}
    answer = subprocess.run(["bash", "-c", curl[0]], env=clean, capture_output=True, text=True, timeout=60)
    check('"identity"' in answer.stdout, "the greeting's command answers in a clean shell: %s\n%r" %
          (curl[0], (answer.stdout + answer.stderr)[:300]))

print("first start: %d failure(s)" % len(failures))
sys.exit(1 if failures else 0)
