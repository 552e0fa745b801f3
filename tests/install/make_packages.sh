#!/usr/bin/env bash
# The packages the package tests look at, made once for a test run (a ctest
# fixture) into OUT: the full one from this build tree, as "cpack -G DEB" in
# it makes it, and the headless one from a build without Qt of the same
# sources, as a release makes it (its build stays in BUILD_ROOT, so the next
# run only builds what changed).
#   make_packages.sh SOURCE BUILD OUT
set -euo pipefail
source=$1 build=$2 out=$3
rm -rf "$out"
mkdir -p "$out"
(cd "$out" && cpack -G DEB --config "$build/CPackConfig.cmake" >/dev/null)
PACKAGES=headless BUILD_ROOT="$build/package-builds" JOBS=${JOBS:-4} \
    bash "$source/packaging/debian/build-packages.sh" "$out" >/dev/null
