"""The figures of scripts/remote-figures.sh (see there): iqtone, iqtone-render, flood seconds."""

import functools

import array
import math
import os
import re
import socket
import statistics
import subprocess
import sys
import threading
import time

print = functools.partial(print, flush=True)  # each figure as soon as it is measured

IQTONE, RENDER, FLOOD_SECONDS = sys.argv[1], sys.argv[2], float(sys.argv[3])
RATE = 48000
CHUNK = 480  # frames of the monitor looked at together: 10 ms
# What each flooding client sends again and again.
FLOOD = os.environ.get("IQTONE_FLOOD", "*IDN?;:TONE1:FREQ?;:SYST:ERR?;:MEAS:PEAK?")


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.file = self.sock.makefile("rb")

    def write(self, line):
        self.sock.sendall(line.encode() + b"\n")

    def query(self, line):
        self.write(line)
        return self.file.readline().decode().strip()


class Monitor:
    """The sink's monitor, read as it comes: every frame kept, and each 10 ms chunk's arrival
    time and RMS."""

    def __init__(self, sink="iqtest"):
        self.proc = subprocess.Popen(
            ["parec", "--raw", "--format=s16le", "--rate=%d" % RATE, "--channels=2",
             "--latency-msec=10", "-d", sink + ".monitor"], stdout=subprocess.PIPE)
        self.chunks = []  # (arrival time, rms)
        self.data = bytearray()
        self.keep = False
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        while True:
            block = self.proc.stdout.read(CHUNK * 4)
            if not block:
                return
            now = time.monotonic()
            s = array.array("h", block[: len(block) // 4 * 4])
            rms = math.sqrt(sum(v * v for v in s) / max(1, len(s)))
            self.chunks.append((now, rms))
            if self.keep:
                self.data += block

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def round_trip(c):
    times = []
    for _ in range(1000):
        t = time.perf_counter()
        if not c.query("*IDN?").startswith("iqtone,"):
            raise RuntimeError("not iqtone's answer")
        times.append(time.perf_counter() - t)
    times.sort()
    print("*IDN? round trip: median %.3f ms of 1000 (fastest %.3f, 99th percentile %.3f ms)"
          % (1e3 * statistics.median(times), 1e3 * times[0], 1e3 * times[989]))


def heard(c, mon):
    delays = []
    c.write("*RST;:TONE1 OFF;:OUTP ON")
    for _ in range(20):
        time.sleep(0.6)  # silence at the sink
        sent = time.monotonic()
        c.write("TONE1 ON")
        while True:
            late = [t for t, rms in mon.chunks if t > sent and rms > 300]
            if late:
                delays.append(late[0] - sent)
                break
            if time.monotonic() - sent > 5:
                raise RuntimeError("the tone was not heard within 5 s")
            time.sleep(0.005)
        c.write("TONE1 OFF")
    print("setting heard at the sink: median %.0f ms of 20 (%.0f..%.0f ms)"
          % (1e3 * statistics.median(delays), 1e3 * min(delays), 1e3 * max(delays)))


# A flooding client in a process of its own at the lowest priority: what is measured is what
# serving the flood does to the sound, not what the flooding script's own CPU does to a machine
# of two cores.
FLOODER = """
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
f = s.makefile("rb")
n, end = 0, time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    s.sendall(sys.argv[3].encode() + b"\\n")
    f.readline()
    n += 1
print(n)
"""


def breaks(frames, period):
    """Where the recording stops following the periodic stream: each place it no longer
    matches, and the frames until it matches again (at any phase)."""
    found, lost, k, offset = [], 0, 0, None
    n = len(period)
    while k + n <= len(frames):
        if offset is not None and frames[k] == period[(k + offset) % n]:
            k += 1
            continue
        start = k
        offset = None
        while k + n <= len(frames) and offset is None:
            offset = next((o for o in range(n) if all(frames[k + j] == period[(k + j + o) % n]
                                                      for j in range(n))), None)
            if offset is None:
                k += 1
        if start > 0:
            found.append(start)
            lost += k - start
    return found, lost


def record(monitors, seconds, port, niceness):
    """Frames of each monitor over seconds, with two clients flooding commands if port is given;
    the flood's message count."""
    flooders = [subprocess.Popen(["nice", "-n", str(niceness), sys.executable, "-c", FLOODER,
                                  str(port), str(seconds), FLOOD], stdout=subprocess.PIPE,
                                 text=True)
                for _ in range(2 if port else 0)]
    for m in monitors:
        m.data = bytearray()
        m.keep = True
    time.sleep(seconds)
    count = sum(int(f.communicate()[0]) for f in flooders)
    out = []
    for m in monitors:
        m.keep = False
        data = bytes(m.data)
        out.append([int.from_bytes(data[i:i + 4], "little") for i in range(0, len(data) - 3, 4)])
    return out, count


def exact_while_flooding(c, port, mon):
    # 750 and 1500 Hz at 48000 frames/s repeat exactly every 64 frames, rounding included. The
    # change of format and back starts the stream afresh, from phase 0 as the renderer does.
    c.write("*RST;:FORM S24;:TONE1:FREQ 750;LEV -6;:TONE2:FREQ 1500;LEV -20;STAT ON;:FORM S16;"
            ":OUTP ON")
    c.query("*OPC?")
    ref = subprocess.run([RENDER, "--precise", "--f1", "750", "--level1", "-6", "--f2", "1500",
                          "--level2", "-20", "--frames", "64", "-o", "-"],
                         check=True, capture_output=True).stdout
    period = [int.from_bytes(ref[i:i + 4], "little") for i in range(0, 256, 4)]
    # The control: the same stream played by pacat into the second sink at the same time, so a
    # break that both show is the machine's, not the program's.
    # pacat keeps as little queued on the server as the program does.
    pacat = subprocess.Popen(["pacat", "--raw", "--format=s16le", "--rate=%d" % RATE,
                              "--channels=2", "--latency-msec=150", "--process-time-msec=50",
                              "-d", "iqtest2"], stdin=subprocess.PIPE)
    def feed():
        try:
            pacat.stdin.write(ref * (RATE * 600 // 64))
        except (BrokenPipeError, ValueError):
            pass  # pacat ended with the measurement

    threading.Thread(target=feed, daemon=True).start()
    control = Monitor("iqtest2")
    time.sleep(1)  # past the crossfade
    cases = (("no client", None, 0), ("2 clients flooding at the lowest priority", port, 19),
             ("2 clients flooding at normal priority", port, 0))
    try:
        for label, flood_port, niceness in cases:
            (ours, theirs), count = record((mon, control), FLOOD_SECONDS, flood_port, niceness)
            where, lost = breaks(ours, period)
            where2, lost2 = breaks(theirs, period)
            rate = " (%d messages of 4 commands, %.0f a second)" % (
                count, count * RATE / max(1, len(ours))) if flood_port else ""
            print("%s%s: iqtone %d frames, %d breaks (%d frames unlike the stream)%s; pacat "
                  "beside it %d frames, %d breaks (%d frames)"
                  % (label, rate, len(ours), len(where), lost,
                     "" if not where else ", first at frame %d" % where[0], len(theirs),
                     len(where2), lost2))
    finally:
        control.stop()
        pacat.kill()
        pacat.wait()


def main():
    proc = subprocess.Popen([IQTONE, "--headless", "--remote", "0"], stderr=subprocess.PIPE,
                            text=True)
    port = int(re.search(r":(\d+)", proc.stderr.readline()).group(1))
    mon = Monitor()
    try:
        c = Client(port)
        round_trip(c)
        heard(c, mon)
        exact_while_flooding(c, port, mon)
    finally:
        mon.stop()
        proc.terminate()
        proc.wait()


main()
