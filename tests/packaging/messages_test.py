#!/usr/bin/python3
"""Every program's refusals in one voice: each bad command line or unusable file below ends the
program with its exit status and exactly one line on standard error, "program: what happened
[: why][; what to do]", in the program's words: none of CLI11's or libsndfile's texts, no
negative zero, no "1 channels", and, where the case says so, the words that tell the user what
to do (a "did you mean", the option's range in its units). No sound server is reached: the one
named does not exist. Arguments: the build's iqtone, iqtone-render, iqtone-analyze,
iqtone-calibrate, iqtone-correct and iqtone-linearity."""

import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest
import wave

PROGRAMS = dict(zip(["iqtone", "iqtone-render", "iqtone-analyze", "iqtone-calibrate",
                     "iqtone-correct", "iqtone-linearity"], sys.argv[1:7]))
ENV = dict(os.environ, PULSE_SERVER="unix:/nonexistent/iqtone-test", QT_QPA_PLATFORM="offscreen")

# Texts of the libraries beneath, which a user must never meet.
FOREIGN = ["Run with --help", "not in range", "Could not convert", "were not expected",
           "was not expected", "not an allowed value", "required R missing", "System error",
           "libsndfile", "Error : ", "File contains data in an unknown format", ".000000",
           "channel(s)", " 1 channels", "Value ", "excludes"]
NEGATIVE_ZERO = re.compile(r"(?<![\w.])-0(\.0+)?(?![\d.])")

# (program, arguments, exit status, words the line must hold)
CASES = [
    # Numbers that do not convert, and ranges in the option's own units.
    ("iqtone", ["--remote=abc"], 2, "--remote takes a whole number from 0 to 65535, not 'abc'"),
    ("iqtone", ["--headless", "--remote", "70000"], 2, "--remote takes 0 to 65535, not 70000"),
    ("iqtone-analyze", ["--seconds", "700", "x.wav"], 2, "--seconds takes 0 to 600 s, not 700"),
    ("iqtone-analyze", ["--raw", "--rate", "1000.5", "--format", "s16", "-"], 2,
     "--rate takes a whole number from 8000 to 384000 frames/s, not 1000.5"),
    ("iqtone-analyze", ["--raw", "--rate", "48000", "--format", "S25", "-"], 2,
     "--format takes s16, s24, s32 or f32, not 'S25'"),
    ("iqtone-analyze", ["--rate"], 2, "--rate needs a value"),
    ("iqtone-analyze", ["--json=maybe", "x.wav"], 2, "--json takes no value"),
    ("iqtone-calibrate", ["--level", "5", "--write-stimulus", "a.wav"], 2,
     "--level takes -60 to 0 dBFS, not 5"),
    ("iqtone-calibrate", ["--level", "nan", "--write-stimulus", "a.wav"], 2, "--level takes"),
    ("iqtone-calibrate", ["--target", "-10", "--recording", "a.wav"], 2,
     "--target takes -150 to -20 dBc, not -10"),
    ("iqtone-calibrate", ["--rate", "44", "--write-stimulus", "a.wav"], 2,
     "--rate takes 44100, 48000"),
    ("iqtone-calibrate", ["--write-stimulus", "a.wav", "--recording", "b.wav"], 2,
     "cannot be given together"),
    ("iqtone-render", ["--f1", "1000.5", "--seconds", "1", "-o", "x.wav"], 2,
     "; --precise takes fractions of a hertz"),
    ("iqtone-render", ["--seconds", "-1", "-o", "x.wav"], 2, "--seconds must be"),
    # Misspelt and unknown options, and stray words.
    ("iqtone", ["--devcie", "x"], 2, "unknown option --devcie; did you mean --device?"),
    ("iqtone", ["--headles", "--remote"], 2, "did you mean --headless?"),
    ("iqtone-analyze", ["--jsno", "x.wav"], 2, "unknown option --jsno; did you mean --json?"),
    ("iqtone-calibrate", ["--stimulus", "s.wav"], 2,
     "unknown option --stimulus; did you mean --write-stimulus?"),
    ("iqtone-render", ["--presice", "--seconds", "1", "-o", "x.wav"], 2,
     "did you mean --precise?"),
    ("iqtone-render", ["--seconds", "1", "-o", "x.wav", "extra"], 2,
     "unexpected argument 'extra'"),
    ("iqtone-analyze", ["--no-such-option"], 2, "see iqtone-analyze --help"),
    ("iqtone", ["--headless"], 2, "--headless needs --remote"),
    ("iqtone-analyze", [], 2, "the recording is missing: give FILE"),
    ("iqtone-calibrate", [], 2, "nothing to do: give --write-stimulus FILE"),
    ("iqtone-render", ["--seconds", "1"], 2, "the output is missing"),
    ("iqtone-calibrate", ["--recording", "r.wav", "-o", "p.json", "--plot", "p.jpg"], 2,
     "give a name ending in .png, not p.jpg"),
    ("iqtone-render", ["--seconds", "1", "-o", "{dir}/x.jpg"], 2,
     "end the name in .wav, .flac"),
    # Files that are not there or not usable.
    ("iqtone-analyze", ["{dir}/nosuch.wav"], 1, "nosuch.wav: no such file or directory"),
    ("iqtone-analyze", ["{dir}/text.wav"], 1, "not a sound file"),
    ("iqtone-analyze", ["{dir}/mono.wav"], 1, "has 1 channel;"),
    ("iqtone-calibrate", ["--recording", "{dir}/nosuch.wav", "-o", "{dir}/p.json"], 1,
     "cannot read {dir}/nosuch.wav: no such file or directory"),
    ("iqtone-calibrate", ["--recording", "{dir}/text.wav", "-o", "{dir}/p.json"], 1,
     "not a sound file"),
    ("iqtone-calibrate", ["--recording", "{dir}/mono.wav", "-o", "{dir}/p.json"], 1,
     "has 1 channel;"),
    ("iqtone-render", ["--precise", "--profile", "{dir}/nosuch.json", "--seconds", "1", "-o",
                       "{dir}/x.wav"], 1, "nosuch.json: no such file or directory"),
    ("iqtone-render", ["--precise", "--profile", "{dir}", "--seconds", "1", "-o",
                       "{dir}/x.wav"], 1, ": it is a folder"),
    # iqtone-correct: its command line...
    ("iqtone-correct", ["--profle", "{dir}/p48.json"], 2,
     "unknown option --profle; did you mean --profile?"),
    ("iqtone-correct", ["--profile", "{dir}/p48.json", "--direction", "up", "x.wav", "-o",
                        "y.wav"], 2, "--direction takes tx or rx, not 'up'"),
    ("iqtone-correct", ["--profile", "{dir}/p48.json", "--direction", "rx", "--raw", "--rate",
                        "1000", "--format", "s16", "-", "-o", "-"], 2,
     "--rate takes 8000 to 384000 frames/s, not 1000"),
    ("iqtone-correct", ["--profile", "{dir}/p48.json", "--direction", "rx", "--raw", "--rate",
                        "nan", "--format", "s16", "-", "-o", "-"], 2,
     "--rate takes a whole number from 8000 to 384000 frames/s, not nan"),
    ("iqtone-correct", ["--profile", "{dir}/p48.json", "--direction", "rx", "--raw", "--rate",
                        "48000", "--format", "S25", "-", "-o", "-"], 2,
     "--format takes s16, s24, s32 or f32, not 'S25'"),
    ("iqtone-correct", ["--profile", "{dir}/p48.json", "--direction", "rx", "x.wav", "-o",
                        "y.wav", "--output-format", "f64"], 2, "--output-format takes s16, s24"),
    ("iqtone-correct", ["--direction", "rx", "x.wav", "-o", "y.wav"], 2,
     "the profile is missing: give --profile"),
    ("iqtone-correct", ["--profile", "{dir}/p48.json", "x.wav", "-o", "y.wav"], 2,
     "the direction is missing: give --direction tx"),
    ("iqtone-correct", ["--profile", "{dir}/p48.json", "--direction", "rx"], 2,
     "the stream to correct is missing: give IN"),
    ("iqtone-correct", ["--profile", "{dir}/p48.json", "--direction", "rx", "--rate", "48000",
                        "x.wav", "-o", "y.wav"], 2, "--rate and --format describe --raw input"),
    # ... and the files it is given.
    ("iqtone-correct", ["--profile", "{dir}/p48.json", "--direction", "rx", "{dir}/nosuch.wav",
                        "-o", "{dir}/y.wav"], 1,
     "cannot read {dir}/nosuch.wav: no such file or directory;"),
    ("iqtone-correct", ["--profile", "{dir}/p48.json", "--direction", "rx", "{dir}/text.wav",
                        "-o", "{dir}/y.wav"], 1, "not a sound file"),
    ("iqtone-correct", ["--profile", "{dir}/p48.json", "--direction", "rx", "{dir}/mono.wav",
                        "-o", "{dir}/y.wav"], 1, "has 1 channel and"),
    ("iqtone-correct", ["--profile", "{dir}/p48.json", "--direction", "rx", "{dir}", "-o",
                        "{dir}/y.wav"], 1, ": it is a folder"),
    ("iqtone-correct", ["--profile", "{dir}/p96.json", "--direction", "rx", "{dir}/stereo.wav",
                        "-o", "{dir}/y.wav"], 1,
     "was measured at 96000 Hz and the stream runs at 48000 Hz; calibrate the loop at 48000 Hz"),
    ("iqtone-correct", ["--profile", "{dir}/nosuch.json", "--direction", "rx", "{dir}/stereo.wav",
                        "-o", "{dir}/y.wav"], 1, "nosuch.json: no such file or directory;"),
    ("iqtone-correct", ["--profile", "{dir}/text.wav", "--direction", "rx", "{dir}/stereo.wav",
                        "-o", "{dir}/y.wav"], 1, "cannot use the profile {dir}/text.wav: "),
    ("iqtone-correct", ["--profile", "{dir}/p48.json", "--direction", "rx", "{dir}/stereo.wav",
                        "-o", "{dir}/nosuch/y.wav"], 1,
     "cannot write {dir}/nosuch/y.wav: no such file or directory;"),
    # iqtone-linearity: its command line...
    ("iqtone-linearity", ["--recordng", "{dir}/stereo.wav"], 2,
     "unknown option --recordng; did you mean --recording?"),
    ("iqtone-linearity", ["--write-stimulus", "{dir}/a.wav", "--to", "3"], 2,
     "--to takes -80 to 0 dBFS, not 3"),
    ("iqtone-linearity", ["--write-stimulus", "{dir}/a.wav", "--from", "nan"], 2,
     "--from takes -80 to 0 dBFS, not nan"),
    ("iqtone-linearity", ["--write-stimulus", "{dir}/a.wav", "--step-db", "0"], 2,
     "--step-db takes 0.1 to 80.0 dB, not 0"),
    ("iqtone-linearity", ["--write-stimulus", "{dir}/a.wav", "--step-seconds", "20"], 2,
     "--step-seconds takes 0.1 to 10.0 s, not 20"),
    ("iqtone-linearity", ["--write-stimulus", "{dir}/a.wav", "--step-seconds", "x"], 2,
     "--step-seconds takes a number from 0.1 to 10.0 s, not 'x'"),
    ("iqtone-linearity", ["--write-stimulus", "{dir}/a.wav", "--from", "-10", "--to", "-20"], 2,
     "--from -10.0 dBFS is not below --to -20.0 dBFS"),
    ("iqtone-linearity", ["--write-stimulus", "{dir}/a.wav", "--rate", "1000"], 2,
     "--rate takes 44100, 48000"),
    ("iqtone-linearity", ["--write-stimulus", "{dir}/a.wav", "--format", "S25"], 2,
     "--format takes s16, s24, s32 or f32, not 'S25'"),
    ("iqtone-linearity", ["--write-stimulus", "{dir}/a.wav", "--tones", "700"], 2,
     "--tones 700: not two different frequencies"),
    ("iqtone-linearity", ["--output", "default"], 2, "--output and --input go together"),
    ("iqtone-linearity", [], 2, "nothing to do: give --write-stimulus FILE"),
    ("iqtone-linearity", ["--write-stimulus", "{dir}/a.wav", "--recording", "{dir}/b.wav"], 2,
     "more than one thing to do"),
    # ... and the files it is given.
    ("iqtone-linearity", ["--recording", "{dir}/nosuch.wav"], 1,
     "cannot read {dir}/nosuch.wav: no such file or directory"),
    ("iqtone-linearity", ["--recording", "{dir}/text.wav"], 1, "not a sound file"),
    ("iqtone-linearity", ["--recording", "{dir}/mono.wav"], 1, "has 1 channel;"),
    ("iqtone-linearity", ["--recording", "{dir}"], 1, ": it is a folder"),
    ("iqtone-linearity", ["--recording", "{dir}/stereo.wav", "--rate", "96000"], 1,
     "the recording is at 48000 Hz, not the 96000 Hz asked for"),
    ("iqtone-linearity", ["--write-stimulus", "{dir}/nosuch/a.wav"], 1,
     "cannot write {dir}/nosuch/a.wav"),
    ("iqtone-linearity", ["--recording", "{dir}/stereo.wav", "--plot", "{dir}/nosuch/p.png"], 1,
     "cannot write {dir}/nosuch/p.png"),
    ("iqtone-correct", ["--profile", "{dir}/p48.json", "--direction", "rx", "{dir}/stereo.wav",
                        "-o", "{dir}/y.wav", "--export-taps", "{dir}/nosuch/t.csv"], 1,
     "cannot write {dir}/nosuch/t.csv: no such file or directory;"),
]


def run(program, args):
    p = subprocess.run([PROGRAMS[program], *args], env=ENV, capture_output=True, text=True,
                       timeout=30)
    return p.returncode, p.stderr


class Messages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.tmp.name
        with open(os.path.join(d, "text.wav"), "w") as f:
            f.write("this is not a recording\n" * 20)
        with wave.open(os.path.join(d, "mono.wav"), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(48000)
            w.writeframes(struct.pack("<4800h", *([0] * 4800)))
        with wave.open(os.path.join(d, "stereo.wav"), "wb") as w:
            w.setnchannels(2)
            w.setsampwidth(2)
            w.setframerate(48000)
            w.writeframes(struct.pack("<9600h", *([0] * 9600)))
        # Profiles of a loop at two rates, fitted from the stimulus itself.
        for rate in (48000, 96000):
            stim = os.path.join(d, "stim%d.wav" % (rate // 1000))
            for args in (["--write-stimulus", stim, "--rate", str(rate)],
                         ["--recording", stim, "-o", os.path.join(d, "p%d.json" % (rate // 1000))]):
                p = subprocess.run([PROGRAMS["iqtone-calibrate"], *args], env=ENV,
                                   capture_output=True, text=True, timeout=60)
                assert p.returncode == 0, p.stderr

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_every_refusal_is_one_line_in_the_programs_own_words(self):
        d = self.tmp.name
        for program, args, status, words in CASES:
            args = [a.format(dir=d) for a in args]
            with self.subTest(program=program, args=args):
                code, err = run(program, args)
                self.assertEqual(code, status, err)
                lines = err.splitlines()
                self.assertEqual(len(lines), 1, err)
                line = lines[0]
                self.assertTrue(line.startswith(program + ": "), line)
                self.assertIn(words.format(dir=d), line)
                self.assertFalse(line.endswith("."), line)
                for text in FOREIGN:
                    self.assertNotIn(text, line)
                self.assertIsNone(NEGATIVE_ZERO.search(line), line)

    def test_a_reading_that_rounds_to_zero_never_reads_minus_zero(self):
        # A clean precise two-tone: its imbalance, the correction and the stimulus's clock all
        # come out within rounding of zero, on either side.
        d = self.tmp.name
        two = os.path.join(d, "two.wav")
        code, err = run("iqtone-render", ["--precise", "--format", "s24", "--f1", "700", "--level1",
                                          "-7", "--f2", "1900", "--level2", "-7", "--seconds", "2",
                                          "-o", two])
        self.assertEqual(code, 0, err)
        stim = os.path.join(d, "stim.wav")
        code, err = run("iqtone-calibrate", ["--write-stimulus", stim])
        self.assertEqual(code, 0, err)
        for program, args in [("iqtone-analyze", [two]), ("iqtone-analyze", ["--json", two]),
                              ("iqtone-calibrate", ["--recording", stim, "-o",
                                                    os.path.join(d, "p.json")]),
                              ("iqtone-calibrate", ["--json", "--recording", stim, "-o",
                                                    os.path.join(d, "q.json")])]:
            with self.subTest(program=program, args=args):
                p = subprocess.run([PROGRAMS[program], *args], env=ENV, capture_output=True,
                                   text=True, timeout=60)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertIn("0.0", p.stdout)
                found = NEGATIVE_ZERO.search(p.stdout)
                self.assertIsNone(found, p.stdout[max(0, found.start() - 60):found.end() + 20]
                                  if found else "")

    def test_formats_and_words_are_taken_in_any_case_as_scpi_takes_them(self):
        out = os.path.join(self.tmp.name, "upper.wav")
        code, err = run("iqtone-render", ["--precise", "--format", "S24", "--dither", "TPDF",
                                          "--frames", "480", "-o", out])
        self.assertEqual(code, 0, err)
        code, err = run("iqtone-analyze", ["--raw", "--rate", "48000", "--format", "S16",
                                           os.devnull])
        # Read as s16: an empty input is too short to measure, not a bad format.
        self.assertEqual(code, 1, err)
        d = self.tmp.name
        code, err = run("iqtone-correct", ["--profile", os.path.join(d, "p48.json"), "--direction",
                                           "RX", "--raw", "--rate", "48000", "--format", "S16",
                                           "--output-format", "F32", os.devnull, "-o",
                                           os.path.join(d, "upper.raw")])
        self.assertEqual(code, 0, err)
        code, err = run("iqtone-linearity", ["--write-stimulus", os.path.join(d, "upper-stim.wav"),
                                             "--format", "S16"])
        self.assertEqual(code, 0, err)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
