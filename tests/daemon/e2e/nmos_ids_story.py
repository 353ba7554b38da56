#!/usr/bin/python3
"""The NMOS node's ids and labels across starts and driver returns, as a controller sees them:

  1. sources, and sinks that follow them over HTTP (their SDP by "/by-id/N", so each sink
     publishes its own state as the device comes up), the node on with the stand-in registry;
  2. the device renamed while it runs: the node's and the device's labels follow at once, and
     the registry is told (the node's and the device's new versions);
  3. a source deleted while the registration starts again (another search domain: the node
     reads the device's whole state again), three times: its source, flow and sender leave the
     Node API and the registry, and stay gone;
  4. ROUNDS times, a `scripts/run stop` and `start` or a driver return, one after the other:
     every receiver, sender, flow and source (and the node and the device) has the same id as
     in the round before, each made from the node's id and its session id, and no other id
     is listed.

    nmos_ids_story.py [ROUNDS]   while the run is up (TOVREN_RUN_NMOS=registry); 50 rounds by
                                 default; restarts the daemon and the driver itself

Prints "ok"/"FAIL" lines; exit status 1 on any failure.
"""
import os
import signal
import sys
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fault_story  # noqa: E402
import nmos_story as n  # noqa: E402

ROUNDS = 50
SOURCES, SINKS = 2, 4
KINDS = ("sources", "flows", "senders", "receivers")
# Settling after a start or a return: the node's items and the sinks' first states.
SETTLE_S = 90


def expected_ids(node_id):
    """{kind: sorted ids} the node's items must have: each from the node id and its session id."""
    sources = [s["id"] for s in n.sessions("sources") if s["name"].startswith(TAG)]
    sinks = [s["id"] for s in n.sessions("sinks") if s["name"].startswith(TAG)]
    make = lambda what, sid: str(uuid.uuid5(n.NMOS_ID_NAMESPACE, "%s%s %d" % (node_id, what, sid)))
    return {"sources": sorted(make("Source", i) for i in sources), "flows": sorted(make("Flow", i) for i in sources),
            "senders": sorted(make("Sender", i) for i in sources),
            "receivers": sorted(make("Receiver", i) for i in sinks)}


def listed_ids():
    """{kind: sorted ids} of the Node API, the node's and the device's under "self"/"devices"."""
    got = {kind: sorted(x["id"] for x in n.node_list(kind)) for kind in KINDS}
    me = n.curl("GET", n.api("/x-nmos/node/v1.2/self")).json() or {}
    got["self"] = [me.get("id")]
    got["devices"] = sorted(x["id"] for x in n.node_list("devices"))
    return got


def ours(ids, want):
    """ids of the kinds of want restricted to the sessions of this story (others' are kept
    apart: an earlier story's sessions are listed too)."""
    return {kind: [i for i in ids.get(kind, []) if i in set(want[kind])] for kind in KINDS}


TAG = "ids %d " % os.getpid()


@n.step("1 sources and sinks following them over HTTP, the node on")
def set_up(ctx):
    made = []
    for i in range(SOURCES):
        a = n.configure("$.sessions.sources[?(@.id==0)][0]", {"name": TAG + "source %d" % i, "io": "Audio Device"})
        n.check(a.status == 200, "source %d made (%d %s)" % (i, a.status, a.body))
    sources = n.eventually(lambda: (lambda s: s if len(s) == SOURCES else None)(
        [x for x in n.sessions("sources") if x["name"].startswith(TAG)]), 15) or []
    n.check(len(sources) == SOURCES, "the sources are in the device state")
    for i in range(SINKS):
        followed = sources[i % len(sources)]["id"] if sources else 0
        value = {"name": TAG + "sink %d" % i, "io": "Audio Device",
                 "source": "http://%s:%d/by-id/%d" % (n.S.daemon_addr, n.S.web_port, followed)}
        a = n.configure("$.sessions.sinks[?(@.id==0)][0]", value)
        n.check(a.status == 200, "sink %d made (%d %s)" % (i, a.status, a.body))
        made.append(value["name"])
    n.check(n.eventually(lambda: len([x for x in n.sessions("sinks") if x["name"].startswith(TAG)]) == SINKS, 15)
            is not None, "the sinks are in the device state")
    for path, value in (("$.NMOS.configuration.mode", 0),
                        ("$.NMOS.configuration.address", "%s:%d" % (n.S.peer_addr, n.S.registry_port)),
                        ("$.NMOS.api.port", n.S.api_port), ("$.NMOS.api.enable", True)):
        a = n.configure(path, value)
        n.check(a.status == 200, "configure %s (%d %s)" % (path, a.status, a.body))
    me = n.eventually(lambda: (n.curl("GET", n.api("/x-nmos/node/v1.2/self")).json() or {}).get("id"), 30)
    n.check(bool(me), "the node answers with its id")
    ctx["node_id"] = me
    ctx["want"] = expected_ids(me) if me else {}
    got = n.eventually(lambda: (lambda ids: ids if ours(ids, ctx["want"]) == ctx["want"] else None)(listed_ids()),
                       SETTLE_S)
    n.check(got is not None, "every item listed with its id from the node's")
    ctx["ids"] = got or {}


def labels():
    me = n.curl("GET", n.api("/x-nmos/node/v1.2/self")).json() or {}
    devices = n.node_list("devices")
    return me.get("label"), [d.get("label") for d in devices]


@n.step("2 the device renamed while it runs: both labels, and the registry")
def rename(ctx):
    name = "ids story %d" % os.getpid()
    since = n.registry_log_length()
    a = n.configure("$.identity.name", name)
    n.check(a.status == 200, "renamed (%d %s)" % (a.status, a.body))
    got = n.eventually(lambda: labels() == (name, [name]), 15)
    n.check(got is not None, "the node's and the device's labels are the new name (%s)" % (labels(),))

    def registered():
        kinds = {}
        for e in n.registrations(n.registry_log(since)):
            data = e["body"]["data"]
            if e["status"] in (200, 201) and data.get("label") == name:
                kinds[e["body"]["type"]] = True
        return kinds if {"node", "device"} <= set(kinds) else None
    n.check(n.eventually(registered, 30) is not None, "the registry receives the node and the device renamed")
    ctx["name"] = name


def fails(ok, what):
    """ok; a FAIL line (and a failure) only when not ok: the rounds print no line each."""
    if not ok:
        n.check(False, what)
    return ok


def driver_return():
    run = fault_story.Run()
    port = fault_story.driver_port(run)
    mark = run.log_mark()
    old = int(run.values["SIM_PID"])
    os.kill(old, signal.SIGKILL)
    if not fails(fault_story.wait_gone(old, 10) is not None, "driver killed"):
        return False
    sim_bin = os.path.join(run.values["BUILD"], "tests", "daemon", "tovren-driver-sim")
    run.update("SIM_PID", run.in_daemon_ns([sim_bin, "--control", run.control, "--port", port], "sim.pid", "sim.log"))
    return fails(bool(n.eventually(lambda: fault_story.lines_after(run, mark, "ALSA_daemon::init() succeeded"),
                                     60)), "the daemon started again")


def restart():
    rc, text = n.run_script("stop", 120)
    if not fails(rc == 0, "scripts/run stop (%d %s)" % (rc, text[-300:])):
        return False
    rc, text = n.run_script("start", 300)
    if not fails(rc == 0, "scripts/run start (%d %s)" % (rc, text[-300:])):
        return False
    n.S.read_run_env()
    return True


DELETED_ROUNDS = 3


def held_by_registry(ids):
    """The ids the stand-in registry holds: registered, and not deleted since."""
    held = set()
    for e in n.registry_log():
        if e["method"] == "POST" and e["path"].endswith("/resource") and e["status"] in (200, 201):
            i = (e["body"].get("data") or {}).get("id")
            if i in ids:
                held.add(i)
        elif e["method"] == "DELETE":
            held.discard(e["path"].rsplit("/", 1)[-1])
    return held


@n.step("3 a source deleted while the registration starts again stays deleted, in the node and the registry")
def deleted_during_restart(ctx):
    node_id = ctx.get("node_id")
    if not node_id:
        return
    domain = (((n.device_state() or {}).get("NMOS") or {}).get("configuration") or {}).get("search_domain", "")
    stayed = 0
    for k in range(DELETED_ROUNDS):
        name = TAG + "gone %d" % k
        a = n.configure("$.sessions.sources[?(@.id==0)][0]", {"name": name, "io": "Audio Device"})
        n.check(a.status == 200, "round %d: a source made (%d %s)" % (k, a.status, a.body))
        src = n.eventually(lambda: next((x for x in n.sessions("sources") if x["name"] == name), None), 15)
        if not n.check(src is not None, "round %d: the source is in the device state" % k):
            return
        ids = {kind: str(uuid.uuid5(n.NMOS_ID_NAMESPACE, "%s%s %d" % (node_id, what, src["id"])))
               for kind, what in (("sources", "Source"), ("flows", "Flow"), ("senders", "Sender"))}
        listed = lambda: {kind for kind, i in ids.items() if any(x.get("id") == i for x in n.node_list(kind))}
        if not fails(n.eventually(lambda: held_by_registry(set(ids.values())) == set(ids.values()), 30) is not None,
                     "round %d: the node and the registry hold the source's items (%s)" % (k, listed())):
            return
        # Another search domain starts the registration again (the node reads the device's whole
        # state once more); the source is deleted at the same moment.
        answers = {}
        threads = [threading.Thread(target=lambda: answers.update(
                       domain=n.configure("$.NMOS.configuration.search_domain", "ids%d-%d.local" % (os.getpid(), k)))),
                   threading.Thread(target=lambda: answers.update(
                       deleted=n.configure("$.sessions.sources[?(@.id==%d)][0]" % src["id"], None)))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        n.check(all(answers.get(w) is not None and answers[w].status == 200 for w in ("domain", "deleted")),
                "round %d: the registration's restart and the deletion answered 200 (%s)" %
                (k, {w: a.status for w, a in answers.items()}))
        since = n.registry_log_length()

        def gone():
            return not listed() and not held_by_registry(set(ids.values()))
        fails(n.eventually(gone, 30) is not None, "round %d: the deleted source's items leave the node and the registry "
              "(node %s, registry %s)" % (k, listed(), held_by_registry(set(ids.values()))))
        # Still gone once the node has beaten twice since: nothing late brings them back.
        beats = lambda: len([e for e in n.registry_log(since) if e["method"] == "POST" and "/health/nodes/" in e["path"]])
        n.eventually(lambda: beats() >= 2, 30)
        if fails(gone(), "round %d: still gone two heartbeats later (node %s, registry %s)" %
                 (k, listed(), held_by_registry(set(ids.values())))):
            stayed += 1
    a = n.configure("$.NMOS.configuration.search_domain", domain)
    n.check(a.status == 200, "the search domain as it was (%d %s)" % (a.status, a.body))
    n.check(stayed == DELETED_ROUNDS, "%d of %d sources deleted while the registration started again stayed deleted"
            % (stayed, DELETED_ROUNDS))


@n.step("4 starts and driver returns: every id as before")
def rounds(ctx):
    if not ctx.get("ids"):
        return
    count = int(sys.argv[1]) if len(sys.argv) > 1 else ROUNDS
    want, before = ctx["want"], ctx["ids"]
    differing = []
    for r in range(count):
        how = "start" if r % 2 == 0 else "driver return"
        if not (restart() if how == "start" else driver_return()):
            differing.append((r, how, "did not come back"))
            break
        last = {}

        def settled():
            last["ids"] = listed_ids()
            return last["ids"] if ours(last["ids"], want) == want and last["ids"] == before else None
        got = n.eventually(settled, SETTLE_S)
        if got is None:
            diff = {k: (before.get(k), v) for k, v in (last.get("ids") or {}).items() if v != before.get(k)}
            differing.append((r, how, diff))
            print("round %d (%s): ids differ: %s" % (r, how, diff), flush=True)
        if ctx.get("name") and labels() != (ctx["name"], [ctx["name"]]):
            differing.append((r, how, "labels %s" % (labels(),)))
    n.check(not differing, "%d rounds (starts and driver returns): every id and label as before%s" %
            (count, "" if not differing else " (%d differ: %s)" % (len(differing), differing[:3])))


def main():
    return n.run_story("nmos ids story", [set_up, rename, deleted_during_restart, rounds])


if __name__ == "__main__":
    sys.exit(main())
