#!/usr/bin/env bash
# Maps rebuilt in place by postmap, postalias and makemap in a loop while hundreds of vdrelay
# runs read them: none may be refused. The tools run from their packages unpacked aside.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
cd "$repo"
bash tests/need-packages cmake ninja-build g++ libdb5.3-dev libgtest-dev
. tests/integration/unpacked-tools.sh
unpacked_tools build/unpacked-tools

out=build/map-rebuild
cmake -S . -B "$out" -G Ninja >/dev/null
cmake --build "$out" --target vdrelay_rebuild_test >/dev/null

tools=$repo/build/unpacked-tools
VDRELAY_TEST_MAKEMAP=$tools/root/usr/sbin/makemap VDRELAY_TEST_SENDMAIL_CF=$tools/sendmail.cf \
  "$out/tests/fault/vdrelay_rebuild_test"
