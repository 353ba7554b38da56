"""What the end-to-end stories share: a check that keeps its failures, a bounded wait for an
event, and one command on the simulated driver's control socket."""
import json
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
