#!/usr/bin/env python3
"""bench/rova_slow_sync_shim.c, preloaded into a child Python: the syncs of
files under its directory take the delay, nothing else does, and the count
it writes at exit is the number of calls it delayed.

Environment: ROVA_SLOW_SYNC_SHIM (path of rova_slow_sync_shim.so)."""
import errno
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SHIM = os.environ.get("ROVA_SLOW_SYNC_SHIM", "rova_slow_sync_shim.so")
DELAY_MS = 300

# Run under the shim: each call on its path, its time and its errno.
CHILD = r"""
import ctypes, json, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
out = []
for call, path in json.loads(sys.argv[1]):
    flags = os.O_RDONLY | (os.O_DIRECTORY if call == "dir fsync" else 0)
    fd = os.open(path, flags) if path else 999
    fn = {"fsync": libc.fsync, "fdatasync": libc.fdatasync, "dir fsync": libc.fsync, "syncfs": libc.syncfs}[call]
    t0 = time.monotonic()
    err = 0 if fn(fd) == 0 else ctypes.get_errno()
    out.append((time.monotonic() - t0, err))
    if path:
        os.close(fd)
print(json.dumps(out))
"""


class SlowSyncShimTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="slow_sync_")
        self.addCleanup(shutil.rmtree, self.tmp)
        self.card = os.path.join(self.tmp, "card")
        for d in (self.card + "/Movie", self.tmp + "/cardX"):
            os.makedirs(d)
        for f in ("card/Movie/a.MP4", "card/top", "cardX/b", "outside"):
            open(os.path.join(self.tmp, f), "wb").close()

    def run_child(self, calls, out, directory=None):
        env = dict(os.environ, LD_PRELOAD=os.path.abspath(SHIM), ROVA_SLOW_SYNC_DIR=directory or self.card + "/",
                   ROVA_SLOW_SYNC_MS=str(DELAY_MS), ROVA_SLOW_SYNC_OUT=out)
        r = subprocess.run([sys.executable, "-c", CHILD, json.dumps(calls)], env=env, capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def test_only_syncs_under_the_directory_wait(self):
        t = self.tmp
        # (call, path, delayed): a directory given with a trailing '/', a
        # sibling that shares its prefix, a directory's own fsync (not
        # delayed, as the card model's), syncfs of the directory (delayed).
        cases = [("fsync", t + "/card/Movie/a.MP4", True), ("fdatasync", t + "/card/top", True),
                 ("fsync", t + "/cardX/b", False), ("fsync", t + "/outside", False),
                 ("dir fsync", t + "/card/Movie", False), ("syncfs", t + "/card", True),
                 ("syncfs", t + "/cardX", False)]
        # One child a call: its count says whether the shim delayed it (a
        # bound on the time of a call left alone would fail on a busy disk,
        # where a real fsync takes as long).
        for n, (call, path, delayed) in enumerate(cases):
            out = os.path.join(t, "count%d" % n)
            (seconds, err), = self.run_child([(call, path)], out)
            self.assertEqual(err, 0, (call, path))
            if delayed:
                self.assertGreaterEqual(seconds, DELAY_MS / 1000, (call, path))
                with open(out) as f:
                    self.assertEqual(f.read(), "delayed 1\n", (call, path))
            else:
                self.assertFalse(os.path.exists(out), (call, path))

    def test_a_failed_call_keeps_its_errno_and_nothing_delayed_writes_no_count(self):
        out = os.path.join(self.tmp, "count")
        (_, err), = self.run_child([("fsync", None)], out)  # a descriptor that is not open
        self.assertEqual(err, errno.EBADF)
        self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main(verbosity=2)
