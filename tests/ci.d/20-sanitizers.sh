#!/usr/bin/env bash
# The whole test suite built with AddressSanitizer and UndefinedBehaviorSanitizer; the first report fails it.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash tests/need-packages build-essential cmake ninja-build libdb5.3-dev db5.3-util libgtest-dev
dir=build/ci-sanitizers
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$dir"
# The runs of vdrelay inherit these: a report ends the run with status 99, which no test accepts.
# Leaks are not looked for here: vdrelay keeps its table and map handles to the end by design,
# and libdb's buffers look lost to the leak checker; the memcheck step reports lost blocks.
export ASAN_OPTIONS=halt_on_error=1:exitcode=99:detect_leaks=0:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:exitcode=99:print_stacktrace=1
# Every suite: vdrelay's unit, end-to-end and fault tests, vdcheck's and vdrelay-socketmap's tests.
# The fault tests that preload the shim are left out by name: its allocator cannot sit beside the
# sanitizer's, and the g++ and clang++ builds run them.
ctest --test-dir "$dir" --output-on-failure -R '^(vdrelay_|vdcheck_|socketmap_)' -E '^vdrelay_fault_tests$'
shim_tests=memory_exhaustion.*:map_locks.read_errors_inside_the_library_defer
shim_tests+=:map_locks.allocation_failures_inside_the_library_never_refuse
shim_tests+=:process_faults.fork_failure_means_try_later:process_faults.an_exec_too_big_for_the_kernel_is_split
shim_tests+=:map_locks.alias_lookups_that_fail_after_the_open_defer:message_copy.*
"$dir/tests/fault/vdrelay_fault_tests" --gtest_filter="-$shim_tests"
