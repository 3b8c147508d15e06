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
import struct
import statistics
import subprocess
import sys
import threading
import time

from card_test import (Card, CardFixture, NAME_RE, RECORD, TEST_ARGS, TYPE_DIRS, card_files, frames, jpeg_ok,
                       journal, main, mp4_complete_samples, run, sha256)

MOVIE_DIRS = ("Movie", "Movie_s", "Movie_b", "Movie_b_s")
EVENT_DIRS = ("EMR", "EMR_s", "EMR_b", "EMR_b_s")
# The name an event copy is made under, beside its event name, until it is
# whole (recorder/src/card.h).
COPY_TEMP = "rova_copy."
# Exit statuses of rova-record for the card's own faults.
EXIT_FULL, EXIT_GONE, EXIT_READ_ONLY, EXIT_IN_USE = 3, 4, 5, 6
# The power cuts in recording: clips of this length, at the frame rate of
# fast_args.
CUT_CLIP_S, CUT_FPS = 3, 10
# The recorder's default: an event keeps the clips from this long before it.
PRE_EVENT_S = 10
CLK_TCK = os.sysconf("SC_CLK_TCK")
FAKETIME_LIB = next(iter(glob.glob("/usr/lib/*/faketime/libfaketime.so.1")), None)


def kind_of(fs):
    """TS on FAT32, MP4 on exFAT: each container on one file system (see
    card_test.py for fusefat and the MP4 muxer's close)."""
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


def mp4_has_frame(path):
    """The recorder's rule for an MP4 cut short: a frame whose bytes are all
    on the card (a moov that indexes samples, or a moov, then a fragment
    whose first sample is whole)."""
    return mp4_complete_samples(path) > 0


def ts_has_frame(path):
    """Whether a transport stream holds a whole video frame: a second video
    PES has begun (the recorder's rule for a TS clip cut short)."""
    data = open(path, "rb").read()
    starts = 0
    for at in range(0, len(data) - 187, 188):
        packet = data[at:at + 188]
        if packet[0] != 0x47:
            return True  # not plainly a transport stream: the rule keeps it
        adaptation = (packet[3] >> 4) & 3
        payload = 4 + (1 + packet[4] if adaptation in (2, 3) else 0)
        if packet[1] & 0x40 and adaptation & 1 and packet[payload:payload + 3] == b"\0\0\1" and \
                payload + 4 <= 188 and packet[payload + 3] & 0xF0 == 0xE0:
            starts += 1
            if starts == 2:
                return True
    return False


def cut_clip_plays(path):
    """The recorder's rule for a clip cut short: an MP4 with a whole frame
    it indexes, a TS with a whole frame."""
    if path.endswith(".MP4"):
        return mp4_has_frame(path)
    if path.endswith(".TS"):
        return ts_has_frame(path)
    return True


def sha256_if_there(path):
    """The hash of a file that a running recorder may delete meanwhile;
    None once it is gone."""
    try:
        return sha256(path)
    except FileNotFoundError:
        return None


def kinds(recs, kind):
    return [r[1] for r in recs if r[0] == kind]


class Clock:
    """The recorder's wall clock under test control: libfaketime reads an
    offset from the real clock out of this file at every call (the library
    reads the clock in the recorder's process, through gettimeofday and
    localtime_r, so it sees the same time)."""

    def __init__(self, card):
        self.path = os.path.join(card.tmp, "faketime.rc")
        self.set(time.time())

    def set(self, epoch):
        """From now on the wall clock reads epoch (UTC seconds) and runs on."""
        offset = int(round(epoch - time.time()))
        self.offset = offset
        with open(self.path + ".new", "w") as f:
            f.write(f"{offset:+d}\n")
        os.replace(self.path + ".new", self.path)

    def stamp(self, ahead=0, tz="Europe/Berlin"):
        """The library's stamp of the recorder's clock now (plus ahead s)."""
        import datetime
        import zoneinfo
        moment = datetime.datetime.fromtimestamp(round(time.time() + self.offset + ahead), zoneinfo.ZoneInfo(tz))
        return moment.strftime("%Y_%m_%d_%H%M%S")

    @staticmethod
    def utc(text):
        """Seconds of a "YYYY-MM-DD hh:mm:ss" UTC time."""
        import calendar
        return calendar.timegm(time.strptime(text, "%Y-%m-%d %H:%M:%S"))


class Run:
    """One rova-record process on a card: its output and journal in files
    of the card's temporary directory, killed at the end of the case."""

    def __init__(self, test, card, args, name, env=None, faketime=None, stamped=False):
        self.test = test
        self.name = name
        self.stamps = []  # (monotonic seconds, record) as each line appeared, when stamped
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
        # A session of its own: a test pause stops the recorder (SIGSTOP),
        # and when a process group with a stopped member is left orphaned
        # by an exit (the harness's processes come and go), the kernel sends
        # every member SIGHUP and then SIGCONT: the recorder would stop for
        # good, as it does at a SIGHUP, before the test saw its pause (seen
        # once with six cases at once on two cores).  Alone in its session
        # its group never becomes orphaned by another's exit.
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen([RECORD, "--root", card.dir, "--journal", self.jpath] + TEST_ARGS + list(args),
                                         stdout=out, stderr=err, env=full_env, start_new_session=True)
        self.pid = self.proc.pid
        test.addCleanup(self.kill)
        if stamped:
            # The journal's lines carry no time: a thread reads each as it
            # appears (every 10 ms), for the times of the reservations.
            self._tailing = True
            self._tail = threading.Thread(target=self._stamp_lines, daemon=True)
            self._tail.start()
            test.addCleanup(self.stop_stamping)

    def _stamp_lines(self):
        offset, rest = 0, b""
        while self._tailing:
            try:
                with open(self.jpath, "rb") as f:
                    f.seek(offset)
                    data = f.read()
            except FileNotFoundError:
                data = b""
            now = time.monotonic()
            offset += len(data)
            *lines, rest = (rest + data).split(b"\n")
            for line in lines:
                if line.split():
                    self.stamps.append((now, line.decode(errors="replace").split()))
            time.sleep(0.01)

    def stop_stamping(self):
        if getattr(self, "_tailing", False):
            self._tailing = False
            self._tail.join(timeout=5)

    def stamp_of(self, predicate):
        """The time the first record that matches appeared, or None."""
        return next((t for t, rec in self.stamps if predicate(rec)), None)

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
    maxDiff = None  # a list of clips that differs is worth reading whole

    def start(self, card, args, name, **kw):
        return Run(self, card, args, name, **kw)

    @staticmethod
    def spread(values, unit=""):
        """"median M, most X (n N)" of a list of figures."""
        if not values:
            return "none measured"
        return f"median {statistics.median(values):.1f}{unit}, most {max(values):.1f}{unit} (n {len(values)})"

    @staticmethod
    def model_figure(card):
        """What the card model held and lost at the cuts of a case."""
        cuts = card.model_reports("cut")
        writes = sum(c["held_writes"] - c["kept"] for c in cuts)
        lost = sum(c["held_bytes"] - c["kept_bytes"] for c in cuts)
        return f"{writes} unsynced writes ({lost} bytes) lost in {len(cuts)} cuts"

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

    # ---------------------------------------------------------- full card
    def full_card(self, fs):
        card = self.card(fs)
        kind = kind_of(fs)
        args = fast_args(fs) + ["--event-quota", "100%"]
        # 1. Nothing on the card the rule may delete: event clips inside
        # their quota and a file that is not a recording, with less than a
        # clip free.
        seed_run = self.start(card, args + ["--frames", "10"], "seed")
        self.assertEqual(seed_run.wait(), 0, seed_run.tail())
        clip = max(p for p in recordings(card.dir) if "/Movie/" in p)
        sub = clip.replace("/Movie/", "/Movie_s/").replace("." + kind, "_s." + kind)
        for path in glob.glob(os.path.join(card.dir, "*", "*")):
            if path not in (clip, sub):
                os.unlink(path)
        data, sub_data = open(clip, "rb").read(), open(sub, "rb").read()
        os.unlink(clip)
        os.unlink(sub)
        for n in range(40):
            name = f"2020_01_01_{n // 60:02d}{n % 60:02d}00_00"
            with open(os.path.join(card.dir, "EMR", f"{name}.{kind}"), "wb") as f:
                f.write(data)
            with open(os.path.join(card.dir, "EMR_s", f"{name}_s.{kind}"), "wb") as f:
                f.write(sub_data)
        os.makedirs(os.path.join(card.dir, "DCIM"), exist_ok=True)
        foreign = os.path.join(card.dir, "DCIM", "holiday.bin")
        with open(foreign, "wb") as f:
            chunk = os.urandom(1 << 20)
            while card.free_bytes() > 2 * len(chunk):
                f.write(chunk)
                f.flush()
            while card.free_bytes() > 120 << 10:
                f.write(chunk[:32 << 10])
                f.flush()
        before = self.snapshot(card)
        foreign_digest = sha256(foreign)
        t0 = time.monotonic()
        r = self.start(card, args + ["--event-every", "1"], "full")
        status = r.wait(120)
        refused_after = time.monotonic() - t0
        out, err = r.output()
        self.assertEqual(status, EXIT_FULL, r.tail())
        self.assertIn("the card is full", err)
        # What is left, counted: the 40 event clips and their sub-streams.
        self.assertIn("nothing the rule may delete is left: 80 event files, and files that are not recordings", err)
        self.assertFalse([rec for rec in r.records() if rec[0] in ("reserved", "deleting", "closed")], r.tail())
        self.assertEqual(self.snapshot(card), before)
        self.assertEqual(sha256(foreign), foreign_digest)
        self.assertIn("list check:     ok", out)

        # 2. A card that fills up during the run with event clips (every
        # clip is an event, the quota is the whole card): movie clips go,
        # event clips stay, and at the end recording stops.  Normally at a
        # boundary ("the card is full"); on a loaded machine it has also
        # stopped on a failed write in the last clip or in the last event
        # copy (the muxers run ahead of the copies; fusefat: "0 B free",
        # EPERM), which then must leave nothing unplayable listed, as in 3.
        os.unlink(foreign)
        for path in glob.glob(os.path.join(card.dir, "EMR*", "*")):
            os.unlink(path)
        r = self.start(card, args + ["--event-every", "1"], "fill")
        status = r.wait(300)
        out, err = r.output()
        recs = r.records()
        self.assertEqual(status, EXIT_FULL, r.tail())
        ending = re.search("the card is full|the card filled up while (a clip was written|an event copy was made)", err)
        self.assertTrue(ending, r.tail())
        stopped_at = {"the card is full": "yes", "the card filled up while a clip was written": "no, a clip write failed",
                      "the card filled up while an event copy was made": "no, an event copy failed"}[ending.group(0)]
        deleted = [rec[1] for rec in recs if rec[0] == "deleting"]
        self.assertTrue(deleted, "the movie clips were never deleted")
        self.assertFalse([p for p in deleted if "/EMR" in p], "an event clip was deleted for space")
        events = [rec[1] for rec in recs if rec[0] == "event"]
        on_card = recordings(card.dir)
        self.assertTrue(set(events) <= set(on_card), "an event copy is missing")
        self.assertIn("list check:     ok", out)
        unplayable = self.unplayable(on_card)
        self.assertEqual(unplayable, [], "clips listed that do not play")
        filled_events = len(events)

        # 3. The card fills under the muxer (another program writes a large
        # file meanwhile): the write fails (ENOSPC; fusefat says only
        # "Input/output error"), the run stops, and no clip that does not
        # play is left listed.
        # In real time, with clips of 10 s: the card fills in the middle of
        # one.
        for path in glob.glob(os.path.join(card.dir, "EMR*", "*")):
            os.unlink(path)
        live = [a for a in fast_args(fs, clip=10) if a != "--non-live"]
        r = self.start(card, live, "enospc")
        r.wait_for(lambda recs: len([x for x in recs if x[0] == "reserved"]) >= 4, 60, "the second clip")
        time.sleep(2)
        hog = os.path.join(card.dir, "DCIM", "hog.bin")
        with open(hog, "wb") as f:
            chunk = os.urandom(256 << 10)
            try:
                while True:
                    f.write(chunk)
                    f.flush()
            except OSError:
                pass
        status = r.wait(120)
        out, err = r.output()
        self.assertEqual(status, EXIT_FULL, r.tail())
        # The write fails, or (when the driver took the clip's last writes
        # into its cache and the card holds the rest of the clip) the next
        # boundary finds the card full.
        hogged = re.search("the card filled up while a clip was written|the card is full", err)
        self.assertTrue(hogged, r.tail())
        unplayable = self.unplayable(recordings(card.dir))
        self.assertEqual(unplayable, [], "clips listed that do not play")
        os.unlink(hog)
        r = self.assertListedAtStart(card, args + ["--duration", "0.5"], "after_enospc")
        self.assertEqual(r.wait(120), 0, r.tail())  # (its open files would hold the unmount)
        card.unmount()
        code, fsck_out = card.fsck()
        self.assertEqual(code, 0, fsck_out)
        self.figures(refused_full_card_after_s=f"{refused_after:.1f}", events_kept_when_full=filled_events,
                     filled_card_stopped_at_a_boundary=stopped_at,
                     hogged_card_stopped_at=("a failed write" if "filled up" in hogged.group(0)
                                             else "the next boundary"),
                     unplayable_listed=0, events_deleted_for_space=0)

    def unplayable(self, on_card):
        """The clips of a card that do not play (a full decode that ends in
        an error, or no frame at all)."""
        bad = []
        for path in sorted(on_card):
            if path.endswith(".JPG"):
                if not jpeg_ok(path):
                    bad.append(path)
                continue
            n, ok, _ = frames(path)
            if not ok or n == 0:
                bad.append(path)
        return bad

    def assertListedAtStart(self, card, args, name, **kw):
        """Starts a run: the list it makes at its start is the card's
        recordings as they were, less the empty leftovers and the clips cut
        before their first index or whole frame that it removed.  Returns
        the run (still going, unless args end it)."""
        before = set(recordings(card.dir))
        r = self.start(card, args, name, **kw)
        recs = r.wait_for(lambda recs: recs if any(x[0] == "scanned" for x in recs) else None, 120, "the scan")
        listed = {x[1] for x in recs if x[0] == "listed"}
        leftovers = {x[1] for x in recs if x[0] in ("leftover", "unplayable")}
        # An event copy a cut left under its temporary name is made first.
        recopied = {x[1] for x in recs if x[0] == "recopying"}
        self.assertEqual(listed, (before | recopied) - leftovers, f"the list at start is not the card\n{r.tail()}")
        self.assertEqual(len(listed), int(next(x[1] for x in recs if x[0] == "scanned")))
        return r

    def test_full_card_fat32(self):
        self.full_card("fat32")

    def test_full_card_exfat(self):
        self.full_card("exfat")

    # -------------------------------------------------------- card pulled
    def pulled(self, fs):
        card = self.card(fs)
        # In real time, as in a car.
        args = [a for a in fast_args(fs) if a != "--non-live"] + ["--event-every", "3"]
        closed = lambda recs: [x for x in recs if x[0] == "closed"]
        figures = {}
        for when, how, after in (("recording", "kill", "wait"), ("recording", "lazy", "wait"),
                                 ("scanning", "kill", "wait"), ("scanning", "lazy", "exit")):
            label = f"{when}_{how}_{after}"
            # The first session pauses before its scan when the card is to
            # go while scanning; the second (after the card is back) always
            # pauses there, so that the test can see the card it scans.
            pause = "scan:1,2" if when == "scanning" else "scan:2"
            env = {"ROVA_RECORD_PAUSE_AT": pause}
            r = self.start(card, args + ["--card-gone", after], label, env=env)
            if when == "scanning":
                r.wait_paused()
                card.pull(how)
                os.kill(r.pid, signal.SIGCONT)
            else:
                r.wait_for(lambda recs: len(closed(recs)) >= 6, 120, "six closed files")
                card.pull(how)
            if after == "exit":
                status = r.wait(60)
                self.assertEqual(status, EXIT_GONE, r.tail())
            else:
                r.wait_for(lambda recs: any(x[0] == "waiting" for x in recs), 60, "the wait for a card")
                self.assertIsNone(r.proc.poll())
                # Waiting costs nothing: CPU time over three seconds.
                cpu0, t0 = r.cpu_seconds(), time.monotonic()
                time.sleep(3)
                cpu = r.cpu_seconds() - cpu0
                self.assertLess(cpu, 0.1, f"{cpu:.2f} s of CPU in 3 s of waiting\n{r.tail()}")
                figures[f"{label}_cpu_while_waiting"] = f"{cpu:.2f} s in {time.monotonic() - t0:.1f} s"
            out, err = r.output()
            self.assertIn(f"the card at {card.dir} is gone", err, r.tail())
            self.assertNotRegex(err, r"Segmentation|Aborted|[Aa]ssertion|core dumped|pipeline error", r.tail())
            gone_at = len(r.records())
            card.put_back()
            if after == "exit":
                # The card back, a new run lists it as it is.
                r = self.assertListedAtStart(card, args + ["--duration", "1"], label + "_again")
                self.assertEqual(r.wait(120), 0, r.tail())
                continue
            # The card back: a fresh scan, and recording goes on.
            r.wait_paused()
            before = set(recordings(card.dir))
            os.kill(r.pid, signal.SIGCONT)
            recs = r.wait_for(lambda recs: recs if len(closed(recs[gone_at:])) >= 4 else None, 120,
                              "clips on the card put back")
            again = recs[gone_at:]
            listed = {x[1] for x in again if x[0] == "listed"}
            leftovers = {x[1] for x in again if x[0] in ("leftover", "unplayable")}
            recopied = {x[1] for x in again if x[0] == "recopying"}  # copies a pull left unmade
            self.assertEqual(listed, (before | recopied) - leftovers, "the fresh scan is not the card")
            # The lock went with the card that was pulled (its descriptor
            # would have kept the detached mount's driver alive) and was
            # taken again on the card put back: a second recorder is refused.
            second = run([RECORD, "--root", card.dir, "--duration", "1"] + TEST_ARGS + args, 60, check=False)
            self.assertEqual(second.returncode, EXIT_IN_USE, second.stdout + second.stderr)
            self.assertIn(f"another rova-record (pid {r.pid}) is recording on this card", second.stderr)
            self.assertEqual(r.stop(), 0, r.tail())
            out, err = r.output()
            self.assertIn("list check:     ok", out)
            self.assertEqual(self.unplayable(recordings(card.dir)), [], "clips listed that do not play")
        card.unmount()
        code, fsck_out = card.fsck()
        self.assertEqual(code, 0, fsck_out)
        self.figures(**figures)

    def test_card_pulled_fat32(self):
        self.pulled("fat32")

    def test_card_pulled_exfat(self):
        self.pulled("exfat")

    # -------------------------------------------------------- clock jumps
    def clock_run(self, card, clock, name, until, live=False, min_free=None, extra=()):
        """A run on the clock under control, in a time zone with daylight
        saving time; until(run) drives it and returns when it may stop;
        then SIGINT.  Returns the run."""
        args = fast_args(card.fs) + list(extra)
        if live:
            args.remove("--non-live")
        if min_free is not None:
            args += ["--min-free", str(min_free)]
        r = self.start(card, args, name, env={"TZ": "Europe/Berlin"}, faketime=clock.path)
        r.ahead_from = clock.stamp(ahead=600)  # as the recorder's rule reads it at its start
        until(r)
        status = r.stop()
        self.assertEqual(status, 0, r.tail())
        out, _ = r.output()
        self.assertIn("list check:     ok", out)
        return r

    def until_closed(self, n):
        """A driver: waits for n more closed files."""
        def drive(r):
            base = len(kinds(r.records(), "closed"))
            r.wait_for(lambda recs: len(kinds(recs, "closed")) >= base + n, 180, f"{n} closed files")
        return drive

    def fall_back_driver(self, clock, day):
        """From 02:59:52 CEST of a fall-back day through the change to
        02:00 CET; then the clock stands for the hour after it (the test
        skips its uneventful 59 minutes) at 02:59:52 CET: the same local
        names come round again, and on past 03:00 CET."""
        clock.set(Clock.utc(f"{day} 00:59:52"))
        # (A loaded machine can name no clip in a given second: the waits
        # are for any name from that second on.)
        def local(p):
            return base_of(p)[11:17]
        def drive(r):
            r.wait_for(lambda recs: any("020002" <= local(p) < "025000" for p in kinds(recs, "reserved")), 120,
                       "names of 02:00 CET")
            clock.set(Clock.utc(f"{day} 01:59:52"))
            r.wait_for(lambda recs: any(local(p) >= "030002" for p in kinds(recs, "reserved")), 120,
                       "names of 03:00 CET")
        return drive

    @staticmethod
    def passes(r):
        """The bases of the repeated hour a run made before the change to
        CET, and those it made after."""
        names = []
        for p in kinds(r.records(), "reserved"):
            if base_of(p) not in names:
                names.append(base_of(p))
        change = next(i for i, n in enumerate(names) if n[11:15] == "0200")
        first = [n for n in names[:change] if n[11:15] == "0259"]
        second = [n for n in names[change:] if n[11:15] == "0259"]
        return first, second

    def check_recording_order(self, r):
        """The run deleted in recording order: first what was on the card
        at its start (the card keeps no order but the names: those named
        ahead of the clock first, then the rest, each oldest name first),
        then its own clips in the order it recorded them."""
        recs = r.records()
        loop = lambda p: os.path.basename(os.path.dirname(p)) in MOVIE_DIRS
        before = sorted({base_of(p) for p in kinds(recs, "listed") if loop(p)})
        ahead = getattr(r, "ahead_from", "~")
        before = [b for b in before if b[:17] > ahead] + [b for b in before if b[:17] <= ahead]
        # (Names the card thread booked too late for a boundary, whose clip
        # went to a spill file, were given back: never listed.)
        released = {base_of(p) for p in kinds(recs, "released")}
        own = []
        for p in kinds(recs, "reserved"):
            if base_of(p) not in own and base_of(p) not in released:
                own.append(base_of(p))
        # One deletion is the run of "deleting" lines of one base.
        deleted = []
        last = None
        for rec in recs:
            if rec[0] == "deleting" and loop(rec[1]):
                if base_of(rec[1]) != last:
                    deleted.append(base_of(rec[1]))
                last = base_of(rec[1])
            elif rec[0] != "deleted":
                last = None
        expected = (before + own)[:len(deleted)]
        self.assertEqual(deleted, expected, f"{r.name}: deletions out of recording order")
        return deleted

    def check_names(self, runs, card):
        """Over the runs, in order, from their journals: a name given to a
        new recording while a file of an earlier recording with that base
        was still on the card (reused: must never happen); a name that came
        round again after every file of the earlier one was gone (allowed:
        the clock went back, or an empty reservation was given back);
        closed files that changed since (overwritten)."""
        reused, again, made = [], [], set()
        for r in runs:
            files = {}  # base -> paths on the card
            recs = r.records()
            for p in kinds(recs, "listed"):
                files.setdefault(base_of(p).lower(), set()).add(p)
            seen = set()
            for rec in recs:
                if rec[0] in ("reserved", "event", "photo"):
                    base = base_of(rec[1]).lower()
                    if rec[0] != "event" and base not in seen:
                        seen.add(base)
                        if files.get(base):
                            reused.append(f"{r.name}: {rec[1]} beside {sorted(files[base])}")
                        elif base in made:
                            again.append(rec[1])
                        made.add(base)
                    files.setdefault(base, set()).add(rec[1])
                elif rec[0] == "deleting":
                    files.get(base_of(rec[1]).lower(), set()).discard(rec[1])
        # Each path is judged by its last close: a name that came round
        # again (above) holds the later recording, not the one an earlier
        # close hashed; a reservation after that close voids it.
        last_close = {}
        for r in runs:
            for rec in r.records():
                if rec[0] == "reserved":
                    last_close.pop(rec[1], None)
                elif rec[0] == "closed":
                    last_close[rec[1]] = rec[3]
        on_card = recordings(card.dir)
        overwritten = [p for p, digest in last_close.items() if p in on_card and sha256(p) != digest]
        self.assertEqual(reused, [], "a name was given while the earlier recording of it was on the card")
        self.assertEqual(overwritten, [], "a closed file changed")
        return len(reused), len(again), len(overwritten)

    @staticmethod
    def min_free_for(card, room):
        """The --min-free that leaves about `room` bytes of the card to
        recordings (those on it now included): the rule at work soon."""
        held = sum(os.path.getsize(p) for p in recordings(card.dir))
        return card.free_bytes() + held - room

    def clock_jumps(self, fs):
        if FAKETIME_LIB is None:
            self.skipTest("libfaketime is not installed (scripts/deps installs faketime)")
        card = self.card(fs)
        clock = Clock(card)
        runs = []

        # 1. The fall-back hour, in real time, on a card with room for all:
        # nothing is overwritten, every clip of both hours is kept and
        # listed.
        r = self.clock_run(card, clock, "fall_back", self.fall_back_driver(clock, "2026-10-25"), live=True)
        runs.append(r)
        out, _ = r.output()
        first, second = self.passes(r)
        self.assertTrue(first and second, "no names of the repeated hour")
        self.assertTrue({n[:17] for n in first} & {n[:17] for n in second}, "no local second came round again")
        skipped = int(re.search(r"names skipped: +(\d+)", out).group(1))
        self.assertGreater(skipped, 0)
        closed = set(kinds(r.records(), "closed"))
        self.assertFalse(kinds(r.records(), "deleting"))
        self.assertEqual(closed, set(recordings(card.dir)), "a clip of the two hours is missing")
        fall_back_clips = len({base_of(p) for p in closed})

        # 2. The same with the rule at work (room for about ten clips) in
        # the following year's fall-back: it deletes the first pass of the
        # hour before the second, in the order recorded, whatever the names.
        min_free = self.min_free_for(card, 2 << 20)
        r = self.clock_run(card, clock, "fall_back_full", self.fall_back_driver(clock, "2027-10-31"), live=True,
                           min_free=min_free)
        runs.append(r)
        deleted = self.check_recording_order(r)
        first, second = self.passes(r)
        self.assertTrue(set(first) <= set(deleted) and set(second) & set(deleted),
                        "the rule did not reach the second pass of the hour")

        # 3. The clock reset to 2000-01-01 on a card full of 2026 clips.
        min_free = self.min_free_for(card, 9 << 20)
        clock.set(time.time())
        r = self.clock_run(card, clock, "before_reset", self.until_closed(60), min_free=min_free)
        runs.append(r)
        clock.set(Clock.utc("1999-12-31 23:00:00"))  # 2000-01-01 00:00 in Berlin
        r = self.clock_run(card, clock, "reset", self.until_closed(120), min_free=min_free)
        runs.append(r)
        out, _ = r.output()
        self.assertIn("is earlier than the newest recording on the card", out)
        deleted = self.check_recording_order(r)
        own = {base_of(p) for p in kinds(r.records(), "reserved")}
        self.assertTrue(own & set(deleted), "the run never came round to its own clips")
        # ... then the clock set right: the next run behaves normally (no
        # warning; the card's recordings in name order, so the clips named
        # 2000 go first, then its own).
        clock.set(time.time())
        r = self.clock_run(card, clock, "set_right", self.until_closed(60), min_free=min_free)
        runs.append(r)
        out, _ = r.output()
        self.assertNotIn("earlier than the newest recording", out)
        deleted = self.check_recording_order(r)
        self.assertTrue(deleted and deleted[0].startswith("2000_"), "the clips named 2000 were not the oldest")

        # 4. A jump forward by a year and back, in one run, with room for
        # about 20 clips: 5 clips, 20 a year ahead, 10 back at now.  The
        # rule must get past the card's clips and the first 5 into those of
        # the year ahead, and leave some of them: any room from about 10 to
        # 30 clips does both (each clip is two files; a clip's bytes are
        # those of the clips on the card, TS larger than MP4).
        loop_files = [p for p in recordings(card.dir) if os.path.basename(os.path.dirname(p)) in MOVIE_DIRS]
        clip_bytes = sum(os.path.getsize(p) for p in loop_files) // len({base_of(p) for p in loop_files})
        min_free = self.min_free_for(card, 20 * clip_bytes)
        def year(r):
            self.until_closed(10)(r)
            clock.set(time.time() + 365 * 86400)
            self.until_closed(40)(r)
            clock.set(time.time())
            self.until_closed(20)(r)
        r = self.clock_run(card, clock, "year", year, min_free=min_free)
        runs.append(r)
        deleted = self.check_recording_order(r)
        own = [n for n in deleted if n in {base_of(p) for p in kinds(r.records(), "reserved")}]
        year_ahead_deleted = len([n for n in own if n.startswith("2027_")])
        self.assertTrue(year_ahead_deleted, f"the clips of the year ahead were never reached ({len(deleted)} deleted, "
                                            f"{len(own)} of them the run's)")
        # The next start sees a card whose newest names are a year ahead:
        # it says so, and deletes those first, then the rest in name order.
        year_ahead_kept = len({base_of(p) for p in recordings(card.dir) if base_of(p).startswith("2027_")})
        self.assertTrue(year_ahead_kept, "no clip of the year ahead left")
        r = self.clock_run(card, clock, "after_year", self.until_closed(10), min_free=min_free)
        runs.append(r)
        out, _ = r.output()
        self.assertIn("is earlier than the newest recording on the card", out)
        self.check_recording_order(r)

        reused, again, overwritten = self.check_names(runs, card)
        card.unmount()
        code, fsck_out = card.fsck()
        self.assertEqual(code, 0, fsck_out)
        self.figures(clips_of_the_two_hours_kept=fall_back_clips, names_skipped_in_the_repeated_hour=skipped,
                     names_reused=reused, names_again_after_the_rule_deleted_them=again,
                     overwritten_files=overwritten, runs=len(runs),
                     year_ahead_clips_deleted_kept=f"{year_ahead_deleted} / {year_ahead_kept}")

    def test_clock_jumps_fat32(self):
        self.clock_jumps("fat32")

    def test_clock_jumps_exfat(self):
        self.clock_jumps("exfat")

    # ----------------------------------------------------------- power cuts
    def plays(self, path):
        """A clip plays: a full decode without error, and at least a frame.
        For MP4, exactly the frames of its complete pieces (moov and whole
        fragments).  Returns the frame count, or None."""
        n, ok, _ = frames(path)
        if not ok or n == 0:
            return None
        if path.endswith(".MP4"):
            demuxed, ok, _ = frames(path, decode=False)
            if not ok or demuxed != mp4_complete_samples(path):
                return None
        return n

    def power_cuts(self, fs):
        """Power cuts through the card model: what was written and not yet
        synced is lost.  Cuts at random moments of recording (3-s clips,
        an event signalled at a random moment before the cut), and at the
        steps that matter (an event copy, a deletion, the start's scan)."""
        card = self.card(fs, model=True)
        rng = self.seed()
        # Room for about twelve 1-s clips: the rule deletes at nearly every
        # boundary, so cuts fall among deletions too.  Events at most a third
        # of it: an event keeps every clip from 10 s before it, and a quota
        # of the whole card would crowd the loop down to the clip just
        # closed, which the rule then deletes before the cut can find it.
        room = ["--photo-every", "3", "--min-free", str(self.min_free_for(card, 4 << 20)), "--event-quota", "4M"]
        live = lambda clip: [a for a in fast_args(fs, clip=clip) if a != "--non-live"]
        step_args = live(1) + ["--event-every", "2"] + room
        clip_args = live(CUT_CLIP_S) + room
        # "rename": an event copy whole and synced under its temporary name,
        # not yet renamed to its event name.
        # ROVA_HOSTILE_CUTS: cuts in recording, 20 for the figures; a
        # sanitizer stage, which runs the case for what it finds in the
        # recorder rather than for them, asks for fewer.
        clip_cuts = int(os.environ.get("ROVA_HOSTILE_CUTS", "20"))
        points = ["clip"] * clip_cuts + ["copy", "delete", "scan"] * 4 + ["rename"] * 3
        rng.shuffle(points)
        closed = {}      # path -> SHA-256 at close, while it is on the card
        played = set()   # paths decoded once (their hash holds them since)
        reserved_ever = {}  # lower-case path -> "reserved", or "closed" once it was
        stats = {"cuts": 0, "clips lost": 0, "names reused": 0, "overwritten": 0, "cut clips kept": 0,
                 "cut clips gone": 0, "cut copies": 0, "cut copies made again": 0, "repairs": 0,
                 "empty reservations named again": 0, "reservations cut before handed out": 0,
                 "events": 0, "events missing": 0, "event clips": 0, "event clips missing": 0}
        footage_lost = []  # seconds per cut in recording
        runs = []
        cut_copies, no_index, triggered = [], [], []
        for i, point in enumerate(points + ["end"]):
            before = set(recordings(card.dir))
            env = {}
            if point in ("copy", "delete", "rename"):
                env["ROVA_RECORD_PAUSE_AT"] = f"{point}:{rng.randint(1, 2)}"
            elif point == "scan":
                env["ROVA_RECORD_PAUSE_AT"] = "scan"
            r = self.start(card, clip_args if point == "clip" else step_args, f"run{i:02d}_{point}", env=env,
                           stamped=point == "clip")
            runs.append(r)
            scanned = lambda recs: any(x[0] == "scanned" for x in recs)
            if point != "scan":
                # A copy pause can fall into the start, where an event copy
                # that the last cut left short is made again: a cut there.
                recs = r.wait_for(lambda recs: recs if scanned(recs) or r.state() == "T" else None, 60, "the scan")
            if point != "scan" and scanned(recs):
                # After every restart the list equals the card.
                listed = set(kinds(recs, "listed"))
                leftovers = set(kinds(recs, "leftover"))
                unplayable = set(kinds(recs, "unplayable"))
                recopied_now = set(kinds(recs, "recopying"))  # made from temporaries the cut left
                self.assertEqual(listed, (before | recopied_now) - leftovers - unplayable,
                                 f"cut {i}: the list at start is not the card")
                # The cut clip that holds data but cannot play is removed.
                self.assertEqual(unplayable, set(no_index), f"cut {i}: clips without an index")
                no_index = []
                for p in leftovers:
                    self.assertEqual(os.path.getsize(p) if os.path.exists(p) else 0, 0)
                # An event copy the last cut left short is made again from
                # its clip: by the start's look at the card, or first as a
                # clip of a trigger the cut left ("event").
                # (The run goes on meanwhile: its rule may delete the clip
                # at the next boundary, so the clip's hash is the one it
                # had at close, and the copy's is read once.)
                recopied = {p for x in runs for k in ("recopying", "event") for p in kinds(x.records(), k)}
                for copy, source in cut_copies:
                    temp = os.path.join(os.path.dirname(copy), COPY_TEMP + os.path.basename(copy))
                    self.assertFalse(os.path.exists(temp), f"cut {i}: {temp} left after the start")
                    if source in before:  # the start had the clip to copy from
                        self.assertIn(copy, recopied, f"cut {i}: {copy} left short")
                        digest, source_digest = sha256_if_there(copy), closed.get(source) or sha256_if_there(source)
                        if digest is None or source_digest is None:
                            deleted = set(kinds(recs, "deleting")) | set(kinds(r.records(), "deleting"))
                            self.assertIn(copy if digest is None else source, deleted, f"cut {i}: {copy} or its clip lost")
                            continue
                        self.assertEqual(digest, source_digest, f"cut {i}: {copy} not made again whole")
                        closed[copy] = digest
                        stats["cut copies made again"] += 1
                cut_copies = []
                # An event signalled at least 1 s before the last cut: once
                # the start has made what the cut left of it, every clip of
                # its window (from PRE_EVENT_S before the trigger to the cut)
                # that is on the card and plays has its event copy.
                # (A run stopped at a test pause before it got there leaves
                # them to the next start.)
                left = lambda recs: any(x[0] == "left-triggers" for x in recs)
                if triggered:
                    r.wait_for(lambda recs: recs if left(recs) or r.state() == "T" else None, 60, "the events left")
                for window in triggered if left(r.records()) else []:
                    stats["events"] += 1
                    kept = [p for p, closed in window if closed or (os.path.exists(p) and self.plays(p))]
                    lacking = [p for p in kept if not os.path.exists(p.replace("/Movie/", "/EMR/"))]
                    stats["event clips"] += len(kept)
                    stats["event clips missing"] += len(lacking)
                    if lacking:
                        stats["events missing"] += 1
                if left(r.records()):
                    triggered = []
            if point == "end":
                r.wait_for(lambda recs: len(kinds(recs, "closed")) >= 6, 60, "six closed files")
                self.assertEqual(r.stop(), 0, r.tail())
                self.assertIn("list check:     ok", r.output()[0])
                break
            if point == "clip":
                t0, t_cut, t_event = self.cut_while_recording(r, rng)
            else:
                r.wait_paused(60)
                t_cut = None
            card.power_cut(r.pid)
            r.proc.wait(timeout=30)
            r.stop_stamping()
            stats["cuts"] += 1
            code, _ = card.repair()
            stats["repairs"] += 1 if code == 1 else 0
            card.mount()
            more_copies, more_no_index = self.check_after_cut(card, i, point, r, before, closed, played,
                                                              reserved_ever, stats)
            if t_cut is not None:
                footage_lost.append(t_cut - self.last_frame_that_plays(r, t0))
                if t_cut - t_event >= 1:
                    if kinds(r.records(), "trigger"):
                        triggered.append(self.event_window(r, t0, t_event, t_cut))
                    else:
                        # Signalled a second before the cut and never put
                        # on the card: the next start cannot know of it.
                        stats["events"] += 1
                        stats["events missing"] += 1
            # What a start cut short did not get to is still to be done;
            # what it did (a start cut at its scan has removed the clips
            # without an index before it) is done.
            removed = set(kinds(r.records(), "unplayable"))
            no_index = [p for p in no_index if p not in removed]
            cut_copies += more_copies
            no_index += more_no_index
        card.unmount()
        code, fsck_out = card.fsck()
        self.assertEqual(code, 0, fsck_out)
        self.assertEqual(stats["cuts"], len(points))
        self.figures(cuts_survived=stats["cuts"], footage_lost_per_cut_in_recording=self.spread(footage_lost, " s"),
                     footage_lost_in_each_cut=" ".join(f"{x:.1f}" for x in footage_lost),
                     finished_clips_lost=stats["clips lost"],
                     event_copies_missing_at_the_next_start=f"{stats['events missing']} of {stats['events']} events "
                                                            f"signalled at least 1 s before the cut lack a copy "
                                                            f"({stats['event clips missing']} of "
                                                            f"{stats['event clips']} clips of their windows)",
                     card_model=self.model_figure(card), names_reused=stats["names reused"],
                     overwritten_files=stats["overwritten"], fsck_repairs=stats["repairs"],
                     cut_clips_kept_playing=stats["cut clips kept"], cut_clips_gone=stats["cut clips gone"],
                     event_copies_cut=stats["cut copies"],
                     event_copies_made_again_at_start=stats["cut copies made again"],
                     empty_reservations_named_again=stats["empty reservations named again"],
                     reservations_cut_before_handed_out=stats["reservations cut before handed out"])

    def cut_while_recording(self, r, rng):
        """Lets a run record for a random 2 to 11 s from its first frame,
        signals an event at a random moment of it, and returns (the first
        frame's time, the moment of the cut, the event's) on the monotonic
        clock; the caller cuts at once."""
        first = lambda rec: rec[0] == "reserved" and "/Movie/" in rec[1]
        r.wait_for(lambda recs: any(first(x) for x in recs), 60, "the first clip")
        deadline = time.monotonic() + 10
        while r.stamp_of(first) is None and time.monotonic() < deadline:
            time.sleep(0.005)
        # The first clip's name is asked for as its first frame arrives.
        t0 = r.stamp_of(first)
        cut_after = rng.uniform(2, 11)
        event_after = rng.uniform(0.3, cut_after - 0.3)
        time.sleep(max(0.0, t0 + event_after - time.monotonic()))
        self.assertIsNone(r.proc.poll(), r.tail())
        os.kill(r.pid, signal.SIGUSR1)
        t_event = time.monotonic()
        time.sleep(max(0.0, t0 + cut_after - time.monotonic()))
        self.assertIsNone(r.proc.poll(), r.tail())
        return t0, time.monotonic(), t_event

    def last_frame_that_plays(self, r, t0):
        """The moment of the last frame of a cut run that plays on the card
        now, or was on it when the rule deleted it: its clips are CUT_CLIP_S
        long from t0, in the order named; the newest one that plays ends that
        many frames into its clip."""
        mains = []
        recs = r.records()
        for p in kinds(recs, "reserved"):
            if "/Movie/" in p and p not in mains:
                mains.append(p)
        # A clip closed whole and then deleted by the rule (on a card this
        # small it deletes the clip just closed) was on the card: the cut did
        # not take it.
        closed, deleted = set(kinds(recs, "closed")), set(kinds(recs, "deleting"))
        for n, p in reversed(list(enumerate(mains))):
            if os.path.exists(p) and os.path.getsize(p) > 0:
                frames_played = self.plays(p)
                if frames_played:
                    return t0 + n * CUT_CLIP_S + frames_played / CUT_FPS
            elif p in closed and p in deleted:
                return t0 + (n + 1) * CUT_CLIP_S
        return t0

    @staticmethod
    def event_window(r, t0, t_event, t_cut):
        """The main clips of a cut run that an event at t_event keeps: its
        clips are CUT_CLIP_S long from t0, in the order named; those that
        overlap [t_event - PRE_EVENT_S, t_cut]."""
        mains = []
        for p in kinds(r.records(), "reserved"):
            if "/Movie/" in p and p not in mains:
                mains.append(p)
        window = [p for n, p in enumerate(mains)
                  if t0 + (n + 1) * CUT_CLIP_S > t_event - PRE_EVENT_S and t0 + n * CUT_CLIP_S < t_cut]
        # Of those, the ones the event could keep: not deleted by the rule
        # before the trigger (the window reaches back past what the loop had
        # already let go), and closed, or cut and playing at the next start
        # (the caller judges that one then).
        closed = set(kinds(r.records(), "closed"))
        deleted_before = {p for p in window
                          if (r.stamp_of(lambda rec, p=p: rec[0] == "deleting" and rec[1] == p) or t_event) < t_event}
        return [(p, p in closed) for p in window if p not in deleted_before]

    def check_after_cut(self, card, i, point, r, before, closed, played, reserved_ever, stats):
        recs = r.records()
        where = f"cut {i} ({point})"
        on_card = set(recordings(card.dir))
        deleting = set(kinds(recs, "deleting"))
        leftovers = set(kinds(recs, "leftover")) | set(kinds(recs, "unplayable"))
        # No name reused: no path reserved again that an earlier run
        # reserved, unless nothing came of the earlier reservation: it was
        # never closed, and no file of its name was on the card when this
        # run began (an empty reservation that a start removed, or one that
        # the repair dropped).  A run that starts within the naming second
        # of the one before it, as only a test's restarts do, is given that
        # name again, and its recording is then the only one of the name.
        bases_before = {base_of(p).lower() for p in before}
        reserved = kinds(recs, "reserved")
        reused, again = [], []
        for p in reserved:
            earlier = reserved_ever.get(p.lower())
            if earlier == "closed" or (earlier == "reserved" and base_of(p).lower() in bases_before):
                reused.append(p)
            elif earlier == "reserved":
                again.append(p)
        stats["names reused"] += len(reused)
        stats["empty reservations named again"] += len(again)
        self.assertEqual(reused, [], f"{where}: names reused")
        reserved_ever.update((p.lower(), "reserved") for p in reserved)
        reserved_ever.update((p.lower(), "closed") for p in kinds(recs, "closed"))
        # Files closed now: with their hash at close.
        for rec in recs:
            if rec[0] == "closed":
                closed[rec[1]] = rec[3]
        for rec in recs:
            if rec[0] in ("event", "photo"):
                closed.setdefault(rec[1], None)
        # Nothing that the rule should keep went: every file that is gone
        # was deleted by the rule (and is a clip, or an event clip past the
        # quota), or was an empty reservation.
        made = set(reserved) | set(kinds(recs, "event")) | set(kinds(recs, "photo"))
        gone = (before | made) - on_card
        unexplained = [p for p in gone if p not in deleting and p not in leftovers and p not in reserved]
        self.assertEqual(sorted(unexplained), [], f"{where}: files lost")
        for rec in recs:
            if rec[0] == "deleting":
                d = os.path.basename(os.path.dirname(rec[1]))
                self.assertTrue(d in MOVIE_DIRS or (d in EVENT_DIRS and rec[2:] == ["event", "quota"]),
                                f"{where}: {rec[1]} deleted for {' '.join(rec[2:])}")
        for p in gone:
            closed.pop(p, None)
        # Every file completed before the cut is there, unchanged, and
        # plays (decoded once; its hash holds it since).
        lost = [p for p in closed if p not in on_card and p not in deleting]
        stats["clips lost"] += len(lost)
        self.assertEqual(lost, [], f"{where}: completed files missing")
        for p, digest in closed.items():
            if digest is not None and p in on_card:
                if sha256(p) != digest:
                    stats["overwritten"] += 1
                    self.fail(f"{where}: {p} changed after it was closed")
            if p in on_card and p not in played:
                ok = jpeg_ok(p) if p.endswith(".JPG") else self.plays(p) is not None
                self.assertTrue(ok, f"{where}: {p} does not play")
                played.add(p)
        # The cut clip (reserved, never closed) plays up to its last
        # complete piece, or is gone; so does an event copy cut short.
        no_index = []
        for p in set(reserved) - set(closed):
            if p in on_card and os.path.getsize(p) > 0:
                if self.plays(p) is not None:
                    stats["cut clips kept"] += 1
                    played.add(p)
                    continue
                # Cut in its first fragment (frames without the moov that
                # indexes them) or in its first frame.  The next start must
                # remove it.
                self.assertFalse(cut_clip_plays(p), f"{where}: the cut clip {p} does not play")
                no_index.append(p)
            stats["cut clips gone"] += 1
        # Created but not yet handed out (the cut fell between the create and
        # the "reserved" line; the "reserving" line is written ahead): an
        # empty file for the next start to remove, or a photo that was being
        # written.  Its name counts as reserved.
        pending = set(kinds(recs, "reserving")) - set(reserved) - set(closed)
        for p in on_card & pending - before:
            d = os.path.basename(os.path.dirname(p))
            if not d.startswith("Photo"):
                self.assertEqual(os.path.getsize(p), 0, f"{where}: {p} written before it was handed out")
            reserved_ever.setdefault(p.lower(), "reserved")
            stats["reservations cut before handed out"] += 1
        # Made in this run and not journalled: an event copy made whole and
        # renamed, only not yet journalled.  Never a part of one: a copy
        # comes to its event name whole, through its temporary.
        digests = dict(closed)
        digests.update((rec[1], rec[3]) for rec in recs if rec[0] == "closed")
        event_source = lambda p, d: p.replace(f"/{d}/", "/" + d.replace("EMR", "Movie") + "/")
        for p in on_card - before - set(reserved) - set(closed) - pending:
            d = os.path.basename(os.path.dirname(p))
            self.assertIn(d, EVENT_DIRS, f"{where}: {p} came from nowhere")
            source = event_source(p, d)
            source_digest = digests.get(source) or sha256_if_there(source)
            if source_digest is not None:
                self.assertEqual(sha256(p), source_digest, f"{where}: {p} is not a whole copy of its clip")
            closed[p] = sha256(p)
        # The temporaries of copies the cut stopped: the next start makes
        # their copies from their clips.
        cut_copies = []
        for d in EVENT_DIRS:
            for temp in glob.glob(os.path.join(card.dir, d, COPY_TEMP + "*")):
                copy = os.path.join(card.dir, d, os.path.basename(temp)[len(COPY_TEMP):])
                if not os.path.exists(copy):
                    cut_copies.append((copy, event_source(copy, d)))
        stats["cut copies"] += len(cut_copies)
        return cut_copies, no_index

    def test_power_cuts_fat32(self):
        self.power_cuts("fat32")

    def test_power_cuts_exfat(self):
        self.power_cuts("exfat")

    # ------------------------------------------------------ ignition cycles
    def ignition(self, fs):
        card = self.card(fs, model=True)
        rng = self.seed()
        # Events at most a third of the room, so that they never crowd the
        # loop down to the clip that was just closed.
        args = fast_args(fs) + ["--event-every", "3", "--event-quota", "4M", "--photo-every", "5",
                                "--min-free", str(self.min_free_for(card, 12 << 20))]
        cycles = 50
        cuts = set(rng.sample(range(1, cycles - 1), 10))  # never the last: it ends clean
        made = set()      # bases of main-stream clips that were on the card whole or cut and playing
        figures = {"starts": 0, "clean stops": 0, "power cuts": 0, "clips deleted": 0, "most clips on the card": 0,
                   "finished clips lost": 0, "events": 0, "events missing": 0}
        pending = []  # event copies the next start must hold: marked at least 2 s before a cut
        for c in range(cycles):
            r = self.assertListedAtStart(card, args, f"cycle{c:02d}")
            figures["starts"] += 1
            for copy in pending:
                figures["events"] += 1
                figures["events missing"] += 0 if os.path.exists(copy) else 1
            pending = []
            k = rng.randint(3, 8)
            r.wait_for(lambda recs: len(kinds(recs, "closed")) >= k, 60, f"{k} closed files")
            if c in cuts:
                card.power_cut(r.pid)
                r.proc.wait(timeout=30)
                card.repair()
                card.mount()
                figures["power cuts"] += 1
                # Every 3rd clip of a run is marked as it is named.  The
                # cycles do not run in real time (a cycle takes a second or
                # two), so an event counts by its clip: one closed before
                # the cut has had its copy's chance.
                named = []
                for p in kinds(r.records(), "reserved"):
                    if "/Movie/" in p and p not in named:
                        named.append(p)
                closed_now = set(kinds(r.records(), "closed"))
                pending = [p.replace("/Movie/", "/EMR/") for n, p in enumerate(named, 1)
                           if n % 3 == 0 and p in closed_now]
            else:
                self.assertEqual(r.stop(), 0, r.tail())
                self.assertIn("list check:     ok", r.output()[0])
                figures["clean stops"] += 1
            recs = r.records()
            figures["clips deleted"] += len({base_of(p) for p in kinds(recs, "deleting") if "/Movie/" in p})
            # A clip the recorder closed (synced, then journalled) is on
            # the card unless the rule deleted it.
            gone = [p for p in kinds(recs, "closed") if not os.path.exists(p) and p not in kinds(recs, "deleting")]
            figures["finished clips lost"] += len(gone)
            self.assertEqual(gone, [], f"cycle {c}: finished clips lost")
            # (Empty reservations and clips cut before their index are for
            # the next start to remove.)
            on_card = {base_of(p) for p in recordings(card.dir) if "/Movie/" in p and os.path.getsize(p) > 0 and
                       cut_clip_plays(p)}
            # (A clip closed a frame after its boundary, as a stop right
            # after one leaves it, is a single TS frame that no start can
            # tell from a cut one: the next start removes it.)
            made |= {base_of(p) for p in kinds(recs, "closed") if "/Movie/" in p and
                     (not os.path.exists(p) or cut_clip_plays(p))}
            # A cut clip that stays (it plays) belongs to the loop as well.
            made |= {base_of(p) for p in kinds(recs, "reserved") if "/Movie/" in p and base_of(p) in on_card}
            # One continuous loop: the clips on the card are the newest of
            # all ever made, with no gap (oldest go first, across cycles).
            newest = sorted(made)[-len(on_card):] if on_card else []
            self.assertEqual(sorted(on_card), newest, f"cycle {c}: the card is not the newest part of the loop")
            figures["most clips on the card"] = max(figures["most clips on the card"], len(on_card))
        self.assertGreater(figures["clips deleted"], 0, "the card never turned over")
        self.assertGreater(len(made), figures["most clips on the card"])
        card.unmount()
        code, fsck_out = card.fsck()
        self.assertEqual(code, 0, fsck_out)
        figures["clips made"] = len(made)
        figures["events missing"] = (f"{figures['events missing']} of {figures['events']} event copies of clips "
                                     f"closed before a cut missing at the next start")
        del figures["events"]
        figures["card model"] = self.model_figure(card)
        self.figures(**{k.replace(" ", "_"): v for k, v in figures.items()})

    def test_ignition_cycles_fat32(self):
        self.ignition("fat32")

    def test_ignition_cycles_exfat(self):
        self.ignition("exfat")

    # ------------------------------------------------------------ long run
    def soak(self, fs):
        card = self.card(fs)
        clips = int(os.environ.get("ROVA_HOSTILE_SOAK_CLIPS", "2000"))
        args = fast_args(fs) + ["--event-every", "10", "--photo-every", "7",
                                "--min-free", str(self.min_free_for(card, 16 << 20))]
        r = self.start(card, args, "soak")
        main_closed = lambda recs: sum(1 for x in recs if x[0] == "closed" and "/Movie/" in x[1])
        samples = []  # (clips, RSS KiB, descriptors)
        next_at = 1
        t0 = time.monotonic()
        while True:
            n = r.wait_for(lambda recs: main_closed(recs) if main_closed(recs) >= next_at else None, 300,
                           f"{next_at} clips")
            samples.append((n, r.rss_kib(), r.descriptors()))
            if n >= clips:
                break
            next_at = 1 if not samples else (100 if n < 100 else n + 100)
        elapsed = time.monotonic() - t0
        self.assertEqual(r.stop(), 0, r.tail())
        out, _ = r.output()
        self.assertIn("list check:     ok", out)
        recs = r.records()
        events = len(kinds(recs, "event"))
        photos = len(kinds(recs, "photo"))
        deleted = len(kinds(recs, "deleting"))
        self.assertGreater(events, clips // 10)
        self.assertGreater(photos, clips // 7)
        self.assertGreater(deleted, clips, "the card did not turn over")
        # Flat: from the 100th clip (pools, caches and the card's list have
        # their size by then) to the end.  RSS grows by less than 2 MiB over
        # 1900 clips, and the slope of a line through the samples stays
        # under 1000 bytes a clip: a leak of a kilobyte a clip (a path and
        # its record, a buffer) would pass both, a leaked frame or element
        # at once.  Below that, RSS moves with the allocator (a heap
        # profile of 800 clips is flat at 15.4 to 15.6 MB while RSS rises a
        # little) and with what the card holds: each photo adds a list entry
        # and two index keys (about 350 bytes, photos are never deleted),
        # each deletion a remembered name (48 bytes, at most 4096).
        # Descriptors: a line through the samples gains fewer than five
        # over the run, and no two samples are more than twelve apart (a
        # sample falls where it falls: at a boundary the old and the new
        # clip files of both streams can be open at once, each of the card
        # thread's workers can hold one for a sync or a hash, and an event
        # copy on a worker holds its source and copy; as fusefat's
        # directories fill, each of those takes longer, and a line through
        # the samples of a FAT32 run gains about three with no leak).  A
        # descriptor lost per clip, per event or per photo gains hundreds;
        # one per 200 clips, ten.
        warm = [x for x in samples if x[0] >= 100]
        xs = [x[0] for x in warm]
        ys = [x[1] * 1024 for x in warm]
        mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
        slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)
        first, last = warm[0], warm[-1]
        fds = [x[2] for x in warm]
        mf = sum(fds) / len(fds)
        fd_gain = sum((x - mx) * (y - mf) for x, y in zip(xs, fds)) / sum((x - mx) ** 2 for x in xs) * (xs[-1] - xs[0])
        self.figures(clips=samples[-1][0], events=events, photos=photos, files_deleted=deleted,
                     run_time_s=f"{elapsed:.0f}",
                     rss_at_the_first_clip_kib=samples[0][1], rss_at_clip_100_kib=first[1],
                     rss_at_the_end_kib=last[1], rss_slope_bytes_per_clip=f"{slope:.0f}",
                     descriptors_at_the_first_clip=samples[0][2], descriptors_at_clip_100=first[2],
                     descriptors_at_the_end=last[2],
                     descriptors_fewest_and_most=f"{min(x[2] for x in warm)} to {max(x[2] for x in warm)}",
                     descriptors_gained_by_a_line_through_the_samples=f"{fd_gain:.1f}")
        self.assertLess(last[1] - first[1], 2048, f"RSS grew: {warm}")
        self.assertLess(slope, 1000, f"RSS grows {slope:.0f} bytes a clip: {warm}")
        self.assertLess(fd_gain, 5, f"descriptors grow by {fd_gain:.1f} over the run: {warm}")
        self.assertLessEqual(max(fds) - min(fds), 12, f"descriptors: {warm}")
        self.assertEqual(self.unplayable({p: None for p in sorted(recordings(card.dir))[-20:]}), [])
        card.unmount()
        code, fsck_out = card.fsck()
        self.assertEqual(code, 0, fsck_out)

    def test_soak_fat32(self):
        self.soak("fat32")

    def test_soak_exfat(self):
        self.soak("exfat")


if __name__ == "__main__":
    main(sys.modules[__name__])
