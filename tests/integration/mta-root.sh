# Sourced by the MTA steps: a private Debian root with a real MTA in it, its daemon in PID and network namespaces of its own, and the clean-up.
# shellcheck shell=bash
#
# The sourcing script calls mta_root_begin first, which sets `work` and `root`, and defines
# mta_root_logs, which shows its MTA's logs when the step failed.

mta_root_ns_pid=
mta_root_sink_pid=
mta_root_net_pid=
# The test MTAs' SMTP port, on the loopback of the run's own network (mta_root_net): it is free
# in every run, and two runs at once never meet.
# shellcheck disable=SC2034 # used by the sourcing scripts
mta_root_port=25

# mta_root_begin NAME: the run's work folder in the build folder, the root's path in it, and
# the traps that end every process of the run and remove both, pass or fail.
mta_root_begin() {
  mkdir -p build
  work=$(mktemp -d "$PWD/build/$1-step.XXXXXX")
  chmod 755 "$work"
  root=$work/root
  trap mta_root_end EXIT
  trap 'exit 1' INT TERM HUP
}

mta_root_end() {
  local status=$?
  set +e
  mta_root_stop || status=1
  [ "$status" -ne 0 ] && mta_root_logs
  mta_root_remove "$work" || status=1
  exit "$status"
}

# Mount points at or below the root, as this process sees them.
mta_root_mounts_below() { awk -v r="$1" '$5 == r || index($5, r "/") == 1 {print $5}' /proc/self/mountinfo; }

# Processes chrooted in the root: only this run starts any.
mta_root_processes() {
  local p
  for p in /proc/[0-9]*; do
    case "$(readlink "$p/root" 2>/dev/null)" in
    "$root" | "$root"/*) echo "${p#/proc/}" ;;
    esac
  done
}

# mta_root_make PACKAGES [mmdebstrap option...]: the root, with these packages from the
# sources this machine installs from, in the release it runs.
mta_root_make() {
  local include=$1 f suite
  shift
  local sources=()
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && grep -Eq '^[[:space:]]*(deb |Types:)' "$f" && sources+=("$f")
  done
  if [ ${#sources[@]} -eq 0 ]; then
    echo "cannot make the test root: this machine has no apt sources" >&2
    return 1
  fi
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  if [ -z "$suite" ]; then
    echo "cannot make the test root: /etc/os-release names no release" >&2
    return 1
  fi
  echo "making a $suite root with $include in $root"
  mmdebstrap --quiet --mode=root --variant=apt --include="$include" "$@" "$suite" "$root" "${sources[@]}"
  # mmdebstrap keeps the packages' daemons from starting; a process left here would be
  # somebody else's instance of the MTA.
  if [ -n "$(mta_root_processes)" ]; then
    echo "making the test root left processes in it: $(mta_root_processes | tr '\n' ' ')" >&2
    return 1
  fi
}

# mta_root_install_vdrelay BUILD: vdrelay and vdcheck as the package installs them, built in
# BUILD with the default compile-time paths, which name the root's own /var/internet/ip and
# /usr/lib/sendmail (its MTA's) once chrooted.
mta_root_install_vdrelay() {
  cmake -S . -B "$1" -G Ninja -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$1" --target vdrelay vdcheck >/dev/null
  install -m 755 "$1/vdrelay" "$root/usr/sbin/vdrelay"
  install -m 755 "$1/vdcheck/vdcheck" "$root/usr/sbin/vdcheck"
}

# mta_root_net: a network namespace of the run's own, with nothing but its loopback, held by a
# process that ends with the calling script at the latest. The daemon (mta_root_start) and every
# client of it (mta_root_in_net) run there; the root is made and the build fetches on this
# machine's network, before. No run sees another's daemon, nor the machine's own MTA.
mta_root_net() {
  local host ns _
  host=$(readlink /proc/self/ns/net)
  unshare --net -- tail --pid=$$ -f /dev/null &
  mta_root_net_pid=$!
  for _ in $(seq 50); do
    ns=$(readlink "/proc/$mta_root_net_pid/ns/net" 2>/dev/null) || break
    [ "$ns" != "$host" ] && mta_root_in_net ip link set lo up && return 0
    sleep 0.1
  done
  echo "no network namespace of the run's own" >&2
  return 1
}

# mta_root_in_net COMMAND...: COMMAND in the run's network namespace.
mta_root_in_net() { nsenter --net="/proc/$mta_root_net_pid/ns/net" -- "$@"; }

# mta_root_syslog FILE: the syslog lines of the root's processes, from its /dev/log, into FILE.
mta_root_syslog() {
  /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/syslog_sink.py" "$root/dev/log" "$1" &
  mta_root_sink_pid=$!
  local _
  for _ in $(seq 50); do
    [ -S "$root/dev/log" ] && return 0
    sleep 0.1
  done
  echo "no syslog socket at $root/dev/log" >&2
  return 1
}

# mta_root_start COMMAND...: COMMAND chrooted in the root as PID 1 of a new PID namespace, in
# the run's network namespace, in the background; with mta_root_cgroup set, in that cgroup from
# its first process on; with mta_root_proc set, with the namespace's own /proc mounted in the
# root, in a mount namespace of its own (nothing is mounted where this side sees it).
mta_root_start() {
  local proc=()
  if [ -z "$mta_root_net_pid" ]; then
    echo "mta_root_start: the run has no network namespace (mta_root_net)" >&2
    return 1
  fi
  [ -z "${mta_root_proc:-}" ] || proc=(--mount-proc="$root/proc")
  (
    [ -z "${mta_root_cgroup:-}" ] || echo "$BASHPID" >"$mta_root_cgroup/cgroup.procs"
    exec nsenter --net="/proc/$mta_root_net_pid/ns/net" -- unshare --pid --fork --kill-child "${proc[@]}" -- \
      chroot "$root" "$@"
  ) &
  mta_root_ns_pid=$!
}

# PID 1 of the namespace, the daemon, as this side numbers it.
mta_root_daemon_pid() { cat "/proc/$mta_root_ns_pid/task/$mta_root_ns_pid/children" 2>/dev/null; }

# Ends the daemon and every process of its namespace; the root and the syslog capture stay,
# so that a step can start the daemon again with another configuration.
mta_root_stop_daemon() {
  local init
  # A daemon that changes its credentials loses the kill that unshare --kill-child asks for:
  # it is killed itself, as PID 1 of the namespace, which takes every process of the run.
  # Each step may fail (a process already gone); none of them ends the calling script.
  if [ -n "$mta_root_ns_pid" ]; then
    init=$(mta_root_daemon_pid || true)
    if [ -n "$init" ]; then kill -KILL $init 2>/dev/null || true; fi
    kill -KILL "$mta_root_ns_pid" 2>/dev/null || true
    wait "$mta_root_ns_pid" 2>/dev/null || true
    mta_root_ns_pid=
  fi
}

# Ends every process of the run, its network with them; fails when one was still chrooted in
# the root.
mta_root_stop() {
  local status=0 left
  mta_root_stop_daemon
  if [ -n "$mta_root_net_pid" ]; then
    kill "$mta_root_net_pid" 2>/dev/null && wait "$mta_root_net_pid" 2>/dev/null
    mta_root_net_pid=
  fi
  left=$(mta_root_processes)
  if [ -n "$left" ]; then
    echo "processes left in the test root, killed: $left" >&2
    kill -KILL $left 2>/dev/null
    status=1
  fi
  if [ -n "$mta_root_sink_pid" ]; then
    kill "$mta_root_sink_pid" 2>/dev/null && wait "$mta_root_sink_pid" 2>/dev/null
    mta_root_sink_pid=
  fi
  return "$status"
}

# mta_root_remove WORK: the work folder and the root in it, unless something is mounted below
# the root (left by an interrupted mmdebstrap): rm would empty that too.
mta_root_remove() {
  if [ -n "$(mta_root_mounts_below "$root")" ]; then
    echo "not removing $1: still mounted below it: $(mta_root_mounts_below "$root" | tr '\n' ' ')" >&2
    return 1
  fi
  rm -rf --one-file-system "$1"
}
