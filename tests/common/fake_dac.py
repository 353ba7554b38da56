#!/usr/bin/python3
"""A stand-in for the paired DAC's CometD endpoint (asyncio, standard library only).

Serves "POST /cometd" (protocol "RTSP/1.1" or "HTTP/1.1") on a kept-alive connection,
one request after the other, each answered with a status line, Content-Length and a
JSON array. Keeps a device STATE document ("_modules" 6 and 7, "_user_interface",
"sessions"."sinks"), applies the settings messages it receives and echoes them to the
subscribers of "/ravenna/settings".

    fake_dac.py [--host H] [--port P] [--control-host A] [--control-port C] [--hold S]

Prints "PORT <p> CONTROL <c>" once listening; runs until standard input closes or
SIGTERM (only SIGTERM with --no-stdin). The control port (127.0.0.1 unless --control-host
names another address, for a test driving the DAC from another host) takes one JSON object
per line and answers one JSON line:

    {"op": "push", "path": P, "value": V}   a user turning the knob: STATE changes and
                                            the change goes to the subscribers
    {"op": "recorded"}                      every request so far: request line, headers
                                            (lower-case names, duplicates kept), message
    {"op": "wait", "channel": C, "count": N, "timeout": S}
                                            until N messages on C were received
    {"op": "state"}                         STATE
    {"op": "clear"}                         forget recorded requests and faults
    {"op": "set", "hold": S, "update_delivery": "ack"|"poll", "queries": {name: result},
            "delay": S, "echo": bool}       delay: every answer but a long poll's waits S first;
                                            echo false: settings are applied, not echoed
    {"op": "fault", "kind": K, "count": N, "channel": C, ...}
                                            the next N answers (-1: all) to messages on
                                            C (any channel when absent) go wrong:
        "stall"        no answer for "seconds" (default 20), then the normal answer
        "close"        the connection closes without an answer
        "object"       the answer's first element alone, not in an array
        "string_true"  "successful" is the string "true"
        "wrong_id"     the "id" differs from the one sent
        "reject"       "successful" false with "advice" when given (for example
                       {"reconnect": "retry", "interval": 0})
        "retry"        "reject" with advice {"reconnect": "retry", "interval": 0}
        "empty"        an empty body
        "raw"          exactly "body" ("%ID%" becomes the id sent, "%CLIENT%" the client id)
        "drop"         the normal answer, then the connection closes and the DAC stops
                       accepting connections (a DAC gone from the network): later
                       connections are refused
    "after": M skips the first M matching messages before the fault applies.
    Faults are looked at when the answer is made, so a held long poll answers at once
    when a fault for it is set.
"""

import argparse
import asyncio
import copy
import itertools
import json
import re
import signal
import sys
import traceback

SETTINGS = "/ravenna/settings"
QUERY = "/ravenna/query"


def initial_state():
    def module(mid):
        return {"id": mid, "attenuation": 0, "Mute": False,
                "routing": [{"output_map": {"module_id": 1, "offset": 0, "from_input": False}}]}
    return {
        "_modules": [module(6), module(7)],
        "_user_interface": {
            "volume_channels_bitfield": 0,
            "ZUDURUvarod": {"text": "", "text_color": 0, "logo_type": 0, "logo_blink": False,
                            "heartbeat_check": False, "heartbeat": 0},
        },
        "sessions": {"sinks": []},
    }


STEP = re.compile(r'\.([A-Za-z_][A-Za-z0-9_]*)|\[\?\(@\.id==(-?\d+)\)\]\[0\]|\[(\d+)\]')


def parse_path(path):
    """"$.a[?(@.id==6)][0].b[0]" -> [("key","a"), ("id",6), ("key","b"), ("index",0)]."""
    if not isinstance(path, str) or not path.startswith("$"):
        raise ValueError("bad path")
    steps, pos = [], 1
    while pos < len(path):
        m = STEP.match(path, pos)
        if not m:
            raise ValueError("bad path step at %d" % pos)
        if m.group(1) is not None:
            steps.append(("key", m.group(1)))
        elif m.group(2) is not None:
            steps.append(("id", int(m.group(2))))
        else:
            steps.append(("index", int(m.group(3))))
        pos = m.end()
    return steps


def follow(node, step):
    kind, key = step
    if kind == "key":
        return node[key] if isinstance(node, dict) and key in node else None
    if kind == "index":
        return node[key] if isinstance(node, list) and key < len(node) else None
    if isinstance(node, list):
        for e in node:
            if isinstance(e, dict) and e.get("id") == key:
                return e
    return None


def merge(target, value):
    """Objects merge member by member; anything else replaces."""
    if isinstance(target, dict) and isinstance(value, dict):
        for k, v in value.items():
            if k in target and isinstance(target[k], dict) and isinstance(v, dict):
                merge(target[k], v)
            else:
                target[k] = copy.deepcopy(v)
        return target
    return copy.deepcopy(value)


class Dac:
    def __init__(self, hold):
        self.state = initial_state()
        self.hold = hold
        self.update_delivery = "ack"
        self.delay = 0.0
        self.echo = True
        self.server = None
        self.queries = {}
        self.clients = {}          # client id -> {"subs": set, "queue": list, "event": Event}
        self.recorded = []
        self.faults = []
        self.ids = itertools.count(1)
        self.record_event = asyncio.Event()
        self.wake_all = asyncio.Event()

    # --- model ---------------------------------------------------------------

    def apply(self, path, value):
        """Applies a settings message; returns the (path, value) to echo, or None."""
        steps = parse_path(path)
        if steps == [("key", "sessions"), ("key", "sinks")] or not steps:
            return None
        if len(steps) == 3 and steps[0] == ("key", "sessions") and steps[1] == ("key", "sinks") \
                and steps[2][0] == "id":
            return self.apply_sink(steps[2][1], value)
        parent = self.state
        for step in steps[:-1]:
            parent = follow(parent, step)
            if parent is None:
                return None
        kind, key = steps[-1]
        if kind == "key" and isinstance(parent, dict):
            parent[key] = merge(parent.get(key), value) if key in parent else copy.deepcopy(value)
        elif kind == "index" and isinstance(parent, list) and key < len(parent):
            parent[key] = merge(parent[key], value)
        elif kind == "id":
            target = follow(parent, steps[-1])
            if target is None:
                return None
            merge(target, value)
        else:
            return None
        return path, value

    def apply_sink(self, sid, value):
        sinks = self.state["sessions"]["sinks"]
        found = [s for s in sinks if s.get("id") == sid]
        if value is None:
            if not found:
                return None
            sinks.remove(found[0])
            return '$.sessions.sinks[?(@.id==%d)][0]' % sid, None
        if not isinstance(value, dict):
            return None
        if sid == 0 or not found:
            used = {s.get("id") for s in sinks}
            sid = next(i for i in itertools.count(1) if i not in used)
            sink = {"id": sid, "name": "", "io": "6", "source": "", "delay": 0,
                    "state": {"code": 3}, "streams": [{"map": []}]}
            merge(sink, value)
            sink["id"] = sid
            sinks.append(sink)
        else:
            sink = merge(found[0], value)
        return '$.sessions.sinks[?(@.id==%d)][0]' % sid, copy.deepcopy(sink)

    def broadcast(self, channel, data):
        for c in self.clients.values():
            if channel in c["subs"]:
                c["queue"].append({"channel": channel, "data": copy.deepcopy(data)})
                c["event"].set()

    def to_client(self, cid, channel, data):
        c = self.clients.get(cid)
        if c is not None:
            c["queue"].append({"channel": channel, "data": data})
            c["event"].set()

    # --- faults --------------------------------------------------------------

    def take_fault(self, channel):
        for f in self.faults:
            if f.get("channel") not in (None, channel) or f["count"] == 0:
                continue
            if f.get("after", 0) > 0:
                f["after"] -= 1
                continue
            if f["count"] > 0:
                f["count"] -= 1
            return f
        return None

    def fault_pending(self, channel):
        return any(f.get("channel") in (None, channel) and f["count"] != 0 and f.get("after", 0) == 0
                   for f in self.faults)

    # --- Bayeux --------------------------------------------------------------

    async def answer(self, msg):
        """The answer array for one message; extra messages for the asking client are
        appended where the delivery mode says so."""
        channel = msg.get("channel") if isinstance(msg, dict) else None
        mid = msg.get("id") if isinstance(msg, dict) else None
        cid = msg.get("clientId") if isinstance(msg, dict) else None
        known = cid in self.clients

        def ack(ok=True, **extra):
            a = {"channel": channel, "successful": ok, "id": mid}
            if cid is not None:
                a["clientId"] = cid
            a.update(extra)
            return a

        def unknown():
            return [ack(False, error="402::Unknown client",
                        advice={"reconnect": "handshake", "interval": 0})]

        if channel == "/meta/handshake":
            new = "dac%d" % next(self.ids)
            self.clients[new] = {"subs": set(), "queue": [], "event": asyncio.Event()}
            return [{"channel": channel, "version": "1.0", "supportedConnectionTypes":
                     ["long-polling", "callback-polling"], "clientId": new, "successful": True, "id": mid}]
        if channel == "/meta/subscribe":
            if not known:
                return unknown()
            self.clients[cid]["subs"].add(msg.get("subscription"))
            return [ack(subscription=msg.get("subscription"))]
        if channel == "/meta/unsubscribe":
            if not known:
                return unknown()
            self.clients[cid]["subs"].discard(msg.get("subscription"))
            return [ack(subscription=msg.get("subscription"))]
        if channel == "/meta/disconnect":
            if not known:
                return unknown()
            c = self.clients.pop(cid)
            c["event"].set()
            return [ack()]
        if channel == "/meta/connect":
            if not known:
                return unknown()
            c = self.clients[cid]
            if not c["queue"] and not self.fault_pending(channel):
                c["event"].clear()
                waiter = asyncio.ensure_future(c["event"].wait())
                waker = asyncio.ensure_future(self.wake_all.wait())
                await asyncio.wait([waiter, waker], timeout=self.hold,
                                   return_when=asyncio.FIRST_COMPLETED)
                waiter.cancel()
                waker.cancel()
            queued, c["queue"] = c["queue"], []
            return [ack(advice={"reconnect": "retry", "interval": 0})] + queued
        # A publication.
        if not known:
            return unknown()
        data = msg.get("data")
        extra = []
        if channel == "/service/ravenna/commands":
            if isinstance(data, dict) and data.get("command") == "update":
                whole = {"channel": SETTINGS, "data": {"path": "$", "value": copy.deepcopy(self.state)}}
                if self.update_delivery == "ack":
                    extra.append(whole)
                else:
                    self.to_client(cid, SETTINGS, whole["data"])
        elif channel == "/service/ravenna/query":
            name = data.get("query") if isinstance(data, dict) else None
            self.to_client(cid, QUERY, {"query": name, "result": copy.deepcopy(self.queries.get(name))})
        elif channel == "/service/ravenna/settings":
            try:
                echo = self.apply(data.get("path"), data.get("value")) if isinstance(data, dict) else None
            except ValueError as e:
                return [ack(False, error=str(e))]
            if echo is not None and self.echo:
                self.broadcast(SETTINGS, {"path": echo[0], "value": echo[1]})
        return [ack()] + extra

    def shape(self, msg, array, fault):
        """The body text of an answer, bent by a fault."""
        mid = msg.get("id") if isinstance(msg, dict) else None
        cid = msg.get("clientId") if isinstance(msg, dict) else None
        if fault is None:
            return json.dumps(array)
        kind = fault["kind"]
        first = array[0]
        if kind == "object":
            return json.dumps(first)
        if kind == "string_true":
            first["successful"] = "true"
        elif kind == "wrong_id":
            first["id"] = "%s-wrong" % mid
        elif kind in ("reject", "retry"):
            first["successful"] = False
            if first.get("channel") == "/meta/handshake":
                first.pop("clientId", None)
            first.pop("advice", None)
            advice = {"reconnect": "retry", "interval": 0} if kind == "retry" else fault.get("advice")
            if advice is not None:
                first["advice"] = advice
            array = [first]
        elif kind == "empty":
            return ""
        elif kind == "raw":
            return fault.get("body", "").replace("%ID%", str(mid)).replace("%CLIENT%", str(cid))
        return json.dumps(array)


async def read_request(reader):
    line = await reader.readline()
    if not line:
        return None
    request_line = line.decode("latin-1").rstrip("\r\n")
    headers = []
    while True:
        h = await reader.readline()
        if not h:
            return None
        h = h.decode("latin-1").rstrip("\r\n")
        if not h:
            break
        name, _, value = h.partition(":")
        headers.append([name.strip().lower(), value.strip()])
    length = 0
    for name, value in headers:
        if name == "content-length":
            length = int(value)
    body = await reader.readexactly(length) if length else b""
    return request_line, headers, body


async def serve_connection(dac, reader, writer):
    try:
        while True:
            req = await read_request(reader)
            if req is None:
                break
            request_line, headers, body = req
            parts = request_line.split(" ")
            if len(parts) != 3 or parts[0] != "POST" or parts[1] != "/cometd" \
                    or parts[2] not in ("RTSP/1.1", "HTTP/1.1"):
                writer.write(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
                await writer.drain()
                continue
            try:
                batch = json.loads(body.decode("utf-8"))
            except ValueError:
                batch = None
            msgs = batch if isinstance(batch, list) else [batch]
            for m in msgs:
                dac.recorded.append({"request_line": request_line, "headers": headers,
                                     "body": body.decode("utf-8", "replace"), "message": m})
            dac.record_event.set()
            # One message per request is what the daemon sends; answer the first.
            msg = msgs[0] if msgs else None
            channel = msg.get("channel") if isinstance(msg, dict) else None
            array = await dac.answer(msg)
            fault = dac.take_fault(channel)
            if fault is not None and fault["kind"] == "close":
                break
            if fault is not None and fault["kind"] == "stall":
                await asyncio.sleep(float(fault.get("seconds", 20)))
            if dac.delay > 0 and channel != "/meta/connect":
                await asyncio.sleep(dac.delay)
            text = dac.shape(msg, array, fault).encode("utf-8")
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json;charset=UTF-8\r\n"
                         b"Content-Length: %d\r\n\r\n" % len(text) + text)
            await writer.drain()
            if fault is not None and fault["kind"] == "drop":
                dac.server.close()  # refuses from now on; open connections stay
                break
    except (ConnectionError, asyncio.IncompleteReadError, asyncio.CancelledError):
        pass
    except Exception:  # a fault of this stand-in: shown, and the connection ends
        traceback.print_exc()
    finally:
        writer.close()


async def serve_control(dac, reader, writer):
    try:
        while True:
            line = await reader.readline()
            if not line:
                break
            try:
                cmd = json.loads(line)
                out = await control(dac, cmd)
            except Exception as e:  # a bad command is answered, never kills the DAC
                out = {"error": str(e)}
            writer.write(json.dumps(out).encode() + b"\n")
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        writer.close()


async def control(dac, cmd):
    op = cmd.get("op")
    if op == "push":
        echo = dac.apply(cmd["path"], cmd.get("value"))
        if echo is not None:
            dac.broadcast(SETTINGS, {"path": echo[0], "value": echo[1]})
        return {"ok": echo is not None}
    if op == "recorded":
        return {"recorded": dac.recorded}
    if op == "wait":
        loop = asyncio.get_running_loop()
        end = loop.time() + float(cmd.get("timeout", 10))
        while True:
            n = sum(1 for r in dac.recorded
                    if isinstance(r["message"], dict) and r["message"].get("channel") == cmd["channel"])
            if n >= cmd.get("count", 1) or loop.time() >= end:
                return {"ok": n >= cmd.get("count", 1), "count": n}
            dac.record_event.clear()
            try:
                await asyncio.wait_for(dac.record_event.wait(), max(0.0, end - loop.time()))
            except asyncio.TimeoutError:
                pass
    if op == "state":
        return {"state": dac.state}
    if op == "clear":
        dac.recorded.clear()
        dac.faults.clear()
        return {"ok": True}
    if op == "set":
        if "hold" in cmd:
            dac.hold = float(cmd["hold"])
        if "update_delivery" in cmd:
            dac.update_delivery = cmd["update_delivery"]
        if "queries" in cmd:
            dac.queries = cmd["queries"]
        if "delay" in cmd:
            dac.delay = float(cmd["delay"])
        if "echo" in cmd:
            dac.echo = bool(cmd["echo"])
        return {"ok": True}
    if op == "fault":
        f = dict(cmd)
        f.pop("op")
        f.setdefault("count", 1)
        dac.faults.append(f)
        # Held long polls look at a new fault of theirs now.
        if f.get("channel") in (None, "/meta/connect"):
            dac.wake_all.set()
            dac.wake_all = asyncio.Event()
        return {"ok": True}
    return {"error": "unknown op %r" % op}


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--control-host", default="127.0.0.1")
    ap.add_argument("--control-port", type=int, default=0)
    ap.add_argument("--hold", type=float, default=8.0)
    ap.add_argument("--no-stdin", action="store_true", help="run until SIGTERM only")
    args = ap.parse_args()

    dac = Dac(args.hold)
    server = await asyncio.start_server(lambda r, w: serve_connection(dac, r, w), args.host, args.port)
    dac.server = server
    ctl = await asyncio.start_server(lambda r, w: serve_control(dac, r, w), args.control_host, args.control_port)
    print("PORT %d CONTROL %d" % (server.sockets[0].getsockname()[1], ctl.sockets[0].getsockname()[1]),
          flush=True)

    loop = asyncio.get_running_loop()
    done = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, done.set)
    if not args.no_stdin:
        loop.add_reader(sys.stdin.fileno(), lambda: done.set() if not sys.stdin.buffer.read1(4096) else None)
    await done.wait()
    server.close()
    ctl.close()


if __name__ == "__main__":
    asyncio.run(main())
