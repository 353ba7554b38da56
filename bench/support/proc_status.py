"""What the benchmarks read of a running process in /proc."""


def rss_kb(pid):
    """The process's resident memory (VmRSS) in KB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for %d" % pid)
