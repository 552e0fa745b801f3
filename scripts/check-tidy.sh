#!/usr/bin/env bash
# clang-tidy over the program's own code (not the tests, benchmarks or
# generated files) with the checks of .clang-tidy, on the compile commands of
# ${BUILD_DIR:-build}, which scripts/build.sh writes: any finding fails. Then
# the rule that makes getenv safe on any thread and that clang-tidy cannot see:
# the program never changes its own environment (engine/system_text.h).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
folders='engine|settings|headless|fleet|ui|controls|app'
status=0

if grep -rnE '(^|[^[:alnum:]_])(setenv|putenv|unsetenv|clearenv|qputenv|qunsetenv)[[:space:]]*\(' \
    --include='*.cpp' --include='*.h' engine settings headless fleet ui controls app |
    grep -vE '^[^:]+:[0-9]+:[[:space:]]*//'; then
    echo "check-tidy: the program changes its own environment (see engine/system_text.h)"
    status=1
fi

[ -f "$build/compile_commands.json" ] || {
    echo "check-tidy: no $build/compile_commands.json: build first (scripts/build.sh)"
    exit 1
}
root=$(printf '%s' "$PWD" | sed 's/[][\.*^$+?(){}|]/\\&/g')
tidy=$(command -v run-clang-tidy-14 || command -v run-clang-tidy)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# The files are a pattern on the paths of the compile commands.
if ! "$tidy" -p "$build" -j "$(nproc)" -quiet -header-filter="^$root/($folders)/" \
    "^$root/($folders)/" >"$log" 2>&1; then
    # The findings, without the tool's command lines and counts of others.
    sed 's/\x1b\[[0-9;]*m//g' "$log" |
        grep -vE '^(clang-tidy|[0-9]+ warnings? (and [0-9]+ errors? )?generated|Suppressed|Use -header-filter|Running clang-tidy)' ||
        true
    echo "check-tidy: findings above (.clang-tidy says which checks and why)"
    status=1
else
    echo "check-tidy: $(grep -c '^clang-tidy' "$log") files, nothing found"
fi
exit $status
