#!/usr/bin/python3
"""A stream asked of JACK at another rate than the one the server runs at is refused, and every
program says why in the same words: the window's status line and headless iqtone (read through
a real SCPI client, whose error queue carries the status line, and on standard error), and
iqtone-analyze. Run on the private jackd (48000 Hz) of the test fixture; the paths of iqtone and
iqtone-analyze are the arguments."""

import os
import re
import subprocess
import sys
import time

import pyvisa

IQTONE, ANALYZE = sys.argv[1], sys.argv[2]
LINE = "JACK runs at 48000 Hz, not at 44100 Hz; choose 48000 Hz"


def port_of(proc):
    """The remote control's port, from the line that announces it."""
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        line = proc.stderr.readline()
        if not line:
            break
        m = re.search(r"remote control \(SCPI\) on 127\.0\.0\.1:(\d+)", line)
        if m:
            return int(m.group(1))
    return None


def queued_sound_problem(port):
    """Sets the generator to 44100 Hz; the first sound problem the error queue holds after."""
    rm = pyvisa.ResourceManager("@py")
    inst = rm.open_resource("TCPIP::127.0.0.1::%d::SOCKET" % port, read_termination="\n",
                            write_termination="\n", timeout=5000)
    try:
        inst.write("RATE 44100")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            error = inst.query("SYST:ERR?")
            if error.startswith("-241"):
                return error
            time.sleep(0.2)
        return None
    finally:
        inst.close()
        rm.close()


def run_remote(args):
    """The error queue's line and everything on standard error of iqtone args."""
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    proc = subprocess.Popen(args, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True,
                            env=env)
    try:
        port = port_of(proc)
        queued = queued_sound_problem(port) if port is not None else None
    finally:
        proc.terminate()
        try:
            _, err = proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            _, err = proc.communicate()
    return queued, err


def main():
    failures = []
    queue_line = '-241,"Hardware missing;%s"' % LINE
    # (what says it, the program, the queue's line or None, a line its standard error must hold)
    cases = [
        ("headless iqtone", [IQTONE, "--headless", "--remote", "0", "--device", "jack:system"],
         queue_line, "iqtone: sound output: " + LINE),
        ("the window's status line", [IQTONE, "--remote", "0", "--device", "jack:system"],
         queue_line, None),
        ("iqtone-analyze", [ANALYZE, "--input", "jack:system", "--rate", "44100",
                            "--seconds", "1"], None,
         "iqtone-analyze: cannot record 'jack:system': " + LINE),
    ]
    for name, args, queued_expected, err_expected in cases:
        if queued_expected is not None:
            queued, err = run_remote(args)
            status = None
            if queued != queued_expected:
                failures.append("%s: the error queue held %r, not %r" % (name, queued,
                                                                          queued_expected))
        else:
            done = subprocess.run(args, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  text=True, timeout=30)
            err, status = done.stderr, done.returncode
            if status != 1:
                failures.append("%s: exit status %d, not 1" % (name, status))
        if err_expected is not None and err_expected not in err.splitlines():
            failures.append("%s: no line %r on standard error in %r" % (name, err_expected, err))
    for f in failures:
        print(f, file=sys.stderr)
    print("FAILED" if failures else "the rate refusal said alike by %d programs" % len(cases),
          file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
