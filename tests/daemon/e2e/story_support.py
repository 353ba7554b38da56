"""What the end-to-end stories share: a check that keeps its failures, a bounded wait for an
event, and one command on the simulated driver's control socket."""
import json
import os
import socket
import subprocess
import time

failures = []  # every failed check's text, of whichever story


def checker(prefix):
    """check(ok, what): prints "ok  " or "FAIL", prefix and what; a failure is kept in failures."""

    def check(ok, what):
        print("%s %s%s" % ("ok  " if ok else "FAIL", prefix, what), flush=True)
        if not ok:
            failures.append(what)
        return ok

    return check


def eventually(predicate, seconds, interval=0.2):
    """The predicate's first true result within seconds, else None (bounded polling)."""
    end = time.monotonic() + seconds
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() > end:
            return None
        time.sleep(interval)


def far_end(script):
    """The command prefix that runs one request at the link's far end. `scripts/run peer`
    starts a shell that reads the whole script before it enters the far end's namespace, and
    the stories poll with many requests: they enter the namespace of the run's run.env
    themselves, and leave anything else (no such namespace, the host as far end) to the script."""
    ns = ""
    try:
        with open(os.path.join(os.environ["TOVREN_RUN_STATE"], "run.env"), encoding="utf-8") as f:
            for line in f:
                if line.startswith("PEER_NS="):
                    ns = line.rstrip("\n").split("=", 1)[1]
    except (KeyError, OSError):
        pass
    if ns and "/" not in ns and os.path.exists("/run/netns/" + ns):
        return ["nsenter", "--net=/run/netns/" + ns, "--"]
    return [script, "peer"]


def driver(control, command):
    """One command on the simulator's control socket at path control (one connection per
    command: the simulator serves one client at a time)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(control)
        s.sendall(json.dumps(command).encode() + b"\n")
        reply = b""
        while not reply.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    return json.loads(reply)


def stop_child(proc, seconds=10):
    """Ends a child the story started: SIGTERM, then SIGKILL if it is still there after seconds."""
    if proc.poll() is None:
        proc.terminate()
    try:
        proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
