"""html.fcgi's HTTP/1.1 listener against an HTTP floor (bench/http-floor.c) and
nginx serving the same bytes as a static file, each on the same four cores
and wrk on others: requests per second in alternating pairs of short runs,
each server beside the floor, p99 and CPU time per request; then html.fcgi's
resident memory with 10,000 idle kept connections, the access log's cost
and html.fcgi beside the floor on 1, 2 and 4 cores."""

import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional

from load import WrkFigures, log_findings, resident_kib, servers, stop, summary, wrk
from nginx import ITEM_QUERY, cpu_seconds, nginx_head

PATH = "/cgi-bin/html.cgi"
TARGET = f"{PATH}?{ITEM_QUERY}"
# html.fcgi's default with HTTP alone is a loop per core, measured as it is;
# one loop for four cores, its default with FastCGI, beside it.
FLOOR, QUARTER, PER_CORE, LOGGED, STATIC = ("floor", "one loop for four cores", "a loop per core",
                                            "a loop per core, access log", "nginx, static file")
HTML_FCGI = (QUARTER, PER_CORE, LOGGED)
# The headers html.fcgi adds to every answer, which nginx is given too.
SECURITY_HEADERS = (("X-Content-Type-Options", "nosniff"), ("Referrer-Policy", "no-referrer"),
                    ("Content-Security-Policy",
                     "default-src 'none'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'"))


@dataclass
class ServerFigures:
    server: str  # FLOOR, one of HTML_FCGI or STATIC
    connections: int
    figures: WrkFigures
    cpu_us: float  # per request, all the server's processes and threads together
    ratio: float = 1.0  # median of its requests per second over the floor's, pair by pair
    p99_ratio: float = 1.0  # median of its p99 over the floor's, pair by pair
    static_ratio: Optional[float] = None  # its requests per second over nginx's, medians
    log_bytes: float = 0.0  # the access log's bytes per request


@dataclass
class Idle:
    server: str
    loops: int
    connections: int
    rss_before_kib: int
    rss_kib: int
    fresh_ms: list


@dataclass
class HttpRun:
    cores: str  # the servers'
    load_cores: str  # wrk's
    shared: bool  # fewer than 8 cores: wrk on the servers' cores too
    loops: dict  # html.fcgi's loops in each configuration
    answer_bytes: dict  # each server's whole answer to the item page
    rows: list = field(default_factory=list)  # ServerFigures
    idle: list = field(default_factory=list)  # Idle
    pairs: int = 0
    seconds: int = 0
    findings: list = field(default_factory=list)
    load: float = 0.0  # the machine's load average over a minute, at the start
    load_after: float = 0.0
    by_cores: list = field(default_factory=list)  # (cores, the floor's ServerFigures, html.fcgi's)
    core_pairs: int = 0


def split_cores():
    """Four cores for the servers and up to eight others for wrk, as taskset
    lists, and whether they had to share."""
    allowed = sorted(os.sched_getaffinity(0))
    chosen = allowed[:4]
    if len(allowed) >= 8:
        return ",".join(map(str, chosen)), ",".join(map(str, allowed[4:12])), False
    return ",".join(map(str, chosen)), ",".join(map(str, allowed)), True


def raw_get(port, keep=True):
    """A connection that asked the item page, and the whole answer it got."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    ending = "\r\n" if keep else "Connection: close\r\n\r\n"
    s.sendall(f"GET {TARGET} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{ending}".encode())
    data = b""
    while b"\r\n\r\n" not in data:
        more = s.recv(65536)
        if not more:
            raise SystemExit(f"the server on port {port} closed before its answer's head")
        data += more
    head, _, body = data.partition(b"\r\n\r\n")
    fields = dict(line.split(b": ", 1) for line in head.split(b"\r\n")[1:])
    length = int(fields[b"Content-Length"])
    while len(body) < length:
        more = s.recv(65536)
        if not more:
            raise SystemExit(f"the server on port {port} closed within its answer's body")
        body += more
    return s, head, fields, body


def without_date(head):
    return b"\r\n".join(line for line in head.split(b"\r\n") if not line.startswith(b"Date: "))


def nginx_conf(state, port, cores):
    """nginx as one tuned to serve a static file would be: 4 workers, one on
    each of the cores, a socket of each worker's own (reuseport), sendfile,
    the file's descriptor cached, and connections kept for as long as wrk
    keeps them, as the others keep theirs; no ETag, and the headers
    html.fcgi adds."""
    mask = "".join("1" if c in cores else "0" for c in range(max(cores), -1, -1))
    headers = "".join(f'\n      add_header {name} "{value}" always;' for name, value in SECURITY_HEADERS)
    return f"""{nginx_head(state, len(cores), 4096)}
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  open_file_cache max=64 inactive=60s;
  open_file_cache_valid 60s;
  keepalive_requests 100000000;
  keepalive_timeout 75s;
  server_tokens off;
  etag off;
  server {{
    listen 127.0.0.1:{port} reuseport backlog=4096;
    root {state}/htdocs;
    location = {PATH} {{
      default_type text/html;{headers}
    }}
  }}
}}
""".replace("worker_processes", f"worker_cpu_affinity auto {mask};\nworker_processes", 1)


class Servers:
    """The floor, html.fcgi in both configurations and nginx, each on the
    same cores and a port of its own, all in one temporary folder."""

    def __init__(self, fcgi, floor, body, cores, names=HTML_FCGI + (STATIC,)):
        self.state = Path(tempfile.mkdtemp(prefix="html-cgi-bench-http."))
        self.state.chmod(0o755)
        self.log = self.state / "access.log"
        self.cores = cores
        self.processes, self.ports, self.pids = [], {}, {}
        (self.state / "htdocs" / PATH.strip("/").rsplit("/", 1)[0]).mkdir(parents=True)
        (self.state / "htdocs" / PATH.strip("/")).write_bytes(body)
        try:
            fcgi = shutil.copy(fcgi, self.state / "html.fcgi")
            listen = {"HTML_FCGI_HTTP_LISTEN": "127.0.0.1:{port}"}
            environments = {QUARTER: dict(listen, HTML_FCGI_THREADS=str(quarter_loops(cores))), PER_CORE: listen,
                            LOGGED: dict(listen, HTML_FCGI_ACCESS_LOG=str(self.log))}
            for name in names:
                if name in environments:
                    self.launch(name, lambda port: [fcgi], environments[name])
            _, head, _, answer = raw_get(self.ports[names[0]])
            self.response = head + b"\r\n\r\n" + answer
            (self.state / "response").write_bytes(self.response)
            floor = shutil.copy(floor, self.state / "http-floor")
            self.launch(FLOOR, lambda port: [floor, self.state / "response", port], {})
            numbers = [int(c) for c in cores.split(",")]
            if STATIC in names:
                self.launch(STATIC, lambda port: self.nginx(port, numbers), {})
        except BaseException:
            self.stop()
            raise

    def nginx(self, port, cores):
        (self.state / "nginx.conf").write_text(nginx_conf(self.state, port, cores))
        return ["nginx", "-p", self.state, "-c", self.state / "nginx.conf", "-e", self.state / "error.log"]

    def launch(self, name, command, env):
        """Starts command(port) on the servers' cores until it listens on a
        free port; a port another process takes first costs a try."""
        log_name = name.replace(" ", "-").replace(",", "")
        for _ in range(5):
            port = servers.free_port()
            environment = {k: v for k, v in os.environ.items() if not k.startswith("HTML_FCGI_")}
            environment.update({k: v.replace("{port}", str(port)) for k, v in env.items()})
            with open(self.state / f"{log_name}.out", "ab") as log:
                process = subprocess.Popen(["taskset", "-c", self.cores] + [str(c) for c in command(port)],
                                           env=environment, stdin=subprocess.DEVNULL, stdout=log,
                                           stderr=subprocess.STDOUT, start_new_session=True)
            self.processes.append(process)
            for _ in range(100):
                if process.poll() is not None:
                    break
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                    self.ports[name], self.pids[name] = port, [process.pid]
                    return
                except OSError:
                    time.sleep(0.1)
            stop(process)
            self.processes.remove(process)
        raise SystemExit(f"{name} did not start: " + (self.state / f"{log_name}.out").read_text())

    def cpu_seconds(self, name):
        """The CPU time of name's processes: nginx's master and its workers."""
        pids = self.pids[name]
        if name == STATIC:
            if len(pids) == 1:
                pids += children(pids[0])
                self.pids[name] = pids
            if len(pids) != 1 + len(self.cores.split(",")):
                raise SystemExit(f"nginx has {len(pids) - 1} workers, not one for each core")
        return sum(cpu_seconds(pid) for pid in pids)

    def log_bytes(self):
        """What the access log holds, emptied: a run's lines would fill the
        folder's file system at these rates."""
        try:
            size = self.log.stat().st_size
        except FileNotFoundError:
            return 0
        os.truncate(self.log, 0)
        return size

    def url(self, name):
        return f"http://127.0.0.1:{self.ports[name]}{TARGET}"

    def findings(self):
        logs = [self.state / "error.log"] + sorted(self.state.glob("*.out"))
        return log_findings(*logs)

    def stop(self):
        stubborn = [p.args[3] for p in reversed(self.processes) if not stop(p)]
        self.processes = []
        return stubborn


def children(pid):
    """The processes whose parent is pid (this kernel has no /proc/PID/task/TID/children)."""
    found = []
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            if int(stat.read_text().rsplit(")", 1)[1].split()[1]) == pid:
                found.append(int(stat.parent.name))
        except (OSError, IndexError, ValueError):
            continue
    return found


def check_answers(served, body):
    """Each server's answer to the item page, checked: html.fcgi's the same
    in both configurations and the floor's the same bytes; nginx's with the
    same body, type and added headers. The size of each."""
    sizes = {}
    for name in served.ports:
        s, head, fields, answer = raw_get(served.ports[name])
        s.close()
        sizes[name] = len(head) + 4 + len(answer)
        if answer != body or not head.startswith(b"HTTP/1.1 200 ") or fields.get(b"Content-Type") != b"text/html":
            raise SystemExit(f"{name} answered {head[:40]!r}, {len(answer)} bytes of body "
                             f"({'the same' if answer == body else 'another'} body than html.cgi's)")
        if name == STATIC:
            missing = [n for n, v in SECURITY_HEADERS if fields.get(n.encode()) != v.encode()]
            if missing:
                raise SystemExit(f"nginx's answer lacks {', '.join(missing)}")
        elif without_date(head + b"\r\n\r\n" + answer) != without_date(served.response):
            raise SystemExit(f"{name}'s answer is not html.fcgi's")
    return sizes


def pairs_at(served, connections, pairs, seconds, load_cores):
    """Each server beside the floor in alternating pairs of short runs, the
    order swapped from pair to pair and the servers' order turned."""
    others = tuple(name for name in served.ports if name != FLOOR)
    log = 0
    runs = {name: [] for name in (FLOOR,) + others}
    paired = {name: [] for name in others}  # (the server's run, the floor's beside it)
    cpu = dict.fromkeys(runs, 0.0)
    threads = len(load_cores.split(","))
    for r in range(pairs):
        turn = r % len(others)
        for other in others[turn:] + others[:turn]:
            pair = {}
            for name in (FLOOR, other) if r % 2 == 0 else (other, FLOOR):
                before = served.cpu_seconds(name)
                pair[name] = wrk(served.url(name), connections, seconds, threads, load_cores)
                cpu[name] += served.cpu_seconds(name) - before
                if name == LOGGED:
                    log += served.log_bytes()
                runs[name].append(pair[name])
            paired[other].append((pair[other], pair[FLOOR]))
    rows = []
    for name, figures in runs.items():
        total = summary(figures)
        row = ServerFigures(name, connections, total, 1e6 * cpu[name] / max(1, total.requests))
        if name != FLOOR:
            row.ratio = median_of(a.rps / b.rps for a, b in paired[name] if b.rps)
            row.p99_ratio = median_of(a.p99 / b.p99 for a, b in paired[name] if b.p99)
        if name == LOGGED:
            row.log_bytes = log / max(1, total.requests)
        rows.append(row)
    static = rows[-1].figures.rps if rows[-1].server == STATIC else 0
    for row in rows:
        if row.server in HTML_FCGI and static:
            row.static_ratio = row.figures.rps / static
        print(f"  HTTP, {served.cores}, {row.server}, {connections} connections: {row.figures.rps:.0f}/s, "
              f"ratio {row.ratio:.3f}", file=sys.stderr)
    return rows


def median_of(values):
    values = list(values)
    return statistics.median(values) if values else float("nan")


def idle_connections(served, name, loops, count):
    """count kept connections to html.fcgi, each idle after one request; the
    times of fresh requests on new connections beside them, and html.fcgi's
    resident memory before and with them."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    count = min(count, hard - 100)
    pid, port = served.pids[name][0], served.ports[name]
    idle = []
    before = resident_kib(pid)
    try:
        for _ in range(count):
            idle.append(raw_get(port)[0])
        fresh = []
        for _ in range(20):
            start = time.perf_counter()
            raw_get(port, keep=False)[0].close()
            fresh.append(1e3 * (time.perf_counter() - start))
        return Idle(name, loops, len(idle), before, resident_kib(pid), fresh)
    finally:
        for s in idle:
            s.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def quarter_loops(cores):
    """html.fcgi's default with FastCGI on cores, as its process counts them."""
    return (len(cores.split(",")) + 3) // 4


def by_cores(fcgi, floor, body, settings, load_cores):
    """html.fcgi with a loop per core beside the floor on the first 1, 2 and
    4 of the servers' cores: (cores, the floor's figures, html.fcgi's)."""
    allowed = sorted(os.sched_getaffinity(0))
    found = []
    for count in settings.http_core_counts:
        served = Servers(fcgi, floor, body, ",".join(map(str, allowed[:count])), (PER_CORE,))
        try:
            check_answers(served, body)
            if settings.warmup:
                wrk(served.url(PER_CORE), 64, 1, len(load_cores.split(",")), load_cores)
            rows = pairs_at(served, 64, settings.http_core_pairs, settings.http_seconds, load_cores)
            found.append((count, rows[0], rows[1]))
        finally:
            served.stop()
            shutil.rmtree(served.state, ignore_errors=True)
    return found


def against_floor(fcgi, floor, body, settings):
    """HttpRun: html.fcgi's HTTP listener beside the floor and nginx."""
    cores, load_cores, shared = split_cores()
    count = len(cores.split(","))
    if shared:
        print(f"  HTTP: fewer than 8 cores, so wrk shares cores {load_cores} with the servers", file=sys.stderr)
    served = Servers(fcgi, floor, body, cores)
    run = HttpRun(cores, load_cores, shared, {QUARTER: quarter_loops(cores), PER_CORE: count, LOGGED: count}, {},
                  pairs=settings.http_pairs, seconds=settings.http_seconds, load=os.getloadavg()[0],
                  core_pairs=settings.http_core_pairs)
    try:
        run.answer_bytes = check_answers(served, body)
        threads = len(load_cores.split(","))
        for name in served.ports if settings.warmup else ():  # a second each, so that each starts warm
            wrk(served.url(name), 64, 1, threads, load_cores)
        served.log_bytes()
        for connections in settings.http_connections:
            run.rows += pairs_at(served, connections, settings.http_pairs, settings.http_seconds, load_cores)
        for name in (QUARTER, PER_CORE):
            run.idle.append(idle_connections(served, name, run.loops[name], settings.idle_connections))
        run.findings = served.findings()
    finally:
        stubborn = served.stop()
        shutil.rmtree(served.state, ignore_errors=True)
    run.load_after = os.getloadavg()[0]
    run.findings += [f"{what} did not end on SIGTERM within 5 s" for what in stubborn]
    run.by_cores = by_cores(fcgi, floor, body, settings, load_cores)
    return run


if __name__ == "__main__":
    import argparse
    from report import http_tables
    from settings import FULL, SMOKE
    from spawning import answer
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--fcgi", required=True, help="html.fcgi")
    parser.add_argument("--floor", required=True, help="the floor, built from bench/http-floor.c")
    parser.add_argument("--html", required=True, help="html.cgi, which writes the body all give")
    parser.add_argument("--smoke", action="store_true", help="few, short runs")
    args = parser.parse_args()
    response = answer(args.html, ITEM_QUERY)
    print("\n".join(http_tables(against_floor(args.fcgi, args.floor, response[response.index(b"\n\n") + 2:],
                                              SMOKE if args.smoke else FULL))))
