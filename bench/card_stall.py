#!/usr/bin/env python3
"""rova-record on a slow and on a stalled card: the footage it loses and the
memory it holds meanwhile.  A benchmark, not a test: it prints its figures
and says of each goal "goal met" or "goal missed"; it exits non-zero only
when it could not measure (no card could be mounted, a stream made fewer
than three clips, the slow card slowed no fsync, the model did not stall).

Every run records the live test picture, 1280x720 at 30 fps with rova-record's
320x180 sub-stream, in --clip S clips (MP4), with a journal outside the card
(so the recorder also hashes every clip it closes, as the card tests run it).

  gaps, slow card   every fsync and fdatasync of a file on the card takes
                    --fsync-delay MS (4000) more: through rova-cardmodel's
                    --fsync-delay on a FAT32 (fusefat) or exFAT (exfat-fuse on
                    a loop device) image, or, without FUSE ("shim"), through
                    bench/rova_slow_sync_shim.c preloaded into the recorder,
                    on a directory of this machine's disk.  A control run
                    without the delay shows the method's own noise.
  stall             rova-cardmodel stalls the card (SIGUSR2: every operation
                    waits) --stall-at S after the recorder starts, for
                    --stall-for S (5); VmRSS of rova-record is sampled from
                    /proc every 100 ms.

The time of a clip is read by the kernel, not from the recorder: an inotify
watch on Movie/ and Movie_s/ stamps the first write that leaves each file
non-empty (its muxer's first fragment) and the muxer's close (the first
IN_CLOSE_WRITE of a non-empty file; the reservation's close is of an empty
one, the recorder's fsync opens read-only).  Either lies a steady time after
the clip's first (last) frame, so between clips of one stream the offset
cancels.  Each clip's length is its frame count (a GStreamer pipeline,
qtdemux ! fakesink, counts them) over the frame rate.  Per stream, clips
1..N in the order written:

  gap i      start(i+1) - start(i) - length(i), start = the first write
  footage    length(1) + ... + length(N-1), against the span start(N) - start(1)
             (their difference is the sum of the gaps); goal: within a frame
             per clip (N-1 frames)
  fps        frames of clips 1..N-1 over the span: whether the stream kept
             running at 30

The runs' lines (JSON, also in WORK/runs.jsonl) hold the same from the
closes, a check of the method.  In a stall the writes wait for the card, so
the clips' times are the card's, not the footage's: a stall run gives its
memory only.  RSS: the median over the 5 s before the stall, the peak from
its start to 10 s after its end, and their difference; goal: at most 16 MiB
growth.  Order: in each round, per card, the control and the slow run (their
order alternating from round to round), then the stall.

usage: card_stall.py --recorder PATH [--cardmodel PATH] [--shim PATH] [--work DIR]
           [--fs fat32,exfat,shim] [--rounds N] [--seconds S] [--clip S]
           [--fsync-delay MS] [--stall-at S] [--stall-for S] [--no-control]
           [--card-mib N] [--recorder-arg ARG]...
--cardmodel defaults to the one built beside the recorder
(BUILD/recorder/tests/cardmodel/rova-cardmodel); --shim, when not given, is
compiled with cc into the work directory.  Mounting needs root and /dev/fuse
(and a free loop device for exFAT), as the card tests do.
"""
import argparse
import concurrent.futures
import ctypes
import json
import os
import select
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "recorder", "tests"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import card_test  # noqa: E402

WIDTH, HEIGHT, FPS = 1280, 720, 30
STREAMS = (("main", "Movie"), ("sub", "Movie_s"))
RSS_GOAL_MIB = 16
RSS_PERIOD_S = 0.1

IN_MODIFY, IN_CLOSE_WRITE, IN_CLOEXEC = 0x2, 0x8, 0o2000000


class CannotMeasure(Exception):
    pass


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def spread(values, fmt="%.2f"):
    if not values:
        return "-"
    if len(values) == 1:
        return fmt % values[0]
    return "%s [%s..%s]" % (fmt % statistics.median(values), fmt % min(values), fmt % max(values))


class FileTimes:
    """An inotify watch on the stream directories: for each file, the
    monotonic time of the first write that left it non-empty and of the
    first close for writing of it non-empty.  The size is read at the event
    (an open with O_TRUNC and the reservation's close are events of an empty
    file); the thread reads events as they come, so a stamp lags its write
    by the wake-up only."""

    def __init__(self, dirs):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(IN_CLOEXEC)
        if self.fd < 0:
            raise CannotMeasure("inotify_init1: %s" % os.strerror(ctypes.get_errno()))
        self.dirs = {}
        for d in dirs:
            wd = self.libc.inotify_add_watch(self.fd, d.encode(), IN_MODIFY | IN_CLOSE_WRITE)
            if wd < 0:
                raise CannotMeasure("inotify_add_watch %s: %s" % (d, os.strerror(ctypes.get_errno())))
            self.dirs[wd] = d
        self.first_write = {}
        self.closed = {}
        self.running = True
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _watch(self):
        while self.running:
            ready, _, _ = select.select([self.fd], [], [], 0.05)
            if not ready:
                continue
            data = os.read(self.fd, 1 << 16)
            now = time.monotonic()
            i = 0
            while i + 16 <= len(data):
                wd, mask, _, length = struct.unpack_from("iIII", data, i)
                name = data[i + 16:i + 16 + length].rstrip(b"\0").decode(errors="replace")
                i += 16 + length
                if wd not in self.dirs or not name:
                    continue
                path = os.path.join(self.dirs[wd], name)
                table = self.first_write if mask & IN_MODIFY else self.closed if mask & IN_CLOSE_WRITE else None
                if table is None or path in table:
                    continue
                try:
                    if os.stat(path).st_size > 0:
                        table[path] = now
                except OSError:
                    pass

    def stop(self):
        self.running = False
        self.thread.join(timeout=10)
        os.close(self.fd)


class RssSampler:
    """VmRSS of one process every RSS_PERIOD_S, as (monotonic s, KiB)."""

    def __init__(self, pid):
        self.path = "/proc/%d/status" % pid
        self.samples = []
        self.running = True
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()

    def _sample(self):
        while self.running:
            try:
                with open(self.path) as f:
                    for line in f:
                        if line.startswith("VmRSS:"):
                            self.samples.append((time.monotonic(), int(line.split()[1])))
                            break
            except OSError:
                return  # gone
            time.sleep(RSS_PERIOD_S)

    def stop(self):
        self.running = False
        self.thread.join(timeout=10)


class ModelCard:
    """A fresh FAT32 or exFAT image through rova-cardmodel (card_test.Card)."""

    def __init__(self, a, fs, fsync_delay_ms):
        options = ["--fsync-delay", str(fsync_delay_ms)] if fsync_delay_ms else []
        try:
            card_test.Card.check_machine(fs, model=True)
        except card_test.Unmountable as e:
            raise CannotMeasure("%s: %s" % (fs, e))
        self.card = card_test.Card(fs, a.card_mib, model=True, model_options=options)
        self.delay = fsync_delay_ms
        try:
            self.card.make()
            self.card.mount()
        except (card_test.Unmountable, AssertionError, subprocess.SubprocessError) as e:
            self.card.close()
            raise CannotMeasure("%s: %s" % (fs, e))
        self.root = self.card.dir
        self.env = {}
        self.args = []

    def stall(self):
        """Toggles the model's stall; returns once it reported it."""
        before = len(self.card.model_reports("stall"))
        self.card.model_proc.send_signal(signal.SIGUSR2)
        deadline = time.monotonic() + 10
        while len(self.card.model_reports("stall")) == before:
            if time.monotonic() > deadline:
                raise CannotMeasure("rova-cardmodel did not report its stall (one that predates SIGUSR2 ends at "
                                    "it: give --cardmodel a newer one)")
            time.sleep(0.005)
        return time.monotonic()

    def finish(self):
        """Unmounts; the fsyncs the model saw (None: not known)."""
        self.card.unmount()
        exits = self.card.model_reports("exit")
        self.card.close()
        return exits[-1]["fsyncs"] if exits else None


class ShimCard:
    """A directory of this machine's disk, slowed by the preloaded shim."""

    def __init__(self, a, n, fsync_delay_ms):
        self.root = os.path.join(a.work, "shim_card_%d" % n)
        shutil.rmtree(self.root, ignore_errors=True)
        os.makedirs(self.root)
        self.out = os.path.join(a.work, "shim_count_%d" % n)
        if os.path.exists(self.out):
            os.unlink(self.out)
        preload = " ".join(p for p in (os.environ.get("LD_PRELOAD"), os.path.abspath(a.shim)) if p)
        self.env = {"LD_PRELOAD": preload, "ROVA_SLOW_SYNC_DIR": self.root,
                    "ROVA_SLOW_SYNC_MS": str(fsync_delay_ms), "ROVA_SLOW_SYNC_OUT": self.out}
        # A directory of the system's disk is a card only when asked (builds
        # older than that option took any directory).
        help_text = subprocess.run([a.recorder, "--help"], capture_output=True, text=True).stdout
        self.args = ["--system-disk"] if "--system-disk" in help_text else []
        # A test picture is taken only when asked for since --source.
        self.args += ["--source", "test"] if "--source" in help_text else []

    def finish(self):
        delayed = 0
        if os.path.exists(self.out):
            with open(self.out) as f:
                delayed = int(f.read().split()[1])
        shutil.rmtree(self.root, ignore_errors=True)
        return delayed


def count_frames(paths):
    """Frames of each clip (demuxed, not decoded), four pipelines at once."""
    def one(path):
        n, ok, tail = card_test.frames(path, decode=False)
        return path, n, ok
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        return {p: (n, ok) for p, n, ok in pool.map(one, paths)}


def stream_figures(times, frames, paths):
    """Gaps, footage against span, and fps of one stream's clips, in the
    order of `times` (a clip's stamp)."""
    clips = sorted((times[p], frames[p][0], p) for p in paths if p in times and p in frames)
    if len(clips) < 3:
        return None
    gaps = [clips[i + 1][0] - clips[i][0] - clips[i][1] / FPS for i in range(len(clips) - 1)]
    span = clips[-1][0] - clips[0][0]
    counted = sum(c[1] for c in clips[:-1])
    return {"clips": len(clips), "gaps": [round(g, 4) for g in gaps], "gap_sum": sum(gaps), "gap_max": max(gaps), "span": span,
            "footage": counted / FPS, "fps": counted / span if span > 0 else 0.0,
            "goal_s": (len(clips) - 1) / FPS}


def closed_figures(times, frames, paths):
    """The same from the closes: gap i = close(i+1) - length(i+1) - close(i),
    over clips 1..N-1: the last one is closed at the stop, without the GOP
    that splitmuxsink otherwise holds before it closes a clip."""
    clips = sorted((times[p], frames[p][0], p) for p in paths if p in times and p in frames)[:-1]
    if len(clips) < 3:
        return None
    gaps = [clips[i + 1][0] - clips[i + 1][1] / FPS - clips[i][0] for i in range(len(clips) - 1)]
    return {"gap_sum": sum(gaps), "gap_max": max(gaps)}


def record(a, card, kind, label, seconds, stall_at=None):
    """One rova-record run on a mounted card: its figures as a dict."""
    for _, d in STREAMS:
        os.makedirs(os.path.join(card.root, d), exist_ok=True)
    journal = os.path.join(a.work, label + ".journal")
    if os.path.exists(journal):
        os.unlink(journal)
    # A test picture by name: a recorder with --source refuses to start
    # without a camera otherwise (an older one took the picture unasked).
    help_text = subprocess.run([a.recorder, "--help"], capture_output=True, text=True).stdout
    source = ["--source", "test"] if "--source" in help_text else []
    argv = [a.recorder, "--root", card.root] + source + ["--size", "%dx%d" % (WIDTH, HEIGHT), "--fps", str(FPS),
            "--clip", str(a.clip), "--duration", str(seconds), "--journal", journal]
    argv += card.args + a.recorder_arg
    watch = FileTimes([os.path.join(card.root, d) for _, d in STREAMS])
    env = dict(os.environ, **card.env)
    log = os.path.join(a.work, label + ".log")
    stall = None
    with open(log, "w") as out:
        t0 = time.monotonic()
        proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, env=env)
        rss = RssSampler(proc.pid)
        try:
            if stall_at is not None:
                time.sleep(max(0.0, t0 + stall_at - time.monotonic()))
                on = card.stall()
                time.sleep(max(0.0, on + a.stall_for - time.monotonic()))
                stall = (on, card.stall())
            rc = proc.wait(timeout=seconds + 120)
        except BaseException:
            if stall is None and stall_at is not None and proc.poll() is None:
                try:
                    card.stall()  # the recorder cannot end on a stalled card
                except CannotMeasure:
                    pass
            proc.kill()
            proc.wait()
            raise
        finally:
            rss.stop()
    time.sleep(0.2)  # the last events of the stop
    watch.stop()
    paths = {s: sorted(os.path.join(card.root, d, n) for n in os.listdir(os.path.join(card.root, d)))
             for s, d in STREAMS}
    frames = count_frames([p for s in paths for p in paths[s]])
    result = {"label": label, "kind": kind, "exit": rc, "loadavg": load_average(),
              "summary": [l.rstrip() for l in open(log, errors="replace") if l.startswith(("clips:", "list check:"))],
              "unplayable": sorted(os.path.basename(p) for p, (n, ok) in frames.items() if not ok)}
    for s, _ in STREAMS:
        result[s] = stream_figures(watch.first_write, frames, paths[s])
        result[s + "_closed"] = closed_figures(watch.closed, frames, paths[s])
    if stall is not None:
        on, off = stall
        before = [kib for t, kib in rss.samples if on - 5 <= t < on]
        during = [kib for t, kib in rss.samples if on <= t <= off + 10]
        if not before or not during:
            raise CannotMeasure("%s: no RSS samples around the stall" % label)
        result["rss"] = {"before_mib": statistics.median(before) / 1024, "peak_mib": max(during) / 1024,
                         "growth_mib": (max(during) - statistics.median(before)) / 1024,
                         "stall_s": off - on}
    result["rss_max_mib"] = max((kib for _, kib in rss.samples), default=0) / 1024
    return result


def build_shim(a):
    if a.shim:
        return
    a.shim = os.path.join(a.work, "rova_slow_sync_shim.so")
    src = os.path.join(HERE, "rova_slow_sync_shim.c")
    r = subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-Werror", "-shared", "-fPIC", src, "-o", a.shim, "-ldl"],
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise CannotMeasure("cannot build the shim: %s" % r.stderr)


def one_run(a, fs, kind, round_no, n):
    """Sets up the card of one run, records, checks that the slow card was
    in effect, and tears the card down."""
    delay = a.fsync_delay if kind == "slow" else 0
    label = "r%d_%s_%s" % (round_no, fs, kind)
    card = ShimCard(a, n, delay) if fs == "shim" else ModelCard(a, fs, delay)
    try:
        if kind == "stall":
            result = record(a, card, kind, label, a.stall_at + a.stall_for + 20, stall_at=a.stall_at)
        else:
            result = record(a, card, kind, label, a.seconds)
    finally:
        slowed = card.finish()
    result["fs"] = fs
    # The shim's count of delayed calls; the model's count of fsyncs (None
    # when it made no exit report, as after an unclean unmount).
    result["syncs"] = slowed
    if kind == "slow" and slowed == 0:
        raise CannotMeasure("%s: the card slowed no fsync (%s)" % (label, "was the shim preloaded?" if fs == "shim"
                                                                   else "the recorder synced nothing"))
    if result["main"] is None or result["sub"] is None:
        raise CannotMeasure("%s: fewer than three clips of a stream; see %s" % (label, os.path.join(a.work,
                                                                                                  label + ".log")))
    return result


def report(a, results):
    print()
    print("%d round(s); figures are median [min..max] over the rounds; load average %.2f to %.2f at the runs' ends"
          % (a.rounds, min(r["loadavg"] for r in results), max(r["loadavg"] for r in results)))
    kinds = {"control": "no delay", "slow": "fsync +%d ms" % a.fsync_delay,
             "stall": "%g-s stall at %g s" % (a.stall_for, a.stall_at)}
    head = "%-6s %-18s %-6s %-6s %-14s %-14s %-12s %-12s %-10s"
    print(head % ("card", "run", "stream", "clips", "gap sum s", "largest gap s", "footage s", "span s", "fps"))
    verdicts = []
    for fs in a.fs:
        for kind in ("control", "slow", "stall"):
            rs = [r for r in results if r["fs"] == fs and r["kind"] == kind]
            if not rs:
                continue
            # In a stall the writes wait for the card: the clips' times there
            # are the card's, not the footage's (frames queued meanwhile are
            # kept), so a stall run gives its memory only.
            for s, _ in STREAMS if kind != "stall" else ():
                figs = [r[s] for r in rs]
                print(head % (fs, kinds[kind], s, spread([f["clips"] for f in figs], "%d"),
                              spread([f["gap_sum"] for f in figs]), spread([f["gap_max"] for f in figs]), spread([f["footage"] for f in figs], "%.1f"),
                              spread([f["span"] for f in figs], "%.1f"), spread([f["fps"] for f in figs], "%.1f")))
                # The goal is judged on the slow card; the control's verdict
                # shows what the method reaches on this machine.
                met = [abs(f["gap_sum"]) <= f["goal_s"] for f in figs]
                goal = statistics.median([f["goal_s"] for f in figs])
                verdicts.append("%sgaps, %s, %s stream, %s: footage within a frame per clip of the span "
                                "(|gap sum| <= %.2f s): %s, median %.2f s (met in %d of %d rounds)"
                                % ("(control) " if kind == "control" else "", fs, s, kinds[kind], goal,
                                   "goal met" if statistics.median([abs(f["gap_sum"]) for f in figs]) <= goal
                                   else "goal missed", statistics.median([f["gap_sum"] for f in figs]), sum(met),
                                   len(met)))
            if kind == "stall":
                rss = [r["rss"] for r in rs]
                print("%-6s %-18s RSS MiB: before %s, peak %s, growth %s (stall %s s)"
                      % (fs, kinds[kind], spread([x["before_mib"] for x in rss], "%.1f"),
                         spread([x["peak_mib"] for x in rss], "%.1f"), spread([x["growth_mib"] for x in rss], "%.1f"),
                         spread([x["stall_s"] for x in rss], "%.2f")))
                growth = [x["growth_mib"] for x in rss]
                verdicts.append("memory, %s, %g-s stall: growth <= %d MiB: %s, median %.1f MiB (met in %d of %d "
                                "rounds)" % (fs, a.stall_for, RSS_GOAL_MIB,
                                             "goal met" if statistics.median(growth) <= RSS_GOAL_MIB else "goal missed",
                                             statistics.median(growth), sum(g <= RSS_GOAL_MIB for g in growth),
                                             len(growth)))
    bad = [(r["label"], r["exit"], r["unplayable"]) for r in results if r["exit"] != 0 or r["unplayable"]]
    print()
    for v in verdicts:
        print(v)
    for label, rc, unplayable in bad:
        print("note: %s: rova-record exited %d%s" % (label, rc, ", clips that do not play: " + " ".join(unplayable)
                                                      if unplayable else ""))


def main():
    ap = argparse.ArgumentParser(usage=__doc__)
    ap.add_argument("--recorder", required=True)
    ap.add_argument("--cardmodel")
    ap.add_argument("--shim")
    ap.add_argument("--work", default="/tmp/rova_card_stall_%d" % os.getuid())
    ap.add_argument("--fs", default="fat32,exfat,shim")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--clip", type=float, default=2)
    ap.add_argument("--fsync-delay", type=int, default=4000)
    ap.add_argument("--stall-at", type=float, default=20)
    ap.add_argument("--stall-for", type=float, default=5)
    ap.add_argument("--no-control", dest="control", action="store_false")
    ap.add_argument("--card-mib", type=int, default=256)
    ap.add_argument("--recorder-arg", action="append", default=[])
    a = ap.parse_args()
    a.fs = [f for f in a.fs.split(",") if f]
    if a.rounds < 1 or a.seconds < 10 or not set(a.fs) <= {"fat32", "exfat", "shim"} or not a.fs:
        sys.exit("at least one round, 10 s of recording, and cards among fat32, exfat, shim")
    a.recorder = os.path.abspath(a.recorder)
    if not os.access(a.recorder, os.X_OK):
        sys.exit("%s: not an executable" % a.recorder)
    if a.cardmodel is None:
        a.cardmodel = os.path.join(os.path.dirname(a.recorder), "tests", "cardmodel", "rova-cardmodel")
    card_test.CARDMODEL = os.path.abspath(a.cardmodel)
    os.makedirs(a.work, exist_ok=True)
    print("machine: %d cores (nproc), load average at the start %s" % (os.cpu_count(),
                                                                        open("/proc/loadavg").read().split()[:3]))
    print("rova-record %s; %dx%d@%d live test picture, %g-s MP4 clips; cards: %s" %
          (a.recorder, WIDTH, HEIGHT, FPS, a.clip, ", ".join(a.fs)))
    results = []
    try:
        if "shim" in a.fs:
            build_shim(a)
        n = 0
        for r in range(a.rounds):
            for fs in a.fs:
                kinds = (["control"] if a.control else []) + ["slow"]
                if r % 2 == 1:
                    kinds.reverse()
                if fs != "shim":
                    kinds.append("stall")
                for kind in kinds:
                    n += 1
                    result = one_run(a, fs, kind, r + 1, n)
                    results.append(result)
                    print(json.dumps({k: v for k, v in result.items()}), flush=True)
    except CannotMeasure as e:
        print("could not measure: %s" % e, file=sys.stderr)
        sys.exit(1)
    with open(os.path.join(a.work, "runs.jsonl"), "w") as f:
        f.writelines(json.dumps(r) + "\n" for r in results)
    report(a, results)


if __name__ == "__main__":
    main()
