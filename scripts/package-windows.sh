#!/usr/bin/env bash
# Makes the Windows release: installs what is missing, cross-builds the program
# (scripts/build-windows.sh), and writes to dist/
#   tarnwell-datalogger-<version>-windows-x64-setup.exe     the installer
#   tarnwell-datalogger-<version>-windows-x64-portable.zip  the portable copy
# The version is the one of the project() line in CMakeLists.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${WINDOWS_BUILD_DIR:-build-windows}
WINDOWS_BUILD_DIR=$build bash scripts/build-windows.sh
cmake --build "$build" --target windows-release
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
mkdir -p dist
for f in setup.exe portable.zip; do
    name=tarnwell-datalogger-$version-windows-x64-$f
    cp -f "$build/packaging/windows/$name" dist/
    echo "dist/$name"
done
# Unsigned files: the checksums are how a user can tell that a download is ours.
(cd dist && sha256sum tarnwell-datalogger-"$version"-windows-x64-{setup.exe,portable.zip} > SHA256SUMS)
echo "dist/SHA256SUMS"
