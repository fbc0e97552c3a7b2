# The shell tests' verdicts, one way for all: fail reports a failed check and
# goes on, so that one run shows every check that fails; fail_now reports one
# that leaves nothing after it worth checking, and ends the test; skip ends it
# as skipped, saying what is missing; finish closes it. Sourced again, as by
# a file that a test sources too, it keeps the count.
# shellcheck shell=bash

failures=${failures:-0}

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

fail_now() {
  fail "$@"
  exit 1
}

# The status that CTest counts as skipped (the tests' SKIP_RETURN_CODE).
skip() {
  echo "SKIP: $*"
  exit 77
}

# Skips unless each command is installed.
skip_without() {
  local command
  for command in "$@"; do
    command -v "$command" >/dev/null || skip "$command is not installed"
  done
}

# Ends the test: with the words given, what it showed, when no check failed,
# and with the count of those that did otherwise.
finish() {
  if [ "$failures" -eq 1 ]; then
    echo "${0##*/}: 1 check failed"
    exit 1
  elif [ "$failures" -gt 1 ]; then
    echo "${0##*/}: $failures checks failed"
    exit 1
  fi
  echo "$*"
  exit 0
}
