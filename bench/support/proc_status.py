"""What the benchmarks read of a running process in /proc."""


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
