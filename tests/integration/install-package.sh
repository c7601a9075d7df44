#!/usr/bin/env bash
# The Debian package as an administrator makes and installs it: dpkg-buildpackage from a clean
# clone of the current commit, lintian and hardening-check on the result, its licence, then
# apt-get install in a private Debian root made for the run, the checks of what it installed,
# its example scripts run where it put them, remove and purge, and its warning on removal with
# Exim and then Postfix wired to vdrelay and not.
# Only the tools are installed on this machine; the clone, the build and the root go at the end.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
cd "$repo"

# The package's build dependencies (debian/control), the checkers, the root's maker, and
# db5.3_load for the map tree built in the root.
bash tests/need-packages git build-essential debhelper cmake libdb-dev lintian devscripts mmdebstrap \
  db5.3-util

. tests/integration/mta-root.sh
mta_root_logs() {
  echo "--- dpkg-buildpackage's output, its end"
  tail -n 30 "$work/build.log" 2>/dev/null
  echo "--- apt-get's output in the test root, its end"
  tail -n 40 "$work/apt.log" 2>/dev/null
}
mta_root_begin install-package

failures=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}

# --- The build, from the commit alone, as the README says.
commit=$(git rev-parse HEAD)
if [ -n "$(git status --porcelain)" ]; then
  echo "note: changes not committed are not in the clone; it builds commit $commit"
fi
out=$work/src
src=$out/vdrelay
git clone --quiet --no-checkout "$repo" "$src"
git -C "$src" checkout --quiet --detach "$commit"
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
arch=$(dpkg-architecture -q DEB_HOST_ARCH)
deb=$out/vdrelay_${version}_$arch.deb
(cd "$out" && dpkg-source --build vdrelay >"$work/source.log" 2>&1) ||
  { cat "$work/source.log"; echo "dpkg-source --build failed" >&2; exit 1; }
(cd "$src" && dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1) ||
  { echo "dpkg-buildpackage -us -uc -b failed" >&2; exit 1; }
echo "built $(find "$out" -maxdepth 1 -name '*.deb' -printf '%f ' | sort)from commit $commit"
project_version=$(sed -n 's/^project(vdrelay VERSION \([^ )]*\).*/\1/p' "$src/CMakeLists.txt")
check "the package's version ($version) is the project's ($project_version)" test "$version" = "$project_version"

# --- lintian on the binary build and on the source package: no error, no warning. Its pedantic
# and informational tags are shown too.
echo "--- lintian -I --pedantic"
lint_status=0
lintian -I --pedantic --fail-on error,warning "$out/vdrelay_${version}_$arch.changes" \
  "$out/vdrelay_$version.dsc" >"$work/lintian.txt" 2>&1 || lint_status=$?
grep -v '^running with root privileges is not recommended!$' "$work/lintian.txt" || true
check "lintian reports no error and no warning (status $lint_status)" test "$lint_status" -eq 0

# --- hardening-check on every ELF file of the package. Control-flow protection is not asked
# for: Debian 12's C start files carry no IBT/SHSTK note, so no program linked there has it.
pkg=$work/pkg
dpkg-deb -x "$deb" "$pkg"
programs=()
while IFS= read -r -d '' file; do
  [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] && programs+=("$file")
done < <(find "$pkg" -type f -print0 | sort -z)
check "the package holds programs (${#programs[@]})" test "${#programs[@]}" -gt 0
for program in "${programs[@]}"; do
  status=0
  hardening-check --nocfprotection "$program" | sed "s|$pkg||" || status=$?
  check "hardening-check passes on ${program#"$pkg"}" test "$status" -eq 0
done

# --- What the package holds: all that cmake --install installs, in the same build, with the
# guide compressed by dh_compress; besides it only Debian's changelog and copyright.
stage=$work/stage
DESTDIR=$stage cmake --install "$src/obj-$(dpkg-architecture -q DEB_HOST_GNU_TYPE)" >/dev/null
files_of() { (cd "$1" && find . -type f -o -type l | sed 's|^\./|/|' | sort); }
missing=$(files_of "$stage" | while read -r f; do
  [ -e "$pkg$f" ] || [ -e "$pkg$f.gz" ] || echo "$f"
done)
extra=$(files_of "$pkg" | while read -r f; do
  [ -e "$stage$f" ] || [ -e "$stage${f%.gz}" ] || echo "$f"
done)
installed=$(files_of "$stage" | tr '\n' ' ')
check "the package holds everything cmake --install installs ($installed)" test -z "$missing"
check "the package adds only the changelog and the copyright file" \
  test "$extra" = $'/usr/share/doc/vdrelay/changelog.gz\n/usr/share/doc/vdrelay/copyright'
check "vdrelay reads /var/internet/ip and hands on to /usr/lib/sendmail" \
  sh -c "grep -q -a /var/internet/ip '$pkg/usr/sbin/vdrelay' && grep -q -a /usr/lib/sendmail '$pkg/usr/sbin/vdrelay'"
field() { dpkg-deb -f "$deb" "$1"; }
echo "Depends: $(field Depends)"
check "section mail" test "$(field Section)" = mail
check "an MTA as default-mta | mail-transport-agent" \
  sh -c "dpkg-deb -f '$deb' Depends | tr ',' '\n' | grep -qx ' *default-mta | mail-transport-agent'"
check "the library dependencies come from the programs" \
  sh -c "dpkg-deb -f '$deb' Depends | grep -q 'libc6 (>=' && dpkg-deb -f '$deb' Depends | grep -q 'libdb5.3'"
check "no MTA of the package's choosing in Recommends" test -z "$(field Recommends)"

# The licence: Expat, in LICENSE at the top of the tree and in the package's copyright file in
# DEP-5 form, the same holder and the same text word for word.
copyright=$pkg/usr/share/doc/vdrelay/copyright
licence_of_files() { awk -v RS= '/^Files: \*\n/' "$copyright" | sed -n 's/^License: //p'; }
holder_of_files() { awk -v RS= '/^Files: \*\n/' "$copyright" | sed -n 's/^Copyright: //p'; }
expat_in_copyright() { # the stand-alone License paragraph, its lines unindented and "." as empty lines
  awk -v RS= '/^License: Expat\n/' "$copyright" | sed '1d; s/^ //; s/^\.$//'
}
check "LICENSE and the copyright file name the same holder ($(head -n 1 "$src/LICENSE"))" \
  test "Copyright (c) $(holder_of_files)" = "$(head -n 1 "$src/LICENSE")"
check "the copyright file puts every file under the Expat licence" test "$(licence_of_files)" = Expat
check "the copyright file holds the text of LICENSE" test "$(expat_in_copyright)" = "$(sed '1,/^$/d' "$src/LICENSE")"

# The guide's scripts, executable where the package puts them.
for example in $(cd "$src/doc/examples" && ls); do
  check "the package holds the example $example, mode 755" \
    test "$(stat -c %a "$pkg/usr/share/doc/vdrelay/examples/$example" 2>&1)" = 755
done

# --- The root: Debian from this machine's apt sources, with man-db and apt-utils as a Debian
# host has them (without apt-utils, debconf says on apt-get's standard error that it delays the
# configuration), its package lists kept so that apt-get in the root resolves the package's
# dependencies.
mta_root_make man-db,apt-utils --skip=cleanup/apt/lists
[ -e "$root/etc/resolv.conf" ] || cp -L /etc/resolv.conf "$root/etc/resolv.conf"
# No daemon of a package installed here may start: it would run on this machine's network.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 HOME=/root \
    DEBIAN_FRONTEND=noninteractive "$@"
}
apt_in_root() { in_root apt-get -y -q -o Dpkg::Use-Pty=0 "$@" >>"$work/apt.log" 2>&1; }
packages_in_root() { in_root dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" {print $2}'; }
status_in_root() { in_root dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null | tr -d ' '; }
cp "$deb" "$root/tmp/"
root_deb=/tmp/$(basename "$deb")

before=$(packages_in_root)
check "apt-get install ./$(basename "$deb") in the root" apt_in_root install "$root_deb"
new=$(comm -13 <(echo "$before") <(packages_in_root) | tr '\n' ' ')
echo "apt brought: $new"
check "the package is installed" test "$(status_in_root vdrelay)" = ii
mta=$(in_root dpkg-query -W -f='${db:Status-Abbrev} ${Package} ${Provides}\n' |
  awk '$1 == "ii" && /default-mta/ {print $2}')
check "apt brought the default MTA into a root without one ($mta)" test -n "$mta"
check "the MTA provides /usr/lib/sendmail" test -x "$root/usr/lib/sendmail"

# The pipe user: a system user without a login shell or a home, and its group.
IFS=: read -r _ _ uid gid _ home shell <<<"$(in_root getent passwd vdrelay || true)"
echo "user vdrelay: uid ${uid:-none}, gid ${gid:-none}, home ${home:-none}, shell ${shell:-none}"
check "the package made the user vdrelay, a system user (uid below 1000)" \
  test -n "$uid" -a "${uid:-1000}" -lt 1000
check "the user vdrelay has no login shell" test "$shell" = /usr/sbin/nologin
check "the user vdrelay has no home" sh -c "[ '$home' = /nonexistent ] && [ ! -e '$root/nonexistent' ]"
check "the user vdrelay is in its own group" test "$(in_root getent group vdrelay | cut -d: -f3)" = "$gid"

man_page() { # section, name: man's text of the page, as an administrator reads it
  in_root env MANWIDTH=80 man "$1" "$2" 2>&1 | grep -q "^ *$2 - "
}
for page in "$pkg"/usr/share/man/man*/*.gz; do
  name=$(basename "$page" .gz)
  check "man ${name%.*} shows the page" man_page "${name##*.}" "${name%.*}"
done
check "man finds vdrelay's page in section 8" \
  test "$(in_root man -w vdrelay 2>&1)" = /usr/share/man/man8/vdrelay.8.gz
check "the guide is in /usr/share/doc/vdrelay" test -s "$root/usr/share/doc/vdrelay/maps.md.gz"

run_in_root() { # expected status, expected output (stdout and stderr), then the command
  local want_status=$1 want=$2 got status=0
  shift 2
  got=$(in_root "$@" 2>&1) || status=$?
  [ "$status" -eq "$want_status" ] && [ "$got" = "$want" ] ||
    { echo "  got ($status): $got"; return 1; }
}
check "vdrelay --version prints the version, status 0" run_in_root 0 "vdrelay $version" vdrelay --version
check "vdcheck --version prints the version, status 0" run_in_root 0 "vdcheck $version" vdcheck --version
status=0
usage=$(in_root vdrelay 2>&1) || status=$?
check "vdrelay without recipients prints its usage, status 67" \
  sh -c "[ $status -eq 67 ] && printf '%s\n' \"\$1\" | grep -q '^usage: vdrelay'" _ "$usage"

# A small map tree, built aside and moved to the compile-time root by the package's example
# script as the guide runs it; the pipe user then routes through it and checks it.
ip=$root/var/internet/ip
examples=/usr/share/doc/vdrelay/examples
bash demo/build-maps "$ip.new"
# jsmith is no local name of the root: a warning, which moves the tree all the same.
check "$examples/vdrelay-move-tree checks the tree built aside and moves it into place" run_in_root 0 \
  "warning: /var/internet/ip.new/127.0.0.1/virtusers.db: \"joe@example.com\": the target \"jsmith\" is no user of \
this host and no key of /etc/aliases; vdrelay hands it mail to info@example.com, joe@example.com and \
postmaster@example.com, and the MTA's local delivery bounces that mail
vdcheck: 0 errors, 1 warning; 1 domain, 1 virtual user, 2 aliases, 2 addresses routed" "$examples/vdrelay-move-tree"
maps_in() { (cd "$1" && find . -name '*.db' | sort | tr '\n' ' '); }
check "the tree aside has no map left, the live tree all three" test -z "$(maps_in "$ip.new")" -a \
  "$(maps_in "$ip")" = "./127.0.0.1/mail/virtdomains.db ./127.0.0.1/virtusers.db ./192.0.2.10/mail/mail.aliases.db "
rm -rf "$ip.new"
maps_state() { (cd "$ip" && find . -printf '%M %u %p\n' | sort && find . -type f -exec md5sum {} + | sort); }
maps_before=$(maps_state)
check "the pipe user routes through the tree (vdrelay -t)" run_in_root 0 $'jsmith\nsales@example.org' \
  runuser -u vdrelay -- vdrelay -t info@example.com Joe@example.com
# jsmith is no local name of the root: vdcheck warns with the host's own /etc/aliases, and not
# once /etc/aliases names it.
check "the pipe user checks the tree (vdcheck), jsmith no local name" run_in_root 0 \
  "warning: /var/internet/ip/127.0.0.1/virtusers.db: \"joe@example.com\": the target \"jsmith\" is no user of \
this host and no key of /etc/aliases; vdrelay hands it mail to info@example.com, joe@example.com and \
postmaster@example.com, and the MTA's local delivery bounces that mail
vdcheck: 0 errors, 1 warning; 1 domain, 1 virtual user, 2 aliases, 2 addresses routed" \
  runuser -u vdrelay -- vdcheck
[ ! -e "$root/etc/aliases" ] || cp -p "$root/etc/aliases" "$work/aliases.kept"
echo 'jsmith: root' >>"$root/etc/aliases"
check "the pipe user checks the tree (vdcheck), jsmith in /etc/aliases" run_in_root 0 \
  "vdcheck: 0 errors, 0 warnings; 1 domain, 1 virtual user, 2 aliases, 2 addresses routed" \
  runuser -u vdrelay -- vdcheck
if [ -e "$work/aliases.kept" ]; then mv "$work/aliases.kept" "$root/etc/aliases"; else rm -f "$root/etc/aliases"; fi

# The pipe route's list for Exim, as the guide's section 9.3 builds it with the package's script.
exim_list_built() {
  run_in_root 0 "" "$examples/vdrelay-exim-recipients" &&
    [ "$(cat "$root/etc/exim4/vdrelay_recipients")" = $'info@example.com\njoe@example.com\npostmaster@example.com' ]
}
check "$examples/vdrelay-exim-recipients writes the list of what vdrelay delivers" exim_list_built

# Remove, install again, purge: the package's files go each time, the maps and the user stay.
package_files=$(in_root dpkg -L vdrelay | while read -r f; do
  [ -d "$root$f" ] || echo "$f"
done)
package_files+=$'\n/usr/share/doc/vdrelay'
left() { for f in $package_files; do [ ! -e "$root$f" ] || echo "$f"; done; }
# With no configuration file of its own the package is gone from dpkg after remove already.
forgotten() { [ -z "$(status_in_root vdrelay)" ] && [ -z "$(find "$root/var/lib/dpkg/info" -name 'vdrelay.*')" ]; }
user_kept() { [ "$(in_root getent passwd vdrelay | cut -d: -f3)" = "$uid" ] && in_root getent group vdrelay >/dev/null; }
maps_kept() { [ "$(maps_state)" = "$maps_before" ]; }

# apt-get with its standard error kept apart: a maintainer script's warning lands there.
apt_warned_in_root() { # apt-get's arguments; its standard error stays in $work/apt.err
  local status=0
  in_root apt-get -y -q -o Dpkg::Use-Pty=0 "$@" >>"$work/apt.log" 2>"$work/apt.err" || status=$?
  cat "$work/apt.err" >>"$work/apt.log"
  return "$status"
}
warned() { # what the last apt_warned_in_root must have written on standard error
  [ "$(cat "$work/apt.err")" = "$1" ] || { echo "  standard error was:"; sed 's/^/  /' "$work/apt.err"; return 1; }
}
# guide_block HEADING N: the N-th code block of the guide's section under that heading.
guide_block() {
  awk -v head="$1" -v n="$2" '$0 == head {on = 1; next} on && !inside && /^#/ {exit}
    on && /^```/ {if (inside && ++seen == n) exit; inside = !inside; next}
    on && inside && seen == n - 1' "$src/doc/maps.md"
}
# Exim wired to vdrelay as the guide's section 9.2 says, in Debian's split configuration: its
# domain list and its router, then update-exim4.conf.
wire_exim() {
  echo "domainlist vdrelay_domains = example.com" >"$root/etc/exim4/conf.d/main/000_localmacros"
  guide_block "### 9.2 One pass: a redirect router fed by vdrelay" 1 >"$root/etc/exim4/conf.d/router/190_vdrelay"
  grep -q '^vdrelay:$' "$root/etc/exim4/conf.d/router/190_vdrelay" || { echo "  no router in the guide's 9.2"; return 1; }
  sed -i "s/^dc_use_split_config=.*/dc_use_split_config='true'/" "$root/etc/exim4/update-exim4.conf.conf"
  in_root update-exim4.conf
}
exim_warning="vdrelay: Exim's configuration still names vdrelay:
  /etc/exim4/conf.d/router/190_vdrelay: vdrelay:
  /etc/exim4/conf.d/router/190_vdrelay: data = \${run{/usr/sbin/vdrelay -q -x + -t -- \$local_part@\$domain}\\
  /etc/exim4/conf.d/router/190_vdrelay: {vdrelay failed, exit status \$runrc\${if def:value{: \$value}}}}}}}}
  /var/lib/exim4/config.autogenerated: vdrelay:
  /var/lib/exim4/config.autogenerated: data = \${run{/usr/sbin/vdrelay -q -x + -t -- \$local_part@\$domain}\\
  /var/lib/exim4/config.autogenerated: {vdrelay failed, exit status \$runrc\${if def:value{: \$value}}}}}}}}
vdrelay: without vdrelay's programs Exim defers the mail of the virtual domains that a router or a \
pipe transport hands to vdrelay (a pipe transport without 127 in its temp_errors bounces it), until these \
lines are removed and the configuration rebuilt (update-exim4.conf, then restart Exim)"

check "apt-get remove vdrelay" apt_warned_in_root remove vdrelay
check "removed beside an Exim that does not name vdrelay, it warns of nothing" warned ""
check "after remove, no file of the package is left" test -z "$(left)"
check "after remove, the maps under /var/internet/ip are as they were" maps_kept
check "after remove, the user vdrelay and its group are still there" user_kept
check "apt-get install ./$(basename "$deb") again" apt_in_root install "$root_deb"
check "installed again, it takes the user vdrelay as it is" user_kept
check "Exim wired to vdrelay as the guide's section 9.2 says" wire_exim
check "apt-get install --reinstall ./$(basename "$deb"), an upgrade" apt_warned_in_root install --reinstall "$root_deb"
check "an upgrade warns of nothing, though Exim names vdrelay" warned ""
check "apt-get purge vdrelay" apt_warned_in_root purge vdrelay
check "removed while Exim names vdrelay, it says so on standard error and what the mail does" warned "$exim_warning"
check "after purge, dpkg knows nothing of the package" forgotten
check "after purge, no file of the package is left ($(tr '\n' ' ' <<<"$package_files"))" test -z "$(left)"
check "after purge, the maps under /var/internet/ip are as they were" maps_kept
check "after purge, the user vdrelay and its group are still there" user_kept

# A host that has an MTA keeps it: with Postfix in place of Exim, the package brings nothing else.
in_root debconf-set-selections <<<"postfix postfix/main_mailer_type select Local only"
in_root debconf-set-selections <<<"postfix postfix/mailname string localhost"
with_exim=$(packages_in_root)
check "apt-get install postfix in the root (it replaces the default MTA)" apt_in_root install postfix
echo "apt-get install postfix removed: $(comm -23 <(echo "$with_exim") <(packages_in_root) | tr '\n' ' ')"
before=$(packages_in_root)
check "apt-get install ./$(basename "$deb") beside Postfix" apt_in_root install "$root_deb"
new=$(comm -13 <(echo "$before") <(packages_in_root) | tr '\n' ' ')
gone=$(comm -23 <(echo "$before") <(packages_in_root) | tr '\n' ' ')
check "beside Postfix the package brings nothing but itself (new: $new; gone: ${gone:-none})" \
  test "$new" = "vdrelay " -a -z "$gone"

# The pipe route's table for Postfix, as the guide's section 8.2 builds it with the package's script.
postfix_table_built() {
  run_in_root 0 "" "$examples/vdrelay-postfix-recipients" &&
    run_in_root 0 OK postmap -q info@example.com hash:/etc/postfix/vdrelay_recipients &&
    run_in_root 1 "" postmap -q nobody@example.com hash:/etc/postfix/vdrelay_recipients
}
check "$examples/vdrelay-postfix-recipients builds the table of what vdrelay delivers" postfix_table_built

# Postfix wired to vdrelay as the guide's section 8.1 says: its master.cf and main.cf blocks, the
# table in front of the socket, and the setting under Debian's cleanup line.
wire_postfix() {
  local cleanup
  guide_block "### 8.1 The socketmap route" 1 >>"$root/etc/postfix/master.cf" &&
    guide_block "### 8.1 The socketmap route" 2 >>"$root/etc/postfix/main.cf" &&
    grep -q '^virtual_alias_maps = ' "$root/etc/postfix/main.cf" &&
    guide_block "### 8.1 The socketmap route" 3 >"$root/etc/postfix/vdrelay_not_local" &&
    cleanup=$(guide_block "### 8.1 The socketmap route" 4) &&
    grep -qxF "$(head -n 1 <<<"$cleanup")" "$root/etc/postfix/master.cf" &&
    awk -v line="$(head -n 1 <<<"$cleanup")" -v under="$(tail -n +2 <<<"$cleanup")" \
      '{print} $0 == line {print under}' "$root/etc/postfix/master.cf" >"$work/master.cf" &&
    cat "$work/master.cf" >"$root/etc/postfix/master.cf"
}
# The guide shows the warning of that wiring in its section 1.
postfix_warning=$(guide_block "## 1. Build and install the package" 2)
check "apt-get remove vdrelay beside Postfix" apt_warned_in_root remove vdrelay
check "removed beside a Postfix that does not name vdrelay, Exim removed but its files left, it warns of nothing" \
  warned ""
check "apt-get install ./$(basename "$deb") again beside Postfix" apt_in_root install "$root_deb"
check "Postfix wired to vdrelay as the guide's section 8.1 says" wire_postfix
check "apt-get install --reinstall ./$(basename "$deb"), an upgrade" apt_warned_in_root install --reinstall "$root_deb"
check "an upgrade warns of nothing, though Postfix names vdrelay" warned ""
check "apt-get remove vdrelay" apt_warned_in_root remove vdrelay
warned_as_the_guide_shows() {
  [ "$(head -n 1 <<<"$postfix_warning")" = "vdrelay: Postfix's configuration still names vdrelay:" ] ||
    { echo "  the guide's section 1 shows no such warning"; return 1; }
  warned "$postfix_warning"
}
check "removed while Postfix names vdrelay, it says so on standard error, as the guide's section 1 shows" \
  warned_as_the_guide_shows

echo "install package: $failures failed"
[ "$failures" -eq 0 ]
