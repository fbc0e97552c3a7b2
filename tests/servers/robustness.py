#!/usr/bin/env python3
"""Load and client faults against html.cgi served at HTML_CGI_URL, with the
server's folder in HTML_CGI_STATE (tests/servers/with-server sets both)."""

import argparse
import http.client
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))
from load import wrk_command, wrk_figures  # noqa: E402  (bench/load.py, which reads wrk's report)

URL = urllib.parse.urlsplit(os.environ["HTML_CGI_URL"])
STATE = Path(os.environ["HTML_CGI_STATE"])

# The requests of the mix, each with its expected response under tests/expected.
CASES = [
    ("", "empty.txt"),
    ("command=AddItem&Type=CD", "add-item-type-cd.txt"),
    ("command=AddStudent&studentName=Ann+Lee&studentNumber=555-0100&studentEmail=ann%40example.org"
     "&studentStreet1=1+Main+St&studentStreet2=Apt%202&studentCity=Springfield&studentState=IL"
     "&studentZipCode=62701&studentOther=none", "add-student-all.txt"),
    ("Title=a&Type=b&Artist=c&Owner=d&Price=e&Availability=f&submitItem=Submit+Item", "empty.txt"),
]

def target(query):
    return URL.path + ("?" + query if query else "")


def expected_bodies(expected_dir):
    bodies = {}
    for query, name in CASES:
        response = (Path(expected_dir) / name).read_bytes()
        bodies[query] = response[response.index(b"\n\n") + 2:]
    return bodies


def get(query):
    connection = http.client.HTTPConnection(URL.hostname, URL.port, timeout=30)
    try:
        connection.request("GET", target(query))
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def html_cgi_processes():
    # Anchored: fcgiwrap names the program in its own arguments.
    found = subprocess.run(["pgrep", "-f", "^" + str(STATE / "cgi-bin" / "html.cgi")],
                           capture_output=True, text=True).stdout.split()
    return found


def settle(failures):
    """After the run, while the server runs on: no html.cgi left. The logs are
    with-server's (--check-leftovers) to check, once the server has stopped."""
    deadline = time.monotonic() + 10
    while html_cgi_processes() and time.monotonic() < deadline:
        time.sleep(0.1)
    if html_cgi_processes():
        failures.append(f"html.cgi processes left behind: {html_cgi_processes()}")


def load(args, bodies):
    failures = []
    script = tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False)
    paths = ", ".join('"%s"' % target(q).replace('"', '\\"') for q, _ in CASES)
    script.write(f"""
local paths = {{ {paths} }}
local i = 0
request = function()
  i = i % #paths + 1
  return wrk.format("GET", paths[i])
end
""")
    script.close()
    base = f"{URL.scheme}://{URL.netloc}"
    wrk = subprocess.Popen(wrk_command(base + URL.path, args.connections, args.seconds, "-s", script.name),
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    checked, wrong = [0], []
    lock = threading.Lock()

    def check_loop(offset):
        i = offset
        while wrk.poll() is None:
            query = CASES[i % len(CASES)][0]
            i += 1
            try:
                status, body = get(query)
            except OSError as error:
                with lock:
                    wrong.append(f"{query!r}: {error}")
                continue
            with lock:
                checked[0] += 1
                if status != 200 or body != bodies[query]:
                    wrong.append(f"{query!r}: HTTP {status}, {len(body)} bytes")

    threads = [threading.Thread(target=check_loop, args=(n,)) for n in range(args.checkers)]
    for t in threads:
        t.start()
    out, _ = wrk.communicate()
    for t in threads:
        t.join()
    os.unlink(script.name)

    figures = wrk_figures(out)
    print(f"wrk: {figures.requests} requests in {args.seconds} s at {args.connections} connections "
          f"({figures.rps:.2f}/s); {checked[0]} responses checked byte for byte alongside")
    if figures.errors:
        failures.append(f"wrk: socket errors {figures.socket_errors()}")
    if figures.non2xx:
        failures.append(f"wrk: {figures.non2xx} responses other than 2xx or 3xx")
    if checked[0] < args.min_checked:
        failures.append(f"only {checked[0]} responses checked, fewer than {args.min_checked}")
    failures += [f"wrong response: {w}" for w in wrong[:10]]
    settle(failures)
    return failures


def faults(args, bodies):
    failures = []
    request = "GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n"
    big = "command=AddItem&Title=" + "x" * 6000
    aborted = normal = 0
    for i in range(args.aborts):
        # A client that goes away right after sending, while the program answers.
        query = big if i % 2 else CASES[i % len(CASES)][0]
        with socket.create_connection((URL.hostname, URL.port)) as s:
            s.sendall(request.format(target(query), URL.netloc).encode())
            if i % 3 == 0:
                # A third of them reset the connection instead of closing it.
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        aborted += 1
        if i % 5 == 0:
            query = CASES[(i // 5) % len(CASES)][0]
            status, body = get(query)
            normal += 1
            if status != 200 or body != bodies[query]:
                failures.append(f"normal request {query!r} between aborted ones: HTTP {status}")
    print(f"{aborted} requests abandoned by their client, {normal} normal ones answered in between")
    settle(failures)
    died = [l for l in (STATE / "error.log").read_text(errors="replace").splitlines()
            if "died" in l or "signal" in l]
    if died:
        failures.append(f"the error log says html.cgi died: {died[0]}")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("mode", choices=["load", "faults"])
    parser.add_argument("expected", help="the folder of expected responses")
    parser.add_argument("--seconds", type=int, default=20)
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--checkers", type=int, default=4)
    # Enough to show the checkers ran all along, low enough for a slow or busy machine.
    parser.add_argument("--min-checked", type=int, default=100)
    parser.add_argument("--aborts", type=int, default=500)
    args = parser.parse_args()
    bodies = expected_bodies(args.expected)
    failures = (load if args.mode == "load" else faults)(args, bodies)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
