#!/usr/bin/env python3
"""rova-record as systemd runs it (debian/rova-record.service), on a FUSE
FAT32 card image: the unit's command line, environment and stop signal, the
shipped configuration file, and a notify socket of the test's own in place
of systemd's.

  service_test.py ServiceTest.test_start_as_the_unit_would
  service_test.py ServiceTest.test_hung_card_stops_the_watchdog
  service_test.py ServiceTest.test_unit_verifies

This machine has no systemd as its init, so nothing is started through
systemctl: the test reads the unit and does what systemd would do with it
(NOTIFY_SOCKET, WATCHDOG_USEC, JOURNAL_STREAM for a standard output and
error that are the journal), short of the user, the groups and the
sandbox, which need a service manager.  Exit status 77 (CTest's skip code)
with the reason when this machine cannot mount a card image or has no
systemd-analyze.

Environment: ROVA_RECORD (path of rova-record), ROVA_RECORD_EMULATOR (as
for card_test.py), ROVA_CARDMODEL (the card model, for the hung card),
ROVACTL and ROVACTL_EMULATOR (rovactl, the client of the control socket, and
what runs a cross-built one; when ROVACTL is unset, as in the
ThreadSanitizer build, which builds no tools, the requests go through
Python's client)."""
import os
import json
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from card_test import EMULATOR, RECORD, Card, CardFixture, Unmountable, card_files, jpeg_ok, main, run
from control_test import ask

ROVACTL = os.environ.get("ROVACTL", "")
ROVACTL_EMULATOR = [a for a in os.environ.get("ROVACTL_EMULATOR", "").split(";") if a]

HERE = os.path.dirname(os.path.abspath(__file__))
DEBIAN = os.path.join(HERE, "..", "..", "debian")
UNIT = os.path.join(DEBIAN, "rova-record.service")
CONF = os.path.join(DEBIAN, "rova-record.conf")
INSTALLED = "/usr/bin/rova-record"
# A small live test picture: a clip a second, cheap to encode.
TEST_PICTURE = {"source": '"test"', "size": '"320x180"', "sub-size": '"160x90"', "fps": "10", "clip": "1", "pattern": '"ball"',
                "bitrate": "300", "sub-bitrate": "100"}
PRIORITY = re.compile(r"^<([0-7])>")


def unit_service(path=UNIT):
    """The [Service] section of a unit: {key: [values in order]}."""
    values, section = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line.strip("[]")
            elif section == "Service":
                key, _, value = line.partition("=")
                values.setdefault(key, []).append(value)
    return values


def signal_number(name):
    return getattr(signal, name if name.startswith("SIG") else "SIG" + name)


class Notifications:
    """The notify socket systemd would listen on: datagrams of KEY=VALUE
    lines, each kept with the time it came."""

    def __init__(self, directory):
        self.path = os.path.join(directory, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(0.05)
        self.got = []  # (monotonic time, {key: value})

    def poll(self, seconds=0.0):
        until = time.monotonic() + seconds
        while True:
            try:
                data = self.sock.recv(4096).decode()
                self.got.append((time.monotonic(), dict(l.split("=", 1) for l in data.splitlines() if "=" in l)))
                continue
            except socket.timeout:
                pass
            if time.monotonic() >= until:
                return

    def wait_for(self, key, value=None, timeout=30, proc=None, after=0.0):
        """Polls until a message with key (and value) comes after `after`;
        returns its time."""
        deadline = time.monotonic() + timeout
        while True:
            for at, message in self.got:
                if at >= after and key in message and (value is None or message[key] == value):
                    return at
            if proc is not None and proc.poll() is not None:
                raise AssertionError(f"rova-record ended ({proc.returncode}) before {key}")
            if time.monotonic() > deadline:
                raise AssertionError(f"no {key} within {timeout} s: {self.got}")
            self.poll(0.1)

    def times(self, key, since=0.0, until=float("inf")):
        return [at for at, m in self.got if key in m and since <= at <= until]

    def values(self, key):
        return [m[key] for _, m in self.got if key in m]

    def close(self):
        self.sock.close()


class ServiceTest(CardFixture):
    def notify_env(self, directory, watchdog_s):
        notes = Notifications(directory)
        self.addCleanup(notes.close)
        env = dict(os.environ, NOTIFY_SOCKET=notes.path, WATCHDOG_USEC=str(int(watchdog_s * 1e6)))
        env.pop("WATCHDOG_PID", None)
        return notes, env

    def start(self, cmd, env, output):
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=output, stderr=output, env=env)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        return proc

    # ------------------------------------------------------------ the unit
    def test_unit_verifies(self):
        """systemd-analyze verify of the unit as shipped, its ExecStart
        pointed at the built program (verify wants it to exist), with not
        a line of warning."""
        if shutil.which("systemd-analyze") is None:
            self.skipTest("no systemd-analyze (the systemd package; scripts/deps installs it)")
        if EMULATOR:
            self.skipTest("the unit is the same for every architecture: checked natively")
        with tempfile.TemporaryDirectory(prefix="rova_unit_") as tmp:
            copy = os.path.join(tmp, "rova-record.service")
            with open(UNIT) as f:
                text = f.read()
            self.assertIn(f"ExecStart={INSTALLED} ", text)
            with open(copy, "w") as f:
                f.write(text.replace(f"ExecStart={INSTALLED} ", f"ExecStart={os.path.abspath(RECORD)} "))
            r = run(["systemd-analyze", "verify", "--man=no", copy], 60, check=False)
            self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
        service = unit_service()
        self.assertEqual(service["Type"], ["notify"])
        self.assertEqual(service["NotifyAccess"], ["main"])
        # The statuses that a restart cannot mend are those of the recorder.
        self.assertEqual(service["RestartPreventExitStatus"], ["2 3 4 5"])

    # ------------------------------------------------- start as the unit would
    def test_start_as_the_unit_would(self):
        card = self.card("fat32")
        service = unit_service()
        argv = shlex.split(service["ExecStart"][-1])
        self.assertEqual(argv[0], INSTALLED)
        # The shipped file, the card's root and a test picture in it, in
        # place of /etc/rova-record.conf.
        conf = os.path.join(card.tmp, "rova-record.conf")
        with open(CONF) as f:
            text = f.read()
        self.assertRegex(text, r'(?m)^root = "/mnt/card"$')
        text = text.replace('root = "/mnt/card"', f'root = "{card.dir}"')
        text += "".join(f"{k} = {v}\n" for k, v in TEST_PICTURE.items())
        # The unit's RuntimeDirectory= (/run/rova-record), one of the test's.
        self.assertEqual(service["RuntimeDirectory"], ["rova-record"])
        self.assertRegex(text, r'(?m)^# control-socket = "/run/rova-record/control.sock"$')
        sock = os.path.join(card.tmp, "run", "rova-record", "control.sock")
        os.makedirs(os.path.dirname(sock))
        text += f'control-socket = "{sock}"\n'
        with open(conf, "w") as f:
            f.write(text)
        argv = [conf if a == "/etc/rova-record.conf" else a for a in argv[1:]]
        self.assertIn(conf, argv)
        notes, env = self.notify_env(card.tmp, watchdog_s=4)
        for assignment in service.get("Environment", []):
            for pair in shlex.split(assignment):
                key, _, value = pair.partition("=")
                env[key] = value
        # Standard output and error are the journal's stream, as under
        # systemd: the lines carry their priorities.
        out_path = os.path.join(card.tmp, "journal-stream")
        output = open(out_path, "w+")
        self.addCleanup(output.close)
        st = os.fstat(output.fileno())
        env["JOURNAL_STREAM"] = f"{st.st_dev}:{st.st_ino}"
        proc = self.start(EMULATOR + [RECORD] + argv, env, output)

        ready = notes.wait_for("READY", "1", timeout=60, proc=proc)
        ready_status = next(m["STATUS"] for _, m in notes.got if m.get("READY") == "1")
        self.assertRegex(ready_status, rf"^recording {re.escape(card.dir)}/Movie/\S+\.MP4$")
        # Clips and free space on the status line; the pings, from the card
        # thread, twice an interval.
        notes.wait_for("STATUS", timeout=30, proc=proc, after=ready)
        deadline = time.monotonic() + 30
        while not any(re.match(r"recording: [1-9]\d* clips, \S+ \S+ free, 0 deleted, 0 events, 0 photos$", s)
                      for s in notes.values("STATUS")):
            self.assertLess(time.monotonic(), deadline, f"no status with a clip: {notes.values('STATUS')}")
            self.assertIsNone(proc.poll())
            notes.poll(0.2)
        notes.wait_for("WATCHDOG", "1", timeout=10, proc=proc, after=ready + 2.5)

        # The programs around the recorder: an event and a photo through the
        # control socket, its status read, and the stop asked through it
        # rather than by systemd's KillSignal.
        def control(command, path, method):
            if ROVACTL:
                r = subprocess.run(ROVACTL_EMULATOR + [ROVACTL, *command, "--socket", sock], capture_output=True,
                                   text=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                return r.stdout
            code, body = ask(sock, method, path)
            self.assertEqual(code, 200, body)
            return json.dumps(body)

        self.assertRegex(control(["event"], "/event", "POST"), r'^(event 1 marked\n|.*"event": 1)')
        self.assertRegex(control(["photo"], "/photo", "POST"), r'^(photo 1 asked for\n|.*"photo": 1)')
        deadline = time.monotonic() + 60
        while True:
            code, status = ask(sock, "GET", "/status")
            self.assertEqual(code, 200)
            if status["events"] >= 1 and status["photos"] >= 1:
                break
            self.assertLess(time.monotonic(), deadline, f"no event copy and photo: {status}")
            self.assertIsNone(proc.poll())
            time.sleep(0.2)
        served = json.loads(control(["status", "--json"], "/status", "GET"))
        self.assertEqual((served["state"], served["root"], served["last_error"]), ("recording", card.dir, None))
        self.assertTrue(served["clip"].startswith(card.dir + "/Movie/"), served)
        # The notify socket's status line follows.
        notes.poll(1.5)
        self.assertRegex(notes.values("STATUS")[-1], r"recording: [1-9]\d* clips, .* [1-9]\d* events?, 1 photos?$")

        stop = time.monotonic()
        control(["stop"], "/stop", "POST")
        timeout = float(service.get("TimeoutStopSec", ["90s"])[-1].rstrip("s"))
        self.assertEqual(proc.wait(timeout=timeout), 0)
        notes.poll()
        notes.wait_for("STOPPING", "1", timeout=1, after=stop)
        self.assertFalse(os.path.lexists(sock), "the socket is removed at the exit")
        output.seek(0)
        lines = output.read().splitlines()
        # Every line, from standard output and error alike, with its priority.
        self.assertTrue(lines)
        self.assertEqual([l for l in lines if not PRIORITY.match(l)], [])
        self.assertIn("<5>recording movie clips of 1.0 s (MP4)", "\n".join(lines))
        self.assertIn("<5>stopping: finishing the last clip", lines)
        self.assertTrue(any(l.startswith("<6>list check:     ok") for l in lines), lines[-10:])
        # The pings never left more than the interval between them.
        pings = notes.times("WATCHDOG", since=ready, until=stop)
        self.assertGreaterEqual(len(pings), 2)
        self.assertLess(max(b - a for a, b in zip(pings, pings[1:])), 4.0, pings)

        on_card = card_files(card.dir)
        clips = sorted(p for p, d in on_card.items() if d == "Movie")
        self.assertGreaterEqual(len(clips), 2, lines[-20:])
        # The event's copy and the photo, on the card.
        self.assertTrue(any(d == "EMR" for d in on_card.values()), sorted(on_card.values()))
        photos = [p for p, d in on_card.items() if d == "Photo"]
        self.assertEqual(len(photos), 1, photos)
        self.assertTrue(jpeg_ok(photos[0]), photos[0])
        card.unmount()
        code, out = card.fsck()
        self.assertEqual(code, 0, out)

    # -------------------------------------------------------------- a hung card
    def test_hung_card_stops_the_watchdog(self):
        """A card that stops answering (the card model stalls every call on
        it) stops the pings within the interval; they go on once it answers
        again.  The main loop and the notify socket stay alive all along,
        which a ping from the main loop could not tell from health."""
        try:
            Card.check_machine("fat32", model=True)
        except Unmountable as e:
            self.skipTest(str(e))
        card = self.card("fat32", model=True)
        notes, env = self.notify_env(card.tmp, watchdog_s=1)
        env.pop("JOURNAL_STREAM", None)
        out_path = os.path.join(card.tmp, "output")
        output = open(out_path, "w+")
        self.addCleanup(output.close)
        args = ["--root", card.dir, "--config", "", "--control-socket", ""] + \
            [f"--{k}={v.strip(chr(34))}" for k, v in TEST_PICTURE.items()]
        proc = self.start(EMULATOR + [RECORD] + args, env, output)
        ready = notes.wait_for("READY", "1", timeout=60, proc=proc)
        notes.wait_for("WATCHDOG", "1", timeout=10, proc=proc, after=ready + 1)

        stalled = time.monotonic()
        card.model_proc.send_signal(signal.SIGUSR2)  # the card stops answering
        notes.poll(4.0)
        # A ping may be on its way at the stall; none after the interval and
        # a check's half interval.
        late = notes.times("WATCHDOG", since=stalled + 1.6)
        self.assertEqual(late, [], f"pings from a hung card: {[round(t - stalled, 2) for t in late]}")
        self.assertIsNone(proc.poll())
        card.model_proc.send_signal(signal.SIGUSR2)  # it answers again
        answered = time.monotonic()
        notes.wait_for("WATCHDOG", "1", timeout=15, proc=proc, after=answered)

        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=60), 0)
        output.seek(0)
        text = output.read()
        self.assertRegex(text, r"(?m)^warning: (a file's sync has not returned|the card thread has been in one task) "
                               r"for \d+ s")
        # Not the journal: the lines are as ever, with no prefix.
        self.assertIsNone(re.search(r"(?m)^<\d>", text), text[-2000:])
        self.assertIn("list check:     ok", text)


if __name__ == "__main__":
    main(sys.modules[__name__])
