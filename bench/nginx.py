"""The item page side by side under one nginx: html.fcgi, fcgiwrap running
html.cgi, a PHP-FPM page and a static file, all answering the same bytes."""

import ctypes
import http.client
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import NamedTuple, Optional

from load import WrkFigures, log_findings, ratio, servers, stop, summary, wrk

LIBC = ctypes.CDLL(None, use_errno=True)

ITEM_QUERY = "command=AddItem&Title=t&Type=CD"
NGINX_WORKERS, KEEPALIVE = 4, 16


class Backend(NamedTuple):
    name: str
    path: str  # where nginx serves it


BACKENDS = [Backend("html.fcgi", "/fcgi/html.cgi"), Backend("fcgiwrap + html.cgi", "/cgi-bin/html.cgi"),
            Backend("PHP-FPM page", "/php/item.php"), Backend("static file", "/static/item")]


@dataclass
class BackendFigures:
    backend: str
    connections: int
    figures: WrkFigures
    cpu_us: Optional[float] = None  # html.fcgi's CPU time per request


class NginxRun(NamedTuple):
    rows: list  # BackendFigures
    ratios: dict  # {(backend, connections): html.fcgi's requests per second over the backend's}
    findings: list  # log lines
AS_ROOT = os.geteuid() == 0
WWW = ["-u", "www-data", "-g", "www-data", "-U", "www-data", "-G", "www-data"] if AS_ROOT else []


def nginx_head(state, workers, connections):
    """What every nginx of the benchmark starts with: its user, its workers, and all its files in state."""
    return f"""{"user www-data www-data;" if AS_ROOT else ""}
daemon off;
worker_processes {workers};
pid {state}/nginx.pid;
error_log {state}/error.log warn;
events {{
  worker_connections {connections};
}}
http {{
  # Every backend pays the same for nginx; a log line each would be most of the static file's cost.
  access_log off;
  client_body_temp_path {state}/client_body;
  fastcgi_temp_path {state}/fastcgi;
  proxy_temp_path {state}/proxy;
  scgi_temp_path {state}/scgi;
  uwsgi_temp_path {state}/uwsgi;"""


def nginx_conf(state, port, fcgi):
    fcgi_upstream = fcgi_location = ""
    if fcgi:
        # nginx keeps its connections to html.fcgi open, as a site serving it would.
        fcgi_upstream = f"""
  upstream html_fcgi {{
    server unix:{state}/html-fcgi.sock;
    keepalive {KEEPALIVE};
  }}"""
        fcgi_location = """
    location = /fcgi/html.cgi {
      include /etc/nginx/fastcgi_params;
      fastcgi_keep_conn on;
      fastcgi_pass html_fcgi;
    }"""
    return f"""{nginx_head(state, NGINX_WORKERS, 1024)}
{fcgi_upstream}
  server {{
    listen 127.0.0.1:{port};
    root {state}/htdocs;
{fcgi_location}
    location = /cgi-bin/html.cgi {{
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME {state}/cgi-bin/html.cgi;
      fastcgi_pass unix:{state}/fcgiwrap.sock;
    }}
    location = /php/item.php {{
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME {state}/htdocs/php/item.php;
      fastcgi_pass unix:{state}/php-fpm.sock;
    }}
    location = /static/item {{
      default_type text/html;
    }}
  }}
}}
"""


def php_fpm_conf(state, children):
    user = "user = www-data\ngroup = www-data\nlisten.owner = www-data\nlisten.group = www-data\n"
    return f"""[global]
pid = {state}/php-fpm.pid
error_log = {state}/php-fpm.log
daemonize = no

[item]
{user if AS_ROOT else ""}listen = {state}/php-fpm.sock
listen.mode = 0660
pm = static
pm.max_children = {children}
; The page sends its Content-Type as html.cgi does: without a charset, and alone.
php_admin_value[default_charset] = ""
php_admin_flag[expose_php] = off
"""


def php_page(body):
    """A PHP page that sends body as html.cgi sends it."""
    text = body.decode("latin-1").replace("\\", "\\\\").replace("'", "\\'")
    return ("<?php\nheader('Content-Type:text/html');\necho '" + text + "';\n").encode("latin-1")


def php_fpm_binary():
    found = sorted(Path("/usr/sbin").glob("php-fpm[0-9]*"), key=lambda p: [int(x) for x in
                                                                           re.findall(r"\d+", p.name)])
    if not found:
        raise SystemExit("no php-fpm in /usr/sbin: install Debian's php-fpm")
    return found[-1]


def wait_for_socket(path, process, what):
    for _ in range(100):
        if process.poll() is not None:
            raise SystemExit(f"{what} ended at its start")
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.connect(str(path))
            return
        except OSError:
            time.sleep(0.1)
    raise SystemExit(f"{what} did not listen on {path} within 10 seconds")


def cpu_seconds(pid):
    """The CPU time of a process, all its threads together, from its CPU-time
    clock: to the nanosecond, where /proc's user and system times count in
    ticks of 10 ms, as much as a short run's difference between two programs."""
    clock = ctypes.c_int()
    if LIBC.clock_getcpuclockid(pid, ctypes.byref(clock)) != 0:
        raise OSError(f"no CPU-time clock for process {pid}")
    return time.clock_gettime(clock.value)


def get(port, path):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.getheader("Content-Type"), response.read()
    finally:
        connection.close()


class SideBySide:
    """nginx with 4 workers in front of html.fcgi (when given), fcgiwrap running
    html.cgi, a PHP-FPM page and a static file, each answering the item page
    with the same body; all in one temporary folder."""

    def __init__(self, html, fcgi, response):
        self.state = Path(tempfile.mkdtemp(prefix="html-cgi-bench-nginx."))
        self.state.chmod(0o755)
        self.processes = []
        self.fcgi = None
        children = os.cpu_count() or 1
        body = response[response.index(b"\n\n") + 2:]
        for folder in ("cgi-bin", "fcgi", "htdocs/php", "htdocs/static"):
            (self.state / folder).mkdir(parents=True)
        shutil.copy(html, self.state / "cgi-bin" / "html.cgi")
        (self.state / "htdocs" / "static" / "item").write_bytes(body)
        (self.state / "htdocs" / "php" / "item.php").write_bytes(php_page(body))
        (self.state / "php-fpm.conf").write_text(php_fpm_conf(self.state, children))
        if AS_ROOT:
            subprocess.run(["chown", "-R", "www-data:www-data", str(self.state)], check=True)
        try:
            if fcgi:
                copy = shutil.copy(fcgi, self.state / "fcgi" / "html.fcgi")
                socket_path = str(self.state / "html-fcgi.sock")
                self.fcgi = self.start("html-fcgi", ["spawn-fcgi", "-n", "-s", socket_path, "-M", "0660"]
                                       + WWW + ["--", str(copy)])
                wait_for_socket(self.state / "html-fcgi.sock", self.fcgi, "html.fcgi")
                # spawn-fcgi -n execs the program in its own process: that is the one to read.
                assert os.path.samefile(f"/proc/{self.fcgi.pid}/exe", copy)
            fcgiwrap = ["/usr/sbin/fcgiwrap", "-c", str(children)]
            if AS_ROOT:
                fcgiwrap = (["spawn-fcgi", "-n", "-s", str(self.state / "fcgiwrap.sock"), "-M", "0660"] + WWW
                            + ["--"] + fcgiwrap)
            else:
                fcgiwrap += ["-s", f"unix:{self.state}/fcgiwrap.sock"]
            wait_for_socket(self.state / "fcgiwrap.sock", self.start("fcgiwrap", fcgiwrap), "fcgiwrap")
            php = self.start("php-fpm", [str(php_fpm_binary()), "-F", "-y", str(self.state / "php-fpm.conf")])
            wait_for_socket(self.state / "php-fpm.sock", php, "php-fpm")
            self.start_nginx(fcgi)
        except BaseException:
            self.stop()
            raise

    def start(self, name, command):
        log = open(self.state / f"{name}.out", "wb")
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                   start_new_session=True)
        log.close()
        self.processes.append(process)
        return process

    def start_nginx(self, fcgi):
        self.launch_nginx(lambda port: nginx_conf(self.state, port, fcgi))

    def launch_nginx(self, conf):
        """Starts nginx with conf(port) as its configuration and sets self.port."""
        for _ in range(5):  # in case another process takes the port first
            self.port = servers.free_port()
            (self.state / "nginx.conf").write_text(conf(self.port))
            nginx = self.start("nginx", ["nginx", "-p", str(self.state), "-c", str(self.state / "nginx.conf"),
                                         "-e", str(self.state / "error.log")])
            for _ in range(100):
                if nginx.poll() is not None:
                    break
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                    return
                except OSError:
                    time.sleep(0.1)
            stop(nginx)
            self.processes.remove(nginx)
        raise SystemExit("nginx did not start: " + (self.state / "error.log").read_text())

    def findings(self):
        return log_findings(*(self.state / name for name in (
            "error.log", "nginx.out", "html-fcgi.out", "fcgiwrap.out", "php-fpm.out", "php-fpm.log")))

    def stop(self):
        """Stops nginx first, then the backends, each with its whole session;
        returns what did not end on SIGTERM."""
        stubborn = [p.args[-1] for p in reversed(self.processes) if not stop(p)]
        self.processes = []
        return stubborn


def side_by_side(html, fcgi, response, settings):
    """The item page under nginx from each backend, loaded in turn by wrk at each
    number of connections."""
    served = SideBySide(html, fcgi, response)
    expected = response[response.index(b"\n\n") + 2:]
    backends = [b for b in BACKENDS if fcgi or b.name != "html.fcgi"]
    rows, rounds = [], {}
    try:
        for backend in backends:
            status, kind, body = get(served.port, f"{backend.path}?{ITEM_QUERY}")
            if (status, kind, body) != (200, "text/html", expected):
                raise SystemExit(f"{backend.name} under nginx answered {status}, {kind}, {len(body)} bytes "
                                 f"({'the same' if body == expected else 'other'} body than html.cgi's)")
        if settings.warmup:
            for backend in backends:
                wrk(f"http://127.0.0.1:{served.port}{backend.path}?{ITEM_QUERY}", 8, 1)
        for connections in settings.nginx_connections:
            runs = {b.name: [] for b in backends}
            cpu = 0.0
            for r in range(settings.nginx_rounds):
                for backend in backends[r % len(backends):] + backends[:r % len(backends)]:
                    is_fcgi = backend.name == "html.fcgi"
                    before = cpu_seconds(served.fcgi.pid) if is_fcgi else 0
                    runs[backend.name].append(wrk(f"http://127.0.0.1:{served.port}{backend.path}?{ITEM_QUERY}",
                                                  connections, settings.nginx_seconds))
                    if is_fcgi:
                        cpu += cpu_seconds(served.fcgi.pid) - before
            rounds[connections] = runs
            for backend in backends:
                row = BackendFigures(backend.name, connections, summary(runs[backend.name]))
                if backend.name == "html.fcgi":
                    row.cpu_us = 1e6 * cpu / max(1, row.figures.requests)
                rows.append(row)
                print(f"  nginx, {backend.name}, {connections} connections: {row.figures.rps:.0f} requests/s",
                      file=sys.stderr)
        findings = served.findings()
    finally:
        stubborn = served.stop()
        shutil.rmtree(served.state, ignore_errors=True)
    findings += [f"{what} did not end on SIGTERM within 5 s" for what in stubborn]
    ratios = {}
    if fcgi:
        for connections, runs in rounds.items():
            for backend in backends[1:]:
                ratios[backend.name, connections] = ratio(runs["html.fcgi"], runs[backend.name])
    return NginxRun(rows, ratios, findings)
