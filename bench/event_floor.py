"""html.fcgi against an event-driven FastCGI floor (bench/fcgi-floor.c) under
one nginx: requests per second in alternating pairs of short runs, at 4 nginx
workers and at one per core; p99 and a second location without kept
connections; 10,000 idle kept connections; CPU time per request; resident
memory over a million requests."""

import os
import resource
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional

from load import WrkFigures, log_findings, stop, summary, wrk
from nginx import ITEM_QUERY, KEEPALIVE, WWW, SideBySide, cpu_seconds, get, nginx_head, wait_for_socket

BACKENDS = ("floor", "html.fcgi")


@dataclass
class PairFigures:
    workers: int
    connections: int
    floor: WrkFigures
    fcgi: WrkFigures
    ratio: float  # median of html.fcgi's requests per second over the floor's, pair by pair
    pairs: int
    floor_cpu_us: float = 0.0
    fcgi_cpu_us: float = 0.0


@dataclass
class SecondLocation:
    backend: str
    kept: WrkFigures  # 256 kept connections
    unkept: WrkFigures  # the location without kept connections, alongside


@dataclass
class Paced:
    """One backend's CPU time for requests asked one at a time."""
    backend: str
    requests: int = 0
    cpu_us: float = 0.0
    user_us: float = 0.0
    system_us: float = 0.0


@dataclass
class FloorRun:
    pairs: list = field(default_factory=list)  # PairFigures
    second: list = field(default_factory=list)  # SecondLocation
    idle_connections: int = 0
    idle_fresh_ms: Optional[list] = None  # fresh requests' times beside them
    idle_rss_kib: int = 0
    rss_before_kib: int = 0
    rss_samples: list = field(default_factory=list)  # (requests, KiB)
    paced: list = field(default_factory=list)  # Paced, the floor's first
    findings: list = field(default_factory=list)
    load: float = 0.0  # the machine's load average over a minute, at the start


def nginx_conf(state, port, workers):
    upstreams = "".join(f"""
  upstream {name} {{
    server unix:{state}/{name}.sock;
    keepalive {KEEPALIVE};
  }}""" for name in ("floor", "fcgi"))
    locations = "".join(f"""
    location = /{name}/kept {{
      include /etc/nginx/fastcgi_params;
      fastcgi_keep_conn on;
      fastcgi_pass {name};
    }}
    location = /{name}/unkept {{
      include /etc/nginx/fastcgi_params;
      fastcgi_pass unix:{state}/{name}.sock;
    }}""" for name in ("floor", "fcgi"))
    return f"""{nginx_head(state, workers, 4096)}
{upstreams}
  server {{
    listen 127.0.0.1:{port} backlog=4096;
{locations}
  }}
}}
"""


class Served(SideBySide):
    """The floor and html.fcgi, each started by spawn-fcgi, and nginx in front."""

    # pylint: disable=super-init-not-called  (nothing of SideBySide's own backends)
    def __init__(self, fcgi, floor, response):
        self.state = Path(tempfile.mkdtemp(prefix="html-cgi-bench-floor."))
        self.state.chmod(0o755)
        self.processes, self.nginx = [], None
        (self.state / "response").write_bytes(response)
        try:
            self.floor = self.spawn("floor", [shutil.copy(floor, self.state / "fcgi-floor"),
                                              str(self.state / "response")])
            self.fcgi = self.spawn("fcgi", [shutil.copy(fcgi, self.state / "html.fcgi")])
        except BaseException:
            self.stop()
            raise

    def spawn(self, name, command):
        path = self.state / f"{name}.sock"
        process = self.start(name, ["spawn-fcgi", "-n", "-s", str(path), "-M", "0660"] + WWW + ["--"]
                             + [str(c) for c in command])
        wait_for_socket(path, process, name)
        return process

    def start_nginx(self, workers):
        """nginx with workers, in place of the one before if there is one."""
        for process in [p for p in self.processes if p.args[0] == "nginx"]:
            stop(process)
            self.processes.remove(process)
        self.launch_nginx(lambda port: nginx_conf(self.state, port, workers))

    def url(self, name, kept=True):
        return f"http://127.0.0.1:{self.port}/{name}/{'kept' if kept else 'unkept'}?{ITEM_QUERY}"

    def findings(self):
        return log_findings(*(self.state / n for n in ("error.log", "nginx.out", "floor.out", "fcgi.out")))


def resident_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return -1


def pairs_at(served, workers, connections, settings):
    """Alternating short runs of the floor and html.fcgi, the order swapped each pair."""
    runs = {b: [] for b in BACKENDS}
    cpu = {b: 0.0 for b in BACKENDS}
    pids = {"floor": served.floor.pid, "html.fcgi": served.fcgi.pid}
    names = {"floor": "floor", "html.fcgi": "fcgi"}
    for r in range(settings.floor_pairs):
        for backend in BACKENDS if r % 2 == 0 else BACKENDS[::-1]:
            before = cpu_seconds(pids[backend])
            runs[backend].append(wrk(served.url(names[backend]), connections, settings.floor_seconds))
            cpu[backend] += cpu_seconds(pids[backend]) - before
    ratios = [f.rps / b.rps for f, b in zip(runs["html.fcgi"], runs["floor"]) if b.rps]
    floor, fcgi = summary(runs["floor"]), summary(runs["html.fcgi"])
    row = PairFigures(workers, connections, floor, fcgi, statistics.median(ratios) if ratios else float("nan"),
                      settings.floor_pairs,
                      1e6 * cpu["floor"] / max(1, floor.requests), 1e6 * cpu["html.fcgi"] / max(1, fcgi.requests))
    print(f"  floor pairs, {workers} workers, {connections} connections: html.fcgi {fcgi.rps:.0f}/s, "
          f"floor {floor.rps:.0f}/s, ratio {row.ratio:.3f}", file=sys.stderr)
    return row


def alongside(served, name, settings):
    """256 kept connections, and 8 on the location without kept connections at the same time."""
    result = {}

    def unkept():
        result["unkept"] = wrk(served.url(name, kept=False), 8, settings.floor_seconds)

    thread = threading.Thread(target=unkept)
    thread.start()
    kept = wrk(served.url(name), 256, settings.floor_seconds)
    thread.join()
    return kept, result["unkept"]


# What nginx's fastcgi_params pass for the item page.
PARAMS = (("QUERY_STRING", ITEM_QUERY), ("REQUEST_METHOD", "GET"), ("CONTENT_TYPE", ""),
          ("CONTENT_LENGTH", ""), ("SCRIPT_NAME", "/fcgi/kept"), ("REQUEST_URI", f"/fcgi/kept?{ITEM_QUERY}"),
          ("DOCUMENT_URI", "/fcgi/kept"), ("DOCUMENT_ROOT", "/usr/share/nginx/html"),
          ("SERVER_PROTOCOL", "HTTP/1.1"), ("REQUEST_SCHEME", "http"), ("GATEWAY_INTERFACE", "CGI/1.1"),
          ("SERVER_SOFTWARE", "nginx/1.22.1"), ("REMOTE_ADDR", "127.0.0.1"), ("REMOTE_PORT", "40000"),
          ("SERVER_ADDR", "127.0.0.1"), ("SERVER_PORT", "8080"), ("SERVER_NAME", ""),
          ("REDIRECT_STATUS", "200"), ("HTTP_HOST", "127.0.0.1:8080"))


def fastcgi_request(request_id, keep):
    def record(kind, content):
        return struct.pack(">BBHHBB", 1, kind, request_id, len(content), 0, 0) + content
    params = b""
    for name, value in PARAMS:
        params += bytes([len(name), len(value)]) + name.encode() + value.encode()
    return (record(1, struct.pack(">HB5x", 1, 1 if keep else 0)) + record(4, params) + record(4, b"")
            + record(5, b""))


def read_answer(sock):
    """Reads records until FCGI_END_REQUEST."""
    data = b""
    while True:
        while len(data) >= 8:
            size = 8 + (data[4] << 8 | data[5]) + data[6]
            if len(data) < size:
                break
            if data[1] == 3:
                return True
            data = data[size:]
        more = sock.recv(65536)
        if not more:
            return False
        data += more


def idle_connections(served, count):
    """count kept connections to html.fcgi, each idle after one request; then the
    times of fresh requests on new connections, and html.fcgi's resident memory."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    count = min(count, hard - 100)
    idle = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_UNIX)
            s.connect(str(served.state / "fcgi.sock"))
            s.sendall(fastcgi_request(1, True))
            if not read_answer(s):
                raise SystemExit("html.fcgi closed a kept connection")
            idle.append(s)
        fresh = []
        for _ in range(20):
            start = time.perf_counter()
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(10)
                s.connect(str(served.state / "fcgi.sock"))
                s.sendall(fastcgi_request(1, False))
                read_answer(s)
            fresh.append(1e3 * (time.perf_counter() - start))
        return len(idle), fresh, resident_kib(served.fcgi.pid)
    finally:
        for s in idle:
            s.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def user_system_seconds(pid):
    """A process's user and system times, in /proc's ticks: their split, where
    cpu_seconds has their sum to the nanosecond."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[11]) / os.sysconf("SC_CLK_TCK"), int(fields[12]) / os.sysconf("SC_CLK_TCK")


def paced(served, client, settings):
    """Requests one at a time on one kept connection straight to each backend's
    socket (bench/fcgi-paced.c), the floor and html.fcgi in turn, a round at a
    time: each request wakes its loop, as at one connection through nginx,
    without nginx's share of the noise. Each backend's CPU time per request,
    with its user and system parts."""
    request = served.state / "request"
    request.write_bytes(fastcgi_request(1, True))
    results = {name: Paced(backend) for name, backend in (("floor", "floor"), ("fcgi", "html.fcgi"))}
    processes = {"floor": served.floor, "fcgi": served.fcgi}

    def ask(name, count):
        subprocess.run([str(client), str(served.state / f"{name}.sock"), str(request), str(count)],
                       check=True, timeout=600)

    for r in range(settings.paced_rounds):
        for name in results if r % 2 == 0 else list(results)[::-1]:
            pid, result = processes[name].pid, results[name]
            ask(name, 100)
            cpu, (user, system) = cpu_seconds(pid), user_system_seconds(pid)
            ask(name, settings.paced_requests)
            after_user, after_system = user_system_seconds(pid)
            result.cpu_us += cpu_seconds(pid) - cpu
            result.user_us += after_user - user
            result.system_us += after_system - system
            result.requests += settings.paced_requests
    for result in results.values():
        result.cpu_us, result.user_us, result.system_us = (
            1e6 * x / result.requests for x in (result.cpu_us, result.user_us, result.system_us))
    return list(results.values())


def memory_over(served, requests, settings):
    """html.fcgi's resident memory after the first requests and then every
    second of a 64-connection load through nginx, until requests are answered."""
    for _ in range(10):
        get(served.port, f"/fcgi/kept?{ITEM_QUERY}")
    samples, done = [], 0
    before = resident_kib(served.fcgi.pid)
    while done < requests:
        figures = wrk(served.url("fcgi"), 64, 1)
        done += figures.requests
        samples.append((done, resident_kib(served.fcgi.pid)))
    return before, samples


def against_floor(fcgi, floor, paced_client, response, settings):
    """FloorRun: html.fcgi beside the floor under nginx."""
    served = Served(fcgi, floor, response)
    run = FloorRun(load=os.getloadavg()[0])
    try:
        cores = os.cpu_count() or 1
        for workers in sorted({4, cores}) if not settings.smoke else (4,):
            served.start_nginx(workers)
            for name in ("floor", "fcgi"):
                status, _, body = get(served.port, f"/{name}/kept?{ITEM_QUERY}")
                expected = response[response.index(b"\n\n") + 2:]
                if (status, body) != (200, expected):
                    raise SystemExit(f"{name} under nginx answered {status}, {len(body)} bytes")
            for connections in settings.floor_connections:
                run.pairs.append(pairs_at(served, workers, connections, settings))
            if workers == cores or settings.smoke:
                for name, backend in (("floor", "floor"), ("fcgi", "html.fcgi")):
                    kept, unkept = alongside(served, name, settings)
                    run.second.append(SecondLocation(backend, kept, unkept))
        run.paced = paced(served, paced_client, settings)
        run.idle_connections, run.idle_fresh_ms, run.idle_rss_kib = idle_connections(
            served, settings.idle_connections)
        run.rss_before_kib, run.rss_samples = memory_over(served, settings.memory_requests, settings)
        run.findings = served.findings()
    finally:
        stubborn = served.stop()
        shutil.rmtree(served.state, ignore_errors=True)
    run.findings += [f"{what} did not end on SIGTERM within 5 s" for what in stubborn]
    return run


def report(run):
    """The run's tables, in Markdown."""
    from report import table  # noqa: E402  (report imports nginx, as this module does)
    lines = ["", f"html.fcgi against the event-driven floor under nginx (keepalive {KEEPALIVE}): "
             f"medians of {run.pairs[0].pairs if run.pairs else 0} alternating pairs of runs; "
             "CPU time per request is the growth of the process's CPU-time clock over the requests answered; "
             f"the machine's load average was {run.load:.1f} at the start.", ""]
    lines += table(["nginx workers>", "connections>", "html.fcgi req/s>", "floor req/s>", "ratio>",
                    "html.fcgi p99 ms>", "floor p99 ms>", "html.fcgi CPU µs>", "floor CPU µs>", "errors>"],
                   [[p.workers, p.connections, f"{p.fcgi.rps:,.0f}", f"{p.floor.rps:,.0f}", f"{p.ratio:.3f}",
                     f"{p.fcgi.p99:.2f}", f"{p.floor.p99:.2f}", f"{p.fcgi_cpu_us:.1f}", f"{p.floor_cpu_us:.1f}",
                     p.fcgi.errors + p.fcgi.non2xx] for p in run.pairs])
    if run.second:
        lines += ["", "256 kept connections, and 8 at the same time on a second location without kept "
                  "connections, on the same backend:", ""]
        lines += table(["backend", "kept req/s>", "kept p99 ms>", "second location req/s>",
                        "second location p99 ms>", "errors>"],
                       [[s.backend, f"{s.kept.rps:,.0f}", f"{s.kept.p99:.2f}", f"{s.unkept.rps:,.0f}",
                         f"{s.unkept.p99:.2f}", s.kept.errors + s.kept.non2xx + s.unkept.errors + s.unkept.non2xx]
                        for s in run.second])
    if run.paced:
        lines += ["", f"Requests one at a time on one kept connection straight to each backend's socket, "
                  f"{run.paced[0].requests:,} each, in alternating rounds: CPU time per request, with its "
                  f"user and system parts (the split in /proc's ticks), without nginx.", ""]
        lines += table(["backend", "CPU µs>", "user µs>", "system µs>"],
                       [[p.backend, f"{p.cpu_us:.2f}", f"{p.user_us:.2f}", f"{p.system_us:.2f}"]
                        for p in run.paced])
    if run.idle_fresh_ms:
        lines += ["", f"{run.idle_connections:,} idle kept connections open at once: a fresh request answered "
                  f"in {statistics.median(run.idle_fresh_ms):.2f} ms (median of {len(run.idle_fresh_ms)}), "
                  f"at most {max(run.idle_fresh_ms):.2f} ms; html.fcgi resident with them "
                  f"{run.idle_rss_kib:,} KiB."]
    if run.rss_samples:
        lows = [kib for _, kib in run.rss_samples]
        lines += ["", f"Resident memory over {run.rss_samples[-1][0]:,} requests through nginx: "
                  f"{run.rss_before_kib:,} KiB after the first ten, {lows[0]:,} KiB after the first "
                  f"{run.rss_samples[0][0]:,}, {lows[-1]:,} KiB at the end, at most {max(lows):,} KiB."]
    if run.findings:
        lines += ["", "Findings:"] + [f"- {f}" for f in run.findings]
    return lines


if __name__ == "__main__":
    import argparse
    from bench import FULL, SMOKE
    from spawning import answer
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--fcgi", required=True, help="html.fcgi")
    parser.add_argument("--floor", required=True, help="the floor, built from bench/fcgi-floor.c")
    parser.add_argument("--paced", required=True, help="the client built from bench/fcgi-paced.c")
    parser.add_argument("--html", required=True, help="html.cgi, which writes the answer both give")
    parser.add_argument("--smoke", action="store_true", help="few, short runs")
    args = parser.parse_args()
    print("\n".join(report(against_floor(args.fcgi, args.floor, args.paced, answer(args.html, ITEM_QUERY),
                                         SMOKE if args.smoke else FULL))))
