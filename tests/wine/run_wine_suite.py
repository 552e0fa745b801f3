#!/usr/bin/env python3
"""Runs one Windows test executable under Wine, all its cases in one Wine start.

Each run gets a fresh Wine prefix in a temporary folder and pseudo-terminals of
its own, registered as the COM ports COM1, COM2, ... of that prefix (so the
default mapping of COM1 to this machine's console never applies). This script
holds the masters and answers the test over a loopback socket: it sends bytes
into a port, streams or trickles into it, reports the line settings the program applied
(read back through the master) and closes a master to make a port vanish.

    run_wine_suite.py --shim libshim.so --ports 24 -- suite.exe [gtest args]
"""

import argparse
import fcntl
import os
import select
import shutil
import signal
import socket
import socketserver
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

TCGETS2 = 0x802C542A
TERMIOS2 = struct.Struct("4I B 19s 2I")


class Pty:
    def __init__(self, name):
        self.name = name
        self.master, slave = os.openpty()
        self.path = os.ttyname(slave)
        # Raw on the line the program opens, so nothing sent is echoed back or
        # translated before the program sets its own mode.
        attrs = termios.tcgetattr(self.master)
        attrs[0] = attrs[1] = attrs[3] = 0
        termios.tcsetattr(self.master, termios.TCSANOW, attrs)
        os.close(slave)
        fcntl.fcntl(self.master, fcntl.F_SETFL, fcntl.fcntl(self.master, fcntl.F_GETFL) | os.O_NONBLOCK)
        self.lock = threading.Lock()
        self.streaming = None

    def send(self, data, deadline=60.0):
        end = time.monotonic() + deadline
        view = memoryview(data)
        while view:
            if self.master < 0 or time.monotonic() > end:
                return False
            try:
                n = os.write(self.master, view)
                view = view[n:]
            except BlockingIOError:
                select.select([], [self.master], [], 0.5)
            except OSError:
                return False
        return True

    def state(self):
        raw = fcntl.ioctl(self.master, TCGETS2, bytes(TERMIOS2.size))
        iflag, _, cflag, _, _, _, _, ospeed = TERMIOS2.unpack(raw)
        return ospeed, cflag, iflag

    def stream(self, on, chunk=0, interval=0.0):
        """As fast as the port takes it, or `chunk` bytes every `interval` seconds."""
        if on and not self.streaming:
            stop = threading.Event()
            size = chunk or 256
            block = bytes(range(256)) * (size // 256 + 2)

            def run():
                # Byte i of the stream is i % 256, across partial writes too.
                offset = 0
                due = time.monotonic()
                while not stop.is_set():
                    if interval:
                        due += interval
                        if stop.wait(max(0.0, due - time.monotonic())):
                            return
                    left = size
                    while left and not stop.is_set():
                        try:
                            n = os.write(self.master, block[offset:offset + left])
                            offset = (offset + n) % 256
                            left -= n if interval else left
                        except BlockingIOError:
                            select.select([], [self.master], [], 0.05)
                        except OSError:
                            return

            thread = threading.Thread(target=run, daemon=True)
            self.streaming = (stop, thread)
            thread.start()
        elif not on and self.streaming:
            stop, thread = self.streaming
            stop.set()
            thread.join()
            self.streaming = None

    def close(self):
        self.stream(False)
        if self.master >= 0:
            os.close(self.master)
            self.master = -1


class Control(socketserver.StreamRequestHandler):
    """One request per connection: a command line, its payload, one reply line."""

    def handle(self):
        words = self.rfile.readline().decode().split()
        if not words:
            return
        ptys = self.server.ptys
        try:
            pty = ptys[int(words[1])]
            if words[0] == "SEND":
                data = self.rfile.read(int(words[2]))
                ok = pty.send(data)
                self.reply("OK" if ok else "ERR")
            elif words[0] == "STATE":
                self.reply("OK %d %d %d" % pty.state())
            elif words[0] == "STREAM":
                # STREAM n 1 [bytes milliseconds]: a trickle of that many bytes
                # at that interval.
                chunk = int(words[3]) if len(words) > 4 else 0
                pty.stream(words[2] == "1", chunk, int(words[4]) / 1000.0 if chunk else 0.0)
                self.reply("OK")
            elif words[0] == "CLOSE":
                pty.close()
                self.reply("OK")
            elif words[0] == "REPLUG":
                # A new device behind the same COM name, as a replugged adapter
                # is: Wine opens the port through this link in the prefix.
                pty.close()
                fresh = Pty(pty.name)
                ptys[int(words[1])] = fresh
                link = os.path.join(self.server.prefix, "dosdevices", pty.name.lower())
                os.symlink(fresh.path, link + ".new")
                os.replace(link + ".new", link)
                self.reply("OK")
            else:
                self.reply("ERR unknown command")
        except (IndexError, ValueError, OSError) as e:
            self.reply("ERR %s" % e)

    def reply(self, text):
        self.wfile.write((text + "\n").encode())


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def wine_env(prefix, shim):
    env = dict(os.environ)
    env.update(WINEPREFIX=prefix, WINEDEBUG=os.environ.get("TARNWELL_WINEDEBUG", "-all"), WINEARCH="win64",
               # No Mono or Gecko set-up, no windows: none is needed here.
               WINEDLLOVERRIDES="mscoree,mshtml=")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    env["LD_PRELOAD"] = shim + (":" + env["LD_PRELOAD"] if env.get("LD_PRELOAD") else "")
    return env


def start_display():
    """Xvfb on a display number it finds free itself; returns (process, ":N")."""
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24",
                             "-nolisten", "tcp"], pass_fds=(write,), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    while not number.endswith(b"\n"):
        ready, _, _ = select.select([read], [], [], 30)
        chunk = os.read(read, 16) if ready else b""
        if not chunk:
            break
        number += chunk
    os.close(read)
    if not number.strip():
        xvfb.kill()
        raise RuntimeError("Xvfb did not start")
    return xvfb, ":" + number.decode().strip()


def run(cmd, env, timeout):
    return subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, timeout=timeout)


def main():
    # CTest ends a test that runs too long with SIGTERM: clean up all the same.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    parser = argparse.ArgumentParser()
    parser.add_argument("--shim", required=True)
    parser.add_argument("--ports", type=int, default=0)
    parser.add_argument("--timeout", type=float, default=600)
    parser.add_argument("--small-disk", type=int, default=0, metavar="KIB",
                        help="mount a tmpfs of this size for the suite, where root may")
    parser.add_argument("--display", action="store_true",
                        help="give the run a virtual X display of its own (Xvfb), and Wine a "
                             "desktop window inside it")
    parser.add_argument("--expect", action="append", default=[],
                        help="a text the command's output must hold (repeatable)")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    wine = shutil.which("wine") or shutil.which("wine64")
    if not wine or not command:
        print("run_wine_suite: wine and a command are needed", file=sys.stderr)
        return 2

    started = time.monotonic()
    prefix = tempfile.mkdtemp(prefix="tarnwell-wine-")
    env = wine_env(prefix, os.path.abspath(args.shim))
    ptys = []
    server = None
    small_disk = None
    xvfb = None
    try:
        if args.display:
            xvfb, env["DISPLAY"] = start_display()
        if args.small_disk:
            # A real file system that fills: the suite sees Windows' disk-full
            # error on it. Without the right to mount, those cases skip.
            folder = os.path.join(prefix, "small-disk")
            os.mkdir(folder)
            if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dk" % args.small_disk,
                               "tmpfs", folder], stdin=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0:
                small_disk = folder
                env["TARNWELL_SMALL_DISK"] = "Z:" + folder.replace("/", "\\")
        run(["wineboot", "-i"], env, 300)
        ptys = [Pty("COM%d" % (i + 1)) for i in range(args.ports)]
        if ptys or args.display:
            reg = os.path.join(prefix, "ports.reg")
            with open(reg, "w") as f:
                f.write("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\n")
                for p in ptys:
                    f.write('"%s"="%s"\n' % (p.name, p.path))
                if args.display:
                    # Windows inside one desktop window that Wine draws itself,
                    # frames included: no window manager is needed.
                    f.write("\n[HKEY_CURRENT_USER\\Software\\Wine\\Explorer]\n"
                            '"Desktop"="Default"\n'
                            "\n[HKEY_CURRENT_USER\\Software\\Wine\\Explorer\\Desktops]\n"
                            '"Default"="1024x768"\n')
            run([wine, "regedit", "/S", "Z:" + reg.replace("/", "\\")], env, 120)
            # The port map is read when the prefix starts.
            run(["wineserver", "-k"], env, 60)
            run(["wineserver", "-w"], env, 60)

        server = Server(("127.0.0.1", 0), Control)
        server.ptys = ptys
        server.prefix = prefix
        threading.Thread(target=server.serve_forever, daemon=True).start()
        env["TARNWELL_PTY_HOST"] = "127.0.0.1:%d" % server.server_address[1]
        # Two-digit names first: the first tests open COM10 and up, which only
        # the "\\.\" prefix reaches.
        ordered = sorted(ptys, key=lambda p: (len(p.name) < 5, len(p.name), p.name))
        env["TARNWELL_TEST_PORTS"] = ",".join(p.name for p in ordered)
        server.ptys = {i: p for i, p in enumerate(ordered)}
        prepared = time.monotonic()
        if args.expect:
            result = subprocess.run([wine] + command, env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, timeout=args.timeout)
            output = result.stdout.decode("utf-8", "replace")
            sys.stdout.write(output)
            missing = [e for e in args.expect if e not in output]
            for e in missing:
                print("run_wine_suite: output lacks %r" % e, file=sys.stderr)
            code = result.returncode or (1 if missing else 0)
        else:
            code = run([wine] + command, env, args.timeout).returncode
        print("run_wine_suite: prefix ready in %.1f s, suite ran %.1f s" %
              (prepared - started, time.monotonic() - prepared), file=sys.stderr)
        return code
    except SystemExit:
        print("run_wine_suite: stopped", file=sys.stderr)
        return 1
    except subprocess.TimeoutExpired as e:
        print("run_wine_suite: %s timed out" % e.cmd, file=sys.stderr)
        return 1
    finally:
        subprocess.run(["wineserver", "-k"], env=env, stdin=subprocess.DEVNULL)
        if server:
            server.shutdown()
        for p in ptys:
            p.close()
        if small_disk:
            subprocess.run(["umount", "-l", small_disk], stdin=subprocess.DEVNULL)
        shutil.rmtree(prefix, ignore_errors=True)
        if xvfb:
            xvfb.terminate()
            xvfb.wait()


if __name__ == "__main__":
    sys.exit(main())
