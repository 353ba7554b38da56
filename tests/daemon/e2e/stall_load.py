#!/usr/bin/python3
"""Load and timed reads against the device's web port, run at the link's far end.

  stall_load.py ADDR PORT SDP_PATH idle COUNT
      COUNT status reads (/commands/get_device_status), then COUNT GETs of SDP_PATH, one
      at a time on one connection each: prints {"status": [s...], "sdp": [s...]}.
  stall_load.py ADDR PORT SDP_PATH load SECONDS CONNECTIONS
      CONNECTIONS connections fetch SDP_PATH back to back for SECONDS while one reader
      reads the status and the SDP in turn, each on its own connection; prints
      {"status": [[start, s]...], "sdp": [[start, s]...], "load_answers": N, "errors": [...]},
      start in seconds since the epoch. "reading" on stderr once the reader's first round
      is answered.
  stall_load.py ADDR PORT SDP_PATH setup SECONDS CONNECTIONS NAME
      as load, and each status read also gives the "state" of the source named NAME in
      what it answered (null while there is none): {"status": [[start, s, state]...], ...}.
  stall_load.py ADDR PORT SDP_PATH sink SECONDS CONNECTIONS NAME
      as setup, for the sink named NAME.
  Bounded: every socket has a time-out, every loop ends at the deadline."""
import http.client
import json
import sys
import threading
import time

SOCKET_TIMEOUT = 30  # a hang fails fast; no answer is expected to take near this


def get(conn, path):
    conn.request("GET", path)
    reply = conn.getresponse()
    body = reply.read()
    if reply.status != 200 or not body:
        raise RuntimeError("%s answered %d with %d bytes" % (path, reply.status, len(body)))
    return body


def timed(conn, path):
    start = time.monotonic()
    get(conn, path)
    return time.monotonic() - start


def session_state(body, name, kind="sources"):
    """The state of the source (or sink: kind) named name in a status read's answer; None
    when there is none."""
    sessions = json.loads(body)["value"]["sessions"][kind]
    state = next((s.get("state") for s in sessions if s.get("name") == name), None)
    return state.get("code") if isinstance(state, dict) else state


def idle(addr, port, sdp, count):
    out = {"status": [], "sdp": []}
    for key, path in (("status", "/commands/get_device_status"), ("sdp", sdp)):
        conn = http.client.HTTPConnection(addr, port, timeout=SOCKET_TIMEOUT)
        get(conn, path)  # connected and warm
        out[key] = [timed(conn, path) for _ in range(count)]
        conn.close()
    return out


def load(addr, port, sdp, seconds, connections, watched=None, kind="sources"):
    deadline = time.monotonic() + seconds
    answers = [0] * connections
    errors = []

    def fetcher(i):
        try:
            conn = http.client.HTTPConnection(addr, port, timeout=SOCKET_TIMEOUT)
            while time.monotonic() < deadline:
                get(conn, sdp)
                answers[i] += 1
            conn.close()
        except Exception as e:  # noqa: BLE001 - reported, the check fails on it
            errors.append("load %d: %s" % (i, e))

    threads = [threading.Thread(target=fetcher, args=(i,), daemon=True) for i in range(connections)]
    for t in threads:
        t.start()
    out = {"status": [], "sdp": []}
    first = True
    try:
        readers = {"status": http.client.HTTPConnection(addr, port, timeout=SOCKET_TIMEOUT),
                   "sdp": http.client.HTTPConnection(addr, port, timeout=SOCKET_TIMEOUT)}
        paths = {"status": "/commands/get_device_status", "sdp": sdp}
        while time.monotonic() < deadline:
            for key in ("status", "sdp"):
                at = time.time()
                if key == "status" and watched is not None:
                    start = time.monotonic()
                    body = get(readers[key], paths[key])
                    out[key].append([at, time.monotonic() - start, session_state(body, watched, kind)])
                else:
                    out[key].append([at, timed(readers[key], paths[key])])
            if first:
                print("reading", file=sys.stderr, flush=True)
                first = False
            time.sleep(0.02)
    except Exception as e:  # noqa: BLE001
        errors.append("reader: %s" % e)
    for t in threads:
        t.join(SOCKET_TIMEOUT + 5)
    out["load_answers"] = sum(answers)
    out["errors"] = errors
    return out


def main(argv):
    addr, port, sdp, mode = argv[1], int(argv[2]), argv[3], argv[4]
    if mode == "idle":
        result = idle(addr, port, sdp, int(argv[5]))
    elif mode in ("setup", "sink"):
        result = load(addr, port, sdp, float(argv[5]), int(argv[6]), argv[7],
                      "sinks" if mode == "sink" else "sources")
    else:
        result = load(addr, port, sdp, float(argv[5]), int(argv[6]))
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
