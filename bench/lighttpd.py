"""html.cgi and floors under lighttpd, each served by a lighttpd of its own and
loaded in turn by wrk."""

import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

from load import WrkFigures, log_findings, ratio, summary, wrk
import servers  # scripts/servers.py, on the path that load sets

ROOT = Path(__file__).resolve().parent.parent


@dataclass
class LighttpdFigures:
    request: str
    connections: int
    html: WrkFigures
    floor: WrkFigures
    ratio: float  # html.cgi's requests per second over the floor's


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
        return log_findings(*(log for s in self.states for log in servers.log_files("lighttpd", s)))

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)


def throughput(html, floors, settings):
    """html.cgi and the floors of floors ({request name: (floor, query)}) under
    lighttpd, loaded in turn by wrk: LighttpdFigures, and what the logs hold."""
    served = ServedEach([html] + [floor for floor, _ in floors.values()])
    rows = []
    try:
        for (request, (_, query)), floor_url in zip(floors.items(), served.urls[1:]):
            urls = {"html": served.urls[0], "floor": floor_url}
            for connections in settings.lighttpd_connections:
                runs = {"html": [], "floor": []}
                for r in range(settings.wrk_rounds):
                    for key in (["html", "floor"] if r % 2 == 0 else ["floor", "html"]):
                        runs[key].append(wrk(urls[key] + ("?" + query if query else ""), connections,
                                             settings.wrk_seconds))
                row = LighttpdFigures(request, connections, summary(runs["html"]), summary(runs["floor"]),
                                      ratio(runs["html"], runs["floor"]))
                rows.append(row)
                print(f"  wrk {request}, {connections} connections: {row.html.rps:.0f} "
                      f"against {row.floor.rps:.0f} requests/s", file=sys.stderr)
        findings = served.findings()
    finally:
        served.stop()
    return rows, findings
