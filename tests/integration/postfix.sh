#!/usr/bin/env bash
# Proof under a real Postfix: Debian's postfix runs in a private Debian root made for this
# run, chrooted in PID and network namespaces of its own, and delivers three virtual domains
# through each of the guide's wirings in turn: the socketmap route (vdrelay-socketmap started by
# spawn(8)) and the pipe route (vdrelay through pipe(8)). Real SMTP mail from this side, sent in
# the run's network to port 25 of its 127.0.0.1, is checked in the root's mailboxes. Nothing
# outside the build folder is changed: the machine's own MTA, if any, and its /etc are left
# alone; the root goes.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
cd "$repo"

bash tests/need-packages mmdebstrap python3 util-linux iproute2 cmake ninja-build g++ libdb5.3-dev db5.3-util

. tests/integration/mta-root.sh
mta_root_logs() {
  echo "--- Postfix log of the test root"
  tail -n 60 "$root/var/log/postfix.log" 2>/dev/null
  echo "--- master's output"
  tail -n 20 "$work/master.out" 2>/dev/null
  echo "--- syslog of the test root"
  tail -n 30 "$work/syslog" 2>/dev/null
}
mta_root_begin postfix

# The answers a mail administrator gives when installing postfix, as for the machine's own.
mta_root_make postfix,libdb5.3 \
  --essential-hook='echo "postfix postfix/main_mailer_type select Local only" | chroot "$1" debconf-set-selections' \
  --essential-hook='echo "postfix postfix/mailname string localhost" | chroot "$1" debconf-set-selections'
echo "Postfix $(chroot "$root" /usr/sbin/postconf -h mail_version) in the root"

mta_root_install_vdrelay "$work/build"
cmake --build "$work/build" --target vdrelay-socketmap >/dev/null
install -m 755 "$work/build/socketmap/vdrelay-socketmap" "$root/usr/sbin/vdrelay-socketmap"
port=$mta_root_port
/usr/bin/python3 tests/integration/postfix_setup.py "$root" "$port" tree
mta_root_net

# vdrelay's syslog lines, from the root's /dev/log.
mta_root_syslog "$work/syslog"
export POSTFIX_TEST_SYSLOG=$work/syslog

# Each wiring of the guide in a Postfix of its own configuration, started anew on the same
# root; each runs even when one before it fails.
status=0
for wiring in socketmap pipe; do
  echo "--- the $wiring route"
  /usr/bin/python3 tests/integration/postfix_setup.py "$root" "$port" "$wiring"
  chroot "$root" /usr/sbin/postfix check
  # The master is PID 1 of its namespace (start-fg runs it so): when it is stopped, every
  # process of the run goes.
  mta_root_start /usr/sbin/postfix start-fg >>"$work/master.out" 2>&1
  export POSTFIX_TEST_NS_PID=$mta_root_ns_pid
  mta_root_in_net /usr/bin/python3 "tests/integration/postfix_$wiring.py" "$root" "$port" || status=1
  mta_root_stop_daemon
done
exit "$status"
