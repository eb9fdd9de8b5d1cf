#!/usr/bin/python3
"""A real SCPI client against iqtone --headless --remote on the private sound server: PyVISA
with its pure-Python backend sets tones, switches the output, reads the measurements and the
error queue; raw sockets send what a careless or hostile client sends. Run by CTest once per
sound server: iqtone's path and its version are the arguments; PULSE_SERVER and
IQTONE_TEST_SINK come from the fixture."""

import array
import json
import math
import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import pyvisa

IQTONE, VERSION = sys.argv[1], sys.argv[2]
SINK = os.environ.get("IQTONE_TEST_SINK", "iqtest")


def start_program(*more):
    proc = subprocess.Popen([IQTONE, "--headless", "--remote", "0", *more],
                            stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
    line = proc.stderr.readline()
    m = re.search(r"on 127\.0\.0\.1:(\d+)", line)
    if not m:
        proc.kill()
        raise RuntimeError("no port in: %r" % line)
    return proc, int(m.group(1))


def record_rms():
    """The level at the sink's monitor, as the fraction of full scale of its RMS: 0.3 s recorded
    after the first 0.3 s (the recording's own start) are left out."""
    rec = subprocess.Popen(["parec", "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                            "--latency-msec=20", "-d", SINK + ".monitor"],
                           stdout=subprocess.PIPE)
    frame_bytes = 4
    data = rec.stdout.read(int(0.6 * 48000) * frame_bytes)
    rec.terminate()
    rec.communicate()
    samples = array.array("h", data[len(data) // 2 // frame_bytes * frame_bytes:])
    if not samples:
        return 0.0
    return math.sqrt(sum(s * s for s in samples) / len(samples)) / 32768.0


class RemoteControl(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proc, cls.port = start_program()
        cls.rm = pyvisa.ResourceManager("@py")
        cls.inst = cls.rm.open_resource("TCPIP::127.0.0.1::%d::SOCKET" % cls.port)
        cls.inst.read_termination = "\n"
        cls.inst.write_termination = "\n"
        cls.inst.timeout = 8000

    @classmethod
    def tearDownClass(cls):
        try:
            cls.inst.close()
            cls.rm.close()
        except (pyvisa.errors.Error, OSError):
            pass  # the program may have closed the connection first
        if cls.proc.poll() is None:
            cls.proc.kill()
            cls.proc.wait()
        cls.proc.stderr.close()

    def errors(self):
        """Every entry of the error queue, oldest first, by code."""
        codes = []
        while True:
            code = int(self.inst.query("SYST:ERR?").split(",")[0])
            if code == 0:
                return codes
            codes.append(code)

    def test_1_identity_and_reset(self):
        self.assertEqual(self.inst.query("*IDN?"), "iqtone,iqtone,0," + VERSION)
        self.inst.write("*RST")
        self.assertEqual(self.inst.query("OUTP?"), "0")
        self.assertEqual(self.inst.query("TONE1:FREQ?;LEV?;:TONE2?"), "1000;-6;0")
        self.assertEqual(self.inst.query("RATE?;:FORM?"), "48000;S16")
        self.assertEqual(self.errors(), [])

    def test_2_two_tone_is_heard_and_measured(self):
        self.inst.write("TONE1:FREQ 700 HZ;LEV -7;:TONE2:FREQ 1.9 KHZ;LEV -7 DB;STAT ON")
        self.inst.write("OUTP ON")
        self.assertEqual(self.inst.query("*OPC?"), "1")
        freqs = sorted(float(self.inst.query("MEAS:TONE%d:FREQ?" % n)) for n in (1, 2))
        self.assertAlmostEqual(freqs[0], 700, delta=0.01)
        self.assertAlmostEqual(freqs[1], 1900, delta=0.01)
        for n in (1, 2):
            self.assertAlmostEqual(float(self.inst.query("MEAS:TONE%d:LEV?" % n)), -7, delta=0.05)
        low, up = (float(v) for v in self.inst.query("MEAS:IMD3:LOW?;UPP?").split(";"))
        self.assertLess(low, -90)
        self.assertLess(up, -90)
        report = json.loads(self.inst.query("MEAS:ALL?"))
        self.assertEqual(report["rate"], 48000)
        self.assertEqual(sorted(round(t["frequencyHz"]) for t in report["tones"][:2]), [700, 1900])
        self.assertGreater(record_rms(), 0.1)
        self.assertEqual(self.errors(), [])

    def test_2b_one_tone_has_its_distortion_figures(self):
        self.inst.write("OUTP ON;:TONE1:FREQ 1000;LEV -6;:TONE2:STAT OFF")
        thd, thdn, sinad, mtpr = (
            float(v) for v in self.inst.query("MEAS:THD?;THDN?;SINAD?;MTPR?").split(";"))
        self.assertLess(thdn, -80)
        self.assertLessEqual(thd, thdn + 0.01)
        self.assertAlmostEqual(sinad, -thdn, delta=0.01)
        self.assertEqual(mtpr, 9.91e37)
        self.assertEqual(self.errors(), [])

    def test_3_a_reading_follows_the_last_setting(self):
        # Tone 2 weaker, so it is the second one measured.
        self.inst.write("OUTP ON;:TONE1:FREQ 700;LEV -7;:TONE2 ON;:TONE2:LEV -20")
        for f in (-3000, 5000, -250.5):
            self.inst.write("TONE2:FREQ %g" % f)
            self.assertAlmostEqual(float(self.inst.query("MEAS:TONE2:FREQ?")), f, delta=0.01)
        self.assertAlmostEqual(float(self.inst.query("MEAS:TONE2:LEV?")), -20, delta=0.05)
        self.assertEqual(self.errors(), [])

    def test_3b_the_input_measures_what_the_sink_plays(self):
        monitor = SINK + ".monitor"
        self.assertIn('"%s"' % monitor, self.inst.query("INP:DEV:CAT?").split(","))
        self.inst.write("OUTP ON;:TONE1:FREQ 700;LEV -7;:TONE2 ON;:TONE2:FREQ -3210;LEV -20")
        self.inst.write('INP:DEV "%s";:INP ON' % monitor)
        self.assertEqual(self.inst.query("INP?;:INP:DEV?"), '1;"%s"' % monitor)
        self.assertAlmostEqual(float(self.inst.query("MEAS:TONE2:FREQ?")), -3210, delta=0.01)
        self.assertAlmostEqual(float(self.inst.query("MEAS:TONE2:LEV?")), -20, delta=0.1)
        self.assertEqual(json.loads(self.inst.query("MEAS:ALL?"))["input"], monitor)
        self.inst.write("INP OFF")
        self.assertEqual(json.loads(self.inst.query("MEAS:ALL?"))["input"], "generator")
        self.assertEqual(self.errors(), [])

    def test_4_output_off_is_silent_and_readings_are_stale(self):
        self.inst.write("OUTP OFF")
        self.assertEqual(self.inst.query("OUTP?"), "0")
        self.assertLess(record_rms(), 1e-4)
        self.inst.write("MEAS:PEAK?")
        with self.assertRaises(pyvisa.errors.VisaIOError):
            self.inst.read()  # a query that fails answers nothing
        self.assertEqual(self.errors(), [-230])
        self.inst.write("OUTP ON")
        self.assertLess(float(self.inst.query("MEAS:PEAK?")), 0)

    def test_5_every_bad_command_is_queued(self):
        bad = [("FOO", -113), ("TONE3:FREQ 1", -114), ("TONE1:FREQ NAN", -224),
               ("TONE1:FREQ 1e99", -222), ("TONE1:FREQ 5 US", -131), ("TONE1:FREQ", -109),
               ("TONE1:FREQ 1,2", -108), ("FORM S8", -224), ("RATE 50000", -224), ("RATE 12345", -222),
               ('CORR:PROF "/nonexistent/card.json"', -256)]
        for command, _ in bad:
            self.inst.write(command)
        self.assertEqual(self.errors(), [code for _, code in bad])
        self.assertEqual(self.inst.query("TONE1:FREQ?"), "700", "a refused value changed nothing")
        self.assertEqual(self.inst.query("CORR:PROF?"), '""')

    def test_6_raw_garbage_overlong_lines_and_half_lines(self):
        with socket.create_connection(("127.0.0.1", self.port)) as s:
            s.sendall(b"\x00\xff\xfe garbage \x01\n")
            s.sendall(b"A" * (70 * 1024) + b"\n")
            s.sendall(b"SYST:ERR?;:SYST:ERR?;:SYST:ERR?\n")
            f = s.makefile("rb")
            answer = f.readline().decode("ascii")
            codes = [int(c) for c in re.findall(r'(?:^|;)(-?\d+),"', answer)]
            self.assertEqual(codes, [-101, -363, 0])
        with socket.create_connection(("127.0.0.1", self.port)) as s:
            s.sendall(b"TONE1:FREQ 12")  # closed before its end: not a command
        time.sleep(0.2)
        self.assertEqual(self.inst.query("TONE1:FREQ?"), "700")

    def served_clients(self, n, seconds=10):
        """n more connections, each served; the server may still be closing earlier ones."""
        deadline = time.monotonic() + seconds
        while True:
            socks = [socket.create_connection(("127.0.0.1", self.port)) for _ in range(n)]
            answers = []
            for s in socks:
                s.sendall(b"*OPC?\n")
                answers.append(s.makefile("rb").readline())
            if all(a == b"1\n" for a in answers) or time.monotonic() > deadline:
                self.assertEqual(answers, [b"1\n"] * n)
                return socks
            for s in socks:
                s.close()
            time.sleep(0.2)

    def test_7_a_fifth_client_takes_the_place_of_the_longest_idle(self):
        others = self.served_clients(3)  # with PyVISA's, four
        try:
            self.assertEqual(self.inst.query("*OPC?"), "1")  # others[0] is now idle longest
            with socket.create_connection(("127.0.0.1", self.port)) as fifth:
                fifth.settimeout(5)
                fifth.sendall(b"*OPC?\n")
                self.assertEqual(fifth.makefile("rb").readline(), b"1\n")
                others[0].settimeout(5)
                f = others[0].makefile("rb")
                self.assertTrue(f.readline().startswith(b'-310,"System error;closed for a new client'))
                self.assertEqual(f.read(), b"", "and then closed")
            self.assertEqual(self.inst.query("*OPC?"), "1")
        finally:
            for s in others:
                s.close()
        for s in self.served_clients(3):  # the places are free again
            s.close()

    def test_7_b_hostile_profiles_hold_up_no_other_client(self):
        """40 deep profiles in one line (once 15.7 s of silence for everyone else): the files are
        read off the thread that answers, so PyVISA's *IDN? keeps coming within 100 ms."""
        with tempfile.TemporaryDirectory() as folder:
            deep = os.path.join(folder, "deep.json")
            with open(deep, "w") as f:
                f.write("[" * (512 * 1024))  # within the size allowed: refused for its depth
            line = ('CORR:PROF "%s";' % deep).encode() * 40 + b"*OPC?\n"
            self.assertTrue(self.inst.query("*IDN?").startswith("iqtone,"))
            with socket.create_connection(("127.0.0.1", self.port)) as attacker:
                attacker.sendall(line * 3)
                # *IDN? asked again and again for as long as the attack lasts (its three *OPC?
                # not all answered yet), 30 s at most.
                heard, slowest, asked = b"", 0.0, 0
                deadline = time.monotonic() + 30
                while heard.count(b"\n") < 3 and time.monotonic() < deadline:
                    t = time.monotonic()
                    self.assertTrue(self.inst.query("*IDN?").startswith("iqtone,"))
                    slowest = max(slowest, time.monotonic() - t)
                    asked += 1
                    if select.select([attacker], [], [], 0)[0]:
                        heard += attacker.recv(4096)
                print("slowest of %d *IDN? beside the hostile client: %.1f ms"
                      % (asked, slowest * 1000), file=sys.stderr)
                self.assertLess(slowest, 0.1)
                self.assertEqual(heard, b"1\n" * 3)
                attacker.sendall(b"SYST:ERR?\n")
                attacker.settimeout(10)
                self.assertIn(b"nests deeper", attacker.makefile("rb").readline())
        self.assertEqual(self.inst.query("CORR:PROF?"), '""', "no deep file applied")

    def test_8_sigterm_ends_it_cleanly(self):
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=10), 0)
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", self.port), timeout=2)
        self.assertLess(record_rms(), 1e-4)

class MissingDevice(unittest.TestCase):
    """A --device that names none: headless says so as the window does, on standard error and in
    the error queue, and OUTP:DEV? names the device really playing, the default."""

    def test_a_device_not_found_is_said_and_the_default_named(self):
        proc, port = start_program("--device", "nosuch")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                f = s.makefile("rw", newline="\n")

                def ask(line):
                    f.write(line + "\n")
                    f.flush()
                    return f.readline().strip()

                f.write("OUTP ON\n")
                deadline = time.monotonic() + 10
                error = ask("SYST:ERR?")
                while not error.startswith("-241") and time.monotonic() < deadline:
                    time.sleep(0.2)
                    error = ask("SYST:ERR?")
                self.assertTrue(error.startswith('-241,"Hardware missing;Device \'nosuch\' not'),
                                error)
                self.assertEqual(ask("OUTP:DEV?"), '"default"')
                self.assertEqual(ask("OUTP?"), "1")
        finally:
            proc.terminate()
            _, err = proc.communicate(timeout=10)
        self.assertIn("iqtone: sound output: device 'nosuch' not found \u2014 playing on the default",
                      err)


class ServerRate(unittest.TestCase):
    """OUTP:RATE:ACT? and standard error agree on the rate the server runs the device at."""

    def test_the_rate_played_at_is_answered_and_a_resampling_said(self):
        proc, port = start_program()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                f = s.makefile("rw", newline="\n")

                def ask(line):
                    f.write(line + "\n")
                    f.flush()
                    return f.readline().strip()

                self.assertEqual(ask("RATE 96 KHZ;:OUTP ON;*OPC?"), "1")
                deadline = time.monotonic() + 10
                actual = float(ask("OUTP:RATE:ACT?"))
                # The stream's own rate until the device is open and the server has said its own.
                while actual == 96000 and time.monotonic() < deadline:
                    time.sleep(0.2)
                    actual = float(ask("OUTP:RATE:ACT?"))
                self.assertIn(actual, (44100.0, 48000.0, 96000.0))
                self.assertEqual(ask("RATE?"), "96000")
                # The status is looked at once a second.
                time.sleep(2.5)
                if actual != 96000:
                    # Back to the server's own rate: the note clears while the sound plays on.
                    self.assertEqual(ask("RATE %d;*OPC?" % actual), "1")
                    time.sleep(2.5)
        finally:
            proc.terminate()
            _, err = proc.communicate(timeout=10)
        said = "iqtone: sound output: the server resamples 96000 to %d Hz" % actual
        if actual != 96000:
            self.assertIn(said, err)
            # What follows the note is that it cleared, not that the sound came back.
            after = err[err.index(said) + len(said):]
            self.assertIn("iqtone: sound output: the server no longer resamples: it plays at "
                          "%d Hz, the stream's own rate" % actual, after)
            self.assertNotIn("playing again", err)
        else:
            self.assertNotIn("resamples", err)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
