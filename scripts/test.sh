#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: the Linux
# build's, then the Windows build's under Wine. Our own builds here make
# warnings fatal; two more builds check that a Release build and one with
# Debian's packaging flags build, their warnings shown but not fatal, as a
# user's or a packager's build is.
set -euo pipefail
cd "$(dirname "$0")/.."
export TARNWELL_WERROR=ON
bash scripts/build.sh
export QT_QPA_PLATFORM=offscreen
status=0
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j"$(nproc)" --timeout 300 || status=$?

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

# Each Windows suite starts Wine once, in a prefix of its own.
started=$SECONDS
export WINDOWS_BUILD_DIR=${WINDOWS_BUILD_DIR:-${BUILD_DIR:-build}-windows}
bash scripts/build-windows.sh
ctest --test-dir "$WINDOWS_BUILD_DIR" --output-on-failure -j3 --timeout 900 || status=$?
echo "Windows build and suites: $((SECONDS - started)) s"
exit $status
