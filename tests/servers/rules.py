#!/usr/bin/env python3
"""What html.cgi's site answers, as one table of requests and the status,
headers and body each must get (for the program's pages, its content type
and the body of its expected response), run against the server that
tests/servers/with-server started (HTML_CGI_URL, HTML_CGI_STATE).

Before the first request it plants files, folders and programs beside html.cgi
and in the server's folder; a planted program that ran would leave a mark, a
planted file that was read would show its text in a response. With the cgi
backend, html.cgi itself is replaced by a wrapper that notes each run and then
runs the program, so that the runs can be counted: only the requests that
expect 200 may start it.

With --system, the server is Debian's own, with its stock configuration and
the package's snippet enabled (tests/system-test), and the program is the
installed one in HTML_CGI_PROGRAM_DIR: only the requests for the program's
URL are asked, every spelling of it, PATH_INFO and the files planted beside
it; the rest of the server, / and the Server header are the administrator's.

With HTML_CGI_STATUS=on (deploy/run-server's, fastcgi alone), html.fcgi's
status and ping paths are served too, for loopback alone: STATUS_CASES asks
for them from loopback and from another host, a network namespace that
tests/servers/in-namespaces made (HTML_CGI_FOREIGN_NETNS), whose address the
servers' access logs must show; the rest of the table holds as it is.
Without it, those paths get 404 as any other.

html-fcgi is html.fcgi answering HTTP itself (BACKEND http), held to the
same table: it differs from the servers only where RFC 9112 lets a server
refuse what it cannot read as the grammar, which html.fcgi does.

Usage: rules.py [--system] lighttpd|apache|nginx|html-fcgi BACKEND EXPECTED_DIR
"""
import ctypes
import json
import os
import pathlib
import re
import shutil
import socket
import stat
import sys
import threading
import time
import urllib.parse

arguments = sys.argv[1:]
system = arguments[0] == "--system"
if system:
    arguments.pop(0)
server, backend, expected_dir = arguments[0], arguments[1], pathlib.Path(arguments[2])
url = urllib.parse.urlsplit(os.environ["HTML_CGI_URL"])
state = pathlib.Path(os.environ["HTML_CGI_STATE"])
program_dir = pathlib.Path(os.environ["HTML_CGI_PROGRAM_DIR"]) if system else state / "cgi-bin"
host, port = url.hostname, url.port
authority = f"{host}:{port}"

CSP = "default-src 'none'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'"
ADDED_HEADERS = {
    "x-content-type-options": "nosniff",
    "referrer-policy": "no-referrer",
    "content-security-policy": CSP,
}
SECRET = b"PLANTED-SECRET"
PROGRAM_TITLE = b"Velmarox"

# Statuses a server gives on its own, before any rule of the site: to a method
# lighttpd does not know; to a %00 in the path, a path that climbs above the
# root, or the target "*", which nginx refuses; to a "#", which Apache refuses
# and lighttpd takes as the start of a fragment to drop; to a control
# character, which nginx and Apache refuse.
UNKNOWN_METHOD = {"lighttpd": 501, "*": 405}
NUL_IN_PATH = {"nginx": 400, "*": 404}
HASH_IN_PATH = {"lighttpd": 200, "apache": 400, "html-fcgi": 400, "*": 404}
ABOVE_ROOT = {"nginx": 400, "*": 404}
CONTROL_IN_TARGET = {"lighttpd": 404, "*": 400}
ASTERISK = {"nginx": 400, "*": 405}
# Debian's stock lighttpd.conf parses strictly (server.http-parseopts), and
# html.fcgi always: a byte that is not ASCII, a control character or a %00
# in the target gets its 400 before any rule (html.fcgi passes a %00 over:
# it decodes no path), and url.access-deny refuses a path ending in "~".
RAW_BYTE = {"system lighttpd": 400, "html-fcgi": 400, "*": 404}
RAW_BYTE_IN_QUERY = {"system lighttpd": 400, "html-fcgi": 400, "*": 200}
NUL_IN_PATH["system lighttpd"] = 400
CONTROL_IN_TARGET["system lighttpd"] = 400
TILDE = {"system lighttpd": 403, "*": 404}
# Debian's Apache (TraceEnable Off) and nginx refuse TRACE themselves, before
# any location, with a 405 of their own.
TRACE = {"system apache": "own", "system nginx": "own", "*": 405}

# (method, target, extra headers, body, expected status, expected body):
# the status is a number or a table by server ("*" for the others); the body,
# for a 200, is the file of the program's response in EXPECTED_DIR.
EVIL = {"Host": "evil.example"}
CASES = [
    # The program, with and without a query string, whatever the Host header.
    ("GET", "/cgi-bin/html.cgi", {}, b"", 200, "empty.txt"),
    ("GET", "/cgi-bin/html.cgi?", {}, b"", 200, "empty.txt"),
    ("GET", "/cgi-bin/html.cgi?command=AddItem&Type=CD", {}, b"", 200, "add-item-type-cd.txt"),
    ("HEAD", "/cgi-bin/html.cgi?command=Quit", {}, b"", 200, None),
    ("GET", "/cgi-bin/html.cgi?command=Quit", EVIL, b"", 200, "quit.txt"),
    ("GET", f"http://{authority}/cgi-bin/html.cgi?command=Quit", {}, b"", 200, "quit.txt"),
    ("GET", "/cgi-bin/html.cgi#x", {}, b"", HASH_IN_PATH, "empty.txt"),
    ("GET", "/cgi-bin/html.cgi?command=AddItem&Title=\xff\xfe&Type=Zo\xc3\xab", {}, b"", RAW_BYTE_IN_QUERY,
     None),
    # The typical requests, a whole form's fields and markup in the values
    # sent as they are, the forms' submissions, and a submission's buttons
    # alone, which is no command.
    *[("GET", "/cgi-bin/html.cgi?" + query, {}, b"", 200, body_file) for query, body_file in [
        ("command=AddStudent&studentName=Ann+Lee&studentNumber=555-0100&studentEmail=ann%40example.org"
         "&studentStreet1=1+Main+St&studentStreet2=Apt%202&studentCity=Springfield&studentState=IL"
         "&studentZipCode=62701&studentOther=none", "add-student-all.txt"),
        ("command=AddItem&Title=<script>alert(1)</script>&Type=\"CD\"&Artist=<img/src=x/onerror=alert(1)>"
         "&Owner='single'&Price=1<2>0&Availability=a+b%3Cc", "add-item-escaping.txt"),
        ("command=Submit&name=SubmitStudent", "submitting-student.txt"),
        ("name=SubmitItem&command=Submit", "submitting-item.txt"),
        ("Title=a&Type=b&Artist=c&Owner=d&Price=e&Availability=f&submitItem=Submit+Item", "empty.txt"),
    ]],
    # / redirects there, relative, without its query string.
    ("GET", "/", {}, b"", 302, None),
    ("HEAD", "/", {}, b"", 302, None),
    ("GET", "/?command=Quit", {}, b"", 302, None),
    ("GET", "/", EVIL, b"", 302, None),
    ("GET", "/", {"Host": "evil.example:666"}, b"", 302, None),
    ("GET", "http://evil.example/", EVIL, b"", 302, None),
    ("GET", "/?/../", {}, b"", 302, None),
    # Other spellings of / and of the program's path.
    *[("GET", target, {}, b"", 404, None) for target in [
        "//", "/.", "/./", "/%2e", "/%2F",
        "/cgi-bin/./html.cgi", "/cgi-bin//html.cgi", "//cgi-bin/html.cgi",
        "/cgi-bin/../cgi-bin/html.cgi", "/x/../cgi-bin/html.cgi", "/cgi-bin/html.cgi/.",
        "/cgi-bin/html%2ecgi", "/cgi-bin/html.cg%69", "/%63gi-bin/html.cgi", "/cgi-bin%2fhtml.cgi",
        "/cgi-bin/%2e/html.cgi", "/cgi-bin/%2e%2e/cgi-bin/html.cgi", "/CGI-BIN/HTML.CGI",
        "/cgi-bin/HTML.cgi", "/cgi-bin/html.cgi.", "/cgi-bin/html.cgi%20", "/cgi-bin/html.cgi;x",
        "/cgi-bin\\html.cgi", "/cgi-bin/html.cgi\\", "/cgi-bin/html.cgi%5c", "/cgi-bin/html.cgi%2f",
        "/cgi-bin/%c0%ae%c0%ae/cgi-bin/html.cgi", "/cgi-bin/html%c0%aecgi",
    ]],
    # PATH_INFO.
    *[("GET", target, {}, b"", 404, None) for target in [
        "/cgi-bin/html.cgi/", "/cgi-bin/html.cgi/x", "/cgi-bin/html.cgi/x/y?command=Quit",
        "/cgi-bin/html.cgi/html.cgi", "/cgi-bin/html.cgi/../other.cgi",
    ]],
    # Whatever else lies in or beside the program's folder.
    *[("GET", target, {}, b"", 404, None) for target in [
        "/cgi-bin/html.cgi.bak", "/cgi-bin/html.cgi.dpkg-old",
        "/cgi-bin/html.cgi.d", "/cgi-bin/html.cgi.d/", "/cgi-bin/html.cgi.d/run.cgi",
        "/cgi-bin/html.cgi.d/index.html", "/cgi-bin/other.cgi", "/cgi-bin/other.cgi?command=Quit",
        "/cgi-bin/other.txt", "/cgi-bin/.htaccess", "/cgi-bin/", "/cgi-bin", "/cgi-bin/real-html.cgi",
        "/index.html", "/secret.txt", "/error.log", "/access.log", "/no-files/index.html",
        "/cgi-bin/html.cgi.bak?command=Quit", "/cgi-bin/html.cgi.d/run.cgi/x",
    ]],
    ("GET", "/cgi-bin/html.cgi~", {}, b"", TILDE, None),
    # Traversal in every encoding, and what a browser or a scanner asks for.
    *[("GET", target, {}, b"", 404, None) for target in [
        "/cgi-bin/%2e%2e%2fother.cgi", "/cgi-bin/..%5cother.cgi",
        "/cgi-bin/..\\other.cgi", "/%c0%ae%c0%ae/%c0%ae%c0%ae/etc/passwd",
        "/%25%32%65%25%32%65/etc/passwd",
        "/favicon.ico", "/robots.txt", "/cgi-bin/test-cgi", "/server-status", "/.git/config",
    ]],
    # html.fcgi's status and ping, unless the status is on (STATUS_CASES).
    *[("GET", target, {}, b"", 404, None) for target in [
        "/html-fcgi-status", "/html-fcgi-ping", "/html-fcgi-status?json",
    ]],
    *[("GET", target, {}, b"", ABOVE_ROOT, None) for target in [
        "/../../../../etc/passwd", "/cgi-bin/../../../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd",
        "/..%2f..%2f..%2fetc%2fpasswd", "/cgi-bin/html.cgi/../../../etc/passwd",
    ]],
    # Bytes no client should send raw: not UTF-8, or a control character.
    *[("GET", target, {}, b"", RAW_BYTE, None) for target in [
        "/cgi-bin/html.cgi\xff", "/cgi-bin/html.cgi\xc0\xae", "/\xc0\xae\xc0\xae/etc/passwd",
        "/cgi-bin/html.cgi.bak\xff?command=Quit",
    ]],
    ("GET", "/cgi-bin/html.cgi\t?x", {}, b"", CONTROL_IN_TARGET, None),
    *[("GET", target, {}, b"", NUL_IN_PATH, None) for target in [
        "/cgi-bin/html.cgi%00", "/cgi-bin/html.cgi%00.bak", "/cgi-bin/other.cgi%00html.cgi",
    ]],
    # Every method but GET and HEAD, on the program and elsewhere, with bodies
    # of every size, and without starting anything.
    *[(method, "/cgi-bin/html.cgi", {}, b"", 405, None) for method in [
        "PUT", "DELETE", "PATCH", "OPTIONS", "PROPFIND", "MKCOL", "LOCK",
    ]],
    ("TRACE", "/cgi-bin/html.cgi", {}, b"", TRACE, None),
    ("OPTIONS", "*", {}, b"", ASTERISK, None),
    ("FOO", "/cgi-bin/html.cgi", {}, b"", UNKNOWN_METHOD, None),
    *[("POST", target, {"Content-Type": "application/x-www-form-urlencoded"}, body, 405, None)
      for target in ["/cgi-bin/html.cgi", "/cgi-bin/html.cgi?command=AddItem", "/", "/favicon.ico",
                     "/cgi-bin/other.cgi"]
      for body in [b"", b"a=b", b"x" * 70_000, b"x" * 200_000]],
    ("PUT", "/cgi-bin/html.cgi", {}, b"x" * 200_000, 405, None),
    # A GET or HEAD with a body, which the program would leave unread: 400 on
    # every path, as lighttpd answers it itself; an empty one is no body.
    *[(method, target, {}, body, 400, None)
      for method in ["GET", "HEAD"]
      for target in ["/cgi-bin/html.cgi?command=Quit", "/", "/favicon.ico"]
      for body in [b"abc", b"x" * 70_000, b"x" * 200_000]],
    ("GET", "/cgi-bin/html.cgi?command=Quit", {"Content-Length": "0"}, b"", 200, "quit.txt"),
    # The program's answer is whole, whatever part a client asks for.
    ("GET", "/cgi-bin/html.cgi?command=Quit", {"Range": "bytes=0-9"}, b"", 200, "quit.txt"),
]


def expected_body(name):
    data = (expected_dir / name).read_bytes()
    return data[data.index(b"\n\n") + 2:]


def menu_links():
    """Each link of the menu, resolved against the program's URL as a browser
    does, gets its own page. The links are read from the menu page that the
    first case checks the program's answer against."""
    pages = ["print-all-students", "print-all-items", "print-one-student", "add-item", "add-student",
             "delete-student", "sort-students", "sort-items", "quit"]
    links = re.findall(rb'href="([^"]*)"', expected_body("empty.txt"))
    if len(links) != len(pages):
        sys.exit(f"FAIL: the menu has {len(links)} links, not {len(pages)}")
    return [("GET", urllib.parse.urljoin("/cgi-bin/html.cgi", link.decode()), {}, b"", 200, f"{page}.txt")
            for link, page in zip(links, pages)]


CASES += menu_links()


def expected_status(case):
    """The status a case expects here: a number, or "own" for a server's own
    405, which its rules never see and which carries none of their headers."""
    status = case[4]
    if isinstance(status, int):
        return status
    own = status.get(f"system {server}") if system else None
    return own or status.get(server, status["*"])


def program_url(case):
    """True when the server would take the target for the program's URL, or
    a path below or beside it: once decoded, with its slashes and dot
    segments merged, as the servers do before they look for a location."""
    target = case[1].encode("latin-1")
    target = urllib.parse.urlsplit(target).path if b"://" in target else target.split(b"?")[0]
    segments = []
    for segment in urllib.parse.unquote_to_bytes(target).split(b"/"):
        if segment == b"..":
            segments = segments[:-1]
        elif segment not in (b"", b"."):
            segments.append(segment)
    return b"/".join([b""] + segments).startswith(b"/cgi-bin/html.cgi")


if system:
    CASES = [case for case in CASES if program_url(case)]


status_on = os.environ.get("HTML_CGI_STATUS") == "on"
STATUS_PATHS = ("/html-fcgi-status", "/html-fcgi-ping")
if status_on:
    CASES = [case for case in CASES if case[1].split("?")[0] not in STATUS_PATHS]

# From another host, nginx and Apache refuse the status and ping with 403;
# lighttpd has no handler for them there, and no file: 404; nor has
# html.fcgi a route to them for a peer that HTML_FCGI_STATUS_FROM leaves out.
REFUSED = {"lighttpd": 404, "html-fcgi": 404, "*": 403}


def is_text(body):
    return b"accepted connections: " in body and b"requests answered: " in body


def is_openmetrics(body):
    return body.endswith(b"# EOF\n") and b"_accepted" in body


def is_json(body):
    try:
        return isinstance(json.loads(body), dict)
    except ValueError:
        return False


# (from, method, target, expected status, content type, what the body must
# pass): from loopback, or from the other host; the body's check for a 200
# alone. A refused answer, or one for another spelling, must hold nothing of
# the status or the ping.
STATUS_CASES = [
    ("loopback", "GET", "/html-fcgi-status", 200, "text/plain; charset=utf-8", is_text),
    ("loopback", "GET", "/html-fcgi-status?openmetrics", 200,
     "application/openmetrics-text; version=1.0.0; charset=utf-8", is_openmetrics),
    ("loopback", "GET", "/html-fcgi-status?json", 200, "application/json", is_json),
    ("loopback", "HEAD", "/html-fcgi-status", 200, "text/plain; charset=utf-8", None),
    ("loopback", "GET", "/html-fcgi-ping", 200, "text/plain", lambda body: body == b"pong\n"),
    ("loopback", "GET", "/html-fcgi-ping?x", 200, "text/plain", lambda body: body == b"pong\n"),
    ("loopback", "POST", "/html-fcgi-status", 405, None, None),
    *[("loopback", "GET", target, 404, None, None) for target in [
        "/html-fcgi-%73tatus", "/html-fcgi-status/", "/html-fcgi-status/x", "//html-fcgi-status",
        "/html-fcgi-statusx", "/x/../html-fcgi-ping", "/html-fcgi-ping%2f",
    ]],
    *[("foreign", method, target, REFUSED, None, None)
      for method in ["GET", "HEAD"]
      for target in ["/html-fcgi-status", "/html-fcgi-status?openmetrics", "/html-fcgi-status?json",
                     "/html-fcgi-ping"]],
    ("foreign", "GET", "/html-fcgi-%73tatus", 404, None, None),
    # The other host reaches the site: a refusal is the rule's, not a
    # route's.
    ("foreign", "GET", "/cgi-bin/html.cgi?command=Quit", 200, "text/html", None),
]


FOREIGN_CLIENT = "192.0.2.1"  # tests/servers/in-namespaces's


def foreign_socket(port):
    """A connection to the server from the other host: made on a thread that
    enters its network namespace (setns(2) moves the calling thread alone),
    and used anywhere after."""
    made = {}

    def connect():
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            with open(os.environ["HTML_CGI_FOREIGN_NETNS"]) as namespace:
                if libc.setns(namespace.fileno(), 0x40000000) != 0:  # CLONE_NEWNET
                    raise OSError(ctypes.get_errno(), "setns into the other host's namespace")
            made["socket"] = socket.create_connection((os.environ["HTML_CGI_FOREIGN_ADDRESS"], port),
                                                      timeout=20)
            # The server sees this end's address: the other host's, outside
            # 127.0.0.0/8.
            if made["socket"].getsockname()[0] != FOREIGN_CLIENT:
                raise OSError(f"the other host's end is {made['socket'].getsockname()}")
        except OSError as error:
            made["error"] = error

    thread = threading.Thread(target=connect)
    thread.start()
    thread.join()
    if "error" in made:
        raise made["error"]
    return made["socket"]


class Response:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def values(self, name):
        return [v for n, v in self.headers if n == name]


class Connection:
    """One connection that sends requests exactly as given."""

    def __init__(self, sock=None):
        self.sock = sock or socket.create_connection((host, port), timeout=20)
        self.buffer = b""

    def close(self):
        self.sock.close()

    def send(self, method, target, headers, body, close=True):
        fields = {"Host": authority, **headers}
        if body or method in ("POST", "PUT", "PATCH"):
            fields["Content-Length"] = str(len(body))
        if close:
            fields["Connection"] = "close"
        head = f"{method} {target} HTTP/1.1\r\n" + "".join(f"{n}: {v}\r\n" for n, v in fields.items())
        # Raw bytes: a target may hold bytes that no encoding would produce.
        self.sock.sendall(head.encode("latin-1") + b"\r\n" + body)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("the connection closed early")
        self.buffer += chunk

    def _line(self):
        while b"\r\n" not in self.buffer:
            self._fill()
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line

    def _exactly(self, n):
        while len(self.buffer) < n:
            self._fill()
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def receive(self, method):
        status_line = self._line()
        status = int(status_line.split()[1])
        headers = []
        while line := self._line():
            name, _, value = line.decode("latin-1").partition(":")
            headers.append((name.strip().lower(), value.strip()))
        response = Response(status, headers, b"")
        if method == "HEAD" or status in (204, 304) or 100 <= status < 200:
            return response
        if "chunked" in ",".join(response.values("transfer-encoding")):
            while size := int(self._line().split(b";")[0], 16):
                response.body += self._exactly(size)
                self._line()
            while self._line():
                pass
        elif length := response.values("content-length"):
            response.body = self._exactly(int(length[0]))
        else:
            try:
                while True:
                    self._fill()
            except EOFError:
                pass
            response.body, self.buffer = self.buffer, b""
        return response


def request(method, target, headers=None, body=b"", sock=None):
    connection = Connection(sock)
    try:
        connection.send(method, target, headers or {}, body)
        return connection.receive(method)
    finally:
        connection.close()


# Planted programs leave a mark in this folder when they run.
marks = state / "ran"


real = state / "real-html.cgi"
PLANTED = ["html.cgi.bak", "html.cgi~", "html.cgi.dpkg-old", "html.cgi.d", "other.cgi", "other.txt", ".htaccess"]


def plant():
    marks.mkdir()
    marks.chmod(0o777)
    planted = "#!/bin/sh\ntouch \"{marks}/$(basename \"$0\")\"\nprintf 'Content-Type: text/plain\\n\\n{secret}\\n'\n"
    script = planted.format(marks=marks, secret=SECRET.decode())

    def program(path):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(script)
        path.chmod(0o755)

    def text(path):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(SECRET + b"\n")

    for name in [*PLANTED[:3], "html.cgi.d/run.cgi", "other.cgi"]:
        program(program_dir / name)
    texts = [program_dir / "other.txt", program_dir / ".htaccess", program_dir / "html.cgi.d/index.html"]
    if not system:
        texts += [state / "index.html", state / "secret.txt", state / "no-files/index.html"]
    for path in texts:
        text(path)
    if backend == "cgi":
        # Notes every run, then runs the program as it is, under the name the
        # server ran, by which with-server looks for one left running.
        shutil.move(program_dir / "html.cgi", real)
        wrapper = program_dir / "html.cgi"
        wrapper.write_text(f"#!/bin/bash\necho \"$REQUEST_METHOD\" >>\"{marks}/html.cgi.runs\"\n"
                           f"exec -a \"$0\" \"{real}\"\n")
        wrapper.chmod(0o755)


failures = []


def check(case, response):
    method, target, _, body, _, body_file = case
    label = f"{method} {target!r}" + (f" with a {len(body)}-byte body" if body else "")
    status = expected_status(case)
    own = status == "own"
    if own:
        status = 405
    problems = []
    if response.status != status:
        problems.append(f"HTTP {response.status}, not {status}")
    for value in [] if system else response.values("server"):
        if any(c.isdigit() for c in value) or "/" in value:
            problems.append(f"Server: {value} names a version")
    # Under a system server, a 404 for a path beside the program's is the
    # administrator's answer, which keeps its own headers.
    if not own and response.status in ((200, 405) if system else (200, 302, 404, 405)):
        for name, value in ADDED_HEADERS.items():
            if response.values(name) != [value]:
                problems.append(f"{name}: {response.values(name)}, not [{value!r}]")
    if not own and response.status == 405 and response.values("allow") != ["GET, HEAD"]:
        problems.append(f"Allow: {response.values('allow')}")
    if response.status == 302 and response.values("location") != ["/cgi-bin/html.cgi"]:
        problems.append(f"Location: {response.values('location')}")
    if response.status == 200 and status == 200:
        if [v.lower() for v in response.values("content-type")] != ["text/html"]:
            problems.append(f"Content-Type: {response.values('content-type')}, not ['text/html']")
        if body_file and response.body != expected_body(body_file):
            problems.append(f"the body differs from {body_file}")
    if response.status != 200 and PROGRAM_TITLE in response.body:
        problems.append("the program's page came back")
    if SECRET in response.body:
        problems.append("a planted file's text came back")
    if problems:
        failures.append(f"{label}: " + "; ".join(problems))


plant()
started = time.monotonic()
for case in CASES:
    method, target, headers, body = case[:4]
    try:
        check(case, request(method, target, headers, body))
    except (OSError, EOFError, ValueError, IndexError) as error:
        failures.append(f"{method} {target!r}: {error!r}")
runs_expected = sum(expected_status(case) == 200 for case in CASES)

# A body the site refuses is read and dropped, and the connection goes on, or
# the server says it closes the connection and does.
post = ("POST", "/cgi-bin/html.cgi", {}, b"x" * 70_000, 405, None)
get = ("GET", "/cgi-bin/html.cgi?command=Quit", {}, b"", 200, "quit.txt")
connection = Connection()
try:
    connection.send(*post[:4], close=False)
    refused = connection.receive("POST")
    check(post, refused)
    if "close" not in ",".join(refused.values("connection")).lower():
        connection.send(*get[:4])
        check(get, connection.receive("GET"))
        runs_expected += 1
except (OSError, EOFError, ValueError) as error:
    failures.append(f"a GET after a refused POST on one connection: {error!r}")
finally:
    connection.close()

# Refused bodies, again and again: every response complete.
repeats = 0
for _ in range(20):
    for size in (3, 70_000, 200_000):
        case = ("POST", "/cgi-bin/html.cgi", {}, b"x" * size, 405, None)
        try:
            check(case, request(*case[:4]))
        except (OSError, EOFError, ValueError) as error:
            failures.append(f"POST of {size} bytes, repeated: {error!r}")
        repeats += 1

def check_status(case, response):
    source, method, target, status, content_type, passes = case
    if isinstance(status, dict):
        status = status.get(server, status["*"])
    problems = []
    if response.status != status:
        problems.append(f"HTTP {response.status}, not {status}")
    for name, value in ADDED_HEADERS.items():
        if response.values(name) != [value]:
            problems.append(f"{name}: {response.values(name)}, not [{value!r}]")
    if response.status == 405 and response.values("allow") != ["GET, HEAD"]:
        problems.append(f"Allow: {response.values('allow')}")
    if content_type and response.values("content-type") != [content_type]:
        problems.append(f"Content-Type: {response.values('content-type')}, not [{content_type!r}]")
    if response.status == 200 and passes and not passes(response.body):
        problems.append(f"the body is not the answer asked for: {response.body[:80]!r}")
    if status != 200 and (is_text(response.body) or b"pong" in response.body):
        problems.append("the status or the ping came back")
    if problems:
        failures.append(f"from {source}, {method} {target!r}: " + "; ".join(problems))


foreign_requests = 0
if status_on:
    if "HTML_CGI_FOREIGN_NETNS" not in os.environ:
        sys.exit("FAIL: with the status on, the rules need another host: run under tests/servers/in-namespaces")
    for case in STATUS_CASES:
        source, method, target = case[:3]
        try:
            sock = foreign_socket(port) if source == "foreign" else None
            foreign_requests += source == "foreign"
            check_status(case, request(method, target, sock=sock))
        except (OSError, EOFError, ValueError, IndexError) as error:
            failures.append(f"from {source}, {method} {target!r}: {error!r}")
    # The servers saw the other host's own address, which no rule for
    # loopback takes: each line of their access logs begins with the client's.
    # lighttpd holds its lines until it stops.
    # A server writes a request's line once it has sent the answer, so the
    # last may come a moment after the client has read it.
    if server != "lighttpd":
        for _ in range(50):
            access = (state / "access.log").read_text(errors="replace").splitlines()
            seen = sum(line.startswith(FOREIGN_CLIENT + " ") for line in access)
            if seen >= foreign_requests:
                break
            time.sleep(0.05)
        if seen != foreign_requests:
            failures.append(f"the access log has {seen} lines from {FOREIGN_CLIENT}, not {foreign_requests}")

# The installed program's folder as the package left it, for its removal.
if system:
    for name in PLANTED:
        path = program_dir / name
        shutil.rmtree(path) if path.is_dir() else path.unlink()
    if backend == "cgi":
        shutil.move(real, program_dir / "html.cgi")

ran = sorted(p.name for p in marks.iterdir() if p.name != "html.cgi.runs")
if ran:
    failures.append(f"planted programs ran: {ran}")
if backend == "cgi":
    runs_file = marks / "html.cgi.runs"
    runs = runs_file.read_text().split() if runs_file.exists() else []
    if len(runs) != runs_expected or set(runs) - {"GET", "HEAD"}:
        failures.append(f"html.cgi ran {len(runs)} times ({sorted(set(runs))}), not {runs_expected}")

for failure in failures:
    print("FAIL:", failure)
total = len(CASES) + 2 + repeats + (len(STATUS_CASES) if status_on else 0)
if failures:
    print(f"{server} ({backend}): {len(failures)} of {total} requests failed")
    sys.exit(1)
print(f"{server} ({backend}): {total} requests answered as the table says "
      f"in {time.monotonic() - started:.1f} s")
