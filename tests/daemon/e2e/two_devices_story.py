#!/usr/bin/python3
"""Two devices on one link: device A is the group's run (`scripts/run start`, its NMOS node on);
this story starts device B with TOVREN_RUN_JOIN=<A>, so that both daemons, each with its own
namespace, avahi and simulated driver, share one layer-2 segment with the far end.

    two_devices_story.py      (on the host; every request goes from the far end)

  1. B starts on A's link (the next address of A's /24) and both answer from the far end;
  2. A makes a source; B's sinks follow it by its DNS-SD name and by SAP, each gets a stream
     to the source's group from B's simulated driver, and reaches the receiving state (3)
     once that driver reports the stream's packets; a sink of A follows A's own source by
     SAP, one of B fetches its SDP over HTTP, and when A moves to 96 kHz every one of these
     sinks takes the new description; A renames its source: B's SAP sink of the old name
     is back to 0, one of the new name takes it; A deletes its source and makes it again:
     a sink of A's own following it by DNS-SD and B's SAP sink stop and take it again; a
     sink refused with -30 starts once the
     sink on its outputs goes, and an update with a top-level map is refused;
  3. a controller's connection: GET A's sender's transport file from A's Connection API and
     PATCH B's receiver with it: B's simulated driver holds the stream;
  4. B stops on its own: its namespace goes, A's run and link stay.
Prints "ok"/"FAIL" lines; exit status 1 on any failure.
"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import story_support  # noqa: E402
from story_support import checker, driver, eventually, failures  # noqa: E402

check = checker("two devices: ")

env = dict(os.environ)
run = env["TOVREN_RUN_SCRIPT"]
a_name, a_state = env["TOVREN_RUN_NAME"], env["TOVREN_RUN_STATE"]
web_port = int(env.get("TOVREN_RUN_PORT", "9090"))
api_port = int(env.get("TOVREN_RUN_NMOS_PORT", "1937"))
b_name = a_name + "b"
b_state = os.path.join(a_state, "joined")
b_env = dict(env, TOVREN_RUN_NAME=b_name, TOVREN_RUN_JOIN=a_name, TOVREN_RUN_STATE=b_state, TOVREN_RUN_NMOS="on",
             TOVREN_RUN_REGISTRY_PORT=str(int(env.get("TOVREN_RUN_REGISTRY_PORT", "8235")) + 1))
b_env.pop("TOVREN_RUN_NET", None)  # the joined run's /24 is B's
SOURCE = "two-devices source"


def run_env(state):
    with open(os.path.join(state, "run.env")) as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)


def curl(method, url, body=None, follow=False):
    """(status, body) of one request from the far end of the link, as curl makes it (by the
    story's agent there); the body as it came: an SDP keeps its CR LF line ends."""
    if follow:
        method = "GET" if body is None else "POST"  # as curl -L without -X
    a = story_support.peer_http(run, method, url, body=body, follow=follow, env=env,
                                headers=["Content-Type: application/json"] if body is not None else [])
    return a["status"], a["body"]


def as_json(text):
    try:
        return json.loads(text)
    except ValueError:
        return None


def configure(addr, path, value):
    return curl("POST", "http://%s:%d/API/configure_device" % (addr, web_port), json.dumps({"path": path, "value": value}))


def sessions(addr, kind):
    status, text = curl("GET", "http://%s:%d/API/get_device_status" % (addr, web_port),
                        json.dumps({"path": "$.sessions.%s" % kind}))
    doc = as_json(text) or {}
    return (doc.get("data") or {}).get("value") or []


def named(addr, kind, name):
    return next((s for s in sessions(addr, kind) if s.get("name") == name), None)


def ipv4_number(text):
    n = 0
    for part in text.split("."):
        n = n * 256 + int(part)
    return n


def receiving_stream(control, session_id):
    for st in driver(control, {"cmd": "streams"}).get("streams", []):
        if st["session_id"] == session_id and not st["is_source"]:
            return st
    return None


a = run_env(a_state)
a_addr, a_control = a["ADDR"], os.path.join(a_state, "driver.sock")

# 1. B on A's link, a fresh device: nothing saved by an earlier run.
for saved in ("config.json", "config.json.bak"):
    if os.path.exists(os.path.join(b_state, saved)):
        os.remove(os.path.join(b_state, saved))
started = subprocess.run([run, "start"], env=b_env, capture_output=True, text=True, timeout=300)
if not check(started.returncode == 0, "device B starts with TOVREN_RUN_JOIN=%s (%s)" % (a_name, started.stderr[-2000:])):
    subprocess.run([run, "stop"], env=b_env, capture_output=True, timeout=120)
    sys.exit(1)
try:
    b = run_env(b_state)
    b_addr, b_control = b["ADDR"], os.path.join(b_state, "driver.sock")
    net = a_addr.rsplit(".", 1)[0]
    check(b_addr.rsplit(".", 1)[0] == net and b_addr != a_addr and b["PEER_ADDR"] == a["PEER_ADDR"],
          "B is on A's /24 with the same far end (A %s, B %s, far end %s)" % (a_addr, b_addr, b["PEER_ADDR"]))
    for who, addr in (("A", a_addr), ("B", b_addr)):
        status, text = curl("GET", "http://%s:%d/commands/get_device_status" % (addr, web_port))
        check(status == 200 and '"identity"' in text, "%s answers from the far end (%d)" % (who, status))

    # 2. A's source, followed by B's sinks by DNS-SD name and by SAP.
    status, text = configure(a_addr, "$.sessions.sources[?(@.id==0)][0]", {"name": SOURCE, "io": "Audio Device",
                                                                          "map": [0, 1]})
    check(status == 200, "A makes a source (%d %s)" % (status, text))
    source = eventually(lambda: named(a_addr, "sources", SOURCE), 15) or {}
    group = ((source.get("streams") or [{}])[0]).get("address", "")
    check(bool(group), "A's source sends to a group (%s)" % group)
    sinks = {}
    for sink_name, url, channels in (("by DNS-SD", "ravenna_session:" + SOURCE, [0, 1]),
                                     ("by SAP", "sap://" + SOURCE, [2, 3])):
        status, text = configure(b_addr, "$.sessions.sinks[?(@.id==0)][0]",
                                 {"name": sink_name, "io": "Audio Device", "source": url, "map": channels})
        check(status == 200, "B makes a sink %s (%s: %d %s)" % (sink_name, url, status, text))
        sinks[sink_name] = eventually(lambda: named(b_addr, "sinks", sink_name), 15) or {}
    for sink_name, sink in sinks.items():
        stream = eventually(lambda: sink.get("id") and receiving_stream(b_control, sink["id"]), 40)
        check(stream is not None and stream["dest_ip"] == ipv4_number(group or "0.0.0.0"),
              "B's driver holds the sink %s's stream to A's group %s" % (sink_name, group))
        if not stream:
            continue
        driver(b_control, {"cmd": "set_stream_status", "handle": stream["handle"], "status": 16, "min_time": 48})
        state = eventually(lambda: ((named(b_addr, "sinks", sink_name) or {}).get("state") or {}).get("code") == 3, 15)
        check(bool(state), "the sink %s is receiving (3) once the driver reports packets (%s)" %
              (sink_name, (named(b_addr, "sinks", sink_name) or {}).get("state")))

    # 2b. A sink of A's own following A's source by SAP, and one of B's fetching A's SDP over
    # HTTP, set up and waiting for packets (2); then A moves to 96 kHz: every SAP, DNS-SD
    # and HTTP sink, A's own too, takes the new description.
    status, text = configure(a_addr, "$.sessions.sinks[?(@.id==0)][0]",
                             {"name": "own by SAP", "io": "Audio Device", "source": "sap://" + SOURCE, "map": [6, 7]})
    check(status == 200, "A makes a sink on its own source by SAP (%d %s)" % (status, text))
    http_url = "http://%s:%d/by-id/%s" % (a_addr, web_port, source.get("id"))
    status, text = configure(b_addr, "$.sessions.sinks[?(@.id==0)][0]",
                             {"name": "by HTTP", "io": "Audio Device", "source": http_url, "map": [4, 5]})
    check(status == 200, "B makes a sink fetching %s (%d %s)" % (http_url, status, text))
    check(eventually(lambda: (lambda s: s.get("state", {}).get("code") == 2 and "/48000" in json.dumps(s))(
        named(b_addr, "sinks", "by HTTP") or {}), 30),
          "B's HTTP sink holds the 48 kHz description, its stream set up, no packets (2)")
    followers = ((a_addr, "own by SAP"), (b_addr, "by SAP"), (b_addr, "by DNS-SD"), (b_addr, "by HTTP"))

    def rates():
        return {name: "/96000" in json.dumps(named(addr, "sinks", name) or {}) for addr, name in followers}
    check(eventually(lambda: "/48000" in json.dumps(named(a_addr, "sinks", "own by SAP") or {}), 20),
          "A's own SAP sink has the source's description")
    status, text = configure(a_addr, "$.ios[0].configuration", {"sampleRate": 96000})
    check(status == 200, "A moves to 96 kHz (%d %s)" % (status, text))
    check(eventually(lambda: all(rates().values()), 30), "every sink takes the 96 kHz description within 30 s (%s)" %
          rates())
    configure(a_addr, "$.ios[0].configuration", {"sampleRate": 48000})
    own_sink = named(a_addr, "sinks", "own by SAP") or {}
    if own_sink.get("id"):
        configure(a_addr, "$.sessions.sinks[?(@.id==%d)][0]" % own_sink["id"], None)
    check(eventually(lambda: "/48000" in json.dumps(named(b_addr, "sinks", "by HTTP") or {}), 40),
          "B's HTTP sink follows A back to 48 kHz")

    def code(addr, name):
        return ((named(addr, "sinks", name) or {}).get("state") or {}).get("code")

    def sink_path(addr, name):
        return "$.sessions.sinks[?(@.id==%s)][0]" % (named(addr, "sinks", name) or {}).get("id")

    # 2c. A renames its source: SAP deletes the old name. B's SAP sink of the old name stops
    # and is back to "not heard" (0), one of the new name takes it; renamed back, the first
    # takes it again.
    check(eventually(lambda: code(b_addr, "by SAP") in (2, 3), 20), "B's SAP sink plays (%s)" % code(b_addr, "by SAP"))
    renamed = SOURCE + " renamed"
    status, text = configure(a_addr, "$.sessions.sources[?(@.id==%s)][0]" % source.get("id"), {"name": renamed})
    check(status == 200, "A renames its source (%d %s)" % (status, text))
    check(eventually(lambda: code(b_addr, "by SAP") == 0 and
                     (named(b_addr, "sinks", "by SAP") or {}).get("state", {}).get("sdp", {}).get("sdp") == "", 15),
          "B's SAP sink of the old name is back to 0 with no SDP (%s)" % code(b_addr, "by SAP"))
    by_sap = named(b_addr, "sinks", "by SAP") or {}
    check(by_sap.get("id") is not None and receiving_stream(b_control, by_sap["id"]) is None,
          "its stream is gone from B's driver")
    status, text = configure(b_addr, "$.sessions.sinks[?(@.id==0)][0]",
                             {"name": "by SAP renamed", "io": "Audio Device", "source": "sap://" + renamed,
                              "map": [6, 7]})
    check(status == 200 and eventually(lambda: code(b_addr, "by SAP renamed") == 2, 20),
          "a B sink of the new name takes the renamed session (%d %s)" % (status, code(b_addr, "by SAP renamed")))
    status, text = configure(a_addr, "$.sessions.sources[?(@.id==%s)][0]" % source.get("id"), {"name": SOURCE})
    check(status == 200, "A names its source back (%d %s)" % (status, text))
    check(eventually(lambda: code(b_addr, "by SAP") == 2 and code(b_addr, "by SAP renamed") == 0, 15),
          "B's first SAP sink takes it again (%s), the other one is back to 0 (%s)" %
          (code(b_addr, "by SAP"), code(b_addr, "by SAP renamed")))

    # 2c'. A sink of A's own follows A's source by its DNS-SD name. A deletes the source:
    # that sink stops (-99), B's SAP sink is back to 0; A makes a source of that name again:
    # both take it, the DNS-SD one by the name advertised again, the SAP one by SAP.
    status, text = configure(a_addr, "$.sessions.sinks[?(@.id==0)][0]",
                             {"name": "own by DNS-SD", "io": "Audio Device", "source": "ravenna_session:" + SOURCE,
                              "map": [6, 7]})
    check(status == 200 and eventually(lambda: code(a_addr, "own by DNS-SD") == 2, 20),
          "A's own DNS-SD sink plays its source (%d %s)" % (status, code(a_addr, "own by DNS-SD")))
    status, text = configure(a_addr, "$.sessions.sources[?(@.id==%s)][0]" % source.get("id"), None)
    check(status == 200, "A deletes its source (%d %s)" % (status, text))
    check(eventually(lambda: code(a_addr, "own by DNS-SD") == -99 and code(b_addr, "by SAP") == 0, 20),
          "A's own DNS-SD sink stops (-99: %s), B's SAP sink is back to 0 (%s)"
          % (code(a_addr, "own by DNS-SD"), code(b_addr, "by SAP")))
    status, text = configure(a_addr, "$.sessions.sources[?(@.id==0)][0]", {"name": SOURCE, "io": "Audio Device",
                                                                          "map": [0, 1]})
    check(status == 200, "A makes a source of the same name again (%d %s)" % (status, text))
    source = eventually(lambda: named(a_addr, "sources", SOURCE), 15) or {}
    group = ((source.get("streams") or [{}])[0]).get("address", "")
    check(eventually(lambda: code(a_addr, "own by DNS-SD") == 2, 15),
          "A's own DNS-SD sink takes the new source (%s)" % code(a_addr, "own by DNS-SD"))
    check(eventually(lambda: code(b_addr, "by SAP") == 2, 15),
          "B's SAP sink takes the new source (%s)" % code(b_addr, "by SAP"))
    configure(a_addr, sink_path(a_addr, "own by DNS-SD"), None)

    # 2d. A sink refused because another plays its outputs (-30) starts once that one goes;
    # a map at the top level of an update is refused, naming it, and changes nothing.
    status, text = configure(b_addr, "$.sessions.sinks[?(@.id==0)][0]",
                             {"name": "waiting", "io": "Audio Device", "source": "sap://" + SOURCE, "map": [0, 1]})
    check(status == 200 and eventually(lambda: code(b_addr, "waiting") == -30, 20),
          "B's sink on the DNS-SD sink's outputs is refused with -30 (%d %s)" % (status, code(b_addr, "waiting")))
    configure(b_addr, sink_path(b_addr, "by DNS-SD"), None)
    check(eventually(lambda: code(b_addr, "waiting") == 2, 10),
          "it starts once the DNS-SD sink is deleted (%s)" % code(b_addr, "waiting"))
    before = named(b_addr, "sinks", "waiting") or {}
    status, text = configure(b_addr, sink_path(b_addr, "waiting"), {"delay": 96, "map": [6, 7]})
    after = named(b_addr, "sinks", "waiting") or {}
    check(status == 400 and "map" in text and after.get("delay") == before.get("delay") and
          after.get("streams", [{}])[0].get("map") == [0, 1],
          "an update with a top-level map is refused naming it, nothing changed (%d %s)" % (status, text))
    for name in ("waiting", "by SAP renamed", "by HTTP"):
        configure(b_addr, sink_path(b_addr, name), None)

    # 3. A controller: A's sender's transport file PATCHed into B's receiver.
    status, text = configure(b_addr, "$.sessions.sinks[?(@.id==0)][0]",
                             {"name": "by NMOS", "io": "Audio Device", "map": [4, 5]})
    check(status == 200, "B makes a sink for the controller (%d %s)" % (status, text))
    nmos_sink = eventually(lambda: named(b_addr, "sinks", "by NMOS"), 15) or {}
    node = "http://%s:%d/x-nmos/node/v1.2/" % (a_addr, api_port)

    def sender():
        status, text = curl("GET", node + "senders/")
        return next((s for s in as_json(text) or [] if s.get("manifest_href", "").endswith("/by-id/%s" % source.get("id"))),
                    None)
    a_sender = eventually(sender, 20)
    check(a_sender is not None, "A's Node API lists the source's sender")

    def receiver():
        status, text = curl("GET", "http://%s:%d/x-nmos/node/v1.2/receivers/" % (b_addr, api_port))
        return next((r for r in as_json(text) or [] if r.get("label") == "by NMOS"), None)
    b_receiver = eventually(receiver, 20)
    check(b_receiver is not None, "B's Node API lists the sink's receiver")
    if a_sender and b_receiver:
        status, sdp = curl("GET", "http://%s:%d/x-nmos/connection/v1.0/single/senders/%s/transportfile" %
                           (a_addr, api_port, a_sender["id"]), follow=True)
        check(status == 200 and "s=%s" % SOURCE in sdp, "GET A's sender's transport file (%d)" % status)
        body = {"sender_id": a_sender["id"], "master_enable": True, "activation": {"mode": "activate_immediate"},
                "transport_file": {"type": "application/sdp", "data": sdp}}
        status, text = curl("PATCH", "http://%s:%d/x-nmos/connection/v1.0/single/receivers/%s/staged" %
                            (b_addr, api_port, b_receiver["id"]), json.dumps(body))
        check(status == 200, "PATCH B's receiver with it (%d %s)" % (status, text[:300]))
        stream = eventually(lambda: nmos_sink.get("id") and receiving_stream(b_control, nmos_sink["id"]), 20)
        check(stream is not None and stream["dest_ip"] == ipv4_number(group or "0.0.0.0"),
              "B's driver holds the receiver's stream to A's group %s" % group)
    if source.get("id"):
        configure(a_addr, "$.sessions.sources[?(@.id==%d)][0]" % source["id"], None)
finally:
    # 4. B goes on its own; A's run and link stay.
    stopped = subprocess.run([run, "stop"], env=b_env, capture_output=True, text=True, timeout=120)
check(stopped.returncode == 0 and stopped.stderr.strip() == "",
      "B stops with status 0 and no complaint (%s %r)" % (stopped.stdout.strip(), stopped.stderr))
names = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout.split()
check(b_name not in names and a_name in names and a_name + "-lan" in names,
      "B's namespace is gone, A's and its link's stay")
status, text = curl("GET", "http://%s:%d/commands/get_device_status" % (a_addr, web_port))
check(status == 200, "A still answers (%d)" % status)

print("two devices: %d failure(s)" % len(failures))
sys.exit(1 if failures else 0)
