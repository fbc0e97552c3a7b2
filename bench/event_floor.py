"""html.fcgi against an event-driven FastCGI floor (bench/fcgi-floor.c) under
one nginx: requests per second in alternating pairs of short runs, at 4 nginx
workers and at one per core; p99 and a second location without kept
connections; 10,000 idle kept connections; CPU time per request; resident
memory over a million requests."""

import os
import shutil
import statistics
import sys
import tempfile
import threading
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional

from direct import idle_connections, paced
from load import WrkFigures, log_findings, resident_kib, stop, summary, wrk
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
class FloorRun:
    pairs: list = field(default_factory=list)  # PairFigures
    second: list = field(default_factory=list)  # SecondLocation
    idle_connections: int = 0
    idle_fresh_ms: Optional[list] = None  # fresh requests' times beside them
    idle_rss_kib: int = 0
    rss_before_kib: int = 0
    rss_samples: list = field(default_factory=list)  # (requests, KiB)
    paced: list = field(default_factory=list)  # direct.Paced, the floor's first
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


if __name__ == "__main__":
    import argparse
    from report import floor_tables
    from settings import FULL, SMOKE
    from spawning import answer
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--fcgi", required=True, help="html.fcgi")
    parser.add_argument("--floor", required=True, help="the floor, built from bench/fcgi-floor.c")
    parser.add_argument("--paced", required=True, help="the client built from bench/fcgi-paced.c")
    parser.add_argument("--html", required=True, help="html.cgi, which writes the answer both give")
    parser.add_argument("--smoke", action="store_true", help="few, short runs")
    args = parser.parse_args()
    print("\n".join(floor_tables(against_floor(args.fcgi, args.floor, args.paced, answer(args.html, ITEM_QUERY),
                                         SMOKE if args.smoke else FULL))))
