#!/usr/bin/env python3
"""rovactl as a user runs it: each test runs the binary on a fresh root and
checks its output, its exit status and the files on disk.

Environment: ROVACTL (path of the binary), ROVACTL_EMULATOR (optional,
';'-separated command that runs target binaries), TZ (the local time the
library names files after); for the installed-tool case CMAKE_COMMAND and
ROVACTL_BUILD_DIR.  A run whose tests were all skipped exits with
SKIP_STATUS, which CTest reports as skipped."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ROVACTL = os.environ.get("ROVACTL", "rovactl")
EMULATOR = [a for a in os.environ.get("ROVACTL_EMULATOR", "").split(";") if a]
SKIP_STATUS = 77
LIMIT = 10240  # ZU_ROVA_SCAN_FILE_AMOUNT_MAX

DIR_NAMES = ["EMR", "EMR_s", "Movie", "Movie_s", "Park", "Park_s", "EMR_b", "EMR_b_s",
             "Movie_b", "Movie_b_s", "Park_b", "Park_b_s", "Photo", "Photo_b"]
NAME_RE = re.compile(r"^(\d{4}_\d\d_\d\d_\d{6})_(\d\d)(_s|_b|_b_s)?\.(MP4|JPG|TS)$")
SUMMARY_RE = re.compile(r"^(clips written|event copies|deleted|events deleted|existing deleted|kept \S+|"
                        r"bytes on disk|names skipped|events skipped):\s+(\d+)", re.M)


def run(*args, root=None, env=None):
    cmd = EMULATOR + [ROVACTL] + (["--root", root] if root is not None else []) + list(args)
    return subprocess.run(cmd, capture_output=True, text=True, timeout=300, env=env)


def stamp(t):
    return time.strftime("%Y_%m_%d_%H%M%S", time.localtime(t))


def summary(out):
    return {m.group(1): int(m.group(2)) for m in SUMMARY_RE.finditer(out)}


class RovactlTest(unittest.TestCase):
    def setUp(self):
        # mkdtemp names hold only letters, digits and '_', which the root
        # rules accept (a build directory path may not).  Removed last, after
        # any mount inside it is gone.
        self.tmp = tempfile.mkdtemp(prefix="rovactl_", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.root = self.tmp + "/sd"

    def ok(self, *args, root=None):
        r = run(*args, root=self.root if root is None else root)
        self.assertEqual(r.returncode, 0, f"rovactl {' '.join(args)}\n{r.stdout}{r.stderr}")
        return r.stdout

    def fails(self, *args, code=None, root=None, status=None):
        r = run(*args, root=self.root if root is None else root)
        self.assertNotEqual(r.returncode, 0, r.stdout)
        if status is not None:
            self.assertEqual(r.returncode, status, r.stderr)
        self.assertEqual(r.stdout, "")
        if code:
            self.assertIn(code, r.stderr)
        return r.stderr

    def touch(self, rel, data=b"", root=None):
        path = os.path.join(self.root if root is None else root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def make_many(self, dir_name, names, root=None):
        d = os.path.join(self.root if root is None else root, dir_name)
        os.makedirs(d, exist_ok=True)
        for n in names:
            os.close(os.open(os.path.join(d, n), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))

    def files(self, dir_name, root=None):
        return sorted(os.listdir(os.path.join(self.root if root is None else root, dir_name)))

    def snapshot(self, root=None):
        """Every file under the root with its content."""
        root = self.root if root is None else root
        out = {}
        for d in DIR_NAMES:
            for n in self.files(d, root):
                with open(os.path.join(root, d, n), "rb") as f:
                    out[f"{d}/{n}"] = f.read()
        return out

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
        # The library's code, then what is wrong with the path.
        refused = [
            (["related", movie, "Movie"], "ZU_ROVA_ERR_SAME_DIR (0x2A05)", "the file is already of type Movie"),
            (["emr", f"{r}/Park/2020_01_01_120000_00.MP4"], "ZU_ROVA_ERR_INVALID_PATH (0x2A04)",
             "only movie clips (Movie, Movie_s, Movie_b, Movie_b_s) of kind MP4 or TS have an event copy"),
            (["emr", f"{r}/Movie/2020_01_01_120000_00.JPG"], "ZU_ROVA_ERR_INVALID_PATH (0x2A04)",
             "only movie clips (Movie, Movie_s, Movie_b, Movie_b_s) of kind MP4 or TS have an event copy"),
            (["type", f"{r}/Movie/"], "ZU_ROVA_ERR_INVALID_PATH (0x2A04)", "'' is not a recording name"),
            (["type", f"{r}/Movie/2020_01_01_120000_00.mp4"], "ZU_ROVA_ERR_INVALID_PATH (0x2A04)",
             "'2020_01_01_120000_00.mp4' is not a recording name"),
            (["type", f"{r}/movie/2020_01_01_120000_00.MP4"], "ZU_ROVA_ERR_INVALID_PATH (0x2A04)",
             "'movie' is not a type directory (EMR, EMR_s, Movie,"),
        ]
        for args, code, cause in refused:
            with self.subTest(args=args):
                self.assertIn("rovactl: " + cause, self.fails(*args, code=code))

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
        err = self.fails("oldest", "Park", code="ZU_ROVA_ERR_FAILED (0x2A01)")
        self.assertIn("rovactl: the card holds no recording of the type Park", err)

    def test_bad_input(self):
        t = self.tmp
        types = ("EMR, EMR_s, Movie, Movie_s, Park, Park_s, EMR_b, EMR_b_s, Movie_b, Movie_b_s, "
                 "Park_b, Park_b_s, Photo, Photo_b")
        subcommands = "init, list, new, oldest, related, emr, type, loop"
        movie = f"{self.root}/Movie/2020_01_01_120000_00.MP4"
        # (root, arguments, what rovactl says): refused before the library
        # is called, so nothing is created and the library logs nothing.
        cases = [
            ("", ["init"], "rovactl: --root is empty: give the absolute path"),
            ("relative/sd", ["init"], "rovactl: --root 'relative/sd' is a relative path: the root must be "
                                      "absolute (start with '/')"),
            (t + "/sd card", ["init"], f"rovactl: --root '{t}/sd card' holds a forbidden character, ' ' (a space) "
                                       f"at byte {len(t) + 4}: a root may hold only ASCII letters, digits, '/', "
                                       "'.' and '_'"),
            (t + "/sd-1", ["list"], f"holds a forbidden character, '-' at byte {len(t) + 4}"),
            (t + "/sd\u00e9", ["init"], f"holds a forbidden character, byte 0xC3 at byte {len(t) + 4}"),
            ("/", ["init"], "rovactl: --root '/' is the file-system root"),
            ("//", ["init"], "rovactl: --root '//' is the file-system root"),
            ("/" + "a" * 216, ["init"], "rovactl: --root is too long: 217 bytes, at most 216 (the library takes "
                                        "at most 255 bytes for a path, and the longest recording path adds 39"),
            (None, ["frobnicate"], f"rovactl: unknown subcommand 'frobnicate'; the subcommands are {subcommands}"),
            (None, [], f"rovactl: a subcommand is required: {subcommands}"),
            (None, ["list", "Movie", "Foo"], f"unknown type 'Foo'; the types are {types}"),
            (None, ["new", "Movies", "MP4"], "unknown type 'Movies'; the types are EMR, EMR_s,"),
            (None, ["oldest", "ROVA_DIR_FOO"], "unknown type 'ROVA_DIR_FOO'"),
            (None, ["related", movie, "Mov"], "unknown type 'Mov'"),
            (None, ["new", "Movie", "AVI"], "unknown kind 'AVI'; the kinds are MP4, JPG, TS"),
            # Written piece by piece, a clip needs no memory of its size, but
            # it must fit on the card.
            (None, ["loop", "--clip-size", str(1 << 62)],
             f"rovactl: --clip-size {1 << 62} bytes (4294967296.0 GiB) is more than the free space on the card"),
        ]
        for root, args, says in cases:
            with self.subTest(root=root, args=args):
                err = self.fails(*args, root=root, status=2)
                self.assertIn(says, err)
                self.assertNotIn("[ROVA] ", err)
                self.assertNotIn("bad_alloc", err)
                if root is not None and root.startswith("/") and root != "/" and root != "//":
                    self.assertFalse(os.path.exists(root), root)
        self.assertFalse(os.path.exists(self.root + "/Movie"), "nothing written for a refused clip size")
        outside = "/var/Movie/2020_01_01_120000_00.MP4"
        for args in (["type", outside], ["related", outside, "EMR"], ["emr", outside]):
            with self.subTest(args=args):
                err = self.fails(*args, code="ZU_ROVA_ERR_INVALID_PATH (0x2A04)")
                self.assertIn("[ROVA] ", err)  # the library's own lines reach standard error
                self.assertIn(f"rovactl: the path is not under the root {self.root}", err)
        self.assertNotEqual(run("list").returncode, 0, "--root is required")

    def test_trailing_slash(self):
        # The root is used without its trailing '/': no "//" in any path,
        # and paths written without it are the card's own.
        plain = self.ok("init")
        movie = f"{self.root}/Movie/2020_01_01_120000_00.MP4"
        self.touch("Movie/2020_01_01_120000_00.MP4")
        for root in (self.root + "/", self.root + "//", self.tmp + "//sd/"):
            with self.subTest(root=root):
                self.assertEqual(self.ok("init", root=root), plain)
                path = self.ok("new", "Movie", "MP4", root=root).strip()
                self.assertTrue(path.startswith(self.root + "/Movie/2"), path)
                self.assertEqual(self.ok("type", movie, root=root), "Movie\n")
                self.assertEqual(self.ok("emr", movie, root=root), f"{self.root}/EMR/2020_01_01_120000_00.MP4\n")
                self.assertEqual(self.ok("list", root=root), f"    0  Movie      {movie}\n")
        self.loop("--clips", "1", "--clip-size", "1", root=self.root + "/")
        paths = [e["path"] for e in json.loads(self.ok("list", "--json", root=self.root + "/"))]
        self.assertEqual(len(paths), 2)
        self.assertTrue(all(p.startswith(self.root + "/Movie/") and "//" not in p for p in paths), paths)

    # Read-only bind mount of src on dst, unmounted at cleanup; skips the
    # test where this machine cannot mount.
    def mount_read_only(self, src, dst):
        if os.geteuid() != 0:
            self.skipTest(f"a read-only bind mount needs root (running as uid {os.geteuid()})")
        if shutil.which("mount") is None:
            self.skipTest("no mount program")
        os.makedirs(dst, exist_ok=True)
        r = subprocess.run(["mount", "--bind", src, dst], capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            self.skipTest(f"cannot bind-mount here: {r.stderr.strip()}")
        self.addCleanup(self.unmount, dst)
        r = subprocess.run(["mount", "-o", "remount,ro,bind", dst], capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            self.skipTest(f"cannot remount read-only here: {r.stderr.strip()}")
        try:
            os.close(os.open(os.path.join(dst, "probe"), os.O_WRONLY | os.O_CREAT, 0o644))
        except OSError:
            return
        self.skipTest("the read-only remount did not stop writes")

    @staticmethod
    def unmount(dst):
        if subprocess.run(["umount", dst], capture_output=True, timeout=30).returncode != 0:
            subprocess.run(["umount", "-l", dst], capture_output=True, timeout=30)

    def test_read_only_card(self):
        blank, blank_ro = self.tmp + "/blank", self.tmp + "/blank_ro"
        card, card_ro = self.tmp + "/card", self.tmp + "/card_ro"
        os.makedirs(blank)
        self.ok("init", root=card)
        recordings = ["Movie/2020_01_01_120000_00.MP4", "Movie/2020_01_01_120001_00.MP4",
                      "EMR/2019_01_01_120000_00.MP4"]
        for rel in recordings:
            self.touch(rel, b"recording " + rel.encode(), root=card)
        self.mount_read_only(blank, blank_ro)
        self.mount_read_only(card, card_ro)

        # The library's lines stay as they are; rovactl names the path and
        # the system's reason.
        for root, says in ((blank_ro, f"rovactl: cannot create {blank_ro}/EMR: Read-only file system"),
                           (blank_ro + "/sd", f"rovactl: cannot create {blank_ro}/sd: Read-only file system")):
            with self.subTest(root=root):
                err = self.fails("init", root=root, status=1)
                self.assertIn(f"rovactl: ZU_ROVA_Init {root}: ", err)
                self.assertIn("[ROVA] ", err)
                self.assertIn(says, err)

        # A card with its tree can be read; a loop fails at its first clip,
        # before any retention, so even --delete-existing --keep 0 deletes
        # nothing, and says so.
        before = self.snapshot(card)
        self.assertEqual(len(self.ok("list", root=card_ro).splitlines()), 3)
        r = run("loop", "--clips", "3", "--keep", "0", "--delete-existing", root=card_ro)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertRegex(r.stderr, rf"rovactl: create {card_ro}/Movie/\S+\.MP4: Read-only file system")
        self.assertEqual(summary(r.stdout)["existing deleted"], 0)
        self.assertEqual(self.snapshot(card), before)

    def test_log_level(self):
        self.ok("init")
        self.touch("Movie/readme.txt")
        selector_line = "dir->d_name:readme.txt"
        self.assertNotIn(selector_line, run("list", root=self.root).stderr)
        for flag in (["-v"], ["--log-level", "1"]):
            with self.subTest(flag=flag):
                self.assertIn(selector_line, run(*flag, "list", root=self.root).stderr)
        outside = "/var/Movie/2020_01_01_120000_00.MP4"
        err = self.fails("--log-level", "4", "type", outside, code="ZU_ROVA_ERR_INVALID_PATH")
        self.assertNotIn("[ROVA] ", err)
        self.assertIn("rovactl: the path is not under the root", err)

    def loop(self, *args, root=None):
        out = self.ok("loop", *args, root=root)
        self.assertRegex(out, r"(?m)^list check:\s+ok \(")
        return summary(out), out

    def test_loop_short(self):
        s, _ = self.loop("--clips", "40", "--keep", "10", "--clip-size", "1024")
        self.assertEqual(s, {"clips written": 40, "event copies": 4, "deleted": 30, "events deleted": 0,
                             "existing deleted": 0, "kept Movie": 10, "kept EMR": 4, "bytes on disk": 14 * 1024,
                             "names skipped": 0, "events skipped": 0})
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

    # A card with recordings of every kind the loop could touch.
    # Movie clips oldest first.
    EXISTING = ["Movie_b_s/2020_01_01_115959_00_b_s.MP4", "Movie/2020_01_01_120000_00.MP4",
                "Movie_s/2020_01_01_120001_00_s.MP4", "Movie_b/2020_01_01_120002_00_b.TS",
                "Movie/2020_01_01_120003_00.MP4"]
    OTHERS = ["EMR/2019_01_01_120000_00.MP4", "EMR_b/2019_02_01_120000_00_b.MP4",
              "Park/2019_06_01_120000_00.MP4", "Photo/2019_06_01_120000_00.JPG"]

    def existing_card(self):
        self.ok("init")
        for rel in self.EXISTING + self.OTHERS:
            self.touch(rel, b"old " + rel.encode())
        return self.snapshot()

    def test_loop_keeps_existing(self):
        # Without --delete-existing no recording of the card is touched,
        # whatever --keep says; retention counts the run's own clips only.
        for keep, clips in ((0, 12), (3, 12), (100, 5)):
            with self.subTest(keep=keep):
                self.root = f"{self.tmp}/sd_keep{keep}"
                before = self.existing_card()
                s, out = self.loop("--clips", str(clips), "--keep", str(keep), "--clip-size", "8")
                self.assertIn("card: 9 recordings before this run, 5 of them movie clips\n"
                              f"existing recordings are kept: --keep {keep} counts only this run's clips", out)
                self.assertEqual((s["existing deleted"], s["deleted"]), (0, max(0, clips - keep)))
                after = self.snapshot()
                self.assertEqual({k: after.get(k) for k in before}, before)
                self.assertEqual(len(after), len(before) + min(clips, keep) + clips // 10)

    def test_loop_trims_movie_types_only(self):
        before = self.existing_card()
        s, out = self.loop("--clips", "2", "--keep", "3", "--clip-size", "8", "--delete-existing")
        # Five old clips and two new ones against --keep 3: the four oldest
        # movie clips of every movie type go; the newest old clip and the two
        # new ones remain.  Event, parking and photo files stay.
        self.assertIn("--delete-existing: up to 4 of the 5 existing movie clips will be deleted, oldest first, as "
                      "the 2 new clips need room, to keep at most 3 movie clips on the card (--keep 3); event clips, "
                      "parking clips and photos stay\n", out)
        self.assertEqual((s["existing deleted"], s["deleted"]), (4, 0))
        after = self.snapshot()
        self.assertEqual(sorted(set(before) - set(after)), sorted(self.EXISTING[:4]))
        self.assertEqual(len(self.files("Movie")), 3)
        for rel in self.OTHERS + [self.EXISTING[4]]:
            self.assertEqual(after[rel], before[rel], rel)

    def test_loop_deletes_only_what_the_limit_requires(self):
        # (--keep, --clips, existing clips deleted, the announcement)
        cases = [(7, 3, 1, "up to 1 of the 5 existing movie clips will be deleted"),
                 (8, 3, 0, "--delete-existing: no existing clip needs deleting (--keep 8, 3 clips to write)"),
                 (4, 0, 0, "no existing clip needs deleting (--keep 4, 0 clips to write)")]
        for keep, clips, gone, says in cases:
            with self.subTest(keep=keep, clips=clips):
                self.root = f"{self.tmp}/sd_{keep}_{clips}"
                before = self.existing_card()
                s, out = self.loop("--clips", str(clips), "--keep", str(keep), "--clip-size", "8",
                                   "--delete-existing")
                self.assertIn(says, out)
                self.assertEqual((s["existing deleted"], s["deleted"]), (gone, 0))
                # The oldest go first.
                self.assertEqual(sorted(set(before) - set(self.snapshot())), sorted(self.EXISTING[:gone]))

    def test_loop_event_quota(self):
        # Event copies of the run beyond --keep-events go, oldest first; the
        # card's own event clips never do.
        self.existing_card()
        s, _ = self.loop("--clips", "50", "--keep", "100", "--keep-events", "2", "--clip-size", "8")
        self.assertEqual((s["event copies"], s["events deleted"], s["kept EMR"]), (5, 3, 3))
        movies = self.files("Movie")
        self.assertEqual(self.files("EMR"), ["2019_01_01_120000_00.MP4"] + movies[-11:-10] + movies[-1:])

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
        s, _ = self.loop("--clips", "250", "--keep", "1000", "--clip-size", "16")
        self.assertEqual(s["clips written"], 250)
        self.assertGreaterEqual(s["names skipped"], 2)
        for name, data in prepared.items():
            with open(os.path.join(self.root, "Movie", name), "rb") as f:
                self.assertEqual(f.read(), data, name)
        movies = self.files("Movie")
        self.assertEqual(len(movies), 250 + len(prepared))
        self.assertEqual(sum(os.path.getsize(os.path.join(self.root, "Movie", n)) == 16 for n in movies), 250)

    def test_loop_interrupted(self):
        # (signal, exit status, clip size, clips): in the middle of a clip of
        # 1 GiB, written piece by piece, and between small clips.
        cases = [(signal.SIGINT, 130, 1 << 30, 2), (signal.SIGTERM, 143, 1 << 30, 2),
                 (signal.SIGTERM, 143, 4096, 100000)]
        for sig, status, size, clips in cases:
            with self.subTest(signal=sig.name, size=size):
                self.root = f"{self.tmp}/sd_{sig.name}_{size}"
                before = self.existing_card()
                p = subprocess.Popen(EMULATOR + [ROVACTL, "--root", self.root, "loop", "--clips", str(clips),
                                                 "--keep", "5", "--clip-size", str(size)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                try:
                    deadline = time.time() + 60
                    while time.time() < deadline and p.poll() is None:
                        sizes = []
                        for n in self.files("Movie"):
                            try:
                                if "Movie/" + n not in before:
                                    sizes.append(os.path.getsize(os.path.join(self.root, "Movie", n)))
                            except FileNotFoundError:
                                pass  # deleted by retention meanwhile
                        if any(0 < z < size for z in sizes) if size > 4096 else len(sizes) >= 3:
                            break
                        time.sleep(0.002)
                    p.send_signal(sig)
                    out, err = p.communicate(timeout=120)
                finally:
                    p.kill()
                    p.wait()
                self.assertEqual(p.returncode, status, out + err)
                self.assertRegex(out, r"(?m)^list check:\s+ok \(")
                m = re.search(rf"(?m)^interrupted:\s+{sig.name}; stopped at a clip boundary, "
                              r"(the unfinished clip (\S+) was deleted|no clip was cut short)$", out)
                self.assertIsNotNone(m, out)
                if size > 4096:
                    self.assertIsNotNone(m.group(2), "the signal came in the middle of the first clip")
                    self.assertEqual(summary(out)["clips written"], 0)
                if m.group(2):
                    self.assertFalse(os.path.exists(m.group(2)), m.group(2))
                # Every clip on disk and in the list is whole; the card's own
                # recordings are as they were.
                after = self.snapshot()
                self.assertEqual({k: after[k] for k in before}, before)
                new = {k for k in after if k not in before}
                self.assertEqual(len(new), summary(out)["kept Movie"] - 2 + summary(out)["kept EMR"] - 1)
                for rel in new:
                    self.assertEqual(os.path.getsize(os.path.join(self.root, rel)), size, rel)
                listed = {e["path"] for e in json.loads(self.ok("list", "--json"))}
                self.assertEqual(listed, {f"{self.root}/{k}" for k in after})

        # A SIGINT the parent ignores (a background job, nohup) stays ignored.
        self.root = self.tmp + "/sd_ignored"
        size = 256 << 20
        p = subprocess.Popen(EMULATOR + [ROVACTL, "--root", self.root, "loop", "--clips", "1", "--clip-size",
                                         str(size)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
        try:
            deadline = time.time() + 60
            while time.time() < deadline and p.poll() is None:
                if any(0 < os.path.getsize(os.path.join(self.root, "Movie", n)) < size
                       for n in (self.files("Movie") if os.path.isdir(self.root + "/Movie") else [])):
                    break
                time.sleep(0.002)
            p.send_signal(signal.SIGINT)
            out, err = p.communicate(timeout=120)
        finally:
            p.kill()
            p.wait()
        self.assertEqual(p.returncode, 0, out + err)
        self.assertNotIn("interrupted:", out)
        self.assertEqual([os.path.getsize(os.path.join(self.root, "Movie", n)) for n in self.files("Movie")], [size])

    def test_card_in_use(self):
        # A loop holds the card (stopped in the middle of its run, its lock
        # held): the subcommands that change the card refuse, name it and
        # change nothing; those that only read go on.
        lock = os.path.join(self.root, "rova.lock")
        p = subprocess.Popen(EMULATOR + [ROVACTL, "--root", self.root, "loop", "--clips", "1000000", "--keep", "5",
                                         "--clip-size", "4096"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.time() + 60
            while not (os.path.isdir(self.root + "/Movie") and len(self.files("Movie")) >= 3):
                self.assertIsNone(p.poll(), "the loop ended")
                self.assertLess(time.time(), deadline, "no clips within 60 s")
                time.sleep(0.005)
            os.kill(p.pid, signal.SIGSTOP)
            # Stopped once every thread is: until then it writes on.
            while not all(open(f"/proc/{p.pid}/task/{t}/stat").read().rsplit(") ", 1)[1][0] in "tT"
                          for t in os.listdir(f"/proc/{p.pid}/task")):
                self.assertLess(time.time(), deadline, "the loop did not stop")
                time.sleep(0.001)
            before = self.snapshot()
            for args in (["init"], ["loop", "--clips", "3"]):
                with self.subTest(args=args):
                    err = self.fails(*args, status=6)
                    self.assertIn(f"rovactl: the card at {self.root} is in use: another rovactl loop (pid {p.pid}) is "
                                  f"changing this card (it holds {lock}); stop it first, or use another card", err)
            self.assertEqual(self.snapshot(), before)
            self.assertTrue(self.ok("list", "Movie"))
            self.assertRegex(self.ok("new", "Movie", "MP4"), r"/Movie/\S+\.MP4\n$")
        finally:
            p.kill()
            p.communicate()
        # Killed, it left its file naming a process that is gone: no
        # obstacle to the next.
        with open(lock) as f:
            self.assertEqual(f.read().rstrip(), f"{p.pid} rovactl loop")
        self.loop("--clips", "3")

    # Recording names of one type: second stamps from start, every step-th.
    @staticmethod
    def names(count, suffix="", start=0, step=1, year=2020, ext="MP4"):
        return [f"{year}_01_01_{start + i * step:06d}_00{suffix}.{ext}" for i in range(count)]

    def test_past_list_limit(self):
        # 10310 recordings: two movie types that fit the list one at a time
        # (their names interleave) and event clips.
        self.ok("init")
        movie, movie_s = self.names(6000, step=2), self.names(4300, "_s", start=1, step=2)
        events = self.names(10, year=2019)
        self.make_many("Movie", movie)
        self.make_many("Movie_s", movie_s)
        self.make_many("EMR", events)
        counts = "(EMR 10, Movie 6000, Movie_s 4300)"

        for args in (["list"], ["list", "--json"], ["oldest", "Movie", "Movie_s"]):
            with self.subTest(args=args):
                err = self.fails(*args, status=1)
                self.assertIn("rovactl: the card holds ", err)
                self.assertIn(" more than the 10240 the library can list at once (ZU_ROVA_SCAN_FILE_AMOUNT_MAX)",
                              err)
                self.assertIn(f"rovactl: list fewer types at a time, or run 'rovactl --root {self.root} loop "
                              "--delete-existing'", err)
        warning = (f"rovactl: warning: the card holds 10310 recordings {counts}, more than the 10240 the library "
                   "can list at once")
        for args in (["init"], ["new", "Movie", "MP4"], ["type", f"{self.root}/Movie/{movie[0]}"],
                     ["list", "Movie"]):
            with self.subTest(args=args):
                r = run(*args, root=self.root)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(warning, r.stderr)

        # loop refuses to delete what was there without the option ...
        r = run("loop", "--clips", "3", root=self.root)
        self.assertEqual((r.returncode, r.stdout), (1, ""))
        self.assertIn(f"rovactl: the card holds 10310 recordings {counts}, 70 more than the 10240", r.stderr)
        self.assertIn("by deleting the 70 oldest movie clips (event clips, parking clips and photos stay), but "
                      "only with --delete-existing; nothing was deleted", r.stderr)
        self.assertEqual(len(self.files("Movie")) + len(self.files("Movie_s")), 10300)

        # ... and with it brings the card back to the limit, oldest movie
        # clips first across both types, then makes room for each new clip.
        s, out = self.loop("--clips", "3", "--keep", "20000", "--delete-existing", "--clip-size", "8")
        self.assertIn("--delete-existing: deleting the 70 oldest movie clips first", out)
        self.assertIn("to keep the card within the list limit of 10240 recordings", out)
        self.assertEqual((s["existing deleted"], s["clips written"], s["kept EMR"]), (73, 3, 10))
        oldest_first = sorted([("Movie", n) for n in movie] + [("Movie_s", n) for n in movie_s],
                              key=lambda e: e[1])
        left = {("Movie", n) for n in self.files("Movie")} | {("Movie_s", n) for n in self.files("Movie_s")}
        self.assertEqual(left - {("Movie", n) for n in self.files("Movie") if n not in movie},
                         set(oldest_first[73:]))
        self.assertEqual(self.files("EMR"), events)
        self.assertEqual(len(self.ok("list").splitlines()), LIMIT)

    def test_past_list_limit_beyond_repair(self):
        # A directory of more than 10240 names cannot be listed at all, so
        # rovactl cannot choose its oldest clips; events are never deleted.
        cases = [("Movie", self.names(LIMIT + 1), "rovactl: Movie alone holds 10241 recordings, which the library "
                  "cannot list at all, so rovactl cannot choose its oldest clips; move at least 1 of the oldest "
                  "out of {root}/Movie, then run again"),
                 ("EMR", self.names(LIMIT + 2), "rovactl: even without any movie clip the card would hold 10242 "
                  "event clips, parking clips and photos, more than the limit; rovactl never deletes those: move "
                  "at least 2 off the card")]
        for dir_name, names, says in cases:
            with self.subTest(dir_name=dir_name):
                self.root = f"{self.tmp}/sd_{dir_name}"
                self.ok("init")
                self.make_many(dir_name, names)
                self.touch("Movie_s/2018_01_01_000000_00_s.MP4")
                r = run("loop", "--delete-existing", root=self.root)
                self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
                self.assertIn(says.format(root=self.root), r.stderr)
                self.assertEqual(len(self.files(dir_name)), len(names))
                self.assertEqual(self.files("Movie_s"), ["2018_01_01_000000_00_s.MP4"])
                err = self.fails("list", dir_name, status=1)
                self.assertIn(f"rovactl: {dir_name} alone holds {len(names)}, which the library cannot list at all",
                              err)

    def test_loop_stays_within_limit(self):
        # 10235 parking clips, which the loop never deletes, leave room for
        # five recordings: the run keeps five of its clips instead of ten and
        # skips the event copies the list has no room for.
        self.ok("init")
        self.make_many("Park", self.names(LIMIT - 5))
        s, _ = self.loop("--clips", "30", "--keep", "10", "--clip-size", "8")
        self.assertEqual((s["clips written"], s["kept Movie"], s["deleted"], s["events skipped"], s["kept Park"]),
                         (30, 5, 25, 3, LIMIT - 5))
        self.assertEqual(len(self.ok("list").splitlines()), LIMIT)
        # Now full with what a second run may not delete: it stops before
        # writing, deleting nothing ...
        before = self.files("Movie")
        r = run("loop", "--clips", "3", root=self.root)
        self.assertEqual(r.returncode, 1)
        self.assertIn("rovactl: the list is full (10240 entries, the library's limit) and the run may delete none "
                      "of them: none is a clip of this run (--delete-existing lets it delete", r.stderr)
        self.assertEqual(summary(r.stdout)["clips written"], 0)
        self.assertEqual(self.files("Movie"), before)
        # ... unless it may delete the oldest movie clips.  (Its clips must
        # be named after a later second than the first run's, or they would
        # be the oldest.)
        while stamp(time.time() + 0.5) <= before[-1][:17]:
            time.sleep(0.05)
        s, _ = self.loop("--clips", "3", "--delete-existing", "--clip-size", "8")
        self.assertEqual((s["existing deleted"], s["kept Movie"], s["kept Park"]), (3, 5, LIMIT - 5))
        self.assertEqual(self.files("Movie")[:2], before[3:])

    def test_installed_finds_library(self):
        # An installed rovactl loads the library of its own prefix, with no
        # LD_LIBRARY_PATH.
        cmake, build = os.environ.get("CMAKE_COMMAND"), os.environ.get("ROVACTL_BUILD_DIR")
        if not cmake or not build:
            self.skipTest("CMAKE_COMMAND and ROVACTL_BUILD_DIR name the build to install")
        prefix = self.tmp + "/prefix"
        for component in ("runtime", "tools"):
            r = subprocess.run([cmake, "--install", build, "--prefix", prefix, "--component", component],
                               capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
        tool = prefix + "/bin/rovactl"
        if shutil.which("readelf"):
            dynamic = subprocess.run(["readelf", "-d", tool], capture_output=True, text=True, timeout=60).stdout
            self.assertRegex(dynamic, r"\(RUNPATH\)\s+Library runpath: \[\$ORIGIN/\.\./lib[^]:]*\]")
        r = subprocess.run(EMULATOR + [tool, "--root", self.root, "init"], capture_output=True, text=True,
                           timeout=120, env=env)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(r.stdout.splitlines(), [f"{self.root}/{n}" for n in DIR_NAMES])
        if not EMULATOR:  # the loader's own account (an emulator would trace itself)
            r = subprocess.run([tool], capture_output=True, text=True, timeout=120,
                               env=dict(env, LD_TRACE_LOADED_OBJECTS="1"))
            m = re.search(r"libzu_rova\.so\.\d+ => (\S+)", r.stdout)
            self.assertIsNotNone(m, r.stdout)
            self.assertTrue(os.path.realpath(m.group(1)).startswith(prefix + "/lib"), m.group(1))


if __name__ == "__main__":
    result = unittest.main(exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(SKIP_STATUS if result.testsRun and len(result.skipped) == result.testsRun else 0)
