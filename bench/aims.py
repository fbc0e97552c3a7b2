"""What the figures are to be, each aim once: the report's tables of aims, per
request, for html.fcgi under nginx and for its HTTP listener, and their
summary in docs/performance.md are all made from these; bench/report.py lays
them out."""

from typing import Callable, NamedTuple, Union


def met(ok):
    return "yes" if ok else "**no**"


class Aim(NamedTuple):
    figure: str
    scope: Union[str, int]  # for a request: "typical", "120 KiB", "every" or its name; under nginx: connections;
    # over HTTP: html.fcgi's loops
    text: str  # the aim as the tables print it
    value: Callable  # the figure, from a RequestFigures, from an NginxRun and the scope, or from a ServerFigures
    shown: str  # the figure's format
    ok: Callable[[float], bool]


def instruction_ratio(r):
    return r.html.instr / r.floor.instr


def time_aim(scope, limit):
    return Aim("time / floor", scope, f"≤ {limit:.2f}", lambda r: r.html.ratio, ".3f", lambda v: v <= limit)


def instruction_aim(scope, limit):
    return Aim("user instructions / floor", scope, f"≤ {limit:.1f}", instruction_ratio, ".2f",
               lambda v: v <= limit)


SELF_LIMIT = 0.02  # how far the floor against itself may stand from 1 for the method to be fair
MEMORY_AIM_KIB = 256

REQUEST_AIMS = [
    time_aim("typical", 1.05), time_aim("8 KiB, short pairs", 1.05), time_aim("120 KiB, short pairs", 1.05),
    time_aim("8 KiB, clean value", 1.05), time_aim("120 KiB, clean value", 1.05),
    time_aim("8 KiB, dense value", 1.10), time_aim("120 KiB, dense value", 1.15),
    Aim("floor against itself", "120 KiB", f"1.00 ± {SELF_LIMIT:.2f}", lambda r: r.copy.ratio, ".3f",
        lambda v: abs(v - 1) <= SELF_LIMIT),
    instruction_aim("typical", 1.5), instruction_aim("8 KiB, clean value", 2.0),
    instruction_aim("8 KiB, dense value", 3.5),
    Aim("peak memory − floor, KiB", "every", f"≤ +{MEMORY_AIM_KIB}", lambda r: r.html.rss - r.floor.rss,
        "+.0f", lambda v: v <= MEMORY_AIM_KIB),
]


def nginx_ratio_aim(backend, connections, limit):
    return Aim(f"html.fcgi / {backend}, req/s", connections, f"≥ {limit:g}",
               lambda run, c: run.ratios.get((backend, c)), ".2f", lambda v: v >= limit)


def fcgi_rows(run):
    return [r for r in run.rows if r.backend == "html.fcgi"]


def fcgi_p99(run, connections):
    return next((r.figures.p99 for r in fcgi_rows(run) if r.connections == connections), None)


def fcgi_failures(run, _):
    return sum(r.figures.errors + r.figures.non2xx for r in fcgi_rows(run))


NGINX_AIMS = [
    nginx_ratio_aim("fcgiwrap + html.cgi", 64, 8), nginx_ratio_aim("PHP-FPM page", 8, 1.5),
    nginx_ratio_aim("PHP-FPM page", 64, 1.5), nginx_ratio_aim("static file", 64, 0.3),
    Aim("html.fcgi p99, ms", 64, "≤ 10", fcgi_p99, ".2f", lambda v: v <= 10),
    Aim("html.fcgi socket errors and non-2xx", "all", "0", fcgi_failures, "", lambda v: v == 0),
]


def http_aims(loops):
    """The aims of html.fcgi's HTTP listener with its loops as named, on the
    same cores as the floor and nginx."""
    return [Aim("html.fcgi / floor, req/s", loops, "≥ 0.85", lambda row: row.ratio, ".3f", lambda v: v >= 0.85),
            Aim("html.fcgi / nginx's static file, req/s", loops, "≥ 1.5", lambda row: row.static_ratio, ".2f",
                lambda v: v >= 1.5),
            Aim("html.fcgi p99 / floor's", loops, "≤ 1.5", lambda row: row.p99_ratio, ".2f", lambda v: v <= 1.5)]


# With nobody in front, a loop per core, the default with HTTP alone; one
# loop for four cores, the default with a web server in front, is measured
# beside it only.
HTTP_AIMS = http_aims("a loop per core")


def selects(scope, r):
    if scope == "typical":
        return r.request.shape is None
    if scope == "120 KiB":
        return r.request.kib == 120
    return scope == "every" or r.request.name == scope


def request_results(rows):
    """(aim, request name, figure) for each aim and each request it covers."""
    return [(aim, r.request.name, aim.value(r)) for aim in REQUEST_AIMS for r in rows if selects(aim.scope, r)]


def nginx_results(run):
    """(aim, connections, figure) for each aim whose figure the run has."""
    found = [(aim, aim.scope, aim.value(run, aim.scope)) for aim in NGINX_AIMS]
    return [result for result in found if result[2] is not None]


def http_results(run):
    """(aim, connections, figure) for each aim of the HTTP listener and each
    number of connections."""
    return [(aim, row.connections, aim.value(row)) for aim in HTTP_AIMS for row in run.rows
            if row.server == aim.scope]


def lines(results):
    """The rows of a table of results: figure, request or connections, aim,
    measured, met."""
    return [[aim.figure, scope, aim.text, format(value, aim.shown), met(aim.ok(value))]
            for aim, scope, value in results]


SCOPES = {"typical": "typical requests", "every": "every request", "120 KiB": "the 120 KiB requests"}


def covers(aim):
    if aim in REQUEST_AIMS:
        return SCOPES.get(aim.scope, aim.scope)
    if aim in HTTP_AIMS:
        return f"over HTTP, {aim.scope}"
    return f"{aim.scope} connections"


def summary(results):
    """The rows of the summary of results: per aim what it covers, the aim, the
    figures measured and whether all meet it."""
    by_aim = {}
    for aim, _, value in results:
        by_aim.setdefault(aim, []).append(value)
    return [[f"{aim.figure}, {covers(aim)}", aim.text, shown(aim, values), met(all(aim.ok(v) for v in values))]
            for aim, values in by_aim.items()]


def shown(aim, values):
    """The figures one by one, or their range when there are many."""
    if len(values) > 4:
        values = [min(values), max(values)]
        return " to ".join(format(v, aim.shown) for v in values)
    return ", ".join(format(v, aim.shown) for v in values)
