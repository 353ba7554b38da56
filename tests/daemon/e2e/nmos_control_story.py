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
     and the sender's active side move.
Prints "ok"/"FAIL" lines and the time of each step; exit status 1 on any failure.
"""
import json
import re
import sys
import time

import nmos_story as base
from nmos_story import api, check, check_valid, curl, driver, eventually, ipv4_number, sessions, step, web

CONN = "/x-nmos/connection/v1.0/single/"
# IS-05 times are TAI: UTC plus the leap seconds since 1972 (37 since 2017).
TAI_UTC_OFFSET = 37
SCHEDULED_GROUP, SCHEDULED_PORT = "239.69.201.1", 5010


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
    # Far enough ahead that the checks of the pending state below (each request goes through
    # scripts/run peer, a second or more on a loaded machine) come before it.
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
    check(staged.get("activation") == {"activation_time": None, "mode": None, "requested_time": None},
          "nothing pending any more")
    check_valid([("scheduled answer", "v1.0-sender-response-schema.json", answer),
                 ("scheduled active", "v1.0-sender-response-schema.json", active)], base.S.is05)


def main():
    return base.run_story("nmos control story",
                          [base.make_sessions, base.switch_on, base.registry_record, base.documents,
                           base.receiver_patch, bad_receiver_patches, master_enable_off_on, scheduled_sender_change])


if __name__ == "__main__":
    sys.exit(main())
