#!/usr/bin/env python3
"""Cost of one html.cgi request against the floor of a CGI process.

The floor for a request is a statically linked C program that writes the very
bytes html.cgi answers that request with, in one write(2). Both are run with
the same environment and their output read through a pipe, so the difference
is what html.cgi itself costs. Run through scripts/bench, which builds what
this needs."""

import argparse
import concurrent.futures
import http.client
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def sized(prefix, filler, size, tail=""):
    """prefix, then filler repeated and cut, then tail: size bytes in all."""
    room = size - len(prefix) - len(tail)
    return prefix + (filler * (room // len(filler) + 1))[:room] + tail


def requests(smoke):
    """(name, query, shape, KiB) for each request measured; shape and KiB only
    for the large ones, which the plot draws."""
    typical = [
        ("empty query", ""),
        ("item, six fields",
         "command=AddItem&Title=Abbey+Road&Type=CD&Artist=The+Beatles&Owner=Zeb&Price=12.50"
         "&Availability=yes"),
        ("student, nine fields",
         "command=AddStudent&studentName=Ann+Lee&studentNumber=555-0100"
         "&studentEmail=ann%40example.org&studentStreet1=1+Main+St&studentStreet2=Apt+2"
         "&studentCity=Springfield&studentState=IL&studentZipCode=62701&studentOther=none"),
        ("Quit", "command=Quit"),
    ]
    sizes = [8, 120] if smoke else [1, 8, 32, 64, 120]
    large = []
    for kib in sizes:
        # Many short pairs: every lookup of the student page has the whole
        # query to search, and the one field it finds stands at the end.
        large.append((f"{kib} KiB, short pairs",
                      sized("command=AddStudent&", "a=1&", kib * 1024, "&studentOther=last"),
                      SHAPES[0], kib))
        # One long value echoed by the item page, with nothing to escape ...
        large.append((f"{kib} KiB, clean value",
                      sized("command=AddItem&Title=", "abcdefghijklmnopqrstuvwxyz", kib * 1024),
                      SHAPES[1], kib))
        # ... and with one character to escape in every five bytes.
        large.append((f"{kib} KiB, dense value",
                      sized("command=AddItem&Title=", "abcd<", kib * 1024), SHAPES[2], kib))
    return [(n, q, None, None) for n, q in typical] + large


SHAPES = ("short pairs", "clean value", "dense value")
# The programs measured for each request. The spawn driver runs the first
# three in turn, the floor as the base and its copy last, so that the two have
# the same neighbours; the dynamic build runs apart, against the floor again,
# since a spawn right after it costs 1-2 % more and would tilt the others.
KEYS = ("floor", "html", "copy", "dynamic")
# With a large environment, the time an exec takes depends on the length of
# the program's path (the kernel lays the path out above the environment
# strings, so its length moves where they fall): every program compared gets a
# name of each of these lengths in one folder, and the figures are averaged
# over them.
NAME_LENGTHS = (16, 37, 58)


def run_env(query):
    """The environment lighttpd gives a CGI program for a browser's GET."""
    return {
        "GATEWAY_INTERFACE": "CGI/1.1", "REMOTE_ADDR": "127.0.0.1", "QUERY_STRING": query,
        "DOCUMENT_ROOT": "/usr/lib/cgi-bin/html.cgi", "REMOTE_PORT": "52792",
        "HTTP_USER_AGENT": "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                           "Chrome/156.0 Safari/537.36",
        "HTTP_ACCEPT": "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
        "CONTENT_LENGTH": "0", "SCRIPT_FILENAME": "/usr/lib/cgi-bin/html.cgi",
        "HTTP_HOST": "127.0.0.1:8080", "REQUEST_URI": "/cgi-bin/html.cgi" + ("?" + query if query else ""),
        "SERVER_SOFTWARE": "lighttpd/1.4.69", "REQUEST_SCHEME": "http",
        "HTTP_ACCEPT_LANGUAGE": "en-US,en;q=0.9", "SERVER_PROTOCOL": "HTTP/1.1",
        "HTTP_ACCEPT_ENCODING": "gzip, deflate", "REDIRECT_STATUS": "200", "REQUEST_METHOD": "GET",
        "SERVER_ADDR": "127.0.0.1", "PWD": "/usr/lib/cgi-bin", "SERVER_PORT": "8080",
        "SCRIPT_NAME": "/cgi-bin/html.cgi", "SERVER_NAME": "127.0.0.1",
    }


def make_floor(response, path, work):
    """A static C program that writes response with one write(2)."""
    data = work / (path.name + ".bin")
    data.write_bytes(response)
    source = work / (path.name + ".c")
    # .incbin puts the bytes in .rodata as an initialised array would, without
    # the compiler parsing a quarter of a million numbers.
    source.write_text(
        "#include <unistd.h>\n"
        '__asm__(".section .rodata\\n"\n'
        '        "response: .incbin \\"' + str(data) + '\\"\\n"\n'
        '        "response_end:\\n"\n'
        '        ".previous");\n'
        "extern const char response[], response_end[];\n"
        "int main(void) { (void)!write(1, response, response_end - response); return 1; }\n")
    subprocess.run(["gcc", "-O2", "-static", "-o", str(path), str(source)], check=True)


def fresh_copy(source, target):
    target = Path(target)
    target.unlink(missing_ok=True)
    shutil.copyfile(source, target)
    target.chmod(0o755)
    return target


def named_copies(sources, folder):
    """Copies of each program under a name of each length of NAME_LENGTHS, all in
    folder: {length: [path for each of sources, in order]}."""
    folder.mkdir(parents=True, exist_ok=True)
    return {length: [fresh_copy(source, folder / f"{key}-".ljust(length, "x"))
                     for key, source in sources.items()]
            for length in NAME_LENGTHS}


def instructions(program, env):
    run = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", str(program)],
                         env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return int(re.search(r"Collected : (\d+)", run.stderr).group(1))


def interleaved(spawn, programs, env, cycles):
    """The spawn driver's figures for programs run in turn, the first the base:
    per program the median time, the median ratio to the base, the peak and
    the private memory."""
    out = subprocess.run([str(spawn), str(cycles)] + [str(p) for p in programs], env=env, check=True,
                         capture_output=True, text=True).stdout.splitlines()
    return [tuple(float(x) for x in line.split()) for line in out]


def measure_request(request, copies, args):
    """Times and memory of the programs of KEYS for one request, spawn by spawn,
    in rounds over the name lengths."""
    name, query, shape, kib = request
    env = run_env(query)
    # per key and name length, one figure a round
    times = {key: {n: [] for n in NAME_LENGTHS} for key in KEYS}
    ratios = {key: {n: [] for n in NAME_LENGTHS} for key in KEYS}
    rss = {key: [] for key in KEYS}
    private = {key: [] for key in KEYS}
    for r in range(args.rounds):
        # Turn the order of the lengths each round so that drift hits all alike.
        for length in NAME_LENGTHS[r % len(NAME_LENGTHS):] + NAME_LENGTHS[:r % len(NAME_LENGTHS)]:
            paths = copies[length]
            figures = interleaved(args.spawn, paths[:3], env, args.runs) + interleaved(
                args.spawn, [paths[0], paths[3]], env, args.runs // 2)[1:]
            for key, (us, ratio, peak, anon) in zip(KEYS, figures):
                times[key][length].append(us)
                ratios[key][length].append(ratio)
                rss[key].append(peak)
                private[key].append(anon)
    row = {"name": name, "query_bytes": len(query), "shape": shape, "kib": kib}
    for key in KEYS:
        per_length = [statistics.median(ratios[key][n]) for n in NAME_LENGTHS]
        row[f"{key}_us"] = statistics.mean(statistics.median(times[key][n]) for n in NAME_LENGTHS)
        row[f"{key}_ratio"] = statistics.mean(per_length)
        row[f"{key}_ratio_by_length"] = dict(zip(NAME_LENGTHS, per_length))
        row[f"{key}_ratio_spread"] = spread(per_length)
        row[f"{key}_rss"] = max(rss[key])
        row[f"{key}_private"] = max(private[key])
    return row


def spread(values):
    """Half the range of values, in per cent of their mean."""
    m = statistics.mean(values)
    return 100 * (max(values) - min(values)) / (2 * m) if m else 0


# Throughput under lighttpd ---------------------------------------------------------------

# The servers' own start and stop notices; any other line in a log comes from a request.
NOTICES = re.compile(r"server started|server stopped|NOTICE: ")


def log_findings(*logs):
    """The lines of the logs that are neither empty nor a server's notice."""
    found = []
    for log in logs:
        if log.exists():
            found += [f"{log.name}: {line}" for line in log.read_text(errors="replace").splitlines()
                      if line.strip() and not NOTICES.search(line)]
    return found


class ServedEach:
    """Each program served as html.cgi by a lighttpd of its own, configured by
    deploy/lighttpd.conf and started by scripts/servers.sh as the server tests
    start it (through bench/serve-each): .urls in the order given."""

    def __init__(self, programs):
        self.process = subprocess.Popen([str(ROOT / "bench" / "serve-each")] + [str(p) for p in programs],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.urls, self.states = [], []
        for _ in programs:
            line = self.process.stdout.readline()
            if not line:
                self.process.wait()
                raise SystemExit("lighttpd did not start")
            url, state = line.split()
            self.urls.append(url)
            self.states.append(Path(state))

    def findings(self):
        return log_findings(*(s / name for s in self.states for name in ("error.log", "cgi-stderr.log")))

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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


def to_ms(text):
    value, unit = re.fullmatch(r"([\d.]+)(us|ms|s)", text).groups()
    return float(value) * {"us": 1e-3, "ms": 1, "s": 1e3}[unit]


ERROR_KINDS = ("connect", "read", "write", "timeout")


def socket_errors(figures):
    """The count of socket errors, with their kinds when there are any."""
    kinds = ", ".join(f"{kind} {n}" for kind, n in figures["error_kinds"].items() if n)
    return f"{figures['errors']} ({kinds})" if kinds else str(figures["errors"])


def wrk(url, connections, seconds):
    out = subprocess.run(["wrk", "-t", str(min(connections, 4)), "-c", str(connections),
                          "-d", f"{seconds}s", "--latency", url],
                         check=True, capture_output=True, text=True).stdout
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {
        "rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
        "requests": int(re.search(r"(\d+) requests in", out).group(1)),
        "p50": to_ms(re.search(r"\s50%\s+(\S+)", out).group(1)),
        "p99": to_ms(re.search(r"\s99%\s+(\S+)", out).group(1)),
        "non2xx": int(non2xx.group(1)) if non2xx else 0,
        "errors": sum(int(g) for g in errors.groups()) if errors else 0,
        "error_kinds": dict(zip(ERROR_KINDS, (int(g) for g in errors.groups()))) if errors else {},
    }


def throughput(html, floors, args):
    """html.cgi and the floors of floors ({request name: (floor, query)}) under
    lighttpd, loaded in turn by wrk."""
    served = ServedEach([html] + [floor for floor, _ in floors.values()])
    rows = []
    try:
        for (request, (_, query)), floor_url in zip(floors.items(), served.urls[1:]):
            for connections in args.lighttpd_connections:
                urls = {"html": served.urls[0], "floor": floor_url}
                results = {"html": [], "floor": []}
                for r in range(args.wrk_rounds):
                    for key in (["html", "floor"] if r % 2 == 0 else ["floor", "html"]):
                        results[key].append(wrk(urls[key] + ("?" + query if query else ""), connections,
                                                args.wrk_seconds))
                row = {"request": request, "connections": connections}
                for key, runs in results.items():
                    row[key] = summary(runs)
                # Each round's two runs were back to back: their ratio is the least noisy.
                row["ratio"] = statistics.median(
                    h["rps"] / f["rps"] for h, f in zip(results["html"], results["floor"]))
                rows.append(row)
                print(f"  wrk {request}, {connections} connections: {row['html']['rps']:.0f} "
                      f"against {row['floor']['rps']:.0f} requests/s", file=sys.stderr)
        findings = served.findings()
    finally:
        served.stop()
    return rows, findings


def summary(runs):
    """The medians of wrk's figures over runs, and the sums of their failures."""
    return {
        "rps": statistics.median(x["rps"] for x in runs),
        "p50": statistics.median(x["p50"] for x in runs),
        "p99": statistics.median(x["p99"] for x in runs),
        "requests": sum(x["requests"] for x in runs),
        "non2xx": sum(x["non2xx"] for x in runs),
        "errors": sum(x["errors"] for x in runs),
        "error_kinds": {kind: sum(x["error_kinds"].get(kind, 0) for x in runs) for kind in ERROR_KINDS},
    }


# Side by side under nginx ----------------------------------------------------------------

ITEM_QUERY = "command=AddItem&Title=t&Type=CD"
NGINX_WORKERS, KEEPALIVE = 4, 16
# name, the path nginx serves it at
BACKENDS = [("html.fcgi", "/fcgi/html.cgi"), ("fcgiwrap + html.cgi", "/cgi-bin/html.cgi"),
            ("PHP-FPM page", "/php/item.php"), ("static file", "/static/item")]
AS_ROOT = os.geteuid() == 0
WWW = ["-u", "www-data", "-g", "www-data", "-U", "www-data", "-G", "www-data"] if AS_ROOT else []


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
    return f"""{"user www-data www-data;" if AS_ROOT else ""}
daemon off;
worker_processes {NGINX_WORKERS};
pid {state}/nginx.pid;
error_log {state}/error.log warn;
events {{
  worker_connections 1024;
}}
http {{
  # Every backend pays the same for nginx; a log line each would be most of the static file's cost.
  access_log off;
  client_body_temp_path {state}/client_body;
  fastcgi_temp_path {state}/fastcgi;
  proxy_temp_path {state}/proxy;
  scgi_temp_path {state}/scgi;
  uwsgi_temp_path {state}/uwsgi;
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
    """utime + stime of a process, all its threads together."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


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
        for _ in range(5):  # in case another process takes the port first
            self.port = free_port()
            (self.state / "nginx.conf").write_text(nginx_conf(self.state, self.port, fcgi))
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


def side_by_side(html, fcgi, response, args):
    """The item page under nginx from each backend, loaded in turn by wrk at each
    number of connections: rows of figures, and what the logs hold."""
    served = SideBySide(html, fcgi, response)
    expected = response[response.index(b"\n\n") + 2:]
    backends = [(name, path) for name, path in BACKENDS if fcgi or name != "html.fcgi"]
    rows, rounds = [], {}
    try:
        for name, path in backends:
            status, kind, body = get(served.port, f"{path}?{ITEM_QUERY}")
            if (status, kind, body) != (200, "text/html", expected):
                raise SystemExit(f"{name} under nginx answered {status}, {kind}, {len(body)} bytes "
                                 f"({'the same' if body == expected else 'other'} body than html.cgi's)")
        if args.warmup:
            for name, path in backends:
                wrk(f"http://127.0.0.1:{served.port}{path}?{ITEM_QUERY}", 8, 1)
        for connections in args.nginx_connections:
            runs = {name: [] for name, _ in backends}
            cpu = 0.0
            for r in range(args.nginx_rounds):
                for name, path in backends[r % len(backends):] + backends[:r % len(backends)]:
                    before = cpu_seconds(served.fcgi.pid) if name == "html.fcgi" else 0
                    runs[name].append(wrk(f"http://127.0.0.1:{served.port}{path}?{ITEM_QUERY}", connections,
                                          args.nginx_seconds))
                    if name == "html.fcgi":
                        cpu += cpu_seconds(served.fcgi.pid) - before
            rounds[connections] = runs
            for name, _ in backends:
                row = {"backend": name, "connections": connections, **summary(runs[name])}
                if name == "html.fcgi":
                    row["cpu_us"] = 1e6 * cpu / max(1, row["requests"])
                rows.append(row)
                print(f"  nginx, {name}, {connections} connections: {row['rps']:.0f} requests/s",
                      file=sys.stderr)
        findings = served.findings()
    finally:
        stubborn = served.stop()
        shutil.rmtree(served.state, ignore_errors=True)
    findings += [f"{what} did not end on SIGTERM within 5 s" for what in stubborn]
    ratios = {}
    if fcgi:
        for connections, runs in rounds.items():
            for name, _ in backends[1:]:
                ratios[name, connections] = statistics.median(
                    f["rps"] / o["rps"] for f, o in zip(runs["html.fcgi"], runs[name]))
    return rows, ratios, findings


# Report ----------------------------------------------------------------------------------

def machine():
    cpu = "unknown processor"
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    gxx = subprocess.run(["g++", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    return f"{os.cpu_count()} cores ({cpu}), Linux {os.uname().release}, {gxx}"


def table(header, rows):
    """A Markdown table; header cells ending in ">" are right-aligned."""
    names = [h.rstrip(">") for h in header]
    rule = ["---:" if h.endswith(">") else "---" for h in header]
    return ["| " + " | ".join(names) + " |", "|" + "|".join(rule) + "|"] + [
        "| " + " | ".join(str(c) for c in row) + " |" for row in rows]


def count(n, word):
    return f"{n} {word}" + ("" if n == 1 else "s")


def met(ok):
    return "yes" if ok else "**no**"


# What the figures are to be, per request: (figure, which requests, aim, limit).
TIME_AIMS = [("typical", 1.05), ("8 KiB, short pairs", 1.05), ("120 KiB, short pairs", 1.05),
             ("8 KiB, clean value", 1.05), ("120 KiB, clean value", 1.05),
             ("8 KiB, dense value", 1.10), ("120 KiB, dense value", 1.15)]
INSTRUCTION_AIMS = [("typical", 1.5), ("8 KiB, clean value", 2.0), ("8 KiB, dense value", 3.5)]
MEMORY_AIM_KIB = 256
SELF_LIMIT = 0.02  # how far the floor against itself may stand from 1 for the method to be fair


def matching(rows, which):
    return [r for r in rows if (r["shape"] is None if which == "typical" else r["name"] == which)]


def aims(rows):
    lines = []
    for which, limit in TIME_AIMS:
        for r in matching(rows, which):
            lines.append(["time / floor", r["name"], f"≤ {limit:.2f}", f"{r['html_ratio']:.3f}",
                          met(r["html_ratio"] <= limit)])
    for r in rows:
        if r["kib"] == 120:
            lines.append(["floor against itself", r["name"], f"1.00 ± {SELF_LIMIT:.2f}",
                          f"{r['copy_ratio']:.3f}", met(abs(r["copy_ratio"] - 1) <= SELF_LIMIT)])
    for which, limit in INSTRUCTION_AIMS:
        for r in matching(rows, which):
            ratio = r["html_instr"] / r["floor_instr"]
            lines.append(["user instructions / floor", r["name"], f"≤ {limit:.1f}", f"{ratio:.2f}",
                          met(ratio <= limit)])
    for r in rows:
        extra = r["html_rss"] - r["floor_rss"]
        lines.append(["peak memory − floor, KiB", r["name"], f"≤ +{MEMORY_AIM_KIB}", f"{extra:+.0f}",
                      met(extra <= MEMORY_AIM_KIB)])
    return table(["figure", "request", "aim>", "measured>", "met"], lines)


def nginx_report(nginx, args):
    rows, ratios, _ = nginx
    fcgi = {r["connections"]: r for r in rows if r["backend"] == "html.fcgi"}
    threads = os.environ.get("HTML_FCGI_THREADS", "unset")
    lines = ["", f"Under nginx ({NGINX_WORKERS} workers), the item page `{ITEM_QUERY}` from each "
             f"backend, the same body byte for byte (checked before the load): wrk, "
             f"{args.nginx_seconds} s per run, {count(args.nginx_rounds, 'round')} of the backends "
             f"in turned order; medians, ratios the median of the rounds' ratios. "
             + (f"html.fcgi behind `fastcgi_keep_conn on` and `keepalive {KEEPALIVE}`, with "
                f"HTML_FCGI_THREADS {threads}; its CPU time is utime + stime of its process over "
                f"its runs, per request answered. " if fcgi else
                "html.fcgi not measured: no --fcgi given and none built beside html.cgi. ")
             + f"fcgiwrap and PHP-FPM (`pm = static`) with {os.cpu_count()} children each.", ""]
    lines += table(["backend", "connections>", "req/s>", "p50 ms>", "p99 ms>", "non-2xx>", "socket errors>",
                    "CPU µs / request>"],
                   [[r["backend"], r["connections"], f"{r['rps']:.0f}", f"{r['p50']:.2f}", f"{r['p99']:.2f}",
                     r["non2xx"], socket_errors(r), f"{r['cpu_us']:.1f}" if "cpu_us" in r else ""]
                    for r in rows])
    if fcgi:
        aimed = []
        for name, connections, limit in [("fcgiwrap + html.cgi", 64, 8), ("PHP-FPM page", 8, 1.5),
                                         ("PHP-FPM page", 64, 1.5), ("static file", 64, 0.3)]:
            if (name, connections) in ratios:
                ratio = ratios[name, connections]
                aimed.append([f"html.fcgi / {name}, req/s", connections, f"≥ {limit:g}", f"{ratio:.2f}",
                              met(ratio >= limit)])
        if 64 in fcgi:
            p99 = fcgi[64]["p99"]
            aimed.append(["html.fcgi p99, ms", 64, "≤ 10", f"{p99:.2f}", met(p99 <= 10)])
        failed = sum(r["errors"] + r["non2xx"] for r in fcgi.values())
        aimed.append(["html.fcgi socket errors and non-2xx", "all", "0", failed, met(failed == 0)])
        lines += [""] + table(["figure", "connections>", "aim>", "measured>", "met"], aimed)
    return lines


def report(rows, wrk_rows, nginx, findings, args):
    lengths = ", ".join(str(n) for n in NAME_LENGTHS)
    lines = [f"Machine: {machine()}.", "",
             "Each figure is reported against its aim; none is judged: a run never fails on one.", ""]
    lines += aims(rows)
    lines += ["", f"Time: the spawn driver running floor, html.cgi and a copy of the floor in turn, "
              f"{args.runs} times a round (and floor and the dynamic build apart, {args.runs // 2} "
              f"times), {count(args.rounds, 'round')} for each of the name lengths {lengths}: per "
              f"length the median of the rounds' median times (and ratios to the floor's run next "
              f"to it), averaged over the lengths; ± is half the range of the lengths' ratios.", ""]
    lines += table(["request", "query bytes>", "html.cgi µs>", "floor µs>", "ratio>",
                    "floor against itself>", "dynamic µs>", "dynamic ratio>"],
                   [[r["name"], r["query_bytes"], f"{r['html_us']:.0f}", f"{r['floor_us']:.0f}",
                     f"{r['html_ratio']:.3f} ± {r['html_ratio_spread']:.1f}%",
                     f"{r['copy_ratio']:.3f} ± {r['copy_ratio_spread']:.1f}%",
                     f"{r['dynamic_us']:.0f}", f"{r['dynamic_ratio']:.2f}"] for r in rows])
    lines += ["", "User-space instructions (callgrind); peak resident memory (VmHWM) and private "
              "memory (RssAnon) of the program's own image as it exits, read by the spawn driver "
              "under ptrace, the largest over the rounds and lengths:", ""]
    lines += table(["request", "html.cgi instructions>", "floor>", "ratio>", "dynamic>",
                    "html.cgi peak KiB>", "floor KiB>", "difference>", "dynamic KiB>",
                    "html.cgi private KiB>", "floor KiB>"],
                   [[r["name"], f"{r['html_instr']:,}", f"{r['floor_instr']:,}",
                     f"{r['html_instr'] / r['floor_instr']:.2f}", f"{r['dynamic_instr']:,}",
                     f"{r['html_rss']:.0f}", f"{r['floor_rss']:.0f}",
                     f"{r['html_rss'] - r['floor_rss']:+.0f}", f"{r['dynamic_rss']:.0f}",
                     f"{r['html_private']:.0f}", f"{r['floor_private']:.0f}"] for r in rows])
    if wrk_rows:
        lines += ["", f"Under lighttpd (wrk, {args.wrk_seconds} s per run, "
                  f"{count(args.wrk_rounds, 'round')} of html.cgi and floor back to back, in turned "
                  f"order, each served by a lighttpd of its own: medians, and the median of the "
                  f"rounds' ratios):", ""]
        lines += table(["request", "connections>", "html.cgi req/s>", "floor req/s>", "ratio>",
                        "html.cgi p50 / p99 ms>", "floor p50 / p99 ms>", "non-2xx>", "socket errors>"],
                       [[r["request"], r["connections"], f"{r['html']['rps']:.0f}",
                         f"{r['floor']['rps']:.0f}", f"{r['ratio']:.3f}",
                         f"{r['html']['p50']:.2f} / {r['html']['p99']:.2f}",
                         f"{r['floor']['p50']:.2f} / {r['floor']['p99']:.2f}",
                         r["html"]["non2xx"] + r["floor"]["non2xx"],
                         r["html"]["errors"] + r["floor"]["errors"]] for r in wrk_rows])
    if nginx:
        lines += nginx_report(nginx, args)
    lines += ["", "Servers' logs: " + ("nothing but their start and stop notices." if not findings else
                                       f"{count(len(findings), 'line')} more:")]
    lines += [f"- `{line}`" for line in findings[:20]]
    return "\n".join(lines) + "\n"


def gnuplot(out, title, settings):
    """Draws a PNG of 800 by 480 to out with gnuplot: the title, then the
    settings and plot command given."""
    script = f"""
set terminal pngcairo size 800,480 font ",10"
set output "{out}"
set termoption noenhanced
set title "{title}"
{settings}
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def plot(rows, out, work):
    """Time per request against the size of the query, html.cgi and its floor,
    one colour per shape of query."""
    data = work / "plot.dat"
    with data.open("w") as f:
        for shape in SHAPES:
            for r in rows:
                if r["shape"] == shape:
                    f.write(f"{r['kib']} {r['html_us']:.1f} {r['floor_us']:.1f}\n")
            f.write("\n\n")
    curves = []
    for index, shape in enumerate(SHAPES):
        curves.append(f'"{data}" index {index} using 1:2 with linespoints linecolor {index + 1} '
                      f'pointtype 7 title "html.cgi, {shape}"')
        curves.append(f'"{data}" index {index} using 1:3 with linespoints linecolor {index + 1} '
                      f'dashtype 2 pointtype 6 title "floor, {shape}"')
    gnuplot(out, "Time per request against the size of the query string (spawns run in turn)", f"""
set xlabel "QUERY_STRING, KiB"
set ylabel "microseconds per request"
set key top left
set grid
set yrange [0:*]
plot {", ".join(curves)}""")


def plot_backends(nginx_rows, out, work):
    """Requests per second under nginx, one group of bars per number of
    connections, one bar per backend, on a log scale: the backends differ by
    two orders of magnitude."""
    backends = list(dict.fromkeys(r["backend"] for r in nginx_rows))
    connections = sorted({r["connections"] for r in nginx_rows})
    data = work / "backends.dat"
    with data.open("w") as f:
        f.write("connections " + " ".join(f'"{b}"' for b in backends) + "\n")
        for c in connections:
            rps = {r["backend"]: r["rps"] for r in nginx_rows if r["connections"] == c}
            f.write(f"{c} " + " ".join(f"{rps.get(b, 0):.0f}" for b in backends) + "\n")
    columns = ", ".join(f'"{data}" using {i + 2}:xtic(1) title columnheader({i + 2})'
                        for i in range(len(backends)))
    gnuplot(out, "The item page under nginx: requests per second by backend", f"""
set xlabel "connections"
set ylabel "requests per second"
set logscale y
set yrange [100:*]
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set key top left
set grid ytics
plot {columns}""")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--static", required=True, help="html.cgi linked statically")
    parser.add_argument("--dynamic", required=True, help="html.cgi linked dynamically")
    parser.add_argument("--spawn", required=True, help="the spawn driver")
    parser.add_argument("--work", required=True, help="a folder for floors and scratch files")
    parser.add_argument("--smoke", action="store_true", help="few rounds, short wrk runs")
    parser.add_argument("--docs", help="write the table into DOCS/performance.md and the plot there")
    parser.add_argument("--fcgi", help="html.fcgi, for its row under nginx")
    args = parser.parse_args()
    args.rounds, args.runs = (1, 20) if args.smoke else (2, 250)
    args.wrk_seconds, args.wrk_rounds = (1, 1) if args.smoke else (1, 11)
    args.lighttpd_connections = (8,) if args.smoke else (1, 8, 64)
    args.nginx_seconds, args.nginx_rounds, args.warmup = (1, 1, False) if args.smoke else (3, 3, True)
    args.nginx_connections = (8, 64) if args.smoke else (1, 8, 64)

    work = Path(args.work)
    shutil.rmtree(work / "programs", ignore_errors=True)
    work.mkdir(parents=True, exist_ok=True)
    args.spawn = fresh_copy(args.spawn, work / "spawn-driver")
    todo = []
    floors = {}
    for number, request in enumerate(requests(args.smoke)):
        name, query = request[:2]
        response = subprocess.run([args.static], env=run_env(query), capture_output=True).stdout
        built = work / f"floor-{number:02}"
        make_floor(response, built, work)
        assert subprocess.run([str(built)], capture_output=True).stdout == response
        # Every program measured is a file copied the same way, so that the
        # page cache holds them alike: how much of a binary a start maps
        # depends on it.
        copies = named_copies({"floor": built, "html": args.static, "copy": built,
                               "dynamic": args.dynamic}, work / "programs" / f"{number:02}")
        if name in ("empty query", "item, six fields"):
            floors[name] = (built, query)
        todo.append((request, copies))
    # Instruction counts do not depend on what else runs: count them all at once.
    print("counting instructions", file=sys.stderr)
    with concurrent.futures.ThreadPoolExecutor(max(1, (os.cpu_count() or 2) // 2)) as pool:
        counted = {(number, key): pool.submit(instructions, copies[NAME_LENGTHS[0]][KEYS.index(key)],
                                              run_env(request[1]))
                   for number, (request, copies) in enumerate(todo) for key in ("floor", "html", "dynamic")}
    rows = []
    for number, (request, copies) in enumerate(todo):
        print(f"measuring {request[0]}", file=sys.stderr)
        row = measure_request(request, copies, args)
        for key in ("floor", "html", "dynamic"):
            row[f"{key}_instr"] = counted[number, key].result()
        rows.append(row)
    wrk_rows, findings = throughput(args.static, floors, args)
    response = subprocess.run([args.static], env=run_env(ITEM_QUERY), capture_output=True).stdout
    nginx = side_by_side(args.static, args.fcgi, response, args)
    findings += nginx[2]
    text = report(rows, wrk_rows, nginx, findings, args)
    print(text)
    (work / "last-run.md").write_text(text)
    (work / "last-run.json").write_text(json.dumps({"requests": rows, "lighttpd": wrk_rows, "nginx": nginx[0],
                                                      "findings": findings}, indent=1))
    if args.docs:
        docs = Path(args.docs)
        plot(rows, docs / "time-per-request.png", work)
        if nginx[0]:
            plot_backends(nginx[0], docs / "requests-per-second.png", work)
        page = docs / "performance.md"
        begin, end = "<!-- last run: begin -->", "<!-- last run: end -->"
        old = page.read_text()
        page.write_text(old[:old.index(begin) + len(begin)] + "\n" + text + old[old.index(end):])


if __name__ == "__main__":
    main()
