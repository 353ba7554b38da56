#!/usr/bin/python3
"""A stand-in NMOS registry (Registration API v1.2) for the node's tests, written from the
public IS-04 texts and the AMWA schemas only.

Usage: registry_standin.py --schemas DIR [--port N] [--bind ADDR] [--log FILE] [--dump FILE]
                           [--knobs JSON] [--start-after SECONDS] [--members N]

Prints "listening <port> ..." once it accepts connections. HTTP/1.1 with kept connections.
With --members N it is a cluster of N registries sharing one table (a node registered with
one is known to all), each on a port of its own (the first --port, the others picked), each
with its own knobs, request log and heartbeat count; the line names every port.

  POST   /x-nmos/registration/v1.2/resource              201 new id, 200 known id, 400 (schema
                                                          or missing parent) with an error object
  POST   /x-nmos/registration/v1.2/health/nodes/{id}     200 {"health": "<seconds>"}, 404
  DELETE /x-nmos/registration/v1.2/resource/{plural}/{id} 204, 404; a node or device takes its
                                                          children
A request without Host is refused (400), as HTTP/1.1 asks; a POST without Content-Length
has an empty body. Nodes not heard of for expiry_s seconds are dropped with their children.

Knobs (start-up --knobs, or POST /_standin/knobs with a JSON object; merged):
  answer_200        true: a new resource is answered 200 instead of 201
  heartbeat_fail_at N with heartbeat_fail_status S and heartbeat_fail_count C (default 1):
                    the heartbeats N to N+C-1 (counted from 1 over the registry's life) are
                    answered S (404 also drops the node, 409, 500), closed unanswered when S is 0, or held
                    unanswered for hold_s seconds (default 8) and then closed when S is -1
                    (a time-out)
  heartbeat_fail_next C: the next C heartbeats this registry gets after the knob is set fail
                    as above (heartbeat_fail_at and heartbeat_fail_count are set from it): a
                    test arms a fault against what the registry has seen, never against a
                    number that may already have gone by
  fail_all_status S with fail_all_for_s T: every registry request (registration, heartbeat,
                    deletion) is answered S (0 and -1 as above) for T seconds from the knob's
                    setting (0: until fail_all_status is set to 0 again); nothing changes
  close_unanswered  true: every registry request is closed without an answer
  ignore_deletes    true: a DELETE is closed without an answer and changes nothing (a
                    registry gone while the node stops)
  node_fail_count N with node_fail_status S (default 400): the next N registrations of a node
                    are answered S with an error object
  delay_ms          every registry answer waits this long
  post_delay_ms     a registration (POST of a resource) waits this long on top
  expiry_s          heartbeat expiry (default 12)
Test side: GET /_standin/table (the resources by plural, each id -> data), GET /_standin/log
(the requests so far: method, path, headers, body, status, "member": the port), POST
/_standin/reset-log; knobs, log and reset are the member's asked; POST /_standin/forget empties
the table (a registry that lost everything, as after a restart without its store). Each registry request is
also written to --log as one JSON line; --dump gets the table at exit.
"""
import argparse
import json
import os
import signal
import socketserver
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, HTTPServer

import jsonschema

BASE = "/x-nmos/registration/v1.2/"
PLURALS = {"node": "nodes", "device": "devices", "source": "sources", "flow": "flows", "sender": "senders",
           "receiver": "receivers"}
# The members naming each kind's parents, and the plural the parent lives in.
PARENTS = {
    "device": [("node_id", "nodes")],
    "source": [("device_id", "devices")],
    "sender": [("device_id", "devices")],
    "receiver": [("device_id", "devices")],
    "flow": [("source_id", "sources"), ("device_id", "devices")],
}


class Member:
    """One registry of the cluster: its knobs, its request log, its heartbeat count."""

    def __init__(self, knobs):
        self.beats = 0
        self.knobs = {"answer_200": False, "heartbeat_fail_at": 0, "heartbeat_fail_status": 500,
                      "heartbeat_fail_count": 1, "node_fail_count": 0, "node_fail_status": 400,
                      "close_unanswered": False, "ignore_deletes": False, "delay_ms": 0, "post_delay_ms": 0,
                      "expiry_s": 12.0, "hold_s": 8.0, "fail_all_status": 0, "fail_all_for_s": 0}
        self.fail_all_since = time.monotonic()
        self.set_knobs(knobs)
        self.log = []
        self.port = 0

    def set_knobs(self, knobs):
        """Under the registry's lock once it serves (the heartbeat count is read here)."""
        knobs = dict(knobs)
        following = knobs.pop("heartbeat_fail_next", None)
        if following is not None:
            count = int(following)
            knobs["heartbeat_fail_at"] = self.beats + 1 if count > 0 else 0
            knobs["heartbeat_fail_count"] = max(count, 1)
        self.knobs.update(knobs)
        if "fail_all_status" in knobs or "fail_all_for_s" in knobs:
            self.fail_all_since = time.monotonic()

    def failing_all(self):
        """The status every request is answered now (see fail_all_status), or None."""
        status = int(self.knobs["fail_all_status"])
        span = float(self.knobs["fail_all_for_s"])
        if status == 0 or (span and time.monotonic() - self.fail_all_since > span):
            return None
        return status


class Registry:
    def __init__(self, schemas, log_path):
        self.lock = threading.Lock()
        self.table = {p: {} for p in PLURALS.values()}
        self.last_heard = {}
        self.members = []  # the first one's expiry_s is the cluster's
        self.log_file = open(log_path, "a", encoding="utf-8") if log_path else None
        with open(os.path.join(schemas, "registrationapi-resource-post-request.json"), encoding="utf-8") as f:
            schema = json.load(f)
        resolver = jsonschema.RefResolver(base_uri="file://" + os.path.abspath(schemas) + "/", referrer=schema)
        self.validator = jsonschema.Draft4Validator(schema, resolver=resolver)

    def record(self, member, entry):
        with self.lock:
            member.log.append(entry)
            if self.log_file:
                self.log_file.write(json.dumps(entry) + "\n")
                self.log_file.flush()

    def children_of(self, plural, rid):
        """Every (plural, id) that hangs below plural/rid."""
        out = []
        if plural == "nodes":
            for did, d in self.table["devices"].items():
                if d.get("node_id") == rid:
                    out.append(("devices", did))
                    out.extend(self.children_of("devices", did))
        elif plural == "devices":
            for p in ("sources", "flows", "senders", "receivers"):
                for cid, c in self.table[p].items():
                    if c.get("device_id") == rid:
                        out.append((p, cid))
        return out

    def remove(self, plural, rid):
        for p, cid in self.children_of(plural, rid):
            self.table[p].pop(cid, None)
        self.table[plural].pop(rid, None)
        if plural == "nodes":
            self.last_heard.pop(rid, None)

    def expire(self):
        with self.lock:
            limit = time.monotonic() - float(self.members[0].knobs["expiry_s"])
            for nid in [n for n, t in self.last_heard.items() if t < limit]:
                self.remove("nodes", nid)

    def register(self, member, body, entry):
        """(status, answer object, location). A device listing senders or receivers the
        registry does not hold is taken (as registries do, with a warning): the log entry
        names them ("unknown_members")."""
        errors = sorted(self.validator.iter_errors(body), key=lambda e: list(e.path))
        if errors:
            return 400, error(400, "resource does not validate", "; ".join(e.message for e in errors[:3])), None
        kind, data = body["type"], body["data"]
        plural = PLURALS[kind]
        with self.lock:
            for member_name, parent in PARENTS.get(kind, []):
                if data.get(member_name) not in self.table[parent]:
                    return 400, error(400, "parent %s %s is not registered" % (member_name, data.get(member_name)),
                                      None), None
            if kind == "device":
                unknown = [i for key in ("senders", "receivers") for i in data.get(key) or []
                           if i not in self.table[key]]
                entry["unknown_members"] = unknown
                if unknown:
                    print("stand-in registry: device %s lists unknown senders/receivers %s" % (data["id"], unknown),
                          file=sys.stderr, flush=True)
            known = data["id"] in self.table[plural]
            self.table[plural][data["id"]] = data
            if kind == "node":
                self.last_heard[data["id"]] = time.monotonic()
            status = 200 if known or member.knobs["answer_200"] else 201
        return status, data, BASE + "resource/" + plural + "/" + data["id"]


def error(code, text, debug):
    return {"code": code, "error": text, "debug": debug}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    registry = None
    member = None

    def log_message(self, *args):
        pass

    def answer(self, status, obj=None, headers=()):
        body = b"" if obj is None else json.dumps(obj).encode()
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if obj is not None:
            self.send_header("Content-Type", "application/json")
        if status != 204:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)
        return status

    def read_body(self):
        length = self.headers.get("Content-Length")
        return self.rfile.read(int(length)) if length else b""

    def standin(self, method):
        reg, member = self.registry, self.member
        if method == "GET" and self.path == "/_standin/table":
            reg.expire()
            with reg.lock:
                return self.answer(200, reg.table)
        if method == "GET" and self.path == "/_standin/log":
            with reg.lock:
                return self.answer(200, member.log)
        if method == "POST" and self.path == "/_standin/knobs":
            knobs = json.loads(self.read_body() or b"{}")
            with reg.lock:
                member.set_knobs(knobs)
                return self.answer(200, member.knobs)
        if method == "POST" and self.path == "/_standin/reset-log":
            self.read_body()
            with reg.lock:
                member.log = []
            return self.answer(200, {})
        if method == "POST" and self.path == "/_standin/forget":
            self.read_body()
            with reg.lock:
                reg.table = {p: {} for p in PLURALS.values()}
                reg.last_heard = {}
            return self.answer(200, {})
        return self.answer(404, error(404, "no such stand-in path", None))

    def handle_any(self, method):
        if self.path.startswith("/_standin/"):
            return self.standin(method)
        reg, member = self.registry, self.member
        entry = {"t": time.time(), "method": method, "path": self.path, "member": member.port,
                 "headers": {k.lower(): v for k, v in self.headers.items()}}
        raw = self.read_body() if method == "POST" else b""
        try:
            entry["body"] = json.loads(raw) if raw else None
        except ValueError:
            entry["body"] = raw.decode("utf-8", "replace")
        reg.expire()
        with reg.lock:
            ignored = method == "DELETE" and member.knobs["ignore_deletes"]
            failing = member.failing_all()
        if failing is not None:
            if method == "POST" and self.path.startswith(BASE + "health/nodes/"):
                with reg.lock:
                    member.beats += 1
                    entry["beat"] = member.beats
            status, obj, headers = failing, error(failing if failing > 0 else 500, "failure asked for", None), ()
        elif ignored:
            status, obj, headers = 0, None, ()
        else:
            status, obj, headers = self.decide(method, raw, entry)
        if status == 400:
            print("stand-in registry: 400 for %s %s: %s" % (method, self.path, json.dumps(obj)), file=sys.stderr,
                  flush=True)
        with reg.lock:
            delay = member.knobs["delay_ms"] / 1000.0
            if method == "POST" and self.path.endswith("/resource"):
                delay += member.knobs["post_delay_ms"] / 1000.0
            close = member.knobs["close_unanswered"]
            hold = float(member.knobs["hold_s"])
        if status <= 0:
            close = True
        if status < 0:
            delay += hold  # a time-out: nothing comes back for longer than a client waits
        entry["status"] = -1 if status < 0 else 0 if close else status
        reg.record(member, entry)
        if delay:
            time.sleep(delay)
        if close:
            self.close_connection = True
            self.wfile.flush()
            return None
        return self.answer(status, obj, headers)

    def decide(self, method, raw, entry):
        reg, member = self.registry, self.member
        if "Host" not in self.headers:
            return 400, error(400, "a HTTP/1.1 request needs Host", None), ()
        path = self.path
        if method == "POST" and path == BASE + "resource":
            try:
                body = json.loads(raw) if raw else None
            except ValueError:
                return 400, error(400, "body is not JSON", None), ()
            with reg.lock:
                if isinstance(body, dict) and body.get("type") == "node" and int(member.knobs["node_fail_count"]) > 0:
                    member.knobs["node_fail_count"] = int(member.knobs["node_fail_count"]) - 1
                    code = int(member.knobs["node_fail_status"])
                    return code, error(code, "node registration failure asked for", None), ()
            status, obj, location = reg.register(member, body, entry)
            return status, obj, (("Location", location),) if status == 201 else ()
        if method == "POST" and path.startswith(BASE + "health/nodes/"):
            nid = path[len(BASE + "health/nodes/"):]
            with reg.lock:
                member.beats += 1
                entry["beat"] = member.beats
                first = int(member.knobs["heartbeat_fail_at"])
                if first and first <= member.beats < first + int(member.knobs["heartbeat_fail_count"]):
                    code = int(member.knobs["heartbeat_fail_status"])
                    if code == 404:
                        reg.remove("nodes", nid)  # as it says: it holds nothing of the node
                    return code, error(code if code > 0 else 500, "heartbeat failure asked for", None), ()
                if nid not in reg.table["nodes"]:
                    return 404, error(404, "node is not registered", None), ()
                reg.last_heard[nid] = time.monotonic()
                return 200, {"health": str(int(time.time()))}, ()
        if method == "DELETE" and path.startswith(BASE + "resource/"):
            rest = path[len(BASE + "resource/"):].split("/")
            if len(rest) == 2 and rest[0] in reg.table:
                with reg.lock:
                    if rest[1] in reg.table[rest[0]]:
                        reg.remove(rest[0], rest[1])
                        return 204, None, ()
            return 404, error(404, "no such resource", None), ()
        return 404, error(404, "no such path", None), ()

    def do_POST(self):
        self.handle_any("POST")

    def do_DELETE(self):
        self.handle_any("DELETE")

    def do_GET(self):
        self.handle_any("GET")


class Server(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--schemas", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--log")
    ap.add_argument("--dump")
    ap.add_argument("--knobs", default="{}")
    ap.add_argument("--start-after", type=float, default=0.0)
    ap.add_argument("--members", type=int, default=1)
    args = ap.parse_args()
    registry = Registry(args.schemas, args.log)
    if args.start_after:
        time.sleep(args.start_after)
    servers = []
    for i in range(max(1, args.members)):
        member = Member(json.loads(args.knobs))
        handler = type("MemberHandler", (Handler,), {"registry": registry, "member": member})
        server = Server((args.bind, args.port if i == 0 else 0), handler)
        member.port = server.server_address[1]
        registry.members.append(member)
        servers.append(server)

    def stop(*_):
        if args.dump:
            with registry.lock, open(args.dump, "w", encoding="utf-8") as f:
                json.dump(registry.table, f)
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    for server in servers[1:]:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("listening " + " ".join(str(m.port) for m in registry.members), flush=True)
    servers[0].serve_forever()


if __name__ == "__main__":
    sys.exit(main())
