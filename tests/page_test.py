#!/usr/bin/python3
"""The page of `karvel serve` in a real headless Chromium (Debian's chromium
and chromium-driver, through python3-selenium): the gap map, the play
button of each playable row and the playing row marked, the controls in
sight, a VP9 WebM download that plays, advances and seeks; what the
download's client says it fetches (aMule's channel, answered by a stand-in
of it), in words and as blocks on the map; the warning of a
download read from its .bak copy and the reasons of those that cannot be
played, in words with the path on hover; a download the browser cannot play
handed to another player; where a stream stands on the bar, the playing
row's picture that waits for data the client is fetching and plays on when
it comes, and the page once the server has gone; a page of another origin
that can neither play a stream nor learn its size; a name's format
characters written out, never obeyed; the player's controls in
sight with many rows at 1280, 390 and 360 px, the rows whole at a phone's
width; a gap met after playback began told as one, with its place; the
map seeking where the stream keeps offsets. Screenshots of the page are
kept (SCREENSHOT, and beside it SCREENSHOT less .png plus -waiting.png,
-gap.png, -map.png and -WIDTH.png for each width).

    page_test.py KARVEL MAKE_DOWNLOAD SCREENSHOT [unittest options]

Exit status 77 (a skip) when Chromium, its driver, ffmpeg or ffprobe is
missing.
"""

import base64
import functools
import http.server
import hashlib
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

KARVEL = MAKE = SCREENSHOT = None


def wait_for(condition, seconds, what):
    deadline = time.time() + seconds
    while time.time() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("gave up waiting for " + what)


def make(*args):
    subprocess.run([MAKE, *map(str, args)], check=True)


def encode(path, *codec):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=duration=12:size=320x240:rate=25",
                    *codec, path], check=True)


class FakeAmule(threading.Thread):
    """aMule's External Connections as aMule 2.3.3 answers them, for one download: the
    login (password "probe"), and its download queue: downloading from three sources,
    the blocks given requested. The byte planes go in the first answer only, as aMule
    sends a plane only when it changed."""

    def __init__(self, met_path, requested):
        super().__init__(daemon=True)
        with open(met_path, "rb") as met:
            self.hash = met.read(21)[5:21]
        self.size, self.requested = None, requested
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.asked = 0

    @staticmethod
    def tag(name, kind, data=b"", children=()):
        head = struct.pack(">HBI", name << 1 | (1 if children else 0), kind, FakeAmule.nominal(data, children))
        return head + (struct.pack(">H", len(children)) + b"".join(children) if children else b"") + data

    @staticmethod
    def nominal(data, children):
        # A tag's length counts its data and each child with its header, as if every number were plain.
        return len(data) + sum(child_length for child_length in (FakeAmule.length_of(c) for c in children))

    @staticmethod
    def length_of(tag):
        name, kind, length = struct.unpack(">HBI", tag[:7])
        return length + 7 + (2 if name & 1 else 0)

    @staticmethod
    def number(name, value, width=8):
        return FakeAmule.tag(name, {1: 2, 2: 3, 4: 4, 8: 5}[width], value.to_bytes(width, "big"))

    @staticmethod
    def planes(numbers):
        """64-bit numbers as byte planes, run-length coded as aMule codes them."""
        raw = bytes((n >> (8 * j)) & 0xFF for j in range(8) for n in numbers)
        out, i = bytearray(), 0
        while i < len(raw):
            run = 1
            while i + run < len(raw) and raw[i + run] == raw[i] and run < 255:
                run += 1
            out += bytes([raw[i], raw[i], run]) if run > 1 else bytes([raw[i]])
            i += run
        return bytes(out)

    @staticmethod
    def packet(op, tags):
        payload = bytes([op]) + struct.pack(">H", len(tags)) + b"".join(tags)
        return struct.pack(">II", 0x20, len(payload)) + payload

    def queue(self, first):
        children = [self.number(0x0308, 0, 1), self.number(0x030A, 3, 1), self.number(0x030D, 3, 1),
                    self.number(0x0307, 220 * 1024, 4), self.number(0x0309, 1, 1), self.number(0x0306, 0, 4)]
        if first:
            children += [self.tag(0x0301, 6, b"clip.webm\0"), self.tag(0x031E, 9, self.hash),
                         self.number(0x0303, self.size, 8),
                         self.tag(0x0314, 1, self.planes([n for start, end in self.requested for n in (start, end - 1)]))]
        return self.packet(0x1F, [self.tag(0x0300, 2, b"\x01", children)])

    def run(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(connection,), daemon=True).start()

    def serve(self, connection):
        salt, first = 0x1234ABCD, True
        with connection:
            while True:
                head = connection.recv(8, socket.MSG_WAITALL)
                if len(head) < 8:
                    return
                length = struct.unpack(">I", head[4:])[0]
                payload = connection.recv(length, socket.MSG_WAITALL) if length else b""
                op = payload[0]
                if op == 0x02:
                    answer = self.packet(0x4F, [self.number(0x000B, salt)])
                elif op == 0x50:
                    expected = hashlib.md5((hashlib.md5(b"probe").hexdigest() +
                                            hashlib.md5(b"%X" % salt).hexdigest()).encode()).digest()
                    good = expected in payload
                    answer = self.packet(0x04, [self.tag(0x050B, 6, b"2.3.3\0")]) if good else \
                        self.packet(0x03, [self.tag(0x0000, 6, b"Authentication failed: wrong password.\0")])
                elif op == 0x0D:
                    self.asked += 1
                    answer = self.queue(first or b"\x00\x08" not in payload)
                    first = False
                else:
                    answer = self.packet(0x01, [])
                connection.sendall(answer)

    def stop(self):
        self.listener.close()


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.clips = tempfile.mkdtemp(prefix="karvel-page-clips-")
        cls.webm = os.path.join(cls.clips, "clip.webm")
        encode(cls.webm, "-c:v", "libvpx-vp9", "-b:v", "400k", "-deadline", "realtime", "-cpu-used", "8", "-g", "25")
        cls.avi = os.path.join(cls.clips, "clip.avi")
        encode(cls.avi, "-c:v", "mpeg4", "-q:v", "5")
        # H.264 in MP4: its index sends the decoder into a zero-filled gap,
        # where WebM's demuxer finds the next cluster.
        cls.mp4 = os.path.join(cls.clips, "clip.mp4")
        encode(cls.mp4, "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "25", "-movflags", "+faststart")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.clips, ignore_errors=True)

    def setUp(self):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        self.dir = tempfile.mkdtemp(prefix="karvel-page-test-")
        self.folder = os.path.join(self.dir, "Temp")
        os.mkdir(self.folder)
        self.server = None
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium")
        for argument in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                         "--disable-background-networking", "--disable-component-update", "--disable-sync",
                         "--autoplay-policy=no-user-gesture-required", "--window-size=1200,1000",
                         "--user-data-dir=" + os.path.join(self.dir, "profile")):
            options.add_argument(argument)
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium does not start as root without it
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.browser = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)

    def tearDown(self):
        self.browser.quit()
        if self.server:
            self.server.terminate()
            self.server.wait(timeout=10)
            self.server.stdout.close()
            self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def serve(self, *args):
        """`karvel serve -v` of the test's folder; its requests logged to a file."""
        if self.server:  # a test that serves again
            self.server.terminate()
            self.server.wait(timeout=10)
            self.server.stdout.close()
            self.log.close()
        self.log = open(os.path.join(self.dir, "requests.log"), "w+")
        self.server = subprocess.Popen([KARVEL, "serve", "-v", "--port", "0", *args, self.folder],
                                       stdout=subprocess.PIPE, stderr=self.log)
        line = self.server.stdout.readline().decode()
        while line and not line.startswith("http://"):  # what it found, then the page
            line = self.server.stdout.readline().decode()
        self.url = line.split()[0] if line else ""
        self.assertTrue(self.url.startswith("http://127.0.0.1:"), "serve said %r" % self.url)
        self.browser.get(self.url)
        wait_for(lambda: self.script("return document.body.dataset.loaded === '1'"), 20, "the list")

    def screenshot(self, path, whole=True):
        """The whole page, below the window's end too; or what the window shows."""
        shot = self.browser.execute_cdp_cmd("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": whole})
        with open(path, "wb") as out:
            out.write(base64.b64decode(shot["data"]))
        self.assertGreater(os.path.getsize(path), 10000)

    def script(self, code, *args):
        return self.browser.execute_script(code, *args)

    def row(self, download_id):
        from selenium.webdriver.common.by import By
        return self.browser.find_element(By.CSS_SELECTOR, '#downloads li[data-id="%s"]' % download_id)

    def text_of(self, download_id, part):
        from selenium.webdriver.common.by import By
        return self.row(download_id).find_element(By.CSS_SELECTOR, part).text

    def marks(self, download_id):
        """The playhead marks of a row's map as drawn now: class, position, and left edge as a share of the bar."""
        return self.script("""
            const map = document.querySelector('#downloads li[data-id="' + arguments[0] + '"] .map');
            const bar = map.getBoundingClientRect();
            return [...map.querySelectorAll('.playhead')].map(mark => ({
                class: mark.className, position: Number(mark.dataset.position),
                left: (mark.getBoundingClientRect().left + mark.getBoundingClientRect().width / 2 - bar.left) / bar.width}));
        """, download_id)

    def play_button(self, download_id):
        from selenium.webdriver.common.by import By
        return self.row(download_id).find_element(By.CSS_SELECTOR, "button.play")

    def video(self, what):
        return self.script("return document.getElementById('video')." + what)

    def viewport(self, width, height):
        """The page as a window of that many CSS pixels shows it (a phone's, at 390 and 360)."""
        self.browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                     {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
        wait_for(lambda: self.script("return innerWidth") == width, 10, "the window's width")

    def rect(self, element):
        return self.script("const r = arguments[0].getBoundingClientRect();"
                           "return {left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width,"
                           "        height: r.height};", element)

    def in_sight(self, element):
        """Whole in the window, and what a tap on its middle reaches (nothing drawn over it)."""
        return self.script("""
            const r = arguments[0].getBoundingClientRect();
            if (r.width === 0 || r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth) return false;
            const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            return hit !== null && (hit === arguments[0] || arguments[0].contains(hit));
        """, element)

    def click_map(self, download_id, share):
        """A click on a row's map, that share of the way along it."""
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.by import By

        bar = self.row(download_id).find_element(By.CSS_SELECTOR, ".map")
        self.script("arguments[0].scrollIntoView({block: 'center'})", bar)
        width = self.rect(bar)["width"]
        ActionChains(self.browser).move_to_element_with_offset(bar, int((share - 0.5) * width), 0).click().perform()

    def test_the_page_shows_the_map_plays_and_seeks_and_marks_the_playing_row(self):
        from selenium.webdriver.common.by import By

        size = os.path.getsize(self.webm)
        # Received all but a range near the end, where the video is not played.
        make("emule", self.folder, "001", "--from", self.webm, "--name", "clip.webm",
             "%d-%d" % (size * 9 // 10, size * 9 // 10 + 3000))
        # A name in a script of its own, complete.
        make("amule", self.folder, "002", "--from", self.webm, "--name", "東京 夜景.webm")
        self.serve()
        browser = self.browser
        names = [e.text for e in browser.find_elements(By.CSS_SELECTOR, "#downloads .name")]
        self.assertEqual(names, ["clip.webm", "東京 夜景.webm"])
        gaps = self.row("001").find_elements(By.CSS_SELECTOR, ".map .gap")
        self.assertEqual(len(gaps), 1)
        self.assertGreater(gaps[0].size["width"], 0)
        self.assertRegex(self.text_of("001", ".share"), r"^9\d\.\d%$")
        self.assertEqual(self.text_of("002", ".badge"), "complete")

        # Nothing plays until asked; each playable row has a button in sight.
        self.assertFalse(browser.find_element(By.ID, "player").is_displayed())
        for download_id in ("001", "002"):
            self.assertTrue(self.play_button(download_id).is_displayed())
            self.assertEqual(self.play_button(download_id).text, "▶ Play")
        self.script("document.getElementById('video').muted = true")
        self.play_button("001").click()
        wait_for(lambda: self.video("currentTime") > 1.0, 30, "the video's time to advance")
        # The playing row is marked, in words too, and its button pauses.
        self.assertIn("playing", self.row("001").get_attribute("class").split())
        self.assertNotIn("playing", self.row("002").get_attribute("class").split())
        self.assertEqual(self.text_of("001", ".badge"), "playing")
        self.assertEqual(self.play_button("001").text, "❚❚ Pause")
        self.assertEqual(browser.find_element(By.ID, "now").text, "clip.webm")
        # The controls are there without a pointer over the video.
        for control in ("toggle", "seek", "time", "duration", "mute", "full"):
            self.assertTrue(browser.find_element(By.ID, control).is_displayed(), control)
        self.assertRegex(browser.find_element(By.ID, "duration").text, r"^0:1[12]$")

        # A seek lands where it was asked, and the video goes on from there.
        self.script("const v = document.getElementById('video'); v.dataset.seeked = '';"
                    "v.addEventListener('seeked', () => v.dataset.seeked = String(v.currentTime), {once: true});"
                    "v.currentTime = 6.0;")
        landed = wait_for(lambda: self.video("dataset.seeked"), 30, "the seek")
        self.assertAlmostEqual(float(landed), 6.0, delta=0.5)
        wait_for(lambda: self.video("currentTime") > 6.5, 30, "the time to go on after the seek")
        self.assertEqual(self.video("error"), None)
        self.assertTrue(browser.find_element(By.ID, "cannot").get_attribute("hidden"))

        # The other row's button takes the player over; the first one's pauses.
        self.play_button("002").click()
        wait_for(lambda: self.video("dataset.id") == "002" and self.video("currentTime") > 0.5, 30, "the second video")
        self.assertNotIn("playing", self.row("001").get_attribute("class").split())
        self.assertIn("playing", self.row("002").get_attribute("class").split())
        self.play_button("002").click()
        wait_for(lambda: self.video("paused"), 10, "the pause")
        self.assertEqual(self.play_button("002").text, "▶ Play")
        self.assertEqual(self.text_of("002", ".badge"), "paused")

        # The list the page draws from.
        downloads = json.loads(self.script("return fetch('/api/downloads').then(r => r.text())"))
        self.assertEqual([d["url"] for d in downloads], ["/stream/001", "/stream/002"])
        self.assertEqual([d["type"] for d in downloads], ["video/webm", "video/webm"])

    def test_a_bak_copy_is_warned_of_and_unplayable_downloads_say_why_in_words(self):
        from selenium.webdriver.common.by import By

        make("amule", self.folder, "001", "--from", self.webm, "--name", "clip.webm")
        # The client's part.met damaged, its .bak copy whole.
        size = os.path.getsize(self.webm)
        make("emule", self.folder, "002", "--from", self.webm, "--name", "rescued.webm",
             "%d-%d" % (size * 8 // 10, size * 8 // 10 + 2000))
        met = os.path.join(self.folder, "002.part.met")
        shutil.copy(met, met + ".bak")
        with open(met, "r+b") as damaged:
            damaged.truncate(30)
        # Nothing received yet: an empty part file, just added, and one at rest.
        make("amule", self.folder, "003", "--size", 5000, "--name", "later.mkv", "--received", 0)
        make("amule", self.folder, "005", "--size", 5000, "--name", "paused.mkv", "--received", 0)
        for name in ("005.part", "005.part.met", "005.part.met.bak"):
            if os.path.exists(os.path.join(self.folder, name)):
                os.utime(os.path.join(self.folder, name), (time.time() - 3600, time.time() - 3600))
        # A part.met that cannot be read, and no .bak.
        with open(os.path.join(self.folder, "004.part.met"), "wb") as broken:
            broken.write(b"\xe0" + b"\0" * 22 + b"\x01\0\0\0" + b"\x02\x01")
        self.serve()

        warning = self.row("002").find_element(By.CSS_SELECTOR, ".warning")
        self.assertEqual(warning.text, "rescued.webm is shown from the client's backup copy (.bak): "
                                       "its part.met is damaged.")
        self.assertIn(met + ".bak", warning.get_attribute("title"))
        self.assertTrue(self.play_button("002").is_displayed())
        self.assertEqual(self.text_of("001", ".warning"), "")

        # All of it is missing: past its empty part file nothing has come.
        self.assertEqual(self.row("003").find_element(By.CSS_SELECTOR, ".map .gap").size["width"],
                         self.row("003").find_element(By.CSS_SELECTOR, ".map").size["width"])
        # Just added: it can be played, and its stream waits for the first bytes.
        self.assertTrue(self.play_button("003").is_displayed())
        self.assertEqual(self.text_of("003", ".status"), "waiting for the first bytes")
        self.assertEqual(self.text_of("003", ".error"), "")
        # At rest: nothing to wait for, said in words.
        paused = self.row("005").find_element(By.CSS_SELECTOR, ".error")
        self.assertEqual(paused.text, "Nothing of paused.mkv has been received yet.")
        self.assertEqual(paused.get_attribute("title"), "nothing has been received yet: the part file named by " +
                         os.path.join(self.folder, "005.part.met") + " is empty: " +
                         os.path.join(self.folder, "005.part"))
        broken = self.row("004").find_element(By.CSS_SELECTOR, ".error")
        self.assertEqual(broken.text, "karvel cannot read 004.part.met, the client's file that describes this download.")
        self.assertIn(os.path.join(self.folder, "004.part.met"), broken.get_attribute("title"))
        self.assertIn("cut short", broken.get_attribute("title"))
        for download_id in ("004", "005"):
            self.assertFalse(self.play_button(download_id).is_displayed(), download_id)
            self.assertNotIn(self.folder, self.row(download_id).text)

        # The warned download plays.
        self.script("document.getElementById('video').muted = true")
        self.play_button("002").click()
        wait_for(lambda: self.video("currentTime") > 1.0, 30, "the video from the .bak copy")
        self.assertEqual(self.video("error"), None)

        # No request the page makes is refused: the icon is in the page.
        logged = [entry["message"] for entry in self.browser.get_log("browser") if entry["level"] == "SEVERE"]
        self.assertEqual(logged, [])
        self.log.flush()
        requests = open(self.log.name).read()
        self.assertIn("GET /api/downloads 200", requests)
        self.assertNotIn("favicon", requests)
        self.screenshot(SCREENSHOT)

    def test_a_download_the_browser_cannot_play_is_handed_to_another_player(self):
        from selenium.webdriver.common.by import By

        make("amule", self.folder, "001", "--from", self.avi, "--name", "old film.avi")
        self.serve()
        browser = self.browser
        self.assertEqual(self.script("return document.getElementById('video').canPlayType('video/x-msvideo')"), "")
        self.assertTrue(self.play_button("001").is_displayed())
        self.play_button("001").click()
        message = wait_for(lambda: browser.find_element(By.ID, "cannot").is_displayed(), 30, "the message")
        self.assertTrue(message)
        self.assertEqual(browser.find_element(By.ID, "cannot-why").text,
                         "This browser cannot play old film.avi: it does not play AVI files.")
        url = browser.find_element(By.ID, "cannot-url").get_attribute("value")
        self.assertEqual(url, self.url + "stream/001")
        command = browser.find_element(By.ID, "cannot-command").get_attribute("value")
        self.assertEqual(command, "karvel play " + os.path.join(self.folder, "001.part.met"))
        self.assertIsNotNone(self.video("error"))
        # No black box in its place, and the row says it.
        self.assertFalse(browser.find_element(By.ID, "video").is_displayed())
        self.assertEqual(self.text_of("001", ".badge"), "not playable here")

        # The copy button puts the URL on the clipboard.
        browser.execute_cdp_cmd("Browser.grantPermissions", {
            "origin": self.url.rstrip("/"), "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
        copy = browser.find_element(By.CSS_SELECTOR, 'button[data-copy="cannot-url"]')
        copy.click()
        wait_for(lambda: copy.text == "Copied", 10, "the copy")
        self.assertEqual(self.script("return navigator.clipboard.readText()"), url)
        # What it copies is a stream that another player takes.
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=format_name", "-of", "csv=p=0", url],
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(probe.stdout.strip(), "avi")

    def test_the_row_shows_the_picture_waiting_for_data_that_comes_and_playing_on(self):
        from selenium.webdriver.common.by import By

        size = os.path.getsize(self.webm)
        start, end = size * 4 // 10, size * 4 // 10 + 20000
        middle = (start + end) // 2
        make("emule", self.folder, "001", "--from", self.webm, "--name", "clip.webm", "%d-%d" % (start, end))
        self.serve("--wait", "120")
        self.script("document.getElementById('video').muted = true")
        self.play_button("001").click()

        def rewrite(*gaps):
            """The client receives bytes: the part file written in place, then its part.met anew."""
            with open(self.webm, "rb") as whole, open(os.path.join(self.folder, "001.part"), "r+b") as part:
                received = (start, middle) if gaps else (middle, end)
                whole.seek(received[0])
                part.seek(received[0])
                part.write(whole.read(received[1] - received[0]))
            fresh = tempfile.mkdtemp(dir=self.dir)
            make("emule", fresh, "001", "--from", self.webm, "--name", "clip.webm", *gaps)
            os.replace(os.path.join(fresh, "001.part.met"), os.path.join(self.folder, "001.part.met"))

        # The read-ahead reaches the range first, while the picture plays on;
        # the client then fetches it: its first half comes.
        listing = self.url.rstrip("/") + "/api/downloads"

        def server_waits():
            with urllib.request.urlopen(listing, timeout=10) as answer:
                return any(head["waiting"] for head in json.load(answer)[0]["playheads"])
        wait_for(server_waits, 30, "the read-ahead to wait")
        rewrite("%d-%d" % (middle, end))
        # The picture reaches it and waits: the row says so where the picture is.
        status = wait_for(lambda: re.match(r"^waiting for data at (\d+)% — (\d+) s: coming \(part 0", self.text_of("001", ".status")),
                          30, "the picture's wait")
        # The picture stands a little before the range: what the browser holds ahead of it.
        self.assertTrue(30 <= int(status.group(1)) <= 41, status.group(0))
        # The marks as drawn at one moment (the row is drawn anew as the picture's time moves).
        marks = self.marks("001")
        self.assertEqual(len(marks), 1)
        self.assertIn("picture", marks[0]["class"])
        self.assertAlmostEqual(marks[0]["left"], int(status.group(1)) / 100, delta=0.02)
        # The seconds of the wait go on.
        wait_for(lambda: int(re.search(r"— (\d+) s", self.text_of("001", ".status")).group(1)) >= 2, 20,
                 "the wait to be counted")
        self.assertLess(self.video("currentTime"), 12 * 0.5)
        self.screenshot(SCREENSHOT[:-len(".png")] + "-waiting.png")

        rewrite()
        wait_for(lambda: self.text_of("001", ".status") == "", 30, "the end of the wait")
        wait_for(lambda: self.video("currentTime") > 12 * 0.6, 30, "the video to play past the range")
        self.assertEqual(self.video("error"), None)
        self.assertEqual(self.row("001").find_elements(By.CSS_SELECTOR, ".map .gap"), [])
        for mark in self.marks("001"):
            self.assertGreater(mark["position"], start)

        # The server gone: the page says so, and counts nothing on.
        self.server.terminate()
        self.server.wait(timeout=10)
        wait_for(lambda: self.browser.find_element(By.ID, "gone").is_displayed(), 20, "the server gone")
        self.assertEqual(self.text_of("001", ".status"), "")

    def test_a_names_format_characters_are_shown_written_out(self):
        from selenium.webdriver.common.by import By

        # Reads as "exe.webm" where the override is obeyed.
        make("amule", self.folder, "001", "--from", self.webm, "--name", "\u202embew.exe")
        make("amule", self.folder, "002", "--from", self.webm, "--name", "שלום.webm")  # right to left, and no format character
        self.serve()
        self.assertEqual(self.text_of("001", ".name"), "\\u202embew.exe")
        self.assertEqual(self.text_of("002", ".name"), "שלום.webm")
        for download_id in ("001", "002"):
            self.assertEqual(self.row(download_id).find_element(By.CSS_SELECTOR, ".name").value_of_css_property("unicode-bidi"),
                             "isolate")
        self.script("document.getElementById('video').muted = true")
        self.play_button("001").click()
        wait_for(lambda: self.video("currentTime") > 0.5, 30, "the video")
        self.assertEqual(self.browser.find_element(By.ID, "now").text, "\\u202embew.exe")
        # The list keeps the name as the client has it.
        downloads = json.loads(self.script("return fetch('/api/downloads').then(r => r.text())"))
        self.assertEqual(downloads[0]["name"], "\u202embew.exe")
        self.screenshot(SCREENSHOT[:-len(".png")] + "-names.png")

    def test_a_page_of_another_origin_can_neither_play_nor_size_a_stream(self):
        from selenium.webdriver.common.by import By

        make("amule", self.folder, "001", "--from", self.webm, "--name", "clip.webm")
        self.serve()
        stream = self.url + "stream/001"
        # Another site's page, on another port of this machine.
        site = os.path.join(self.dir, "site")
        os.mkdir(site)
        with open(os.path.join(site, "index.html"), "w") as page:
            page.write("""<!DOCTYPE html><body><script>
const stream = %s, seen = {};
const video = document.createElement('video');
video.muted = true;
video.addEventListener('loadedmetadata', () => seen.duration = video.duration);
video.addEventListener('error', () => seen.error = video.error.code);
video.src = stream;
document.body.append(video);
video.play().catch(() => {});
Promise.all([
  fetch(stream).then(r => r.headers.get('Content-Length'), e => 'refused'),
  fetch(stream, {mode: 'no-cors'}).then(r => r.type + ' ' + r.status, e => 'refused'),
  fetch(stream, {method: 'HEAD'}).then(r => r.headers.get('Content-Length'), e => 'refused'),
]).then(results => { seen.fetched = results; });
setInterval(() => { if ('fetched' in seen && ('error' in seen || 'duration' in seen))
  document.body.dataset.seen = JSON.stringify(seen); }, 100);
</script></body>""" % json.dumps(stream))
        handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=site)
        other = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=other.serve_forever, daemon=True).start()
        try:
            self.browser.get("http://127.0.0.1:%d/index.html" % other.server_address[1])
            seen = json.loads(wait_for(lambda: self.script("return document.body.dataset.seen"), 30,
                                       "the other page's tries"))
        finally:
            other.shutdown()
            other.server_close()
        # The video fails before it learns anything; the fetches read nothing.
        self.assertNotIn("duration", seen)
        self.assertEqual(seen["error"], 4)  # MEDIA_ERR_SRC_NOT_SUPPORTED
        self.assertEqual(seen["fetched"], ["refused", "refused", "refused"])
        self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, "video")[0].get_property("currentTime"), 0)
        # The server refused each of them, and said why.
        self.log.flush()
        # (each request's line as it ends, not the one as it begins)
        refused = [line for line in open(self.log.name) if "/stream/001" in line and " from " not in line]
        self.assertTrue(refused)
        for line in refused:
            self.assertRegex(line, r"^karvel: (GET|HEAD) /stream/001 403")
        with self.assertRaises(urllib.error.HTTPError) as refusal:
            urllib.request.urlopen(urllib.request.Request(stream, headers={"Sec-Fetch-Site": "cross-site"}), timeout=30)
        self.assertEqual(refusal.exception.code, 403)
        self.assertEqual(refusal.exception.read(), b"this server answers no other site's page\n")

        # The page itself still plays it.
        self.browser.get(self.url)
        wait_for(lambda: self.script("return document.body.dataset.loaded === '1'"), 20, "the list")
        self.script("document.getElementById('video').muted = true")
        self.play_button("001").click()
        wait_for(lambda: self.video("currentTime") > 1.0, 30, "the page's own video")
        self.assertRegex(self.browser.find_element(By.ID, "duration").text, r"^0:1[12]$")
    def test_the_controls_stay_in_sight_with_many_rows_and_rows_fit_a_phone(self):
        from selenium.webdriver.common.by import By

        names = ["clip %d.webm" % n for n in range(1, 6)] + [
            "東京 夜景 の 長い 名前 二〇二四年 完全版.webm", "a rather long name of a download still in progress.webm"]
        for number, name in enumerate(names, 1):
            make("amule", self.folder, "%03d" % number, "--from", self.webm, "--name", name)
        self.serve()
        self.script("document.getElementById('video').muted = true")
        controls = self.browser.find_element(By.ID, "controls")
        # Each width plays a row near the end: the long names, where the list is longest.
        for width, height, playing in ((1280, 857, "007"), (390, 844, "006"), (360, 740, "007")):
            with self.subTest(width=width):
                self.viewport(width, height)
                button = self.play_button(playing)
                self.script("arguments[0].scrollIntoView({block: 'center'})", button)
                button.click()
                wait_for(lambda: self.video("dataset.id") == playing and self.video("currentTime") > 0.3, 30,
                         "row %s to play" % playing)
                # The row played stays where a tap reaches it, its button now pausing.
                wait_for(lambda: self.in_sight(self.play_button(playing)), 10, "the playing row's button in sight")
                self.assertEqual(self.play_button(playing).text, "❚❚ Pause")
                self.screenshot(SCREENSHOT[:-len(".png")] + "-%d.png" % width, whole=False)
                # The controls, wherever the list is scrolled to.
                for place in ("0", "document.documentElement.scrollHeight", "arguments[0].getBoundingClientRect().top + scrollY"):
                    self.script("scrollTo(0, %s)" % place, self.row("001"))
                    wait_for(lambda: self.in_sight(controls), 10, "the controls in sight, scrolled to %s" % place)
                    for control in ("toggle", "seek", "time", "duration", "mute", "full"):
                        self.assertTrue(self.in_sight(self.browser.find_element(By.ID, control)), control)
                self.assertGreaterEqual(self.rect(self.browser.find_element(By.ID, "seek"))["width"], 120)
                # Nothing wider than the window, and the playing row's name in lines of words.
                self.assertLessEqual(self.script("return document.documentElement.scrollWidth"), width)
                name = self.row(playing).find_element(By.CSS_SELECTOR, ".name")
                self.assertGreaterEqual(self.rect(name)["width"], self.rect(self.row(playing))["width"] / 3)
                line = float(self.script("return parseFloat(getComputedStyle(arguments[0]).lineHeight)", name))
                self.assertLessEqual(self.rect(name)["height"], 3.5 * line)
                for download_id in ("%03d" % n for n in range(1, 8)):
                    row = self.row(download_id)
                    self.assertLessEqual(self.rect(row)["right"], width, download_id)
                    self.assertEqual(self.text_of(download_id, ".size"), "437.8 KiB")
                    self.assertLessEqual(self.rect(row.find_element(By.CSS_SELECTOR, ".share"))["right"],
                                         self.rect(row)["right"], download_id)

    def test_a_gap_met_after_playback_began_is_told_as_a_gap_with_its_place(self):
        from selenium.webdriver.common.by import By

        if self.script("return document.createElement('video').canPlayType('video/mp4; codecs=\"avc1.64001e\"')") == "":
            self.skipTest("this Chromium plays no H.264")
        size = os.path.getsize(self.mp4)
        # The client has nothing of 40% to 70%; the server fills it with zeros.
        for download_id, name in (("001", "film.mp4"), ("002", "film two.mp4")):
            make("emule", self.folder, download_id, "--from", self.mp4, "--name", name,
                 "%d-%d" % (size * 4 // 10, size * 7 // 10))
        self.serve("--gap-mode", "zero")
        browser = self.browser
        self.viewport(390, 844)
        self.script("document.getElementById('video').muted = true")
        self.play_button("001").click()
        wait_for(lambda: self.video("currentTime") > 1.0, 30, "the video to play")
        # Into the gap: the decoder meets zeros.
        self.script("document.getElementById('video').currentTime = 6.5")
        stopped = browser.find_element(By.ID, "stopped")
        wait_for(stopped.is_displayed, 30, "the stop to be told")
        said = re.match(r"^film\.mp4 stopped at 0:06: the stream had no data here \(a gap\), at (\d+)% \(offset (\d+)\)\. ",
                        stopped.text)
        self.assertTrue(said, stopped.text)
        self.assertTrue(50 <= int(said.group(1)) <= 58, said.group(0))
        self.assertAlmostEqual(int(said.group(2)) / size, 6.5 / self.video("duration"), delta=0.01)
        # Not as a codec the browser cannot decode: the player stays, its controls with it.
        self.assertNotIn("codec", browser.find_element(By.ID, "player").text)
        self.assertFalse(browser.find_element(By.ID, "cannot").is_displayed())
        self.assertTrue(browser.find_element(By.ID, "video").is_displayed())
        self.assertTrue(self.in_sight(browser.find_element(By.ID, "controls")))
        self.assertEqual(self.text_of("001", ".badge"), "stopped at a gap")
        self.assertEqual(self.play_button("001").text, "▶ Play")
        self.screenshot(SCREENSHOT[:-len(".png")] + "-gap.png", whole=False)

        # Past the gap, a click on the map plays on.
        self.click_map("001", 0.85)
        wait_for(lambda: self.video("dataset.id") == "001" and self.video("readyState") >= 1 and
                 self.video("currentTime") > 0.85 * self.video("duration") + 0.3, 30, "the video past the gap")
        self.assertEqual(self.video("error"), None)
        self.assertFalse(stopped.is_displayed())
        self.assertEqual(self.text_of("001", ".badge"), "playing")

        # A row started in its gap from its map has shown no picture yet: the
        # same, not a codec.
        self.click_map("002", 0.55)
        wait_for(lambda: self.video("dataset.id") == "002" and stopped.is_displayed(), 30, "the second stop")
        self.assertRegex(stopped.text, r"^film two\.mp4 stopped at 0:0[67]: the stream had no data here \(a gap\), "
                                       r"at 5\d% \(offset \d+\)\. ")
        self.assertFalse(browser.find_element(By.ID, "cannot").is_displayed())

        # The decoder's own words are in the console, for whoever looks.
        logged = [entry["message"] for entry in browser.get_log("browser")]
        self.assertTrue(any("film.mp4" in message and "gap" in message for message in logged), logged)

    def test_the_map_seeks_where_the_stream_keeps_offsets(self):
        from selenium.webdriver.common.by import By

        make("amule", self.folder, "001", "--from", self.webm, "--name", "clip.webm")
        make("amule", self.folder, "002", "--from", self.webm, "--name", "other.webm")
        self.serve()
        # The modes whose offsets are the download's own, as the listing tells them.
        listing = self.url.rstrip("/") + "/api/downloads"
        for mode, ranges in (("auto", True), ("zero", True), ("remove", False), ("skip", False)):
            with self.subTest(mode=mode), urllib.request.urlopen(listing + "?mode=" + mode, timeout=10) as answer:
                self.assertEqual([(d["mode"], d["ranges"]) for d in json.load(answer)], [(mode, ranges)] * 2)
        self.assertIn("seekable", self.row("001").find_element(By.CSS_SELECTOR, ".map").get_attribute("class"))
        self.script("document.getElementById('video').muted = true")

        def seeks():
            """Where the video's seeks land, from now on."""
            self.script("const v = document.getElementById('video'); v.dataset.seeks = '';"
                        "v.addEventListener('seeked', () => v.dataset.seeks += v.currentTime + ' ')")

        def landed():
            return [float(t) for t in self.video("dataset.seeks").split()]

        # A row not in the player starts where its map is clicked.
        seeks()
        self.click_map("001", 0.5)
        first = wait_for(landed, 30, "the seek to the middle")[0]
        self.assertAlmostEqual(first, 0.5 * self.video("duration"), delta=0.5)
        self.assertEqual(self.video("dataset.id"), "001")
        wait_for(lambda: self.video("currentTime") > first + 0.5, 30, "the video to play from the middle")
        # In the player, a click moves the picture there.
        seeks()
        self.click_map("001", 0.25)
        back = wait_for(landed, 30, "the seek back")[0]
        self.assertAlmostEqual(back, 0.25 * self.video("duration"), delta=0.5)
        wait_for(lambda: self.video("currentTime") > back + 0.5, 30, "the video to play on from there")
        # The picture's mark stands where the click was.
        wait_for(lambda: abs(self.marks("001")[0]["left"] - self.video("currentTime") / self.video("duration")) < 0.05,
                 10, "the mark at the picture's place")
        self.screenshot(SCREENSHOT[:-len(".png")] + "-map.png", whole=False)

        # Remove mode moves the bytes: its map is no way to seek, and a click starts nothing.
        self.serve("--gap-mode", "remove")
        self.assertNotIn("seekable", self.row("002").find_element(By.CSS_SELECTOR, ".map").get_attribute("class"))
        self.click_map("002", 0.5)
        self.assertFalse(self.browser.find_element(By.ID, "player").is_displayed())
        self.play_button("002").click()
        wait_for(lambda: self.video("currentTime") > 0.5, 30, "the play button still to play")
        self.assertLess(self.video("currentTime"), 0.5 * 12)
    def test_the_row_says_what_the_client_fetches_and_marks_the_blocks(self):
        from selenium.webdriver.common.by import By

        size = os.path.getsize(self.webm)
        make("amule", self.folder, "001", "--from", self.webm, "--name", "clip.webm", "%d-%d" % (size // 3, size))
        # Blocks from 45% to 52% asked of its sources, as aMule's channel says.
        start, end = (size * 45 + 99) // 100, size * 52 // 100
        middle = (start + end) // 2
        amule = FakeAmule(os.path.join(self.folder, "001.part.met"), [(start, middle), (middle, end)])
        amule.size = size
        amule.start()
        with open(os.path.join(self.dir, "amule.conf"), "w") as conf:
            conf.write("[ExternalConnect]\nAcceptExternalConnections=1\nECPort=%d\nECPassword=%s\n" % (
                amule.port, hashlib.md5(b"probe").hexdigest()))
        try:
            self.serve()
            words = wait_for(lambda: self.text_of("001", ".client"), 20, "the client's words")
            self.assertEqual(words, "aMule: downloading from 3 sources at 220 kB/s; fetching 45–52%")
            blocks = self.script("""
                const map = document.querySelector('#downloads li[data-id="001"] .map');
                const bar = map.getBoundingClientRect();
                return [...map.querySelectorAll('.requested')].map(block => ({
                    left: (block.getBoundingClientRect().left - bar.left) / bar.width,
                    width: block.getBoundingClientRect().width / bar.width, title: block.title}));""")
            self.assertEqual(len(blocks), 1, blocks)  # the two blocks meet: one range
            self.assertAlmostEqual(blocks[0]["left"], 0.45, delta=0.01)
            self.assertAlmostEqual(blocks[0]["width"], 0.07, delta=0.01)
            self.assertEqual(blocks[0]["title"], "requested by aMule now")
            # Later answers, which carry no plane (none changed), keep the blocks.
            wait_for(lambda: amule.asked >= 4, 20, "the channel's next asks")
            with urllib.request.urlopen(self.url.rstrip("/") + "/api/downloads", timeout=10) as answer:
                client = json.load(answer)[0]["client"]
            self.assertEqual(client["requested"], [[start, end]])
            self.assertEqual((client["status"], client["sources"], client["transferring"], client["priority"]),
                             ("downloading", 3, 3, "normal"))
            self.screenshot(SCREENSHOT[:-len(".png")] + "-client.png")
        finally:
            amule.stop()


if __name__ == "__main__":
    KARVEL, MAKE, SCREENSHOT = sys.argv[1:4]
    missing = [tool for tool in ("chromium", "chromedriver", "ffmpeg", "ffprobe") if not shutil.which(tool)]
    try:
        import selenium  # noqa: F401
    except ImportError:
        missing.append("python3-selenium")
    if missing:
        print("skipped: needs " + ", ".join(missing))
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
