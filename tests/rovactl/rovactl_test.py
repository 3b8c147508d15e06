#!/usr/bin/env python3
"""rovactl as a user runs it: each test runs the binary on a fresh root and
checks its output, its exit status and the files on disk.

Environment: ROVACTL (path of the binary), ROVACTL_EMULATOR (optional,
';'-separated command that runs target binaries), TZ (the local time the
library names files after)."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

ROVACTL = os.environ.get("ROVACTL", "rovactl")
EMULATOR = [a for a in os.environ.get("ROVACTL_EMULATOR", "").split(";") if a]

DIR_NAMES = ["EMR", "EMR_s", "Movie", "Movie_s", "Park", "Park_s", "EMR_b", "EMR_b_s",
             "Movie_b", "Movie_b_s", "Park_b", "Park_b_s", "Photo", "Photo_b"]
NAME_RE = re.compile(r"^(\d{4}_\d\d_\d\d_\d{6})_(\d\d)(_s|_b|_b_s)?\.(MP4|JPG|TS)$")


def run(*args, root=None):
    cmd = EMULATOR + [ROVACTL] + (["--root", root] if root is not None else []) + list(args)
    return subprocess.run(cmd, capture_output=True, text=True, timeout=300)


def stamp(t):
    return time.strftime("%Y_%m_%d_%H%M%S", time.localtime(t))


class RovactlTest(unittest.TestCase):
    def setUp(self):
        # mkdtemp names hold only letters, digits and '_', which the root
        # rules accept (a build directory path may not).
        self.tmp = tempfile.mkdtemp(prefix="rovactl_", dir="/tmp")
        self.root = self.tmp + "/sd"

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def ok(self, *args):
        r = run(*args, root=self.root)
        self.assertEqual(r.returncode, 0, f"rovactl {' '.join(args)}\n{r.stdout}{r.stderr}")
        return r.stdout

    def fails(self, *args, code=None, root=None):
        r = run(*args, root=self.root if root is None else root)
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertEqual(r.stdout, "")
        if code:
            self.assertIn(code, r.stderr)
        return r.stderr

    def touch(self, rel, data=b""):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def files(self, dir_name):
        return sorted(os.listdir(os.path.join(self.root, dir_name)))

    # A small card: three clips in two types, a photo, and names the grammar
    # refuses (they must not be listed).
    def fixture(self):
        self.touch("Movie/2024_03_05_140500_00.MP4")
        self.touch("EMR/2024_03_05_140600_00.MP4")
        self.touch("Movie/2024_03_05_140710_00.MP4")
        self.touch("Photo/2024_03_05_140800_03.JPG")
        self.touch("Movie/readme.txt")
        self.touch("Movie/2024_03_05_140900_00.mp4")

    def test_init(self):
        out = self.ok("init")
        self.assertEqual(out.splitlines(), [f"{self.root}/{n}" for n in DIR_NAMES])
        for n in DIR_NAMES:
            self.assertTrue(os.path.isdir(os.path.join(self.root, n)), n)
        # An existing tree is used as it is, files included.
        self.touch("Movie/2024_03_05_140500_00.MP4", b"keep")
        self.assertEqual(self.ok("init"), out)
        with open(os.path.join(self.root, "Movie/2024_03_05_140500_00.MP4"), "rb") as f:
            self.assertEqual(f.read(), b"keep")

    def test_list_text(self):
        self.ok("init")
        self.fixture()
        r = self.root
        self.assertEqual(self.ok("list").splitlines(), [
            f"    0  Photo      {r}/Photo/2024_03_05_140800_03.JPG",
            f"    1  Movie      {r}/Movie/2024_03_05_140710_00.MP4",
            f"    2  EMR        {r}/EMR/2024_03_05_140600_00.MP4",
            f"    3  Movie      {r}/Movie/2024_03_05_140500_00.MP4",
        ])
        # Types by directory name or enumerator, in any case.
        for args in (["Movie"], ["ROVA_DIR_MOVIE"], ["movie", "Park_b"]):
            with self.subTest(args=args):
                self.assertEqual([l.split()[2] for l in self.ok("list", *args).splitlines()],
                                 [f"{r}/Movie/2024_03_05_140710_00.MP4",
                                  f"{r}/Movie/2024_03_05_140500_00.MP4"])
        self.assertEqual(self.ok("list", "Park"), "")

    def test_list_json(self):
        self.assertEqual(json.loads(self.ok("list", "--json")), [])
        self.fixture()
        got = json.loads(self.ok("list", "--json"))
        r = self.root
        self.assertEqual(got, [
            {"index": 0, "type": "Photo", "path": f"{r}/Photo/2024_03_05_140800_03.JPG"},
            {"index": 1, "type": "Movie", "path": f"{r}/Movie/2024_03_05_140710_00.MP4"},
            {"index": 2, "type": "EMR", "path": f"{r}/EMR/2024_03_05_140600_00.MP4"},
            {"index": 3, "type": "Movie", "path": f"{r}/Movie/2024_03_05_140500_00.MP4"},
        ])

    def test_new(self):
        cases = [("Movie", "MP4", "Movie", "", "MP4"),
                 ("ROVA_DIR_MOVIE_S", "ts", "Movie_s", "_s", "TS"),
                 ("Park_b_s", "ROVA_FILE_JPG", "Park_b_s", "_b_s", "JPG"),
                 ("photo_b", "JPG", "Photo_b", "_b", "JPG")]
        for typ, kind, dir_name, suffix, ext in cases:
            with self.subTest(typ=typ, kind=kind):
                before = time.time()
                path = self.ok("new", typ, kind).strip()
                after = time.time()
                self.assertEqual(os.path.dirname(path), f"{self.root}/{dir_name}")
                m = NAME_RE.match(os.path.basename(path))
                self.assertIsNotNone(m, path)
                # Each run is a new process: its first name of a second is 00.
                self.assertEqual((m.group(2), m.group(3) or "", m.group(4)), ("00", suffix, ext))
                self.assertIn(m.group(1), {stamp(t) for t in range(int(before), int(after) + 2)})
                self.assertFalse(os.path.exists(path), "new makes no file")

    def test_derived_paths(self):
        r = self.root
        movie = f"{r}/Movie/2020_01_01_120000_00.MP4"
        cases = [
            (["type", movie], "Movie"),
            (["type", f"{r}/Park_b_s/2020_01_01_120000_07_b_s.TS"], "Park_b_s"),
            (["type", f"{r}/Photo/2020_01_01_120000_00.JPG"], "Photo"),
            (["related", movie, "Movie_s"], f"{r}/Movie_s/2020_01_01_120000_00_s.MP4"),
            (["related", movie, "ROVA_DIR_PARK_B_S"], f"{r}/Park_b_s/2020_01_01_120000_00_b_s.MP4"),
            (["related", f"{r}/Movie_b_s/2020_01_01_120000_00_b_s.TS", "Movie"],
             f"{r}/Movie/2020_01_01_120000_00.TS"),
            (["emr", movie], f"{r}/EMR/2020_01_01_120000_00.MP4"),
            (["emr", f"{r}/Movie_s/2020_01_01_120000_00_s.TS"], f"{r}/EMR_s/2020_01_01_120000_00_s.TS"),
            (["emr", f"{r}/Movie_b/2020_01_01_120000_00_b.MP4"], f"{r}/EMR_b/2020_01_01_120000_00_b.MP4"),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                self.assertEqual(self.ok(*args), want + "\n")
        refused = [
            (["related", movie, "Movie"], "ZU_ROVA_ERR_SAME_DIR (0x2A05)"),
            (["emr", f"{r}/Park/2020_01_01_120000_00.MP4"], "ZU_ROVA_ERR_INVALID_PATH (0x2A04)"),
            (["emr", f"{r}/Movie/2020_01_01_120000_00.JPG"], "ZU_ROVA_ERR_INVALID_PATH (0x2A04)"),
            (["type", f"{r}/Movie/"], "ZU_ROVA_ERR_INVALID_PATH (0x2A04)"),
            (["type", f"{r}/Movie/2020_01_01_120000_00.mp4"], "ZU_ROVA_ERR_INVALID_PATH (0x2A04)"),
        ]
        for args, code in refused:
            with self.subTest(args=args):
                self.fails(*args, code=code)

    def test_oldest(self):
        self.ok("init")
        self.fixture()
        r = self.root
        cases = [(["Movie"], f"    1  Movie      {r}/Movie/2024_03_05_140500_00.MP4"),
                 (["EMR"], f"    0  EMR        {r}/EMR/2024_03_05_140600_00.MP4"),
                 (["EMR", "Movie"], f"    2  Movie      {r}/Movie/2024_03_05_140500_00.MP4"),
                 (["Photo", "EMR"], f"    1  EMR        {r}/EMR/2024_03_05_140600_00.MP4")]
        for types, want in cases:
            with self.subTest(types=types):
                self.assertEqual(self.ok("oldest", *types), want + "\n")
        self.fails("oldest", "Park", code="ZU_ROVA_ERR_FAILED (0x2A01)")

    def test_bad_input(self):
        movie = f"{self.root}/Movie/2020_01_01_120000_00.MP4"
        for bad, args in (("Foo", ["list", "Movie", "Foo"]), ("Movies", ["new", "Movies", "MP4"]),
                          ("ROVA_DIR_FOO", ["oldest", "ROVA_DIR_FOO"]), ("Mov", ["related", movie, "Mov"])):
            with self.subTest(args=args):
                self.assertIn(f"unknown type '{bad}'", self.fails(*args))
        self.assertIn("unknown kind 'AVI'", self.fails("new", "Movie", "AVI"))
        for root in ("relative/sd", self.tmp + "/sd card", self.tmp + "/sd-1", ""):
            with self.subTest(root=root):
                err = self.fails("init", root=root, code="ZU_ROVA_ERR_INVALID_PATH (0x2A04)")
                self.assertIn("[ROVA] ", err)  # the library's own lines reach standard error
        outside = "/var/Movie/2020_01_01_120000_00.MP4"
        for args in (["type", outside], ["related", outside, "EMR"], ["emr", outside]):
            with self.subTest(args=args):
                self.fails(*args, code="ZU_ROVA_ERR_INVALID_PATH (0x2A04)")
        self.assertNotEqual(run("list").returncode, 0, "--root is required")

    def test_log_level(self):
        self.ok("init")
        self.touch("Movie/readme.txt")
        selector_line = "dir->d_name:readme.txt"
        self.assertNotIn(selector_line, run("list", root=self.root).stderr)
        for flag in (["-v"], ["--log-level", "1"]):
            with self.subTest(flag=flag):
                self.assertIn(selector_line, run(*flag, "list", root=self.root).stderr)
        err = self.fails("--log-level", "4", "init", root="relative", code="ZU_ROVA_ERR_INVALID_PATH")
        self.assertNotIn("[ROVA] ", err)

    def loop(self, *args):
        out = self.ok("loop", *args)
        self.assertIn("list check:     ok", out)
        summary = {}
        for line in out.splitlines():
            m = re.match(r"^(clips written|event copies|deleted|kept \S+|bytes on disk|names skipped):\s+(\d+)",
                         line)
            if m:
                summary[m.group(1)] = int(m.group(2))
        return summary

    def test_loop_short(self):
        s = self.loop("--clips", "40", "--keep", "10", "--clip-size", "1024")
        self.assertEqual(s, {"clips written": 40, "event copies": 4, "deleted": 30, "kept Movie": 10,
                             "kept EMR": 4, "bytes on disk": 14 * 1024, "names skipped": 0})
        movies, events = self.files("Movie"), self.files("EMR")
        self.assertEqual((len(movies), len(events)), (10, 4))
        for rel in ["Movie/" + n for n in movies] + ["EMR/" + n for n in events]:
            self.assertEqual(os.path.getsize(os.path.join(self.root, rel)), 1024, rel)
        # Copies are made of clips 10, 20, 30 and 40; the ten newest clips stay,
        # so only the last copy's clip is still there and the rest are older.
        self.assertEqual(events[-1], movies[-1])
        self.assertTrue(all(e < movies[0] for e in events[:-1]), (events, movies))
        listed = json.loads(self.ok("list", "--json"))
        self.assertEqual(sorted(e["path"] for e in listed),
                         sorted([f"{self.root}/Movie/{n}" for n in movies] +
                                [f"{self.root}/EMR/{n}" for n in events]))

    def test_loop_trims_movie_types_only(self):
        old = ["Movie/2020_01_01_120000_00.MP4", "Movie_s/2020_01_01_120001_00_s.MP4",
               "Movie_b/2020_01_01_120002_00_b.TS", "Movie/2020_01_01_120003_00.MP4"]
        kept = ["EMR/2019_01_01_120000_00.MP4", "Park/2019_06_01_120000_00.MP4",
                "Photo/2019_06_01_120000_00.JPG"]
        self.ok("init")
        for rel in old + kept:
            self.touch(rel, b"old")
        s = self.loop("--clips", "2", "--keep", "3", "--clip-size", "8")
        self.assertEqual(s["deleted"], 3)
        # The oldest movie clips of every movie type go first; the newest old
        # clip and the two new ones remain.  Event, parking and photo files stay.
        for rel in old[:3]:
            self.assertFalse(os.path.exists(os.path.join(self.root, rel)), rel)
        for rel in old[3:] + kept:
            self.assertTrue(os.path.exists(os.path.join(self.root, rel)), rel)
        self.assertEqual(len(self.files("Movie")), 3)

    def test_loop_never_overwrites(self):
        # Names the coming seconds will get, as a run within the same second or
        # after the clock was set back would find them on the card.
        self.ok("init")
        now = time.time()
        prepared = {}
        for t in range(int(now) - 1, int(now) + 8):
            for seq in ("00", "01"):
                name = f"{stamp(t)}_{seq}.MP4"
                prepared[name] = f"recording {name}\n".encode()
                self.touch("Movie/" + name, prepared[name])
        # 250 clips need at least three seconds of names at 100 a second.
        s = self.loop("--clips", "250", "--keep", "1000", "--clip-size", "16")
        self.assertEqual(s["clips written"], 250)
        self.assertGreaterEqual(s["names skipped"], 2)
        for name, data in prepared.items():
            with open(os.path.join(self.root, "Movie", name), "rb") as f:
                self.assertEqual(f.read(), data, name)
        movies = self.files("Movie")
        self.assertEqual(len(movies), 250 + len(prepared))
        self.assertEqual(sum(os.path.getsize(os.path.join(self.root, "Movie", n)) == 16 for n in movies), 250)


if __name__ == "__main__":
    unittest.main()
