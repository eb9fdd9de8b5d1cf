#!/usr/bin/python3
"""iqtone's remote-control options that end it at once: wrong combinations and values (status 2)
and a port already taken (status 1, before any sound is made). No sound server is reached: the
server named does not exist. The argument is iqtone's path."""

import os
import socket
import subprocess
import sys
import unittest

IQTONE = sys.argv[1]
ENV = dict(os.environ, PULSE_SERVER="unix:/nonexistent/iqtone-test", QT_QPA_PLATFORM="offscreen")


def run(*args):
    p = subprocess.run([IQTONE, *args], env=ENV, capture_output=True, text=True, timeout=30)
    return p.returncode, p.stderr


class Options(unittest.TestCase):
    def test_wrong_combinations_and_values_end_with_status_2(self):
        cases = [(["--headless"], "--headless needs --remote"),
                 (["--remote-bind", "127.0.0.1"], "--remote-bind needs --remote"),
                 (["--headless", "--remote", "70000"], "--remote takes 0 to 65535, not 70000"),
                 (["--headless", "--remote", "-1"], "--remote takes 0 to 65535, not -1"),
                 (["--headless", "--remote", "--remote-bind", "localhost-ish"],
                  "--remote-bind takes an IP address, not 'localhost-ish'"),
                 # An empty port once meant port 0, any free one.
                 (["--headless", "--remote", ""],
                  "--remote takes a whole number from 0 to 65535, not ''"),
                 (["--remote-idle", "5"], "--remote-idle needs --remote"),
                 (["--headless", "--remote", "0", "--remote-idle", "-1"],
                  "--remote-idle takes 0 to 86400 s, not -1"),
                 (["--headless", "--remote", "0", "--remote-idle", "nan"],
                  "--remote-idle takes a whole number from 0 to 86400 s, not nan")]
        for args, message in cases:
            with self.subTest(args=args):
                status, err = run(*args)
                self.assertEqual(status, 2, err)
                self.assertIn(message, err)

    def test_a_port_in_use_ends_with_status_1(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            status, err = run("--headless", "--remote", str(port))
        self.assertEqual(status, 1, err)
        self.assertIn("cannot serve remote control on 127.0.0.1 port %d" % port, err)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
