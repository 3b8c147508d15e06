#!/usr/bin/env python3
"""rova-cardmodel over a plain temporary directory (LOWER), mounted at
another one: what is written and not synced lives only in the model, and a
cut (SIGUSR1) loses it.

Exit status 77 (CTest's skip code) with the reason when this machine cannot
mount through FUSE (not root, no /dev/fuse, no fusermount3) or the program
is not built.  Environment: ROVA_CARDMODEL (path of rova-cardmodel)."""
import errno
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

MODEL = os.environ.get("ROVA_CARDMODEL", "rova-cardmodel")
SKIP = 77


def cannot_mount():
    """Why this machine cannot run the model, or None."""
    if os.geteuid() != 0:
        return "not root: FUSE file systems cannot be mounted here"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    if shutil.which("fusermount3") is None:
        return "fusermount3 is not installed (fuse3; scripts/deps installs it)"
    if shutil.which(MODEL) is None:
        return f"{MODEL} is not built (it needs libfuse3-dev)"
    return None


def parse(line):
    """A report line: its kind and its key=value fields as integers."""
    kind, *fields = line.split()
    return kind, {k: int(v) for k, v in (f.split("=", 1) for f in fields)}


class Model:
    """rova-cardmodel in the foreground over LOWER = self.lower, mounted at
    self.dir; close() always unmounts and removes everything."""

    def __init__(self, *options):
        self.tmp = tempfile.mkdtemp(prefix="cardmodel_", dir="/tmp")
        self.lower = os.path.join(self.tmp, "lower")
        self.dir = os.path.join(self.tmp, "mnt")
        self.report = os.path.join(self.tmp, "report")
        os.mkdir(self.lower)
        os.mkdir(self.dir)
        self.log = open(os.path.join(self.tmp, "log"), "wb")
        self.proc = subprocess.Popen([MODEL, *options, "--report", self.report, self.lower, self.dir, "-f"],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        # A model that hangs would hold the case in the kernel for good:
        # killed, it aborts the mount and every call on it fails instead.
        self.watchdog = threading.Timer(120, self.proc.kill)
        self.watchdog.start()
        deadline = time.monotonic() + 10
        while not self.mounted():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise AssertionError(f"{MODEL} did not mount: {self.read_log()}")
            time.sleep(0.02)

    def mounted(self):
        with open("/proc/self/mountinfo") as f:
            return any(line.split()[4] == self.dir for line in f)

    def read_log(self):
        with open(os.path.join(self.tmp, "log"), errors="replace") as f:
            return f.read()

    def path(self, name):
        return os.path.join(self.dir, name)

    def on_lower(self, name):
        """The lower file's bytes (None if it is not there)."""
        try:
            with open(os.path.join(self.lower, name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def lines(self, kind):
        if not os.path.exists(self.report):
            return []
        with open(self.report) as f:
            return [parse(line)[1] for line in f if line.endswith("\n") and line.startswith(kind + " ")]

    def cut(self):
        """Cuts the power; returns the cut's report once it is written."""
        self.proc.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + 10
        while not self.lines("cut"):
            if time.monotonic() > deadline:
                raise AssertionError(f"no cut report after 10 s: {self.read_log()}")
            time.sleep(0.02)
        return self.lines("cut")[0]

    def unmount(self):
        """A clean unmount; returns the exit report."""
        subprocess.run(["fusermount3", "-u", self.dir], check=True, timeout=20)
        self._check_exit(self.proc.wait(timeout=20))
        return self.lines("exit")[0]

    def _check_exit(self, code):
        if code != 0:
            raise AssertionError(f"{MODEL} exited {code}: {self.read_log()}")

    def close(self):
        self.watchdog.cancel()
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=20)
        for _ in range(3):
            if not self.mounted():
                break
            subprocess.run(["fusermount3", "-uz", self.dir], timeout=20, check=False,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.log.close()
        if not self.mounted():
            shutil.rmtree(self.tmp, ignore_errors=True)


def write_file(path, data, sync=False):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        os.write(fd, data)
        if sync:
            os.fsync(fd)
    finally:
        os.close(fd)


class CardModelTest(unittest.TestCase):
    def model(self, *options):
        m = Model(*options)
        self.addCleanup(m.close)
        return m

    def open(self, path, flags, mode=0o644):
        """An fd closed at the end of the case; after a cut its close fails
        (the flush answers EIO), which the cleanup leaves be."""
        fd = os.open(path, flags, mode)

        def close():
            try:
                os.close(fd)
            except OSError:
                pass
        self.addCleanup(close)
        return fd

    def assertEIO(self, call, *args):
        with self.assertRaises(OSError) as e:
            call(*args)
        self.assertEqual(e.exception.errno, errno.EIO, call)

    def test_only_what_was_synced_survives_a_cut(self):
        m = self.model("--writeback", "0")
        synced, later = os.urandom(5000), b"B" * 100
        fd = self.open(m.path("clip"), os.O_RDWR | os.O_CREAT)
        os.write(fd, synced)
        # Written, not synced: the mount has it, the card does not.
        with open(m.path("clip"), "rb") as f:
            self.assertEqual(f.read(), synced)
        self.assertEqual(os.stat(m.path("clip")).st_size, 5000)
        self.assertEqual(m.on_lower("clip"), b"")
        os.fsync(fd)
        self.assertEqual(m.on_lower("clip"), synced)
        os.write(fd, later)
        self.assertEqual(os.fstat(fd).st_size, 5100)
        self.assertEqual(m.on_lower("clip"), synced)

        cut = m.cut()
        self.assertEqual((cut["held_writes"], cut["held_bytes"], cut["kept"], cut["dropped"]), (1, 100, 0, 1))
        self.assertEqual(m.on_lower("clip"), synced)
        # A card without power.
        self.assertEIO(os.write, fd, b"C")
        self.assertEIO(os.pread, fd, 10, 0)
        self.assertEIO(os.fsync, fd)
        self.assertEIO(os.stat, m.path("clip"))
        self.assertEIO(os.listdir, m.dir)
        self.assertEIO(os.open, m.path("new"), os.O_WRONLY | os.O_CREAT)
        self.assertEIO(os.mkdir, m.path("dir"))
        self.assertEqual(sorted(os.listdir(m.lower)), ["clip"])
        self.assertEqual(m.on_lower("clip"), synced)

    def test_writeback_hands_a_write_down_after_its_age(self):
        m = self.model("--writeback", "0.5")
        data = os.urandom(3000)
        start = time.monotonic()
        write_file(m.path("late"), data)
        self.assertEqual(m.on_lower("late"), b"")
        while m.on_lower("late") != data:
            self.assertLess(time.monotonic() - start, 3, "not handed down within 3 s")
            time.sleep(0.02)
        self.assertGreaterEqual(time.monotonic() - start, 0.5)
        self.assertEqual(m.unmount()["handed_down_writeback"], 3000)

    def test_reads_lay_held_writes_over_the_lower_file_in_order(self):
        m = self.model("--writeback", "0")
        with open(os.path.join(m.lower, "f"), "wb") as f:
            f.write(b"0123456789")
        fd = self.open(m.path("f"), os.O_RDWR)
        os.pwrite(fd, b"aaaa", 2)
        os.pwrite(fd, b"bb", 3)   # the later write wins where they overlap
        os.pwrite(fd, b"ZZ", 14)  # past the lower end: a gap of zeros
        self.assertEqual(os.fstat(fd).st_size, 16)
        self.assertEqual(os.stat(m.path("f")).st_size, 16)
        for off, size, want in [(0, 100, b"01abba6789\0\0\0\0ZZ"), (3, 2, b"bb"), (4, 3, b"ba6"),
                                (11, 4, b"\0\0\0Z"), (15, 10, b"Z"), (16, 10, b"")]:
            self.assertEqual(os.pread(fd, size, off), want, (off, size))
        self.assertEqual(m.on_lower("f"), b"0123456789")
        # A truncate goes down at once and clips what is held past it.
        os.ftruncate(fd, 5)
        self.assertEqual(m.on_lower("f"), b"01234")
        self.assertEqual(os.pread(fd, 100, 0), b"01abb")
        os.pwrite(fd, b"c", 4)
        os.fsync(fd)
        self.assertEqual(m.on_lower("f"), b"01abc")

    def test_rename_moves_held_writes_and_unlink_drops_them(self):
        m = self.model("--writeback", "0")
        write_file(m.path("a"), b"moved")
        os.rename(m.path("a"), m.path("b"))
        os.mkdir(m.path("d"))
        write_file(m.path("d/c"), b"in a directory")
        os.rename(m.path("d"), m.path("e"))
        write_file(m.path("s"), b"source")
        write_file(m.path("t"), b"replaced")
        os.rename(m.path("s"), m.path("t"))
        write_file(m.path("gone"), b"unlinked, closed")
        os.unlink(m.path("gone"))
        # An open file unlinked: its handle still reads and writes the held state.
        fd = os.open(m.path("open"), os.O_RDWR | os.O_CREAT, 0o644)
        os.write(fd, b"unlinked, open")
        os.unlink(m.path("open"))
        os.pwrite(fd, b"O", 0)
        self.assertEqual(os.pread(fd, 100, 0), b"Onlinked, open")
        os.fsync(fd)
        os.close(fd)
        self.assertEqual(sorted(os.listdir(m.lower)), ["b", "e", "t"])
        self.assertEqual([m.on_lower(n) for n in ("b", "e/c", "t")], [b"", b"", b""])
        report = m.unmount()
        self.assertEqual(report["handed_down_unmount"], len(b"moved" b"in a directory" b"source"))
        self.assertEqual(report["dropped_unlinked"], len(b"replaced" b"unlinked, closed" b"unlinked, open" b"O"))
        self.assertEqual(sorted(os.listdir(m.lower)), ["b", "e", "t"])
        self.assertEqual([m.on_lower(n) for n in ("b", "e/c", "t")], [b"moved", b"in a directory", b"source"])

    def cut_many(self, seed):
        """200 writes of 16 bytes to two files, none synced, then a cut with
        --keep 0.5: the cut's report and the records that reached the card."""
        m = self.model("--writeback", "0", "--keep", "0.5", "--seed", str(seed))
        fds = [os.open(m.path(name), os.O_WRONLY | os.O_CREAT, 0o644) for name in ("x", "y")]
        for i in range(200):
            os.pwrite(fds[i % 2], b"%015d\n" % i, (i // 2) * 16)
        for fd in fds:
            os.close(fd)
        cut = m.cut()
        kept = set()
        for k, name in enumerate(("x", "y")):
            data = m.on_lower(name)
            for i in range(k, 200, 2):
                record = data[(i // 2) * 16:(i // 2) * 16 + 16]
                if record == b"%015d\n" % i:
                    kept.add(i)
                else:
                    self.assertEqual(record.strip(b"\0"), b"", (name, i, record))
        return cut, kept

    def test_keep_applies_a_seeded_random_subset(self):
        cut, kept = self.cut_many(7)
        self.assertEqual((cut["held_writes"], cut["files"], cut["seed"]), (200, 2, 7))
        self.assertGreater(cut["kept"], 0)
        self.assertGreater(cut["dropped"], 0)
        self.assertEqual(cut["kept"] + cut["dropped"], 200)
        self.assertEqual(len(kept), cut["kept"])
        again_cut, again = self.cut_many(7)
        self.assertEqual((again, again_cut["kept"]), (kept, cut["kept"]))
        _, other = self.cut_many(8)
        self.assertNotEqual(other, kept)

    def test_a_cut_applies_what_it_keeps_in_random_order(self):
        """Twenty writes over the same range, all kept: the range ends as
        one whole write (never a mix), and which one depends on the seed,
        not on the order written."""
        winners = set()
        for seed in range(1, 5):
            m = self.model("--writeback", "0", "--keep", "1", "--seed", str(seed))
            fd = os.open(m.path("r"), os.O_WRONLY | os.O_CREAT, 0o644)
            for i in range(20):
                os.pwrite(fd, b"%015d\n" % i, 0)
                os.pwrite(fd, b"-" * 8, 16 + i)  # overlapping runs of different lengths
            os.close(fd)
            cut = m.cut()
            self.assertEqual((cut["kept"], cut["dropped"], cut["errors"]), (40, 0, 0))
            data = m.on_lower("r")
            self.assertEqual(data[16:], b"-" * 27)
            self.assertIn(data[:16], [b"%015d\n" % i for i in range(20)])
            winners.add(data[:16])
        self.assertGreater(len(winners), 1, winners)

    def test_a_slow_fsync_holds_only_its_caller(self):
        m = self.model("--writeback", "0", "--fsync-delay", "1500")
        slow = self.open(m.path("slow"), os.O_WRONLY | os.O_CREAT)
        other = self.open(m.path("other"), os.O_WRONLY | os.O_CREAT)
        os.write(slow, b"synced slowly")
        times = {}

        def sync():
            t0 = time.monotonic()
            os.fsync(slow)
            times["fsync"] = (t0, time.monotonic())

        t = threading.Thread(target=sync)
        t.start()
        time.sleep(0.3)
        t0 = time.monotonic()
        os.write(other, b"meanwhile")
        self.assertEqual(os.stat(m.path("other")).st_size, 9)
        times["write"] = (t0, time.monotonic())
        t.join(timeout=10)
        self.assertGreaterEqual(times["fsync"][1] - times["fsync"][0], 1.5)
        self.assertLess(times["write"][1] - times["write"][0], 0.5)
        self.assertLess(times["write"][1], times["fsync"][1])
        # The data went down before the delay began.
        self.assertEqual(m.on_lower("slow"), b"synced slowly")

    def stall(self, m):
        """Toggles a stall; returns once its report line is written."""
        before = len(m.lines("stall"))
        m.proc.send_signal(signal.SIGUSR2)
        deadline = time.monotonic() + 10
        while len(m.lines("stall")) == before:
            if time.monotonic() > deadline:
                raise AssertionError(f"no stall report after 10 s: {m.read_log()}")
            time.sleep(0.01)
        return m.lines("stall")[-1]

    def test_a_stall_holds_every_operation_until_it_ends_or_the_power_is_cut(self):
        m = self.model("--writeback", "0.5")
        fd = self.open(m.path("clip"), os.O_RDWR | os.O_CREAT)
        synced = self.open(m.path("synced"), os.O_RDWR | os.O_CREAT)
        # Before the descriptors' close, which a stall left on would hold.
        self.addCleanup(m.proc.kill)
        write_file(m.path("plain"), b"")
        os.mkdir(m.path("d1"))
        os.mkdir(m.path("d2"))
        os.write(fd, b"before")  # held: its writeback is due in 0.5 s, within the stall
        self.stall(m)
        done = {}

        def call(name, fn):
            try:
                fn()
                done[name] = time.monotonic()
            except OSError as e:
                done[name] = e.errno

        # Each on a file or directory of its own: the kernel lets one call
        # on an inode wait for another in its own locks, never reaching the
        # model.
        calls = {"write": lambda: os.write(fd, b" during"), "fsync": lambda: os.fsync(synced),
                 "stat": lambda: os.stat(m.path("plain")), "listdir": lambda: os.listdir(m.path("d1")),
                 "create": lambda: write_file(m.path("d2/new"), b"x")}
        threads = [threading.Thread(target=call, args=item, daemon=True) for item in calls.items()]
        for t in threads:
            t.start()
        time.sleep(1.0)
        # Nothing got through, and the writeback did not run either.
        self.assertEqual(done, {})
        self.assertEqual(m.on_lower("clip"), b"")
        ended = time.monotonic()
        off = self.stall(m)
        for t in threads:
            t.join(timeout=10)
        self.assertEqual(off["on"], 0)
        self.assertEqual(set(done), set(calls))
        self.assertTrue(all(ended <= t for t in done.values()), done)
        self.assertEqual(off["waited"], len(calls))
        self.assertGreaterEqual(off["ms"], 1000)
        # The writeback goes on once the stall is over.
        deadline = time.monotonic() + 3
        while m.on_lower("clip") != b"before during":
            self.assertLess(time.monotonic(), deadline, "not handed down within 3 s of the stall's end")
            time.sleep(0.02)

        # A cut in a stall: what waits fails, as on a card without power.
        self.stall(m)
        done.clear()
        t = threading.Thread(target=call, args=("write", lambda: os.write(fd, b" lost")), daemon=True)
        t.start()
        time.sleep(0.3)
        self.assertEqual(done, {})
        m.cut()
        t.join(timeout=10)
        self.assertEqual(done, {"write": errno.EIO})
        self.assertEqual(m.on_lower("clip"), b"before during")

    def test_clean_unmount_hands_everything_down(self):
        m = self.model("--writeback", "0")
        os.makedirs(m.path("Movie/sub"))
        files = {"Movie/one": os.urandom(70000), "Movie/sub/two": os.urandom(300), "three": b"3"}
        for name, data in files.items():
            write_file(m.path(name), data)
        self.assertEqual([m.on_lower(n) for n in files], [b""] * 3)
        report = m.unmount()
        total = sum(len(d) for d in files.values())
        self.assertEqual((report["held_at_exit"], report["handed_down_unmount"], report["cut"]), (total, total, 0))
        self.assertEqual({n: m.on_lower(n) for n in files}, files)


if __name__ == "__main__":
    reason = cannot_mount()
    if reason:
        print(f"SKIPPED: {reason}")
        sys.exit(SKIP)
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
