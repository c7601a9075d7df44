#!/usr/bin/env bash
# Maps rebuilt in place by postmap, postalias and makemap in a loop while hundreds of vdrelay
# runs read them: none may be refused. Installs Postfix for its tools and unpacks makemap.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
cd "$repo"
bash tests/need-packages cmake ninja-build g++ libdb5.3-dev libgtest-dev
bash tests/integration/install-postfix.sh

out=build/map-rebuild
cmake -S . -B "$out" -G Ninja >/dev/null
cmake --build "$out" --target vdrelay_rebuild_test >/dev/null

# makemap belongs to sendmail, whose package cannot be installed beside Postfix: run it from
# its package unpacked in the build folder.
sendmail_root=$repo/$out/sendmail-bin
if [ ! -x "$sendmail_root/usr/sbin/makemap" ]; then
  rm -rf "$sendmail_root" "$out/deb"
  mkdir -p "$out/deb"
  (cd "$out/deb" && apt-get download sendmail-bin >/dev/null 2>&1) || {
    echo "sendmail-bin could not be fetched: makemap cannot be tried" >&2
    exit 1
  }
  dpkg-deb -x "$out"/deb/sendmail-bin_*.deb "$sendmail_root"
  libs=$(dpkg-deb -f "$out"/deb/sendmail-bin_*.deb Depends | tr ',' '\n' |
    sed 's/^ *//; s/[( ].*//' | grep '^lib' || true)
  # shellcheck disable=SC2086
  bash tests/need-packages $libs
fi
# Without a sendmail.cf of its own makemap needs one named; any empty file will do.
: >"$out/sendmail.cf"
VDRELAY_TEST_MAKEMAP=$sendmail_root/usr/sbin/makemap VDRELAY_TEST_SENDMAIL_CF=$repo/$out/sendmail.cf \
  "$out/tests/fault/vdrelay_rebuild_test"
