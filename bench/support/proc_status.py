"""What the benchmarks read of a running process in /proc."""
import os


def status_values(pid):
    """The memory fields (in kB) and the thread count of /proc/PID/status, by name."""
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, rest = line.partition(":")
            words = rest.split()
            if words[1:] == ["kB"] or key == "Threads":
                values[key] = int(words[0])
    return values


def rss_kb(pid):
    """The process's resident memory (VmRSS) in KB."""
    rss = status_values(pid).get("VmRSS")
    if rss is None:
        raise RuntimeError("no VmRSS for %d" % pid)
    return rss


def thread_switches(pid):
    """{thread id: (name, voluntary, involuntary context switches)} of every thread now.
    A voluntary switch is a wait given up: each wake-up of an idle thread counts one."""
    out = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return out
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                fields = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
            out[int(tid)] = (fields["Name"], int(fields["voluntary_ctxt_switches"]),
                             int(fields["nonvoluntary_ctxt_switches"]))
        except (OSError, KeyError, ValueError):
            pass  # the thread ended meanwhile
    return out


def wakeups(before, after, seconds):
    """(wake-ups per second of the whole process, [(per second, tid, name)] per thread, the
    busiest first) between two thread_switches snapshots: the voluntary switches of the
    threads in both, and of those started since."""
    rows = []
    for tid, (name, vol, _) in after.items():
        rows.append(((vol - before[tid][1] if tid in before else vol) / seconds, tid, name))
    rows.sort(reverse=True)
    return sum(r[0] for r in rows), rows
