#!/usr/bin/env python3
"""rova-record's RTSP server, as a player would use it: a real recorder of
the live test picture in a directory of the system disk (--system-disk)
serves --rtsp 127.0.0.1:0 (the port it got is on its output) with the
HTTP server's password; GStreamer's client (rtspsrc, user rova) plays the
front camera's sub-stream and decodes its frames, at the sub-stream's size;
a wrong password is refused; and every clip recorded while it plays is
complete, main stream and sub-stream.  Without a password, or on an
address not on the machine, the server is not started (the reason said on
standard error as a warning; the address is tried again), and the recorder
records all the same.

Run: rtsp_test.py RtspTest.test_rtsp_live (or .test_rtsp_not_served_records_all_the_same).
Exit status 77 (CTest's skip code) with the reason when GStreamer lacks an
element the client needs.

Environment: ROVA_RECORD and ROVA_RECORD_EMULATOR as for card_test.py; TZ."""
import glob
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from card_test import EMULATOR, RECORD, TEST_ARGS, frames, main
from http_test import launch, off_the_machine

PASSWORD = "correct horse 7391"
FPS = 15
CLIP = 1
SUB = (160, 90)


def missing_elements():
    """What the client needs and GStreamer lacks: its RTSP source and
    depayloader, the parser, and an H.264 decoder (any)."""
    def have(element):
        return subprocess.run(["gst-inspect-1.0", "--exists", element]).returncode == 0
    if shutil.which("gst-launch-1.0") is None or shutil.which("gst-inspect-1.0") is None:
        return ["gst-launch-1.0 (gstreamer1.0-tools)"]
    lacking = [e for e in ("rtspsrc", "rtph264depay", "h264parse") if not have(e)]
    if not any(have(d) for d in ("openh264dec", "avdec_h264")):
        lacking.append("an H.264 decoder (openh264dec or avdec_h264)")
    return lacking


def play(port, password, count, timeout=60):
    """rtspsrc with its default transports (UDP first: the server's refusal
    makes it take TCP), the frames decoded; (exit status, output)."""
    cmd = ["gst-launch-1.0", "-v", "rtspsrc", f"location=rtsp://127.0.0.1:{port}/live", "user-id=rova",
           f"user-pw={password}", "!", "rtph264depay", "!", "h264parse", "!", "decodebin", "!", "video/x-raw", "!",
           "fakesink", "silent=false", f"num-buffers={count}"]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    return r.returncode, r.stdout + r.stderr


class RtspTest(unittest.TestCase):
    def setUp(self):
        lacking = missing_elements()
        if lacking:
            self.skipTest("GStreamer lacks " + ", ".join(lacking))
        self.tmp = tempfile.mkdtemp(prefix="rova_rtsp_")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.root = os.path.join(self.tmp, "sd")
        self.password_file = os.path.join(self.tmp, "http-password")
        with open(self.password_file, "w") as f:
            f.write(PASSWORD + "\n")
        os.chmod(self.password_file, 0o640)

    def start(self, *extra, stderr=subprocess.PIPE, env=None):
        cmd = EMULATOR + [RECORD] + TEST_ARGS + [
            "--root", self.root, "--system-disk", "--clip", str(CLIP), "--fps", str(FPS), "--size", "320x180",
            "--sub-size", f"{SUB[0]}x{SUB[1]}"] + list(extra)
        proc, lines, out, reader = launch(cmd, stderr=stderr, env=env)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.communicate()))
        return proc, lines, out, reader

    def wait_for(self, proc, lines, pattern, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = lines.get(timeout=1)
            except queue.Empty:
                continue
            if line is None:
                break
            m = re.search(pattern, line)
            if m:
                return m
        proc.kill()
        self.fail(f"no line matching {pattern!r}: {proc.communicate()[1][-3000:]}")

    def test_rtsp_live(self):
        proc, lines, out, reader = self.start("--rtsp", "127.0.0.1:0", "--http-password-file", self.password_file)
        port = int(self.wait_for(proc, lines, r"^rtsp server on rtsp://127\.0\.0\.1:(\d+)/live$").group(1))
        # Once it records, frames come: a player is served at once.
        self.wait_for(proc, lines, r"^clip 1: ")

        # Three seconds of the sub-stream, every frame decoded, at its size.
        code, text = play(port, PASSWORD, 3 * FPS)
        self.assertEqual(code, 0, text[-3000:])
        self.assertEqual(text.count("chain   ******* (fakesink0:sink)"), 3 * FPS, text[-3000:])
        self.assertRegex(text, rf"fakesink0\.GstPad:sink: caps = video/x-raw, .*width=\(int\){SUB[0]}, "
                               rf"height=\(int\){SUB[1]}")
        # Played while recording, twice over: the clips of those seconds
        # are checked below.
        code, text = play(port, PASSWORD, 2 * FPS)
        self.assertEqual(code, 0, text[-3000:])
        # A wrong password gets nothing.
        code, text = play(port, "0000", 1, timeout=30)
        self.assertNotEqual(code, 0, text[-3000:])
        self.assertIn("Unauthorized (401)", text)

        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=60)
        reader.join(timeout=10)
        err = proc.stderr.read()
        text = "".join(out)
        self.assertEqual(proc.returncode, 0, text + err)
        self.assertRegex(text, r"list check: +ok")
        self.assertIn("rtsp: playing for 127.0.0.1\n", text)
        self.assertIn("rtsp: wrong password from 127.0.0.1 (1 in a row)", text)
        self.assertNotIn(PASSWORD, text + err)
        # Every clip, but the one the stop cut short, holds its second of
        # frames in both streams: playing cost the recording nothing.
        for d in ("Movie", "Movie_s"):
            clips = sorted(glob.glob(os.path.join(self.root, d, "*.MP4")))
            self.assertGreaterEqual(len(clips), 6, clips)
            for path in clips[:-1]:
                n, ok, tail = frames(path)
                self.assertTrue(ok, f"{path}: {tail}")
                self.assertTrue(abs(n - FPS * CLIP) <= FPS * CLIP // 10, f"{path}: {n} frames")

    def test_rtsp_not_served_records_all_the_same(self):
        # Standard error is the journal's stream: each line with its priority.
        err_path = os.path.join(self.tmp, "stderr")
        with open(err_path, "w+") as err_file:
            st = os.fstat(err_file.fileno())
            env = dict(os.environ, JOURNAL_STREAM=f"{st.st_dev}:{st.st_ino}")
            proc, lines, out, reader = self.start("--rtsp", "127.0.0.1:0", "--duration", "3", stderr=err_file,
                                                  env=env)
            proc.wait(timeout=60)
            reader.join(timeout=10)
        with open(err_path) as f:
            err = f.read()
        text = "".join(out)
        self.assertEqual(proc.returncode, 0, text + err)
        self.assertIn("<4>rova-record: the RTSP server on 127.0.0.1:0 is not started: no password is set "
                      "(http-password-file, or http-password, in /etc/rova-record.conf), and a server without one "
                      "would let anyone on the network watch the camera; recording without it\n", err)
        self.assertNotIn("rtsp server on", text)
        self.assertRegex(text, r"clips: +[1-9]")
        off_the_machine(self, "--rtsp", "RTSP")


if __name__ == "__main__":
    main(sys.modules[__name__])
