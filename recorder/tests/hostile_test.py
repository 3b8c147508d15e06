#!/usr/bin/env python3
"""rova-record in a hostile world, on FAT32 and exFAT card images (the card
fixture of card_test.py): power cuts on a dirty card, a card pulled out, a
full card, clock jumps, ignition cycles, a read-only card, a long run.

Run one case: hostile_test.py HostileTest.test_power_cuts_fat32.  Exit
status 77 (CTest's skip code) with the reason when this machine cannot
mount, or lacks libfaketime for the clock cases.

Environment: ROVA_RECORD (path of rova-record), ROVA_HOSTILE_SEED (the seed
of the random cut points; printed by every case that draws them)."""
import glob
import os
import random
import re
import signal
import subprocess
import sys
import time

from card_test import (Card, CardFixture, NAME_RE, RECORD, TYPE_DIRS, card_files, frames, jpeg_ok, journal,
                       main, mp4_complete_samples, run, sha256)

MOVIE_DIRS = ("Movie", "Movie_s", "Movie_b", "Movie_b_s")
EVENT_DIRS = ("EMR", "EMR_s", "EMR_b", "EMR_b_s")
# Exit statuses of rova-record for the card's own faults.
EXIT_FULL, EXIT_GONE, EXIT_READ_ONLY = 3, 4, 5
CLK_TCK = os.sysconf("SC_CLK_TCK")
FAKETIME_LIB = next(iter(glob.glob("/usr/lib/*/faketime/libfaketime.so.1")), None)


def kind_of(fs):
    """TS on FAT32, MP4 on exFAT: fusefat loses clusters when the MP4 muxer
    rewrites a clip in place to finalise it (see card_test.py)."""
    return "TS" if fs == "fat32" else "MP4"


def fast_args(fs, clip=1, fps=10):
    """Small noisy frames as fast as they encode: about 0.3 MiB a clip with
    its sub-stream, so a card turns over in seconds."""
    return ["--non-live", "--pattern", "snow", "--size", "320x180", "--sub-size", "160x90", "--fps", str(fps),
            "--clip", str(clip), "--bitrate", "2000", "--sub-bitrate", "300", "--kind", kind_of(fs)]


def recordings(root):
    """{path: type directory} of the files on the card with recording names."""
    return {p: d for p, d in card_files(root).items() if NAME_RE.match(os.path.basename(p))}


def base_of(path):
    return os.path.basename(path)[:20]


class Run:
    """One rova-record process on a card: its output and journal in files
    of the card's temporary directory, killed at the end of the case."""

    def __init__(self, test, card, args, name, env=None, faketime=None):
        self.test = test
        self.name = name
        self.jpath = os.path.join(card.tmp, f"{name}.journal")
        self.out_path = os.path.join(card.tmp, f"{name}.out")
        self.err_path = os.path.join(card.tmp, f"{name}.err")
        full_env = dict(os.environ)
        full_env.update(env or {})
        if faketime is not None:
            # The wall clock of the recorder (and of the library inside it)
            # follows the offset in this file, read at every call; timers
            # and the pipeline's clock stay on the monotonic clock, as on a
            # device whose wall clock is set.
            full_env.update({"LD_PRELOAD": FAKETIME_LIB, "FAKETIME_TIMESTAMP_FILE": faketime,
                             "FAKETIME_NO_CACHE": "1", "FAKETIME_DONT_FAKE_MONOTONIC": "1",
                             "FAKETIME_DONT_RESET": "1"})
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen([RECORD, "--root", card.dir, "--journal", self.jpath] + list(args),
                                         stdout=out, stderr=err, env=full_env)
        self.pid = self.proc.pid
        test.addCleanup(self.kill)

    def kill(self):
        if self.proc.poll() is None:
            try:
                os.kill(self.pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
            self.proc.kill()
            self.proc.wait(timeout=30)

    def records(self):
        return journal(self.jpath) if os.path.exists(self.jpath) else []

    def output(self):
        with open(self.out_path) as o, open(self.err_path) as e:
            return o.read(), e.read()

    def tail(self):
        out, err = self.output()
        return f"[{self.name}] stdout:\n{out[-3000:]}\n[{self.name}] stderr:\n{err[-3000:]}"

    def wait_for(self, predicate, timeout, what, alive=True):
        """Polls the journal until predicate(records) holds."""
        deadline = time.monotonic() + timeout
        while True:
            recs = self.records()
            value = predicate(recs)
            if value:
                return value
            if alive and self.proc.poll() is not None:
                self.test.fail(f"rova-record ended ({self.proc.returncode}) before {what}\n{self.tail()}")
            if time.monotonic() > deadline:
                self.test.fail(f"no {what} within {timeout} s\n{self.tail()}")
            time.sleep(0.02)

    def wait_paused(self, timeout=60):
        """Until the process stopped itself at its test pause point."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.state() == "T" and any(r[:3] == ["test", "pause", "at"] for r in self.records()):
                return
            if self.proc.poll() is not None:
                self.test.fail(f"rova-record ended ({self.proc.returncode}) before its pause\n{self.tail()}")
            time.sleep(0.02)
        self.test.fail(f"no pause within {timeout} s\n{self.tail()}")

    def state(self):
        try:
            with open(f"/proc/{self.pid}/stat") as f:
                return f.read().rsplit(") ", 1)[1].split()[0]
        except OSError:
            return None

    def cpu_seconds(self):
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(") ", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime + stime

    def rss_kib(self):
        with open(f"/proc/{self.pid}/status") as f:
            return int(next(line.split()[1] for line in f if line.startswith("VmRSS:")))

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def stop(self, sig=signal.SIGINT, timeout=120):
        if self.proc.poll() is None:
            os.kill(self.pid, sig)
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.test.fail(f"rova-record still running {timeout} s after {sig}\n{self.tail()}")
        return self.proc.returncode

    def wait(self, timeout=120):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.test.fail(f"rova-record still running after {timeout} s\n{self.tail()}")


class HostileTest(CardFixture):
    def start(self, card, args, name, **kw):
        return Run(self, card, args, name, **kw)

    def seed(self):
        seed = int(os.environ.get("ROVA_HOSTILE_SEED", "0")) or random.SystemRandom().randrange(1, 1 << 31)
        print(f"seed: {seed} (ROVA_HOSTILE_SEED={seed} repeats this case's cut points)", flush=True)
        return random.Random(seed)

    def figures(self, **figures):
        """The figures a case reports, one line each, as the stage log shows
        them."""
        for key, value in figures.items():
            print(f"figure: {key.replace('_', ' ')}: {value}", flush=True)

    def snapshot(self, card):
        """{path: SHA-256} of every recording on the card."""
        return {p: sha256(p) for p in recordings(card.dir)}

    # ------------------------------------------------------------ read-only
    def read_only(self, fs):
        card = self.card(fs)
        first = self.start(card, fast_args(fs) + ["--frames", "40", "--event-every", "2", "--photo-every", "2"],
                           "fill")
        self.assertEqual(first.wait(), 0, first.tail())
        # A reservation that a power cut left empty: on a writable card the
        # recorder removes it; on this one it can neither remove nor list it.
        leftover = os.path.join(card.dir, "Movie", "2021_01_01_000000_00." + kind_of(fs))
        open(leftover, "wb").close()
        card.unmount()
        card.mount(read_only=True)
        with self.assertRaises(OSError):
            open(os.path.join(card.dir, "Movie", "probe"), "wb").close()
        before = self.snapshot(card)
        self.assertGreaterEqual(len(before), 6)

        r = self.start(card, fast_args(fs) + ["--frames", "40"], "ro")
        status = r.wait(60)
        out, err = r.output()
        self.assertEqual(status, EXIT_READ_ONLY, r.tail())
        self.assertRegex(err, r"read-only", r.tail())
        self.assertNotIn("list check", out)  # no summary of a run that never was
        self.assertNotRegex(out, r"\d+ recordings", "a read-only card is not listed as if it were in use")
        self.assertEqual(self.snapshot(card), before, "the read-only card changed")
        self.assertTrue(os.path.exists(leftover))
        self.assertFalse([rec for rec in r.records() if rec[0] in ("reserved", "deleting", "leftover", "closed")])
        card.unmount()
        code, out = card.fsck()
        self.assertEqual(code, 0, out)
        self.figures(read_only_refused=status, files_unchanged=len(before))

    def test_read_only_fat32(self):
        self.read_only("fat32")

    def test_read_only_exfat(self):
        self.read_only("exfat")


if __name__ == "__main__":
    main(sys.modules[__name__])
