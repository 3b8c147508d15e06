#!/usr/bin/env python3
"""rova-record's HTTP server, as a phone's page would use it: a real
recorder with the live test picture in a directory of the system disk
(--system-disk) serves --http 127.0.0.1:0 (the port it got is on its
output); the test logs in, lists the recordings, downloads a clip whole and
by a range and compares the bytes with the file on the card, protects a
clip and finds its event copy on the card (as the journal tells it),
deletes one and finds every file of it gone, deletes the protected one's
clip and then its event copy, and stops the recorder through the server.
Eight clients download beside the recording, with a live view and the
grid's thumbnails: the recording loses no frame and names every clip in
time.  Without a password, or on an address not on the machine, the
server is not started (the address is tried again), and the recorder
records all the same.

Run: http_test.py HttpTest.test_http_api (or .test_downloads_beside_the_recording,
.test_no_server_records_all_the_same).

Environment: ROVA_RECORD and ROVA_RECORD_EMULATOR as for card_test.py; TZ."""
import hashlib
import http.client
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from card_test import EMULATOR, RECORD, card_files, frame_times, journal, main

PASSWORD = "correct horse 7391"


class Client:
    """HTTP/1.1 to the recorder, with the session's cookie once logged in."""

    def __init__(self, port):
        self.port = port
        self.cookie = None

    def ask(self, method, target, body=None, headers=None):
        """(status, headers, body bytes) of one request."""
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            h = dict(headers or {})
            if self.cookie:
                h["Cookie"] = self.cookie
            data = None
            if body is not None:
                data = json.dumps(body).encode()
                h["Content-Type"] = "application/json"
            c.request(method, target, body=data, headers=h)
            r = c.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        finally:
            c.close()

    def json(self, method, target, body=None):
        status, _, data = self.ask(method, target, body)
        return status, json.loads(data)

    def login(self, password):
        status, headers, _ = self.ask("POST", "/api/login", {"password": password})
        if status == 200:
            self.cookie = headers["set-cookie"].split(";")[0]
        return status


def launch(cmd, stderr=subprocess.PIPE, env=None):
    """A recorder started: (its process, a queue of its output's lines
    ending in None, the lines so far, the thread that reads them)."""
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=stderr, text=True, env=env)
    lines = queue.Queue()
    out = []

    def read():
        for line in proc.stdout:
            out.append(line)
            lines.put(line)
        lines.put(None)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    return proc, lines, out, reader


def served_port(lines, seconds=60):
    """The port of the recorder's "http server on" line, or None when its
    output ended or none came within `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            line = lines.get(timeout=1)
        except queue.Empty:
            continue
        if line is None:
            return None
        m = re.search(r"http server on http://127\.0\.0\.1:(\d+)/", line)
        if m:
            return int(m.group(1))
    return None


def off_the_machine(test, option, server):
    """A server (--http or --rtsp, "HTTP" or "RTSP") asked for on an
    address not on this machine (TEST-NET-1): said, tried again, and the
    recording goes on.  `test` has start() and password_file."""
    shutil.rmtree(test.root)
    proc, lines, out, reader = test.start(option, "192.0.2.1:0", "--http-password-file", test.password_file,
                                          "--duration", "3")
    proc.wait(timeout=60)
    reader.join(timeout=10)
    err = proc.stderr.read()
    text = "".join(out)
    test.assertEqual(proc.returncode, 0, text + err)
    test.assertIn(f"rova-record: cannot serve {server} on 192.0.2.1:0: Cannot assign requested address: the address "
                  "is not on this machine (yet", err)
    test.assertNotIn(f"{server.lower()} server on", text)
    test.assertRegex(text, r"clips: +[1-9]")


def boundary_line(text):
    """(boundaries, slowest ms, lead ms) of a recorder's summary, or None."""
    m = re.search(r"boundaries: +(\d+) named, the slowest in ([\d.]+) ms of the (\d+) ms lead", text)
    return (int(m.group(1)), float(m.group(2)), int(m.group(3))) if m else None


def frame_gaps(clips, frames):
    """What is missing in the front clips of a run (in the order recorded:
    by name, not by close; at the stop the last two close together), but
    its first (which starts with the camera) and its last (which ends at the
    stop): each must have `frames` frames from 0, each beginning where the
    one before ended (a frame dropped before the encoder is a gap)."""
    gaps = []
    for path in clips[1:-1]:
        times = sorted(frame_times(path))
        if len(times) != frames or times[0][0] > 0.001:
            gaps.append(f"{path}: {len(times)} frames from {times[0][0] if times else None} s")
        gaps += [f"{path}: a gap at {b[0]:.3f} s" for a, b in zip(times, times[1:]) if b[0] - a[1] > 0.001]
    return gaps


class Load:
    """What a phone's page and seven more download at once, for `seconds`:
    eight clients fetching clips (whole, and by ranges, as a video element
    reads; each checked against the card's bytes by `read(name)`), one
    watching the live view, one asking for the newest recordings'
    thumbnails as the grid does.  Each pauses 50 ms between requests."""

    def __init__(self, client, read, seconds):
        self.c = client
        self.read = read
        self.seconds = seconds
        self.errors = []
        self.counts = []
        self.slowest = []
        self.bytes = 0
        self.live_frames = []
        self.thumbnails = []
        self.stop = 0.0

    def download(self, n):
        c = self.c
        done = 0
        worst = 0.0
        while time.monotonic() < self.stop:
            status, listing = c.json("GET", "/api/recordings?type=movie&limit=20")
            if status != 200:
                self.errors.append(f"listing: {status} {listing}")
                return
            for r in listing["recordings"][1:4]:
                f = r["files"][(n + done) % 2]
                began = time.monotonic()
                if (n + done) % 3 == 0:
                    status, _, data = c.ask("GET", f["url"], headers={"Range": "bytes=1000-"})
                    want = (206, self.read(f["name"])[1000:])
                else:
                    status, _, data = c.ask("GET", f["url"])
                    want = (200, self.read(f["name"]))
                worst = max(worst, time.monotonic() - began)
                self.bytes += len(data)
                if (status, data) != want:
                    self.errors.append(f"{f['name']}: {status}, {len(data)} bytes, not the card's {len(want[1])}")
                done += 1
                time.sleep(0.05)
        self.counts.append(done)
        self.slowest.append(worst)

    def watch(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.c.port, timeout=30)
        conn.request("GET", "/api/live", headers={"Cookie": self.c.cookie})
        r = conn.getresponse()
        if r.status != 200:
            self.errors.append(f"live view: {r.status}")
            return
        while time.monotonic() < self.stop:
            line = r.fp.readline()
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
                r.fp.readline()
                if not r.fp.read(length).startswith(b"\xff\xd8"):
                    self.errors.append("live view: a part that is no JPEG")
                self.live_frames.append(time.monotonic())
        conn.close()

    def grid(self):
        c = self.c
        while time.monotonic() < self.stop:
            for r in c.json("GET", "/api/recordings?limit=6")[1]["recordings"]:
                for _ in range(5):  # as the page does, again after a 503
                    status, headers, data = c.ask("GET", r["thumbnail"])
                    if status != 503:
                        break
                    time.sleep(int(headers.get("retry-after", "1")))
                if status != 200 or not data.startswith(b"\xff\xd8"):
                    self.errors.append(f"{r['thumbnail']}: {status} {data[:200]}")
                self.thumbnails.append(r["id"])
            time.sleep(0.5)

    def guarded(self, work, *args):
        """A client's work; what it raises (a recorder that went away) is
        one of the load's errors."""
        try:
            work(*args)
        except (OSError, http.client.HTTPException, ValueError) as e:
            self.errors.append(f"{work.__name__}: {e!r}")

    def run(self):
        self.stop = time.monotonic() + self.seconds
        threads = [threading.Thread(target=self.guarded, args=(self.download, n)) for n in range(8)]
        threads += [threading.Thread(target=self.guarded, args=(self.watch,)),
                    threading.Thread(target=self.guarded, args=(self.grid,))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    def summary(self):
        return (f"{sum(self.counts)} downloads ({self.bytes / 1e6:.1f} MB) by 8 clients in {self.seconds} s, "
                f"the slowest {max(self.slowest, default=0):.3f} s; {len(self.live_frames)} live frames; "
                f"{len(self.thumbnails)} thumbnails ({len(set(self.thumbnails))} recordings)")


class HttpTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="rova_http_")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.root = os.path.join(self.tmp, "sd")
        self.password_file = os.path.join(self.tmp, "http-password")
        with open(self.password_file, "w") as f:
            f.write(PASSWORD + "\n")
        os.chmod(self.password_file, 0o640)

    def start(self, *extra):
        cmd = EMULATOR + [RECORD, "--source", "test", "--config", "", "--control-socket", "", "--root", self.root,
                          "--system-disk", "--clip", "1", "--fps", "15", "--size", "320x180", "--sub-size",
                          "160x90", "--pre-event", "0", "--post-event", "0", "--journal",
                          os.path.join(self.tmp, "journal")] + list(extra)
        proc, lines, out, reader = launch(cmd)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.communicate()))
        return proc, lines, out, reader

    def wait_port(self, proc, lines):
        port = served_port(lines)
        if port is None:
            proc.kill()
            self.fail(f"no 'http server on' line: {proc.communicate()[1][-3000:]}")
        return port

    def wait_clips(self, client, clips):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            status, s = client.json("GET", "/status")
            if status == 200 and s["clips"] >= clips:
                return s
            time.sleep(0.2)
        self.fail(f"fewer than {clips} clips within 60 s")

    def on_card(self, name):
        return os.path.join(self.root, name)

    def read(self, name):
        with open(self.on_card(name), "rb") as f:
            return f.read()

    def test_http_api(self):
        proc, lines, out, reader = self.start("--http", "127.0.0.1:0", "--http-password-file", self.password_file)
        port = self.wait_port(proc, lines)
        c = Client(port)
        self.assertEqual(c.json("GET", "/status")[0], 401)
        self.assertEqual(c.login("wrong"), 401)
        self.assertEqual(c.login(PASSWORD), 200)
        self.wait_clips(c, 6)

        status, listing = c.json("GET", "/api/recordings?type=movie")
        self.assertEqual(status, 200, listing)
        recs = listing["recordings"]
        self.assertGreaterEqual(listing["total"], 6)
        self.assertEqual([r["id"] for r in recs], sorted((r["id"] for r in recs), reverse=True))
        for r in recs:
            self.assertEqual([f["dir"] for f in r["files"]], ["Movie", "Movie_s"], r)
            self.assertEqual(r["size"], sum(os.path.getsize(self.on_card(f["name"])) for f in r["files"]))
        # Every listed file is on the card, and the card holds no recording
        # the list has not (the clip being written is not listed yet).
        listed = {self.on_card(f["name"]) for r in recs for f in r["files"]}
        self.assertLessEqual(listed, set(card_files(self.root)))
        self.assertEqual(c.json("GET", "/api/recordings?limit=2")[1]["recordings"], recs[:2])

        # Downloads: the whole, and a range, byte for byte as on the card.
        clip = recs[-1]
        main_file = clip["files"][0]
        status, headers, data = c.ask("GET", main_file["url"])
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "video/mp4")
        self.assertEqual(headers["accept-ranges"], "bytes")
        self.assertEqual(hashlib.sha256(data).hexdigest(), hashlib.sha256(self.read(main_file["name"])).hexdigest())
        size = len(data)
        status, headers, part = c.ask("GET", main_file["url"], headers={"Range": "bytes=100-"})
        self.assertEqual(status, 206)
        self.assertEqual(headers["content-range"], f"bytes 100-{size - 1}/{size}")
        self.assertEqual(part, self.read(main_file["name"])[100:])
        status, headers, _ = c.ask("GET", main_file["url"], headers={"Range": f"bytes={size}-"})
        self.assertEqual(status, 416)
        self.assertEqual(headers["content-range"], f"bytes */{size}")
        self.assertEqual(c.ask("GET", "/api/files/Movie/../../journal")[0], 400)

        # Protect: the event copy of the clip and its sub-stream, as an
        # event makes it (journalled as one), then listed as an event.
        protected = recs[-2]["id"]
        status, body = c.json("POST", f"/api/recordings/{protected}/protect")
        deadline = time.monotonic() + 60
        while status == 202 and time.monotonic() < deadline:
            time.sleep(0.5)
            status, body = c.json("POST", f"/api/recordings/{protected}/protect")
        self.assertEqual(status, 200, body)
        copies = [f"EMR/{protected}.MP4", f"EMR_s/{protected}_s.MP4"]
        self.assertEqual(sorted(body["copies"]), sorted(copies))
        for name in copies:
            source = name.replace("EMR", "Movie", 1)
            self.assertEqual(self.read(name), self.read(source), name)
        status, one = c.json("GET", f"/api/recordings/{protected}")
        self.assertEqual((status, one["type"], one["protected"]), (200, "event", True))
        # Asked again: protected already, nothing copied twice.
        self.assertEqual(c.json("POST", f"/api/recordings/{protected}/protect"), (200, body))

        # Delete: every file of a recording goes from the card and the list.
        gone = recs[-3]["id"]
        gone_files = [f["name"] for f in recs[-3]["files"]]
        status, body = c.json("DELETE", f"/api/recordings/{gone}")
        self.assertEqual(status, 200, body)
        self.assertEqual(sorted(body["deleted"]), sorted(gone_files))
        for name in gone_files:
            self.assertFalse(os.path.lexists(self.on_card(name)), name)
        self.assertEqual(c.json("GET", f"/api/recordings/{gone}")[0], 404)
        self.assertEqual(c.json("DELETE", f"/api/recordings/{gone}")[0], 404)
        # The protected one: its clip goes, its event copy stays until asked.
        status, body = c.json("DELETE", f"/api/recordings/{protected}")
        self.assertEqual(status, 200, body)
        self.assertEqual(sorted(body["kept"]), sorted(copies))
        status, body = c.json("DELETE", f"/api/recordings/{protected}")
        self.assertEqual(status, 409, body)
        self.assertIn("?events=1", body["error"])
        status, body = c.json("DELETE", f"/api/recordings/{protected}?events=1")
        self.assertEqual((status, sorted(body["deleted"])), (200, sorted(copies)))
        for name in copies:
            self.assertFalse(os.path.lexists(self.on_card(name)), name)

        self.assertEqual(c.json("POST", "/stop"), (200, {"ok": True, "state": "stopping"}))
        proc.wait(timeout=60)
        reader.join(timeout=10)
        err = proc.stderr.read()
        text = "".join(out)
        self.assertEqual(proc.returncode, 0, text + err)
        # The list the recorder kept through it all is the card's.
        self.assertIn("list check:     ok", text)
        self.assertIn(f"http: protecting {protected}", text)
        self.assertIn(f"http: deleted {gone} (2 files), asked from 127.0.0.1", text)
        self.assertIn("http: wrong password from 127.0.0.1 (1 in a row)", text)
        self.assertNotIn(PASSWORD, text + err)
        records = journal(os.path.join(self.tmp, "journal"))
        self.assertIn(["protect", self.on_card(f"Movie/{protected}.MP4")], records)
        events = [r[1] for r in records if r[0] == "event"]
        self.assertEqual(sorted(events), sorted(self.on_card(n) for n in copies))
        deleted = [r[1] for r in records if r[0] == "deleted" and r[2:] == ["requested"]]
        ahead = [r[1] for r in records if r[0] == "deleting" and r[2:] == ["requested"]]
        expected = [self.on_card(n) for n in gone_files + [f"Movie/{protected}.MP4", f"Movie_s/{protected}_s.MP4"]
                    + copies]
        self.assertEqual(sorted(deleted), sorted(expected))
        self.assertEqual(sorted(ahead), sorted(expected))

    def test_downloads_beside_the_recording(self):
        """Eight clients download clips over and over (whole, and by
        ranges, as a video element reads) while the recorder records
        one-second clips, a ninth watches the live view and a tenth asks
        for the thumbnails of the newest recordings, as the page's grid
        does: every download is the card's bytes, the live view's frames
        keep coming, and the recording loses nothing to them.  Every front
        clip between the run's first and last has its 15 frames, each
        beginning where the one before ended (a frame the camera's queue
        dropped is a gap); the card thread names every clip in time (no
        spill: a boundary it was late for would spill), and the summary says
        how much of a boundary's lead it took at worst.  Each client pauses
        50 ms between its requests: at full speed they would take every core
        from the tests that record beside this one."""
        proc, lines, out, reader = self.start("--http", "127.0.0.1:0", "--http-password-file", self.password_file)
        c = Client(self.wait_port(proc, lines))
        self.assertEqual(c.login(PASSWORD), 200)
        first = self.wait_clips(c, 3)["clips"]
        load = Load(c, self.read, 8)
        load.run()
        if proc.poll() is not None:
            self.fail(f"the recorder ended under the load ({proc.returncode}): {load.errors[:3]}\n"
                      f"{proc.stderr.read()[-4000:]}")
        last = c.json("GET", "/status")[1]["clips"]
        self.assertEqual(c.json("POST", "/stop")[0], 200)
        proc.wait(timeout=60)
        reader.join(timeout=10)
        err = proc.stderr.read()
        text = "".join(out)
        self.assertEqual(load.errors, [])
        self.assertEqual(len(load.counts), 8)
        self.assertGreater(min(load.counts), 0)
        self.assertGreaterEqual(last - first, 6, "the recording did not go on beside the downloads")
        # Two frames a second for 8 s, give or take the start and a slow
        # encode on a busy machine.
        self.assertGreaterEqual(len(load.live_frames), 8, "the live view's frames stopped")
        self.assertGreater(len(set(load.thumbnails)), 1)
        self.assertEqual(proc.returncode, 0, text + err)
        self.assertNotIn("did not name a clip in time", text + err)
        records = journal(os.path.join(self.tmp, "journal"))
        self.assertFalse([r for r in records if r[0] == "spill"])
        self.assertIn("list check:     ok", text)
        boundary = boundary_line(text)
        self.assertIsNotNone(boundary, text)
        self.assertLess(boundary[1], boundary[2])
        front = sorted(r[1] for r in records if r[0] == "closed" and "/Movie/" in r[1])
        self.assertGreaterEqual(len(front), 8)
        self.assertEqual(frame_gaps(front, 15), [])
        print(f"{load.summary()}; {last - first} clips meanwhile, {len(front) - 2} whole without a gap; "
              f"{boundary[0]} boundaries, the slowest named in {boundary[1]} ms of {boundary[2]} ms")

    def test_no_server_records_all_the_same(self):
        proc, lines, out, reader = self.start("--http", "127.0.0.1:0", "--duration", "3")
        proc.wait(timeout=60)
        reader.join(timeout=10)
        err = proc.stderr.read()
        text = "".join(out)
        self.assertEqual(proc.returncode, 0, text + err)
        self.assertIn("rova-record: the HTTP server on 127.0.0.1:0 is not started: no password is set", err)
        self.assertNotIn("http server on", text)
        self.assertRegex(text, r"clips:          [1-9]")
        off_the_machine(self, "--http", "HTTP")


if __name__ == "__main__":
    main(sys.modules[__name__])
