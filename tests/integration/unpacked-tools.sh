# Sourced by the steps that build maps with the administrators' tools: postmap, postalias and makemap run from Debian's packages unpacked in the build folder, so the machine needs no MTA and keeps the one it has.
# shellcheck shell=bash
#
# Installing postfix or sendmail-bin would replace the machine's MTA (each provides
# mail-transport-agent): their packages are fetched with apt-get download and unpacked with
# dpkg-deb -x instead, and only the libraries they link with are installed, as ordinary packages.

unpacked_tools_packages=(postfix sendmail-bin)

# unpacked_tools DIR: the unpacked packages in DIR/root, fetched and unpacked once and kept for
# later runs; DIR/bin, first on PATH, holds postmap, postalias and makemap, each running the
# unpacked program with its libraries and a configuration of its own (DIR/postfix/main.cf,
# DIR/sendmail.cf). Fails when a package cannot be fetched: a tool that cannot be had cannot be
# tried.
unpacked_tools() {
  local dir=$1
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  [ -x "$dir/root/usr/sbin/postmap" ] && [ -x "$dir/root/usr/sbin/makemap" ] || unpacked_tools_fetch "$dir" || return 1
  unpacked_tools_libraries "$dir" || return 1
  unpacked_tools_wrap "$dir"
  PATH=$dir/bin:$PATH
}

# Downloads and unpacks the packages aside, and puts the root in place only once all is there:
# an interrupted run leaves nothing that a later one would take as done.
unpacked_tools_fetch() {
  local dir=$1 new=$1/root.new deb log
  rm -rf "$new" "$dir/deb"
  mkdir -p "$new" "$dir/deb"
  log=$dir/download.log
  # Lists that are missing or stale name no file to fetch: read them again once.
  if ! (cd "$dir/deb" && apt-get download "${unpacked_tools_packages[@]}") >"$log" 2>&1; then
    apt-get -o DPkg::Lock::Timeout=600 update -qq >>"$log" 2>&1 || true
    (cd "$dir/deb" && apt-get download "${unpacked_tools_packages[@]}") >>"$log" 2>&1 || {
      cat "$log" >&2
      echo "could not fetch ${unpacked_tools_packages[*]}: postmap, postalias and makemap cannot be tried" >&2
      return 1
    }
  fi
  for deb in "$dir"/deb/*.deb; do
    dpkg-deb -x "$deb" "$new" || return 1
  done
  rm -rf "$dir/root"
  mv "$new" "$dir/root"
}

# The libraries that the packages' programs link with (their lib* dependencies); the other
# dependencies are the packages' own scripts' and are not needed to run the tools.
unpacked_tools_libraries() {
  local deb libs=()
  for deb in "$1"/deb/*.deb; do
    # shellcheck disable=SC2207
    libs+=($(dpkg-deb -f "$deb" Depends | tr ',|' '\n' | sed 's/^ *//; s/[( ].*//' | grep '^lib' || true))
  done
  bash tests/need-packages "${libs[@]}"
}

# The wrappers and the tools' configurations. Postfix's defaults name its own accounts (postfix,
# postdrop), which a machine without Postfix lacks, and its own folders under /etc and /usr/lib:
# the configuration names unprivileged accounts that every Debian system has, and the unpacked
# folders. makemap reads sendmail.cf; an empty one will do.
unpacked_tools_wrap() {
  local dir=$1 tool
  mkdir -p "$dir/bin" "$dir/postfix"
  cat >"$dir/postfix/main.cf" <<EOF
mail_owner = mail
setgid_group = daemon
shlib_directory = $dir/root/usr/lib/postfix
meta_directory = $dir/root/etc/postfix
EOF
  : >"$dir/sendmail.cf"
  for tool in postmap postalias; do
    printf '#!/bin/sh\n# %s from the unpacked postfix package.\nLD_LIBRARY_PATH=%q\nexport LD_LIBRARY_PATH\nexec %q -c %q "$@"\n' \
      "$tool" "$dir/root/usr/lib/postfix" "$dir/root/usr/sbin/$tool" "$dir/postfix" >"$dir/bin/$tool"
  done
  printf '#!/bin/sh\n# makemap from the unpacked sendmail-bin package.\nexec %q -C %q "$@"\n' \
    "$dir/root/usr/sbin/makemap" "$dir/sendmail.cf" >"$dir/bin/makemap"
  chmod 755 "$dir/bin/postmap" "$dir/bin/postalias" "$dir/bin/makemap"
}
