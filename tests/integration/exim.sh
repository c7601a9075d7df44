#!/usr/bin/env bash
# Proof under a real Exim 4: Debian's exim4-daemon-light with Debian's own exim4-config runs
# in a private Debian root made for this run, chrooted in PID and network namespaces of its own,
# wired as the guide says (update-exim4.conf, split and non-split), and routes mail for the
# virtual domains of its domain map through the installed vdrelay, in one pass and through the
# pipe route; real SMTP mail from this side, sent in the run's network to port 25 of its
# loopback, is checked in the root's mailboxes and, for an outside domain, in what a recorder
# wrote down. Nothing outside the build folder is changed; the root goes.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
cd "$repo"

# exim4 and postfix conflict as packages: Exim comes from the root's own package set, so the
# machine's MTA (none, Postfix, or anything else) is neither needed nor touched.
bash tests/need-packages mmdebstrap python3 util-linux iproute2 cmake ninja-build g++ libdb5.3-dev db5.3-util

. tests/integration/mta-root.sh
. tests/integration/exim-root.sh
mta_root_logs() {
  echo "--- Exim main log of the test root"
  tail -n 60 "$root/var/log/exim4/mainlog" 2>/dev/null
  echo "--- Exim reject and panic logs"
  tail -n 20 "$root/var/log/exim4/rejectlog" "$root/var/log/exim4/paniclog" 2>/dev/null
  echo "--- syslog of the test root"
  tail -n 30 "$work/syslog" 2>/dev/null
}
mta_root_begin exim

exim_root_make
exim_version=$(chroot "$root" /usr/sbin/exim4 -bV | sed -n '1s/^Exim version \([^ ]*\).*/\1/p')
echo "Exim $exim_version in the root"

mta_root_install_vdrelay "$work/build"
port=$mta_root_port
/usr/bin/python3 tests/integration/exim_setup.py "$root" "$port" "$work"
mta_root_net

# vdrelay's syslog lines, from the root's /dev/log.
mta_root_syslog "$work/syslog"

chroot "$root" /usr/sbin/exim4 -bV >/dev/null

# The daemon is PID 1 of its namespace: when unshare is stopped, every process of the run goes.
mta_root_start /usr/sbin/exim4 -bdf
export EXIM_TEST_NS_PID=$mta_root_ns_pid
mta_root_in_net /usr/bin/python3 tests/integration/exim_mail.py "$root" "$port" "$work"
