#!/usr/bin/env python3
"""rova-record serving a phone while it records: what eight downloading
clients, a live view and the grid's thumbnails cost the recording.  A
benchmark, not a test: it prints its figures and says of each goal "goal met"
or "goal missed"; it exits non-zero only when it could not measure (no card
could be mounted, too few clips, a client's error).

Each run records the live test picture (--size, default 1280x720, at --fps
30, with the 320x180 sub-stream) in --clip S clips (MP4) for --seconds S on a
fresh FAT32 or exFAT image mounted as the card tests mount it (--fs; "dir":
a directory of this machine's disk), serving --http on the loopback.  A
quiet run has no client; a loaded run has the load of http_test.py's Load:
eight clients downloading clips (whole, and by ranges) with 50 ms between
requests, one watching the live view (2 frames/s), one asking for the six
newest recordings' thumbnails every half second.  Per run:

  frames       each front clip but the first and the last must hold its
               fps x clip frames, each beginning where the one before ended
               (the demuxer's times): a frame the camera's queue dropped,
               because the encoder or the card fell behind, is a gap.
               Goal: no gap, in either run.
  boundaries   the recorder's own summary line: the slowest of its card
               thread's boundary work (the retention rule and the next
               clip's names, from the front camera's cut to the names
               booked), against the 600 ms lead a boundary gives it (past
               it, the clip spills).  Goal: no spill, the slowest within a
               quarter of the lead.
  downloads    how many, their bytes, the slowest; the live view's frames
               and the thumbnails served.

usage: http_load.py --recorder PATH [--fs fat32|exfat|dir] [--seconds S] [--clip S]
                    [--size WxH] [--fps N] [--card-mib N] [--recorder-arg ARG]...
Mounting needs root and /dev/fuse (and a free loop device for exFAT).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "recorder", "tests"))
import card_test  # noqa: E402
import http_test  # noqa: E402

PASSWORD = "bench 7391"


def record(a, root, password_file, journal, loaded):
    """One run: the recorder's output, and the load's figures (or None)."""
    cmd = card_test.EMULATOR + [a.recorder, "--source", "test", "--config", "", "--control-socket", "", "--root", root,
                                "--clip", str(a.clip), "--fps", str(a.fps), "--size", a.size, "--journal", journal,
                                "--http", "127.0.0.1:0", "--http-password-file", password_file] + a.recorder_arg
    if a.fs == "dir":
        cmd.append("--system-disk")
    proc, lines, out, reader = http_test.launch(cmd)
    try:
        port = http_test.served_port(lines)
        if port is None:
            raise SystemExit(f"the recorder served no HTTP: {proc.stderr.read()[-2000:]}")
        deadline = time.monotonic() + 60
        c = http_test.Client(port)
        if c.login(PASSWORD) != 200:
            raise SystemExit("cannot log in")
        while c.json("GET", "/status")[1]["clips"] < 2:
            if time.monotonic() > deadline:
                raise SystemExit("fewer than two clips within 60 s")
            time.sleep(0.2)

        def on_card(name):
            with open(os.path.join(root, name), "rb") as f:
                return f.read()

        load = None
        if loaded:
            load = http_test.Load(c, on_card, a.seconds)
            load.run()
        else:
            time.sleep(a.seconds)
        c.json("POST", "/stop")
        proc.wait(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    reader.join(timeout=10)
    return "".join(out), proc.stderr.read(), proc.returncode, load


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--recorder", required=True)
    p.add_argument("--fs", default="fat32", choices=["fat32", "exfat", "dir"])
    p.add_argument("--seconds", type=int, default=30)
    p.add_argument("--clip", type=float, default=2)
    p.add_argument("--size", default="1280x720")
    p.add_argument("--fps", type=int, default=30)
    p.add_argument("--card-mib", type=int, default=2048)
    p.add_argument("--recorder-arg", action="append", default=[])
    a = p.parse_args()
    a.recorder = os.path.abspath(a.recorder)
    work = tempfile.mkdtemp(prefix="rova_http_load_")
    password_file = os.path.join(work, "password")
    with open(password_file, "w") as f:
        f.write(PASSWORD + "\n")
    os.chmod(password_file, 0o600)
    frames = round(a.fps * a.clip)
    met = True
    try:
        for loaded in (False, True):
            card = None
            if a.fs == "dir":
                root = os.path.join(work, "loaded" if loaded else "quiet")
                os.mkdir(root)
            else:
                try:
                    card_test.Card.check_machine(a.fs)
                except card_test.Unmountable as e:
                    raise SystemExit(f"cannot measure: {e}")
                card = card_test.Card(a.fs, a.card_mib)
                card.make()
                card.mount()
                root = card.dir
            try:
                journal = os.path.join(work, f"journal_{int(loaded)}")
                text, err, code, load = record(a, root, password_file, journal, loaded)
                records = card_test.journal(journal)
                front = sorted(r[1] for r in records if r[0] == "closed" and "/Movie/" in r[1])
                if code != 0 or len(front) < 4:
                    raise SystemExit(f"cannot measure: exit {code}, {len(front)} clips\n{text[-2000:]}{err[-2000:]}")
                gaps = http_test.frame_gaps(front, frames)
                spills = [r for r in records if r[0] == "spill"]
                boundary = http_test.boundary_line(text)
            finally:
                if card is not None:
                    card.close()
            name = "loaded" if loaded else "quiet"
            print(f"{name}: {len(front)} front clips of {a.clip} s on {a.fs} at {a.size}@{a.fps}; "
                  f"{len(front) - 2} checked, {len(gaps)} with a gap; {len(spills)} spilled; "
                  f"boundaries: {boundary[0]}, the slowest {boundary[1]} ms of {boundary[2]} ms")
            for g in gaps[:10]:
                print(f"  {g}")
            if load is not None:
                if load.errors:
                    raise SystemExit(f"cannot measure: the clients' errors: {load.errors[:5]}")
                print(f"  {load.summary()}")
            ok = not gaps and not spills and boundary[1] <= boundary[2] / 4
            met = met and ok
            print(f"  {'goal met' if ok else 'goal missed'}: no gap, no spill, boundaries within a quarter of the lead")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("all goals met" if met else "a goal missed")


if __name__ == "__main__":
    main()
