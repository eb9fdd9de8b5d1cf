"""iqtone --headless says on standard error when the sound server goes away and when the sound
plays again after it came back: without a window, standard error is its status line. Run on a
private sound server whose control script (IQTONE_TEST_SERVER_CTL) takes it away and brings it
back; iqtone's path is the argument."""
import os
import re
import select
import signal
import subprocess
import sys
import time

IQTONE = sys.argv[1]
CTL = os.environ["IQTONE_TEST_SERVER_CTL"]
DIR = os.environ["IQTONE_TEST_SERVER_DIR"]


def line_matching(proc, pattern, seconds):
    """The first line of standard error that matches, within the time; None if none came."""
    deadline = time.monotonic() + seconds
    seen = []
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stderr], [], [], 0.2)
        if not ready:
            continue
        line = proc.stderr.readline()
        if not line:
            break
        seen.append(line)
        if re.search(pattern, line):
            return line
    print("no line matching %r in %r" % (pattern, seen), file=sys.stderr)
    return None


def main():
    proc = subprocess.Popen([IQTONE, "--headless", "--remote", "0"], stderr=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, text=True, bufsize=1)
    ok = False
    try:
        if line_matching(proc, r"remote control \(SCPI\) on", 10) is None:
            return 1
        time.sleep(1.0)  # playing
        subprocess.run([CTL, "stop", DIR], check=True, timeout=20)
        lost = line_matching(proc, r"^iqtone: sound output: no sound server", 15)
        subprocess.run([CTL, "start", DIR], check=True, timeout=30)
        back = line_matching(proc, r"^iqtone: sound output: playing again$", 30)
        ok = lost is not None and back is not None
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
        # The server is left running for the tests that follow.
        subprocess.run([CTL, "start", DIR], timeout=30)
    print("server loss and return said" if ok else "FAILED", file=sys.stderr)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
