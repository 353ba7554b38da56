#!/usr/bin/python3
"""The NMOS node of the running daemon finding its registry over DNS-SD, end to end, and a
browser-style controller's preflight:

  1. a sink; registries of our own (the stand-in registry) in the daemon's namespace, announced by
     avahi-publish there with their TXT records: one over HTTPS, one without v1.2, one
     asking for authorisation (each at the best priority), one at pri 20 and one at pri 5;
  2. the node switched on over REST in mode 2 (multicast DNS): it registers with the pri 5
     registry and sends nothing to the others;
  3. the pri 5 registry goes away (its announcement stays): the node moves to the pri 20 one;
  4. a browser's CORS preflight (OPTIONS with Origin and Access-Control-Request-*) of a
     receiver's staged parameters is answered 200 with PATCH among the allowed methods.

Uses nmos_story.py's helpers (the same folder) against the daemon scripts/run started.
Prints "ok"/"FAIL" lines; exit status 1 on any failure.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import nmos_story as n  # noqa: E402
from story_support import stop_child  # noqa: E402

STANDIN = os.path.join(n.REPO, "tests", "Ravenna", "device", "NMOS", "support", "registry_standin.py")
FIRST_PORT = 8301  # the story's registries listen on the daemon's address from here on


class Registry:
    """A stand-in registry in the daemon's namespace, on the daemon's address."""

    def __init__(self, port, folder):
        self.port = port
        self.log_path = os.path.join(folder, "registry-%d.log" % port)
        self.out = open(os.path.join(folder, "registry-%d.out" % port), "w+")
        self.proc = subprocess.Popen(n.S.exec_cmd(["/usr/bin/python3", STANDIN, "--schemas", n.S.is04, "--bind",
                                                   n.S.daemon_addr, "--port", str(port), "--log", self.log_path]),
                                     stdout=self.out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def listening(self):
        self.out.seek(0)
        return "listening %d" % self.port in self.out.read()

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def registered_node(self):
        return [e for e in n.registrations(self.log()) if e["body"]["type"] == "node" and
                e["status"] in (200, 201)]

    def stop(self):
        stop_child(self.proc)
        self.out.close()


class Announcement:
    """avahi-publish in the daemon's namespace (its avahi), until stopped."""

    def __init__(self, name, port, txt):
        self.proc = subprocess.Popen(n.S.exec_cmd(["avahi-publish", "-s", name, "_nmos-register._tcp", str(port)] +
                                                  txt), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     stdin=subprocess.DEVNULL)

    def stop(self):
        stop_child(self.proc)


def registry_state():
    state = n.device_state() or {}
    return ((state.get("NMOS") or {}).get("state") or {}).get("registrationServer") or {}


@n.step("registries announced with their TXT: the lowest pri of those the node may use, then the next")
def registries(ctx, folder):
    names = ("https", "v13", "auth", "pri20", "pri5")
    regs = {name: Registry(FIRST_PORT + i, folder) for i, name in enumerate(names)}
    ctx["registries"] = regs
    n.check(n.eventually(lambda: all(r.listening() for r in regs.values()), 30) is not None,
            "the stand-in registries listen")
    txt = {
        "https": ["api_proto=https", "api_ver=v1.2", "pri=0"],
        "v13": ["api_proto=http", "api_ver=v1.3", "pri=0"],
        "auth": ["api_proto=http", "api_ver=v1.2", "api_auth=true", "pri=0"],
        "pri20": ["api_proto=http", "api_ver=v1.1,v1.2", "api_auth=false", "pri=20"],
        "pri5": ["api_proto=http", "api_ver=v1.2,v1.3", "pri=5"],
    }
    ctx["announced"] = [Announcement("story-" + name, regs[name].port, txt[name]) for name in names]
    # A sink, so that the node has a receiver to register and to be asked about.
    a = n.configure("$.sessions.sinks[?(@.id==0)][0]",
                    {"name": "NMOS registries story sink %d" % os.getpid(), "io": "Audio Device", "map": list(range(8))})
    n.check(a.status == 200 and a.json() == {"code": 200, "error": "Success"}, "sink made (%d %s)" % (a.status, a.body))
    for path, value in (("$.NMOS.configuration.mode", 2),
                        ("$.NMOS.api.port", n.S.api_port),
                        ("$.NMOS.api.enable", True)):
        a = n.configure(path, value)
        n.check(a.status == 200 and a.json() == {"code": 200, "error": "Success"},
                "configure %s %s (%d %s)" % (path, json.dumps(value), a.status, a.body))
    first, second = regs["pri5"], regs["pri20"]

    def registered_with(registry):
        return registry.registered_node() and (n.curl("GET", "http://%s:%d/_standin/table" % (
            n.S.daemon_addr, registry.port)).json() or {}).get("receivers")
    n.check(n.eventually(lambda: registered_with(first), 60) is not None,
            "the node and its receivers registered with the pri 5 registry")
    n.check(registry_state().get("name") == "story-pri5", "the node names it (%s)" % registry_state())
    for name in ("https", "v13", "auth", "pri20"):
        n.check(not regs[name].log(), "nothing sent to the %s registry (%d requests)" % (name, len(regs[name].log())))

    first.stop()
    n.check(n.eventually(lambda: registered_with(second), 60) is not None,
            "once it is gone, the node and its receivers registered with the pri 20 registry")
    n.check(n.eventually(lambda: registry_state().get("name") == "story-pri20" and registry_state().get("registered"),
                         20) is not None, "the node names it, registered (%s)" % registry_state())
    for name in ("https", "v13", "auth"):
        n.check(not regs[name].log(), "still nothing sent to the %s registry" % name)
    posts = n.registrations(second.log())
    n.check(all(e["status"] in (200, 201) for e in posts),
            "every registration with it accepted: %s" % [(e["body"].get("type"), e["status"]) for e in posts
                                                         if e["status"] not in (200, 201)])


@n.step("a browser's preflight of a receiver's staged parameters")
def preflight(ctx):
    receivers = n.curl("GET", n.api("/x-nmos/connection/v1.0/single/receivers/")).json() or []
    if not n.check(bool(receivers), "a receiver to ask about"):
        return
    url = n.api("/x-nmos/connection/v1.0/single/receivers/%sstaged" % receivers[0])
    run = subprocess.run(n.S.peer_cmd(["curl", "-sS", "-i", "--max-time", "10", "-X", "OPTIONS",
                                       "-H", "Origin: http://controller.example",
                                       "-H", "Access-Control-Request-Method: PATCH",
                                       "-H", "Access-Control-Request-Headers: content-type", url]),
                         capture_output=True, timeout=30)
    head = run.stdout.decode("utf-8", "replace").partition("\r\n\r\n")[0].split("\r\n")
    status = int(head[0].split()[1]) if head and head[0].startswith("HTTP/") else 0
    headers = {}
    for line in head[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    methods = [m.strip() for m in headers.get("access-control-allow-methods", "").split(",")]
    n.check(status == 200, "OPTIONS answers 200 (%d)" % status)
    n.check("PATCH" in methods and "GET" in methods, "the allowed methods name PATCH (%s)" % methods)
    n.check(headers.get("access-control-allow-origin") == "*", "any origin allowed")
    n.check("content-type" in headers.get("access-control-allow-headers", "").lower(),
            "Content-Type allowed (%s)" % headers.get("access-control-allow-headers"))
    a = n.curl("PATCH", url, json.dumps({}))
    n.check(a.status == 200 and a.headers.get("access-control-allow-origin") == "*",
            "the PATCH itself then answers 200 with the cross-origin headers (%d)" % a.status)


def main():
    n.S = n.Setup()
    ctx = {}
    start = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="nmos-registries-") as folder:
        try:
            registries(ctx, folder)
            preflight(ctx)
        except Exception as e:  # a broken step fails the story, with what broke
            import traceback
            traceback.print_exc()
            n.check(False, "the story ran to its end (%s: %s)" % (type(e).__name__, e))
        finally:
            for a in ctx.get("announced", []):
                a.stop()
            for r in ctx.get("registries", {}).values():
                r.stop()
            n.configure("$.NMOS.api.enable", False)
    print("nmos registries story: %.1f s, %d failure(s)" % (time.monotonic() - start, len(n.failures)), flush=True)
    return 1 if n.failures else 0


if __name__ == "__main__":
    sys.exit(main())
