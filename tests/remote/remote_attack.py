#!/usr/bin/python3
"""iqtone --headless --remote under attack, on a private PulseAudio server (null sinks "iqtest"
and "iqtest2"): one client sends what costs the instrument most (lines of profiles nested without
end and over the size cap, lines of thousands of queries and measurements, lines over the length
limit, bursts of thousands of lines) and reads its answers as fast as they come; a second client
asks *IDN? every 20 ms; the sink's monitor is recorded all along and compared frame by frame with
the stream iqtone-render makes of the same settings. pacat plays that stream into the second sink
as the control, recorded the same way: a break that both show is the machine's.

Prints the *IDN? round trips (median, slowest) and the frames lost (unlike the stream) in ours
and in the control. With --check (the CTest) it fails when ours lost a frame while the control
lost none, or when an *IDN? went unanswered or was answered wrongly; a run in which the control
broke too says nothing of ours and is tried again, up to three times (then it is skipped, exit
77: the machine could not play a plain stream either).

  remote_attack.py IQTONE IQTONE_RENDER SECONDS [--check]

IQTONE_ATTACKERS sets how many clients attack at once (1 by default; the program serves 4).
"""

import functools
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

print = functools.partial(print, flush=True)

RATE = 48000
SINK = os.environ.get("IQTONE_TEST_SINK", "iqtest")
CONTROL_SINK = "iqtest2"
# 750 and 1500 Hz at 48000 frames/s repeat exactly every 64 frames, rounding included; the
# change of format and back starts the stream afresh, from phase 0 as the renderer does.
SETTINGS = ("*RST;:FORM S24;:TONE1:FREQ 750;LEV -6;:TONE2:FREQ 1500;LEV -20;STAT ON;:FORM S16;"
            ":OUTP ON")
RENDER_ARGS = ["--precise", "--f1", "750", "--level1", "-6", "--f2", "1500", "--level2", "-20",
               "--frames", "64"]
PERIOD = 64
IDN_EVERY = 0.02

# The attacker, in a process of its own so that its Python does not slow the measuring one: what
# it sends over and over, in argv[3]'s folder, until argv[2] seconds are over.
ATTACKER = r"""
import socket, sys, threading, time
port, seconds, folder = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
s = socket.create_connection(("127.0.0.1", port))
def drain():
    try:
        while s.recv(1 << 16):
            pass
    except OSError:
        pass
threading.Thread(target=drain, daemon=True).start()
deep = '"%s/deep.json"' % folder
huge = '"%s/huge.json"' % folder
lines = [
    ";".join(["CORR:PROF " + deep] * 20 + ["CORR:PROF " + huge, "*OPC?"]),
    ";".join(["TONE1:FREQ?", "LEV?", ":CORR:DEL?", ":SYST:ERR?"] * 1200) + ";:*OPC?",
    ";".join(["MEAS:ALL?", ":MEAS:THD?", ":MEAS:IMD3:LOW?"] * 4),
    "A" * (100 * 1024),
    "*IDN?;:SYST:ERR?\n" * 2000 + "*OPC?",
]
end = time.monotonic() + seconds
try:
    while time.monotonic() < end:
        for line in lines:
            s.sendall(line.encode() + b"\n")
except OSError:
    pass
"""


class Recorder:
    """A sink's monitor, every frame kept from keep() on, as 32-bit words (one per frame)."""

    def __init__(self, sink):
        # A long queue: what is measured is the sink, and a recorder woken late on a loaded
        # machine must not lose frames of its own.
        self.proc = subprocess.Popen(
            ["parec", "--raw", "--format=s16le", "--rate=%d" % RATE, "--channels=2",
             "--latency-msec=250", "-d", sink + ".monitor"], stdout=subprocess.PIPE)
        self.data = bytearray()
        self.keeping = False
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        while True:
            block = self.proc.stdout.read(4 * 480)
            if not block:
                return
            if self.keeping:
                self.data += block

    def keep(self):
        self.data = bytearray()
        self.keeping = True

    def frames(self):
        self.keeping = False
        d = bytes(self.data)
        return [int.from_bytes(d[i:i + 4], "little") for i in range(0, len(d) - 3, 4)]

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def frames_lost(frames, period):
    """The breaks in the periodic stream, from where the recording first locks on to it, and the
    frames they lost: each break ends where the stream is found again, at any phase; it lost the
    frames unlike the stream in it, or as many as its jump of phase skipped (at least one, even
    for a jump by a whole number of periods, which the recording cannot tell from none)."""
    n = len(period)

    def phase_at(k):
        """The phase p at which frames[k + j] == period[(k + j + p) % n] for a whole period."""
        for o in range(n):
            if all(frames[k + j] == period[(o + j) % n] for j in range(n)):
                return (o - k) % n
        return None

    def find(k):
        """The first frame from k on where the stream is found again, and its phase."""
        while k + n <= len(frames):
            phase = phase_at(k)
            if phase is not None:
                return k, phase
            k += 1
        return len(frames), None

    k, phase = find(0)  # the recording's own start is not a loss
    breaks, lost = 0, 0
    while k < len(frames):
        if frames[k] == period[(k + phase) % n]:
            k += 1
            continue
        start, before = k, phase
        k, phase = find(k)
        skipped = (phase - before) % n if phase is not None else 0
        breaks += 1
        lost += max(1, k - start, skipped)
    return breaks, lost


def start_program(iqtone):
    proc = subprocess.Popen([iqtone, "--headless", "--remote", "0"], stderr=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, text=True)
    m = re.search(r"on 127\.0\.0\.1:(\d+)", proc.stderr.readline())
    if not m:
        proc.kill()
        raise RuntimeError("iqtone --headless said no port")
    threading.Thread(target=proc.stderr.read, daemon=True).start()  # the rest, unread
    return proc, int(m.group(1))


def ask(sock, reader, line):
    sock.sendall(line.encode() + b"\n")
    return reader.readline().decode().strip()


def attack_once(port, render, seconds, folder):
    """One attack: the *IDN? round trips (None for one not answered within 5 s or answered
    wrongly), and the breaks and frames lost in ours and in the control."""
    period_bytes = subprocess.run([render, *RENDER_ARGS, "-o", "-"], check=True,
                                  capture_output=True).stdout
    period = [int.from_bytes(period_bytes[i:i + 4], "little") for i in range(0, 4 * PERIOD, 4)]
    pacat = subprocess.Popen(["pacat", "--raw", "--format=s16le", "--rate=%d" % RATE,
                              "--channels=2", "--latency-msec=150", "--process-time-msec=50",
                              "-d", CONTROL_SINK], stdin=subprocess.PIPE)

    def feed():
        try:
            pacat.stdin.write(period_bytes * (RATE * 600 // PERIOD))
        except (BrokenPipeError, ValueError):
            pass  # pacat ended with the measurement

    threading.Thread(target=feed, daemon=True).start()
    ours, control = Recorder(SINK), Recorder(CONTROL_SINK)
    good = socket.create_connection(("127.0.0.1", port))
    good.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    good.settimeout(5)
    reader = good.makefile("rb")
    try:
        if ask(good, reader, SETTINGS + ";*OPC?") != "1":
            raise RuntimeError("the settings were not taken")
        identity = ask(good, reader, "*IDN?")
        time.sleep(1.0)  # past the crossfade, both recordings running
        ours.keep()
        control.keep()
        attackers = [subprocess.Popen([sys.executable, "-c", ATTACKER, str(port), str(seconds),
                                       folder])
                     for _ in range(int(os.environ.get("IQTONE_ATTACKERS", "1")))]
        times = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            t = time.perf_counter()
            try:
                answer = ask(good, reader, "*IDN?")
            except socket.timeout:
                answer = None
            times.append(time.perf_counter() - t if answer == identity else None)
            time.sleep(IDN_EVERY)
        for attacker in attackers:
            attacker.kill()
            attacker.wait()
        time.sleep(0.5)  # what the sink played until now, through the recorders' queues
        return times, frames_lost(ours.frames(), period), frames_lost(control.frames(), period)
    finally:
        good.close()
        ours.stop()
        control.stop()
        pacat.kill()
        pacat.wait()


def main():
    iqtone, render, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    check = "--check" in sys.argv[4:]
    folder = tempfile.mkdtemp(prefix="iqtone-attack.")
    with open(os.path.join(folder, "deep.json"), "w") as f:
        f.write("[" * (1 << 20))
    with open(os.path.join(folder, "huge.json"), "w") as f:
        f.write(" " * (2 << 20))
    proc, port = start_program(iqtone)
    try:
        for attempt in range(1, 4 if check else 2):
            times, (breaks, lost), (breaks_control, lost_control) = attack_once(
                port, render, seconds, folder)
            answered = [t for t in times if t is not None]
            missed = len(times) - len(answered)
            if answered:
                print("*IDN? beside %s: median %.1f ms, slowest %.1f ms of %d, %d over 100 ms"
                      % (os.environ.get("IQTONE_ATTACKERS", "1") + " attacking client(s)",
                         1e3 * statistics.median(answered), 1e3 * max(answered), len(times),
                         sum(t > 0.1 for t in answered))
                      + ("" if not missed else "; %d not answered or answered wrongly" % missed))
            print("frames lost: iqtone %d in %d breaks; pacat beside it (the control) %d in %d"
                  % (lost, breaks, lost_control, breaks_control))
            if not check:
                return 0
            if missed or not answered:
                print("FAILED: *IDN? went unanswered while a client attacked")
                return 1
            if lost == 0:
                return 0
            if lost_control == 0:
                print("FAILED: the output has a gap while a client attacked, the control none")
                return 1
            print("attempt %d: the control broke as well (the machine); again" % attempt)
        print("skipped: the control broke in every attempt")
        return 77
    finally:
        proc.terminate()
        proc.wait()
        for name in ("deep.json", "huge.json"):
            os.unlink(os.path.join(folder, name))
        os.rmdir(folder)


if __name__ == "__main__":
    sys.exit(main())
