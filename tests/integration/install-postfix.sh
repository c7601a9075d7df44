#!/usr/bin/env bash
# Installs Debian's Postfix for the tests when it is missing, as "Local only" and without
# letting the package start its own instance; refuses when another mail system is installed.
set -euo pipefail
cd "$(dirname "$0")/../.."

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

if installed postfix; then
  exit 0
fi
# Installing postfix would remove any other MTA (they all provide mail-transport-agent).
other=$(dpkg-query -W -f='${Package} ${Status} ${Provides}\n' 2>/dev/null |
  awk '/install ok installed/ && /mail-transport-agent/ {print $1}')
if [ -n "$other" ]; then
  echo "refusing to install postfix: this machine has another mail system installed: $other" >&2
  exit 1
fi

echo "postfix postfix/main_mailer_type select Local only" | debconf-set-selections
echo "postfix postfix/mailname string localhost" | debconf-set-selections

# A policy-rc.d that answers 101 keeps the package's own instance from starting.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  trap 'rm -f "$policy"' EXIT
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
fi
bash tests/need-packages postfix
