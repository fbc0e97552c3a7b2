"""html.fcgi and the floor asked straight on their sockets, without nginx: a
FastCGI request as nginx sends it for the item page, idle kept connections
beside fresh requests, and requests one at a time (bench/fcgi-paced.c) for
the CPU time of each."""

import os
import resource
import socket
import struct
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

from load import resident_kib
from nginx import ITEM_QUERY, cpu_seconds


@dataclass
class Paced:
    """One backend's CPU time for requests asked one at a time."""
    backend: str
    requests: int = 0
    cpu_us: float = 0.0
    user_us: float = 0.0
    system_us: float = 0.0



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
