#!/usr/bin/env bash
# Makes the Debian packages of a release, each from its own build, with
# Debian's build flags (hardened as debhelper's, bindnow too):
#   tarnwell-datalogger            the program with its window (Qt)
#   tarnwell-datalogger-headless   the program without it, for a board with no
#                                  display and no Qt installed
# with their -dbgsym packages, into OUT (default: packages/ in the tree):
#   bash packaging/debian/build-packages.sh [OUT]
# PACKAGES="headless" (or "window") makes one of them; BUILD_ROOT says where
# the builds go (default: OUT/build); JOBS how many compilers run at once.
set -euo pipefail
source=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mkdir -p "${1:-$source/packages}" && cd "${1:-$source/packages}" && pwd)
builds=${BUILD_ROOT:-$out/build}
export DEB_BUILD_MAINT_OPTIONS=${DEB_BUILD_MAINT_OPTIONS:-hardening=+all}
eval "$(dpkg-buildflags --export=sh)"
for package in ${PACKAGES:-window headless}; do
    case $package in
        window) gui=ON ;;
        headless) gui=OFF ;;
        *) echo "build-packages.sh: no package '$package' (window, headless)" >&2; exit 2 ;;
    esac
    build=$builds/$package
    # No build type of CMake's own on top of Debian's flags; warnings shown, not fatal.
    cmake -S "$source" -B "$build" -G Ninja -DTARNWELL_WITH_GUI=$gui -DTARNWELL_TESTS=OFF \
        -DTARNWELL_BENCH=OFF -DTARNWELL_WERROR=OFF -DCMAKE_BUILD_TYPE=None \
        -DCMAKE_C_FLAGS="$CFLAGS $CPPFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS $CPPFLAGS" \
        -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" >/dev/null
    cmake --build "$build" -j"${JOBS:-$(nproc)}"
    (cd "$out" && cpack -G DEB --config "$build/CPackConfig.cmake" >/dev/null)
done
ls "$out"/*.deb "$out"/*.ddeb
