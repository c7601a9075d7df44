#!/usr/bin/env bash
# A short run of each libFuzzer target from its committed seeds; any crash or failed check fails it.
# fuzz/README.md gives the longer run.
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$(pwd)
bash tests/need-packages build-essential cmake ninja-build clang libclang-rt-dev libdb5.3-dev db5.3-util libgtest-dev
dir=build/ci-fuzz
seconds=${FUZZ_SECONDS:-10}
cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(parse_address_fuzz alias_fuzz run_fuzz socketmap_request_fuzz)
cmake --build "$dir" --target "${targets[@]}"
work=$(realpath "$dir")/fuzz-smoke
rm -rf "$work"
status=0
for target in "${targets[@]}"; do
  # New inputs go to a scratch corpus; the committed seeds stay as they are.
  mkdir -p "$work/$target"
  # An alias loop that doubles its addresses across two IP addresses reopens an alias map for
  # each of up to a million addresses before it is refused, by the map rules: tens of seconds
  # under the sanitizers on a busy machine. Such an input is slow, not hung.
  if (cd "$work" && "../fuzz/$target" -max_total_time="$seconds" -timeout=120 -max_len=4096 \
    -dict="$src/fuzz/vdrelay.dict" -print_final_stats=1 \
    "$work/$target" "$src/fuzz/corpus/$target" >"$work/$target.log" 2>&1); then
    echo "$target: $(grep -o 'number_of_executed_units: [0-9]*' "$work/$target.log" | cut -d' ' -f2) inputs, no crash"
  else
    echo "$target FAILED:"
    tail -40 "$work/$target.log"
    status=1
  fi
done
exit $status
