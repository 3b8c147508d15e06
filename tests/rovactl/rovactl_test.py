#!/usr/bin/env python3
"""rovactl as a user runs it: each test runs the binary on a fresh root and
checks its output, its exit status and the files on disk.

Environment: ROVACTL (path of the binary), ROVACTL_EMULATOR (optional,
';'-separated command that runs target binaries), TZ (the local time the
library names files after); for the installed-tool case CMAKE_COMMAND and
ROVACTL_BUILD_DIR.  A run whose tests were all skipped exits with
SKIP_STATUS, which CTest reports as skipped."""
import errno
import fcntl
import glob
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
SUMMARY_RE = re.compile(r"^(clips written|event copies|deleted|events deleted|kept \S+|"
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

    @staticmethod
    def tree(top):
        """Every entry under top (top itself included), with its kind and a
        file's content: what a refusal must leave as it was."""
        if not os.path.lexists(top):
            return None
        out = {}
        for d, dirs, names in os.walk(top):
            for n in dirs + names:
                path = os.path.join(d, n)
                rel = os.path.relpath(path, top)
                if os.path.islink(path):
                    out[rel] = "link " + os.readlink(path)
                elif os.path.isdir(path):
                    out[rel] = "dir"
                else:
                    with open(path, "rb") as f:
                        out[rel] = f.read()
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
        self.ok("init")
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
        self.ok("init")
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
        self.ok("init")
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
        self.ok("init")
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
        # loop wants a root without recordings.
        fresh = self.tmp + "/fresh"
        self.loop("--clips", "2", "--clip-size", "1", root=fresh + "/")
        paths = [e["path"] for e in json.loads(self.ok("list", "--json", root=fresh + "//"))]
        self.assertEqual(len(paths), 2)
        self.assertTrue(all(p.startswith(fresh + "/Movie/") and "//" not in p for p in paths), paths)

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
        empty, empty_ro = self.tmp + "/empty", self.tmp + "/empty_ro"
        os.makedirs(blank)
        self.ok("init", root=card)
        self.ok("init", root=empty)
        recordings = ["Movie/2020_01_01_120000_00.MP4", "Movie/2020_01_01_120001_00.MP4",
                      "EMR/2019_01_01_120000_00.MP4"]
        for rel in recordings:
            self.touch(rel, b"recording " + rel.encode(), root=card)
        self.mount_read_only(blank, blank_ro)
        self.mount_read_only(card, card_ro)
        self.mount_read_only(empty, empty_ro)

        # The library's lines stay as they are; rovactl names the path and
        # the system's reason.
        for root, says in ((blank_ro, f"rovactl: cannot create {blank_ro}/EMR: Read-only file system"),
                           (blank_ro + "/sd", f"rovactl: cannot create {blank_ro}/sd: Read-only file system")):
            with self.subTest(root=root):
                err = self.fails("init", root=root, status=1)
                self.assertIn(f"rovactl: ZU_ROVA_Init {root}: ", err)
                self.assertIn("[ROVA] ", err)
                self.assertIn(says, err)

        # A card with its tree can be read, and loop refuses it for its
        # recordings; on an empty tree a loop fails at its first clip.
        self.assertEqual(len(self.ok("list", root=card_ro).splitlines()), 3)
        err = self.fails("loop", "--clips", "3", "--keep", "0", root=card_ro, status=1)
        self.assertIn(f"rovactl: loop refuses {card_ro}: it holds 3 recordings (EMR 1, Movie 2)", err)
        r = run("loop", "--clips", "3", "--keep", "0", root=empty_ro)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertRegex(r.stderr, rf"rovactl: create {empty_ro}/Movie/\S+\.MP4: Read-only file system")
        self.assertEqual(summary(r.stdout)["clips written"], 0)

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
                             "kept Movie": 10, "kept EMR": 4, "bytes on disk": 14 * 1024,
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

    def test_loop_refuses_recordings(self):
        # loop writes fake clips: a root with any recording in a type
        # directory is refused, whatever the options, and left exactly as it
        # was (not even the lock file is made).  (what the root holds, the
        # reason given)
        refused = [
            (["Movie/2024_03_05_140500_00.MP4"], "it holds 1 recording (Movie 1)"),
            (["EMR/2019_01_01_120000_00.MP4", "Photo/2019_06_01_120000_03.JPG"],
             "it holds 2 recordings (EMR 1, Photo 1)"),
            (["Park_b_s/2019_06_01_120000_00_b_s.TS"], "it holds 1 recording (Park_b_s 1)"),
            # The library lists a name whatever kind of entry carries it.
            (["Movie_b/2019_06_01_120000_00_b.MP4/"], "it holds 1 recording (Movie_b 1)"),
            # A type directory it cannot look into may hold some.
            (["Movie@Movie"], f"cannot tell whether it holds recordings ({{root}}/Movie: "
                              f"{os.strerror(errno.ELOOP)})"),
        ]
        options = [["--clips", "3"], ["--keep", "0", "--keep-events", "0"]]
        for case, (entries, reason) in enumerate(refused):
            for args in options:
                with self.subTest(entries=entries, args=args):
                    root = f"{self.tmp}/refused_{case}"
                    if not os.path.exists(root):
                        self.make_entries(root, entries)
                    before = self.tree(root)
                    err = self.fails("loop", *args, root=root, status=1)
                    self.assertIn(f"rovactl: loop refuses {root}: {reason.format(root=root)}\n"
                                  "rovactl: loop is a test tool that writes fake clips (filler bytes under recording "
                                  "names, some as event clips) and deletes them again; it is meant for an empty test "
                                  "directory (or an empty card): give --root a directory that holds no recordings.  "
                                  "Nothing was written or deleted\n", err)
                    self.assertNotIn("[ROVA] ", err)
                    self.assertEqual(self.tree(root), before)
        # Runs: a root that is not there yet, one that is empty, an empty
        # tree, and names the library does not list (they stay as they are).
        unlisted = ["Movie/readme.txt", "Movie/2024_03_05_140900_00.mp4", "Movie/2024_03_05_140900_00_S.MP4",
                    "movie/2024_03_05_140500_00.MP4", "2024_03_05_140500_00.MP4"]
        tree = [d + "/" for d in DIR_NAMES]
        for name, entries in (("missing", None), ("empty", []), ("tree", tree), ("unlisted", unlisted)):
            with self.subTest(root=name):
                root = f"{self.tmp}/runs_{name}/sd"
                if entries is not None:
                    self.make_entries(root, entries)
                before = self.tree(root) or {}
                s, _ = self.loop("--clips", "12", "--keep", "5", "--clip-size", "8", root=root)
                self.assertEqual((s["clips written"], s["kept Movie"], s["kept EMR"]), (12, 5, 1))
                after = self.tree(root)
                self.assertEqual({k: after[k] for k in before}, before)

    def make_entries(self, root, entries):
        """Files (a trailing '/' makes a directory, 'A@B' a link A to B)."""
        os.makedirs(root, exist_ok=True)
        for e in entries:
            if "@" in e:
                link, target = e.split("@")
                os.symlink(target, os.path.join(root, link))
            elif e.endswith("/"):
                os.makedirs(os.path.join(root, e))
            else:
                self.touch(e, b"recording " + e.encode(), root=root)

    def test_loop_event_quota(self):
        # Event copies beyond --keep-events go, oldest first; each bears its
        # clip's name (clips 40 and 50 of 50 are the two kept).
        s, _ = self.loop("--clips", "50", "--keep", "100", "--keep-events", "2", "--clip-size", "8")
        self.assertEqual((s["event copies"], s["events deleted"], s["kept EMR"]), (5, 3, 2))
        movies = self.files("Movie")
        self.assertEqual(self.files("EMR"), movies[-11:-10] + movies[-1:])

    def test_loop_never_overwrites(self):
        # The local clock goes back two seconds in the middle of the run (the
        # end of a summer time two seconds long, a TZ rule of its own), so
        # the library names again seconds whose names the run's own clips
        # bear.  Each taken name is skipped, none overwritten: as many clips
        # on disk as written.  300 clips need three seconds at 100 names a
        # second; the clock goes back about 1.5 s after the start.  A start
        # slower than that (a sanitizer's build on a busy machine) names
        # nothing before the change: tried again with the change later.
        shift = 2
        for attempt, lead in enumerate((1.5, 3.0, 4.5)):
            self.root = f"{self.tmp}/sd_back_{attempt}"
            end = time.gmtime(time.time() + shift + lead)  # in summer time
            rule = (f"STD0SUM-0:00:{shift:02d},0/0,"
                    f"{end.tm_yday - 1}/{end.tm_hour}:{end.tm_min:02d}:{end.tm_sec:02d}")
            r = run("loop", "--clips", "300", "--keep", "1000", "--clip-size", "16", root=self.root,
                    env=dict(os.environ, TZ=rule))
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertRegex(r.stdout, r"(?m)^list check:\s+ok \(")
            s = summary(r.stdout)
            if s["names skipped"] >= 2:
                break
        self.assertEqual(s["clips written"], 300)
        self.assertGreaterEqual(s["names skipped"], 2)
        self.assertEqual(r.stdout.count("exists, not overwritten: "), s["names skipped"])
        movies = self.files("Movie")
        self.assertEqual(len(movies), 300)
        self.assertTrue(all(os.path.getsize(os.path.join(self.root, "Movie", n)) == 16 for n in movies))

    def test_loop_interrupted(self):
        # (signal, exit status, clip size, clips): in the middle of a clip of
        # 1 GiB, written piece by piece, and between small clips.
        cases = [(signal.SIGINT, 130, 1 << 30, 2), (signal.SIGTERM, 143, 1 << 30, 2),
                 (signal.SIGTERM, 143, 4096, 100000)]
        for sig, status, size, clips in cases:
            with self.subTest(signal=sig.name, size=size):
                self.root = f"{self.tmp}/sd_{sig.name}_{size}"
                p = subprocess.Popen(EMULATOR + [ROVACTL, "--root", self.root, "loop", "--clips", str(clips),
                                                 "--keep", "5", "--clip-size", str(size)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                try:
                    deadline = time.time() + 60
                    while time.time() < deadline and p.poll() is None:
                        sizes = []
                        for n in self.files("Movie") if os.path.isdir(self.root + "/Movie") else []:
                            try:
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
                # Every clip on disk and in the list is whole.
                after = self.snapshot()
                kept = summary(out)
                self.assertEqual(len(after), kept.get("kept Movie", 0) + kept.get("kept EMR", 0))
                for rel in after:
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
        # held): init refuses, names it and changes nothing (a second loop
        # refuses the card for the clips on it before it looks at the lock);
        # the subcommands that only read go on.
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
            err = self.fails("init", status=6)
            self.assertIn(f"rovactl: the card at {self.root} is in use: another rovactl loop (pid {p.pid}) is "
                          f"changing this card (it holds {lock}); stop it first, or use another card", err)
            self.assertIn(f"rovactl: loop refuses {self.root}: it holds ",
                          self.fails("loop", "--clips", "3", status=1))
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
        self.ok("init")

        # A loop on an empty card that another program holds is refused by
        # the lock, and changes nothing.  Here the test holds it, as
        # rova-record would.
        held = self.tmp + "/held"
        os.makedirs(held)
        with open(os.path.join(held, "rova.lock"), "w") as f:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            f.write(f"{os.getpid()} rova-record")
            f.flush()
            before = self.tree(held)
            err = self.fails("loop", "--clips", "3", root=held, status=6)
            self.assertIn(f"rovactl: the card at {held} is in use: rova-record (pid {os.getpid()}) is recording on "
                          "this card", err)
            self.assertEqual(self.tree(held), before)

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
        trim = ("rovactl: list fewer types at a time, or run 'rovactl --root {root} trim', which deletes the "
                "oldest loop clips with their counterparts until the card is within the limit (it says how many and "
                "asks first; event clips and photos stay)")

        for args, listed in ((["list"], counts), (["list", "--json"], counts),
                             (["oldest", "Movie", "Movie_s"], "(Movie 6000, Movie_s 4300)")):
            with self.subTest(args=args):
                err = self.fails(*args, status=1)
                self.assertEqual(err.splitlines(), [
                    f"rovactl: the card holds {6000 + 4300 + (10 if 'EMR' in listed else 0)} recordings in the "
                    f"directories to list {listed}, more than the 10240 the library can list at once "
                    "(ZU_ROVA_SCAN_FILE_AMOUNT_MAX)", trim.format(root=self.root)])
        warning = (f"rovactl: warning: the card holds 10310 recordings {counts}, more than the 10240 the library "
                   "can list at once: list and oldest cannot read the whole card\n")
        for args in (["init"], ["new", "Movie", "MP4"], ["type", f"{self.root}/Movie/{movie[0]}"],
                     ["list", "Movie"]):
            with self.subTest(args=args):
                r = run(*args, root=self.root)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(warning, r.stderr)

        # loop refuses it, as it does any card with recordings.
        err = self.fails("loop", "--clips", "3", status=1)
        self.assertIn(f"rovactl: loop refuses {self.root}: it holds 10310 recordings {counts}\n", err)
        self.assertEqual((self.files("Movie"), self.files("Movie_s"), self.files("EMR")), (movie, movie_s, events))

        # Parking clips are loop clips too, which trim deletes; event clips
        # and photos that alone pass the limit leave only fewer types; a
        # directory past the limit cannot be listed at all.
        cases = [({"Park": 6000, "Park_s": 4300, "EMR": 10}, ["list"], trim),
                 ({"EMR": 6000, "Photo": 4300, "Movie": 1}, ["list"], "rovactl: list fewer types at a time"),
                 ({"Movie": LIMIT + 1, "EMR": 1}, ["list", "Movie"],
                  "rovactl: Movie alone holds 10241, which the library cannot list at all: move at least 1 "
                  "recording out of {root}/Movie (the oldest names first)")]
        suffixes = {"Park_s": "_s"}
        for number, (dirs, args, says) in enumerate(cases):
            with self.subTest(dirs=dirs):
                self.root = f"{self.tmp}/sd_{number}"
                self.ok("init")
                for d, n in dirs.items():
                    self.make_many(d, self.names(n, suffixes.get(d, ""), ext="JPG" if d == "Photo" else "MP4"))
                err = self.fails(*args, status=1)
                self.assertEqual(err.splitlines()[-1], says.format(root=self.root))

    def test_loop_stays_within_limit(self):
        # With --keep and --keep-events past the list's limit the run's own
        # files fill the list: after clip 9310 and its event copy (10240
        # entries), each clip first deletes the run's oldest clip, and event
        # copies are skipped.  The library gives out 100 names a second, so
        # the run takes about 95 s of its clock, most of it asleep: a clock
        # twenty times as fast (libfaketime, where the tool runs natively)
        # makes that 5 s.
        fast_clock = sorted(glob.glob("/usr/lib/*/faketime/libfaketimeMT.so.1"))
        if EMULATOR or not fast_clock:
            # (The host's libfaketime cannot reach a program's clock through
            # qemu-arm.)  The same run at the real pace is 95 s asleep for
            # logic that is no different on the target.
            self.skipTest("needs libfaketime on the host, for the tool itself (not under an emulator): "
                          "scripts/deps installs faketime")
        # (A sanitizer's runtime is then not the first library loaded.)
        asan = ":".join(o for o in [os.environ.get("ASAN_OPTIONS", ""), "verify_asan_link_order=0"] if o)
        env = dict(os.environ, LD_PRELOAD=fast_clock[0], FAKETIME="+0 x20", ASAN_OPTIONS=asan)
        r = run("loop", "--clips", "9320", "--keep", "20000", "--keep-events", "20000", "--clip-size", "1",
                root=self.root, env=env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr[-2000:])
        self.assertRegex(r.stdout, r"(?m)^list check:\s+ok \(")
        s = summary(r.stdout)
        self.assertEqual((s["clips written"], s["deleted"], s["kept Movie"], s["event copies"], s["events skipped"],
                          s["kept EMR"]), (9320, 10, 9310, 930, 2, 930))
        self.assertEqual(len(self.ok("list").splitlines()), LIMIT)

    def test_reading_needs_the_tree(self):
        # The subcommands that only read create nothing: a root that is not
        # there stays missing (its parent too), an empty one stays empty, a
        # partial tree stays partial.  Each says what is missing and what to
        # do, before the library is called.
        movie = "{root}/Movie/2020_01_01_120000_00.MP4"
        commands = [["list"], ["list", "--json", "Movie"], ["oldest", "Movie"], ["new", "Movie", "MP4"],
                    ["related", movie, "Movie_s"], ["emr", movie], ["type", movie]]
        init = "'rovactl --root {root} init'"
        partial = ", ".join(n for n in DIR_NAMES if n not in ("Movie", "EMR"))
        cases = [
            ("missing/sd", None, "rovactl: {root} does not exist: nothing to read (is the card mounted there? "
                                 f"{init} makes the tree)"),
            ("empty", [], "rovactl: {root} has no recordings tree (missing: all fourteen type directories, EMR to "
                          f"Photo_b): nothing to read (is the card mounted there? {init} makes the tree)"),
            ("partial", ["Movie/", "EMR/", "Movie/2020_01_01_120000_00.MP4"],
             f"rovactl: {{root}} has no full recordings tree (missing: {partial}): a subcommand that only reads "
             f"makes nothing ({init} makes the rest)"),
            ("dangling", [d + "/" for d in DIR_NAMES[:-1]] + ["Photo_b@gone"],
             "rovactl: {root} has no full recordings tree (missing: Photo_b (a link to nothing)): a subcommand "
             f"that only reads makes nothing ({init} makes the rest)"),
            ("file", "file", "rovactl: {root} is not a directory: nothing to read (--root names the card's top "
                             "directory)"),
        ]
        for name, entries, says in cases:
            root = f"{self.tmp}/{name}"
            if entries == "file":
                self.touch(root)
            elif entries is not None:
                self.make_entries(root, entries)
            before = self.tree(self.tmp)
            for args in commands:
                with self.subTest(root=name, args=args):
                    err = self.fails(*[a.format(root=root) for a in args], root=root, status=1)
                    self.assertEqual(err, says.format(root=root) + "\n")
                    self.assertEqual(self.tree(self.tmp), before)
        self.assertFalse(os.path.lexists(self.tmp + "/missing"))
        # Once init made the rest, the partial card reads.
        self.ok("init", root=self.tmp + "/partial")
        self.assertEqual(self.ok("oldest", "Movie", root=self.tmp + "/partial"),
                         f"    0  Movie      {movie.format(root=self.tmp + '/partial')}\n")

    def test_version(self):
        # The project's version, with no root nor subcommand; nothing is made.
        build = os.environ.get("ROVACTL_BUILD_DIR")
        if build:
            with open(os.path.join(build, "CMakeCache.txt")) as f:
                version = re.search(r"(?m)^CMAKE_PROJECT_VERSION:STATIC=(\S+)$", f.read()).group(1)
        else:
            top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")
            with open(top) as f:
                version = re.search(r"project\(\w+ VERSION (\S+)", f.read()).group(1)
        for root in (None, self.root):
            with self.subTest(root=root):
                r = run("--version", root=root)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, f"rovactl {version}\n", ""))
        self.assertFalse(os.path.lexists(self.root))

    def test_control_client(self):
        # event, photo, status and stop need no root; what the socket
        # answers, or that nothing does, is said with the socket's path.
        import http.server
        import socket
        import socketserver
        import threading

        sock = self.tmp + "/control.sock"

        def control(*args):
            return run(*args, "--socket", sock)

        r = control("status")
        self.assertEqual((r.returncode, r.stdout), (7, ""))
        self.assertIn(f"rovactl: no rova-record answers on {sock}: No such file or directory", r.stderr)
        dead = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)  # bound, listening to nothing
        dead.bind(sock)
        r = control("event")
        self.assertEqual(r.returncode, 7, r.stderr)
        self.assertIn(f"rovactl: no rova-record answers on {sock}: Connection refused", r.stderr)
        dead.close()
        os.unlink(sock)

        status = {"state": "recording", "root": "/mnt/sd", "clip": "/mnt/sd/Movie/2024_01_02_030405_00.MP4",
                  "clips": 12, "bytes": 3 << 20, "deleted": 2, "free_bytes": 5 << 30, "events": 1, "photos": 0,
                  "last_error": None}
        answers = {("GET", "/status"): (200, json.dumps(status) + "\n"),
                   ("POST", "/event"): (409, '{"ok":false,"error":"the recording is stopping"}'),
                   ("POST", "/photo"): (200, "not json"),
                   ("POST", "/stop"): (200, '{"ok":true,"state":"stopping"}')}
        asked = []

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def answer(self):
                asked.append((self.command, self.path))
                code, body = answers[(self.command, self.path)]
                self.send_response(code)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body.encode())

            do_GET = do_POST = answer

            def log_message(self, *args):
                pass

        server = socketserver.UnixStreamServer(sock, Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        r = control("status", "--json")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, json.dumps(status) + "\n", ""))
        r = control("status")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines(), [
            "state:       recording", "root:        /mnt/sd",
            "clip:        /mnt/sd/Movie/2024_01_02_030405_00.MP4", "clips:       12 (3.0 MiB)",
            "deleted:     2", "free space:  5.0 GiB", "events:      1", "photos:      0", "last error:  none"])
        r = control("event")
        self.assertEqual((r.returncode, r.stdout), (1, ""))
        self.assertIn("rovactl: rova-record refused the event: the recording is stopping (HTTP 409)", r.stderr)
        r = control("photo")
        self.assertEqual((r.returncode, r.stdout), (1, ""))
        self.assertIn(f"rovactl: POST /photo on {sock}: HTTP 200, and no JSON object in the answer", r.stderr)
        r = control("stop")
        self.assertEqual((r.returncode, r.stdout), (0, "stopping: rova-record finishes its last clip\n"))
        self.assertEqual(asked, [("GET", "/status"), ("GET", "/status"), ("POST", "/event"), ("POST", "/photo"),
                                 ("POST", "/stop")])
        server.shutdown()
        server.server_close()
        os.unlink(sock)

        # Answers that are no answer, from a peer that reads the request and
        # writes these bytes (or nothing) before it closes: each said, with
        # the socket's path, never taken for the recorder's word.
        raw = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        raw.bind(sock)
        raw.listen(4)
        self.addCleanup(raw.close)
        for reply, status, said in [
                (b"garbage\r\n\r\n", 1, f"rovactl: POST /event on {sock}: no HTTP/1.1 answer"),
                (b"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"ok\":true}", 1,
                 f"rovactl: POST /event on {sock}: no HTTP/1.1 answer"),  # cut short
                (b"", 1, f"rovactl: POST /event on {sock}: no HTTP/1.1 answer"),
                (None, 7, f"rovactl: no rova-record answers on {sock}: no answer within 5 s")]:
            def peer():
                conn, _ = raw.accept()
                conn.recv(4096)
                if reply is None:
                    time.sleep(6)
                else:
                    conn.sendall(reply)
                conn.close()
            t = threading.Thread(target=peer, daemon=True)
            t.start()
            r = control("event")
            self.assertEqual((r.returncode, r.stdout), (status, ""), reply)
            self.assertIn(said, r.stderr)
            t.join()

        # The card's subcommands still require their root.
        r = run("list")
        self.assertEqual(r.returncode, 2)
        self.assertIn("--root is required", r.stderr)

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
