# Shared by the image, Kubernetes and cluster tests: podman and buildah under
# a configuration of the test's own, in a folder of its own, never the
# machine's. The tests run in tests/disposable-root, which takes what podman
# writes outside that folder, and the cgroups it makes, away afterwards.
# shellcheck shell=bash

. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

# Exits with the status CTest counts as skipped, saying why, unless this runs
# as root with podman, buildah and runc installed.
skip_without_containers() {
  [ "$(id -u)" -eq 0 ] || skip "the containers run as root"
  skip_without podman buildah runc
}

# A limit for the containers at most the machine's hard one: raising a limit
# to the hard one is refused on some machines, however equal it is.
limit_below() {
  local hard=$1
  [ "$hard" = unlimited ] || [ "$hard" -gt 4096 ] && hard=4096
  echo "$hard:$hard"
}

# Writes the configuration and storage into FOLDER and exports what points
# podman and buildah at them. runc, not crun, which cannot set the limits on
# such a machine; cgroupfs, since no systemd manages the cgroups; vfs
# storage, which needs no overlay mounts and costs little for an image of
# one file.
containers_setup() {
  containers_folder=$1
  mkdir -p "$containers_folder/storage" "$containers_folder/run" "$containers_folder/tmp"
  cat >"$containers_folder/storage.conf" <<CONF
[storage]
driver = "vfs"
graphroot = "$containers_folder/storage"
runroot = "$containers_folder/run"
CONF
  cat >"$containers_folder/containers.conf" <<CONF
[containers]
default_ulimits = ["nofile=$(limit_below "$(ulimit -Hn)")", "nproc=$(limit_below "$(ulimit -Hu)")"]
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "none"
tmp_dir = "$containers_folder/tmp"
CONF
  export CONTAINERS_CONF="$containers_folder/containers.conf"
  export CONTAINERS_STORAGE_CONF="$containers_folder/storage.conf"
  export BUILDAH_ISOLATION=chroot
}

# True when podman can run IMAGE in the network namespace NETNS, with the
# options given and after "--" the command in place of the image's: html.fcgi,
# told a wrong address, ends with its own status, where podman's own
# failures are 125 to 127. Otherwise prints podman's last words.
# Usage: podman_runs IMAGE NETNS [OPTION...] [-- COMMAND...]
podman_runs() {
  local image=$1 netns=$2 status=0 out options=()
  shift 2
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    options+=("$1")
    shift
  done
  [ $# -eq 0 ] || shift
  out=$(podman run --rm --network "ns:/run/netns/$netns" "${options[@]}" -e HTML_FCGI_LISTEN=nowhere \
    "$image" "$@" 2>&1) || status=$?
  [ "$status" -lt 125 ] || { echo "${out##*$'\n'}"; return 1; }
}

# Removes every container and the storage.
containers_cleanup() {
  [ -n "${containers_folder:-}" ] || return 0
  podman rm --all --force --time 0 >/dev/null 2>&1 || true
  podman pod rm --all --force >/dev/null 2>&1 || true
  findmnt -rno TARGET | grep "^$containers_folder/" | sort -r | xargs -r umount -l || true
  rm -rf "$containers_folder"
}

# Ends the test unless the process PID runs as the user UID, holds no
# capability and has a read-only root, as the kernel says of it, not as
# podman was asked; prints what it found.
check_confined() {
  local pid=$1 user=$2 uid caps root_options
  uid=$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status")
  caps=$(grep -E '^Cap(Inh|Prm|Eff|Bnd|Amb):' "/proc/$pid/status" | awk '{ print $2 }' | sort -u)
  root_options=$(awk '$5 == "/" { print $6 }' "/proc/$pid/mountinfo")
  echo "html.fcgi runs as uid $uid, capability sets $caps, root mounted $root_options"
  [ "$uid" = "$user" ] || fail_now "html.fcgi runs as uid $uid, not $user"
  [ "$caps" = 0000000000000000 ] || fail_now "html.fcgi holds capabilities: $caps"
  [[ ,$root_options, == *,ro,* ]] || fail_now "the root file system is mounted $root_options, not read-only"
}
