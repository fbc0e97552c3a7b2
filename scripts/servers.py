"""What the Python tests and the benchmark take from scripts/servers.sh, so that
the rules stay in one place: the free loopback port, the servers' notices and
their logs."""

import os
import re
import subprocess
from pathlib import Path

SERVERS_SH = Path(__file__).resolve().parent / "servers.sh"


def shell(command):
    """The output of command run in bash with scripts/servers.sh sourced."""
    return subprocess.run(["bash", "-c", '. "$0" && ' + command, str(SERVERS_SH)], check=True,
                          capture_output=True, text=True).stdout.strip()


def free_port(host="127.0.0.1"):
    return int(shell(f"free_port {host}"))


def log_notices():
    """A pattern that matches the servers' own start and stop notices."""
    return re.compile(shell('printf %s "$server_log_notices"'))


def log_files(server, state):
    """The logs of a server started by deploy/run-server with the state folder state."""
    listed = subprocess.run([str(SERVERS_SH.parent.parent / "deploy" / "run-server"), server, "logs"],
                            env=dict(os.environ, HTML_CGI_STATE=str(state)), check=True,
                            capture_output=True, text=True).stdout
    return [Path(line) for line in listed.splitlines()]
