#!/usr/bin/env python3
"""A virtual serial device for the demo: a pseudo-terminal that sends
realistic traffic, reachable under a fixed name (a symbolic link).

    demo_feeder.py gps|meter|scale LINK

gps    NMEA 0183 sentences (GGA, RMC) at 4800 baud pace, once a second
meter  a bench multimeter/thermometer sending one reading line per second
scale  a laboratory balance printing weights when they settle

The link is removed when the feeder ends (SIGTERM, SIGINT or the end of input).
"""
import math
import os
import pty
import signal
import sys
import time
import tty
from datetime import datetime, timezone


def nmea(body):
    checksum = 0
    for ch in body.encode("ascii"):
        checksum ^= ch
    return "$%s*%02X\r\n" % (body, checksum)


def degrees_minutes(value, lat):
    hemi = ("N" if value >= 0 else "S") if lat else ("E" if value >= 0 else "W")
    value = abs(value)
    deg = int(value)
    minutes = (value - deg) * 60
    return ("%02d%07.4f" if lat else "%03d%07.4f") % (deg, minutes), hemi


def gps_lines(t):
    # A slow walk around a small circle near a lab bench.
    lat = 52.3702 + 0.0005 * math.sin(t / 60)
    lon = 4.8952 + 0.0008 * math.cos(t / 60)
    now = datetime.now(timezone.utc)
    hhmmss = now.strftime("%H%M%S") + ".00"
    la, ns = degrees_minutes(lat, True)
    lo, ew = degrees_minutes(lon, False)
    sats = 7 + int(t) % 4
    gga = "GPGGA,%s,%s,%s,%s,%s,1,%02d,0.9,%.1f,M,46.9,M,," % (
        hhmmss, la, ns, lo, ew, sats, 12.0 + math.sin(t / 30))
    rmc = "GPRMC,%s,A,%s,%s,%s,%s,%.1f,%.1f,%s,,,A" % (
        hhmmss, la, ns, lo, ew, 0.3 + 0.1 * math.sin(t), (t * 3) % 360, now.strftime("%d%m%y"))
    return nmea(gga) + nmea(rmc)


def meter_lines(t):
    temp = 21.5 + 0.8 * math.sin(t / 45) + 0.05 * math.sin(t * 7)
    volts = 4.998 + 0.004 * math.sin(t / 10)
    return "%s T=%+07.3fC V=%07.4fV\r\n" % (time.strftime("%H:%M:%S"), temp, volts)


def scale_lines(t):
    if int(t) % 5:
        return ""
    weight = 125.0 + 10 * math.sin(t / 20)
    return "ST,GS,%+9.2f g\r\n" % weight


KINDS = {"gps": gps_lines, "meter": meter_lines, "scale": scale_lines}


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in KINDS:
        print(__doc__, file=sys.stderr)
        return 2
    make, link = KINDS[sys.argv[1]], sys.argv[2]
    master, slave = pty.openpty()
    tty.setraw(master)
    tty.setraw(slave)
    name = os.ttyname(slave)
    os.close(slave)
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(name, link)

    running = [True]

    def stop(*_):
        running[0] = False

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    os.set_blocking(master, False)
    start = time.time()
    try:
        while running[0]:
            data = make(time.time() - start).encode("ascii")
            try:
                os.write(master, data)
            except (BlockingIOError, OSError):
                pass  # nobody reads the port yet: the line drops it, as a real one would
            time.sleep(1)
    finally:
        if os.path.islink(link):
            os.unlink(link)
        os.close(master)
    return 0


if __name__ == "__main__":
    sys.exit(main())
