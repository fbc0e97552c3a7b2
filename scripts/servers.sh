# Shared by the scripts and the server tests: html.cgi under lighttpd, Apache
# or nginx+fcgiwrap, or html.fcgi answering HTTP itself (html-fcgi),
# configured from deploy/, all state in one temporary folder.
# shellcheck shell=bash

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# How SERVER runs the program unless told: html-fcgi is html.fcgi's own
# HTTP, the web servers run html.cgi as a CGI program.
default_backend() {
  if [ "$1" = html-fcgi ]; then echo http; else echo cgi; fi
}

# The Debian packages each server needs, running the program as BACKEND
# (its default unless given): html.fcgi is started by spawn-fcgi but under
# lighttpd, and by nothing else on its own.
server_packages() {
  case $1/${2:-$(default_backend "$1")} in
    lighttpd/*) echo lighttpd lighttpd-modules-lua ;;
    apache/cgi) echo apache2-bin ;;
    apache/fastcgi) echo apache2-bin spawn-fcgi ;;
    nginx/cgi) echo nginx nginx-common fcgiwrap spawn-fcgi ;;
    nginx/fastcgi) echo nginx nginx-common spawn-fcgi ;;
  esac
}

# True when something answers on HOST:PORT (an IPv6 address with or without
# brackets).
port_in_use() {
  local host=${1#[}
  (exec 3<>"/dev/tcp/${host%]}/$2") 2>/dev/null
}

# The processes listening on PORT that were started from FOLDER: their
# command line, or their parent's (nginx's workers name no folder), names it.
# Unlike port_in_use, it sees nothing of another test's server that drew the
# same port since.
listening_from() {
  local port=$1 folder=$2 pid parent
  for pid in $(ss -Hltnp "sport = :$port" | grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u); do
    parent=$(ps -o ppid= -p "$pid") || continue
    if grep -qaF -- "$folder" "/proc/$pid/cmdline" "/proc/${parent// /}/cmdline" 2>/dev/null; then
      echo "$pid"
    fi
  done
}

# A port that nothing answers on now, on HOST (127.0.0.1 unless given); the
# benchmark takes its ports from here too, through scripts/servers.py.
free_port() {
  local host=${1:-127.0.0.1} port
  while :; do
    # Below Linux's ephemeral range (32768 and up), where a client's own end of
    # a connection may hold a port that nothing listens on.
    port=$((20000 + RANDOM % 12000))
    port_in_use "$host" "$port" || break
  done
  echo "$port"
}

# Makes a state folder holding a copy of the program in cgi-bin/, as html.fcgi
# when it is that and as html.cgi otherwise, and a copy of deploy/, and prints
# its path. The server's user must be able to reach both wherever the build
# and the project's folder live (mktemp -d makes mode 0700): lighttpd and
# Apache read their rules from deploy/ as that user.
server_state() {
  local program=$1 state name=html.cgi
  [ "$(basename "$program")" = html.fcgi ] && name=html.fcgi
  state=$(mktemp -d "${TMPDIR:-/tmp}/html-cgi.XXXXXX")
  chmod 755 "$state"
  mkdir "$state/cgi-bin"
  install -m 0755 "$program" "$state/cgi-bin/$name"
  cp -R "$root/deploy" "$state/deploy"
  chmod -R u+rwX,go+rX "$state/deploy"
  echo "$state"
}

# Starts SERVER on HOST:PORT with the program in STATE/cgi-bin and all its
# files in STATE, through STATE/deploy/run-server, which returns once it answers.
# BACKEND is how the program runs (run-server's HTML_CGI_BACKEND; cgi unless
# given). Returns non-zero, with the server's own words on standard error, if
# it does not start.
server_start() {
  local server=$1 host=$2 port=$3 state=$4 backend=${5:-$(default_backend "$1")}
  case $host in *:*) [[ $host == \[* ]] || host="[$host]" ;; esac
  echo "$server" >"$state/server.name"
  if ! HTML_CGI_DIR="$state/cgi-bin" HTML_CGI_HOST="$host" HTML_CGI_PORT="$port" \
    HTML_CGI_STATE="$state" HTML_CGI_BACKEND="$backend" \
    "$state/deploy/run-server" "$server" start >"$state/server.out" 2>&1; then
    cat "$state/server.out" >&2
    return 1
  fi
}

# Starts SERVER on a free loopback port, trying a few in case another process
# takes one first, and sets server_port to it. HOST, 127.0.0.1 unless given,
# is the address it listens on: 0.0.0.0 takes loopback's port too.
server_start_free() {
  local server=$1 state=$2 backend=${3:-$(default_backend "$1")} host=${4:-127.0.0.1} attempt
  for attempt in 1 2 3 4 5; do
    server_port=$(free_port)
    server_start "$server" "$host" "$server_port" "$state" "$backend" 2>"$state/start.err" && return 0
    server_stop "$state"
    # A port taken meanwhile is no fault of the site: the next try starts
    # with empty logs.
    find "$state" -maxdepth 1 -name '*.log' -delete
  done
  cat "$state/start.err" >&2
  return 1
}

# Exits with the status that CTest counts as skipped unless SERVER's Debian
# packages are installed, for BACKEND (cgi unless given).
skip_without_server() {
  local missing
  # shellcheck disable=SC2046 # server_packages prints names, split at blanks
  mapfile -t missing < <(missing_packages $(server_packages "$1" "${2:-}"))
  if [ ${#missing[@]} -gt 0 ]; then
    echo "SKIP: $1 cannot run here: Debian package ${missing[0]} is not installed"
    exit 77
  fi
}

# Stops what server_start started in STATE, with every process of it, and
# waits for them.
server_stop() {
  local state=$1
  [ -f "$state/server.name" ] || return 0
  HTML_CGI_STATE="$state" "$state/deploy/run-server" "$(cat "$state/server.name")" stop
}

# The servers' own start and stop notices, an extended regular expression: any
# other line in their logs comes from a request. lighttpd's, Apache's (AH00489
# started, AH00094 its command line, AH00491 and AH00492 stopping), nginx's
# warning that "user" is ignored when not run as root, and PHP-FPM's. The
# Python tests and the benchmark read it through scripts/servers.py.
server_log_notices='server started|server stopped|AH00489|AH00094|AH00491|AH00492|"user" directive|NOTICE: '

# Prints the lines of SERVER's logs in STATE (deploy/run-server's list) that
# come from requests: all but the servers' own start and stop notices.
# Nothing when all went well.
server_log_lines() {
  local server=$1 state=$2 logs log
  mapfile -t logs < <(HTML_CGI_STATE="$state" "$root/deploy/run-server" "$server" logs)
  for log in "${logs[@]}"; do
    grep -avE "$server_log_notices" "$log" | sed "s|^|$(basename "$log"): |"
  done
  return 0
}
