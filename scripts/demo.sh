#!/usr/bin/env bash
# A demo for a machine without serial hardware: three virtual serial ports with
# realistic traffic (a GPS receiver, a bench meter, a laboratory balance),
# registered in a machine store of the demo's own, and the program started on
# them with settings and logs in a folder of the demo's own. Quitting the
# program ends the demo and removes everything it created.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
demo=$(mktemp -d "${TMPDIR:-/tmp}/tarnwell-demo.XXXXXX")
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$demo"
}
trap cleanup EXIT INT TERM

store="REGEDIT4

[HKEY_LOCAL_MACHINE\\Hardware\\DeviceMap\\SerialComm]"
user="REGEDIT4"
for kind in gps meter scale; do
    python3 scripts/demo_feeder.py "$kind" "$demo/tty-$kind" &
    pids+=($!)
    store+=$'\n'"\"demo-$kind\"=\"$demo/tty-$kind\""
    # Each port logs into the demo's folder, and the GPS starts logging at once.
    logging=0; [ "$kind" = gps ] && logging=1
    user+=$'\n\n'"[HKEY_CURRENT_USER\\Software\\Orvane\\Daxwell\\$demo/tty-$kind]"
    user+=$'\n'"\"logging\"=dword:0000000$logging"$'\n'"\"file\"=\"$demo/$kind.log\""
    user+=$'\n'"\"flowctrl\"=dword:00000000"
done
for kind in gps meter scale; do
    for _ in $(seq 50); do [ -L "$demo/tty-$kind" ] && break; sleep 0.1; done
done
printf '%s\n' "$store" > "$demo/machine.reg"
mkdir -p "$demo/config/tarnwell-datalogger"
printf '%s\n' "$user" > "$demo/config/tarnwell-datalogger/user.reg"

echo "Demo ports: $demo/tty-gps, $demo/tty-meter, $demo/tty-scale"
echo "Their logs: $demo/*.log (removed when the demo ends)"
TARNWELL_MACHINE_REG="$demo/machine.reg" XDG_CONFIG_HOME="$demo/config" \
    "${BUILD_DIR:-build}/app/tarnwell-datalogger" "$@"
