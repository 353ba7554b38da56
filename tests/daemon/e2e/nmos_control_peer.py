#!/usr/bin/python3
"""What the NMOS control story runs at the network's far end, where a request costs no process
of its own (one `scripts/run peer` per request would be far slower than the races it makes):

  race ADDR WEB_PORT API_PORT SINK_ID RECEIVER_ID ROUNDS SDP_FILE
      each round sends a REST configure of the sink (a manual SDP for group X) and an IS-05
      PATCH of its receiver (a transport file for group Y, activate_immediate) at the same
      moment, then waits (at most 1 s) until the sink's group, /active and the IS-04
      subscription agree; prints {"rounds", "disagreeing": [...], "answers": {...}}
  storm ADDR API_PORT RECEIVER_ID SECONDS
      activate_immediate PATCHes of the receiver, one after the other on one connection, for
      SECONDS; prints {"n", "codes"}
"""
import http.client
import json
import re
import sys
import threading
import time


def request(addr, port, method, path, body=None):
    c = http.client.HTTPConnection(addr, port, timeout=10)
    try:
        data = None if body is None else json.dumps(body)
        c.request(method, path, body=data, headers={"Content-Type": "application/json"} if data else {})
        r = c.getresponse()
        text = r.read().decode("utf-8", "replace")
        try:
            return r.status, json.loads(text)
        except ValueError:
            return r.status, text
    finally:
        c.close()


def group_of(sdp):
    m = re.search(r"c=IN IP4 ([0-9.]+)", sdp or "")
    return m.group(1) if m else None


def race(addr, web_port, api_port, sink_id, rid, rounds, sdp):
    conn = "/x-nmos/connection/v1.0/single/receivers/%s/" % rid
    sink_path = "$.sessions.sinks[?(@.id==%d)][0]" % sink_id
    disagreeing, answers = [], {}

    def views():
        state = request(addr, web_port, "GET", "/API/get_device_status", {"path": "$"})
        sinks = ((state[1] or {}).get("data") or {}).get("value", {}).get("sessions", {}).get("sinks", []) \
            if isinstance(state[1], dict) else []
        sink = next((s for s in sinks if s.get("id") == sink_id), {})
        active = request(addr, api_port, "GET", conn + "active")[1]
        doc = request(addr, api_port, "GET", "/x-nmos/node/v1.2/receivers/" + rid)[1]
        return sink, active if isinstance(active, dict) else {}, doc if isinstance(doc, dict) else {}

    def agree(sink, active, doc):
        playing = (sink.get("state") or {}).get("code") in (2, 3)
        leg = (active.get("transport_params") or [{}])[0]
        shown = leg.get("multicast_ip") if active.get("master_enable") else None
        return (active.get("master_enable") is playing and
                (doc.get("subscription") or {}).get("active") is playing and
                (not playing or shown == group_of(sink.get("manual_SDP"))) and
                (not playing or (active.get("transport_file") or {}).get("data") == sink.get("manual_SDP")))

    for i in range(rounds):
        x = re.sub(r"c=IN IP4 [0-9.]+", "c=IN IP4 239.69.30.%d" % (i % 200 + 1), sdp)
        y = re.sub(r"c=IN IP4 [0-9.]+", "c=IN IP4 239.69.31.%d" % (i % 200 + 1), sdp)
        start = threading.Barrier(2)
        got = {}

        def rest():
            start.wait()
            got["rest"] = request(addr, web_port, "POST", "/API/configure_device",
                                  {"path": sink_path, "value": {"source": "manual://", "manual_SDP": x}})[0]

        def is05():
            start.wait()
            got["is05"] = request(addr, api_port, "PATCH", conn + "staged",
                                  {"master_enable": True, "activation": {"mode": "activate_immediate"},
                                   "transport_file": {"type": "application/sdp", "data": y}})[0]
        threads = [threading.Thread(target=rest), threading.Thread(target=is05)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        key = "%s/%s" % (got.get("rest"), got.get("is05"))
        answers[key] = answers.get(key, 0) + 1
        end = time.monotonic() + 1.0
        while True:
            sink, active, doc = views()
            if agree(sink, active, doc):
                break
            if time.monotonic() > end:
                disagreeing.append({"round": i, "sink": group_of(sink.get("manual_SDP")),
                                    "code": (sink.get("state") or {}).get("code"),
                                    "active": (active.get("transport_params") or [{}])[0].get("multicast_ip"),
                                    "enabled": active.get("master_enable"), "subscription": doc.get("subscription")})
                break
            time.sleep(0.05)
    print(json.dumps({"rounds": rounds, "disagreeing": disagreeing, "answers": answers}))


def storm(addr, api_port, rid, seconds):
    path = "/x-nmos/connection/v1.0/single/receivers/%s/staged" % rid
    body = json.dumps({"activation": {"mode": "activate_immediate"}})
    n, codes, end = 0, {}, time.monotonic() + seconds
    c = http.client.HTTPConnection(addr, api_port, timeout=10)
    while time.monotonic() < end:
        try:
            c.request("PATCH", path, body=body, headers={"Content-Type": "application/json"})
            r = c.getresponse()
            r.read()
            codes[str(r.status)] = codes.get(str(r.status), 0) + 1
        except (OSError, http.client.HTTPException):
            c.close()
            c = http.client.HTTPConnection(addr, api_port, timeout=10)
            codes["error"] = codes.get("error", 0) + 1
        n += 1
    c.close()
    print(json.dumps({"n": n, "codes": codes}))


def main():
    if sys.argv[1] == "race":
        addr, web_port, api_port, sink_id, rid, rounds, sdp_file = sys.argv[2:9]
        with open(sdp_file, encoding="utf-8") as f:
            sdp = f.read()
        race(addr, int(web_port), int(api_port), int(sink_id), rid, int(rounds), sdp)
    elif sys.argv[1] == "storm":
        addr, api_port, rid, seconds = sys.argv[2:6]
        storm(addr, int(api_port), rid, float(seconds))
    else:
        raise SystemExit("usage: see the file's text")


if __name__ == "__main__":
    main()
