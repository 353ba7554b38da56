"""What the end-to-end stories share: a check that keeps its failures, a bounded wait for an
event, one command on the simulated driver's control socket, and HTTP requests at the far end."""
import atexit
import json
import os
import select
import socket
import subprocess
import threading
import time

AGENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peer_agent.py")
# A request's own bound is its time-out (10 s by default); this one only ends a stuck agent.
AGENT_ANSWER_SLACK = 20
# The settings that name a run and where its far end is (scripts/run's environment).
RUN_SETTINGS = ("TOVREN_RUN_NAME", "TOVREN_RUN_STATE", "TOVREN_RUN_PEER", "TOVREN_RUN_JOIN", "TOVREN_RUN_NET")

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


class _Agent:
    """One peer_agent.py at the far end, started through `scripts/run peer`."""

    def __init__(self, run_script, env):
        self.proc = subprocess.Popen([run_script, "peer", "/usr/bin/python3", AGENT], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.pending = b""
        self.served = False  # it answered a request before

    def ask(self, request):
        """The answer; None when the agent was gone before it took the request ("retry") or went
        while it had it (no answer: the request may have been made, as a killed curl's)."""
        if self.proc.poll() is not None:
            return None, True
        try:
            self.proc.stdin.write((json.dumps(request) + "\n").encode())
            self.proc.stdin.flush()
        except (BrokenPipeError, OSError):
            return None, True
        end = time.monotonic() + float(request.get("timeout", 10)) + AGENT_ANSWER_SLACK
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.pending:
            left = end - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                return None, False
            chunk = os.read(fd, 65536)
            if not chunk:
                return None, False
            self.pending += chunk
        line, _, self.pending = self.pending.partition(b"\n")
        try:
            return json.loads(line), False
        except ValueError:
            return None, False

    def end(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        stop_child(self.proc, 5)


_agents_lock = threading.Lock()
_idle_agents = {}  # (run script, run settings) -> [_Agent]
_all_agents = []


def _end_agents():
    with _agents_lock:
        agents = list(_all_agents)
    for agent in agents:
        agent.end()


atexit.register(_end_agents)


def peer_http(run_script, method, url, body=None, headers=(), follow=False, timeout=10, env=None):
    """One HTTP request at the run's far end, as `scripts/run peer curl` would make it, by a
    long-lived agent there (one per request in flight): {"status", "reason", "headers" (lower
    case), "body"}, status 0 when nothing answered."""
    env = dict(os.environ if env is None else env)
    key = (run_script,) + tuple(env.get(k, "") for k in RUN_SETTINGS)
    request = {"method": method, "url": url, "body": body, "headers": list(headers), "follow": follow,
               "timeout": timeout}
    for _ in range(2):
        with _agents_lock:
            idle = _idle_agents.setdefault(key, [])
            agent = idle.pop() if idle else None
        if agent is None:
            agent = _Agent(run_script, env)
            with _agents_lock:
                _all_agents.append(agent)
        reused = agent.served
        answer, retry = agent.ask(request)
        agent.served = True
        if answer is not None and answer.get("status"):
            with _agents_lock:
                _idle_agents[key].append(agent)
            return answer
        # Nothing answered: the agent goes. A run stopped since ends every process at its far
        # end, but one started while the stop ended them may outlive the far end it was made in
        # (then it reaches nobody). An agent gone before it took the request, or one made
        # before that could not connect, is tried once more by a new one, in the far end as it
        # is now; a request that may have reached the server is not sent again.
        agent.end()
        with _agents_lock:
            _all_agents.remove(agent)
        if answer is not None:
            retry = reused and answer.get("error", "").startswith("connect:")
        if not retry:
            return answer or {"status": 0, "reason": "", "headers": {}, "body": ""}
    return {"status": 0, "reason": "", "headers": {}, "body": ""}
