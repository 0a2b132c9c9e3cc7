#!/usr/bin/python3
"""The page of `karvel serve` in a real headless Chromium (Debian's chromium
and chromium-driver, through python3-selenium): the gap map is drawn, the
video of a VP9 WebM download plays, its time advances and a seek lands. A
screenshot of the page is kept.

    page_test.py KARVEL MAKE_DOWNLOAD SCREENSHOT

Exit status 77 (a skip) when Chromium, its driver or ffmpeg is missing.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

KARVEL = MAKE = SCREENSHOT = None


def wait_for(condition, seconds, what):
    deadline = time.time() + seconds
    while time.time() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("gave up waiting for " + what)


class PageTest(unittest.TestCase):
    def setUp(self):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        self.dir = tempfile.mkdtemp(prefix="karvel-page-test-")
        clip = os.path.join(self.dir, "clip.webm")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                        "testsrc=duration=12:size=320x240:rate=25", "-c:v", "libvpx-vp9", "-b:v", "400k",
                        "-deadline", "realtime", "-cpu-used", "8", "-g", "25", clip], check=True)
        size = os.path.getsize(clip)
        # Received all but a range near the end, where the video is not played.
        subprocess.run([MAKE, "emule", self.dir, "001", "--from", clip, "--name", "clip.webm",
                        "%d-%d" % (size * 9 // 10, size * 9 // 10 + 3000)], check=True)
        os.remove(clip)
        self.server = subprocess.Popen([KARVEL, "serve", "--port", "0", self.dir], stdout=subprocess.PIPE)
        self.url = self.server.stdout.readline().decode().strip()

        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium")
        for argument in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                         "--disable-background-networking", "--disable-component-update", "--disable-sync",
                         "--autoplay-policy=no-user-gesture-required", "--window-size=1200,900",
                         "--user-data-dir=" + os.path.join(self.dir, "profile")):
            options.add_argument(argument)
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium does not start as root without it
        self.browser = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)

    def tearDown(self):
        self.browser.quit()
        self.server.terminate()
        self.server.wait(timeout=10)
        self.server.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_the_page_shows_the_map_and_plays_and_seeks_the_video(self):
        from selenium.webdriver.common.by import By

        browser = self.browser
        browser.get(self.url)
        wait_for(lambda: browser.execute_script("return document.body.dataset.loaded === '1'"), 20, "the list")
        names = [e.text for e in browser.find_elements(By.CSS_SELECTOR, "#downloads .name")]
        self.assertEqual(names, ["clip.webm"])
        gaps = browser.find_elements(By.CSS_SELECTOR, "#downloads .map .gap")
        self.assertEqual(len(gaps), 1)
        self.assertGreater(gaps[0].size["width"], 0)
        share = browser.find_element(By.CSS_SELECTOR, "#downloads .share").text
        self.assertRegex(share, r"^9\d\.\d%$")

        # The first download is chosen; its video plays and its time goes on.
        play = ("const v = document.getElementById('video'); v.muted = true;"
                "return v.play().then(() => 'playing', e => 'refused: ' + e);")
        self.assertEqual(browser.execute_script(play), "playing")
        wait_for(lambda: browser.execute_script("return document.getElementById('video').currentTime") > 1.0, 30,
                 "the video's time to advance")
        # A seek lands where it was asked, and the video goes on from there.
        browser.execute_script("const v = document.getElementById('video'); v.dataset.seeked = '';"
                               "v.addEventListener('seeked', () => v.dataset.seeked = String(v.currentTime),"
                               " {once: true}); v.currentTime = 6.0;")
        landed = wait_for(lambda: browser.execute_script("return document.getElementById('video').dataset.seeked"),
                          30, "the seek")
        self.assertAlmostEqual(float(landed), 6.0, delta=0.5)
        wait_for(lambda: browser.execute_script("return document.getElementById('video').currentTime") > 6.5, 30,
                 "the time to go on after the seek")
        self.assertEqual(browser.execute_script("return document.getElementById('video').error"), None)
        browser.save_screenshot(SCREENSHOT)
        self.assertGreater(os.path.getsize(SCREENSHOT), 10000)

        # The list the page draws from.
        downloads = json.loads(browser.execute_script(
            "return fetch('/api/downloads').then(r => r.text())"))
        self.assertEqual(downloads[0]["url"], "/stream/001")


if __name__ == "__main__":
    KARVEL, MAKE, SCREENSHOT = sys.argv[1:4]
    missing = [tool for tool in ("chromium", "chromedriver", "ffmpeg") if not shutil.which(tool)]
    try:
        import selenium  # noqa: F401
    except ImportError:
        missing.append("python3-selenium")
    if missing:
        print("skipped: needs " + ", ".join(missing))
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
