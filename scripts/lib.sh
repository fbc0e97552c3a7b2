# Shared by the scripts: the project's folder and installing missing Debian packages.
# shellcheck shell=bash

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Prints the Debian packages among "$@" that are not installed, one a line.
missing_packages() {
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null | grep -qx installed || echo "$pkg"
  done
}

# Installs the Debian packages among "$@" that are not installed yet, as root
# or through sudo; otherwise says what to run and stops.
need_packages() {
  local missing
  mapfile -t missing < <(missing_packages "$@")
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
      sudo=(sudo)
    else
      echo "Missing Debian packages: ${missing[*]}. Install them with:" >&2
      echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
      exit 1
    fi
  fi
  echo "Installing ${missing[*]}" >&2
  "${sudo[@]}" apt-get update -q >&2
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
}

# Puts the Debian packages among "$@" that are not installed, with what they
# need, into apt's cache without installing them, for a test that installs
# them into a copy of the system (tests/system/system-test). Only as root: the
# test needs root anyway.
need_package_files() {
  local missing
  [ "$(id -u)" -eq 0 ] || return 0
  mapfile -t missing < <(missing_packages "$@")
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Downloading ${missing[*]} for the system test" >&2
  apt-get -o DPkg::Lock::Timeout=600 install -y -q --download-only --no-install-recommends "${missing[@]}" >&2
}

# Builds html.cgi in Release into build/NAME and prints its path. html.fcgi is
# left out unless the arguments after NAME hold -DHTML_CGI_FASTCGI=ON
# (build_fastcgi). Configuring and building run every time: on a folder that
# is up to date they take about a tenth of a second, and they bring every
# program asked for up to date, even one an earlier call with other options
# left behind.
build_program() {
  local build="$root/build/$1" fastcgi=OFF what=html.cgi arg
  for arg in "${@:2}"; do
    [ "$arg" = -DHTML_CGI_FASTCGI=ON ] && fastcgi=ON what="html.cgi and html.fcgi"
  done
  need_packages cmake ninja-build g++
  echo "Building $what in $build if its sources changed" >&2
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHTML_CGI_TESTS=OFF \
    -DHTML_CGI_FASTCGI=$fastcgi "${@:2}" >/dev/null
  cmake --build "$build" >/dev/null
  echo "$build/html.cgi"
}

# Builds html.cgi and html.fcgi into build/NAME as build_program does, and
# prints html.fcgi's path.
build_fastcgi() {
  local program
  program=$(build_program "$1" -DHTML_CGI_FASTCGI=ON "${@:2}")
  echo "${program%/*}/html.fcgi"
}

# Prints the path of the static html.fcgi that an image holds: $1 where it is
# linked statically, and otherwise the one that scripts/image builds in
# build/image (html.fcgi is linked dynamically unless asked).
image_program() {
  if readelf -l "$1" | grep -q INTERP; then
    build_fastcgi image -DHTML_CGI_STATIC=ON -DHTML_CGI_FASTCGI_STATIC=ON
  else
    echo "$1"
  fi
}

# Prints Debian's name (amd64, arm64) for the architecture that the ELF
# program $1 is built for, as its header says; fails for any other.
program_arch() {
  case $(readelf -h "$1" | sed -n 's/^ *Machine: *//p') in
    "Advanced Micro Devices X86-64") echo amd64 ;;
    AArch64) echo arm64 ;;
    *) return 1 ;;
  esac
}

# Installs the npm packages of package-lock.json unless they are installed already.
need_npm_packages() {
  command -v npm >/dev/null || need_packages nodejs npm
  if [ ! -f "$root/node_modules/.package-lock.json" ] ||
    [ "$root/package-lock.json" -nt "$root/node_modules/.package-lock.json" ]; then
    (cd "$root" && npm ci --no-audit --no-fund --loglevel=error >&2)
  fi
}
