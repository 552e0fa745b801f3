#!/usr/bin/env bash
# Builds the program and its tests under the sanitizers, into a build folder of
# their own, and runs the Linux suite there:
#   bash scripts/sanitize.sh address,undefined   # AddressSanitizer and UBSan
#   bash scripts/sanitize.sh thread              # ThreadSanitizer
# Further arguments go to ctest (-R Replug, --repeat until-fail:20, -L engine).
# Warnings are fatal, a finding fails its test: ASan and UBSan end the program,
# TSan makes it exit with 66. tests/tsan.supp holds what is suppressed, and why.
set -euo pipefail
cd "$(dirname "$0")/.."
sanitizers=${1:?"which: address,undefined or thread"}
shift
case $sanitizers in
    address,undefined) suffix=asan ;;
    thread) suffix=tsan ;;
    *) echo "sanitize.sh: address,undefined or thread, not $sanitizers" >&2; exit 2 ;;
esac
build=${BUILD_DIR:-build}-$suffix
bash scripts/deps.sh
# -O1 with line tables only: half the time of -O2 -g to build, and the
# sanitizers' reports still name file and line.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWELL_WERROR=ON \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DTARNWELL_BENCH=OFF -DTARNWELL_SANITIZE="$sanitizers" ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$(nproc)"
# The programs the tests start read the same options.
export ASAN_OPTIONS="strict_string_checks=1:detect_stack_use_after_return=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# The suppressions where every user may read them: some tests run the program
# as another user, who may not enter a clone in a private folder.
suppressions=$(mktemp /tmp/tarnwell-tsan.XXXXXX)
trap 'rm -f "$suppressions"' EXIT
cp tests/tsan.supp "$suppressions"
chmod 644 "$suppressions"
export TSAN_OPTIONS="suppressions=$suppressions${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
export QT_QPA_PLATFORM=offscreen
# The tests mostly wait (on their ports, the programs they start, deadlines):
# six at a time keep even a 2-core machine busy, not overloaded.
jobs=$(nproc)
[ "$jobs" -ge 6 ] || jobs=6
ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 300 "$@"
