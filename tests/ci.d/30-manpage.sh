#!/usr/bin/env bash
# The manual pages render without a warning under groff and pass mandoc's lint, and quote every
# message that vdrelay and vdrelay-socketmap log.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash tests/need-packages groff-base mandoc python3
status=0
for page in doc/*.[1-8]; do
  [ -e "$page" ] || continue
  warnings=$( { groff -man -ww -z "$page" && mandoc -T lint "$page"; } 2>&1) || status=1
  if [ -n "$warnings" ]; then
    echo "$page:"
    echo "$warnings"
    status=1
  else
    echo "$page: clean"
  fi
done
/usr/bin/python3 tests/manpage_messages.py || status=1
exit "$status"
