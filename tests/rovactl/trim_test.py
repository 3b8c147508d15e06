#!/usr/bin/env python3
"""rovactl trim as a user runs it: a card past the list's limit (or short of
free space) loses its oldest loop clips with their counterparts, and nothing
else, after saying how many and being told yes.  Same environment as
rovactl_test.py."""
import fcntl
import os
import pty
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rovactl_test import DIR_NAMES, EMULATOR, LIMIT, ROVACTL, SKIP_STATUS, RovactlTest  # noqa: E402

HEADROOM = 16  # below the limit a trim leaves, as the recorder's start does


def base(i):
    """The base of clip i: one every 3 s from 2026-12-20 17:00:00."""
    t = 1797786000 + 3 * i  # 2026-12-20 17:00:00 UTC
    return time.strftime("%Y_%m_%d_%H%M%S", time.gmtime(t)) + "_00"


class TrimTest(RovactlTest):
    def card(self, clips, events=0, photos=0, clip=b"m" * 100):
        """clips movie clips with their sub-streams; the first `events` with
        an event copy, the first `photos` bases with a photo."""
        for d in DIR_NAMES:  # a card's whole tree
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        for i in range(clips):
            b = base(i)
            self.touch(f"Movie/{b}.MP4", clip)
            self.touch(f"Movie_s/{b}_s.MP4", b"s" * 10)
            if i < events:
                self.touch(f"EMR/{b}.MP4", clip)
            if i < photos:
                self.touch(f"Photo/{b}.JPG", b"p" * 10)

    def snapshot(self, root=None):
        """Every regular file under the root with its content."""
        root = self.root if root is None else root
        out = {}
        for d in os.listdir(root):
            if not os.path.isdir(os.path.join(root, d)):
                continue
            for n in os.listdir(os.path.join(root, d)):
                p = os.path.join(root, d, n)
                if os.path.isfile(p) and not os.path.islink(p):
                    with open(p, "rb") as f:
                        out[f"{d}/{n}"] = f.read()
        return out

    def trim(self, *args, stdin=subprocess.DEVNULL):
        cmd = EMULATOR + [ROVACTL, "--root", self.root, "trim"] + list(args)
        return subprocess.run(cmd, capture_output=True, text=True, timeout=300, stdin=stdin)

    def test_trim_past_list_limit(self):
        # 5,200 clips and their sub-streams, 30 event copies, 10 photos:
        # 10,440 recordings.  Among the oldest: a clip whose event copy a
        # cut left short (it stays, for the recorder's next start to make
        # the copy from), and a directory named like a clip (never deleted).
        # A name ahead of the clock is the rule's first.
        self.card(5200, events=30, photos=10)
        self.touch(f"EMR/{base(2)}.MP4", b"m" * 40)  # short: a cut in its copy
        os.remove(os.path.join(self.root, "Movie", base(5) + ".MP4"))
        os.mkdir(os.path.join(self.root, "Movie", base(5) + ".MP4"))
        self.touch("Movie/2099_01_01_000000_00.MP4", b"a" * 100)
        before = self.snapshot()
        self.assertEqual(len(before), 10440)  # and the directory: 10,441 names to list

        # No terminal, no --yes: the plan, and nothing deleted.
        r = self.trim()
        self.assertEqual(r.returncode, 3, r.stdout + r.stderr)
        self.assertIn(f"card {self.root}: 10441 recordings (the list holds {LIMIT})", r.stdout)
        self.assertIn("give --yes to delete without a question", r.stderr)
        self.assertEqual(self.snapshot(), before)

        r = self.trim("--yes")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        after = self.snapshot()
        gone = sorted(set(before) - set(after))
        self.assertEqual(set(after) - set(before), set(), "trim wrote something")
        for p in after:
            self.assertEqual(after[p], before[p], p)
        # Down to the limit less the headroom, whole clips (two files here),
        # no clip more than that takes; every deleted file told.
        left = len(before) - len(gone) + 1
        self.assertLessEqual(left, LIMIT - HEADROOM)
        self.assertGreater(left + 2, LIMIT - HEADROOM)
        told = sorted(line[len("deleted " + self.root) + 1:] for line in r.stdout.splitlines()
                      if line.startswith("deleted /"))
        self.assertEqual(told, gone)
        self.assertIn(f"trim: deleted {len(gone)} files", r.stdout)
        # Only loop clips, each with its sub-stream, the early name first,
        # then the oldest; the held clip and the directory stay.
        self.assertTrue(all(p.startswith(("Movie/", "Movie_s/")) for p in gone), gone)
        bases = sorted({p.split("/")[1][:20] for p in gone})
        self.assertEqual(bases[-1], "2099_01_01_000000_00")
        expected = [base(i) for i in range(len(bases) + 1) if i != 2][:len(bases) - 1]
        self.assertEqual(bases[:-1], expected)
        self.assertIn(f"Movie/{base(2)}.MP4", after)
        self.assertTrue(os.path.isdir(os.path.join(self.root, "Movie", base(5) + ".MP4")))
        self.assertIn("kept: 30 event clips, 10 photos, 2 files of clips whose event copy a power cut left to be "
                      "made again, 1 entry that is not a file", r.stdout)
        # The card lists again; a second trim has nothing to do.
        self.assertTrue(self.ok("list"))
        r = self.trim()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("nothing to delete", r.stdout)

    def test_trim_asks_at_a_terminal(self):
        # One card for every answer: one that is not yes leaves it as it was.
        self.card(LIMIT // 2 + 5)  # 10,250 recordings
        before = self.snapshot()
        for answer, status in (("n\n", 3), ("\n", 3), ("y\n", 0)):
            with self.subTest(answer=answer):
                master, slave = pty.openpty()
                try:
                    os.write(master, answer.encode())
                    r = self.trim(stdin=slave)
                finally:
                    os.close(slave)
                    os.close(master)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                self.assertIn("Delete these", r.stderr)
                if status == 0:
                    self.assertEqual(len(self.snapshot()), LIMIT - HEADROOM)
                else:
                    self.assertEqual(self.snapshot(), before)
                    self.assertIn("nothing deleted", r.stderr)

    def test_trim_to_free_space(self):
        # A 1 MiB tmpfs: its free space is the card's own, and a file takes
        # whole pages.
        os.makedirs(self.root)
        m = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", self.root], capture_output=True,
                           timeout=30)
        if m.returncode != 0:
            self.skipTest(f"cannot mount a tmpfs: {m.stderr.decode().strip()}")
        self.addCleanup(subprocess.run, ["umount", self.root], timeout=30)
        page = 4096
        group = 11 * page  # a 40,000-byte clip (10 pages) and its 10-byte sub-stream (1)

        def free():
            vfs = os.statvfs(self.root)
            return vfs.f_bavail * vfs.f_frsize

        def gone_by(target, *args):
            before = self.snapshot()
            r = self.trim("--free", str(target), "--yes", *args)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            return sorted(set(before) - set(self.snapshot()))

        def clips(*bases):
            return sorted(f"{d}/{base(i)}{s}.MP4" for i in bases for d, s in (("Movie", ""), ("Movie_s", "_s")))

        self.card(12, events=2, clip=b"m" * 40000)
        self.assertEqual(self.trim().returncode, 0)  # its lock file takes its page now, not in a case
        self.assertEqual(gone_by(free()), [])
        self.assertEqual(gone_by(free() + 2 * group), clips(0, 1))
        self.assertEqual(gone_by(free() + 1), clips(2))  # a byte more than there is: one clip more
        # The loop clips left cannot free enough without the event clips:
        # nothing goes, and the message says what would.
        before = self.snapshot()
        r = self.trim("--free", str(free() + 10 * group), "--yes")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("nothing was deleted", r.stderr)
        self.assertIn("kept: 2 event clips (--events and --photos let those go too)", r.stderr)
        self.assertEqual(self.snapshot(), before)
        # With --events the event clips take their place among the oldest.
        self.assertEqual(gone_by(free() + 20 * page + 1, "--events"),
                         sorted([f"EMR/{base(0)}.MP4", f"EMR/{base(1)}.MP4"] + clips(3)))

    def test_trim_refuses_a_root_without_its_tree(self):
        # A mistyped root stays missing: no tree, no lock file.
        r = self.trim("--yes")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn(f"rovactl: {self.root} does not exist", r.stderr)
        self.assertFalse(os.path.exists(self.root))

    def test_trim_refuses_a_card_in_use(self):
        self.card(LIMIT // 2 + 5)
        before = self.snapshot()
        with open(os.path.join(self.root, "rova.lock"), "w") as f:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            f.write(f"{os.getpid()} rova-record\n")
            f.flush()
            r = self.trim("--yes")
        self.assertEqual(r.returncode, 6, r.stdout + r.stderr)
        self.assertIn(f"(pid {os.getpid()})", r.stderr)
        self.assertEqual(self.snapshot(), before)


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    if result.wasSuccessful() and result.testsRun and len(result.skipped) == result.testsRun:
        sys.exit(SKIP_STATUS)
    sys.exit(0 if result.wasSuccessful() else 1)
