#!/usr/bin/env python3
"""rova-record on real card images: FAT32 through fusefat and exFAT through
exfat-fuse on a loop device, each a 64 MiB image made and mounted for the
test, always unmounted and detached again.

Run one case: card_test.py CardTest.test_fat32_turnover.  Exit status 77
(CTest's skip code) with the reason when this machine cannot mount (not
root, no /dev/fuse, no driver, no free loop device).

With model=True the card is seen through rova-cardmodel (ROVA_CARDMODEL:
its path), a FUSE layer stacked over the mounted image that holds every
write until it is synced and loses what it holds at a power cut, as a real
card loses the kernel's dirty pages (recorder/tests/cardmodel).

Environment: ROVA_RECORD (path of rova-record), ROVA_RECORD_EMULATOR
(optional, ';'-separated: the command that runs a cross-built rova-record,
e.g. qemu-arm;-L;/), TZ, ROVA_CARD_KEEP (set: the card's directory with its
image and the recorder's journals and outputs is kept for a look after the
case).  Only the recorder runs under the emulator: the images, their drivers
and every check of the files are this machine's own programs."""
import glob
import hashlib
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

RECORD = os.environ.get("ROVA_RECORD", "rova-record")
CARDMODEL = os.environ.get("ROVA_CARDMODEL", "")
EMULATOR = [a for a in os.environ.get("ROVA_RECORD_EMULATOR", "").split(";") if a]
SKIP = 77
CARD_MIB = 64
MOVIE_DIRS = ["Movie", "Movie_s", "Movie_b", "Movie_b_s"]
EVENT_DIRS = ["EMR", "EMR_s", "EMR_b", "EMR_b_s"]
TYPE_DIRS = ["EMR", "EMR_s", "Movie", "Movie_s", "Park", "Park_s", "EMR_b", "EMR_b_s",
             "Movie_b", "Movie_b_s", "Park_b", "Park_b_s", "Photo", "Photo_b"]
NAME_RE = re.compile(r"^(\d{4}_\d\d_\d\d_\d{6}_\d\d)(_s|_b|_b_s)?\.(MP4|JPG|TS)$")
# rova-record's exit status when another program holds the card's lock, and
# when it finds no camera.
EXIT_IN_USE = 6
EXIT_NO_CAMERA = 7
# Every run records a test picture, which rova-record takes only when asked
# (without it a machine with no camera refuses to start), reads no
# configuration file and serves no control socket: the machine's
# /etc/rova-record.conf and /run/rova-record are not the tests' (the
# service's tests name a file and a socket of their own).
TEST_ARGS = ["--source", "test", "--config", "", "--control-socket", ""]


class Unmountable(Exception):
    """The machine cannot mount a card image: the test is skipped."""


def run(cmd, timeout, check=True, **kw):
    """Runs a command under a timeout (the FUSE drivers can hang)."""
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)
    if check and r.returncode != 0:
        raise AssertionError(f"{' '.join(cmd)}: exit {r.returncode}\n{r.stdout}{r.stderr}")
    return r


class Card:
    """A card image of one file system, mounted at a directory of its own."""

    def __init__(self, fs, mib=CARD_MIB, model=False, model_options=()):
        self.fs = fs
        self.mib = mib
        # Under an emulator, a name of its own beside a native run of the
        # same tests.
        self.tmp = tempfile.mkdtemp(prefix=f"rec_card_{'arm_' if EMULATOR else ''}{fs}_", dir="/tmp")
        self.image = os.path.join(self.tmp, "card.img")
        # The mount point is the card's root: only letters, digits and '_'.
        self.dir = os.path.join(self.tmp, "mnt")
        # Through the card model, the image is mounted here and the model
        # at self.dir over it.
        self.model = model
        self.model_options = list(model_options)  # e.g. ["--fsync-delay", "4000"]
        self.lower = os.path.join(self.tmp, "lower") if model else self.dir
        self.model_proc = None
        self.model_report = os.path.join(self.tmp, "cardmodel.report")
        self.loop = None
        self.daemon = None
        self.log = None
        self.read_only = False
        os.mkdir(self.dir)
        if model:
            os.mkdir(self.lower)

    @staticmethod
    def check_machine(fs, model=False):
        if os.geteuid() != 0:
            raise Unmountable("not root: card images cannot be mounted")
        if not os.path.exists("/dev/fuse"):
            raise Unmountable("no /dev/fuse")
        tools = {"fat32": ["mkfs.vfat", "fusefat", "fsck.vfat", "fusermount"],
                 "exfat": ["mkfs.exfat", "mount.exfat-fuse", "fsck.exfat", "losetup"]}[fs]
        if model:
            tools.append("fusermount3")
        for tool in tools:
            if shutil.which(tool) is None:
                raise Unmountable(f"{tool} is not installed (scripts/deps installs it)")
        if model and not (CARDMODEL and os.access(CARDMODEL, os.X_OK)):
            raise Unmountable("rova-cardmodel is not built (it needs libfuse3-dev; scripts/deps installs it)")
        if fs == "exfat" and run(["losetup", "-f"], 10, check=False).returncode != 0:
            raise Unmountable("no free loop device")

    def make(self):
        with open(self.image, "wb") as f:
            f.truncate(self.mib << 20)  # sparse: a large card costs only its metadata
        if self.fs == "fat32":
            run(["mkfs.vfat", "-F", "32", self.image], 60)
        else:
            run(["mkfs.exfat", self.image], 60)

    def mount(self, read_only=False):
        """Mounts the image; read_only as a write-protect switch leaves it:
        both drivers with -o ro refuse every write (fusefat without rw+ or
        ro does not mount at all)."""
        self.read_only = read_only
        if self.fs == "fat32":
            # In the foreground, so that this process owns the driver.
            # Its chatter goes to a file: a full pipe would stop the driver,
            # and with it every operation on the card.  Single-threaded (-s):
            # with requests of several threads at once fusefat loses
            # clusters (fsck then reclaims them).
            if self.log is None:
                self.log = open(os.path.join(self.tmp, "fusefat.log"), "ab")
            opts = ["-o", "ro" if read_only else "rw+"]
            self.daemon = subprocess.Popen(["fusefat", "-f", "-s"] + opts + [self.image, self.lower],
                                           stdout=self.log, stderr=subprocess.STDOUT)
        else:
            r = run(["losetup", "-f", "--show", self.image], 20, check=False)
            if r.returncode != 0:
                raise Unmountable(f"losetup: {r.stderr.strip()}")
            self.loop = r.stdout.strip()
            opts = ["-o", "ro"] if read_only else []
            r = run(["mount.exfat-fuse"] + opts + [self.loop, self.lower], 30, check=False)
            if r.returncode != 0:
                raise Unmountable(f"mount.exfat-fuse: {r.stderr.strip()}")
        deadline = time.monotonic() + 20
        while not os.path.ismount(self.lower):
            if self.daemon is not None and self.daemon.poll() is not None:
                with open(os.path.join(self.tmp, "fusefat.log")) as f:
                    raise Unmountable(f"fusefat: {f.read().strip()}")
            if time.monotonic() > deadline:
                raise AssertionError(f"{self.fs} image not mounted after 20 s")
            time.sleep(0.05)
        if self.model:
            self._mount_model()

    def _mount_model(self):
        """The card model over the mounted image, in the foreground (this
        process owns it), its reports appended to one file for the case."""
        if self.log is None:
            self.log = open(os.path.join(self.tmp, "fusefat.log"), "ab")
        with open(self.model_report, "a") as f:
            f.write("mount\n")
        self.model_proc = subprocess.Popen([CARDMODEL, *self.model_options, "--report", self.model_report,
                                            self.lower, self.dir, "-f"],
                                           stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while not self.mounted():
            if self.model_proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"rova-cardmodel did not mount over {self.lower} "
                                     f"(exit {self.model_proc.poll()})")
            time.sleep(0.02)

    def model_reports(self, kind):
        """The card model's report lines of one kind ("cut", "exit"), as
        {key: int} in the order written."""
        if not os.path.exists(self.model_report):
            return []
        found = []
        with open(self.model_report) as f:
            for line in f:
                words = line.split()
                if line.endswith("\n") and words and words[0] == kind:
                    found.append({k: int(v) for k, v in (w.split("=", 1) for w in words[1:] if "=" in w)})
        return found

    def _cut_model(self):
        """Cuts the model's power: what it holds is lost, and from then on
        every operation through it fails.  Waits for its report."""
        before = len(self.model_reports("cut"))
        self.model_proc.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + 20
        while len(self.model_reports("cut")) == before:
            if self.model_proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("rova-cardmodel made no cut report")
            time.sleep(0.01)

    @staticmethod
    def _wait_stopped(pids, timeout=10):
        """Until every thread of the processes is stopped.  A SIGSTOP wakes
        one thread, which then stops the others: until it has run, they go
        on (on a loaded machine, for milliseconds), and would see the cut
        that must find them stopped.  A thread in a call to the card stops
        once the call returns."""
        deadline = time.monotonic() + timeout
        for pid in pids:
            while time.monotonic() < deadline:
                try:
                    states = []
                    for task in os.listdir(f"/proc/{pid}/task"):
                        with open(f"/proc/{pid}/task/{task}/stat") as f:
                            states.append(f.read().rsplit(") ", 1)[1].split()[0])
                except (FileNotFoundError, ProcessLookupError):
                    break  # gone already
                if all(state in "tTZX" for state in states):
                    break
                time.sleep(0.002)

    def _forget_model(self):
        """Ends the model (after a cut) and detaches its mount."""
        if self.model_proc is None:
            return
        if self.model_proc.poll() is None:
            self.model_proc.kill()
        try:
            self.model_proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            pass
        self.model_proc = None
        for _ in range(3):
            if not self.mounted():
                break
            try:
                run(["fusermount3", "-uz", self.dir], 30, check=False)
            except subprocess.TimeoutExpired:
                pass

    def mounted(self, where=None):
        """Whether the kernel still has a mount at the card's directory
        (also a dead one, whose driver is gone: os.path.ismount cannot
        stat that)."""
        where = where or self.dir
        with open("/proc/self/mountinfo") as f:
            return any(line.split()[4] == where for line in f)

    def driver_pid(self):
        """The process of the file-system driver of this card: fusefat is
        this process's child; mount.exfat-fuse puts itself in the
        background, so it is found by its command line, which names this
        card's own loop device and directory (never another test's)."""
        if self.daemon is not None:
            return self.daemon.pid
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue
            if self.loop and self.loop.encode() in argv and self.lower.encode() in argv:
                return int(entry)
        return None

    def _forget_driver(self, pid):
        """Waits until a killed driver is gone (reaped when it is ours)."""
        if self.daemon is not None:
            try:
                self.daemon.wait(timeout=20)
            except subprocess.TimeoutExpired:
                pass
            self.daemon = None
            return
        deadline = time.monotonic() + 20
        while pid is not None and os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
            try:
                with open(f"/proc/{pid}/stat") as f:
                    if f.read().split(") ")[-1].startswith("Z"):
                        break
            except OSError:
                break
            time.sleep(0.02)

    def power_cut(self, *pids):
        """A sudden power loss: the driver and the given processes are
        frozen at once (SIGSTOP: nothing more reaches the image, nor does a
        close of the recorder's files make the driver write its metadata),
        then killed; the dead mount is detached.  The image is left as the
        cut left it, dirty bit and all.  Returns the driver's pid."""
        driver = self.driver_pid()
        pids = [p for p in pids if p]
        victims = ([driver] if driver else []) + pids
        if self.model:
            # The recorder stops first, then the model loses what it holds
            # and answers nothing more; the driver below goes as before.
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGSTOP)
                except ProcessLookupError:
                    pass
            self._wait_stopped(pids)
            self._cut_model()
        for sig in (signal.SIGSTOP, signal.SIGKILL):
            for pid in victims:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
        self._forget_model()
        self._forget_driver(driver)
        self._detach()
        return driver

    def pull(self, how):
        """The card taken out while in use: "lazy" detaches the mount from
        the directory at once (open files stay usable until closed, new
        paths reach the empty directory beneath); "kill" ends the driver,
        so every call on the mount fails (ENOTCONN), as a device's reads
        fail when its card is gone."""
        if how == "lazy":
            if not (run(["fusermount", "-uz", self.dir], 30, check=False).returncode == 0 or
                    run(["umount", "-l", self.dir], 30, check=False).returncode == 0):
                raise AssertionError(f"cannot detach {self.dir}")
        else:
            driver = self.driver_pid()
            os.kill(driver, signal.SIGKILL)
            self._forget_driver(driver)

    def put_back(self, timeout=60):
        """After pull: waits for the old driver to let go of the image
        (after a lazy detach it ends once the last file on it is closed),
        detaches what is left, repairs the image and mounts it again."""
        deadline = time.monotonic() + timeout
        driver = self.driver_pid()
        while driver is not None and os.path.exists(f"/proc/{driver}"):
            if self.daemon is not None and self.daemon.poll() is not None:
                break
            if time.monotonic() > deadline:
                raise AssertionError(f"the driver of the pulled card is still running after {timeout} s")
            time.sleep(0.05)
        self._forget_driver(driver)
        self._detach()
        self.repair()
        self.mount()

    def _detach(self):
        """Removes a dead or detached mount and frees the loop device."""
        for _ in range(3):
            if not self.mounted(self.lower):
                break
            try:
                run(["fusermount", "-uz", self.lower], 30, check=False)
                if self.mounted(self.lower):
                    run(["umount", "-l", self.lower], 30, check=False)
            except subprocess.TimeoutExpired:
                pass
        self._free_loop(tries=40)

    def _free_loop(self, tries):
        """Detaches the loop device (busy for a moment after its driver
        ended), a quarter of a second between tries."""
        if self.loop is None:
            return
        for _ in range(tries):
            try:
                if run(["losetup", "-d", self.loop], 10, check=False).returncode == 0:
                    break
            except subprocess.TimeoutExpired:
                pass
            time.sleep(0.25)
        self.loop = None

    def repair(self):
        """fsck with automatic repair, as after a power cut; then a check
        that must find the image clean.  Returns what the repair said."""
        if self.fs == "fat32":
            r = run(["fsck.vfat", "-a", "-w", self.image], 120, check=False)
        else:
            r = run(["fsck.exfat", "-p", self.image], 120, check=False)
        # 0: nothing to do, 1: errors corrected; anything else is a card
        # the repair could not save.
        if r.returncode not in (0, 1):
            raise AssertionError(f"fsck of {self.fs} failed ({r.returncode}):\n{r.stdout}{r.stderr}")
        code, out = self.fsck()
        if code != 0:
            raise AssertionError(f"{self.fs} not clean after the repair:\n{r.stdout}{r.stderr}\n{out}")
        return r.returncode, r.stdout + r.stderr

    def unmount(self):
        """Unmounts (lazily if it must) and detaches; never raises.  A dead
        mount (its driver killed) is detached too."""
        def attempt(cmd):
            try:
                return run(cmd, 30, check=False).returncode == 0
            except subprocess.TimeoutExpired:
                return False
        if self.model_proc is not None:
            # A clean unmount of the model hands down all it holds (a clean
            # umount syncs); one that hangs is ended and detached.
            if self.mounted() and not attempt(["fusermount3", "-u", self.dir]):
                self.model_proc.kill()
            try:
                self.model_proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.model_proc.kill()
            self._forget_model()
        if self.mounted(self.lower) and not (attempt(["fusermount", "-u", self.lower]) or
                                             attempt(["umount", self.lower])):
            # A driver that hangs holds every caller: end it (it is ours),
            # then detach the mount lazily.
            if self.daemon is not None:
                self.daemon.kill()
            attempt(["fusermount", "-uz", self.lower]) or attempt(["umount", "-l", self.lower])
        if self.daemon is not None:
            try:
                # fusefat writes its FAT back on the way out: on a loaded
                # machine that takes a while, and a kill leaves the card dirty.
                self.daemon.wait(timeout=90)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
                self.daemon.wait()
            self.daemon = None
        elif self.loop is not None:
            # mount.exfat-fuse is not our child: let it finish writing
            # before its loop device is detached.
            pid = self.driver_pid()
            deadline = time.monotonic() + 20
            while pid is not None and os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
                time.sleep(0.05)
        self._free_loop(tries=20)

    def fsck(self):
        if self.fs == "fat32":
            r = run(["fsck.vfat", "-n", self.image], 120, check=False)
        else:
            r = run(["fsck.exfat", "-n", self.image], 120, check=False)
        return r.returncode, r.stdout + r.stderr

    def cluster_bytes(self):
        """The FAT32 cluster size from the image's boot sector."""
        with open(self.image, "rb") as f:
            boot = f.read(64)
        return struct.unpack_from("<H", boot, 11)[0] * boot[13]

    def free_bytes(self):
        """Free space as read by the test itself: for fusefat, free clusters
        (f_ffree, since its block counts are 0) times the cluster size of the
        boot sector; for exFAT, statvfs as it stands."""
        sv = os.statvfs(self.dir)
        if self.fs == "fat32" and sv.f_blocks == 0:
            return sv.f_ffree * self.cluster_bytes()
        return sv.f_bavail * sv.f_frsize

    def close(self):
        self.unmount()
        if self.log is not None:
            self.log.close()
        if os.environ.get("ROVA_CARD_KEEP"):
            print(f"kept: {self.tmp} (image, journals, outputs)")
            return
        shutil.rmtree(self.tmp, ignore_errors=True)


# A stand-in for an old recording: not empty (an empty one is a leftover to
# remove), and no MP4 that the start judges (only a file that begins with an
# ftyp box is, and one with no frame is moved aside), so kept as it is.
OLD_FILE = struct.pack(">I", 16) + b"free" + b"old footage."


def minute_base(i):
    """The base name of a recording i minutes after 2020-01-01 00:00 UTC."""
    return time.strftime("%Y_%m_%d_%H%M%S_00", time.gmtime(1577836800 + 60 * i))


def write_file(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        os.write(fd, data)
    finally:
        os.close(fd)


def card_files(root):
    files = {}
    for d in TYPE_DIRS:
        for path in glob.glob(os.path.join(root, d, "*")):
            files[path] = d
    return files


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def frames(path, decode=True):
    """Frames of a clip, decoded (or only demuxed), and whether the pipeline
    ended without error."""
    if decode:
        chain = ["decodebin"]
    elif path.endswith(".TS"):
        chain = ["tsdemux"]
    else:
        chain = ["qtdemux"]
    r = run(["gst-launch-1.0", "filesrc", f"location={path}", "!"] + chain +
            ["!", "fakesink", "silent=false", "-v"], 120, check=False)
    return r.stdout.count("chain   ******* (fakesink0:sink)"), r.returncode == 0, r.stdout[-2000:]


def frame_times(path):
    """(start, end) in seconds of each frame of a clip, by the presentation
    times and durations the demuxer gives, in its order."""
    r = run(["gst-launch-1.0", "filesrc", f"location={path}", "!", "qtdemux" if path.endswith(".MP4") else "tsdemux",
             "!", "fakesink", "silent=false", "-v"], 120, check=False)
    times = []
    for m in re.finditer(r"chain   \*+ \(fakesink0:sink\).*?pts: (\d+):(\d+):([\d.]+), duration: (\d+):(\d+):([\d.]+)",
                         r.stdout):
        h, mi, se, dh, dm, ds = m.groups()
        start = int(h) * 3600 + int(mi) * 60 + float(se)
        times.append((start, start + int(dh) * 3600 + int(dm) * 60 + float(ds)))
    return times


def frame_span(path):
    """Seconds from a clip's first frame to the end of its last, by their
    presentation times as the demuxer gives them."""
    times = frame_times(path)
    return max(t[1] for t in times) - min(t[0] for t in times) if times else 0.0


def jpeg_ok(path):
    with open(path, "rb") as f:
        data = f.read()
    if not (data.startswith(b"\xff\xd8") and data.rstrip(b"\0").endswith(b"\xff\xd9")):
        return False
    return run(["gst-launch-1.0", "-q", "filesrc", f"location={path}", "!", "jpegdec", "!",
                "fakesink"], 60, check=False).returncode == 0


def mp4_complete_samples(path):
    """Samples of an MP4 whose bytes are all in the file, as gst's qtdemux
    and ffmpeg show them: those its moov indexes itself (a plain MP4, or the
    first fragment of the first-moov layout) and those of every whole movie
    fragment (moof) whose data reaches that far (rova-record's clips are
    fragmented from the first byte: moof, then its mdat)."""
    data = open(path, "rb").read()

    def boxes(at, end):
        while at + 8 <= end:
            size, kind = struct.unpack_from(">I4s", data, at)
            header = 8
            if size == 1 and at + 16 <= end:
                size, header = struct.unpack_from(">Q", data, at + 8)[0], 16
            elif size == 0:
                size = end - at
            if size < header or at + size > end:
                return  # the cut: a box that did not reach the card whole
            yield kind, at, at + header, at + size
            at += size

    def child(start, end, kind):
        return next(((p, e) for k, _, p, e in boxes(start, end) if k == kind), None)

    def fragment(moof, start, end):
        """Samples of one fragment's first track run whose data is whole."""
        traf = child(start, end, b"traf")
        tfhd = traf and child(*traf, b"tfhd")
        trun = traf and child(*traf, b"trun")
        if not (tfhd and trun):
            return 0
        flags = struct.unpack_from(">I", data, tfhd[0])[0] & 0xFFFFFF
        at, base, default_size = tfhd[0] + 8, moof, 0
        if flags & 0x1:
            base, at = struct.unpack_from(">Q", data, at)[0], at + 8
        at += (4 if flags & 0x2 else 0) + (4 if flags & 0x8 else 0)
        if flags & 0x10:
            default_size = struct.unpack_from(">I", data, at)[0]
        flags, count = struct.unpack_from(">II", data, trun[0])
        flags &= 0xFFFFFF
        at = trun[0] + 8
        offset = base
        if flags & 0x1:
            offset, at = base + struct.unpack_from(">i", data, at)[0], at + 4
        at += 4 if flags & 0x4 else 0
        whole = 0
        for _ in range(count):
            size = default_size
            at += 4 if flags & 0x100 else 0
            if flags & 0x200:
                size, at = struct.unpack_from(">I", data, at)[0], at + 4
            at += (4 if flags & 0x400 else 0) + (4 if flags & 0x800 else 0)
            offset += size
            if offset > len(data):
                break
            whole += 1
        return whole

    samples = 0
    for kind, at, start, end in boxes(0, len(data)):
        if kind == b"moov":
            for k, _, p, e in boxes(start, end):
                stbl = k == b"trak" and child(p, e, b"mdia")
                stbl = stbl and child(*stbl, b"minf")
                stbl = stbl and child(*stbl, b"stbl")
                stsz = stbl and child(*stbl, b"stsz")
                if stsz:
                    samples += struct.unpack_from(">I", data, stsz[0] + 8)[0]
        elif kind == b"moof":
            samples += fragment(at, start, end)
    return samples


def journal(path):
    """The recorder's journal: one record per line, split at blanks.  Read
    while the recorder runs, the last line may be half written (no newline
    yet): it is left for the next read."""
    records = []
    with open(path) as f:
        for line in f:
            if line.endswith("\n") and line.split():
                records.append(line.split())
    return records


class CardFixture(unittest.TestCase):
    """A card image made and mounted for one case, closed at its end."""

    def card(self, fs, mib=CARD_MIB, model=False):
        try:
            Card.check_machine(fs, model)
            card = Card(fs, mib, model)
        except Unmountable as e:
            self.skipTest(str(e))
        self.addCleanup(card.close)
        card.make()
        try:
            card.mount()
        except Unmountable as e:
            self.skipTest(str(e))
        return card

    def record(self, card, *args, timeout=600, journal_path=None):
        cmd = EMULATOR + [RECORD, "--root", card.dir] + TEST_ARGS + list(args)
        if journal_path:
            cmd += ["--journal", journal_path]
        r = run(cmd, timeout, check=False)
        self.assertEqual(r.returncode, 0, f"{' '.join(cmd)}\n{r.stdout[-4000:]}\n{r.stderr[-4000:]}")
        self.assertIn("list check:     ok", r.stdout)
        return r

    def setUp(self):
        self._t0 = time.monotonic()


class CardTest(CardFixture):
    # ---------------------------------------------------------------- turnover
    def turnover(self, fs, kind):
        # 8 Mbit/s of noise: about 1.1 MiB a clip with its sub-stream, so 150
        # clips write the 64 MiB card over more than twice.  Under an
        # emulator, whose x264 is a tenth as fast, 75 clips on half the card
        # turn it over as often.
        mib, clips = (CARD_MIB // 2, 75) if EMULATOR else (CARD_MIB, 150)
        card = self.card(fs, mib)
        jpath = os.path.join(card.tmp, "journal")
        fps, clip = 30, 1
        r = self.record(card, "--non-live", "--frames", str(clips * fps * clip), "--fps", str(fps),
                        "--clip", str(clip), "--size", "320x180", "--sub-size", "160x90",
                        "--bitrate", "8000", "--sub-bitrate", "1000", "--pattern", "snow",
                        "--kind", kind, "--event-every", "5", "--photo-every", "7",
                        "--event-quota", "15%", journal_path=jpath)
        records = journal(jpath)
        start = next(rec for rec in records if rec[0] == "start")
        total, min_free = int(start[1]), int(start[2])
        closed = {rec[1]: (int(rec[2]), rec[3]) for rec in records if rec[0] == "closed"}
        deleted = [rec[1] for rec in records if rec[0] == "deleted"]
        events = [rec[1] for rec in records if rec[0] == "event"]
        photos = [rec[1] for rec in records if rec[0] == "photo"]
        boundaries = [rec for rec in records if rec[0] == "boundary"]
        ext = "." + kind

        # The card turned over at least twice.
        written = sum(size for path, (size, _) in closed.items())
        self.assertGreaterEqual(written, 2 * total, f"{written} bytes written on a {total}-byte card")
        self.assertTrue(any("/Movie/" in p for p in deleted))

        # Free space at each clip boundary, after the rule ran.
        self.assertGreater(len(boundaries), clips * 2 // 3)
        for b in boundaries:
            self.assertGreaterEqual(int(b[1]), int(b[2]), f"boundary below the threshold: {b}")
            self.assertEqual(len(b), 3, f"the rule could not be met: {b}")
        # The test's own reading agrees with the recorder's last one.
        m = re.search(r"free space: +(\S+ \S+) now", r.stdout)
        self.assertIsNotNone(m)
        free = card.free_bytes()
        self.assertGreaterEqual(free, min_free - 4 * (1 << 20))

        on_card = card_files(card.dir)
        # What is on the card is exactly what was made and not deleted.
        expected = (set(closed) | set(events) | set(photos)) - set(deleted)
        self.assertEqual(set(on_card), expected)
        for path, d in on_card.items():
            self.assertRegex(os.path.basename(path), NAME_RE)
        # Event clips and photos are all there (those the quota did not take).
        self.assertGreaterEqual(len(events), 2 * (clips // 5) - 10)
        self.assertTrue(any(p in on_card for p in events))
        self.assertTrue(all(p in on_card for p in photos))
        self.assertGreaterEqual(len(photos), clips // 7 - 1)

        # Main and sub-stream files come in pairs, in movie and event types.
        for main_dir, sub_dir, suffix in (("Movie", "Movie_s", "_s"), ("EMR", "EMR_s", "_s")):
            mains = {os.path.basename(p)[:20] for p, d in on_card.items() if d == main_dir}
            subs = {os.path.basename(p)[:20] for p, d in on_card.items() if d == sub_dir}
            self.assertEqual(mains, subs, f"{main_dir} and {sub_dir} differ")
            self.assertTrue(mains)

        # No file changed after it was closed; event copies equal their clip.
        for path, (size, digest) in closed.items():
            if path in on_card:
                self.assertEqual(sha256(path), digest, f"{path} changed after it was closed")
        by_base = {(os.path.basename(p), d.replace("EMR", "Movie")): h for p, (s, h) in closed.items()
                   for d in [os.path.basename(os.path.dirname(p))]}
        for path in events:
            if path in on_card:
                d = os.path.basename(os.path.dirname(path)).replace("EMR", "Movie")
                self.assertEqual(sha256(path), by_base[(os.path.basename(path), d)], path)

        # Every file plays: a full decode, the frame count within 10 % of the
        # clip length.
        for path in sorted(on_card):
            if path.endswith(".JPG"):
                self.assertTrue(jpeg_ok(path), path)
                continue
            self.assertTrue(path.endswith(ext), path)
            n, ok, tail = frames(path)
            self.assertTrue(ok, f"{path} does not play\n{tail}")
            self.assertLessEqual(abs(n - fps * clip), 0.1 * fps * clip, f"{path}: {n} frames")

        card.unmount()
        code, out = card.fsck()
        self.assertEqual(code, 0, out)

    # MPEG-TS on FAT32 and MP4 on exFAT: fusefat lost clusters when the MP4
    # muxer finalised a clip in place (fsck.vfat then reclaimed them), a
    # defect of the driver; the fragmented close rewrites only the header at
    # its own size, and an MP4 run of this test on FAT32 left it clean.
    def test_fat32_turnover(self):
        self.turnover("fat32", "TS")

    def test_exfat_turnover(self):
        self.turnover("exfat", "MP4")

    # --------------------------------------------------------------- power cut
    def power_cut(self, fs, kind):
        card = self.card(fs)
        fps, clip = 15, 6
        args = ["--clip", str(clip), "--fps", str(fps), "--size", "320x180", "--sub-size", "160x90",
                "--kind", kind, "--bitrate", "1000"]
        # Under an emulator the recorder runs inside the emulator's process:
        # the SIGKILL below ends both, as a power cut would.
        proc = subprocess.Popen(EMULATOR + [RECORD, "--root", card.dir] + TEST_ARGS + args, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        try:
            movie = os.path.join(card.dir, "Movie")
            deadline = time.monotonic() + 60
            # Into the second clip: its file is there once the first closed.
            while len([p for p in glob.glob(movie + "/*") if "2020_" not in p]) < 2:
                self.assertIsNone(proc.poll(), proc.communicate()[1] if proc.poll() is not None else "")
                self.assertLess(time.monotonic(), deadline, "no second clip within 60 s")
                time.sleep(0.05)
            opened = time.time()
            time.sleep(3.5)
            os.kill(proc.pid, signal.SIGKILL)  # the power cut
            killed = time.time()
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.communicate()
        clips = sorted(p for p in glob.glob(movie + "/*") if "2020_" not in p)
        cut = clips[-1]
        self.assertGreater(os.path.getsize(cut), 0)
        # The clip closed before the cut is as long as asked: its length in
        # nanoseconds (6e9) passes 32 bits on its way to splitmuxsink.
        n, ok, tail = frames(clips[0])
        self.assertTrue(ok, f"{clips[0]} does not play\n{tail}")
        self.assertLessEqual(abs(n - fps * clip), 0.1 * fps * clip, f"{clips[0]}: {n} frames")
        cut_digest = sha256(cut)
        # A reservation that a power cut left empty, and its sub-stream (the
        # cut above may fall before or after the next clip's reservation).
        for d, suffix in (("Movie", ""), ("Movie_s", "_s")):
            open(os.path.join(card.dir, d, f"2020_01_01_000000_00{suffix}.{kind}"), "wb").close()

        # Restart on the same card.
        r = self.record(card, "--duration", "2", *args, timeout=120)
        self.assertIn("removed empty leftover", r.stdout)
        self.assertFalse(glob.glob(os.path.join(card.dir, "Movie*", "2020_01_01_000000_00*")))
        self.assertEqual(sha256(cut), cut_digest, "the cut clip was changed by the restart")
        self.assertRegex(r.stdout, r"card \S+: [1-9]\d* recordings")

        # The cut clip plays up to its last complete fragment.
        recorded = killed - opened  # seconds of the clip before the cut, at least
        n, ok, tail = frames(cut, decode=False)
        self.assertTrue(ok, f"{cut} does not play\n{tail}")
        # Footage still in the muxer (one GOP and one fragment, a second
        # each) is lost; the rest must play.
        self.assertGreaterEqual(n, int((recorded - 2.5) * fps), f"{cut}: {n} frames after {recorded:.1f} s")
        if kind == "MP4":
            self.assertEqual(n, mp4_complete_samples(cut), f"{cut}: frames of complete fragments")
        decoded, ok, tail = frames(cut)
        self.assertGreaterEqual(decoded, n - fps, f"{cut}: {decoded} of {n} frames decode\n{tail}")

        card.unmount()
        code, out = card.fsck()
        self.assertEqual(code, 0, out)

    def test_power_cut_mp4_exfat(self):
        self.power_cut("exfat", "MP4")

    def test_power_cut_ts_fat32(self):
        self.power_cut("fat32", "TS")

    # -------------------------------------------------------------- large card
    def test_large_card_exfat(self):
        """A 512 GiB exFAT card (a sparse image): its size, free space and
        the shares of it pass 32 bits, as the recorder reads and reports
        them (statvfs, the rule, the journal), on a 32-bit build too."""
        card = self.card("exfat", 512 << 10)
        jpath = os.path.join(card.tmp, "journal")
        fps, clip, clips = 15, 1, 4
        sv = os.statvfs(card.dir)
        total = sv.f_blocks * sv.f_frsize
        self.assertGreater(total, 1 << 32)
        r = self.record(card, "--non-live", "--frames", str(clips * fps * clip), "--fps", str(fps),
                        "--clip", str(clip), "--size", "320x180", "--sub-size", "160x90",
                        "--event-every", "2", journal_path=jpath)
        free_after = card.free_bytes()
        records = journal(jpath)
        start = next(rec for rec in records if rec[0] == "start")
        # The card's size as this machine reads it; the default event quota,
        # 30 % of it, as the recorder works it out (a double, rounded down).
        self.assertEqual(int(start[1]), total, start)
        self.assertEqual(int(start[3]), int(total * 0.30), start)
        self.assertLess(int(start[2]), total // 2)
        self.assertIn(f"free of {total / (1 << 30):.1f} GiB", r.stdout)
        # Every boundary's reading lies between the free space at the end and
        # the card's size.
        boundaries = [rec for rec in records if rec[0] == "boundary"]
        self.assertGreaterEqual(len(boundaries), clips - 1)
        for b in boundaries:
            self.assertTrue(free_after <= int(b[1]) <= total, b)
            self.assertEqual(len(b), 3, b)
        self.assertFalse([rec for rec in records if rec[0] == "deleted"])
        closed = [rec[1] for rec in records if rec[0] == "closed"]
        events = [rec[1] for rec in records if rec[0] == "event"]
        self.assertEqual(len(closed), 2 * clips)
        self.assertEqual(len(events), 2 * (clips // 2))
        self.assertEqual(set(card_files(card.dir)), set(closed) | set(events))
        for path in closed:
            n, ok, tail = frames(path)
            self.assertTrue(ok, f"{path} does not play\n{tail}")
            self.assertLessEqual(abs(n - fps * clip), 0.1 * fps * clip, f"{path}: {n} frames")
        card.unmount()
        code, out = card.fsck()
        self.assertEqual(code, 0, out)

    # ----------------------------------------------------------------- no card
    def test_no_card(self):
        """An empty mount point (the card not mounted yet) and a root below a
        directory that does not exist are no card: nothing is recorded or
        made there (it would fill the system disk, and a card mounted later
        would hide it).  With --card-gone exit the run ends with status 4;
        by default it waits, and records once the card is mounted.  SIGHUP
        (the terminal gone) stops it as SIGINT does."""
        try:
            Card.check_machine("exfat")
            card = Card("exfat")
        except Unmountable as e:
            self.skipTest(str(e))
        self.addCleanup(card.close)
        card.make()
        if os.stat(card.dir).st_dev != os.stat("/").st_dev:
            self.skipTest(f"{card.tmp} is not on the file system of / here: no empty mount point to try")
        args = ["--non-live", "--fps", "15", "--clip", "1", "--size", "320x180", "--sub-size", "160x90"]
        for root, why in ((card.dir, "it lies on the system disk"),
                          (os.path.join(card.dir, "nowhere", "card"), "does not exist")):
            r = run(EMULATOR + [RECORD, "--root", root, "--card-gone", "exit", "--frames", "30"] + TEST_ARGS + args, 120,
                    check=False)
            self.assertEqual(r.returncode, 4, r.stdout + r.stderr)
            self.assertIn(f"no card at {root}: ", r.stderr)
            self.assertIn(why, r.stderr)
            self.assertIn("nothing is recorded", r.stderr)
            self.assertEqual(r.stderr.count(why), 1, r.stderr)  # said once
            self.assertEqual(os.listdir(card.dir), [], "something was made on the system disk")
        # A camera that is not there: said by its name, nothing made.
        r = run(EMULATOR + [RECORD, "--root", card.dir, "--system-disk", "--config", "", "--device", "/dev/video-none"] + args, 120,
                check=False)
        self.assertEqual(r.returncode, EXIT_NO_CAMERA, r.stdout + r.stderr)
        self.assertIn("no camera at /dev/video-none (--device): No such file or directory", r.stderr)
        self.assertEqual(os.listdir(card.dir), [], "the card's tree was made for a camera that is not there")
        jpath = os.path.join(card.tmp, "journal")
        proc = subprocess.Popen(EMULATOR + [RECORD, "--root", card.dir, "--journal", jpath] + TEST_ARGS + args,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 60
            while not (os.path.exists(jpath) and any(rec[0] == "waiting" for rec in journal(jpath))):
                self.assertIsNone(proc.poll(), "rova-record ended instead of waiting")
                self.assertLess(time.monotonic(), deadline, "rova-record does not say it waits")
                time.sleep(0.1)
            time.sleep(2)
            self.assertEqual(os.listdir(card.dir), [], "something was made on the system disk while waiting")
            card.mount()
            deadline = time.monotonic() + 120
            while sum(1 for rec in journal(jpath) if rec[0] == "closed") < 6:
                self.assertIsNone(proc.poll(), "rova-record ended before recording on the card")
                self.assertLess(time.monotonic(), deadline, "nothing recorded on the card once it was mounted")
                time.sleep(0.2)
            os.kill(proc.pid, signal.SIGHUP)
            out, err = proc.communicate(timeout=120)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        self.assertEqual(proc.returncode, 0, out + err)
        self.assertIn("list check:     ok", out)
        closed = [rec[1] for rec in journal(jpath) if rec[0] == "closed"]
        self.assertTrue(all(p.startswith(card.dir + "/") and os.path.exists(p) for p in closed))

    # ----------------------------------------------------------- two recorders
    def second_recorder(self, fs, kind):
        """A second rova-record on a card that one records on: it refuses
        before it touches the card, naming the first, and the first records
        on as if it were alone.  (Without a lock the second removed the
        first's fresh reservations as empty leftovers, and the first lost
        its clip; both made the same names.)"""
        card = self.card(fs)
        args = ["--clip", "2", "--fps", "15", "--size", "320x180", "--sub-size", "160x90", "--bitrate", "1000",
                "--kind", kind]
        jfirst, jsecond = (os.path.join(card.tmp, name) for name in ("journal_first", "journal_second"))
        records = lambda path: journal(path) if os.path.exists(path) else []
        closed = lambda: [rec for rec in records(jfirst) if rec[0] == "closed"]
        first = subprocess.Popen(EMULATOR + [RECORD, "--root", card.dir, "--journal", jfirst] + TEST_ARGS + args,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            def wait_for(what, done):
                deadline = time.monotonic() + 60
                while not done():
                    if first.poll() is not None:
                        self.fail(f"the first rova-record ended ({first.returncode}) before {what}\n"
                                  f"{first.communicate()[1][-3000:]}")
                    self.assertLess(time.monotonic(), deadline, f"no {what} within 60 s")
                    time.sleep(0.02)
            # Its first reservation is on the card: the moment the second
            # took for an empty leftover.
            wait_for("its first reservation", lambda: any(rec[0] == "reserving" for rec in records(jfirst)))
            # (--duration: without the lock it would record on beside the first.)
            second = run(EMULATOR + [RECORD, "--root", card.dir, "--journal", jsecond, "--duration", "4"] + TEST_ARGS +
                         args, 120, check=False)
            # The first goes on: two more clips of two streams close.
            after = len(closed())
            wait_for("two more clips", lambda: len(closed()) >= after + 4)
            first.send_signal(signal.SIGINT)
            out, err = first.communicate(timeout=60)
        finally:
            if first.poll() is None:
                first.kill()
                first.communicate()
        self.assertEqual(second.returncode, EXIT_IN_USE, f"{second.stdout[-3000:]}\n{second.stderr[-3000:]}")
        self.assertIn(f"another rova-record (pid {first.pid}) is recording on this card", second.stderr)
        self.assertNotRegex(second.stdout, r"\d+ recordings", "the second listed the card")
        self.assertFalse([rec for rec in records(jsecond) if rec[0] not in ("card",)], second.stderr)

        self.assertEqual(first.returncode, 0, f"{out[-3000:]}\n{err[-3000:]}")
        self.assertIn("list check:     ok", out)
        recs = journal(jfirst)
        self.assertFalse([rec for rec in recs if rec[0] in ("leftover", "deleting", "spill")], out)
        files = {rec[1]: int(rec[2]) for rec in recs if rec[0] == "closed"}
        self.assertFalse([path for path, size in files.items() if size == 0], "empty clips closed")
        self.assertEqual(set(card_files(card.dir)), set(files))
        for path in sorted(files):
            n, ok, tail = frames(path, decode=False)
            self.assertTrue(ok and n > 0, f"{path} does not play\n{tail}")
        # The first gone, its lock file (naming it) is no obstacle; the
        # next holder rewrites it (fusefat's truncate broke the card).
        with open(os.path.join(card.dir, "rova.lock")) as f:
            self.assertEqual(f.read().split(), [str(first.pid), "rova-record"])
        self.record(card, "--duration", "2", *args, timeout=120)
        card.unmount()
        code, fsck_out = card.fsck()
        self.assertEqual(code, 0, fsck_out)

    # -------------------------------------------------------- past the list's limit
    def test_list_limit_exfat(self):
        """A card of 10,300 recordings, past the 10,240 the library lists
        (its scan fails beyond): the start deletes the oldest loop clips
        with their sub-streams, 16 entries under the limit, each journalled
        ahead; event clips and photos stay; then it records.  exFAT: its
        driver makes the 10,300 files in seconds, where fusefat looks up
        every new name by a scan of its directory (500 files took minutes)."""
        card = self.card("exfat", 128)
        jpath = os.path.join(card.tmp, "journal")
        for d in ("Movie", "Movie_s", "EMR", "Photo"):
            os.mkdir(os.path.join(card.dir, d))
        bases = [minute_base(i) for i in range(5100)]
        for base in bases:
            write_file(os.path.join(card.dir, "Movie", base + ".MP4"), OLD_FILE)
            write_file(os.path.join(card.dir, "Movie_s", base + "_s.MP4"), OLD_FILE)
        # Older than every clip: never the start's to delete.
        kept = [os.path.join(card.dir, "EMR", minute_base(i - 100) + ".MP4") for i in range(50)]
        kept += [os.path.join(card.dir, "Photo", minute_base(i - 50) + ".JPG") for i in range(50)]
        for path in kept:
            write_file(path, OLD_FILE)
        fps, clip, clips = 15, 1, 4
        r = self.record(card, "--non-live", "--frames", str(clips * fps * clip), "--fps", str(fps),
                        "--clip", str(clip), "--size", "320x180", "--sub-size", "160x90",
                        journal_path=jpath, timeout=300)
        self.assertIn("the card holds 10300 recordings, more than the 10240 the list can hold: deleting the "
                      "oldest 38 loop clips (76 files) to make room", r.stdout)
        self.assertRegex(r.stdout, r"card \S+: 10224 recordings")
        records = journal(jpath)
        trimmed = [rec[1] for rec in records if rec[0] == "deleting" and rec[2:] == ["list", "limit"]]
        expected = [os.path.join(card.dir, d, b + s + ".MP4") for b in bases[:38]
                    for d, s in (("Movie_s", "_s"), ("Movie", ""))]
        self.assertEqual(sorted(trimmed), sorted(expected))
        self.assertEqual(sorted(rec[1] for rec in records if rec[0] == "deleted" and rec[1] in set(trimmed)),
                         sorted(expected))
        on_card = card_files(card.dir)
        self.assertFalse(set(expected) & set(on_card))
        self.assertTrue(all(p in on_card for p in kept))
        closed = [rec[1] for rec in records if rec[0] == "closed"]
        self.assertEqual(len(closed), 2 * clips)
        self.assertTrue(all(p in on_card for p in closed))
        self.assertLessEqual(sum(1 for p in on_card if NAME_RE.match(os.path.basename(p))), 10240)
        card.unmount()
        code, out = card.fsck()
        self.assertEqual(code, 0, out)

    # ------------------------------------------------- an entry that is no file
    def test_not_a_file_fat32(self):
        """A directory named like the card's oldest clip (the library lists
        names, whatever they are): the run says so once, records and turns
        the card over around it, and leaves it with what it holds."""
        card = self.card("fat32")
        jpath = os.path.join(card.tmp, "journal")
        odd = os.path.join(card.dir, "Movie", "2020_01_01_000000_00.TS")
        os.makedirs(odd)
        write_file(os.path.join(odd, "inside.txt"), b"kept")
        fps, clip, clips = 30, 1, 70
        r = self.record(card, "--non-live", "--frames", str(clips * fps * clip), "--fps", str(fps),
                        "--clip", str(clip), "--size", "320x180", "--sub-size", "160x90",
                        "--bitrate", "8000", "--sub-bitrate", "1000", "--pattern", "snow", "--kind", "TS",
                        journal_path=jpath)
        said = [line for line in r.stdout.splitlines() if odd in line]
        self.assertEqual(said, [f"warning: {odd} is a directory, not a recording: left alone (not listed, "
                                "not counted, never deleted)"])
        records = journal(jpath)
        deleted = [rec[1] for rec in records if rec[0] == "deleting"]
        self.assertTrue(any("/Movie/" in p for p in deleted), "the card was not turned over")
        self.assertNotIn(odd, deleted)
        self.assertTrue(os.path.isdir(odd))
        with open(os.path.join(odd, "inside.txt"), "rb") as f:
            self.assertEqual(f.read(), b"kept")
        self.assertRegex(r.stdout, r"card \S+: 0 recordings")
        card.unmount()
        code, out = card.fsck()
        self.assertEqual(code, 0, out)

    def test_second_recorder_fat32(self):
        self.second_recorder("fat32", "TS")

    def test_second_recorder_exfat(self):
        self.second_recorder("exfat", "MP4")

    # ----------------------------------------------------------------- cameras
    def test_mjpeg_source(self):
        """A webcam's MJPEG: the test picture coded as JPEG goes through the
        branch a webcam's takes (its caps filter, jpegdec), every frame
        decoded by jpegdec, and the clips play whole.  A directory of the
        system disk: the card is not what this tests."""
        root = tempfile.mkdtemp(prefix="rova_mjpeg_")
        self.addCleanup(shutil.rmtree, root, True)
        env = dict(os.environ, GST_DEBUG="jpegdec:6", GST_DEBUG_NO_COLOR="1")  # a line per frame
        r = run(EMULATOR + [RECORD, "--root", root, "--system-disk", "--config", "", "--control-socket", "", "--source", "test-jpeg", "--rear", "--non-live",
                            "--frames", "30", "--fps", "15", "--clip", "1", "--size", "320x180",
                            "--sub-size", "160x90"], 300, check=False, env=env)
        self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])
        self.assertIn("list check:     ok", r.stdout)
        for prefix in ("source: ", "rear source: "):
            self.assertIn(f"\n{prefix}test picture (videotestsrc smpte) 320x180@15 as image/jpeg 320x180@15 "
                          "\u2192 jpegdec\n", "\n" + r.stdout)
        self.assertRegex(r.stdout, r"(?m)^encoder: (x264enc|v4l2h264enc)")
        for decoder in ("jpegdec0", "jpegdec1"):  # front and rear
            self.assertEqual(len(re.findall(rf"<{decoder}> decompressing finished: ok", r.stderr)), 30, decoder)
        clips = sorted(os.path.join(root, d, f) for d in MOVIE_DIRS for f in os.listdir(os.path.join(root, d)))
        self.assertEqual(len(clips), 8, clips)  # two clips of four streams
        # The front camera's frames decide where every stream splits; a rear
        # test picture that is not live may run ahead of them (nothing paces
        # one against the other), so its clips split a few frames late and
        # only their sum is exact.
        per_stream = {}
        for path in clips:
            n, ok, tail = frames(path)
            self.assertTrue(ok, f"{path}: {tail}")
            stream = os.path.basename(os.path.dirname(path))
            if "_b" in stream:
                per_stream[stream] = per_stream.get(stream, 0) + n
            else:
                self.assertEqual(n, 15, path)
        self.assertEqual(per_stream, {"Movie_b": 30, "Movie_b_s": 30})

    def test_camera_choice(self):
        """The start's refusals, each before anything is made on the card: no
        camera (never a test picture in its place), a source or an encoder
        that is not installed, a device with a test picture."""
        root = tempfile.mkdtemp(prefix="rova_camera_")
        self.addCleanup(shutil.rmtree, root, True)

        def installed(element):
            return run(["gst-inspect-1.0", "--exists", element], 60, check=False).returncode == 0

        cases = [(["--source", "test", "--device", "/dev/video0"], 2,
                  "--device names a V4L2 camera: it does not go with --source test")]
        if not glob.glob("/dev/video*") and not installed("libcamerasrc"):
            cases.append(([], EXIT_NO_CAMERA, "no camera found; --source test records a test picture"))
            cases.append((["--source", "v4l2"], EXIT_NO_CAMERA, "no V4L2 camera found (--source v4l2)"))
        else:
            print("camera_choice: a camera may be here: the cases of no camera are not run", file=sys.stderr)
        if not installed("libcamerasrc"):
            cases.append((["--source", "libcamera"], EXIT_NO_CAMERA,
                          "--source libcamera: libcamerasrc is not installed"))
        if not installed("v4l2h264enc"):
            cases.append((["--source", "test", "--encoder", "v4l2"], 2,
                          "--encoder v4l2: v4l2h264enc not installed"))
        for args, status, message in cases:
            r = run(EMULATOR + [RECORD, "--root", root, "--system-disk", "--config", "", "--duration", "1"] + args, 120,
                    check=False)
            self.assertEqual(r.returncode, status, f"{args}: {r.stdout}{r.stderr}")
            self.assertIn(message, r.stderr, args)
            self.assertEqual(os.listdir(root), [], f"{args}: something was made on the card")

    # -------------------------------------------------------------- live smoke
    def test_live_smoke(self):
        card = self.card("exfat")
        jpath = os.path.join(card.tmp, "journal")
        clip, fps = 10, 30
        proc = subprocess.Popen(EMULATOR + [RECORD, "--root", card.dir] + TEST_ARGS +
                                ["--clip", str(clip), "--fps", str(fps), "--size", "640x360", "--rear",
                                 "--pre-event", "0", "--post-event", "0", "--journal", jpath],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            for at, sig in ((15, signal.SIGUSR1), (25, signal.SIGUSR2), (60, signal.SIGINT)):
                time.sleep(max(0, at - (time.monotonic() - self._t0)))
                if proc.poll() is not None:
                    out, err = proc.communicate()
                    self.fail(f"rova-record ended early ({proc.returncode})\n{out[-3000:]}\n{err[-3000:]}")
                os.kill(proc.pid, sig)
            out, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        self.assertEqual(proc.returncode, 0, out + err)
        self.assertIn("list check:     ok", out)
        records = journal(jpath)
        closed = [rec[1] for rec in records if rec[0] == "closed"]
        events = [rec[1] for rec in records if rec[0] == "event"]
        photos = [rec[1] for rec in records if rec[0] == "photo"]
        deleted = [rec[1] for rec in records if rec[0] == "deleted"]
        # The clip in progress at the event (no seconds before or after
        # asked for: four streams of the window's clips would not fit the
        # event quota of this card), its sub-stream, rear, rear sub.
        self.assertEqual(len(events), 4, out)
        for e in events:
            self.assertIn(e.replace("/EMR", "/Movie"), closed, f"{e}: no such clip closed")
        self.assertEqual(len(photos), 2, out)  # front and rear
        # About six clips of four streams each.
        self.assertGreaterEqual(len(closed), 4 * 5)
        on_card = card_files(card.dir)
        # Four 10-s streams fill the 64 MiB card: loop recording is at work.
        self.assertEqual(set(on_card), (set(closed) | set(events) | set(photos)) - set(deleted))
        self.assertTrue(all(p in on_card for p in events + photos))
        newest = max(os.path.basename(p)[:20] for p in closed)
        for path in sorted(on_card):
            if path.endswith(".JPG"):
                self.assertTrue(jpeg_ok(path), path)
                continue
            n, ok, tail = frames(path)
            self.assertTrue(ok, f"{path}\n{tail}")
            if os.path.basename(path)[:20] == newest:
                self.assertGreater(n, 0, path)  # the clip that the stop ended
            elif not EMULATOR:
                self.assertLessEqual(abs(n - fps * clip), 0.1 * fps * clip, f"{path}: {n} frames")
            else:
                # An emulated encoder can be slower than the camera (four
                # of them under qemu-arm on a loaded machine of two cores):
                # a live source then loses frames before it, as a real
                # camera would, and the count says more of the machine than
                # of the recorder.  Every clip still spans its length.
                span = frame_span(path)
                self.assertLessEqual(abs(span - clip), 0.1 * clip, f"{path}: {span:.2f} s, {n} frames")
                self.assertGreater(n, fps * clip / 2, f"{path}: {n} frames")
        card.unmount()
        code, fsck_out = card.fsck()
        self.assertEqual(code, 0, fsck_out)


def main(module):
    """One case per run; a skipped case exits with CTest's skip code."""
    suite = unittest.defaultTestLoader.loadTestsFromNames(sys.argv[1:], module=module)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if result.wasSuccessful() and result.skipped and result.testsRun == len(result.skipped):
        for _, reason in result.skipped:
            print(f"SKIPPED: {reason}")
        sys.exit(SKIP)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main(sys.modules[__name__])
