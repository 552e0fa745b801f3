#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing;
# with arguments, those packages instead. The package tests run lintian, read the
# manual page with man, complete in bash and trace the headless copy with strace.
set -euo pipefail
packages=(build-essential cmake ninja-build pkg-config googletest libgtest-dev
          qt6-base-dev qt6-svg-dev libgl-dev fonts-dejavu-core xdg-utils python3 dpkg-dev
          xvfb x11-utils xdotool xclip ser2net socat systemd tshark nlohmann-json3-dev
          libsystemd-dev libmosquitto-dev libssl-dev mosquitto mosquitto-clients openssl logrotate
          lintian man-db bash-completion strace
          clang-tidy-14 clang-format-14 tzdata faketime)
[ $# -gt 0 ] && packages=("$@")
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
# tshark asks whether ordinary users may capture; the tests only read files.
echo "wireshark-common wireshark-common/install-setuid boolean false" | $sudo debconf-set-selections
DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=300 install -y -qq \
    --no-install-recommends "${missing[@]}" </dev/null
