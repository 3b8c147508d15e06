#!/usr/bin/env python3
"""rova-record driven through its control socket, as the programs around it
drive it: an event and a photo asked with rovactl, the status read with
rovactl, curl and Python's own HTTP client, a stop through the socket; and a
signal beside them.  The test picture in real time into a directory of the
system disk (--system-disk), a few seconds long.

Run: control_test.py ControlTest.test_control_socket.

Environment: ROVA_RECORD and ROVA_RECORD_EMULATOR as for card_test.py;
ROVACTL (rovactl; when unset, as in the ThreadSanitizer build, which builds
no tools, every request goes through Python's client) and ROVACTL_EMULATOR
(';'-separated, the command that runs a cross-built rovactl); TZ."""
import http.client
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from card_test import EMULATOR, RECORD, card_files, jpeg_ok, journal, main

ROVACTL = os.environ.get("ROVACTL", "")
ROVACTL_EMULATOR = [a for a in os.environ.get("ROVACTL_EMULATOR", "").split(";") if a]
# rovactl's status when no recorder answers on the socket.
EXIT_NO_RECORDER = 7


class UnixConnection(http.client.HTTPConnection):
    """HTTP/1.1 over a Unix socket (curl --unix-socket's way)."""

    def __init__(self, path, timeout=10):
        super().__init__("localhost", timeout=timeout)
        self.socket_path = path

    def connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(self.timeout)
        s.connect(self.socket_path)
        self.sock = s


def ask(sock, method, path):
    """(HTTP status, the JSON body) of one request."""
    c = UnixConnection(sock)
    try:
        c.request(method, path)
        r = c.getresponse()
        return r.status, json.loads(r.read())
    finally:
        c.close()


class ControlTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="rova_control_")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.root = os.path.join(self.tmp, "sd")
        # Its last level is missing: the recorder makes it, as it makes
        # /run/rova-record outside systemd.
        self.sock = os.path.join(self.tmp, "run", "control.sock")

    def rovactl(self, *args, status=0):
        """A control subcommand: its output, after its exit status is
        checked; None when there is no rovactl to run."""
        if not ROVACTL:
            return None
        cmd = ROVACTL_EMULATOR + [ROVACTL] + list(args) + ["--socket", self.sock]
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, status, f"{' '.join(cmd)}\n{r.stdout}{r.stderr}")
        return r

    def wait_status(self, proc, done, what, timeout=60):
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                out, err = proc.communicate()
                self.fail(f"rova-record ended ({proc.returncode}) while waiting for {what}\n{out[-3000:]}\n"
                          f"{err[-3000:]}")
            try:
                code, last = ask(self.sock, "GET", "/status")
                if code == 200 and done(last):
                    return last
            except (FileNotFoundError, ConnectionRefusedError):
                pass  # not served yet
            time.sleep(0.1)
        self.fail(f"no {what} within {timeout} s: last status {last}")

    def test_control_socket(self):
        jpath = os.path.join(self.tmp, "journal")
        cmd = EMULATOR + [RECORD, "--source", "test", "--config", "", "--root", self.root, "--system-disk", "--clip", "1", "--fps", "15",
                          "--size", "320x180", "--sub-size", "160x90", "--pre-event", "0", "--post-event", "0",
                          "--control-socket", self.sock, "--socket-mode", "0600", "--journal", jpath]
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            first = self.wait_status(proc, lambda s: s["state"] == "recording" and s["clips"] >= 1,
                                     "a first clip")
            st = os.lstat(self.sock)
            self.assertTrue(stat.S_ISSOCK(st.st_mode))
            self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
            self.assertEqual(first["root"], self.root)
            self.assertTrue(first["clip"].startswith(self.root + "/Movie/"), first)
            self.assertIsNone(first["last_error"])

            # The requests, by rovactl where there is one, else directly.
            r = self.rovactl("event")
            if r is None:
                self.assertEqual(ask(self.sock, "POST", "/event"), (200, {"ok": True, "event": 1}))
            else:
                self.assertEqual(r.stdout, "event 1 marked\n")
            r = self.rovactl("photo")
            if r is None:
                self.assertEqual(ask(self.sock, "POST", "/photo"), (200, {"ok": True, "photo": 1}))
            else:
                self.assertEqual(r.stdout, "photo 1 asked for\n")
            self.assertEqual(ask(self.sock, "GET", "/event")[0], 405)
            self.assertEqual(ask(self.sock, "POST", "/status")[0], 405)
            self.assertEqual(ask(self.sock, "GET", "/nothing")[0], 404)
            # The event's copy and the photo made, as the status counts
            # them (the copy is of the clip in progress alone: no seconds
            # before or after were asked for), then a signal, as before the
            # socket, in a later clip.
            self.wait_status(proc, lambda s: s["events"] >= 1 and s["photos"] >= 1, "an event copy and a photo")
            os.kill(proc.pid, signal.SIGUSR1)
            done = self.wait_status(proc, lambda s: s["events"] >= 2, "the signal's event copy")
            self.assertEqual(done["state"], "recording")
            if shutil.which("curl"):
                out = subprocess.run(["curl", "-sS", "--max-time", "10", "--unix-socket", self.sock,
                                      "http://localhost/status"], capture_output=True, text=True, timeout=30,
                                     check=True).stdout
                self.assertEqual(json.loads(out)["root"], self.root)
            r = self.rovactl("status", "--json")
            if r is not None:
                served = json.loads(r.stdout)
                self.assertEqual(set(served), {"state", "root", "clip", "clips", "bytes", "deleted",
                                               "free_bytes", "events", "photos", "last_error"})
                self.assertEqual(served["state"], "recording")
                self.assertGreaterEqual(served["photos"], 1)
                text = self.rovactl("status").stdout
                self.assertIn("state:       recording\n", text)
                self.assertIn(f"root:        {self.root}\n", text)
                self.assertIn("last error:  none\n", text)

            r = self.rovactl("stop")
            if r is None:
                self.assertEqual(ask(self.sock, "POST", "/stop"), (200, {"ok": True, "state": "stopping"}))
            else:
                self.assertEqual(r.stdout, "stopping: rova-record finishes its last clip\n")
            out, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        self.assertEqual(proc.returncode, 0, out + err)
        self.assertIn("list check:     ok", out)
        self.assertIn("event (control socket): ", out)
        self.assertIn("event (SIGUSR1): ", out)
        self.assertFalse(os.path.lexists(self.sock), "the socket is removed at the exit")
        r = self.rovactl("status", status=EXIT_NO_RECORDER)
        if r is not None:
            self.assertIn(f"rovactl: no rova-record answers on {self.sock}: No such file or directory", r.stderr)

        records = journal(jpath)
        events = [rec[1] for rec in records if rec[0] == "event"]
        photos = [rec[1] for rec in records if rec[0] == "photo"]
        self.assertEqual(sum(1 for rec in records if rec[0] == "trigger"), 2, records)
        on_card = card_files(self.root)
        self.assertGreaterEqual(len([e for e in events if "/EMR/" in e]), 2, events)
        self.assertEqual(len(photos), 1, photos)
        for path in events + photos:
            self.assertIn(path, on_card)
        self.assertTrue(jpeg_ok(photos[0]), photos[0])


if __name__ == "__main__":
    main(sys.modules[__name__])
