# Shared by the scripts and the server tests: html.cgi under lighttpd, Apache
# or nginx+fcgiwrap, configured from deploy/, all state in one temporary folder.
# shellcheck shell=bash

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# The Debian packages each server needs.
server_packages() {
  case $1 in
    lighttpd) echo lighttpd ;;
    apache) echo apache2-bin ;;
    nginx) echo nginx nginx-common fcgiwrap spawn-fcgi ;;
  esac
}

# True when something answers on HOST:PORT.
port_in_use() {
  (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null
}

# A loopback port that nothing answers on now.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    port_in_use 127.0.0.1 "$port" || break
  done
  echo "$port"
}

# Makes a state folder holding a copy of the program (the server's user must be
# able to reach it wherever the build lives) and prints its path.
server_state() {
  local program=$1 state
  state=$(mktemp -d "${TMPDIR:-/tmp}/html-cgi.XXXXXX")
  chmod 755 "$state"
  mkdir "$state/htdocs" "$state/cgi-bin"
  install -m 0755 "$program" "$state/cgi-bin/html.cgi"
  [ "$(id -u)" -eq 0 ] && chown -R www-data:www-data "$state"
  echo "$state"
}

# Starts SERVER on HOST:PORT with the program in STATE/cgi-bin, in the
# background and in a process group of its own, and waits until it answers.
# Returns non-zero, with the server's own words on standard error, if it does not.
server_start() {
  local server=$1 host=$2 port=$3 state=$4
  export HTML_CGI_DIR="$state/cgi-bin" HTML_CGI_HOST="$host" HTML_CGI_PORT="$port"
  export HTML_CGI_STATE="$state" HTML_CGI_USER=""
  [ "$(id -u)" -eq 0 ] && HTML_CGI_USER=www-data
  case $server in
    lighttpd)
      setsid lighttpd -D -f "$root/deploy/lighttpd.conf" >"$state/server.out" 2>&1 &
      ;;
    apache)
      setsid /usr/sbin/apache2 -f "$root/deploy/apache.conf" -DFOREGROUND >"$state/server.out" 2>&1 &
      ;;
    nginx)
      sed -e "s|@HTML_CGI_DIR@|$HTML_CGI_DIR|g; s|@HTML_CGI_HOST@|$host|g" \
        -e "s|@HTML_CGI_PORT@|$port|g; s|@HTML_CGI_STATE@|$state|g" \
        "$root/deploy/nginx.conf" >"$state/nginx.conf"
      rm -f "$state/fcgiwrap.sock"
      if [ "$(id -u)" -eq 0 ]; then
        setsid spawn-fcgi -n -s "$state/fcgiwrap.sock" -M 0660 -u www-data -g www-data \
          -U www-data -G www-data -- /usr/sbin/fcgiwrap -c 4 >"$state/fcgiwrap.log" 2>&1 &
      else
        setsid /usr/sbin/fcgiwrap -c 4 -s "unix:$state/fcgiwrap.sock" >"$state/fcgiwrap.log" 2>&1 &
      fi
      echo $! >"$state/fcgiwrap.pgid"
      setsid nginx -p "$state" -c "$state/nginx.conf" -e "$state/error.log" >"$state/server.out" 2>&1 &
      ;;
    *)
      echo "unknown server: $server" >&2
      return 2
      ;;
  esac
  echo $! >"$state/server.pgid"
  local i
  for i in $(seq 100); do
    if ! kill -0 "$(cat "$state/server.pgid")" 2>/dev/null; then
      cat "$state/server.out" "$state/error.log" >&2 2>/dev/null
      return 1
    fi
    port_in_use "$host" "$port" && { [ "$server" != nginx ] || [ -S "$state/fcgiwrap.sock" ]; } && return 0
    sleep 0.1
  done
  echo "$server did not answer on $host:$port within 10 seconds" >&2
  return 1
}

# Starts SERVER on a free loopback port, trying a few in case another process
# takes one first, and sets server_port to it.
server_start_free() {
  local server=$1 state=$2 attempt
  for attempt in 1 2 3 4 5; do
    server_port=$(free_port)
    server_start "$server" 127.0.0.1 "$server_port" "$state" 2>"$state/start.err" && return 0
    server_stop "$state"
  done
  cat "$state/start.err" >&2
  return 1
}

# Exits with the status that CTest counts as skipped unless SERVER's Debian
# packages are installed.
skip_without_server() {
  local pkg
  for pkg in $(server_packages "$1"); do
    if ! dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null | grep -qx installed; then
      echo "SKIP: $1 cannot run here: Debian package $pkg is not installed"
      exit 77
    fi
  done
}

# Stops what server_start started, with every process of its sessions, and
# waits for them.
server_stop() {
  local state=$1 file pgid i
  for file in "$state/server.pgid" "$state/fcgiwrap.pgid"; do
    [ -f "$file" ] || continue
    pgid=$(cat "$file")
    rm -f "$file"
    kill -TERM -- "-$pgid" 2>/dev/null || continue
    for i in $(seq 50); do
      ps -s "$pgid" -o stat= | grep -qv '^Z' || break
      sleep 0.1
    done
    kill -KILL -- "-$pgid" 2>/dev/null || true
    wait "$pgid" 2>/dev/null || true
  done
}
