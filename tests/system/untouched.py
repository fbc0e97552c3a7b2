#!/usr/bin/env python3
"""What a system server answers outside the program's URL: Debian's default
page, other paths, methods, a Range, a query for lighttpd to normalise.
"save" writes the answers (status, every header but Date, the body) to FILE;
"compare" asks again and fails on any difference, so that enabling or
removing the package is seen to change nothing the administrator serves.
/cgi-bin/ itself is left out: Debian's Apache maps it to /usr/lib/cgi-bin as
soon as a CGI module is loaded (serve-cgi-bin.conf), whoever loads it.

Usage: untouched.py save|compare FILE, with the server at HTML_CGI_URL.
"""
import json
import os
import socket
import sys
import urllib.parse

REQUESTS = [
    ("GET", "/", {}, b""),
    ("HEAD", "/", {}, b""),
    ("GET", "/index.html", {}, b""),
    ("GET", "/", {"Range": "bytes=0-9"}, b""),
    ("GET", "/?%41=%7e", {}, b""),
    ("POST", "/", {"Content-Type": "application/x-www-form-urlencoded"}, b"a=b"),
    ("PUT", "/x", {}, b"abc"),
    ("OPTIONS", "/", {}, b""),
    ("TRACE", "/", {}, b""),
    ("GET", "/missing", {}, b""),
    ("GET", "//index.html", {}, b""),
    ("GET", "/x/../index.html", {}, b""),
    ("GET", "/cgi-bin/other.cgi", {}, b""),
    ("GET", "/cgi-bin/html.cgix", {}, b""),
    ("GET", "/icons/", {}, b""),
    ("GET", "/javascript/", {}, b""),
]

url = urllib.parse.urlsplit(os.environ["HTML_CGI_URL"])


def dechunk(data):
    body = b""
    while True:
        size_line, _, data = data.partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            return body
        body, data = body + data[:size], data[size + 2:]


def ask(method, target, headers, body):
    fields = {"Host": url.netloc, "Connection": "close", **headers}
    if body:
        fields["Content-Length"] = str(len(body))
    head = f"{method} {target} HTTP/1.1\r\n" + "".join(f"{n}: {v}\r\n" for n, v in fields.items())
    with socket.create_connection((url.hostname, url.port), timeout=20) as sock:
        sock.sendall(head.encode() + b"\r\n" + body)
        data = b""
        while chunk := sock.recv(65536):
            data += chunk
    head, _, content = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    # Apache lists the methods of Allow in an order of its own each time.
    kept = sorted("Allow: " + ",".join(sorted(line[6:].strip().split(","))) if line.lower().startswith("allow:")
                  else line for line in lines[1:] if not line.lower().startswith("date:"))
    if any(line.lower() == "transfer-encoding: chunked" for line in kept):
        content = dechunk(content)
    return {"status": lines[0], "headers": kept, "body": content.decode("latin-1")}


def answers():
    return {f"{m} {t} {h}": ask(m, t, h, b) for m, t, h, b in REQUESTS}


action, path = sys.argv[1], sys.argv[2]
if action == "save":
    with open(path, "w") as file:
        json.dump(answers(), file)
    sys.exit(0)
with open(path) as file:
    before = json.load(file)
differences = [f"{request}: {before[request]!r} before, {now!r} now"
               for request, now in answers().items() if now != before[request]]
for difference in differences:
    print("FAIL:", difference[:2000])
print(f"{url.netloc}: {len(REQUESTS) - len(differences)} of {len(REQUESTS)} answers as before")
sys.exit(1 if differences else 0)
