"""The report of a run in Markdown: the figures' tables, each aim beside its
figure. How they are measured is told once, in docs/performance.md; the report
names only what a run chose (rounds, seconds, connections)."""

import os
import subprocess
from pathlib import Path

import aims
from nginx import ITEM_QUERY, KEEPALIVE, NGINX_WORKERS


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


def aims_summary(rows, nginx):
    """The table of docs/performance.md's "Against the figures set for it"."""
    results = aims.request_results(rows) + (aims.nginx_results(nginx) if nginx else [])
    return table(["figure", "aim", "last run", "met"], aims.summary(results))


def spawn_tables(rows, settings):
    lines = ["", f"Time per request: {settings.runs} spawns of each program a round "
             f"({settings.runs // 2} of the dynamic build), {count(settings.rounds, 'round')} for each "
             f"name length; ± is half the range of the lengths' ratios.", ""]
    lines += table(["request", "query bytes>", "html.cgi µs>", "floor µs>", "ratio>",
                    "floor against itself>", "dynamic µs>", "dynamic ratio>"],
                   [[r.request.name, r.query_bytes, f"{r.html.us:.0f}", f"{r.floor.us:.0f}",
                     f"{r.html.ratio:.3f} ± {r.html.ratio_spread:.1f}%",
                     f"{r.copy.ratio:.3f} ± {r.copy.ratio_spread:.1f}%",
                     f"{r.dynamic.us:.0f}", f"{r.dynamic.ratio:.2f}"] for r in rows])
    lines += ["", "User-space instructions, peak and private memory:", ""]
    lines += table(["request", "html.cgi instructions>", "floor>", "ratio>", "dynamic>",
                    "html.cgi peak KiB>", "floor KiB>", "difference>", "dynamic KiB>",
                    "html.cgi private KiB>", "floor KiB>"],
                   [[r.request.name, f"{r.html.instr:,}", f"{r.floor.instr:,}",
                     f"{r.html.instr / r.floor.instr:.2f}", f"{r.dynamic.instr:,}",
                     f"{r.html.rss:.0f}", f"{r.floor.rss:.0f}",
                     f"{r.html.rss - r.floor.rss:+.0f}", f"{r.dynamic.rss:.0f}",
                     f"{r.html.private:.0f}", f"{r.floor.private:.0f}"] for r in rows])
    return lines


def lighttpd_table(wrk_rows, settings):
    lines = ["", f"Under lighttpd: wrk, {settings.wrk_seconds} s per run, "
             f"{count(settings.wrk_rounds, 'round')} of html.cgi and floor back to back.", ""]
    lines += table(["request", "connections>", "html.cgi req/s>", "floor req/s>", "ratio>",
                    "html.cgi p50 / p99 ms>", "floor p50 / p99 ms>", "non-2xx>", "socket errors>"],
                   [[r.request, r.connections, f"{r.html.rps:.0f}", f"{r.floor.rps:.0f}", f"{r.ratio:.3f}",
                     f"{r.html.p50:.2f} / {r.html.p99:.2f}", f"{r.floor.p50:.2f} / {r.floor.p99:.2f}",
                     r.html.non2xx + r.floor.non2xx, r.html.errors + r.floor.errors] for r in wrk_rows])
    return lines


def nginx_tables(nginx, settings):
    fcgi = any(r.backend == "html.fcgi" for r in nginx.rows)
    threads = os.environ.get("HTML_FCGI_THREADS", "unset")
    lines = ["", f"Under nginx ({NGINX_WORKERS} workers), the item page `{ITEM_QUERY}`: wrk, "
             f"{settings.nginx_seconds} s per run, {count(settings.nginx_rounds, 'round')} of the backends. "
             + (f"html.fcgi with `keepalive {KEEPALIVE}` and HTML_FCGI_THREADS {threads}. " if fcgi else
                "html.fcgi not measured: no --fcgi given and none built beside html.cgi. ")
             + f"fcgiwrap and PHP-FPM with {os.cpu_count()} children each.", ""]
    lines += table(["backend", "connections>", "req/s>", "p50 ms>", "p99 ms>", "non-2xx>", "socket errors>",
                    "CPU µs / request>"],
                   [[r.backend, r.connections, f"{r.figures.rps:.0f}", f"{r.figures.p50:.2f}",
                     f"{r.figures.p99:.2f}", r.figures.non2xx, r.figures.socket_errors(),
                     "" if r.cpu_us is None else f"{r.cpu_us:.1f}"] for r in nginx.rows])
    if fcgi:
        lines += [""] + table(["figure", "connections>", "aim>", "measured>", "met"],
                              aims.lines(aims.nginx_results(nginx)))
    return lines


def report(rows, wrk_rows, nginx, findings, settings):
    lines = [f"Machine: {machine()}.", "",
             "Each figure is reported against its aim; none is judged: a run never fails on one.", ""]
    lines += table(["figure", "request", "aim>", "measured>", "met"], aims.lines(aims.request_results(rows)))
    lines += spawn_tables(rows, settings)
    if wrk_rows:
        lines += lighttpd_table(wrk_rows, settings)
    if nginx:
        lines += nginx_tables(nginx, settings)
    lines += ["", "Servers' logs: " + ("nothing but their start and stop notices." if not findings else
                                       f"{count(len(findings), 'line')} more:")]
    lines += [f"- `{line}`" for line in findings[:20]]
    return "\n".join(lines) + "\n"
