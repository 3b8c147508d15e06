#!/usr/bin/env python3
"""The phone page (recorder/www) in a real browser: Debian's Chromium,
headless at a phone's size (390x844 CSS px), driven through chromedriver by
selenium, against a real rova-record recording the test picture onto a
FUSE FAT32 card and serving --http 127.0.0.1:0 (the port it got is on its
output) with a password from a file, and this tree's page (--http-www
recorder/www), whose files it serves at / and /static/ without a session.

In the page, as a person would: a wrong password is told in words, and
after too many the wait; the right one opens the status and the day's
recordings, newest first, each tile one on the card, the next page a tap
away without a recording twice (they come one a second meanwhile); every
control has a name and every picture a text; a photo shows as its own
thumbnail and as a picture; a clip plays (the video element reaches
HAVE_CURRENT_DATA and its time advances); its download (the page's
<a download>, into the download directory set through Chromium's
preferences) has the card's SHA-256; a protect makes the event copies on the
card, byte for byte the clip's files; a delete asks first in the page's own
dialog (Cancel keeps every file), then takes every file of the recording off
the card, and a protected one's event copies too when its box is ticked; the
live view, when the recorder answers GET /api/live, shows frames that
change, and when it does not, the page says so; no error of the page's
script; logging out brings the login back and the session is refused.  The
recorder then stops cleanly with the list it kept the card's, and the card
is clean.

Screenshots at the phone's size are written to the artefacts directory
(ROVA_BROWSER_ARTEFACTS, else browser-artefacts under the current
directory) and their paths printed; phone-page.png is the picture of the
recordings that docs/phone-page.png is taken from.

Run: browser_test.py BrowserTest.test_phone_page.  Exit status 77 (CTest's
skip code) with the reason when Chromium, chromedriver or selenium is
missing, or the machine cannot mount a card image.

Environment: ROVA_RECORD and ROVA_RECORD_EMULATOR as for card_test.py;
ROVA_CHROMIUM and ROVA_CHROMEDRIVER (default /usr/bin/chromium and
/usr/bin/chromedriver); ROVA_BROWSER_ARTEFACTS; TZ."""
import http.client
import json
import os
import re
import signal
import subprocess
import sys
import time

# Debian's python3-selenium is installed for Debian's own Python: a Python
# of another prefix (pyenv's, a virtual environment) finds it there, as its
# dependencies are pure Python.
try:
    import selenium  # noqa: F401
except ImportError:
    sys.path.append("/usr/lib/python3/dist-packages")
try:
    from selenium import webdriver
    from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
    NO_SELENIUM = None
except ImportError as e:
    NO_SELENIUM = f"selenium is not installed for {sys.executable} (python3-selenium; scripts/deps installs it): {e}"

from card_test import EMULATOR, RECORD, TEST_ARGS, CardFixture, card_files, main, run, sha256
from http_test import launch, served_port

# This tree's page, which the recorder is told to serve (installed, it
# serves /usr/share/rova-record/www).
WWW = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "www")
PAGE_FILES = {"/": ("index.html", "text/html"), "/static/app.js": ("app.js", "text/javascript"),
              "/static/style.css": ("style.css", "text/css")}
CHROMIUM = os.environ.get("ROVA_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("ROVA_CHROMEDRIVER", "/usr/bin/chromedriver")
ARTEFACTS = os.path.abspath(os.environ.get("ROVA_BROWSER_ARTEFACTS") or "browser-artefacts")
PASSWORD = "2468 by the car"
PHONE = (390, 844)
# The test picture's size: a photo is taken at it.
WIDTH, HEIGHT = 320, 180
# The waits in the page are for a recorder that may run under qemu-arm.
WAIT_S = 60


def settled_download(directory, name, timeout):
    """The path of a finished download (Chromium writes NAME.crdownload and
    renames it when done)."""
    path = os.path.join(directory, name)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path) and not os.path.exists(path + ".crdownload"):
            return path
        time.sleep(0.1)
    raise AssertionError(f"no download of {name} in {directory} after {timeout} s: {os.listdir(directory)}")


def event_copy(name):
    """The event copy's name of a clip's file: Movie/X.MP4 -> EMR/X.MP4,
    Movie_b_s/X_b_s.MP4 -> EMR_b_s/X_b_s.MP4."""
    directory, base = name.split("/", 1)
    return directory.replace("Movie", "EMR", 1) + "/" + base


class BrowserTest(CardFixture):
    def check_browser(self):
        if NO_SELENIUM:
            self.skipTest(NO_SELENIUM)
        for what, path, package in (("Chromium", CHROMIUM, "chromium"),
                                    ("chromedriver", CHROMEDRIVER, "chromium-driver")):
            if not os.access(path, os.X_OK):
                self.skipTest(f"{what} is not installed at {path} ({package}; scripts/deps installs it)")

    # ------------------------------------------------------------ recorder
    def start_recorder(self, card):
        password_file = os.path.join(card.tmp, "http-password")
        with open(password_file, "w") as f:
            f.write(PASSWORD + "\n")
        os.chmod(password_file, 0o640)
        cmd = EMULATOR + [RECORD, "--root", card.dir] + TEST_ARGS + [
            "--clip", "1", "--fps", "15", "--size", f"{WIDTH}x{HEIGHT}", "--sub-size", "160x90", "--pre-event", "0",
            "--post-event", "0", "--photo-every", "1", "--http", "127.0.0.1:0", "--http-password-file", password_file,
            "--http-www", WWW]
        # Its standard error to a file: a pipe no one reads while the page
        # is driven could fill and stop it.
        err = open(os.path.join(card.tmp, "rova-record.stderr"), "w+")
        self.addCleanup(err.close)
        proc, lines, out, reader = launch(cmd, stderr=err)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        port = served_port(lines, WAIT_S)
        if port is not None:
            return proc, port, out, err, reader
        proc.kill()
        proc.wait()
        self.fail(f"no 'http server on' line from rova-record: {''.join(out)[-2000:]}{self.text(err)[-3000:]}")

    @staticmethod
    def text(f):
        f.seek(0)
        return f.read()

    def wait_card(self, card, clips, photos):
        """Until the card holds `clips` finished main clips (the one being
        written besides) and `photos` photos."""
        deadline = time.monotonic() + WAIT_S
        while time.monotonic() < deadline:
            dirs = list(card_files(card.dir).values())
            if dirs.count("Movie") > clips and dirs.count("Photo") >= photos:
                return
            time.sleep(0.2)
        self.fail(f"fewer than {clips} clips and {photos} photo on the card within {WAIT_S} s")

    # ------------------------------------------------------------ browser
    def start_browser(self, downloads):
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                    f"--window-size={PHONE[0]},{PHONE[1]}", "--autoplay-policy=no-user-gesture-required"):
            options.add_argument(arg)
        options.add_experimental_option("prefs", {
            "download.default_directory": downloads,
            "download.prompt_for_download": False,
            "download.directory_upgrade": True,
        })
        service = Service(CHROMEDRIVER, log_path=os.path.join(ARTEFACTS, "chromedriver.log"))
        try:
            driver = webdriver.Chrome(service=service, options=options)
        except WebDriverException as e:
            raise AssertionError(f"Chromium did not start through {CHROMEDRIVER}: {e.msg}") from None
        self.addCleanup(driver.quit)
        # Headless Chromium keeps a window at least 500 px wide whatever
        # --window-size says: the page's viewport is set to the phone's.
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": PHONE[0], "height": PHONE[1], "deviceScaleFactor": 1, "mobile": True})
        return driver

    def shot(self, driver, name):
        path = os.path.join(ARTEFACTS, name)
        driver.save_screenshot(path)
        print(f"screenshot: {path}", flush=True)
        return path

    def until(self, driver, what, condition, timeout=WAIT_S):
        """Waits until condition(driver) is true-ish (stale elements of a
        grid drawn again are looked for again); returns its value."""
        def check(d):
            try:
                return condition(d)
            except StaleElementReferenceException:
                return False
        try:
            return WebDriverWait(driver, timeout, poll_frequency=0.1).until(check)
        except Exception:
            self.shot(driver, "failed-" + re.sub(r"\W+", "-", what) + ".png")
            message = driver.execute_script("const m = document.getElementById('message');"
                                            "return m && !m.hidden ? m.textContent : '';")
            raise AssertionError(f"the page did not show {what} within {timeout} s"
                                 f"{'; it says: ' + message if message else ''}") from None

    @staticmethod
    def visible(driver, element_id):
        return driver.find_element(By.ID, element_id).is_displayed()

    def tile(self, driver, rec_id):
        return driver.find_element(By.CSS_SELECTOR, f'.tile[data-id="{rec_id}"]')

    @staticmethod
    def tiles(driver):
        """(id, kind) of each tile of the grid, in its order."""
        return [(t.get_attribute("data-id"), t.get_attribute("data-type"))
                for t in driver.find_elements(By.CSS_SELECTOR, ".tile")]

    def log_in(self, driver, password):
        """A password typed and sent; what the login then says ("" once
        the page is open)."""
        field = driver.find_element(By.ID, "password")
        field.clear()
        field.send_keys(password)
        button = driver.find_element(By.CSS_SELECTOR, "#login button[type=submit]")
        button.click()
        # The button is disabled from the click until the answer is shown.
        self.until(driver, "the login's answer", lambda d: self.visible(d, "app") or button.is_enabled())
        return "" if self.visible(driver, "app") else driver.find_element(By.ID, "login-error").text

    def open_recording(self, driver, rec_id):
        # The last message lies over the bottom of the screen: tapped away,
        # as a person would.
        if self.visible(driver, "message"):
            driver.find_element(By.ID, "message").click()
        self.tile(driver, rec_id).click()
        self.until(driver, f"the player of {rec_id}", lambda d: self.visible(d, "viewer") and
                   d.find_element(By.ID, "download").get_attribute("href").split("/")[-1].startswith(rec_id))
        # The page scrolls to the player smoothly: a tap lands where a
        # button is only once it has come to rest.
        viewer = driver.find_element(By.ID, "viewer")
        last = [None]

        def at_rest(d):
            top = d.execute_script("return arguments[0].getBoundingClientRect().top", viewer)
            rest, last[0] = top == last[0], top
            return rest
        self.until(driver, "the player at rest", at_rest)

    def listed_files(self, driver):
        """The files of the recording in the player, as its list of files
        names them ("Movie/X.MP4")."""
        return [a.get_attribute("textContent") for a in driver.find_elements(By.CSS_SELECTOR, "#file-list a")]

    def card_files_of(self, card, rec_id):
        return sorted(os.path.relpath(p, card.dir) for p in card_files(card.dir) if os.path.basename(p).startswith(rec_id))

    def ask(self, port, driver, target):
        """GET of the API with the page's session, beside the page: (status,
        the JSON answer, Content-Type); a stream is cut off after its head
        (its answer None)."""
        cookie = driver.get_cookie("rova_session")
        self.assertIsNotNone(cookie, "no session cookie after the login")
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        try:
            c.request("GET", target, headers={"Cookie": f"rova_session={cookie['value']}"})
            r = c.getresponse()
            content_type = r.getheader("Content-Type", "")
            return r.status, json.loads(r.read()) if content_type.startswith("application/json") else None, content_type
        finally:
            c.close()

    # ------------------------------------------------------------ the case
    def test_phone_page(self):
        self.check_browser()
        help_text = run(EMULATOR + [RECORD, "--help"], 60, check=False).stdout
        if "--http " not in help_text:
            # Only a build from before the HTTP server can be without it.
            self.skipTest(f"{RECORD} has no HTTP server (no --http in its --help)")
        card = self.card("fat32")
        os.makedirs(ARTEFACTS, exist_ok=True)
        downloads = os.path.join(card.tmp, "downloads")
        os.mkdir(downloads)
        proc, port, out, err, reader = self.start_recorder(card)
        # More recordings than the page's first page shows (24): a clip
        # and a photo a second.
        self.wait_card(card, 14, 13)
        # The page's files, served without a session (they hold nothing of
        # the card's), each as this tree has it, of its type.
        for target, (name, content_type) in PAGE_FILES.items():
            with self.subTest(served=target):
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                c.request("GET", target)
                r = c.getresponse()
                body = r.read()
                c.close()
                self.assertEqual(r.status, 200)
                self.assertEqual(r.getheader("Content-Type", "").split(";")[0], content_type)
                with open(os.path.join(WWW, name), "rb") as f:
                    self.assertEqual(body, f.read())
        driver = self.start_browser(downloads)
        base = f"http://127.0.0.1:{port}"

        # The login; a wrong password is told in words.
        driver.get(base + "/")
        self.until(driver, "the login", lambda d: self.visible(d, "login"))
        self.assertEqual(driver.execute_script("return [innerWidth, innerHeight]"), list(PHONE))
        self.assertFalse(self.visible(driver, "app"))
        self.shot(driver, "01-login.png")
        self.assertEqual(self.log_in(driver, "1111"), "Wrong password or PIN.")
        self.shot(driver, "02-wrong-password.png")
        # Guessing on: the server makes the guesser wait, and the page says
        # how long.
        for _ in range(10):
            said = self.log_in(driver, "1111")
            if said != "Wrong password or PIN.":
                break
        m = re.fullmatch(r"Too many wrong tries\. Wait (\d+) seconds?, then try again\.", said)
        self.assertIsNotNone(m, said)
        self.shot(driver, "03-wait.png")
        time.sleep(int(m.group(1)) + 0.5)
        self.assertEqual(self.log_in(driver, PASSWORD), "")

        # The status and the day's recordings: every tile one on the card.
        self.until(driver, "the recordings", lambda d: self.visible(d, "app") and self.tiles(d))
        self.until(driver, "the status", lambda d: d.find_element(By.ID, "state").text == "Recording")
        self.assertRegex(driver.find_element(By.ID, "free").text, r"^\d+(\.\d)? (kB|MB|GB)$")
        self.assertEqual(driver.find_element(By.ID, "events").text, "0")
        today = time.strftime("%Y-%m-%d")
        day = driver.find_element(By.CSS_SELECTOR, f'#days .chip[data-day="{today}"]')
        day.click()
        self.until(driver, "the day chosen", lambda d: d.find_element(
            By.CSS_SELECTOR, f'#days .chip[data-day="{today}"]').get_attribute("aria-pressed") == "true")
        first = self.tiles(driver)
        count = int(re.search(r"\((\d+)\)$", driver.find_element(
            By.CSS_SELECTOR, f'#days .chip[data-day="{today}"]').text).group(1))
        # More than a page: the rest is a tap away, and the recordings made
        # since the first page (one a second) do not come twice.
        self.assertLess(len(first), count)
        # The first screenful's thumbnails, made by the recorder as the page
        # asks for them.
        self.until(driver, "the first thumbnails", lambda d: d.execute_script(
            "return [...document.querySelectorAll('.tile')].slice(0, 6).every("
            "t => { const i = t.querySelector('img'); return i && i.complete && i.naturalWidth > 0; })"))
        self.shot(driver, "phone-page.png")
        # Until the recorder lists one made since the first page.
        deadline = time.monotonic() + WAIT_S
        while self.ask(port, driver, f"/api/recordings?day={today}&limit=1")[1]["recordings"][0]["id"] <= first[0][0]:
            self.assertLess(time.monotonic(), deadline, "no new recording listed")
            time.sleep(0.2)
        driver.find_element(By.ID, "more").click()
        self.until(driver, "the next page", lambda d: len(self.tiles(d)) > len(first))
        tiles = self.tiles(driver)
        ids = [rec_id for rec_id, _ in tiles]
        self.assertEqual(ids, sorted(set(ids), reverse=True))
        self.assertEqual(ids[:len(first)], [rec_id for rec_id, _ in first])
        self.assertGreaterEqual(len(ids), count)
        tiles = dict(tiles)
        for rec_id, kind in tiles.items():
            self.assertTrue(rec_id.startswith(today.replace("-", "_")), rec_id)
            self.assertIn({"movie": f"Movie/{rec_id}.MP4", "photo": f"Photo/{rec_id}.JPG"}[kind],
                          self.card_files_of(card, rec_id))
        movies = [i for i in ids if tiles[i] == "movie"]
        photos = [i for i in ids if tiles[i] == "photo"]
        self.assertGreaterEqual(len(movies), 6)
        self.assertGreaterEqual(len(photos), 1)
        # Every control has a name a screen reader says, every picture a text.
        unnamed = driver.execute_script("""
            const bad = [];
            for (const e of document.querySelectorAll('button, a, select, input')) {
              const name = (e.getAttribute('aria-label') || e.textContent || '').trim();
              if (!name && !(e.labels && e.labels.length)) bad.push(e.outerHTML.slice(0, 120));
            }
            for (const e of document.querySelectorAll('img:not([alt])')) bad.push(e.outerHTML.slice(0, 120));
            return bad;""")
        self.assertEqual(unnamed, [])
        played, protected, deleted = movies[-1], movies[-2], movies[-3]

        # A clip's thumbnail (its first frame, made by the recorder when
        # first asked for) and its length, one second, in its caption.
        clip = self.tile(driver, movies[-1])
        driver.execute_script("arguments[0].scrollIntoView()", clip)
        thumbnail = clip.find_element(By.TAG_NAME, "img")
        self.until(driver, "the clip's thumbnail", lambda d: d.execute_script(
            "return arguments[0].complete && arguments[0].naturalWidth", thumbnail) == 320)
        self.assertRegex(clip.find_element(By.CLASS_NAME, "size").text, r"^0:01$")

        # A photo: its own thumbnail in the grid, the picture in the player.
        photo = self.tile(driver, photos[-1])
        driver.execute_script("arguments[0].scrollIntoView()", photo)
        thumbnail = photo.find_element(By.TAG_NAME, "img")
        self.until(driver, "the photo's thumbnail", lambda d: d.execute_script(
            "return arguments[0].complete && arguments[0].naturalWidth", thumbnail) == WIDTH)
        self.assertRegex(thumbnail.get_attribute("alt"), r"^Photo at \d\d:\d\d:\d\d$")
        self.open_recording(driver, photos[-1])
        picture = driver.find_element(By.ID, "photo")
        self.until(driver, "the photo", lambda d: d.execute_script(
            "return arguments[0].complete && arguments[0].naturalWidth", picture) == WIDTH)
        self.assertFalse(self.visible(driver, "player"))
        self.assertFalse(self.visible(driver, "protect"), "a photo has no event copy to make")
        self.assertTrue(driver.find_element(By.ID, "download").get_attribute("href").endswith(
            f"/api/files/Photo/{photos[-1]}.JPG"))
        self.shot(driver, "04-photo.png")

        # A clip plays: HAVE_CURRENT_DATA at least, and its time advances.
        self.open_recording(driver, played)
        video = driver.find_element(By.ID, "player")
        self.assertTrue(video.get_attribute("src").endswith(f"/api/files/Movie/{played}.MP4"))
        self.until(driver, "the clip loaded", lambda d: d.execute_script("return arguments[0].readyState", video) >= 2)
        driver.execute_script("arguments[0].muted = true; arguments[0].play();", video)
        self.until(driver, "the clip playing", lambda d: d.execute_script("return arguments[0].currentTime", video) > 0.5)
        self.assertIsNone(driver.execute_script("return arguments[0].error", video))
        self.shot(driver, "05-player.png")

        # Its download is the card's file, byte for byte.
        link = driver.find_element(By.ID, "download")
        self.assertEqual(link.get_attribute("download"), f"{played}.MP4")
        link.click()
        got = settled_download(downloads, f"{played}.MP4", WAIT_S)
        self.assertEqual(sha256(got), sha256(os.path.join(card.dir, f"Movie/{played}.MP4")))

        # Protect: the event copy of each of its files on the card.
        self.open_recording(driver, protected)
        clip_files = self.listed_files(driver)
        self.assertIn(f"Movie/{protected}.MP4", clip_files)
        driver.find_element(By.ID, "protect").click()
        self.until(driver, "the clip protected", lambda d: d.find_element(By.ID, "protect").text == "Protected")
        self.assertFalse(driver.find_element(By.ID, "protect").is_enabled())
        self.assertIn("Protected", driver.find_element(By.ID, "message").text)
        for name in clip_files:
            with self.subTest(copy_of=name):
                self.assertEqual(sha256(os.path.join(card.dir, event_copy(name))), sha256(os.path.join(card.dir, name)))
        self.assertEqual(sorted(self.listed_files(driver)), sorted(clip_files + [event_copy(n) for n in clip_files]))
        self.until(driver, "the protected badge", lambda d: self.tile(d, protected).find_element(
            By.CSS_SELECTOR, ".badge").text == "Protected")
        self.shot(driver, "06-protected.png")

        # Delete: the page's own dialog first; Cancel keeps every file.
        self.open_recording(driver, deleted)
        files = self.card_files_of(card, deleted)
        self.assertEqual(sorted(self.listed_files(driver)), files)
        dialog = driver.find_element(By.ID, "confirm")
        driver.find_element(By.ID, "delete").click()
        self.until(driver, "the confirmation", lambda d: dialog.get_attribute("open") is not None)
        self.assertIn(f"({len(files)} files", driver.find_element(By.ID, "confirm-text").text)
        self.assertFalse(driver.find_element(By.ID, "confirm-events").is_displayed(), "no event copy to offer")
        self.shot(driver, "07-confirm.png")
        driver.find_element(By.ID, "confirm-cancel").click()
        self.until(driver, "the confirmation closed", lambda d: dialog.get_attribute("open") is None)
        self.assertEqual(self.card_files_of(card, deleted), files)
        driver.find_element(By.ID, "delete").click()
        self.until(driver, "the confirmation", lambda d: dialog.get_attribute("open") is not None)
        driver.find_element(By.ID, "confirm-delete").click()
        self.until(driver, "the recording gone from the grid",
                   lambda d: not d.find_elements(By.CSS_SELECTOR, f'.tile[data-id="{deleted}"]'))
        self.assertEqual(driver.find_element(By.ID, "message").text, f"Deleted {len(files)} files.")
        self.assertFalse(self.visible(driver, "viewer"))
        self.assertEqual(self.card_files_of(card, deleted), [])

        # The protected one, its event copies with it when the box is ticked.
        self.open_recording(driver, protected)
        files = self.card_files_of(card, protected)
        self.assertTrue(any(n.startswith("EMR/") for n in files), files)
        driver.find_element(By.ID, "delete").click()
        self.until(driver, "the confirmation", lambda d: dialog.get_attribute("open") is not None)
        driver.find_element(By.ID, "confirm-events").click()
        driver.find_element(By.ID, "confirm-delete").click()
        self.until(driver, "the protected recording gone",
                   lambda d: not d.find_elements(By.CSS_SELECTOR, f'.tile[data-id="{protected}"]'))
        self.assertEqual(driver.find_element(By.ID, "message").text, f"Deleted {len(files)} files.")
        self.assertEqual(self.card_files_of(card, protected), [])

        # The live view: frames that change when the recorder has it, a
        # note when it has not.
        status, _, content_type = self.ask(port, driver, "/api/live")
        if status == 200 and content_type.startswith("multipart/x-mixed-replace"):
            driver.find_element(By.ID, "live-toggle").click()
            live = driver.find_element(By.ID, "live-image")
            self.until(driver, "a live frame", lambda d: d.execute_script(
                "return arguments[0].complete && arguments[0].naturalWidth > 0", live))
            first = live.screenshot_as_png
            self.until(driver, "the live view's frames changing", lambda d: live.screenshot_as_png != first, 30)
            self.shot(driver, "08-live.png")
            driver.find_element(By.ID, "live-toggle").click()
            self.assertFalse(live.is_displayed())
        else:
            print(f"live view: GET /api/live answers {status} ({content_type}): the page's note is checked instead")
            self.assertFalse(self.visible(driver, "live-toggle"))
            self.assertEqual(driver.find_element(By.ID, "live-note").text,
                             "No live view: this dashcam does not offer one.")

        # Not one error of the page's script on the way (refused requests
        # are the network's entries, not the script's).
        errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE" and e["source"] == "javascript"]
        self.assertEqual(errors, [])

        # The same page in a phone's dark scheme, for a look.
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                               {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        self.open_recording(driver, movies[0])
        self.shot(driver, "09-dark.png")
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})

        # Logging out: the login again, and the session refused.
        driver.find_element(By.ID, "logout").click()
        self.until(driver, "the login after logging out", lambda d: self.visible(d, "login"))
        status = driver.execute_async_script(
            "const done = arguments[arguments.length - 1]; fetch('/status').then(r => done(r.status));")
        self.assertEqual(status, 401)

        # The recorder stops as a service is stopped; what it kept is the card's.
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=WAIT_S)
        reader.join(timeout=10)
        errors = self.text(err)
        self.assertEqual(proc.returncode, 0, "".join(out)[-3000:] + errors[-3000:])
        self.assertIn("list check:     ok", "".join(out))
        self.assertNotIn(PASSWORD, "".join(out) + errors)
        card.unmount()
        code, fsck_out = card.fsck()
        self.assertEqual(code, 0, fsck_out)


if __name__ == "__main__":
    main(sys.modules[__name__])
