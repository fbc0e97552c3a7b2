"""How long and how often the benchmark measures: a full run's settings and
the smoke run's, read by every module that runs a part of it."""

from pathlib import Path
from typing import NamedTuple, Optional


class Settings(NamedTuple):
    rounds: int  # of the spawn driver, for each name length
    runs: int  # spawns of each program a round
    wrk_seconds: int
    wrk_rounds: int
    lighttpd_connections: tuple
    nginx_seconds: int
    nginx_rounds: int
    warmup: bool  # a second of wrk for each backend before the load under nginx
    nginx_connections: tuple
    floor_seconds: int  # html.fcgi against the event-driven floor: each run of a pair
    floor_pairs: int
    floor_connections: tuple
    paced_rounds: int  # requests one at a time straight to each socket
    paced_requests: int  # in each round
    idle_connections: int
    memory_requests: int
    hostile_seconds: int  # each flood of the soak against hostile peers
    http_seconds: int  # html.fcgi's HTTP listener against the HTTP floor: each run of a pair
    http_pairs: int  # for each server beside the floor
    http_connections: tuple
    http_core_counts: tuple  # html.fcgi beside the floor on so many cores
    http_core_pairs: int
    smoke: bool
    spawn: Optional[Path] = None  # the spawn driver


FULL = Settings(rounds=2, runs=250, wrk_seconds=1, wrk_rounds=11, lighttpd_connections=(1, 8, 64),
                nginx_seconds=3, nginx_rounds=3, warmup=True, nginx_connections=(1, 8, 64),
                floor_seconds=2, floor_pairs=8, floor_connections=(1, 8, 64, 256),
                paced_rounds=6, paced_requests=20_000, idle_connections=10_000, memory_requests=1_000_000,
                hostile_seconds=5, http_seconds=2, http_pairs=8, http_connections=(64, 256),
                http_core_counts=(1, 2, 4), http_core_pairs=4, smoke=False)
SMOKE = Settings(rounds=1, runs=20, wrk_seconds=1, wrk_rounds=1, lighttpd_connections=(8,),
                 nginx_seconds=1, nginx_rounds=1, warmup=False, nginx_connections=(8, 64),
                 floor_seconds=1, floor_pairs=1, floor_connections=(8,), paced_rounds=2, paced_requests=2000,
                 idle_connections=1000, memory_requests=20_000, hostile_seconds=1,
                 http_seconds=1, http_pairs=1, http_connections=(64,), http_core_counts=(1,),
                 http_core_pairs=1, smoke=True)
