# The load that both system tests put on the package through nginx while it
# is restarted, killed or upgraded: wrk's 64 connections, every answer
# checked against the golden page (load.lua, beside this file).
# shellcheck shell=bash

# under_load URL GOLDEN COMMAND [ARGUMENT...]: runs COMMAND from a second
# after the load starts until a second before it ends, and sets requests,
# wrong (answers that are not GOLDEN's page) and errors (wrk's non-2xx and
# socket errors, in its words; empty when there are none). Returns COMMAND's
# status. With LOAD_CLOSE set, each request comes on a connection of its own
# (Connection: close), as from a balancer that keeps none.
under_load() {
  local url=$1 golden=$2 load status=0
  shift 2
  HTML_CGI_EXPECTED=$golden wrk -t 4 -c 64 -d 60s --timeout 10s -s "$(dirname "${BASH_SOURCE[0]}")/load.lua" \
    ${LOAD_CLOSE:+-H 'Connection: close'} "$url" >/tmp/wrk.out 2>&1 &
  load=$!
  sleep 1
  "$@" || status=$?
  sleep 1
  kill -INT $load
  wait $load || { cat /tmp/wrk.out; fail_now "wrk failed"; }
  requests=$(awk '/requests in/ { print $1 }' /tmp/wrk.out)
  wrong=$(awk '/^wrong answers:/ { print $3 }' /tmp/wrk.out)
  errors=$(grep -E 'Non-2xx|Socket errors' /tmp/wrk.out | sed 's/^ *//' | paste -sd ';' || true)
  return $status
}

# The answers lost under the last load: the wrong ones and the socket errors.
load_lost() {
  echo $((wrong + $(awk '/Socket errors/ { n = $4 + $6 + $8 + $10 } END { print n + 0 }' /tmp/wrk.out)))
}

load_report() { echo "$1: $requests requests, $wrong wrong answers, ${errors:-no errors}"; }
