#!/usr/bin/env bash
# The end-to-end runs once under valgrind memcheck: every run of vdrelay and vdrelay-socketmap goes
# through it, and any invalid access, use of undefined memory or block lost by the program fails the step.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash tests/need-packages build-essential cmake ninja-build libdb5.3-dev db5.3-util libgtest-dev valgrind
dir=build/ci-memcheck
cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" --target vdrelay_tests vdrelay_fault_tests socketmap_tests
logs=$(realpath "$dir")/memcheck-logs
supp=$(realpath tests/ci.d/memcheck.supp)
rm -rf "$logs"
mkdir -p "$logs"
chmod 1777 "$logs"

# The suites run the binary at a fixed path: put valgrind in front of it there.
wrap() {
  local bin=$1
  if [ "$(head -c 4 "$bin")" = $'\x7fELF' ]; then
    cp -f "$bin" "$bin.real"
  fi
  cat >"$bin" <<WRAPPER
#!/bin/sh
exec valgrind -q --tool=memcheck --error-exitcode=98 --leak-check=full --show-leak-kinds=definite \\
  --errors-for-leak-kinds=definite --suppressions=$supp --read-inline-info=no --run-libc-freeres=no \\
  --child-silent-after-fork=yes --log-file=$logs/%p.log "$(realpath "$bin").real" "\$@"
WRAPPER
  chmod 755 "$bin"
}
wrap "$dir/tests/vdrelay-under-test"
wrap "$dir/tests/fault/vdrelay-under-fault"
wrap "$dir/socketmap/vdrelay-socketmap-under-test"

# Three suites with separate map trees, side by side. Left out: the tests that count descriptors or
# close 1 and 2, since valgrind holds descriptors of its own in the process; the fault tests
# that preload an allocator of their own, which cannot sit beside valgrind's; and a sendmail
# script whose interpreter is missing, since valgrind runs such an exec its own way (every other
# file at the sendmail path, and every end of a sendmail that ran, is run here).
"$dir/tests/vdrelay_tests" \
  --gtest_filter='-hand_off.sendmail_gets_the_recipients_and_the_message:alias_maps.many_addresses_do_not_run_out_of_descriptors:hand_off.sendmail_whose_interpreter_is_missing' \
  >"$logs/vdrelay_tests.out" 2>&1 &
e2e=$!
"$dir/tests/fault/vdrelay_fault_tests" \
  --gtest_filter='map_faults.values_at_and_over_the_limits:map_faults.damaged_map_files' \
  >"$logs/vdrelay_fault_tests.out" 2>&1 &
fault=$!
"$dir/socketmap/socketmap_tests" >"$logs/socketmap_tests.out" 2>&1 &
socketmap=$!
status=0
wait "$e2e" || { echo "vdrelay_tests failed under memcheck"; tail -40 "$logs/vdrelay_tests.out"; status=1; }
wait "$fault" || { echo "vdrelay_fault_tests failed under memcheck"; tail -40 "$logs/vdrelay_fault_tests.out"; status=1; }
wait "$socketmap" || { echo "socketmap_tests failed under memcheck"; tail -40 "$logs/socketmap_tests.out"; status=1; }

runs=$(find "$logs" -name '*.log' | wc -l)
reports=$(find "$logs" -name '*.log' -size +0 | wc -l)
echo "memcheck: $runs runs of vdrelay and vdrelay-socketmap, $reports with a report"
if [ "$reports" -ne 0 ]; then
  find "$logs" -name '*.log' -size +0 | head -5 | xargs cat
  status=1
fi
exit $status
