#!/usr/bin/python3
"""What a new user meets who follows the README from a fresh clone (the group's run, started
with TOVREN_RUN_PEER=ns):

    newcomer_story.py            (on the host): 1 to 4
    newcomer_story.py restarts   (on the host, after it): 5 and 6, each story of its own time

  1. `scripts/run start` refuses, before it asks for root, sets up or builds anything (a build
     folder that does not exist is never looked at, no namespace is made), a /24 another run
     or the host already routes, naming that run and both ways out (TOVREN_RUN_JOIN, another
     TOVREN_RUN_NET, a free one named): a run with its far end on the host on this run's /24;
     a run of either kind on a /24 that a run with its far end on the host routes, and one
     the host routes itself (both as the host's route table shows them, through a stand-in
     `ip` that adds one route to what the real one prints); settings checked before root:
     a net of 198.19.300, a TOVREN_RUN_JOIN naming no run, a port out of range; without
     root and sudo, "needs root" comes before the build; then a run that joins this run
     (with this run's TOVREN_RUN_NET in its environment all the same) starts and answers;
  2. the node's API port set to the web port is refused (400 naming the web port, nothing
     saved: the API, the file); a node switched on whose port another program holds says so
     in $.NMOS.state.api ("serving": false, the port and the reason), and serves once it is
     given a free port;
  3. the CometD endpoint is /cometd and the paths below it: a handshake on /cometdX and
     /cometdd answers 404, the official client (scripts/cometd_watch.mjs) configures the
     device at /cometd, and does not at /cometdX;
  4. a status path that ends in ".id" answers the id;
  5. ten restarts (`scripts/run stop`, `start`) with sinks that follow the device's own source
     over HTTP, by name and by id, their states polled from the device's first answer after
     each start: never -99, and both back to 2 each time;
  6. three starts of the device on its driver's return with the window between loading the
     sessions and starting the sources held open (the driver answers late): the sinks ask
     while their source does not stream yet, and still never show -99.
Prints "ok"/"FAIL" lines; exit status 1 on any failure.
"""
import ctypes
import json
import os
import pwd
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from story_support import checker, eventually, failures  # noqa: E402

check = checker("newcomer: ")

env = dict(os.environ)
run = env["TOVREN_RUN_SCRIPT"]
repo = os.path.dirname(os.path.dirname(run))
name, state = env["TOVREN_RUN_NAME"], env["TOVREN_RUN_STATE"]


def run_env():
    with open(os.path.join(state, "run.env")) as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)


recorded = run_env()
addr, port = recorded["ADDR"], int(recorded["PORT"])
net = addr.rsplit(".", 1)[0]
no_build = os.path.join(state, "no-such-build")


def curl(method, path, body=None, host=None):
    """(status, body) of one request at the far end."""
    argv = [run, "peer", "curl", "-sS", "--max-time", "10", "-o", "-", "-w", "\n%{http_code}", "-X", method,
            "http://%s:%d%s" % (host or addr, port, path)]
    if body is not None:
        argv += ["-H", "Content-Type: application/json", "--data-binary", body if isinstance(body, str)
                 else json.dumps(body)]
    out = subprocess.run(argv, env=env, capture_output=True, timeout=30)
    text, _, status = out.stdout.decode("utf-8", "replace").rpartition("\n")
    return (int(status) if status.isdigit() else 0), text


def status_read(path):
    status, text = curl("GET", "/API/get_device_status", {"path": path})
    try:
        return status, json.loads(text)
    except ValueError:
        return status, None


def configure(path, value):
    return curl("POST", "/API/configure_device", {"path": path, "value": value})


def start(extra, timeout=120, drop=()):
    e = dict(env, **extra)
    for k in drop:
        e.pop(k, None)
    return subprocess.run([run, "start"], env=e, capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


def first_stories():
    # --- 1. the /24 of another run, and the settings checked first ------------------------------
    def refused_early(label, extra, must, drop=()):
        """A start refused before it built or set up anything; its stderr holds every text of must."""
        other = extra.get("TOVREN_RUN_NAME", name[:11] + "n")
        out = start(dict({"TOVREN_RUN_NAME": other, "TOVREN_RUN_STATE": os.path.join(state, "nc-" + other),
                          "TOVREN_RUN_BUILD_DIR": no_build, "TOVREN_RUN_NMOS": ""}, **extra), drop=drop)
        missing = [m for m in must if m not in out.stderr]
        check(out.returncode != 0 and not missing and "no-such-build" not in out.stderr + out.stdout and
              not os.path.exists("/run/netns/" + other),
              "%s: refused before anything is built or set up (%d, missing %r): %r"
              % (label, out.returncode, missing, out.stderr[-700:]))
        return out.stderr


    # A run with its far end on the host, on this run's /24 (which a run with TOVREN_RUN_PEER=ns holds).
    text = refused_early("far end on the host, on %s.0/24" % net, {"TOVREN_RUN_NET": net, "TOVREN_RUN_PEER": ""},
                         ["%s.0/24 is already routed by the run '" % net, "'%s'" % name, "TOVREN_RUN_JOIN=",
                          "TOVREN_RUN_NET="])
    free = re.search(r"TOVREN_RUN_NET=(198\.19\.\d+)", text)
    check(bool(free) and free.group(1) != net, "it names a free /24: %r" % (free.group(1) if free else None))
    # Another run with TOVREN_RUN_PEER=ns on the same /24: the host reaches neither; allowed (the
    # check of the route alone: this start is stopped by its missing build).
    out = start({"TOVREN_RUN_NAME": name[:11] + "s", "TOVREN_RUN_STATE": os.path.join(state, "nc-shared"),
                 "TOVREN_RUN_BUILD_DIR": no_build, "TOVREN_RUN_NMOS": ""})
    check(out.returncode != 0 and "no-such-build" in out.stderr and "already routed" not in out.stderr,
          "a second run with its far end in a namespace may share the /24 (stops only at its build): %r"
          % out.stderr[-300:])

    # The host's table as a stand-in `ip` shows it: the real one's, and one route more.
    fake_bin = tempfile.mkdtemp(prefix="fake-ip-", dir=state)
    real_ip = subprocess.run(["sh", "-c", "command -v ip"], capture_output=True, text=True).stdout.strip()


    def with_route(route):
        with open(os.path.join(fake_bin, "ip"), "w") as f:
            f.write("#!/bin/sh\n"
                    "case \"$*\" in *'route show table main'*) %s \"$@\"; echo '%s';; *) exec %s \"$@\";; esac\n"
                    % (real_ip, route, real_ip))
        os.chmod(os.path.join(fake_bin, "ip"), 0o755)
        return {"PATH": fake_bin + ":" + env.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")}


    other_net = "198.19.%d" % (200 + sum(name.encode()) % 50)
    for mode, peer in (("far end on the host", ""), ("TOVREN_RUN_PEER=ns", "ns")):
        # A run with its far end on the host: its kernel route names its link's far end (<run>1).
        refused_early("%s, on a /24 a run with its far end on the host routes" % mode,
                      dict(with_route("%s.0/24 dev %s1 proto kernel scope link src %s.2" % (other_net, name, other_net)),
                           TOVREN_RUN_NET=other_net, TOVREN_RUN_PEER=peer),
                      ["%s.0/24 is already routed by the run '%s'" % (other_net, name), "TOVREN_RUN_JOIN=%s" % name,
                       "TOVREN_RUN_NET="])
        text = refused_early("%s, on a /24 the host routes" % mode,
                             dict(with_route("198.19.0.0/16 via 10.9.9.9 dev eth9"), TOVREN_RUN_NET=other_net,
                                  TOVREN_RUN_PEER=peer),
                             ["%s.0/24 is already routed by the host" % other_net, "TOVREN_RUN_NET="])
        check("TOVREN_RUN_JOIN=" not in text, "the host's own route offers no run to join")

    # Settings that need no root, before root is asked for.
    for label, extra, must in (
            ("a net of 198.19.300", {"TOVREN_RUN_NET": "198.19.300"}, ["TOVREN_RUN_NET: three octets of 0 to 255"]),
            ("a join target that is no run", {"TOVREN_RUN_JOIN": "nosuchrun"}, ["no run 'nosuchrun' to join", name]),
            ("a port out of range", {"TOVREN_RUN_PORT": "70000"}, ["TOVREN_RUN_PORT"])):
        refused_early(label, extra, must)
    try:
        nobody = pwd.getpwnam("nobody")
    except KeyError:
        nobody = None
    as_nobody = [] if nobody is None else ["setpriv", "--reuid", str(nobody.pw_uid), "--regid", str(nobody.pw_gid),
                                           "--clear-groups", "env", "HOME=/tmp", "PATH=" + env.get("PATH", "/usr/bin:/bin")]
    readable = bool(as_nobody) and subprocess.run(as_nobody + ["test", "-r", run, "-a", "-x", run], cwd="/",
                                                  stdin=subprocess.DEVNULL).returncode == 0
    if not readable:
        print("newcomer: (the user nobody cannot read %s: the start without root is not tried)" % run)
    else:
        # Without root and without a sudo that grants it: said before the set-up and the build.
        out = subprocess.run(as_nobody + ["TOVREN_RUN_NAME=ncroot", "TOVREN_RUN_STATE=/tmp/ncroot-" + str(os.getpid()),
                                          run, "start"],
                             capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL, cwd="/")
        check(out.returncode != 0 and "needs root" in out.stderr and "build" not in out.stdout.lower() and
              "setup" not in out.stdout.lower(),
              "without root: \"needs root\" before the set-up and the build (%d %r %r)"
              % (out.returncode, out.stdout[-200:], out.stderr[-300:]))

    # A run joining this one starts, this run's TOVREN_RUN_NET in its environment all the same.
    joined = name[:11] + "j"
    j_env = {"TOVREN_RUN_NAME": joined, "TOVREN_RUN_JOIN": name, "TOVREN_RUN_NET": net,
             "TOVREN_RUN_STATE": os.path.join(state, "nc-joined"), "TOVREN_RUN_NMOS": ""}
    try:
        out = start(j_env, timeout=300)
        check(out.returncode == 0, "a run joining this one starts (%d %r)" % (out.returncode, out.stderr[-400:]))
        if out.returncode == 0:
            with open(os.path.join(state, "nc-joined", "run.env")) as f:
                j_addr = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)["ADDR"]
            status, text = curl("GET", "/commands/get_device_status", host=j_addr)
            check(status == 200 and '"Tovren on %s"' % joined in text,
                  "the joined device answers at %s as itself (%d)" % (j_addr, status))
    finally:
        subprocess.run([run, "stop"], env=dict(env, **j_env), capture_output=True, timeout=300)

    # --- 2. the node's API port -----------------------------------------------------------------
    config = os.path.join(state, "config.json")
    _, before = status_read("$.NMOS.api")
    status, text = configure("$.NMOS.api.port", port)
    check(status == 400 and "web port" in text and str(port) in text,
          "the node's API port set to the web port %d: 400 naming it (%d %s)" % (port, status, text))
    status, text = configure("$.NMOS", {"api": {"enable": True, "port": port}})
    check(status == 400 and "web port" in text, "the same inside $.NMOS with the switch: 400 (%d %s)" % (status, text))
    _, after = status_read("$.NMOS.api")
    check(before is not None and before == after, "nothing of it taken: %r, then %r" % (before, after))
    try:
        with open(config) as f:
            saved = json.load(f).get("NMOS", {}).get("api", {})
    except (OSError, ValueError):
        saved = {}
    check(saved.get("port") != port and saved.get("enable") is not True, "nor saved: %r" % saved)

    # A port another program holds in the device's namespace: the node says it does not serve.
    taken = 1990
    holder = subprocess.Popen([run, "exec", "/usr/bin/python3", "-c",
                               "import socket,sys,time; s=socket.socket(); s.bind(('0.0.0.0',%d)); s.listen(); "
                               "print('held', flush=True); time.sleep(600)" % taken],
                              env=env, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    try:
        check(holder.stdout.readline().strip() == "held", "a program holds port %d in the device's namespace" % taken)
        ok1 = configure("$.NMOS.api.port", taken)[0] == 200
        ok2 = configure("$.NMOS.api.enable", True)[0] == 200
        check(ok1 and ok2, "the node switched on at that port (200, 200)")

        def api_state():
            _, answer = status_read("$.NMOS.state.api")
            return (answer or {}).get("data", {}).get("value")
        failed = eventually(lambda: (lambda v: v if v and v.get("error") else None)(api_state()), 60)
        check(bool(failed) and failed.get("serving") is False and ("port %d" % taken) in failed.get("error", ""),
              "$.NMOS.state.api says it does not serve, and why: %r" % failed)
        free_port = 1991
        check(configure("$.NMOS.api.port", free_port)[0] == 200, "a free port given")
        served = eventually(lambda: (lambda v: v if v and v.get("serving") else None)(api_state()), 60)
        check(bool(served) and served.get("error") == "", "then it serves: %r" % served)
        answer = subprocess.run([run, "peer", "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                                 "http://%s:%d/x-nmos/node/v1.2/self" % (addr, free_port)],
                                env=env, capture_output=True, text=True, timeout=30).stdout
        check(answer == "200", "the node's API answers on it (%s)" % answer)
    finally:
        holder.kill()
        holder.wait()
        configure("$.NMOS.api.enable", False)

    # --- 3. the CometD endpoint -------------------------------------------------------------------
    handshake = '[{"channel":"/meta/handshake","version":"1.0","supportedConnectionTypes":["long-polling"]}]'
    for path, want in (("/cometdX", 404), ("/cometdd", 404), ("/cometd", 200), ("/cometd/handshake", 200)):
        status, text = curl("POST", path, handshake)
        check(status == want and (want != 200 or '"successful":true' in text),
              "a handshake on %s answers %d (%d %s)" % (path, want, status, text[:120]))
    watcher = os.path.join(repo, "scripts", "cometd_watch.mjs")
    for path, works in (("/cometd", True), ("/cometdX", False)):
        out = subprocess.run([run, "peer", "timeout", "60", "node", watcher, "http://%s:%d%s" % (addr, port, path),
                              json.dumps({"path": "$.identity.name", "value": "Newcomer " + path})],
                             env=env, capture_output=True, text=True, timeout=90, cwd=repo)
        _, answer = status_read("$.identity.name")
        named = ((answer or {}).get("data") or {}).get("value")
        if works:
            check(out.returncode == 0 and "successful" in out.stdout and named == "Newcomer /cometd",
                  "the official client configures the device at %s (%d %r, name %r)"
                  % (path, out.returncode, out.stdout[-200:], named))
        else:
            check(out.returncode != 0 and named == "Newcomer /cometd",
                  "the official client at %s fails and changes nothing (%d, name %r)" % (path, out.returncode, named))

    # --- 4. a status path that ends in ".id" ------------------------------------------------------
    status, made = configure("$.sessions.sources[?(@.id==0)][0]", {"name": "nc src", "io": "Audio Device", "map": [0, 1]})
    check(status == 200, "a source made (%d %s)" % (status, made))
    _, sources = status_read("$.sessions.sources")
    source = [s for s in ((sources or {}).get("data") or {}).get("value") or [] if s.get("name") == "nc src"]
    source_id = source[0]["id"] if source else None
    index = (((sources or {}).get("data") or {}).get("value") or []).index(source[0]) if source else 0
    status, answer = status_read("$.sessions.sources[%d].id" % index)
    check(status == 200 and answer.get("data") == {"path": "$.sessions.sources[%d].id" % index, "value": source_id},
          "$.sessions.sources[%d].id answers the id %r: %r" % (index, source_id, answer))


# --- 5. ten restarts, HTTP sinks of the device's own source polled from the first answer --------
def restarts():
    # The source the first story made.
    _, listed = status_read("$.sessions.sources")
    made = [s for s in ((listed or {}).get("data") or {}).get("value") or [] if s.get("name") == "nc src"]
    if not check(bool(made), "the source \"nc src\" of the first story is there"):
        return
    source_id = made[0]["id"]
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    CLONE_NEWNET = 0x40000000


    def sink_codes_once(ids):
        """{id: code} of the sinks from the far end, read in this thread after entering the far
        end's namespace (made anew by each start); None while nothing answers."""
        try:
            fd = os.open("/run/netns/%s-peer" % name, os.O_RDONLY)
        except OSError:
            return None
        try:
            if libc.setns(fd, CLONE_NEWNET) != 0:
                return None
        finally:
            os.close(fd)
        try:
            with socket.create_connection((addr, port), timeout=2) as s:
                body = b'{"path":"$.sessions.sinks"}'
                s.sendall(b"GET /API/get_device_status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                          b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
                data = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
            head, _, rest = data.partition(b"\r\n\r\n")
            if b" 200 " not in head.split(b"\r\n", 1)[0]:
                return None
            sinks = json.loads(rest)["data"]["value"]
            return {s["id"]: s["state"]["code"] for s in sinks if s["id"] in ids}
        except (OSError, ValueError, KeyError, TypeError):
            return None
        finally:
            libc.setns(host_ns, CLONE_NEWNET)


    host_ns = os.open("/proc/self/ns/net", os.O_RDONLY)
    sinks = {}
    for sink_name, url, outputs in (("nc by name", "http://%s:%d/by-name/nc%%20src" % (addr, port), [0, 1]),
                                    ("nc by id", "http://%s:%d/by-id/%s" % (addr, port, source_id), [2, 3])):
        status, text = configure("$.sessions.sinks[?(@.id==0)][0]",
                                 {"name": sink_name, "io": "Audio Device", "source": url, "map": outputs})
        check(status == 200, "sink %r made (%d %s)" % (sink_name, status, text))
    _, answer = status_read("$.sessions.sinks")
    for s in ((answer or {}).get("data") or {}).get("value") or []:
        if s.get("name") in ("nc by name", "nc by id"):
            sinks[s["id"]] = s["name"]
    check(len(sinks) == 2, "both sinks listed: %r" % sinks)
    check(bool(eventually(lambda: (lambda c: c and all(v == 2 for v in c.values()) and len(c) == 2)(sink_codes_once(sinks)),
                          60)), "both sinks started (2) before the restarts")


    def with_output_to_file(command, seconds):
        with tempfile.TemporaryFile("w+") as out:
            rc = subprocess.run([run, command], env=env, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                timeout=seconds).returncode
            out.seek(0)
            return rc, out.read()


    seen_negative = []
    for n in range(10):
        rc, text = with_output_to_file("stop", 120)
        if not check(rc == 0, "restart %d: stopped (%d %s)" % (n, rc, text[-300:])):
            break
        codes_seen = []
        done = threading.Event()

        def poll():
            while not done.is_set():
                c = sink_codes_once(sinks)
                if c is not None:
                    codes_seen.append(c)
                time.sleep(0.05)
        poller = threading.Thread(target=poll)
        poller.start()
        try:
            rc, text = with_output_to_file("start", 300)
            if not check(rc == 0, "restart %d: started (%d %s)" % (n, rc, text[-300:])):
                break
            eventually(lambda: codes_seen and len(codes_seen[-1]) == 2 and all(v == 2 for v in codes_seen[-1].values()),
                       60)
        finally:
            done.set()
            poller.join()
        every = sorted({(i, c) for seen in codes_seen for i, c in seen.items()})
        minus99 = [sinks[i] for i, c in every if c == -99]
        seen_negative += [(n, sinks[i], c) for i, c in every if c < 0]
        check(bool(codes_seen) and not minus99,
              "restart %d: from the first answer (%d polls) no -99 (codes seen: %s)"
              % (n, len(codes_seen), ", ".join("%s %d" % (sinks[i], c) for i, c in every)))
        check(bool(codes_seen) and len(codes_seen[-1]) == 2 and all(v == 2 for v in codes_seen[-1].values()),
              "restart %d: both sinks started again (%r)" % (n, codes_seen[-1] if codes_seen else None))
    print("newcomer: negative codes seen across the restarts: %r" % seen_negative)

    # --- 6. the same start with its window held open ----------------------------------------------
    # Between loading the saved sessions (the sinks ask then) and starting the sources lie a few
    # driver requests; the driver answering the first of them late holds that window open, so
    # that the sinks' requests surely meet the sources before they stream. The device starts
    # again in the same process, on its driver's return.
    import fault_story  # noqa: E402
    import lifecycle_story  # noqa: E402

    frun = fault_story.Run()
    SET_INTERFACE_NAME = lifecycle_story.SET_INTERFACE_NAME
    for n in range(3):
        mark = frun.log_mark()
        driver_port = fault_story.driver_port(frun)
        codes_seen = []
        done = threading.Event()

        def poll():
            while not done.is_set():
                c = sink_codes_once(sinks)
                if c is not None:
                    codes_seen.append(c)
                time.sleep(0.05)
        poller = threading.Thread(target=poll)
        poller.start()
        try:
            if not check(lifecycle_story.kill_driver(frun), "held window %d: the driver killed" % n):
                break
            lifecycle_story.start_driver(frun, driver_port, [{"cmd": "fault", "id": SET_INTERFACE_NAME, "delay_ms": 1500}])
            started = eventually(lambda: lifecycle_story.started_after(frun, mark), 120)
            check(bool(started), "held window %d: the device started again" % n)
            eventually(lambda: codes_seen and len(codes_seen[-1]) == 2 and all(v == 2 for v in codes_seen[-1].values()),
                       60)
        finally:
            done.set()
            poller.join()
            fault_story.driver_or_none(frun, {"cmd": "clear_faults"})
        every = sorted({(i, c) for seen in codes_seen for i, c in seen.items()})
        asked_again = len(fault_story.lines_after(frun, mark, "resolving again in 1000 ms"))
        check(bool(codes_seen) and not [i for i, c in every if c == -99],
              "held window %d: no -99 (%d polls, codes seen: %s; sinks told to ask again: %d)"
              % (n, len(codes_seen), ", ".join("%s %d" % (sinks[i], c) for i, c in every), asked_again))
        check(bool(codes_seen) and len(codes_seen[-1]) == 2 and all(v == 2 for v in codes_seen[-1].values()),
              "held window %d: both sinks started again (%r)" % (n, codes_seen[-1] if codes_seen else None))
    os.close(host_ns)


if len(sys.argv) > 1 and sys.argv[1] == "restarts":
    restarts()
else:
    first_stories()
print("newcomer: %d failure(s)" % len(failures))
sys.exit(1 if failures else 0)
