#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: the Linux
# build's, then the same suite under AddressSanitizer with UBSan and under
# ThreadSanitizer, then the Windows build's under Wine. The layout of every
# source (clang-format) and the program's code (clang-tidy) are checked on the
# way. Our own builds here make warnings fatal; two more builds check that a
# Release build and one with Debian's packaging flags build, their warnings
# shown but not fatal, as a user's or a packager's build is.
set -euo pipefail
cd "$(dirname "$0")/.."
export TARNWELL_WERROR=ON
started=$SECONDS
bash scripts/build.sh
export QT_QPA_PLATFORM=offscreen
status=0
# The tests mostly wait (on their ports, the programs they start, deadlines):
# six at a time keep a 2-core machine busy, as in the sanitizer runs.
jobs=$(nproc)
[ "$jobs" -ge 6 ] || jobs=6
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j"$jobs" --timeout 300 || status=$?
echo "Linux build and suite: $((SECONDS - started)) s"

# The layout of every file, then clang-tidy on the plain build's compile commands.
started=$SECONDS
bash scripts/check-format.sh || status=$?
bash scripts/check-tidy.sh || status=$?
echo "Format and clang-tidy: $((SECONDS - started)) s"

# The program as others build it: no tests, no benchmarks, nothing fatal.
started=$SECONDS
others=(-G Ninja -DTARNWELL_WERROR=OFF -DTARNWELL_TESTS=OFF -DTARNWELL_BENCH=OFF)
release=${BUILD_DIR:-build}-release
(
    cmake -S . -B "$release" "${others[@]}" -DCMAKE_BUILD_TYPE=Release >/dev/null &&
        cmake --build "$release" -j"$(nproc)"
) || status=$?
# As debhelper builds a package: Debian's default flags, CPPFLAGS with the
# compiler's, and no build type of CMake's own on top.
hardened=${BUILD_DIR:-build}-hardened
(
    eval "$(dpkg-buildflags --export=sh)" &&
        cmake -S . -B "$hardened" "${others[@]}" -DCMAKE_BUILD_TYPE=None \
            -DCMAKE_C_FLAGS="$CFLAGS $CPPFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS $CPPFLAGS" \
            -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" -DCMAKE_SHARED_LINKER_FLAGS="$LDFLAGS" \
            >/dev/null &&
        cmake --build "$hardened" -j"$(nproc)"
) || status=$?
echo "Release and packaging-flag builds: $((SECONDS - started)) s"

# The engine, settings, headless and fleet suites again under the sanitizers,
# each build in a folder of its own. Without the windows: with them, the two
# builds and their suites would double the time CI takes.
export CMAKE_ARGS="-DTARNWELL_WITH_GUI=OFF ${CMAKE_ARGS:-}"
# The fifty copies of the fleet at scale run in the plain suite only: fifty
# sanitized programs would take a small machine's memory and minutes, and
# find nothing the fleet's other suites do not try under the sanitizers.
started=$SECONDS
bash scripts/sanitize.sh address,undefined -LE fleet-scale || status=$?
echo "AddressSanitizer and UBSan build and suite: $((SECONDS - started)) s"
started=$SECONDS
bash scripts/sanitize.sh thread -LE fleet-scale || status=$?
echo "ThreadSanitizer build and suite: $((SECONDS - started)) s"

# Each Windows suite starts Wine once, in a prefix of its own.
started=$SECONDS
export WINDOWS_BUILD_DIR=${WINDOWS_BUILD_DIR:-${BUILD_DIR:-build}-windows}
bash scripts/build-windows.sh
ctest --test-dir "$WINDOWS_BUILD_DIR" --output-on-failure -j3 --timeout 900 || status=$?
echo "Windows build and suites: $((SECONDS - started)) s"
exit $status
