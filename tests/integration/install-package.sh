#!/usr/bin/env bash
# Installs vdrelay with cmake --install into a staging root and uninstalls it again, then builds
# the Debian package with cpack, installs it with apt-get and removes it; nothing may be left.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
cd "$repo"
bash tests/need-packages cmake ninja-build g++ libdb5.3-dev dpkg-dev file groff-base

out=build/install-package
stage=$repo/$out/stage
failures=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}

# The production build, as the README builds it.
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$out" >/dev/null

rm -rf "$stage"
DESTDIR=$stage cmake --install "$out" >/dev/null
installed_files() { (cd "$stage" && find . -type f -o -type l | sort); }
expected_files=$'./usr/local/sbin/vdrelay\n./usr/local/share/doc/vdrelay/maps.md\n./usr/local/share/man/man8/vdrelay.8.gz'
check "cmake --install puts the binary in sbin, the page in man8, the guide in doc" \
  test "$(installed_files | grep -v -e vdcheck -e vdrelay-socketmap)" = "$expected_files"
check "cmake --install puts vdrelay-socketmap in sbin and its page in man8" \
  test -x "$stage/usr/local/sbin/vdrelay-socketmap" -a -f "$stage/usr/local/share/man/man8/vdrelay-socketmap.8.gz"
check "the installed binary is executable" test -x "$stage/usr/local/sbin/vdrelay"
check "the installed binary reads the production map root and sendmail" sh -c \
  "grep -q -a /var/internet/ip '$stage/usr/local/sbin/vdrelay' && grep -q -a /usr/lib/sendmail '$stage/usr/local/sbin/vdrelay'"
check "the installed page is gzip-compressed roff that renders" \
  sh -c "zcat '$stage/usr/local/share/man/man8/vdrelay.8.gz' | groff -man -Tutf8 -ww -z"

check "the uninstall target succeeds" sh -c "DESTDIR='$stage' cmake --build '$out' --target uninstall >/dev/null"
check "the uninstall target leaves no file behind" test -z "$(installed_files)"
check "the uninstall removes vdrelay's own doc folder" test ! -e "$stage/usr/local/share/doc/vdrelay"
rm -rf "$stage"

# The package: dependencies from dpkg-shlibdeps, installed and removed through apt-get.
rm -f "$out"/vdrelay_*.deb
cmake --build "$out" --target package >/dev/null
deb=$(ls "$out"/vdrelay_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
echo "package: $(basename "$deb"), Depends: $depends"
check "the package depends on the libraries the binary links" \
  sh -c "echo '$depends' | grep -q 'libc6 (>=' && echo '$depends' | grep -q 'libdb5.3'"
check "the package ships /usr/sbin/vdrelay and its page" \
  sh -c "dpkg-deb -c '$deb' | grep -q ' ./usr/sbin/vdrelay$' && dpkg-deb -c '$deb' | grep -q ' ./usr/share/man/man8/vdrelay.8.gz$'"

if dpkg-query -W -f='${Status}' vdrelay 2>/dev/null | grep -q 'install ok installed'; then
  echo "refusing to install the package: vdrelay is installed on this machine already" >&2
  exit 1
fi
remove_package() { DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq vdrelay >/dev/null 2>&1 || true; }
trap remove_package EXIT
# No recommends: the MTA the package recommends is not this test's to install.
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "./$deb" >/dev/null
check "apt-get installs the package" dpkg-query -W vdrelay
status=0
/usr/sbin/vdrelay 2>/dev/null || status=$?
check "the packaged vdrelay runs (usage, status 67)" test "$status" -eq 67
files=$(dpkg -L vdrelay | while read -r f; do [ ! -f "$f" ] || echo "$f"; done)
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq vdrelay >/dev/null
check "apt-get removes the package" sh -c "! dpkg-query -W -f='\${Status}' vdrelay 2>/dev/null | grep -q installed"
left=$(for f in $files; do [ ! -e "$f" ] || echo "$f"; done)
check "no file of the package is left ($(echo $files))" test -z "$left"

echo "install and package: $failures failed"
[ "$failures" -eq 0 ]
