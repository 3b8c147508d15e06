#!/usr/bin/env python3
"""How fast rova-record starts recording on a card that already holds many
recordings, against the library's own Init + Scan of the same card.

Cards of 0, 2,000 and 10,000 recordings, each a file that the library
lists (10,240 at most): half of them main clips in Movie, the other half
their sub-stream counterparts in Movie_s, one clip a minute.  As a FAT32 image
through fusefat, an exFAT image through exfat-fuse on a loop device, and an
ext4 image on a loop device (where ext4 cannot be mounted from a loop
device, a plain directory on the machine's own disk, said in the output).
The files are tiny but whole: an ftyp and a moov box, so that the recorder
judges none of them empty or unplayable (card.h, CutClipPlays).  Every
card is built once in a plain directory and copied into its image (written
into the FAT32 image directly, mkfs.ext4 -d for ext4, cp through the driver for exFAT, the
slowest); the images are kept in the work directory between runs.

Every measurement gets the card freshly copied from its image and freshly
mounted, as a camera finds its card at power-on, and unmounted after it:
  scan      rova_startup_scan ROOT: ZU_ROVA_Init + ZU_ROVA_Scan of the 14
            types, timed inside the process (bench/startup_scan.cpp).
  LABEL     rova-record (one or more builds, --recorder LABEL=PATH) with
            --journal FILE: from its spawn to the first "reserving" line of
            the journal (the first clip's name, just before its file is
            made), read by polling the journal every millisecond.  Then it
            is stopped with SIGINT and must exit 0 with its list check ok.
In each round every (file system, size) gets one measurement of each side,
the order of the sides rotating from round to round.  The table gives the
median [min..max] over the rounds, in ms.  --sweep-check then runs each
rova-record once more per file system on the largest card, recording until
the start's look at every other file is done (sweep_check below).

usage: startup.py --scan PATH --recorder LABEL=PATH [--recorder LABEL=PATH ...]
           --work DIR [--rounds N] [--sizes 0,2000,10000] [--fs fat32,exfat,ext4]
           [--sweep-check [--sweep-limit S]]
Needs root, /dev/fuse, fusefat, exfat-fuse, mkfs.vfat, fsck.vfat, mkfs.exfat,
mkfs.ext4 (scripts/deps).  Raw results: DIR/startup_rounds.jsonl.
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import time

IMAGE_MIB = 4096          # sparse: only the files and the metadata take room
LAYOUT = "v2"             # bump when the tree below changes: the images are made again
TYPE_DIRS = ["EMR", "EMR_s", "Movie", "Movie_s", "Park", "Park_s", "EMR_b", "EMR_b_s",
             "Movie_b", "Movie_b_s", "Park_b", "Park_b_s", "Photo", "Photo_b"]
START = 1577836800        # 2020-01-01 00:00:00 UTC; one recording a minute
RECORDER_ARGS = ["--size", "640x360", "--clip", "2", "--frames", "300"]


def box(kind, payload=b""):
    return struct.pack(">I", 8 + len(payload)) + kind + payload


# The smallest file a player and the recorder take for a finished MP4: an
# ftyp box, then a moov box with a movie header.
CLIP = (box(b"ftyp", b"isom" + struct.pack(">I", 0x200) + b"isomiso2avc1mp41") +
        box(b"moov", box(b"mvhd", bytes(4) + bytes(8) + struct.pack(">II", 1000, 0) + bytes(80))))


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def spread(values, fmt="%.1f"):
    return "%s [%s..%s]" % (fmt % statistics.median(values), fmt % min(values), fmt % max(values))


def run(cmd, timeout=600, check=True, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)
    if check and r.returncode != 0:
        sys.exit("%s: exit %d\n%s%s" % (" ".join(cmd), r.returncode, r.stdout, r.stderr))
    return r


def make_tree(path, recordings):
    """The card's files in a plain directory: every type directory, and
    `recordings` files: clips with their sub-streams."""
    marker = path + ".layout"
    want = "%s %d" % (LAYOUT, recordings)
    if os.path.exists(marker) and open(marker).read() == want:
        return
    shutil.rmtree(path, ignore_errors=True)
    for d in TYPE_DIRS:
        os.makedirs(os.path.join(path, d))
    for i in range(recordings // 2):
        t = time.gmtime(START + 60 * i)
        base = "%04d_%02d_%02d_%02d%02d%02d_00" % (t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec)
        for d, suffix in (("Movie", ""), ("Movie_s", "_s")):
            with open(os.path.join(path, d, base + suffix + ".MP4"), "wb") as f:
                f.write(CLIP)
    with open(marker, "w") as f:
        f.write(want)


def fat32_fill(image, tree):
    """Writes the tree into a FAT32 image that mkfs.vfat has just made: every
    directory and file with its long name (and a short name of our own,
    unique in its directory), one cluster chain each, both FATs and the
    free count.  mcopy makes the short names of 10,000 names with a common
    head by trying numeric tails one by one, and takes hours; fusefat looks
    up every name it creates by a scan of its directory."""
    fd = os.open(image, os.O_RDWR)
    try:
        boot = os.pread(fd, 512, 0)
        sector, per_cluster = struct.unpack_from("<HB", boot, 11)
        reserved, fats = struct.unpack_from("<HB", boot, 14)
        total = struct.unpack_from("<I", boot, 32)[0]
        fat_sectors, = struct.unpack_from("<I", boot, 36)
        root, = struct.unpack_from("<I", boot, 44)
        fsinfo, = struct.unpack_from("<H", boot, 48)
        csize = sector * per_cluster
        data = (reserved + fats * fat_sectors) * sector
        clusters = (total - reserved - fats * fat_sectors) // per_cluster
        fat = bytearray(os.pread(fd, fat_sectors * sector, reserved * sector))
        at = lambda c: data + (c - 2) * csize
        state = {"next": 2}

        def allocate(count):
            c = state["next"]
            while struct.unpack_from("<I", fat, 4 * c)[0] & 0x0FFFFFFF:
                c += 1
            first = c
            for k in range(count):
                struct.pack_into("<I", fat, 4 * (first + k), first + k + 1 if k + 1 < count else 0x0FFFFFFF)
            state["next"] = first + count
            return first

        def short(index, ext):
            return ("N%07d" % index).encode() + (ext.upper().encode() + b"   ")[:3]

        def entries(name, sfn, attr, cluster, size):
            checksum = 0
            for b in sfn:
                checksum = (((checksum & 1) << 7) + (checksum >> 1) + b) & 0xFF
            chars = list(name.encode("utf-16-le"))
            units = [chars[i] | chars[i + 1] << 8 for i in range(0, len(chars), 2)]
            units += [0] if len(units) % 13 else []
            units += [0xFFFF] * (-len(units) % 13)
            parts = [units[i:i + 13] for i in range(0, len(units), 13)]
            out = b""
            for seq in range(len(parts), 0, -1):
                u = parts[seq - 1]
                out += (struct.pack("<B5HBBB6HH2H", seq | (0x40 if seq == len(parts) else 0), *u[:5], 0x0F, 0,
                                    checksum, *u[5:11], 0, *u[11:13]))
            stamp_date = (40 << 9) | (1 << 5) | 1  # 2020-01-01
            return out + struct.pack("<11sBBBHHHHHHHI", sfn, attr, 0, 0, 0, stamp_date, stamp_date,
                                     cluster >> 16, 0, stamp_date, cluster & 0xFFFF, size)

        def dot(name, cluster):
            return struct.pack("<11sBBBHHHHHHHI", name, 0x10, 0, 0, 0, 0, 0, cluster >> 16, 0, 0, cluster & 0xFFFF, 0)

        def write_dir(cluster, blob):
            os.pwrite(fd, blob, at(cluster))

        root_entries = b""
        for d_index, d in enumerate(sorted(os.listdir(tree))):
            path = os.path.join(tree, d)
            files = sorted(os.listdir(path))
            blobs = []
            for f_index, f in enumerate(files):
                with open(os.path.join(path, f), "rb") as src:
                    content = src.read()
                first = allocate(max(1, -(-len(content) // csize))) if content else 0
                if content:
                    os.pwrite(fd, content, at(first))
                blobs.append(entries(f, short(f_index, f.rsplit(".", 1)[-1]), 0x20, first, len(content)))
            body = b"".join(blobs)
            need = max(1, -(-(64 + len(body) + 32) // csize))
            dcluster = allocate(need)
            blob = dot(b".          ", dcluster) + dot(b"..         ", 0) + body
            write_dir(dcluster, blob + bytes(need * csize - len(blob)))
            root_entries += entries(d, short(d_index, ""), 0x10, dcluster, 0)
        old = bytearray(os.pread(fd, csize, at(root)))
        used = next(i for i in range(0, csize, 32) if old[i] == 0)
        if used + len(root_entries) >= csize:
            sys.exit("fat32_fill: the root directory needs more than one cluster")
        old[used:used + len(root_entries)] = root_entries
        write_dir(root, bytes(old))
        for k in range(fats):
            os.pwrite(fd, bytes(fat), (reserved + k * fat_sectors) * sector)
        free = sum(1 for c in range(2, clusters + 2) if not struct.unpack_from("<I", fat, 4 * c)[0] & 0x0FFFFFFF)
        info = bytearray(os.pread(fd, 512, fsinfo * sector))
        struct.pack_into("<II", info, 488, free, state["next"])
        os.pwrite(fd, bytes(info), fsinfo * sector)
    finally:
        os.close(fd)



class Card:
    """One file system's card: its pristine image, and the copy mounted for
    one measurement at `mnt` (the card's root)."""

    def __init__(self, fs, work):
        self.fs = fs
        self.work = work
        self.mnt = os.path.join(work, "mnt_" + fs)
        self.image = os.path.join(work, "card_" + fs + ".img")
        self.daemon = None
        self.loop = None
        self.plain = None  # ext4: a directory on the disk when no loop mount works
        os.makedirs(self.mnt, exist_ok=True)

    def pristine(self, recordings):
        return os.path.join(self.work, "images", "%s_%d.img" % (self.fs, recordings))

    def build(self, tree, recordings):
        """The pristine image of a card with `recordings`, made once."""
        image = self.pristine(recordings)
        marker = image + ".layout"
        want = "%s %d" % (LAYOUT, recordings)
        if self.fs == "ext4" and self.plain_ext4():
            image = os.path.join(self.work, "images", "ext4_%d.dir" % recordings)
            if not (os.path.exists(marker) and open(marker).read() == want):
                shutil.rmtree(image, ignore_errors=True)
                shutil.copytree(tree, image)
                open(marker, "w").write(want)
            return
        if os.path.exists(marker) and open(marker).read() == want and os.path.exists(image):
            return
        os.makedirs(os.path.dirname(image), exist_ok=True)
        if os.path.exists(image):
            os.unlink(image)
        with open(image, "wb") as f:
            f.truncate(IMAGE_MIB << 20)
        t0 = time.monotonic()
        if self.fs == "fat32":
            run(["mkfs.vfat", "-F", "32", "-S", "512", "-s", "8", image])
            fat32_fill(image, tree)
            r = run(["fsck.vfat", "-n", image], check=False)
            if r.returncode != 0:
                sys.exit("fsck.vfat -n %s after filling it:\n%s" % (image, r.stdout[-2000:]))
        elif self.fs == "ext4":
            run(["mkfs.ext4", "-q", "-F", "-d", tree, image], timeout=3600)
        else:
            run(["mkfs.exfat", image])
            self.mount(image)
            try:
                for d in sorted(os.listdir(tree)):
                    run(["cp", "-r", os.path.join(tree, d), self.mnt], timeout=7200)
            finally:
                self.unmount()
        print("built %s: %d recordings in %.0f s" % (image, recordings, time.monotonic() - t0), flush=True)
        open(marker, "w").write(want)

    def plain_ext4(self):
        """Whether ext4 images cannot be loop-mounted here (decided once)."""
        if self.plain is None:
            probe = os.path.join(self.work, "ext4_probe.img")
            with open(probe, "wb") as f:
                f.truncate(16 << 20)
            run(["mkfs.ext4", "-q", "-F", probe])
            r = run(["mount", "-o", "loop", probe, self.mnt], timeout=30, check=False)
            if r.returncode == 0:
                run(["umount", self.mnt], timeout=30)
            os.unlink(probe)
            self.plain = r.returncode != 0
        return self.plain

    def fresh(self, recordings):
        """The card as the image holds it, mounted at self.mnt."""
        if self.fs == "ext4" and self.plain_ext4():
            shutil.rmtree(self.mnt)
            shutil.copytree(os.path.join(self.work, "images", "ext4_%d.dir" % recordings), self.mnt)
            return
        run(["cp", "--sparse=always", self.pristine(recordings), self.image])
        self.mount()

    def mount(self, image=None):
        image = image or self.image
        if self.fs == "fat32":
            # As the card tests run it: in the foreground, single-threaded.
            # Its chatter (a line or more per operation) is dropped.
            self.daemon = subprocess.Popen(["fusefat", "-f", "-s", "-o", "rw+", image, self.mnt],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        elif self.fs == "exfat":
            self.loop = run(["losetup", "-f", "--show", image], timeout=30).stdout.strip()
            run(["mount.exfat-fuse", self.loop, self.mnt], timeout=60)
        else:
            run(["mount", "-o", "loop", image, self.mnt], timeout=60)
        deadline = time.monotonic() + 30
        while not os.path.ismount(self.mnt):
            if self.daemon is not None and self.daemon.poll() is not None:
                sys.exit("fusefat could not mount %s" % image)
            if time.monotonic() > deadline:
                sys.exit("%s not mounted after 30 s" % self.mnt)
            time.sleep(0.01)

    def unmount(self):
        if self.fs == "ext4" and self.plain:
            return
        if os.path.ismount(self.mnt):
            cmd = ["fusermount", "-u", self.mnt] if self.fs == "fat32" else ["umount", self.mnt]
            run(cmd, timeout=120, check=False)
        if self.daemon is not None:
            try:
                self.daemon.wait(timeout=120)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
                self.daemon.wait()
            self.daemon = None
        if self.loop is not None:
            run(["losetup", "-d", self.loop], timeout=30, check=False)
            self.loop = None


def measure_scan(a, card, recordings):
    r = run([a.scan, card.mnt], timeout=600)
    fields = dict(f.split("=") for f in r.stdout.split())
    if int(fields["count"]) != recordings:
        sys.exit("rova_startup_scan listed %s entries, not %d" % (fields["count"], recordings))
    return {"init_ms": int(fields["init_ns"]) / 1e6, "scan_ms": int(fields["scan_ns"]) / 1e6,
            "ms": (int(fields["init_ns"]) + int(fields["scan_ns"])) / 1e6}


def test_source_args(recorder):
    """A test picture, asked for by name: builds since --source refuse to
    start without a camera otherwise (older ones took one unasked)."""
    help_text = subprocess.run([recorder, "--help"], capture_output=True, text=True).stdout
    return ["--source", "test"] if "--source" in help_text else []


def measure_recorder(a, path, card):
    journal = os.path.join(a.work, "journal.txt")
    log = os.path.join(a.work, "recorder.log")
    if os.path.exists(journal):
        os.unlink(journal)
    open(journal, "w").close()
    argv = [path, "--root", card.mnt, "--journal", journal] + test_source_args(path) + RECORDER_ARGS
    fd = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    seen = None
    with open(journal, "rb") as j:
        t0 = time.monotonic()
        pid = os.posix_spawn(path, argv, os.environ,
                             file_actions=[(os.POSIX_SPAWN_DUP2, fd, 1), (os.POSIX_SPAWN_DUP2, fd, 2)])
        os.close(fd)
        text = b""
        deadline = t0 + 900
        try:
            while seen is None and time.monotonic() < deadline:
                more = j.read()
                if more:
                    text += more
                    if text.startswith(b"reserving ") or b"\nreserving " in text:
                        seen = time.monotonic() - t0
                        break
                done, _ = os.waitpid(pid, os.WNOHANG)
                if done:
                    break
                time.sleep(0.001)
        except BaseException:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            raise
    if seen is None:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        sys.exit("%s made no reservation:\n%s" % (path, open(log, errors="replace").read()[-3000:]))
    os.kill(pid, signal.SIGINT)
    _, status = os.waitpid(pid, 0)
    out = open(log, errors="replace").read()
    if os.waitstatus_to_exitcode(status) != 0 or "list check:     ok" not in out:
        sys.exit("%s failed (%d):\n%s" % (path, os.waitstatus_to_exitcode(status), out[-3000:]))
    return {"ms": seen * 1000}


def sweep_check(a, label, path, card, recordings):
    """One more run, not one of the rounds: rova-record recording (live, 2-s
    clips) until its start's look at every other file is done (the
    "scanned" line of the journal), with the moment of each line as read.
    Gives that moment, and the clips begun meanwhile with the longest wait
    between two of them (clip boundaries are 2 s apart in the stream), and
    the same over the next ten clips, with the sweep done."""
    journal = os.path.join(a.work, "journal_sweep.txt")
    log = os.path.join(a.work, "recorder_sweep.log")
    open(journal, "w").close()
    argv = [path, "--root", card.mnt, "--journal", journal] + test_source_args(path) + \
        ["--size", "640x360", "--clip", "2", "--frames", "27000"]
    fd = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    lines = []
    with open(journal, "rb") as j:
        t0 = time.monotonic()
        pid = os.posix_spawn(path, argv, os.environ,
                             file_actions=[(os.POSIX_SPAWN_DUP2, fd, 1), (os.POSIX_SPAWN_DUP2, fd, 2)])
        os.close(fd)
        pending = b""
        reaped = 0
        try:
            seen = lambda kind: any(l.startswith(kind) for _, l in lines)
            # Then ten clips more, to compare the waits with none.
            after = lambda: sum(1 for t, l in lines if l.startswith("reserving ") and "/Movie/" in l
                                and t > next(u for u, m in lines if m.startswith("scanned ")))
            while time.monotonic() < t0 + a.sweep_limit and not (seen("scanned ") and seen("reserving ")
                                                                  and after() >= 10):
                pending += j.read()
                now = time.monotonic() - t0
                *done, pending = pending.split(b"\n")
                lines += [(now, l.decode(errors="replace")) for l in done]
                reaped, status = os.waitpid(pid, os.WNOHANG)
                if reaped:
                    break
                time.sleep(0.005)
        finally:
            if not reaped:
                os.kill(pid, signal.SIGINT)
                _, status = os.waitpid(pid, 0)
    out = open(log, errors="replace").read()
    scanned = next((t for t, l in lines if l.startswith("scanned ")), None)
    if os.waitstatus_to_exitcode(status) != 0 or "list check:     ok" not in out:
        sys.exit("%s (sweep check) failed:\n%s" % (path, out[-3000:]))
    starts = [t for t, l in lines if l.startswith("reserving ") and "/Movie/" in l]
    end = scanned if scanned is not None else lines[-1][0]
    during = [t for t in starts if t <= end]
    later = [t for t in starts if t > end]
    gaps = lambda ts: [b - a for a, b in zip(ts, ts[1:])]
    return {"fs": card.fs, "recordings": recordings, "side": label, "scanned_s": scanned, "watched_s": end,
            "first_clip_s": starts[0] if starts else None, "clips_begun": len(during),
            "gap_median_s": statistics.median(gaps(during)) if len(during) > 1 else None,
            "gap_longest_s": max(gaps(during)) if len(during) > 1 else None,
            "after_gap_median_s": statistics.median(gaps(later)) if len(later) > 1 else None,
            "after_gap_longest_s": max(gaps(later)) if len(later) > 1 else None,
            "listed": None if scanned is None else
            int(next(l for _, l in lines if l.startswith("scanned ")).split()[1])}


def main():
    ap = argparse.ArgumentParser(usage=__doc__)
    ap.add_argument("--scan", required=True)
    ap.add_argument("--recorder", action="append", required=True, metavar="LABEL=PATH")
    ap.add_argument("--work", required=True)
    ap.add_argument("--rounds", type=int, default=7, help="0: only the sweep check")
    ap.add_argument("--sizes", default="0,2000,10000")
    ap.add_argument("--fs", default="fat32,exfat,ext4")
    ap.add_argument("--sweep-limit", type=float, default=1800, help="seconds a sweep check watches at most")
    ap.add_argument("--sweep-check", action="store_true",
                    help="after the rounds, one run of each rova-record per file system on the largest card "
                         "until its start's sweep is done")
    a = ap.parse_args()
    # A stop (SIGTERM, SIGINT) unwinds through the unmounts.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    recorders = [tuple(r.split("=", 1)) for r in a.recorder]
    if any(len(r) != 2 for r in recorders) or a.rounds < 0 or (a.rounds == 0 and not a.sweep_check):
        sys.exit(__doc__)
    sizes = [int(s) for s in a.sizes.split(",")]
    systems = a.fs.split(",")
    os.makedirs(a.work, exist_ok=True)
    a.work = os.path.abspath(a.work)
    a.scan = os.path.abspath(a.scan)
    cards = {fs: Card(fs, a.work) for fs in systems}
    for n in sizes:
        tree = os.path.join(a.work, "tree_%d" % n)
        make_tree(tree, n)
        for card in cards.values():
            card.build(tree, n)
    if "ext4" in cards:
        print("ext4: %s" % ("a plain directory on the machine's disk (no loop mount here)" if cards["ext4"].plain
                            else "an image on a loop device"))

    sides = [("scan", None)] + recorders
    print("machine: %d cores (nproc), load average at the start %s"
          % (os.cpu_count(), open("/proc/loadavg").read().split()[:3]))
    print("rova-record %s; %d rounds" % (" ".join(RECORDER_ARGS), a.rounds), flush=True)
    results = []
    with open(os.path.join(a.work, "startup_rounds.jsonl"), "w") as out:
        for r in range(a.rounds):
            order = sides[r % len(sides):] + sides[:r % len(sides)]
            for fs in systems:
                for n in sizes:
                    for label, path in order:
                        card = cards[fs]
                        line = {"round": r + 1, "fs": fs, "recordings": n, "side": label,
                                "loadavg": load_average()}
                        card.fresh(n)
                        try:
                            line.update(measure_scan(a, card, n) if path is None else
                                        measure_recorder(a, path, card))
                        finally:
                            card.unmount()
                        results.append(line)
                        out.write(json.dumps(line) + "\n")
                        out.flush()
                        print(json.dumps(line), flush=True)

    loads = [l["loadavg"] for l in results] or [load_average()]
    print()
    print("%d rounds; load average %.2f to %.2f during the rounds" % (a.rounds, min(loads), max(loads)))
    print("ms, median [min..max] over the rounds; scan: Init + Scan in process; "
          "rova-record: spawn to the first reservation")
    head = "%-6s %12s" % ("fs", "recordings") + "".join(" %26s" % label for label, _ in sides)
    print(head)
    for fs in systems:
        for n in sizes:
            cells = []
            for label, _ in sides:
                values = [l["ms"] for l in results if l["fs"] == fs and l["recordings"] == n and l["side"] == label]
                cells.append(" %26s" % (spread(values, "%.1f" if max(values) < 1000 else "%.0f") if values else "-"))
            print("%-6s %12d" % (fs, n) + "".join(cells))

    if not a.sweep_check:
        return
    print()
    print("the sweep, one run each on the largest card, recording live 2-s clips until the \"scanned\" line:")
    for fs in systems:
        for label, path in recorders:
            card = cards[fs]
            card.fresh(sizes[-1])
            try:
                line = sweep_check(a, label, path, card, sizes[-1])
            finally:
                card.unmount()
            with open(os.path.join(a.work, "startup_sweep.jsonl"), "a") as out:
                out.write(json.dumps(line) + "\n")
            secs = lambda v: "-" if v is None else "%.2f s" % v
            done = ("scanned at %.1f s (%d listed)" % (line["scanned_s"], line["listed"])
                    if line["scanned_s"] is not None else "not scanned after %.0f s" % line["watched_s"])
            print("  %-6s %-8s first clip at %s, %s; %d clips begun by then, between two %s median, %s longest "
                  "(the next ten: %s median, %s longest)"
                  % (fs, label, secs(line["first_clip_s"]), done, line["clips_begun"], secs(line["gap_median_s"]),
                     secs(line["gap_longest_s"]), secs(line["after_gap_median_s"]),
                     secs(line["after_gap_longest_s"])), flush=True)


if __name__ == "__main__":
    main()
