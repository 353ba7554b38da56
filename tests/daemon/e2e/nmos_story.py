#!/usr/bin/python3
"""The NMOS node of the running daemon, end to end: a controller's view from the network's
peer side, against the stand-in registry that scripts/run starts there.

    nmos_story.py             the daemon already started by `scripts/run start` with
                              TOVREN_RUN_NMOS=registry (where it runs: TOVREN_RUN_STATE,
                              TOVREN_RUN_NAME and the run.env scripts/run writes there)
    nmos_story.py after-stop  after the run's final stop: the saved node is on

  1. the node is switched on over REST (mode 0, the registry's address, the API port, enable);
     the official CometD client on "/ravenna/status" sees "registered" true;
  2. the registry's log: node, device, sources, flows, senders, receivers, every body valid,
     parents first, each request with Host; heartbeats; the node id is the uuid5 of the serial;
  3. every Node API and Connection API document validates; the sender's transport file ends at
     the source's SDP;
  4. an IS-05 receiver PATCH makes a sink receive the sender's stream through the simulated
     driver;
  5. an IS-05 sender PATCH without activation only stages (the driver's streams and the SDP
     stay); activate_immediate then moves the source's group (SDP, SAP, driver, registry);
  6. switched off (503), on again, `scripts/run stop` + `start`: the saved "NMOS", the same ids
     (receivers: from their sinks' session ids, which a restart keeps), registered again; the
     stop DELETEs every resource from the registry, the node last; the receiver's active
     sender id, transport file and legs and the sender's receiver id kept across it.
Prints "ok"/"FAIL" lines and the time of each step; exit status 1 on any failure.
"""
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
SCHEMA_CHECK = os.path.join(REPO, "tests", "Ravenna", "device", "NMOS", "support", "nmos_schema_check.py")
PEER_JS = os.path.join(HERE, "nmos_peer.mjs")
# The node's fixed name space for its ids (a node's id is uuid5 of the device's serial).
NMOS_ID_NAMESPACE = uuid.UUID("7F3A9C21-5B8E-4D60-A2F4-91C0E6B7D835")
# tshark reads every dissector before it captures: many seconds on a loaded machine.
CAPTURE_START = 90
SENDER_GROUP, SENDER_PORT = "239.69.200.1", 5008

sys.path.insert(0, HERE)
import story_support  # noqa: E402
from story_support import eventually, failures  # noqa: E402,F401

check = story_support.checker("nmos: ")


class Setup:
    """Where the running system is: scripts/run's settings (TOVREN_RUN_*) and the run.env it
    writes into its state folder at start."""

    def __init__(self, running=True):
        env = os.environ
        self.run = os.path.join(REPO, "scripts", "run")
        name = env.get("TOVREN_RUN_NAME", "tovrenrun")
        self.state = env.get("TOVREN_RUN_STATE") or os.path.join(REPO, "run-state", name)
        if running:
            self.read_run_env()
        self.registry_log = os.path.join(self.state, "registry.log")
        self.control = os.path.join(self.state, "driver.sock")
        self.config = os.path.join(self.state, "config.json")
        shared = os.path.join(REPO, "..", "shared", "nmos-schemas")
        self.is04 = env.get("TOVREN_NMOS_SCHEMAS", os.path.join(shared, "is-04-v1.2"))
        self.is05 = env.get("TOVREN_NMOS_IS05_SCHEMAS", os.path.join(shared, "is-05-v1.0"))

    def read_run_env(self):
        with open(os.path.join(self.state, "run.env"), encoding="utf-8") as f:
            values = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        self.daemon_addr = values["ADDR"]
        self.peer_addr = values["PEER_ADDR"]
        self.web_port = int(values["PORT"])
        self.peer_if = values["PEER_IFNAME"]
        self.daemon_pid = int(values["DAEMON_PID"])
        if not values.get("REGISTRY_PID"):
            raise SystemExit("nmos story: no stand-in registry running (start with TOVREN_RUN_NMOS=registry)")
        self.api_port = int(values["NMOS_PORT"])
        self.registry_port = int(values["REGISTRY_PORT"])

    def peer_cmd(self, argv):
        return [self.run, "peer"] + list(argv)

    def exec_cmd(self, argv):
        return [self.run, "exec"] + list(argv)


S = None  # the Setup, made in main


# --- HTTP from the peer side (curl) --------------------------------------------------------

class Answer:
    def __init__(self, status, headers, body, reason=""):
        self.status, self.headers, self.body, self.reason = status, headers, body, reason

    def json(self):
        try:
            return json.loads(self.body)
        except ValueError:
            return None


def curl(method, url, body=None, follow=False, headers=()):
    """One request on the peer side, as curl makes it (by the story's agent there: the stories
    poll); the last answer of a redirect chain when follow."""
    headers = list(headers)
    if body is not None:
        headers.append("Content-Type: application/json")
    if follow:
        method = "GET" if body is None else "POST"  # as curl -L without -X: GET kept through 307s
    a = story_support.peer_http(S.run, method, url, body=body, headers=headers, follow=follow)
    return Answer(a["status"], a["headers"], a["body"], a["reason"])


def web(path):
    return "http://%s:%d%s" % (S.daemon_addr, S.web_port, path)


def api(path):
    return "http://%s:%d%s" % (S.daemon_addr, S.api_port, path)


def registry_url(path):
    return "http://%s:%d%s" % (S.peer_addr, S.registry_port, path)


def configure(path, value):
    return curl("POST", web("/API/configure_device"), json.dumps({"path": path, "value": value}))


def device_state():
    a = curl("GET", web("/API/get_device_status"), json.dumps({"path": "$"}))
    doc = a.json()
    return doc["data"]["value"] if a.status == 200 and doc else None


def sessions(kind):
    state = device_state()
    return state["sessions"][kind] if state else []


# --- the simulated driver's control socket ------------------------------------------------

def driver(command):
    """One command on the simulator's control socket (one connection per command: the
    simulator serves one client at a time)."""
    return story_support.driver(S.control, command)


def ipv4_number(text):
    a, b, c, d = (int(x) for x in text.split("."))
    return (a << 24) | (b << 16) | (c << 8) | d


# --- the registry's record and the schema checker ------------------------------------------

LOG_BASE = [0]  # registry log lines written before this story (an earlier run's)


def registry_log(since=None):
    """The registry's requests since the story began (or since the given line count)."""
    try:
        with open(S.registry_log, encoding="utf-8") as f:
            lines = [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        lines = []
    return lines[LOG_BASE[0] if since is None else since:]


def registry_log_length():
    return LOG_BASE[0] + len(registry_log())


def registrations(log):
    return [e for e in log if e["method"] == "POST" and e["path"].endswith("/resource")]


def validate(cases, folder):
    """{case name: "ok" or the reasons} from the shared schema checker."""
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump([{"name": n, "schema": s, "document": d} for n, s, d in cases], f)
    try:
        run = subprocess.run(["/usr/bin/python3", SCHEMA_CHECK, folder, f.name], capture_output=True, text=True,
                             timeout=120)
    finally:
        os.unlink(f.name)
    if run.returncode != 0:
        check(False, "schema checker ran (%s)" % run.stderr.strip())
        return {}
    verdicts = {}
    for line in run.stdout.splitlines():
        if line.startswith("ok "):
            verdicts[line[3:]] = "ok"
        elif line.startswith("fail "):
            name, _, why = line[5:].partition(": ")
            verdicts[name] = why
    return verdicts


def check_valid(cases, folder):
    verdicts = validate(cases, folder)
    for name, schema, _ in cases:
        check(verdicts.get(name) == "ok", "%s valid as %s (%s)" % (name, schema, verdicts.get(name, "unchecked")))


# --- the CometD watcher on the peer side ---------------------------------------------------

class StatusWatch:
    """The official CometD client subscribed to "/ravenna/status"; collects every message."""

    def __init__(self):
        self.proc = subprocess.Popen(S.peer_cmd(["node", PEER_JS, "watch", S.daemon_addr, str(S.web_port)]),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def seen(self, text):
        with self.lock:
            return any(text in line for line in self.lines)

    def messages(self):
        with self.lock:
            out = []
            for line in self.lines:
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass
            return out

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def registered_state(messages):
    """The last "registered" flag the node published on the status channel, or None."""
    flag = None
    for m in messages:
        if isinstance(m, dict) and m.get("path") == "$.NMOS":
            server = ((m.get("value") or {}).get("state") or {}).get("registrationServer") or {}
            if "registered" in server:
                flag = server["registered"]
    return flag


# --- the story ------------------------------------------------------------------------------

def step(name):
    def wrap(fn):
        def run(*args):
            start = time.monotonic()
            print("-- nmos: %s" % name, flush=True)
            try:
                return fn(*args)
            finally:
                print("-- nmos: %s took %.1f s" % (name, time.monotonic() - start), flush=True)
        return run
    return wrap


@step("a source and a sink without a source, before the node is on")
def make_sessions(ctx):
    before = {s["id"] for s in sessions("sources")}
    a = configure("$.sessions.sources[?(@.id==0)][0]", {"name": "NMOS story source %d" % os.getpid(), "io": "Audio Device"})
    check(a.status == 200 and a.json() == {"code": 200, "error": "Success"}, "source made (%d %s)" % (a.status, a.body))
    made = eventually(lambda: [s for s in sessions("sources") if s["id"] not in before], 15)
    check(bool(made), "the new source is in the device state")
    ctx["source"] = made[0] if made else {}
    before = {s["id"] for s in sessions("sinks")}
    a = configure("$.sessions.sinks[?(@.id==0)][0]",
                  {"name": "NMOS story sink %d" % os.getpid(), "io": "Audio Device", "map": list(range(8))})
    check(a.status == 200 and a.json() == {"code": 200, "error": "Success"}, "sink made (%d %s)" % (a.status, a.body))
    made = eventually(lambda: [s for s in sessions("sinks") if s["id"] not in before], 15)
    check(bool(made), "the new sink is in the device state")
    ctx["sink"] = made[0] if made else {}


@step("1 the node switched on over REST, registered")
def switch_on(ctx):
    watch = StatusWatch()
    ctx["watch"] = watch
    check(eventually(lambda: watch.seen("SUBSCRIBED") or watch.proc.poll() is not None, 30) and
          watch.seen("SUBSCRIBED"), "the CometD client subscribed to /ravenna/status")
    for path, value in (("$.NMOS.configuration.mode", 0),
                        ("$.NMOS.configuration.address", "%s:%d" % (S.peer_addr, S.registry_port)),
                        ("$.NMOS.api.port", S.api_port),
                        ("$.NMOS.api.enable", True)):
        a = configure(path, value)
        check(a.status == 200 and a.json() == {"code": 200, "error": "Success"},
              "configure %s %s (%d %s)" % (path, json.dumps(value), a.status, a.body))
    check(eventually(lambda: registered_state(watch.messages()) is True, 30) is not None,
          "/ravenna/status reports \"registered\" true")
    # The configured registry reads as in use: its address and port, available.
    server = ((device_state() or {}).get("NMOS", {}).get("state") or {}).get("registrationServer") or {}
    check(server.get("address") == S.peer_addr and server.get("port") == str(S.registry_port) and
          server.get("available") is True and server.get("registered") is True,
          "the state names the registry in use (%s)" % server)


@step("2 the registry's record")
def registry_record(ctx):
    kinds = ("node", "device", "source", "flow", "sender", "receiver")

    def complete():
        have = {e["body"]["type"] for e in registrations(registry_log()) if e.get("status") in (200, 201)}
        return set(kinds) <= have
    check(eventually(complete, 30) is not None, "every kind registered")
    t0 = time.monotonic()
    beats = eventually(lambda: [e for e in registry_log() if "/health/nodes/" in e["path"]][1:] and
                       [e for e in registry_log() if "/health/nodes/" in e["path"]], 20)
    check(bool(beats), "at least two heartbeats (waited %.1f s)" % (time.monotonic() - t0))
    if beats:
        spacing = [round(b["t"] - a["t"], 2) for a, b in zip(beats, beats[1:])]
        print("   heartbeat spacing (s): %s" % spacing, flush=True)
    log = registry_log()
    posts = registrations(log)
    check(all("host" in e["headers"] for e in log), "every registry request carries Host")
    check(all(e["status"] in (200, 201) for e in posts),
          "every registration accepted (valid body, parents known): %s" %
          [(e["body"].get("type") if isinstance(e["body"], dict) else e["body"], e["status"])
           for e in posts if e["status"] not in (200, 201)])
    # Parents first: each resource's parent ids were registered by an earlier request.
    seen, order_ok = set(), True
    parents = {"device": ["node_id"], "source": ["device_id"], "flow": ["source_id", "device_id"],
               "sender": ["device_id"], "receiver": ["device_id"]}
    for e in posts:
        data = e["body"]["data"]
        for member in parents.get(e["body"]["type"], []):
            if data.get(member) not in seen:
                order_ok = False
        seen.add(data["id"])
    check(order_ok, "parents registered before their children")
    nodes = [e["body"]["data"] for e in posts if e["body"]["type"] == "node"]
    serial = device_state()["identity"]["serial"]
    want = str(uuid.uuid5(NMOS_ID_NAMESPACE, serial))
    check(bool(nodes) and nodes[-1]["id"] == want, "node id %s is uuid5 of the serial %r (%s)" %
          (nodes[-1]["id"] if nodes else None, serial, want))
    ctx["node_id"] = want
    ctx["ids"] = {e["body"]["type"] + ":" + e["body"]["data"]["id"] for e in posts}


def node_list(collection):
    a = curl("GET", api("/x-nmos/node/v1.2/%s/" % collection))
    return a.json() if a.status == 200 else []


@step("3 the Node and Connection APIs from the peer side")
def documents(ctx):
    node = "/x-nmos/node/v1.2/"
    conn = "/x-nmos/connection/v1.0/"
    cases, is05 = [], []

    def get(path, schema, is05_doc=False, status=200):
        a = curl("GET", api(path))
        check(a.status == status, "GET %s answers %d (%d)" % (path, status, a.status))
        doc = a.json()
        if doc is not None:
            (is05 if is05_doc else cases).append((path, schema, doc))
        return doc

    check(curl("GET", api("/x-nmos/")).json() == ["node/", "connection/"], "x-nmos root")
    get(node, "nodeapi-base.json")
    me = get(node + "self/", "node.json") or {}
    endpoints = (me.get("api") or {}).get("endpoints") or []
    check({"host": S.daemon_addr, "port": S.api_port, "protocol": "http"} in endpoints,
          "\"api\".\"endpoints\" holds %s:%d (%s)" % (S.daemon_addr, S.api_port, endpoints))
    check(me.get("id") == ctx.get("node_id"), "self is the registered node")
    devices = get(node + "devices/", "devices.json") or []
    for d in devices:
        get(node + "devices/" + d["id"], "device.json")
    for plural, single in (("sources", "source.json"), ("flows", "flow.json"), ("senders", "sender.json"),
                           ("receivers", "receiver.json")):
        items = get(node + plural + "/", plural + ".json") or []
        for x in items:
            get(node + plural + "/" + x["id"], single)
        ctx[plural] = items
    get(conn, "connectionapi-base.json", True)
    get(conn + "single/", "connectionapi-single.json", True)
    get(conn + "bulk/", "connectionapi-bulk.json", True)
    senders = get(conn + "single/senders/", "sender-receiver-base.json", True) or []
    receivers = get(conn + "single/receivers/", "sender-receiver-base.json", True) or []
    for s in senders:
        get(conn + "single/senders/" + s, "connectionapi-sender.json", True)
        get(conn + "single/senders/" + s + "constraints/", "v1.0-constraints-schema.json", True)
        for sub in ("staged/", "active/"):
            get(conn + "single/senders/" + s + sub, "v1.0-sender-response-schema.json", True)
    for r in receivers:
        get(conn + "single/receivers/" + r, "connectionapi-receiver.json", True)
        get(conn + "single/receivers/" + r + "constraints/", "v1.0-constraints-schema.json", True)
        for sub in ("staged/", "active/"):
            get(conn + "single/receivers/" + r + sub, "v1.0-receiver-response-schema.json", True)
    check_valid(cases, S.is04)
    check_valid(is05, S.is05)
    print("   %d Node API and %d Connection API documents validated" % (len(cases), len(is05)), flush=True)

    # The device lists the node's senders and receivers; no sender offers "auto" as its
    # destination; the PTP clock is traceable only while locked.
    for d in devices:
        check(sorted(d.get("senders", [])) == sorted(x["id"] for x in ctx["senders"]) and
              sorted(d.get("receivers", [])) == sorted(x["id"] for x in ctx["receivers"]),
              "the device lists the senders and receivers (%s %s)" % (d.get("senders"), d.get("receivers")))
    for s in senders:
        for leg in curl("GET", api(conn + "single/senders/" + s + "constraints/")).json() or []:
            pattern = (leg.get("destination_ip") or {}).get("pattern", "")
            check("auto" not in pattern, "sender %s: destination_ip offers no \"auto\" (%s)" % (s, pattern[:40]))
    for clock in me.get("clocks", []):
        if clock.get("ref_type") == "ptp":
            check(clock.get("traceable") == clock.get("locked"),
                  "the PTP clock is traceable only while locked (%s)" % clock)

    # Method x path: every answer of 400 and up is a JSON error with the CORS headers, and none
    # changes anything; the preflight allows the headers it asks for.
    receiver_id = ctx["receivers"][0]["id"] if ctx["receivers"] else "none"
    sender_id = senders[0].rstrip("/") if senders else "none"
    before = curl("GET", api(node + "receivers/" + receiver_id)).body
    rows = [
        ("TRACE", "/x-nmos/", 501, None),
        ("FOO", node + "self", 501, None),
        ("PUT", node + "receivers/" + receiver_id, 405, "GET, HEAD, OPTIONS"),
        ("GET", node + "self/extra", 404, None),
        ("GET", conn + "single/senders/" + sender_id + "/staged/extra", 404, None),
        ("DELETE", node + "devices/", 405, "GET, HEAD, OPTIONS"),
    ]
    for method, path, status, allow in rows:
        a = curl(method, api(path), None if method in ("GET", "TRACE") else "{}")
        doc = a.json()
        check(a.status == status and isinstance(doc, dict) and doc.get("code") == status and "error" in doc and
              "debug" in doc and a.headers.get("content-type") == "application/json",
              "%s %s: %d with a JSON error (%d %s)" % (method, path, status, a.status, a.body[:80]))
        check(a.headers.get("access-control-allow-origin") == "*" and "access-control-allow-methods" in a.headers,
              "%s %s: CORS headers (%s)" % (method, path, sorted(a.headers)))
        check(a.headers.get("allow") == allow, "%s %s: Allow %s (%s)" % (method, path, allow, a.headers.get("allow")))
    check(curl("GET", api(node + "receivers/" + receiver_id)).body == before,
          "the refused requests changed nothing")
    pre = curl("OPTIONS", api(conn + "single/senders/" + sender_id + "/staged"),
               headers=("Origin: http://controller.example", "Access-Control-Request-Method: PATCH",
                        "Access-Control-Request-Headers: content-type, x-api-key"))
    check(pre.status == 200 and pre.headers.get("access-control-allow-headers") == "content-type, x-api-key" and
          pre.headers.get("access-control-allow-methods") == "GET, HEAD, PATCH, OPTIONS",
          "the preflight allows what it asks for (%d %s)" % (pre.status, pre.headers))

    # Our source's sender: its flow's source is the node source labelled with the session.
    source = ctx["source"]
    sdp_path = "/by-id/%d" % source.get("id", 0)
    page = curl("GET", web(sdp_path))
    ctx["sdp"] = page.body
    sender = None
    for s in ctx["senders"]:
        href = s.get("manifest_href", "")
        if href.endswith(sdp_path):
            sender = s
    check(sender is not None, "a sender's manifest_href names %s" % sdp_path)
    ctx["sender"] = sender or {}
    if sender:
        check(sender["manifest_href"].startswith("http://%s:%d/" % (S.daemon_addr, S.web_port)),
              "manifest_href on the web port (%s)" % sender["manifest_href"])
        path = conn + "single/senders/" + sender["id"] + "/transportfile"
        first = curl("GET", api(path))
        check(first.status == 307 and first.headers.get("location") == sender["manifest_href"],
              "transportfile redirects to the manifest (%d %s)" % (first.status, first.headers.get("location")))
        check(first.reason == "Temporary Redirect", "the redirect's reason phrase (%r)" % first.reason)
        a = curl("GET", api(path), follow=True)
        check(a.status == 200 and a.headers.get("content-type", "").startswith("application/sdp"),
              "the redirect ends at the source's SDP (%d %s)" % (a.status, a.headers.get("content-type")))
        check(a.headers.get("cache-control") == "no-cache",
              "the SDP is not to be cached (%s)" % a.headers.get("cache-control"))
        check(a.body == page.body, "the same SDP as %s" % sdp_path)
        parsed = sdp_transform(a.body)
        check(bool(parsed.get("media")), "sdp-transform parses it (%s)" % parsed.get("name"))
        ctx["parsed_sdp"] = parsed


def sdp_transform(text):
    run = subprocess.run(["node", PEER_JS, "sdp"], input=text, capture_output=True, text=True, timeout=30)
    try:
        return json.loads(run.stdout)
    except ValueError:
        check(False, "sdp-transform ran (%s)" % run.stderr.strip())
        return {}


def media_address(parsed):
    m = parsed["media"][0]
    ip = (m.get("connection") or parsed.get("connection") or {}).get("ip", "").split("/")[0]
    return ip, m["port"]


@step("4 an IS-05 receiver PATCH makes the sink receive")
def receiver_patch(ctx):
    sink, sender, parsed = ctx["sink"], ctx["sender"], ctx.get("parsed_sdp")
    if not sender or not parsed:
        check(False, "a sender and its SDP to connect")
        return
    conn = "/x-nmos/connection/v1.0/single/receivers/"
    receivers = curl("GET", api(conn)).json() or []
    # The receiver of our sink: its IS-04 label is the sink's name.
    mine = [r for r in node_list("receivers") if r.get("label") == sink.get("name")]
    check(len(mine) == 1, "one receiver labelled %r" % sink.get("name"))
    if not mine:
        return
    rid = mine[0]["id"]
    check(rid + "/" in receivers, "the receiver is in the Connection API")
    ctx["receiver"] = rid
    version_before = mine[0]["version"]
    body = {"sender_id": sender["id"], "master_enable": True, "activation": {"mode": "activate_immediate"},
            "transport_file": {"type": "application/sdp", "data": ctx["sdp"]}}
    a = curl("PATCH", api(conn + rid + "/staged"), json.dumps(body))
    check(a.status == 200, "PATCH staged answers 200 (%d %s)" % (a.status, a.body[:200]))
    if a.json() is not None:
        check_valid([("PATCH answer", "v1.0-receiver-response-schema.json", a.json())], S.is05)
    want_source = "manual://" + parsed.get("name", "")

    def connected():
        s = [x for x in sessions("sinks") if x["id"] == sink["id"]]
        return s[0] if s and s[0].get("source") == want_source else None
    s = eventually(connected, 15)
    check(s is not None, "the sink's source is %r" % want_source)
    check(bool(s) and s.get("manual_SDP") == ctx["sdp"], "the sink's manual_SDP is the sender's SDP")
    ip, port = media_address(parsed)

    def added():
        for st in driver({"cmd": "streams"})["streams"]:
            if st["session_id"] == sink["id"] and not st["is_source"]:
                return st
        return None
    stream = eventually(added, 15)
    check(stream is not None and stream["dest_ip"] == ipv4_number(ip) and stream["udp_dest_port"] == port,
          "the simulated driver holds the sink's stream to %s:%d (%s)" %
          (ip, port, stream and (stream["dest_ip"], stream["udp_dest_port"])))
    if not stream:
        return
    r = driver({"cmd": "set_stream_status", "handle": stream["handle"], "status": 16, "min_time": 48})
    check(r.get("ok") is True, "the simulator reports the stream receiving")
    code = eventually(lambda: [x for x in sessions("sinks") if x["id"] == sink["id"] and
                               x["state"]["code"] == 3], 15)
    check(bool(code), "the sink reaches code 3")
    active = curl("GET", api(conn + rid + "/active")).json() or {}
    check(active.get("sender_id") == sender["id"] and active.get("master_enable") is True and
          (active.get("transport_file") or {}).get("data") == ctx["sdp"],
          "the receiver's active shows the sender and its SDP")
    check_valid([("receiver active", "v1.0-receiver-response-schema.json", active)], S.is05)

    def subscribed():
        doc = curl("GET", api("/x-nmos/node/v1.2/receivers/" + rid)).json() or {}
        return doc if doc.get("subscription") == {"sender_id": sender["id"], "active": True} else None
    doc = eventually(subscribed, 15)
    check(doc is not None, "the receiver's subscription is {%s, true}" % sender["id"])

    def registered_version():
        for e in registrations(registry_log()):
            data = e["body"]["data"]
            if e["body"]["type"] == "receiver" and data["id"] == rid and data["version"] != version_before and \
                    data.get("subscription") == {"sender_id": sender["id"], "active": True}:
                return data["version"]
        return None
    check(eventually(registered_version, 20) is not None, "the registry receives the receiver's new version")


@step("5 an IS-05 sender PATCH moves the source's group")
def sender_patch(ctx):
    sender, source = ctx["sender"], ctx["source"]
    if not sender:
        check(False, "a sender to move")
        return
    conn = "/x-nmos/connection/v1.0/single/senders/"
    version_before = (curl("GET", api("/x-nmos/node/v1.2/senders/" + sender["id"])).json() or {}).get("version")
    sap = SapWatch()
    try:
        streams_before = sorted(json.dumps(st, sort_keys=True) for st in driver({"cmd": "streams"})["streams"])
        a = curl("PATCH", api(conn + sender["id"] + "/staged"),
                 json.dumps({"transport_params": [{"destination_ip": SENDER_GROUP, "destination_port": SENDER_PORT}]}))
        check(a.status == 200 and ((a.json() or {}).get("activation") or {}).get("activation_time", 0) is None,
              "a PATCH without activation answers 200, nothing activated (%d %s)" % (a.status, a.body[:200]))
        # Answered after the device got whatever the PATCH sent: nothing to wait for.
        check(sorted(json.dumps(st, sort_keys=True) for st in driver({"cmd": "streams"})["streams"]) ==
              streams_before, "staging only leaves the driver's streams as they were")
        check(SENDER_GROUP not in curl("GET", web("/by-id/%d" % source["id"])).body,
              "and the source's SDP too")
        staged_answer = a.json()
        log_before = registry_log_length()
        a = curl("PATCH", api(conn + sender["id"] + "/staged"), json.dumps({"activation": {"mode": "activate_immediate"}}))
        check(a.status == 200, "activate_immediate answers 200 (%d %s)" % (a.status, a.body[:200]))
        if a.json() is not None and staged_answer is not None:
            check_valid([("sender staged answer", "v1.0-sender-response-schema.json", staged_answer),
                         ("sender PATCH answer", "v1.0-sender-response-schema.json", a.json())], S.is05)
        mine = lambda: [x for x in sessions("sources") if x["id"] == source["id"]]
        s = mine()
        check(bool(s) and s[0].get("enabled") is True, "the source keeps \"enabled\"")
        moved = eventually(lambda: SENDER_GROUP in curl("GET", web("/by-id/%d" % source["id"])).body, 15)
        check(bool(moved), "the source's SDP names %s" % SENDER_GROUP)
        sdp = curl("GET", web("/by-id/%d" % source["id"])).body
        parsed = sdp_transform(sdp)
        check(media_address(parsed) == (SENDER_GROUP, SENDER_PORT), "its media is %s:%d (%s)" %
              (SENDER_GROUP, SENDER_PORT, media_address(parsed) if parsed.get("media") else None))
        check(eventually(lambda: sap.heard(SENDER_GROUP), 20) is not None,
              "a SAP announcement on the wire names %s" % SENDER_GROUP)

        def record():
            for st in driver({"cmd": "streams"})["streams"]:
                if st["session_id"] == source["id"] and st["is_source"] and \
                        st["dest_ip"] == ipv4_number(SENDER_GROUP) and st["udp_dest_port"] == SENDER_PORT:
                    return st
            return None
        check(eventually(record, 15) is not None, "the simulated driver holds the source's stream to %s:%d" %
              (SENDER_GROUP, SENDER_PORT))
        active = curl("GET", api(conn + sender["id"] + "/active")).json() or {}
        legs = active.get("transport_params") or [{}]
        check(legs[0].get("destination_ip") == SENDER_GROUP and legs[0].get("destination_port") == SENDER_PORT,
              "the sender's active shows the new group (%s)" % legs[0])

        def registered():
            for e in registrations(registry_log()):
                data = e["body"]["data"]
                if e["body"]["type"] == "sender" and data["id"] == sender["id"] and data["version"] != version_before:
                    return True
            return None
        check(eventually(registered, 20) is not None, "the registry receives the sender's new version")
        # One activation, one registration of its sender, in the version the Node API shows.
        # Two heartbeats later every registration pass the activation queued has run (one
        # worker sends the passes and the heartbeats, in order).
        after = registry_log_length()
        beats = lambda: [e for e in registry_log(after) if "/health/nodes/" in e["path"]]
        check(eventually(lambda: len(beats()) >= 2 or None, 30) is not None, "two heartbeats after it")
        posts = [e["body"]["data"]["version"] for e in registrations(registry_log(log_before))
                 if e["body"]["type"] == "sender" and e["body"]["data"]["id"] == sender["id"]]
        shown = (curl("GET", api("/x-nmos/node/v1.2/senders/" + sender["id"])).json() or {}).get("version")
        check(posts == [shown], "the activation registered the sender once, in the version the Node API shows "
              "(%s; shown %s)" % (posts, shown))
    finally:
        sap.close()


class SapWatch:
    """tshark on the peer's interface, decoding SAP announcements as they arrive."""

    def __init__(self):
        argv = ["tshark", "-l", "-n", "-i", S.peer_if, "-f", "udp port 9875", "-Y", "sap",
                "-T", "fields", "-e", "sdp.connection_info.address", "-a", "duration:60"]
        self.proc = subprocess.Popen(S.peer_cmd(argv), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.lock = threading.Lock()
        self.capturing = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()
        # The announcement that follows a change goes out at once: capture before the change.
        check(self.capturing.wait(CAPTURE_START), "tshark captures on %s" % S.peer_if)

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.strip())

    def _read_err(self):
        for line in self.proc.stderr:
            if "Capture started" in line:
                self.capturing.set()

    def heard(self, address):
        with self.lock:
            return any(address in line for line in self.lines)

    def close(self):
        story_support.stop_child(self.proc)


def run_script(command, seconds):
    """scripts/run start|stop, its output through a file: the processes start leaves
    running must not hold a pipe of ours open."""
    with tempfile.TemporaryFile("w+") as out:
        rc = subprocess.run([S.run, command], stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            timeout=seconds).returncode
        out.seek(0)
        return rc, out.read()


@step("6 off (503), on, stop and start with the saved node")
def off_on_restart(ctx):
    a = configure("$.NMOS.api.enable", False)
    check(a.json() == {"code": 200, "error": "Success"}, "switched off (%s)" % a.body)
    check(eventually(lambda: curl("GET", api("/x-nmos/")).status == 503, 10) is not None,
          "the API port answers 503")
    watch = ctx["watch"]
    a = configure("$.NMOS.api.enable", True)
    check(a.json() == {"code": 200, "error": "Success"}, "switched on again (%s)" % a.body)
    check(eventually(lambda: curl("GET", api("/x-nmos/")).status == 200, 15) is not None,
          "the API port answers again")
    check(eventually(lambda: registered_state(watch.messages()) is True, 30) is not None, "registered again")
    watch.close()
    # Restored sinks keep their session ids, so receivers keep theirs as well as their labels.
    ids_before = {c: sorted(x["id"] for x in node_list(c))
                  for c in ("devices", "sources", "flows", "senders", "receivers")}
    receiver_labels = sorted(x["label"] for x in node_list("receivers"))
    deletes_before = [e for e in registry_log() if e["method"] == "DELETE"]
    print("   (DELETEs while switched off: %d)" % len(deletes_before), flush=True)
    # A receiver id on the sender, activated: kept with the saved configuration too.
    sender = ctx.get("sender") or {}
    conn = "/x-nmos/connection/v1.0/single/"
    if sender and ctx.get("receiver"):
        seen = len(registrations(registry_log()))
        a = curl("PATCH", api(conn + "senders/" + sender["id"] + "/staged"),
                 json.dumps({"receiver_id": ctx["receiver"], "activation": {"mode": "activate_immediate"}}))
        check(a.status == 200, "the sender takes a receiver id (%d %s)" % (a.status, a.body[:200]))
        active = curl("GET", api(conn + "senders/" + sender["id"] + "/active")).json() or {}
        check(active.get("receiver_id") == ctx["receiver"], "the sender's active keeps the receiver id")

        # A multicast sender names no receiver in IS-04 (only a unicast one does); the
        # activation is a new version all the same.
        def sender_registered():
            for e in registrations(registry_log())[seen:]:
                data = e["body"]["data"]
                if e["body"]["type"] == "sender" and data["id"] == sender["id"] and \
                        (data.get("subscription") or {}).get("receiver_id", "absent") is None:
                    return True
            return None
        # Settled before the stop: the registry has the sender's new version.
        check(eventually(sender_registered, 20) is not None,
              "the registry receives the sender's new version, multicast: no receiver id")
    receiver_active = curl("GET", api(conn + "receivers/" + str(ctx.get("receiver")) + "/active")).json() or {}
    log_lines = registry_log_length()
    rc, text = run_script("stop", 120)
    check(rc == 0, "scripts/run stop%s" % ("" if rc == 0 else " (%d %s)" % (rc, text[-500:])))
    # The registry's log: every resource DELETEd at the stop, the node last.
    deleted = [e["path"] for e in registry_log(log_lines) if e["method"] == "DELETE"]
    held = sum(len(ids) for ids in ids_before.values()) + 1
    check(len(deleted) == held and deleted[-1].endswith("/nodes/" + str(ctx.get("node_id"))),
          "stop DELETEs the node's %d resources, the node last (%d: %s)" % (held, len(deleted), deleted[-3:]))
    log_lines = registry_log_length()
    with open(S.config, encoding="utf-8") as f:
        saved = json.load(f).get("NMOS")
    check(isinstance(saved, dict) and list(saved) == ["api", "configuration", "connections"],
          "the saved file holds \"NMOS\" with api, configuration and the connections (%s)" % (list(saved or {})))
    check((saved or {}).get("api") == {"port": S.api_port, "enable": True}, "saved api %s" % (saved or {}).get("api"))
    rc, text = run_script("start", 300)
    check(rc == 0, "scripts/run start%s" % ("" if rc == 0 else " (%d %s)" % (rc, text[-500:])))
    S.read_run_env()
    node_id = ctx.get("node_id")

    def node_again():
        posts = registrations(registry_log(log_lines))
        return [e for e in posts if e["body"]["type"] == "node" and e["body"]["data"]["id"] == node_id and
                e["status"] in (200, 201)]
    check(eventually(node_again, 45) is not None, "the node registers again with the same id")
    last = {}

    def same_ids():
        last["ids"] = {c: sorted(x["id"] for x in node_list(c)) for c in ids_before}
        return last["ids"] == ids_before
    check(eventually(same_ids, 30) is not None,
          "the same device, source, flow, sender and receiver ids after the restart (%s)" %
          {c: (ids_before[c], ids) for c, ids in (last.get("ids") or {}).items() if ids != ids_before[c]})

    def receivers_follow_sinks():
        """{receiver id: label} once the node's receivers are the sinks' by id and name."""
        want = {str(uuid.uuid5(NMOS_ID_NAMESPACE, "%sReceiver %d" % (node_id, s["id"]))): s["name"]
                for s in sessions("sinks")}
        have = {x["id"]: x["label"] for x in node_list("receivers")}
        last["receivers"] = (want, have)
        return want if want == have and sorted(have.values()) == receiver_labels else None
    expected = eventually(receivers_follow_sinks, 30)
    check(expected is not None, "every receiver again, its id from its sink's session id%s" %
          ("" if expected else " (wanted, had: %s)" % (last.get("receivers"),)))
    check(eventually(lambda: sorted((curl("GET", registry_url("/_standin/table")).json() or {})
                                    .get("receivers", {})) == sorted(expected or {}), 30) is not None,
          "the registry holds every receiver again")

    # The connection state tells what the device does: the receiver's sink plays the saved
    # SDP, and the active side shows it with the sender it came from; the sender keeps its
    # receiver id.
    rid = ctx.get("receiver")
    if rid and sender:
        def restored():
            doc = curl("GET", api(conn + "receivers/" + rid + "/active")).json() or {}
            last["active"] = doc
            return doc if doc.get("sender_id") == sender["id"] else None
        active = eventually(restored, 30)
        check(active is not None and (active.get("transport_file") or {}).get("data") == ctx.get("sdp") and
              active.get("master_enable") is True,
              "the receiver's active keeps the sender id and transport file (%s)" % (last.get("active"),))
        legs = (active or {}).get("transport_params") or [{}]
        before = (receiver_active.get("transport_params") or [{}])[0]
        check(legs[0].get("multicast_ip") == before.get("multicast_ip") and legs[0].get("multicast_ip") and
              legs[0].get("source_ip") == before.get("source_ip"),
              "and its legs from the SDP the sink plays (%s, before %s)" % (legs[0], before))
        staged = curl("GET", api(conn + "receivers/" + rid + "/staged")).json() or {}
        check(staged.get("sender_id") == sender["id"], "staged shows the same sender (%s)" % staged.get("sender_id"))
        sender_docs = [curl("GET", api(conn + "senders/" + sender["id"] + "/" + sub)).json() or {}
                       for sub in ("active", "staged")]
        check(all(d.get("receiver_id") == rid for d in sender_docs),
              "the sender's active and staged keep the receiver id (%s)" % [d.get("receiver_id") for d in sender_docs])
        check_valid([("restored receiver active", "v1.0-receiver-response-schema.json", active or {}),
                     ("restored receiver staged", "v1.0-receiver-response-schema.json", staged),
                     ("restored sender active", "v1.0-sender-response-schema.json", sender_docs[0]),
                     ("restored sender staged", "v1.0-sender-response-schema.json", sender_docs[1])], S.is05)


def after_stop():
    """After the run's final stop (run_e2e.sh checks that no process of the run is left, the
    registry included): the saved node is still on."""
    with open(S.config, encoding="utf-8") as f:
        saved = json.load(f).get("NMOS") or {}
    check(list(saved) == ["api", "configuration", "connections"] and saved["api"].get("enable") is True,
          "the saved node is on (%s)" % json.dumps(saved))
    return 1 if failures else 0


def main():
    global S
    if sys.argv[1:] == ["after-stop"]:
        S = Setup(running=False)
        return after_stop()
    return run_story("nmos story", [make_sessions, switch_on, registry_record, documents, receiver_patch,
                                    sender_patch, off_on_restart])


def run_story(title, steps):
    """Runs steps (each takes the story's ctx) in order against the running system; a broken
    step fails the story with what broke. The exit status."""
    global S
    S = Setup()
    LOG_BASE[0] = len(registry_log())
    ctx = {}
    start = time.monotonic()
    try:
        for do in steps:
            do(ctx)
    except Exception as e:  # a broken step fails the story, with what broke
        import traceback
        traceback.print_exc()
        check(False, "the story ran to its end (%s: %s)" % (type(e).__name__, e))
    finally:
        if "watch" in ctx:
            ctx["watch"].close()
    print("%s: %.1f s, %d failure(s)" % (title, time.monotonic() - start, len(failures)), flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
