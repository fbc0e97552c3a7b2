"""What the loads under the servers share: wrk's figures and their medians, the
servers' logs, and stopping what a load started."""

import os
import re
import signal
import statistics
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scripts"))
import servers  # noqa: E402  (scripts/servers.py, beside the shell functions it shares)

ERROR_KINDS = ("connect", "read", "write", "timeout")


@dataclass
class WrkFigures:
    rps: float
    p50: float  # ms
    p99: float  # ms
    requests: int
    non2xx: int
    errors: int
    error_kinds: dict = field(default_factory=dict)

    def socket_errors(self):
        """The count of socket errors, with their kinds when there are any."""
        kinds = ", ".join(f"{kind} {n}" for kind, n in self.error_kinds.items() if n)
        return f"{self.errors} ({kinds})" if kinds else str(self.errors)


def to_ms(text):
    value, unit = re.fullmatch(r"([\d.]+)(us|ms|s)", text).groups()
    return float(value) * {"us": 1e-3, "ms": 1, "s": 1e3}[unit]


def wrk(url, connections, seconds, threads=None, cores=None):
    """wrk's figures for a load of connections on url, with threads (at most
    4 unless given), on the cores named (taskset's list) if any."""
    command = wrk_command(url, connections, seconds, threads=threads)
    if cores:
        command = ["taskset", "-c", cores] + command
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return wrk_figures(out)


def wrk_command(url, connections, seconds, *options, threads=None):
    """wrk's command for a load of connections on url; --latency, for the
    percentiles that wrk_figures reads."""
    return ["wrk", "-t", str(min(connections, threads or 4)), "-c", str(connections), "-d", f"{seconds}s",
            "--latency", *options, url]


def wrk_figures(out):
    """The figures in the report of a wrk_command. wrk prints its socket errors
    and its count of other answers than 2xx and 3xx only when there are any."""
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return WrkFigures(
        rps=float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
        requests=int(re.search(r"(\d+) requests in", out).group(1)),
        p50=to_ms(re.search(r"\s50%\s+(\S+)", out).group(1)),
        p99=to_ms(re.search(r"\s99%\s+(\S+)", out).group(1)),
        non2xx=int(non2xx.group(1)) if non2xx else 0,
        errors=sum(int(g) for g in errors.groups()) if errors else 0,
        error_kinds=dict(zip(ERROR_KINDS, (int(g) for g in errors.groups()))) if errors else {})


def summary(runs):
    """The medians of wrk's figures over runs, and the sums of their failures."""
    return WrkFigures(
        rps=statistics.median(x.rps for x in runs),
        p50=statistics.median(x.p50 for x in runs),
        p99=statistics.median(x.p99 for x in runs),
        requests=sum(x.requests for x in runs),
        non2xx=sum(x.non2xx for x in runs),
        errors=sum(x.errors for x in runs),
        error_kinds={kind: sum(x.error_kinds.get(kind, 0) for x in runs) for kind in ERROR_KINDS})


def ratio(runs, others):
    """The median of the ratios of requests per second of runs to others, run
    for run: each pair was back to back, so their ratio is the least noisy. A
    run that got no answer at all (a server stalled for the whole of it) has
    no ratio; nan if no pair has one."""
    ratios = [run.rps / other.rps for run, other in zip(runs, others) if other.rps]
    return statistics.median(ratios) if ratios else float("nan")


def log_findings(*logs):
    """The lines of the logs that are neither empty nor a server's notice."""
    notices = servers.log_notices()
    found = []
    for log in logs:
        if log.exists():
            found += [f"{log.name}: {line}" for line in log.read_text(errors="replace").splitlines()
                      if line.strip() and not notices.search(line)]
    return found


def stop(process):
    """Ends process and its session, with SIGKILL if SIGTERM does not within 5 s;
    true if SIGTERM did."""
    if process.poll() is not None:
        return True
    os.killpg(process.pid, signal.SIGTERM)
    try:
        process.wait(timeout=5)
        ended = True
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        ended = False
    try:  # whatever else of its session is left
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    return ended


def resident_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return -1
