#!/usr/bin/python3
"""The NMOS node of the running daemon as an IS-05 controller drives it, end to end, from the
network's peer side (the daemon started by `scripts/run start` with TOVREN_RUN_NMOS=registry).

It sets up as the NMOS story does (a source, an 8-channel sink, the node on and registered, a
receiver PATCH that makes the sink receive the source's stream), then:

  1. bad receiver PATCHes (no SDP, another channel count, a port the sink does not play, a
     sender id that is no id, a requested time that is no time, no JSON) are answered 400 with
     an error body valid per error.json, and the sink goes on playing the same stream;
  2. master_enable false stops the sink (its source cleared, the driver's stream removed) and
     active shows it off; true connects the same stream again;
  3. a sender change scheduled for an absolute TAI time is answered 202 with the pending
     activation (its TAI time) in staged, locks the sender (another PATCH: 423), and is
     carried out by the node at that time (not before): the source's SDP, the driver's stream
     and the sender's active side move;
  4. IS-04 target PUTs of sender X, then Y, then X again, then {}: each answers 202, and the
     sink's source, the driver's stream, IS-05 staged and active, the IS-04 subscription and
     the registry's copy agree within seconds ({} switches the sink off); a target PUT whose
     sink stays resolving: reads answer while it waits, and a REST change of the sink made
     meanwhile stays (the PUT answers 202 and undoes nothing);
  5. the sink set up over REST (an HTTP source, of no NMOS connection) shows its stream in
     active (address, port, source, the SDP it plays) and the subscription, each change a new
     version; the source it follows deleted, the sink stops (the driver's stream removed) and
     both show it inactive, the registry's copy too;
  6. a unicast sender naming its receiver, parked (master_enable false): its IS-04
     subscription names no receiver and is inactive (the registry's copy too), its transport
     file and manifest both answer 404; on again, both serve the same SDP;
  7. a sink set up over REST on a manual SDP whose c= stands before m= shows the group in its
     REST state and in the receiver's IS-05 active side.
  8. a parked sender (master_enable false) lets its group and port go: another sender takes
     them (200, streaming); switching the parked one on again answers 400, nothing changed.
  9. an activation that changes nothing keeps the receiving sink's driver stream and state 3;
     the constraints list exactly the ports the receiver takes, and an odd port (a parameter
     or a transport file's) is refused when staged, staged unchanged;
  10. a second sink on the same outputs: an activation it cannot play (-30) answers 500 with
     active and the staged file unchanged, also when it was refused before; parameters alone
     are staged after it; REST and IS-05 sent together, round after round, end with the
     sink, active and the subscription agreeing; an activation storm grows the log by a few
     bytes an activation.
Prints "ok"/"FAIL" lines and the time of each step; exit status 1 on any failure.
"""
import json
import os
import re
import subprocess
import sys
import threading
import time

import nmos_story as base
from nmos_story import api, check, check_valid, curl, driver, eventually, ipv4_number, sessions, step, web
from story_support import stop_child

CONN = "/x-nmos/connection/v1.0/single/"
# IS-05 times are TAI: UTC plus the leap seconds since 1972 (37 since 2017).
TAI_UTC_OFFSET = 37
SCHEDULED_GROUP, SCHEDULED_PORT = "239.69.201.1", 5010
PARKED_GROUP = "239.69.202.1"


def sink_now(ctx):
    found = [x for x in sessions("sinks") if x["id"] == ctx["sink"]["id"]]
    return found[0] if found else {}


def sink_stream(ctx):
    for st in driver({"cmd": "streams"})["streams"]:
        if st["session_id"] == ctx["sink"]["id"] and not st["is_source"]:
            return st
    return None


def other_channel_count(sdp):
    """The SDP with its rtpmap's channel count changed (8 -> 2, anything else -> 8)."""
    def swap(m):
        return "%s/%s" % (m.group(1), "2" if m.group(2) == "8" else "8")
    return re.sub(r"(a=rtpmap:\d+ [A-Za-z0-9]+/\d+)/(\d+)", swap, sdp, count=1)


def tai(seconds_from_now):
    t = time.time() + TAI_UTC_OFFSET + seconds_from_now
    return "%d:%d" % (int(t), int((t - int(t)) * 1e9))


def tai_value(text):
    s, _, ns = (text or "0:0").partition(":")
    return int(s) + int(ns) / 1e9


def sdp_address(text):
    """(group, port, source filter's source or None) of an SDP's first media section."""
    group = re.search(r"c=IN IP4 ([0-9.]+)", text or "")
    port = re.search(r"m=audio ([0-9]+)", text or "")
    source = re.search(r"a=source-filter: *incl IN IP4 [0-9.]+ ([0-9.]+)", text or "")
    return (group.group(1) if group else None, int(port.group(1)) if port else None,
            source.group(1) if source else None)


def registered_receiver(rid):
    """The registry's latest copy of the receiver."""
    last = None
    for e in base.registrations(base.registry_log()):
        if e["body"].get("type") == "receiver" and (e["body"].get("data") or {}).get("id") == rid:
            last = e["body"]["data"]
    return last


def receiver_views(rid):
    """(IS-04 document, staged, active) of the receiver."""
    return (curl("GET", api("/x-nmos/node/v1.2/receivers/" + rid)).json() or {},
            curl("GET", api(CONN + "receivers/" + rid + "/staged")).json() or {},
            curl("GET", api(CONN + "receivers/" + rid + "/active")).json() or {})


def make_source_with_sender(ctx, name):
    """A new source and its sender (by its manifest href), its SDP."""
    before = {x["id"] for x in sessions("sources")}
    a = base.configure("$.sessions.sources[?(@.id==0)][0]", {"name": name, "io": "Audio Device"})
    check(a.status == 200, "source %r made (%d %s)" % (name, a.status, a.body))
    made = eventually(lambda: [x for x in sessions("sources") if x["id"] not in before], 15)
    if not made:
        return None, None, ""
    source = made[0]
    sender = eventually(lambda: next((x for x in base.node_list("senders")
                                      if x.get("manifest_href", "").endswith("/by-id/%d" % source["id"])), None), 20)
    check(sender is not None, "the node lists the sender of source %r" % name)
    sdp = eventually(lambda: (lambda t: t if "m=audio" in t else None)(curl("GET", web("/by-id/%d" % source["id"])).body),
                     15) or ""
    return source, sender, sdp


@step("7 bad receiver PATCHes are refused and the sink goes on playing")
def bad_receiver_patches(ctx):
    rid, sdp = ctx.get("receiver"), ctx.get("sdp", "")
    before = sink_now(ctx)
    if not rid or before.get("state", {}).get("code") != 3:
        check(False, "a receiving sink to keep playing (%s)" % before.get("state"))
        return
    active_before = curl("GET", api(CONN + "receivers/" + rid + "/active")).json()
    stream_before = sink_stream(ctx)
    file = lambda data: {"master_enable": True, "transport_file": {"type": "application/sdp", "data": data}}
    bodies = [
        ("no SDP", json.dumps(file("this is not SDP"))),
        ("no media section", json.dumps(file(sdp[:sdp.find("m=")] if "m=" in sdp else "v=0\r\n"))),
        ("another channel count", json.dumps(file(other_channel_count(sdp)))),
        ("a port the sink does not play", json.dumps({"transport_params": [{"destination_port": 80}]})),
        ("a sender id that is no id", json.dumps({"sender_id": "zzz"})),
        ("a requested time that is no time",
         json.dumps({"activation": {"mode": "activate_scheduled_relative", "requested_time": "abc"}})),
        ("no JSON", "{not json"),
    ]
    errors = []
    for what, body in bodies:
        a = curl("PATCH", api(CONN + "receivers/" + rid + "/staged"), body)
        doc = a.json() or {}
        check(a.status == 400 and doc.get("code") == 400 and isinstance(doc.get("debug"), str),
              "%s: 400 with why (%d %s)" % (what, a.status, a.body[:160]))
        errors.append((what, "error.json", doc))
    check_valid(errors, base.S.is05)
    after = sink_now(ctx)
    check(after.get("source") == before.get("source") and after.get("manual_SDP") == before.get("manual_SDP") and
          after.get("state", {}).get("code") == 3,
          "the sink plays the same stream (%s, code %s)" % (after.get("source"), after.get("state", {}).get("code")))
    stream = sink_stream(ctx)
    check(stream is not None and stream_before is not None and stream["handle"] == stream_before["handle"],
          "the driver's stream of the sink is the same one")
    active = curl("GET", api(CONN + "receivers/" + rid + "/active")).json()
    check(active == active_before, "the receiver's active side is unchanged")


@step("8 master_enable false stops the sink, true connects it again")
def master_enable_off_on(ctx):
    rid, sdp = ctx.get("receiver"), ctx.get("sdp", "")
    if not rid:
        check(False, "a receiver to switch")
        return
    a = curl("PATCH", api(CONN + "receivers/" + rid + "/staged"),
             json.dumps({"master_enable": False, "activation": {"mode": "activate_immediate"}}))
    check(a.status == 200 and (a.json() or {}).get("master_enable") is False,
          "master_enable false answers 200 (%d %s)" % (a.status, a.body[:160]))
    check(eventually(lambda: sink_now(ctx).get("source") == "", 15) is not None, "the sink's source is cleared")
    check(eventually(lambda: sink_stream(ctx) is None, 15) is not None, "the driver's stream of the sink is removed")
    active = curl("GET", api(CONN + "receivers/" + rid + "/active")).json() or {}
    check(active.get("master_enable") is False and (active.get("transport_file") or {}).get("data") is None,
          "active shows the receiver off, with no stream (%s)" % json.dumps(active)[:200])
    doc = eventually(lambda: (lambda d: d if (d.get("subscription") or {}).get("active") is False else None)(
        curl("GET", api("/x-nmos/node/v1.2/receivers/" + rid)).json() or {}), 15)
    check(doc is not None, "the IS-04 subscription is no longer active")
    check_valid([("answer off", "v1.0-receiver-response-schema.json", a.json()),
                 ("active off", "v1.0-receiver-response-schema.json", active)], base.S.is05)

    a = curl("PATCH", api(CONN + "receivers/" + rid + "/staged"),
             json.dumps({"master_enable": True, "activation": {"mode": "activate_immediate"}}))
    check(a.status == 200, "master_enable true answers 200 (%d %s)" % (a.status, a.body[:160]))
    s = eventually(lambda: (lambda x: x if x.get("manual_SDP") == sdp and
                            x.get("source", "").startswith("manual://") else None)(sink_now(ctx)), 15)
    check(s is not None, "the sink plays the sender's SDP again")
    stream = eventually(lambda: sink_stream(ctx), 15)
    check(stream is not None, "the driver holds the sink's stream again")
    if stream:
        driver({"cmd": "set_stream_status", "handle": stream["handle"], "status": 16, "min_time": 48})
        check(eventually(lambda: sink_now(ctx).get("state", {}).get("code") == 3, 15) is not None,
              "the sink receives again")
    active = curl("GET", api(CONN + "receivers/" + rid + "/active")).json() or {}
    check(active.get("master_enable") is True and (active.get("transport_file") or {}).get("data") == sdp,
          "active shows the receiver on with the sender's SDP")


@step("9 a sender change scheduled for a TAI time is carried out then")
def scheduled_sender_change(ctx):
    sender, source = ctx.get("sender"), ctx.get("source")
    if not sender or not source:
        check(False, "a sender to move")
        return
    path = CONN + "senders/" + sender["id"] + "/"
    # Far enough ahead that the checks of the pending state below (a request may take a second
    # or more on a loaded machine) come before it.
    requested = tai(12)
    body = {"transport_params": [{"destination_ip": SCHEDULED_GROUP, "destination_port": SCHEDULED_PORT}],
            "activation": {"mode": "activate_scheduled_absolute", "requested_time": requested}}
    a = curl("PATCH", api(path + "staged"), json.dumps(body))
    answer = a.json() or {}
    check(a.status == 202, "the scheduled PATCH answers 202 (%d %s)" % (a.status, a.body[:160]))
    # An absolute time is the TAI time the parameters change.
    pending = {"activation_time": requested, "mode": "activate_scheduled_absolute", "requested_time": requested}
    check(answer.get("activation") == pending, "the answer shows the pending activation (%s)" % answer.get("activation"))
    staged = curl("GET", api(path + "staged")).json() or {}
    check(staged.get("activation") == pending, "staged shows it too")
    locked = curl("PATCH", api(path + "staged"), json.dumps({"transport_params": [{"destination_port": 5004}]}))
    check(locked.status == 423, "a PATCH while it is pending answers 423 (%d %s)" % (locked.status, locked.body[:160]))
    if locked.json() is not None:
        check_valid([("locked", "error.json", locked.json())], base.S.is05)
    sdp_url = web("/by-id/%d" % source["id"])
    moved = eventually(lambda: SCHEDULED_GROUP in curl("GET", sdp_url).body, 30)
    check(bool(moved), "the source's SDP names %s" % SCHEDULED_GROUP)

    def record():
        for st in driver({"cmd": "streams"})["streams"]:
            if st["session_id"] == source["id"] and st["is_source"] and \
                    st["dest_ip"] == ipv4_number(SCHEDULED_GROUP) and st["udp_dest_port"] == SCHEDULED_PORT:
                return st
        return None
    check(eventually(record, 15) is not None, "the driver's stream of the source goes to %s:%d" %
          (SCHEDULED_GROUP, SCHEDULED_PORT))
    # The device moves the stream (and the active parameters follow it) before the node records
    # the activation as carried out: its outcome is read once nothing is pending any more.
    idle = {"activation_time": None, "mode": None, "requested_time": None}
    eventually(lambda: (curl("GET", api(path + "staged")).json() or {}).get("activation") == idle, 15)
    active = curl("GET", api(path + "active")).json() or {}
    activation = active.get("activation") or {}
    leg = (active.get("transport_params") or [{}])[0]
    check(leg.get("destination_ip") == SCHEDULED_GROUP and leg.get("destination_port") == SCHEDULED_PORT,
          "the sender's active shows the new group (%s)" % leg)
    check(activation.get("mode") == "activate_scheduled_absolute" and
          tai_value(activation.get("activation_time")) >= tai_value(requested),
          "carried out at (not before) the requested time (%s, requested %s)" %
          (activation.get("activation_time"), requested))
    staged = curl("GET", api(path + "staged")).json() or {}
    check(staged.get("activation") == idle, "nothing pending any more")
    check_valid([("scheduled answer", "v1.0-sender-response-schema.json", answer),
                 ("scheduled active", "v1.0-sender-response-schema.json", active)], base.S.is05)


@step("10 IS-04 target PUTs X, Y, X, {} keep the sink, IS-05, the subscription and the registry in step")
def target_puts(ctx):
    rid, x_sender, x_source = ctx.get("receiver"), ctx.get("sender"), ctx.get("source")
    if not rid or not x_sender or not x_source:
        check(False, "a receiver and a sender to connect")
        return
    y_source, y_sender, _ = make_source_with_sender(ctx, "NMOS control source Y %d" % os.getpid())
    if not y_sender:
        return
    ctx["y_source"], ctx["y_sender"] = y_source, y_sender
    target = api("/x-nmos/node/v1.2/receivers/" + rid + "/target")
    sequence = [("X", x_sender, x_source), ("Y", y_sender, y_source), ("X again", x_sender, x_source),
                ("{}", None, None)]
    for what, sender, source in sequence:
        version = (curl("GET", api("/x-nmos/node/v1.2/receivers/" + rid)).json() or {}).get("version")
        body = sender if sender else {}
        a = curl("PUT", target, json.dumps(body))
        check(a.status == 202 and a.json() == body, "PUT %s answers 202 with the target (%d %s)" %
              (what, a.status, a.body[:160]))
        href = sender["manifest_href"] if sender else ""
        check(eventually(lambda: sink_now(ctx).get("source") == href, 15) is not None,
              "%s: the sink's source is %r (%s)" % (what, href, sink_now(ctx).get("source")))
        sdp = curl("GET", href).body if sender else ""
        group, port, _ = sdp_address(sdp)

        def streaming():
            stream = sink_stream(ctx)
            if not sender:
                return stream is None
            return stream is not None and stream["dest_ip"] == ipv4_number(group) and stream["udp_dest_port"] == port
        check(eventually(streaming, 15) is not None, "%s: the driver's stream of the sink %s" %
              (what, "to %s:%s" % (group, port) if sender else "is removed"))

        def agree():
            doc, staged, active = receiver_views(rid)
            sid = sender["id"] if sender else None
            leg = (active.get("transport_params") or [{}])[0]
            data = (active.get("transport_file") or {}).get("data")
            ok = (doc.get("subscription") == {"sender_id": sid, "active": bool(sender)} and
                  doc.get("version") != version and
                  staged.get("sender_id") == sid and staged.get("master_enable") is bool(sender) and
                  active.get("sender_id") == sid and active.get("master_enable") is bool(sender) and
                  (active.get("activation") or {}).get("mode") == "activate_immediate" and
                  leg.get("rtp_enabled") is bool(sender))
            if sender:
                ok = ok and data is not None and "s=%s" % source["name"] in data and \
                    leg.get("multicast_ip") == group and leg.get("destination_port") == port and \
                    (staged.get("transport_file") or {}).get("data") == data
            else:
                ok = ok and data is None and leg.get("multicast_ip") is None
            return (doc, staged, active) if ok else None
        views = eventually(agree, 15)
        check(views is not None, "%s: IS-05 staged and active and the IS-04 subscription agree (%s)" %
              (what, json.dumps(receiver_views(rid))[:600]))
        if views:
            check_valid([("%s receiver" % what, "receiver.json", views[0])], base.S.is04)
            check_valid([("%s staged" % what, "v1.0-receiver-response-schema.json", views[1]),
                         ("%s active" % what, "v1.0-receiver-response-schema.json", views[2])], base.S.is05)
            copy = eventually(lambda: (lambda r: r if r and r.get("version") == views[0].get("version") else None)(
                registered_receiver(rid)), 20)
            check(copy is not None and copy.get("subscription") == views[0].get("subscription"),
                  "%s: the registry's copy has the same version and subscription (%s)" %
                  (what, copy and copy.get("subscription")))


# A server that takes connections and never answers: a target whose transport file it serves
# keeps the PUT waiting for the sink's outcome.
SILENT_PORT = 8399
SILENT_SERVER = """
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(64)
print("listening", flush=True)
held = []
while True:
    held.append(s.accept()[0])
"""


@step("10b a target PUT waiting for its sink: reads answer meanwhile, another client's change stays")
def target_put_meanwhile(ctx):
    rid, x_sender = ctx.get("receiver"), ctx.get("sender")
    if not rid or not x_sender:
        check(False, "a receiver and a sender")
        return
    server = subprocess.Popen(base.S.exec_cmd(["/usr/bin/python3", "-c", SILENT_SERVER, base.S.daemon_addr,
                                               str(SILENT_PORT)]),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)
    try:
        check(server.stdout.readline().strip() == "listening", "a server that never answers")
        held = dict(x_sender, manifest_href="http://%s:%d/held.sdp" % (base.S.daemon_addr, SILENT_PORT))
        answered = {}
        put = threading.Thread(target=lambda: answered.update(
            a=curl("PUT", api("/x-nmos/node/v1.2/receivers/" + rid + "/target"), json.dumps(held))))
        put.start()
        # Reads are never held by a waiting change: each answers before the PUT does.
        for path in ("/x-nmos/node/v1.2/self", CONN + "receivers/" + rid + "/active"):
            a = curl("GET", api(path))
            check(a.status == 200 and put.is_alive(), "GET %s answered %d while the PUT waits" % (path, a.status))
        check(eventually(lambda: sink_now(ctx).get("source") == held["manifest_href"], 20) is not None,
              "the sink follows the held target (%s)" % sink_now(ctx).get("source"))
        # Another client's change while the PUT waits for the sink's outcome.
        x_href = x_sender["manifest_href"]
        a = base.configure("$.sessions.sinks[?(@.id==%d)][0]" % ctx["sink"]["id"], {"source": x_href})
        during = put.is_alive()
        check(a.status == 200, "the sink set to follow X over REST (%d %s)" % (a.status, a.body))
        put.join(60)
        a = answered.get("a")
        check(a is not None and a.status == 202, "the PUT answers 202 (%s)" % (a and "%d %s" % (a.status, a.body[:160])))
        print("   (the REST change came while the PUT waited: %s)" % ("yes" if during else "no"), flush=True)
        playing = eventually(lambda: (lambda x: x if x.get("state", {}).get("code") in (2, 3) else None)(sink_now(ctx)),
                             20)
        check(playing is not None and playing.get("source") == x_href,
              "the REST change stays: the sink plays X (%s)" % json.dumps(sink_now(ctx))[:300])
    finally:
        stop_child(server)


@step("11 a sink set up over REST shows its stream; the source it follows deleted, it stops")
def rest_sink(ctx):
    rid, y_source = ctx.get("receiver"), ctx.get("y_source")
    if not rid or not y_source:
        check(False, "a receiver and a source to follow")
        return
    url = web("/by-id/%d" % y_source["id"])
    version = (curl("GET", api("/x-nmos/node/v1.2/receivers/" + rid)).json() or {}).get("version")
    a = base.configure("$.sessions.sinks[?(@.id==%d)][0]" % ctx["sink"]["id"], {"source": url})
    check(a.status == 200, "the sink follows %s over REST (%d %s)" % (url, a.status, a.body))
    playing = eventually(lambda: (lambda x: x if x.get("state", {}).get("code") in (2, 3) else None)(sink_now(ctx)), 15)
    check(playing is not None, "the sink plays it (%s)" % sink_now(ctx).get("state", {}).get("code"))
    played = ((playing or {}).get("state", {}).get("sdp") or {}).get("sdp", "")
    group, port, _ = sdp_address(played)
    interface = (((playing or {}).get("state", {}).get("sdp") or {}).get("interfaces") or [{}])[0]
    stream = eventually(lambda: sink_stream(ctx), 15)
    check(stream is not None and stream["dest_ip"] == ipv4_number(group or "0.0.0.0") and stream["udp_dest_port"] == port,
          "the driver holds the sink's stream to %s:%s" % (group, port))

    def shown():
        doc, _, active = receiver_views(rid)
        leg = (active.get("transport_params") or [{}])[0]
        ok = (doc.get("subscription") == {"sender_id": None, "active": True} and doc.get("version") != version and
              active.get("master_enable") is True and active.get("sender_id") is None and
              (active.get("transport_file") or {}).get("data") == played and
              leg.get("multicast_ip") == group and leg.get("destination_port") == port and
              leg.get("source_ip") == (interface.get("source") or None) and leg.get("rtp_enabled") is True)
        return (doc, active) if ok else None
    views = eventually(shown, 15)
    check(views is not None, "active and the subscription show the stream the sink plays, of no sender (%s)" %
          json.dumps(receiver_views(rid))[:600])
    if views:
        check_valid([("REST sink receiver", "receiver.json", views[0])], base.S.is04)
        check_valid([("REST sink active", "v1.0-receiver-response-schema.json", views[1])], base.S.is05)
        version = views[0].get("version")
        copy = eventually(lambda: (lambda r: r if r and r.get("version") == version else None)(registered_receiver(rid)),
                          20)
        check(copy is not None and copy.get("subscription") == {"sender_id": None, "active": True},
              "the registry's copy shows it active (%s)" % (copy and copy.get("subscription")))

    y_sender = ctx.get("y_sender") or {}
    ids = {"senders": y_sender.get("id"), "flows": y_sender.get("flow_id"), "sources": None}
    flow = curl("GET", api("/x-nmos/node/v1.2/flows/%s" % ids["flows"])).json() or {}
    ids["sources"] = flow.get("source_id")
    a = base.configure("$.sessions.sources[?(@.id==%d)][0]" % y_source["id"], None)
    check(a.status == 200, "the source it follows is deleted (%d %s)" % (a.status, a.body))
    stopped = eventually(lambda: (lambda x: x if x.get("state", {}).get("code") not in (2, 3) else None)(sink_now(ctx)),
                         15)
    check(stopped is not None, "the sink stops (%s)" % sink_now(ctx).get("state", {}).get("code"))
    check(eventually(lambda: sink_stream(ctx) is None, 15) is not None, "the driver's stream of the sink is removed")

    # The deleted source's sender, flow and source leave the node and the registry within a
    # heartbeat, with no request to the node in between; its destination is nobody's.
    listed = lambda: {c: i for c, i in ids.items() if i and any(x.get("id") == i for x in base.node_list(c))}
    check(eventually(lambda: not listed(), 3) is not None,
          "the node lists none of the deleted source's sender, flow and source (%s)" % listed())
    active = curl("GET", api(CONN + "senders/%s/active" % ids["senders"]))
    check(active.status == 404, "the deleted sender's /active answers 404 (%d %s)" % (active.status, active.body[:160]))
    withdrawn = lambda: {c for c, i in ids.items() if i and any(
        e["method"] == "DELETE" and e["path"].endswith("/resource/%s/%s" % (c, i)) for e in base.registry_log())}
    check(eventually(lambda: withdrawn() == set(ids), 8) is not None,
          "the registry got the DELETE of each (%s)" % sorted(withdrawn()))
    # Child first, as IS-04 asks: nothing is left pointing at what the registry dropped.
    order = [c for e in base.registry_log() if e["method"] == "DELETE"
             for c, i in ids.items() if i and e["path"].endswith("/resource/%s/%s" % (c, i))]
    check(list(dict.fromkeys(order)) == ["senders", "flows", "sources"],
          "the DELETEs came sender, flow, source (%s)" % order)

    def inactive():
        doc, _, active = receiver_views(rid)
        ok = (doc.get("subscription") == {"sender_id": None, "active": False} and doc.get("version") != version and
              active.get("master_enable") is False and (active.get("transport_file") or {}).get("data") is None and
              ((active.get("transport_params") or [{}])[0]).get("rtp_enabled") is False)
        return doc if ok else None
    doc = eventually(inactive, 15)
    check(doc is not None, "active and the subscription show it inactive (%s)" % json.dumps(receiver_views(rid))[:600])
    if doc:
        copy = eventually(lambda: (lambda r: r if r and r.get("version") == doc.get("version") else None)(
            registered_receiver(rid)), 20)
        check(copy is not None and copy.get("subscription") == {"sender_id": None, "active": False},
              "the registry's copy shows it inactive (%s)" % (copy and copy.get("subscription")))


def registered_sender(sid):
    """The registry's latest copy of the sender."""
    last = None
    for e in base.registrations(base.registry_log()):
        if e["body"].get("type") == "sender" and (e["body"].get("data") or {}).get("id") == sid:
            last = e["body"]["data"]
    return last


@step("12 a parked unicast sender names no receiver, and its manifest and transport file both say there is none")
def parked_sender_views(ctx):
    rid, sender, source = ctx.get("receiver"), ctx.get("sender"), ctx.get("source")
    if not rid or not sender or not source:
        check(False, "a sender and a receiver to name")
        return
    path = CONN + "senders/" + sender["id"] + "/"
    doc_url = api("/x-nmos/node/v1.2/senders/" + sender["id"])
    href = sender["manifest_href"]
    now = {"mode": "activate_immediate"}
    # Unicast to the peer, naming the receiver it pushes to.
    a = curl("PATCH", api(path + "staged"),
             json.dumps({"receiver_id": rid, "master_enable": True, "activation": now,
                         "transport_params": [{"destination_ip": base.S.peer_addr, "destination_port": 5004}]}))
    check(a.status == 200, "unicast to the peer, naming the receiver, answers 200 (%d %s)" % (a.status, a.body[:160]))

    def sending():
        doc = curl("GET", doc_url).json() or {}
        return doc if doc.get("subscription") == {"receiver_id": rid, "active": True} and \
            doc.get("transport") == "urn:x-nmos:transport:rtp.ucast" else None
    doc = eventually(sending, 15)
    check(doc is not None, "sending, the subscription names the receiver (%s)" % (curl("GET", doc_url).json() or {}))
    file = curl("GET", api(path + "transportfile"), follow=True)
    manifest = curl("GET", href)
    check(file.status == 200 and manifest.status == 200 and file.body == manifest.body and "m=audio" in file.body,
          "sending, the transport file is the manifest's SDP (%d %d)" % (file.status, manifest.status))

    a = curl("PATCH", api(path + "staged"), json.dumps({"master_enable": False, "activation": now}))
    check(a.status == 200 and (a.json() or {}).get("master_enable") is False,
          "master_enable false answers 200 (%d %s)" % (a.status, a.body[:160]))

    def parked():
        doc = curl("GET", doc_url).json() or {}
        return doc if doc.get("subscription") == {"receiver_id": None, "active": False} else None
    doc = eventually(parked, 15)
    check(doc is not None, "parked, the subscription names no receiver and is inactive (%s)" %
          (curl("GET", doc_url).json() or {}).get("subscription"))
    first = curl("GET", api(path + "transportfile"))
    manifest = curl("GET", href)
    check(first.status == 404 and manifest.status == 404,
          "parked, the transport file and the manifest both answer 404 (%d %d %s)" %
          (first.status, manifest.status, manifest.body[:80]))
    active = curl("GET", api(path + "active")).json() or {}
    check(active.get("master_enable") is False and active.get("receiver_id") == rid,
          "IS-05 active is off and keeps the receiver id it was given (%s %s)" %
          (active.get("master_enable"), active.get("receiver_id")))
    if doc:
        check_valid([("parked sender", "sender.json", doc)], base.S.is04)
        check_valid([("parked transportfile", "error.json", first.json()),
                     ("parked active", "v1.0-sender-response-schema.json", active)], base.S.is05)
        copy = eventually(lambda: (lambda r: r if r and r.get("version") == doc.get("version") else None)(
            registered_sender(sender["id"])), 20)
        check(copy is not None and copy.get("subscription") == {"receiver_id": None, "active": False},
              "the registry's copy is parked too (%s)" % (copy and copy.get("subscription")))

    a = curl("PATCH", api(path + "staged"), json.dumps({"master_enable": True, "activation": now}))
    check(a.status == 200, "master_enable true answers 200 (%d %s)" % (a.status, a.body[:160]))
    check(eventually(sending, 15) is not None, "on again, the subscription names the receiver again")
    file = eventually(lambda: (lambda f: f if f.status == 200 else None)(
        curl("GET", api(path + "transportfile"), follow=True)), 15)
    manifest = curl("GET", href)
    check(file is not None and manifest.status == 200 and file.body == manifest.body and "m=audio" in file.body,
          "on again, the transport file and the manifest serve the same SDP (%s %d)" %
          (file and file.status, manifest.status))


@step("13 a sink on a manual SDP whose c= stands before m= shows its group in REST and in active")
def session_level_connection(ctx):
    rid, sink = ctx.get("receiver"), ctx.get("sink")
    if not rid or not sink:
        check(False, "a sink and its receiver")
        return
    group, port = "239.69.0.7", 5004
    sdp = ("v=0\r\no=- 7 0 IN IP4 %s\r\ns=far end\r\nc=IN IP4 %s/32\r\nt=0 0\r\n"
           "m=audio %d RTP/AVP 97\r\na=rtpmap:97 L24/48000/8\r\na=ptime:1\r\na=ts-refclk:ptp=traceable\r\n"
           "a=mediaclk:direct=0\r\n" % (base.S.peer_addr, group, port))
    a = base.configure("$.sessions.sinks[?(@.id==%d)][0]" % sink["id"], {"source": "manual://", "manual_SDP": sdp})
    check(a.status == 200, "the sink takes the manual SDP over REST (%d %s)" % (a.status, a.body))
    playing = eventually(lambda: (lambda x: x if x.get("state", {}).get("code") in (2, 3) and
                                  x.get("manual_SDP") == sdp else None)(sink_now(ctx)), 15)
    check(playing is not None, "the sink plays it (%s)" % sink_now(ctx).get("state", {}).get("code"))
    stream = eventually(lambda: (lambda st: st if st and st["dest_ip"] == ipv4_number(group) and
                                 st["udp_dest_port"] == port else None)(sink_stream(ctx)), 15)
    check(stream is not None, "the driver holds the sink's stream to %s:%d" % (group, port))
    interface = (((playing or {}).get("state", {}).get("sdp") or {}).get("interfaces") or [{}])[0]
    check(interface.get("address") == group + "/32" and interface.get("port") == str(port),
          "REST's state.sdp.interfaces shows the group and port (%s)" % interface)

    def shown():
        doc, _, active = receiver_views(rid)
        leg = (active.get("transport_params") or [{}])[0]
        ok = (active.get("master_enable") is True and leg.get("multicast_ip") == group and
              leg.get("destination_port") == port and leg.get("rtp_enabled") is True and
              (active.get("transport_file") or {}).get("data") == sdp and
              (doc.get("subscription") or {}).get("active") is True)
        return (doc, active) if ok else None
    views = eventually(shown, 15)
    check(views is not None, "IS-05 active shows the group, enabled, and the subscription is active (%s)" %
          json.dumps(receiver_views(rid))[:600])
    if views:
        check_valid([("session-level c= receiver", "receiver.json", views[0])], base.S.is04)
        check_valid([("session-level c= active", "v1.0-receiver-response-schema.json", views[1])], base.S.is05)


@step("14 a parked sender lets its destination go, and is not switched on onto it again")
def parked_sender(ctx):
    made = [make_source_with_sender(ctx, "Parked %d %s" % (i, os.getpid())) for i in range(2)]
    if not all(m[0] and m[1] for m in made):
        check(False, "two sources with senders")
        return
    (a_source, a_sender, _), (b_source, b_sender, _) = made
    a_path, b_path = CONN + "senders/" + a_sender["id"] + "/", CONN + "senders/" + b_sender["id"] + "/"
    group, port = PARKED_GROUP, 5004
    now = {"mode": "activate_immediate"}
    a = curl("PATCH", api(a_path + "staged"), json.dumps(
        {"transport_params": [{"destination_ip": group, "destination_port": port}], "activation": now}))
    check(a.status == 200, "sender A sends to %s:%d (%d %s)" % (group, port, a.status, a.body[:200]))
    a = curl("PATCH", api(a_path + "staged"), json.dumps({"master_enable": False, "activation": now}))
    check(a.status == 200, "sender A parked (%d %s)" % (a.status, a.body[:200]))
    b = curl("PATCH", api(b_path + "staged"), json.dumps(
        {"transport_params": [{"destination_ip": group, "destination_port": port}], "activation": now}))
    check(b.status == 200, "sender B takes A's destination %s:%d over IS-05 (%d %s)" % (group, port, b.status,
                                                                                      b.body[:200]))

    def b_streams():
        return [st for st in driver({"cmd": "streams"})["streams"]
                if st["session_id"] == b_source["id"] and st["is_source"] and
                st["dest_ip"] == ipv4_number(group) and st["udp_dest_port"] == port]
    check(eventually(b_streams, 15) is not None, "the driver streams B to %s:%d" % (group, port))
    a = curl("PATCH", api(a_path + "staged"), json.dumps({"master_enable": True, "activation": now}))
    check(a.status == 400, "switching A on again onto its taken destination answers 400 (%d %s)" %
          (a.status, a.body[:200]))
    active = curl("GET", api(a_path + "active")).json() or {}
    check(active.get("master_enable") is False and bool(b_streams()),
          "A stays parked, B streams on (%s)" % json.dumps(active)[:200])
    for source in (a_source, b_source):
        base.configure("$.sessions.sources[?(@.id==%d)][0]" % source["id"], None)


PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "nmos_control_peer.py")
ODD_PORT = 24635


def peer_json(argv, timeout):
    """A run of nmos_control_peer.py at the far end; its JSON answer, or {}."""
    import subprocess
    run = subprocess.run(base.S.peer_cmd(["/usr/bin/python3", PEER] + argv), capture_output=True, text=True,
                         timeout=timeout)
    try:
        return json.loads(run.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        check(False, "the peer's %s ran (%s)" % (argv[0], run.stderr.strip()[-300:]))
        return {}


def with_group(sdp, group):
    return re.sub(r"c=IN IP4 [0-9.]+", "c=IN IP4 " + group, sdp)


def connect_file(rid, sdp, sender_id=None):
    body = {"master_enable": True, "activation": {"mode": "activate_immediate"},
            "transport_file": {"type": "application/sdp", "data": sdp}}
    if sender_id:
        body["sender_id"] = sender_id
    return curl("PATCH", api(CONN + "receivers/" + rid + "/staged"), json.dumps(body))


def receive(ctx):
    """The sink receiving (3) what it plays: the simulator reports its stream receiving."""
    stream = eventually(lambda: sink_stream(ctx), 15)
    if stream:
        driver({"cmd": "set_stream_status", "handle": stream["handle"], "status": 16, "min_time": 48})
    return eventually(lambda: sink_now(ctx).get("state", {}).get("code") == 3, 15) is not None


@step("15 an activation that changes nothing leaves the receiving sink alone")
def no_op_activation(ctx):
    rid, sdp, sender = ctx.get("receiver"), ctx.get("sdp", ""), ctx.get("sender") or {}
    if not rid or not sdp:
        check(False, "a receiver and its sender's SDP")
        return
    a = connect_file(rid, sdp, sender.get("id"))
    check(a.status == 200, "the receiver connected to the sender again (%d %s)" % (a.status, a.body[:160]))
    check(receive(ctx), "the sink receives (%s)" % sink_now(ctx).get("state"))
    stream = sink_stream(ctx)
    before = curl("GET", api(CONN + "receivers/" + rid + "/active")).json() or {}
    time.sleep(0.01)
    a = curl("PATCH", api(CONN + "receivers/" + rid + "/staged"), json.dumps({"activation": {"mode": "activate_immediate"}}))
    answer = a.json() or {}
    check(a.status == 200 and tai_value((answer.get("activation") or {}).get("activation_time")) >
          tai_value((before.get("activation") or {}).get("activation_time")),
          "staged equal to active, activated: 200 with a new activation time (%d %s)" % (a.status, a.body[:160]))
    after = sink_stream(ctx)
    check(stream is not None and after is not None and after["handle"] == stream["handle"],
          "the driver's stream of the sink is the same one (%s, %s)" % (stream and stream["handle"], after and after["handle"]))
    check(sink_now(ctx).get("state", {}).get("code") == 3, "the sink still receives (%s)" % sink_now(ctx).get("state"))


@step("16 ports: the constraints' list, odd ports refused when staged")
def ports(ctx):
    rid, sdp = ctx.get("receiver"), ctx.get("sdp", "")
    if not rid or not sdp:
        check(False, "a receiver to stage on")
        return
    constraints = curl("GET", api(CONN + "receivers/" + rid + "/constraints")).json() or [{}]
    check((constraints[0].get("destination_port") or {}) == {"enum": [5000, 5002, 5004, 5006, 5008, 5010]},
          "the receiver's constraints list the ports it takes (%s)" % constraints[0].get("destination_port"))
    sender = ctx.get("sender") or {}
    sender_constraints = curl("GET", api(CONN + "senders/" + sender.get("id", "-") + "/constraints")).json() or [{}]
    check((sender_constraints[0].get("destination_port") or {}) == {"enum": [5000, 5002, 5004, 5006, 5008, 5010]},
          "the sender's too (%s)" % sender_constraints[0].get("destination_port"))
    staged = curl("GET", api(CONN + "receivers/" + rid + "/staged")).body
    stream = sink_stream(ctx)
    odd_file = re.sub(r"m=audio [0-9]+", "m=audio %d" % ODD_PORT, sdp)
    for what, body in (("an odd port parameter", {"transport_params": [{"destination_port": 5005}]}),
                       ("a port outside the list", {"transport_params": [{"destination_port": ODD_PORT}]}),
                       ("a transport file with an odd port",
                        {"master_enable": True, "activation": {"mode": "activate_immediate"},
                         "transport_file": {"type": "application/sdp", "data": odd_file}})):
        a = curl("PATCH", api(CONN + "receivers/" + rid + "/staged"), json.dumps(body))
        check(a.status == 400 and "port" in ((a.json() or {}).get("debug") or ""),
              "%s: 400 naming the port (%d %s)" % (what, a.status, a.body[:200]))
        check(curl("GET", api(CONN + "receivers/" + rid + "/staged")).body == staged, "%s: staged unchanged" % what)
    after = sink_stream(ctx)
    check(stream is not None and after is not None and after["handle"] == stream["handle"],
          "the sink's stream untouched")


@step("17 a second sink on the same outputs: what it cannot play answers 500, nothing changed")
def refused_sink(ctx):
    rid, sdp = ctx.get("receiver"), ctx.get("sdp", "")
    if not rid or not sdp:
        check(False, "a receiving sink")
        return
    before = {x["id"] for x in sessions("sinks")}
    a = base.configure("$.sessions.sinks[?(@.id==0)][0]",
                       {"name": "NMOS control second sink %d" % os.getpid(), "io": "Audio Device", "map": list(range(8))})
    check(a.status == 200, "a second sink on the same outputs made (%d %s)" % (a.status, a.body))
    made = eventually(lambda: [x for x in sessions("sinks") if x["id"] not in before], 15)
    if not made:
        return
    second = made[0]
    rid2 = eventually(lambda: next((r["id"] for r in base.node_list("receivers") if r.get("label") == second["name"]),
                                   None), 15)
    check(rid2 is not None, "the node lists its receiver")
    if not rid2:
        return
    stream = sink_stream(ctx)
    url = api(CONN + "receivers/" + rid2 + "/")
    active, staged = curl("GET", url + "active").body, curl("GET", url + "staged").json() or {}
    a = connect_file(rid2, with_group(sdp, "239.69.40.1"))
    check(a.status == 500 and "(state code -30)" in ((a.json() or {}).get("debug") or ""),
          "an activation of the second sink answers 500 with the device's reason (%d %s)" % (a.status, a.body[:200]))
    check(curl("GET", url + "active").body == active, "its active is as it was")
    check(((curl("GET", url + "staged").json() or {}).get("transport_file") or {}) == (staged.get("transport_file") or {}),
          "its staged transport file is as it was")
    after = sink_stream(ctx)
    check(after is not None and stream is not None and after["handle"] == stream["handle"],
          "the first sink's stream untouched")
    a = curl("PATCH", url + "staged", json.dumps({"transport_params": [{"destination_port": 5006}]}))
    check(a.status == 200 and ((a.json() or {}).get("transport_params") or [{}])[0].get("destination_port") == 5006,
          "after the failed connection a parameter-only PATCH answers 200 (%d %s)" % (a.status, a.body[:200]))
    # Refused before the activation (set up over REST), refused after it: a 500 all the same.
    a = base.configure("$.sessions.sinks[?(@.id==%d)][0]" % second["id"],
                       {"source": "manual://", "manual_SDP": with_group(sdp, "239.69.40.2")})
    check(a.status == 200, "the second sink set up over REST (%d %s)" % (a.status, a.body))
    refused = eventually(lambda: (lambda x: x if x.get("state", {}).get("code") == -30 else None)(
        next((x for x in sessions("sinks") if x["id"] == second["id"]), {})), 15)
    check(refused is not None, "it is refused (-30)")
    active = curl("GET", url + "active").body
    a = connect_file(rid2, with_group(sdp, "239.69.40.3"))
    check(a.status == 500 and "(state code -30)" in ((a.json() or {}).get("debug") or ""),
          "an activation of the sink refused before answers 500 (%d %s)" % (a.status, a.body[:200]))
    check(curl("GET", url + "active").body == active, "its active is as it was")
    a = base.configure("$.sessions.sinks[?(@.id==%d)][0]" % second["id"], None)
    check(a.status == 200, "the second sink deleted (%d %s)" % (a.status, a.body))


@step("18 REST and IS-05 sent together, round after round: every view ends at the device's last change")
def rest_and_is05_together(ctx):
    rid, sdp, sink = ctx.get("receiver"), ctx.get("sdp", ""), ctx.get("sink") or {}
    if not rid or not sdp:
        check(False, "a receiver and a sink")
        return
    import tempfile
    with tempfile.NamedTemporaryFile("w", suffix=".sdp", delete=False) as f:
        f.write(sdp)
    try:
        result = peer_json(["race", base.S.daemon_addr, str(base.S.web_port), str(base.S.api_port), str(sink["id"]),
                            rid, "40", f.name], 120)
    finally:
        os.unlink(f.name)
    check(result.get("rounds") == 40 and result.get("disagreeing") == [],
          "40 rounds, every one ending with the sink, active and the subscription agreeing (%s)" %
          json.dumps(result)[:600])
    group, _, _ = sdp_address(sink_now(ctx).get("manual_SDP"))
    stream = eventually(lambda: (lambda st: st if st and group and st["dest_ip"] == ipv4_number(group) else None)(
        sink_stream(ctx)), 15)
    check(stream is not None, "the driver's stream is the sink's last group (%s)" % group)


@step("19 an activation storm grows the log by a few bytes an activation")
def activation_storm(ctx):
    rid, sdp, sender = ctx.get("receiver"), ctx.get("sdp", ""), ctx.get("sender") or {}
    if not rid or not sdp:
        check(False, "a receiver to activate")
        return
    a = connect_file(rid, sdp, sender.get("id"))
    check(a.status == 200, "the receiver connected (%d %s)" % (a.status, a.body[:160]))
    check(receive(ctx), "the sink receives")
    stream = sink_stream(ctx)
    log = os.path.join(base.S.state, "daemon.log")
    size = os.path.getsize(log)
    result = peer_json(["storm", base.S.daemon_addr, str(base.S.api_port), rid, "3"], 60)
    grown = os.path.getsize(log) - size
    n = result.get("n", 0)
    # 0.5 MB for 30 s at 1,000 activations a second, in proportion, and a little for the
    # daemon's other records meanwhile.
    bound = 500000 * n // 30000 + 16384
    check(n > 0 and result.get("codes") == {"200": n}, "the storm's activations all answered 200 (%s)" % result)
    check(grown < bound, "%d activations grew the log by %d bytes (< %d)" % (n, grown, bound))
    after = sink_stream(ctx)
    check(after is not None and stream is not None and after["handle"] == stream["handle"] and
          sink_now(ctx).get("state", {}).get("code") == 3, "the sink's stream untouched, still receiving")


def main():
    return base.run_story("nmos control story",
                          [base.make_sessions, base.switch_on, base.registry_record, base.documents,
                           base.receiver_patch, bad_receiver_patches, master_enable_off_on, scheduled_sender_change,
                           target_puts, target_put_meanwhile, rest_sink, parked_sender_views, session_level_connection,
                           parked_sender, no_op_activation, ports, refused_sink,
                           rest_and_is05_together, activation_storm])


if __name__ == "__main__":
    sys.exit(main())
