#!/usr/bin/env python3
"""rova-record against a bare gst-launch-1.0 pipeline of the same shape, in
paired rounds, and the library's share of rova-record's CPU from a sampling
profile.  scripts/bench-recorder builds the programs and runs this.

The bare pipeline is what rova-record builds (recorder/src/pipeline.cpp)
written as a gst-launch line: the same test source and caps, a tee, a
queue per branch, the sub-stream scaled, x264enc with the same settings,
splitmuxsink with mp4mux fragmented the same way and the same clip length,
into a directory, and the snapshot branch (a leaky queue into a fakesink
that keeps the last frame).  What it lacks is what rova-record adds: the
card and the library (the names, the start-up scan, loop recording that
deletes the oldest clips), and at the bench settings an event copy every
3rd clip and a photo every 2nd (ROVA_BENCH_EVENTS=0 in scripts/bench-recorder
leaves those two out).

Each round runs both, in alternating order, for the same number of frames;
each process's CPU time (user + system) and peak RSS come from wait4's
rusage.  The table gives CPU per recorded minute and peak RSS of each side
and their ratios, each as the median [min..max] over the rounds.

usage: recorder_rounds.py --recorder PATH --work DIR [--rounds N] [--minutes M]
           [--live] [--prefill N] [--no-events] [--shim PATH --shim-cost PATH]
           [--perf]
"""
import argparse
import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import time

# The bench settings: rova-record's defaults but for the clip length.
WIDTH, HEIGHT, FPS = 1280, 720, 30
SUB_WIDTH, SUB_HEIGHT = 320, 180
BITRATE, SUB_BITRATE = 4000, 400     # kbit/s
CLIP_S = 10
PATTERN = "smpte"
MAX_BYTES = "100M"


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def spread(values, fmt="%.2f"):
    return "%s [%s..%s]" % (fmt % statistics.median(values), fmt % min(values), fmt % max(values))


def fresh_card(root, prefill):
    """The card of every recorder run: the same old clips, nothing else."""
    shutil.rmtree(root, ignore_errors=True)
    for d in ("Movie", "Movie_s"):
        os.makedirs(os.path.join(root, d))
    for i in range(prefill):
        base = "2020_01_%02d_%02d%02d%02d_00" % (1 + i // 86400, i // 3600 % 24, i // 60 % 60, i % 60)
        for d, s in (("Movie", ""), ("Movie_s", "_s")):
            with open(os.path.join(root, d, base + s + ".MP4"), "wb") as f:
                f.write(b"\0" * 1024)


def test_source_args(recorder):
    """A test picture, asked for by name: builds since --source refuse to
    start without a camera otherwise (older ones took one unasked)."""
    help_text = subprocess.run([recorder, "--help"], capture_output=True, text=True).stdout
    return ["--source", "test"] if "--source" in help_text else []


def recorder_argv(recorder, root, frames, live, events):
    argv = [recorder, "--root", root] + test_source_args(recorder)
    argv += ["--size", "%dx%d" % (WIDTH, HEIGHT), "--fps", str(FPS),
             "--sub-size", "%dx%d" % (SUB_WIDTH, SUB_HEIGHT), "--bitrate", str(BITRATE),
             "--sub-bitrate", str(SUB_BITRATE), "--clip", str(CLIP_S), "--pattern", PATTERN,
             "--max-bytes", MAX_BYTES, "--frames", str(frames)]
    if events:
        argv += ["--event-every", "3", "--photo-every", "2"]
    if not live:
        argv.append("--non-live")
    return argv


def bare_argv(outdir, frames, live):
    """rova-record's pipeline for one camera, MP4 (Pipeline::Build): a few raw
    frames per stream (the sub-stream scaled first), x264enc, a queue of
    compressed frames, splitmuxsink.  rova-record cuts every stream at one
    running time with split-at-running-time; a gst-launch line cannot, so
    each splitmuxsink cuts by its own max-size-time, at the same clip length."""
    fragment_ms = max(100, min(250, CLIP_S * 1000 // 4))
    muxer = "mp4mux fragment-duration=%d fragment-mode=dash-or-mss" % fragment_ms
    leaky = ["leaky=downstream"] if live else []

    def encoded(bitrate, name):
        queue_bytes = min(bitrate * 1000 // 8 * 2 * 20, 256 << 20)
        return (["x264enc", "speed-preset=ultrafast", "tune=zerolatency", "key-int-max=%d" % max(1, FPS // 2),
                 "bitrate=%d" % bitrate, "!", "video/x-h264,stream-format=avc,alignment=au", "!",
                 "queue", "max-size-buffers=0", "max-size-time=%d" % (20 * 10**9), "max-size-bytes=%d" % queue_bytes,
                 "!", "identity", "!",
                 "splitmuxsink", "muxer=" + muxer, "max-size-time=%d" % (CLIP_S * 10**9),
                 "send-keyframe-requests=true", "location=" + os.path.join(outdir, name + "_%05d.mp4")])

    return (["gst-launch-1.0", "-q", "-e",
             "videotestsrc", "is-live=%s" % ("true" if live else "false"), "pattern=" + PATTERN,
             "num-buffers=%d" % frames, "!",
             "video/x-raw,format=I420,width=%d,height=%d,framerate=%d/1" % (WIDTH, HEIGHT, FPS), "!",
             "tee", "name=t0",
             "t0.", "!", "queue"] + leaky + ["max-size-buffers=0", "max-size-bytes=0", "max-size-time=%d" % 10**9, "!"]
            + encoded(BITRATE, "main") +
            ["t0.", "!", "videoscale", "!", "video/x-raw,width=%d,height=%d" % (SUB_WIDTH, SUB_HEIGHT), "!",
             "queue"] + leaky + ["max-size-buffers=0", "max-size-bytes=0", "max-size-time=%d" % 10**9, "!"]
            + encoded(SUB_BITRATE, "sub") +
            ["t0.", "!", "queue", "leaky=downstream", "max-size-buffers=1", "!", "fakesink",
             "enable-last-sample=true", "sync=false", "async=false"])


def run(argv, log, env=None):
    """One process to its end: its exit code, wall time, and its rusage
    (user and system CPU, peak RSS), from wait4."""
    exe = shutil.which(argv[0]) or argv[0]
    fd = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        t0 = time.monotonic()
        pid = os.posix_spawn(exe, argv, env if env is not None else os.environ,
                             file_actions=[(os.POSIX_SPAWN_DUP2, fd, 1), (os.POSIX_SPAWN_DUP2, fd, 2)])
        _, status, ru = os.wait4(pid, 0)
        wall = time.monotonic() - t0
    finally:
        os.close(fd)
    return os.waitstatus_to_exitcode(status), {
        "wall_s": wall, "user_s": ru.ru_utime, "sys_s": ru.ru_stime, "cpu_s": ru.ru_utime + ru.ru_stime,
        "maxrss_kib": ru.ru_maxrss}


def tail(path):
    with open(path, errors="replace") as f:
        return f.read()[-3000:]


def run_recorder(a, frames, clips):
    fresh_card(a.card, a.prefill)
    log = os.path.join(a.work, "recorder.log")
    rc, m = run(recorder_argv(a.recorder, a.card, frames, a.live, a.events), log)
    text = tail(log)
    if rc != 0 or "list check:     ok" not in text:
        sys.exit("rova-record failed (%d):\n%s" % (rc, text))
    summary = next((l for l in text.splitlines() if l.startswith("clips:")), "")
    if summary.split()[1:2] != [str(clips)]:
        sys.exit("rova-record recorded %r, not %d clips:\n%s" % (summary, clips, text))
    return m


def run_bare(a, frames, clips):
    shutil.rmtree(a.bare, ignore_errors=True)
    os.makedirs(a.bare)
    log = os.path.join(a.work, "bare.log")
    rc, m = run(bare_argv(a.bare, frames, a.live), log)
    if rc != 0:
        sys.exit("gst-launch-1.0 failed (%d):\n%s" % (rc, tail(log)))
    names = os.listdir(a.bare)
    for stream in ("main", "sub"):
        made = sum(1 for n in names if n.startswith(stream + "_"))
        if made != clips:
            sys.exit("the bare pipeline made %d %s clips, not %d" % (made, stream, clips))
    return m


def perf_works(work):
    """Whether perf can sample a program here with the software clock (a VM
    may have no hardware counters: perf stat -e instructions says "not
    supported", and the clock still works)."""
    probe = os.path.join(work, "perf_probe.data")
    try:
        r = subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-F", "2999", "-o", probe, "--", "true"],
                           capture_output=True)
    except FileNotFoundError:
        return False
    if os.path.exists(probe):
        os.unlink(probe)
    return r.returncode == 0


def profile_shares(data):
    """Shares of the profiled process's CPU samples (by period): those with a
    frame of the library anywhere in their call chain (its calls, with the C
    library and the kernel under them) and those in the library itself, and
    those in the counting wrapper itself."""
    p = subprocess.Popen(["perf", "script", "-i", data, "-F", "period,ip,dso"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    total = inside = own = shim = 0
    samples = inside_samples = 0
    period = None
    frames = []

    def close():
        nonlocal total, inside, own, shim, samples, inside_samples
        if period is None:
            return
        objs = [f for f in frames if f != "inlined"]
        samples += 1
        total += period
        if any(o.startswith("libzu_rova") for o in objs):
            inside += period
            inside_samples += 1
        if objs and objs[0].startswith("libzu_rova"):
            own += period
        if objs and objs[0].startswith("rova_count_shim"):
            shim += period

    for line in p.stdout:
        if not line.strip():
            close()
            period, frames = None, []
        elif line.startswith("\t"):
            frames.append(os.path.basename(line.rsplit("(", 1)[-1].rstrip(")\n")))
        else:
            close()
            period, frames = int(line.split()[0]), []
    close()
    if p.wait() != 0 or samples == 0:
        sys.exit("perf script found no samples in %s" % data)
    return {"samples": samples, "library_samples": inside_samples, "inclusive": inside / total,
            "self": own / total, "shim_self": shim / total}


def shim_cost(a, rounds=9):
    """ns per ZU_ROVA_GetFileByIndex call directly and through the counting
    wrapper, paired batch by batch in each round's process (rova_shim_cost),
    and the same without the wrapper: the control, where both are direct."""
    root = os.path.join(a.work, "cost_card")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(os.path.join(root, "Movie"))
    open(os.path.join(root, "Movie", "2024_01_01_000000_00.MP4"), "wb").close()
    base = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    out = {}
    for name, env in (("shim", dict(base, LD_PRELOAD=os.path.abspath(a.shim))), ("control", base)):
        out[name] = []
        for _ in range(rounds):
            p = subprocess.run([a.shim_cost, root, "400000"], env=env, capture_output=True, text=True)
            fields = dict(f.split("=") for f in p.stdout.split())
            if p.returncode != 0 or set(fields) != {"direct_ns", "linked_ns"}:
                sys.exit("rova_shim_cost failed: %s" % p.stderr)
            out[name].append((float(fields["direct_ns"]), float(fields["linked_ns"])))
    return out


def main():
    ap = argparse.ArgumentParser(usage=__doc__)
    ap.add_argument("--recorder", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--minutes", type=float, default=2)
    ap.add_argument("--live", action="store_true")
    ap.add_argument("--prefill", type=int, default=2000)
    ap.add_argument("--no-events", dest="events", action="store_false")
    ap.add_argument("--shim")
    ap.add_argument("--shim-cost")
    ap.add_argument("--perf", action="store_true")
    a = ap.parse_args()
    if a.rounds < 1 or a.minutes <= 0:
        sys.exit("at least one round and a recorded time above 0")
    if a.perf and not a.shim:
        sys.exit("--perf needs --shim (the calls of the profiled run are counted)")
    os.makedirs(a.work, exist_ok=True)
    a.card = os.path.join(a.work, "card")
    a.bare = os.path.join(a.work, "bare")
    frames = round(a.minutes * 60 * FPS)
    minutes = frames / FPS / 60
    clips = math.ceil(frames / FPS / CLIP_S)

    print("machine: %d cores (nproc), load average at the start %s"
          % (os.cpu_count(), open("/proc/loadavg").read().split()[:3]))
    print("recorded: %g min (%d frames) of %dx%d@%d + %dx%d sub-stream, %d-s MP4 clips, %s; rova-record: "
          "%s, %d old clips on its card" % (minutes, frames, WIDTH, HEIGHT, FPS, SUB_WIDTH, SUB_HEIGHT, CLIP_S,
                                             "paced (live source)" if a.live else "unpaced (--non-live)",
                                             "an event every 3rd clip and a photo every 2nd" if a.events
                                             else "no events, no photos", a.prefill))
    rounds = []
    for r in range(a.rounds):
        order = [("recorder", run_recorder), ("bare", run_bare)]
        if r % 2 == 1:
            order.reverse()
        line = {"round": r + 1, "first": order[0][0], "loadavg_start": load_average()}
        for name, fn in order:
            line[name] = fn(a, frames, clips)
        line["loadavg_end"] = load_average()
        rounds.append(line)
        print(json.dumps(line), flush=True)
    with open(os.path.join(a.work, "rounds.jsonl"), "w") as f:
        f.writelines(json.dumps(l) + "\n" for l in rounds)

    rec_cpu = [l["recorder"]["cpu_s"] / minutes for l in rounds]
    bare_cpu = [l["bare"]["cpu_s"] / minutes for l in rounds]
    rec_rss = [l["recorder"]["maxrss_kib"] / 1024 for l in rounds]
    bare_rss = [l["bare"]["maxrss_kib"] / 1024 for l in rounds]
    loads = [l[k] for l in rounds for k in ("loadavg_start", "loadavg_end")]
    print()
    print("%d rounds, the order alternating; load average %.2f to %.2f during the rounds"
          % (len(rounds), min(loads), max(loads)))
    print("%-44s %s" % ("", "median [min..max] over the rounds"))
    print("%-44s %s" % ("rova-record: CPU s per recorded minute", spread(rec_cpu)))
    print("%-44s %s" % ("bare gst-launch-1.0: CPU s per recorded minute", spread(bare_cpu)))
    print("%-44s %s" % ("CPU ratio rova-record / bare", spread([x / y for x, y in zip(rec_cpu, bare_cpu)], "%.3f")))
    print("%-44s %s" % ("rova-record: peak RSS MiB", spread(rec_rss, "%.1f")))
    print("%-44s %s" % ("bare gst-launch-1.0: peak RSS MiB", spread(bare_rss, "%.1f")))
    print("%-44s %s" % ("peak RSS ratio rova-record / bare", spread([x / y for x, y in zip(rec_rss, bare_rss)],
                                                                     "%.3f")))

    if a.shim and a.shim_cost:
        cost = shim_cost(a)
        shim, control = cost["shim"], cost["control"]
        print()
        print("the counting wrapper: ZU_ROVA_GetFileByIndex, ns per call, %d processes, direct and through the "
              "wrapper batch by batch in each:" % len(shim))
        print("  direct %s, through the wrapper %s, the wrapper's cost %s; control without the wrapper: %s"
              % (spread([d for d, _ in shim], "%.1f"), spread([w for _, w in shim], "%.1f"),
                 spread([w - d for d, w in shim], "%.1f"), spread([w - d for d, w in control], "%.1f")))

    if not a.perf:
        return
    if not perf_works(a.work):
        print()
        print("library share: not measured (perf record -e cpu-clock does not work here; Debian: linux-perf)")
        return
    data = os.path.join(a.work, "perf.data")
    calls_file = os.path.join(a.work, "calls.txt")
    for f in (data, calls_file):
        if os.path.exists(f):
            os.unlink(f)
    fresh_card(a.card, a.prefill)
    # perf starts rova-record itself: started through env(1), whose exec
    # perf followed, the recorder's call chains often ended in unknown frames
    # under scandir, and the library's samples went missing.  perf gets the
    # wrapper too; it makes no call, so it writes no count.
    argv = (["perf", "record", "-q", "-e", "cpu-clock", "-F", "2999", "--call-graph", "dwarf,4096", "-o", data,
             "--"] + recorder_argv(a.recorder, a.card, frames, a.live, a.events))
    env = dict(os.environ, LD_PRELOAD=os.path.abspath(a.shim), ROVA_SHIM_OUT=calls_file)
    log = os.path.join(a.work, "perf_recorder.log")
    rc, _ = run(argv, log, env)
    if rc != 0 or "list check:     ok" not in tail(log):
        sys.exit("rova-record under perf failed (%d):\n%s" % (rc, tail(log)))
    shares = profile_shares(data)
    with open(calls_file) as f:
        calls = int(f.read().split()[1])
    os.unlink(data)
    print()
    print("library share of rova-record's CPU, one more run under perf record -e cpu-clock -F 2999 "
          "--call-graph dwarf (not one of the rounds):")
    print("  %d library calls (counted by the wrapper); %d of %d samples have a library frame"
          % (calls, shares["library_samples"], shares["samples"]))
    print("  inside library calls (with the C library and kernel under them): %.4f %%" % (100 * shares["inclusive"]))
    print("  in the library's own code: %.4f %%; in the counting wrapper: %.4f %%"
          % (100 * shares["self"], 100 * shares["shim_self"]))


if __name__ == "__main__":
    main()
