#!/usr/bin/python3
"""The device across `scripts/run stop` and `start`, as a controller and a receiver see it:

  1. two sources with automatic groups, the first deleted (the second keeps the second group);
     four sinks, one of them "http://" from a Python HTTP server at the far end serving the
     second source's SDP, one "sap://" of a session nobody announces (0, "not heard", before
     and from the moment it is listed after the start, never 1); the NMOS node's API on
     (receiver ids);
     the first input renamed over the API; a typo in an io's configuration, an unknown query
     and command answered 400 and a status path that names nothing 404, each naming it;
  2. stop, then start while the HTTP server is down: the input keeps its name; sources and
     sinks keep their ids, the source its group and its SDP origin (same session id, a version
     not below the one before); the driver's record of the start: the interface name and
     frame sizes, then one add per stream (the source's), no removal;
     the NMOS receivers keep their ids; the HTTP sink shows why it has no SDP (-93, not 1);
  3. the HTTP server comes up: the sink finds it by itself and starts.

Runs while the daemon runs (started by run_e2e.sh with TOVREN_RUN_NMOS=registry, so that the
run has an NMOS API port); restarts it itself. Prints "ok"/"FAIL" lines; exit status 1 on any
failure.
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
RUN = os.path.join(REPO, "scripts", "run")
HTTP_PORT = 8093
# The sink's back-off ends at 30 s: a server that comes up is found within that, plus slack.
FOUND_AFTER_SERVER_UP = 75

env = {}

sys.path.insert(0, HERE)
import story_support  # noqa: E402
from story_support import checker, eventually, failures, stop_child  # noqa: E402

check = checker("restart: ")


def read_run_env():
    state = os.environ["TOVREN_RUN_STATE"]
    with open(os.path.join(state, "run.env"), encoding="utf-8") as f:
        env.update(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    if not env.get("NMOS_PORT"):
        raise SystemExit("restart story: the run has no NMOS API port (start with TOVREN_RUN_NMOS=registry)")


def curl(method, url, body=None):
    """(status, body) of one request at the far end, as curl makes it (by the story's agent)."""
    a = story_support.peer_http(RUN, method, url, body=body,
                                headers=["Content-Type: application/json"] if body is not None else [])
    return a["status"], a["body"]


def web(path):
    return "http://%s:%s%s" % (env["ADDR"], env["PORT"], path)


def configure(path, value):
    status, text = curl("POST", web("/API/configure_device"), json.dumps({"path": path, "value": value}))
    try:
        return status == 200 and json.loads(text) == {"code": 200, "error": "Success"}
    except ValueError:
        return False


def device_state():
    status, text = curl("GET", web("/API/get_device_status"), json.dumps({"path": "$"}))
    try:
        return json.loads(text)["data"]["value"] if status == 200 else None
    except (ValueError, KeyError, TypeError):
        return None


def input_name_and_rate():
    io = ((device_state() or {}).get("ios") or [{}])[0]
    return (io.get("ins") or [{}])[0].get("name"), io.get("configuration", {}).get("sampleRate")


def sessions(kind):
    state = device_state()
    return (state or {}).get("sessions", {}).get(kind) or []


def source_sdp(source_id):
    status, text = curl("GET", web("/by-id/%d" % source_id))
    return text if status == 200 else ""


def origin(sdp):
    """(session id, version) of the SDP's o= line, or None."""
    m = re.search(r"^o=\S+ (\d+) (\d+) ", sdp, re.M)
    return (int(m.group(1)), int(m.group(2))) if m else None


def receivers():
    status, text = curl("GET", "http://%s:%s/x-nmos/node/v1.2/receivers/" % (env["ADDR"], env["NMOS_PORT"]))
    try:
        return {r["label"]: r["id"] for r in json.loads(text)} if status == 200 else {}
    except (ValueError, KeyError, TypeError):
        return {}


def run_script(command, seconds):
    """scripts/run start|stop, its output through a file: what start leaves running must not
    hold a pipe of ours open."""
    with tempfile.TemporaryFile("w+") as out:
        rc = subprocess.run([RUN, command], stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            timeout=seconds).returncode
        out.seek(0)
        return rc, out.read()


class HttpServer:
    """Python's own HTTP server at the far end, serving one folder."""

    def __init__(self, folder):
        self.proc = subprocess.Popen([RUN, "peer", "/usr/bin/python3", "-m", "http.server", str(HTTP_PORT), "--bind",
                                      env["PEER_ADDR"], "--directory", folder],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        stop_child(self.proc)


def by_name(kind, name):
    return next((s for s in sessions(kind) if s.get("name") == name), None)


def code_of(sink_id):
    s = next((s for s in sessions("sinks") if s["id"] == sink_id), None)
    return s["state"]["code"] if s else None


def main():
    read_run_env()
    tag = "%d" % os.getpid()
    folder = tempfile.mkdtemp(prefix="tovren-restart-")
    os.chmod(folder, 0o755)
    server = None
    try:
        # 1. Sources: the first one's group is the smallest; with it gone the second keeps its own.
        names = ["Restart A %s" % tag, "Restart B %s" % tag]
        for n in names:
            check(configure("$.sessions.sources[?(@.id==0)][0]", {"name": n, "io": "Audio Device"}), "source %r made" % n)
        made = eventually(lambda: all(by_name("sources", n) for n in names) and
                          [by_name("sources", n) for n in names], 15)
        if not check(bool(made), "both sources in the device state"):
            return
        first, second = made
        check(configure("$.sessions.sources[?(@.id==%d)][0]" % first["id"], None), "the first source deleted")
        before_source = eventually(lambda: by_name("sources", names[1]) if not by_name("sources", names[0]) else None,
                                   15)
        address = before_source["streams"][0]["address"]
        check(before_source["streams"][0]["address_user_defined"] is False and address.startswith("239."),
              "the second source's group %s was chosen by the device" % address)
        sdp = eventually(lambda: (lambda t: t if origin(t) else None)(source_sdp(second["id"])), 15) or ""
        before_origin = origin(sdp)
        check(before_origin is not None and before_origin[0] == second["id"],
              "the source's SDP names its id as session id (%s)" % (before_origin,))
        with open(os.path.join(folder, "b.sdp"), "w", encoding="utf-8") as f:
            f.write(sdp)
        os.chmod(os.path.join(folder, "b.sdp"), 0o644)
        server = HttpServer(folder)
        url = "http://%s:%d/b.sdp" % (env["PEER_ADDR"], HTTP_PORT)
        check(eventually(lambda: curl("GET", url)[0] == 200, 15) is not None, "the far end serves %s" % url)

        sink_names = ["Restart sink %d %s" % (i, tag) for i in range(4)]
        for i, n in enumerate(sink_names):
            value = {"name": n, "io": "Audio Device"}
            if i == 0:
                value.update(source=url, map=list(range(8)))  # the others leave the outputs to it
            if i == 3:
                value.update(source="sap://Restart unheard %s" % tag)  # announced by nobody
            check(configure("$.sessions.sinks[?(@.id==0)][0]", value), "sink %r made" % n)
        sinks = eventually(lambda: all(by_name("sinks", n) for n in sink_names) and
                           [by_name("sinks", n) for n in sink_names], 15)
        if not check(bool(sinks), "the sinks in the device state"):
            return
        http_sink = sinks[0]["id"]
        sap_sink = sinks[3]["id"]
        check(code_of(sap_sink) == 0, "the SAP sink of a session nobody announces shows 0 (%s)" % code_of(sap_sink))
        check(eventually(lambda: code_of(http_sink) in (2, 3), 30) is not None,
              "the HTTP sink started (state %s)" % code_of(http_sink))

        for path, value in (("$.NMOS.api.port", int(env["NMOS_PORT"])), ("$.NMOS.api.enable", True)):
            check(configure(path, value), "configure %s %s" % (path, json.dumps(value)))
        before_receivers = eventually(lambda: (lambda r: r if all(n in r for n in sink_names) else None)(receivers()),
                                      30) or {}
        check(bool(before_receivers), "a receiver for every sink")
        before_sources = {s["id"]: s["streams"][0]["address"] for s in sessions("sources")}
        before_sinks = sorted(s["id"] for s in sessions("sinks"))

        # An input renamed over the API is kept; the client's mistakes are answered as its own.
        io_name = "persist-%s" % tag
        factory_io_name = ((device_state() or {}).get("ios") or [{}])[0].get("ins", [{}])[0].get("name")
        check(configure("$.ios[0].ins[0]", {"name": io_name}), "the first input renamed %s" % io_name)
        rate_before = input_name_and_rate()[1]
        for method, target, body, status, named in (
                ("POST", "/API/configure_device", {"path": "$.ios[0].configuration", "value": {"rate": 96000}}, 400,
                 "no member rate"),
                ("GET", "/API/send_query", {"query": "sesions"}, 400, "Unknown query: sesions (known: sessions"),
                ("POST", "/API/send_command", {"command": "sav"}, 400, "Unknown command: sav (known: "),
                ("GET", "/API/get_device_status", {"path": "$.identty"}, 404, "no such path: $.identty")):
            got, text = curl(method, web(target), json.dumps(body))
            check(got == status and named in text, "%s %s answered %d naming the mistake (%d %s)" %
                  (target, json.dumps(body), status, got, text[:200]))
        check(input_name_and_rate() == (io_name, rate_before), "the refused typo changed nothing (%s)" %
              (input_name_and_rate(),))

        # 2. Stop, then start with the HTTP server down (the far end goes with the stop).
        server.stop()
        rc, text = run_script("stop", 120)
        check(rc == 0, "scripts/run stop%s" % ("" if rc == 0 else " (%d %s)" % (rc, text[-500:])))
        rc, text = run_script("start", 300)
        if not check(rc == 0, "scripts/run start%s" % ("" if rc == 0 else " (%d %s)" % (rc, text[-500:]))):
            return
        read_run_env()
        # As soon as the sinks are listed the unheard SAP sink shows 0, and stays so: never 1
        # with an empty description while the device starts.
        listed = eventually(lambda: code_of(sap_sink) is not None, 30)
        seen = set()
        t_end = time.monotonic() + 8
        while listed and time.monotonic() < t_end:
            seen.add(code_of(sap_sink))
            time.sleep(0.2)
        check(listed and seen == {0}, "after the start the unheard SAP sink shows only 0 (%s)" % sorted(
            seen, key=str))
        after_sources = eventually(lambda: (lambda s: s if s else None)(
            {s["id"]: s["streams"][0]["address"] for s in sessions("sources")}), 30) or {}
        check(after_sources == before_sources, "sources keep their ids and groups (%s, before %s)" %
              (after_sources, before_sources))
        check(sorted(s["id"] for s in sessions("sinks")) == before_sinks, "sinks keep their ids (%s)" % before_sinks)
        try:
            ids = [c["id"] for c in story_support.driver(os.path.join(os.environ["TOVREN_RUN_STATE"], "driver.sock"),
                                                         {"cmd": "calls"})["calls"]]
        except (OSError, ValueError, KeyError):
            ids = []
        adds = [i for i, x in enumerate(ids) if x == 16]
        check(len(adds) == len(after_sources) and 17 not in ids,
              "the start set each stream up once, after the driver's interface name and frame sizes (%s)" % ids)
        check(bool(adds) and all(x in ids[:adds[0]] for x in (15, 9, 10)),
              "the interface name and frame sizes came before the first stream (%s)" % ids)
        check(input_name_and_rate() == (io_name, rate_before), "the input keeps its name across the restart (%s)" %
              (input_name_and_rate(),))
        after = eventually(lambda: origin(source_sdp(second["id"])), 15)
        check(after is not None and after[0] == before_origin[0] and after[1] >= before_origin[1],
              "the SDP origin keeps its session id, its version does not go back (%s, before %s)" %
              (after, before_origin))
        check(eventually(lambda: code_of(http_sink) == -93, 30) is not None,
              "with its server down the HTTP sink shows -93 (state %s)" % code_of(http_sink))
        last = {}

        def same_receivers():
            last["r"] = receivers()
            return {n: last["r"].get(n) for n in sink_names} == {n: before_receivers.get(n) for n in sink_names}
        check(eventually(same_receivers, 30) is not None, "the NMOS receivers keep their ids (%s, before %s)" %
              (last.get("r"), before_receivers))

        # 3. The server comes up: the sink finds it without help.
        check(code_of(http_sink) != 1, "the HTTP sink never reads \"validated\" without an SDP")
        server = HttpServer(folder)
        t0 = time.monotonic()
        check(eventually(lambda: code_of(http_sink) in (2, 3), FOUND_AFTER_SERVER_UP) is not None,
              "the HTTP sink started once its server came up (%.1f s, state %s)" %
              (time.monotonic() - t0, code_of(http_sink)))

        # The run's other checks see what they saw before this story.
        for s in sessions("sinks"):
            if s["name"] in sink_names:
                configure("$.sessions.sinks[?(@.id==%d)][0]" % s["id"], None)
        configure("$.sessions.sources[?(@.id==%d)][0]" % second["id"], None)
        if factory_io_name:
            configure("$.ios[0].ins[0]", {"name": factory_io_name})
    finally:
        if server:
            server.stop()
        for name in os.listdir(folder):
            os.unlink(os.path.join(folder, name))
        os.rmdir(folder)


if __name__ == "__main__":
    try:
        main()
    except Exception:  # a broken step fails the story, with what broke
        import traceback
        traceback.print_exc()
        failures.append("exception")
    sys.exit(1 if failures else 0)
