#!/usr/bin/env bash
# Proof under a real Exim 4: Debian's exim4-daemon-light runs in a private Debian root made
# for this run, chrooted in a PID namespace of its own, and hands mail for three virtual
# domains to the installed vdrelay through a pipe transport; real SMTP mail from this side is
# checked in the root's mailboxes. Nothing outside the build folder is changed; the root goes.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
cd "$repo"

# exim4 and postfix conflict as packages: Exim comes from the root's own package set, so the
# machine's MTA (none, Postfix, or anything else) is neither needed nor touched.
bash tests/need-packages mmdebstrap python3 util-linux iproute2 cmake ninja-build g++ libdb5.3-dev db5.3-util

mkdir -p build
work=$(mktemp -d "$repo/build/exim-step.XXXXXX")
chmod 755 "$work"
root=$work/root
ns_pid=
sink_pid=

mounts_below() { awk -v r="$1" '$5 == r || index($5, r "/") == 1 {print $5}' /proc/self/mountinfo; }

in_root_processes() {
  local p
  for p in /proc/[0-9]*; do
    case "$(readlink "$p/root" 2>/dev/null)" in
    "$root" | "$root"/*) echo "${p#/proc/}" ;;
    esac
  done
}

restore() {
  local status=$?
  set +e
  # The daemon changes its credentials, and so loses the kill that unshare --kill-child asks
  # for: it is killed itself, as PID 1 of the namespace, which takes every process of the run.
  if [ -n "$ns_pid" ]; then
    local init
    init=$(cat "/proc/$ns_pid/task/$ns_pid/children" 2>/dev/null)
    [ -n "$init" ] && kill -KILL $init 2>/dev/null
    kill -KILL "$ns_pid" 2>/dev/null
    wait "$ns_pid" 2>/dev/null
  fi
  # Anything still chrooted in the root was started by this run; the check that it is gone.
  local left
  left=$(in_root_processes)
  if [ -n "$left" ]; then
    echo "processes left in the Exim root, killed: $left" >&2
    kill -KILL $left 2>/dev/null
    status=1
  fi
  [ -n "$sink_pid" ] && kill "$sink_pid" 2>/dev/null && wait "$sink_pid" 2>/dev/null
  if [ "$status" -ne 0 ]; then
    echo "--- Exim main log of the test root"
    tail -n 60 "$root/var/log/exim4/mainlog" 2>/dev/null
    echo "--- Exim reject and panic logs"
    tail -n 20 "$root/var/log/exim4/rejectlog" "$root/var/log/exim4/paniclog" 2>/dev/null
    echo "--- syslog of the test root"
    tail -n 30 "$work/syslog" 2>/dev/null
  fi
  # A mount left below the root (by an interrupted mmdebstrap) would be emptied with it.
  if [ -n "$(mounts_below "$root")" ]; then
    echo "not removing $work: still mounted below it: $(mounts_below "$root" | tr '\n' ' ')" >&2
    status=1
  else
    rm -rf --one-file-system "$work"
  fi
  exit "$status"
}
trap restore EXIT
trap 'exit 1' INT TERM HUP

# The root takes its packages from the sources this machine installs from.
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && grep -Eq '^[[:space:]]*(deb |Types:)' "$f" && sources+=("$f")
done
if [ ${#sources[@]} -eq 0 ]; then
  echo "cannot make the Exim root: this machine has no apt sources" >&2
  exit 1
fi
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
if [ -z "$suite" ]; then
  echo "cannot make the Exim root: /etc/os-release names no release" >&2
  exit 1
fi
echo "making a $suite root with exim4-daemon-light in $root"
mmdebstrap --quiet --mode=root --variant=apt --include=exim4-daemon-light,libdb5.3 \
  "$suite" "$root" "${sources[@]}"
exim_version=$(chroot "$root" /usr/sbin/exim4 -bV | sed -n '1s/^Exim version \([^ ]*\).*/\1/p')
echo "Exim $exim_version in the root"

# vdrelay and vdcheck as the package installs them: the default compile-time paths, which
# name the root's own /var/internet/ip and /usr/lib/sendmail (Exim's) once chrooted.
cmake -S . -B "$work/build" -G Ninja -DBUILD_TESTING=OFF >/dev/null
cmake --build "$work/build" --target vdrelay vdcheck >/dev/null
install -m 755 "$work/build/vdrelay" "$root/usr/sbin/vdrelay"
install -m 755 "$work/build/vdcheck/vdcheck" "$root/usr/sbin/vdcheck"

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
/usr/bin/python3 tests/integration/exim_setup.py "$root" "$port"

# vdrelay's syslog lines, from the root's /dev/log.
/usr/bin/python3 tests/integration/syslog_sink.py "$root/dev/log" "$work/syslog" &
sink_pid=$!
for _ in $(seq 50); do
  [ -S "$root/dev/log" ] && break
  sleep 0.1
done

chroot "$root" /usr/sbin/exim4 -bV >/dev/null

# The daemon is PID 1 of its namespace: when unshare is stopped, every process of the run goes.
unshare --pid --fork --kill-child -- chroot "$root" /usr/sbin/exim4 -bdf &
ns_pid=$!
export EXIM_TEST_NS_PID=$ns_pid
/usr/bin/python3 tests/integration/exim_mail.py "$root" "$port" "$work"
