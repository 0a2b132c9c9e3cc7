#!/usr/bin/python3
"""A download played over HTTP while it arrives: a simulated client starts
at about a fifth of a short H.264 video (its first chunks and its last one)
and writes the other chunks in a random order during playback, writing its
part.met anew after each (aMule in place with its .bak, eMule by rename);
`ffmpeg -re` plays the stream of `karvel serve --wait` from its start in
real time and must decode at least 99% of the frames, in MPEG-TS,
Matroska, MP4 and AVI. Then a range into what has arrived since gets the
real bytes. And the clients' two ends: a player and a follow started as
the link is added (nothing received yet; aMule's order, the last part
first), and the download finished and moved to the client's Incoming folder
with and without the part.met that lists no gap, or copied there: the
follow gives the finished file with status 0, serve streams it after the
move.

    live_serve_test.py KARVEL MAKE_DOWNLOAD [TEST...]

Exit status 77 (a skip) when ffmpeg is missing.
"""

import http.client
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

KARVEL = MAKE = None
SECONDS = 8          # of video
FPS = 25
CHUNK = 64 * 1024
ARRIVAL = 5          # seconds over which the missing chunks arrive

# name, extension, ffmpeg's options
CONTAINERS = (
    ("MPEG-TS", "ts", ["-c:v", "libx264", "-g", "25", "-f", "mpegts"]),
    ("Matroska", "mkv", ["-c:v", "libx264", "-g", "25", "-f", "matroska"]),
    ("MP4", "mp4", ["-c:v", "libx264", "-g", "25", "-f", "mp4"]),
    ("AVI", "avi", ["-c:v", "mpeg4", "-q:v", "5", "-g", "25", "-f", "avi"]),
)


def frames(source, realtime=False):
    """Video frames ffmpeg decodes from a file or URL."""
    command = ["ffmpeg", "-nostdin", "-v", "error"] + (["-re"] if realtime else []) + [
        "-i", source, "-map", "0:v:0", "-f", "framecrc", "-"]
    done = subprocess.run(command, capture_output=True, timeout=120)
    return sum(1 for line in done.stdout.decode(errors="replace").splitlines() if line and not line.startswith("#"))


class Server:
    """`karvel serve` on a free port; the line that holds its page's URL."""

    def __init__(self, *args):
        self.process = subprocess.Popen([KARVEL, "serve", "--port", "0", *args], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.url = ""
        deadline = time.time() + 20
        while time.time() < deadline and not self.url:
            line = self.process.stdout.readline().decode()
            if not line:
                break
            if line.startswith("http://"):  # after a line for each download found
                self.url = line.split()[0]
        if not self.url:
            raise AssertionError("serve printed no URL: " + self.process.stderr.read().decode())
        self.port = int(self.url.split(":")[2].split("/")[0])
        self.origin = self.url.split("/")[0] + "//" + self.url.split("/")[2]

    def stream_url(self, download_id, query=""):
        # A URL that the server gives with a token keeps it.
        base = self.url.rstrip("/")
        return base + "/stream/" + download_id + query

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=20)
        self.process.stdout.close()
        self.process.stderr.close()


class LiveServe(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="karvel-live-test-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def video(self, extension, options):
        path = os.path.join(self.dir, "clip." + extension)
        subprocess.run(["ffmpeg", "-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i",
                        "testsrc2=size=320x240:rate=%d:duration=%d" % (FPS, SECONDS), "-pix_fmt", "yuv420p",
                        *options, path], check=True)
        return path

    def test_a_download_that_completes_during_playback_plays_whole(self):
        for index, (name, extension, options) in enumerate(CONTAINERS):
            for layout in ("amule", "emule"):
                with self.subTest(container=name, client=layout):
                    self.play_while_it_arrives(index, name, extension, options, layout)

    def play_while_it_arrives(self, index, name, extension, options, layout):
        source = self.video(extension, options)
        whole = open(source, "rb").read()
        total = frames(source)
        self.assertGreaterEqual(total, SECONDS * FPS - 1)
        folder = os.path.join(self.dir, "%s-%s" % (extension, layout))
        os.mkdir(folder)
        chunks = (len(whole) + CHUNK - 1) // CHUNK
        first = max(1, chunks // 5)
        client = subprocess.Popen([MAKE, "simulate", layout, folder, "001", "--from", source, "--name",
                                   "clip." + extension, "--chunk", str(CHUNK), "--first", str(first), "--last", "1",
                                   "--seconds", str(ARRIVAL), "--finish", "keep", "--seed", str(index + 1)],
                                  stdout=subprocess.PIPE)
        try:
            self.assertEqual(client.stdout.readline().strip(), b"started")
            # What a player got before: the part file as it stood at the start.
            snapshot = os.path.join(self.dir, "snapshot." + extension)
            shutil.copyfile(os.path.join(folder, "001.part"), snapshot)
            at_start = frames(snapshot)
            server = Server("--wait", "30", folder)
            try:
                decoded = frames(server.stream_url("001"), realtime=True)
                self.assertEqual(client.stdout.readline().strip(), b"finished")
                print("%-9s %-6s live stream: %4d of %d frames; the part file at the start: %4d" %
                      (name, layout, decoded, total, at_start), file=sys.stderr)
                self.assertGreaterEqual(decoded, total * 99 // 100,
                                        "%s (%s): %d of %d frames" % (name, layout, decoded, total))
                # A range into what has arrived since: the real bytes.
                middle = len(whole) // 2
                connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
                path = server.stream_url("001")[len(server.origin):]
                connection.request("GET", path, headers={"Range": "bytes=%d-%d" % (middle, middle + 9999)})
                response = connection.getresponse()
                self.assertEqual(response.status, 206)
                self.assertEqual(response.read(), whole[middle:middle + 10000])
                connection.close()
            finally:
                server.stop()
        finally:
            client.wait(timeout=60)
            client.stdout.close()


class ClientEnds(unittest.TestCase):
    """The start and the end of a download as aMule does them."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="karvel-ends-test-")
        self.temp = os.path.join(self.dir, "client", "Temp")
        os.makedirs(self.temp)
        self.source = os.path.join(self.dir, "clip.mkv")
        subprocess.run(["ffmpeg", "-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i",
                        "testsrc2=size=320x240:rate=%d:duration=%d" % (FPS, SECONDS), "-pix_fmt", "yuv420p",
                        "-c:v", "libx264", "-g", "25", "-f", "matroska", self.source], check=True)
        with open(self.source, "rb") as source:
            self.whole = source.read()

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def client(self, *options):
        client = subprocess.Popen([MAKE, "simulate", "amule", self.temp, "001", "--from", self.source, "--name",
                                   "clip.mkv", "--chunk", str(CHUNK), "--seconds", str(ARRIVAL), *options],
                                  stdout=subprocess.PIPE)
        self.assertEqual(client.stdout.readline().strip(), b"started")
        return client

    def follow(self):
        return subprocess.Popen([KARVEL, "cat", "--follow", os.path.join(self.temp, "001.part.met")],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def finished(self, client):
        self.assertEqual(client.stdout.readline().strip(), b"finished")
        client.wait(timeout=60)
        client.stdout.close()
        with open(os.path.join(self.dir, "client", "Incoming", "clip.mkv"), "rb") as finished:
            return finished.read()

    def test_a_player_and_a_follow_started_as_the_link_is_added_get_it_whole(self):
        total = frames(self.source)
        # aMule's start: an empty part file; then the last part first.
        client = self.client("--first", "0", "--last", "0", "--order", "amule", "--part-size", str(4 * CHUNK),
                             "--finish", "incoming")
        self.assertEqual(os.path.getsize(os.path.join(self.temp, "001.part")), 0)
        server = Server("--wait", "30", self.temp)
        try:
            follow = self.follow()
            decoded = frames(server.stream_url("001"), realtime=True)
            out, err = follow.communicate(timeout=120)
            finished = self.finished(client)
            print("a player started as the link is added: %d of %d frames" % (decoded, total), file=sys.stderr)
            self.assertGreaterEqual(decoded, total * 99 // 100)
            self.assertEqual(follow.returncode, 0, err.decode())
            self.assertTrue(out == finished == self.whole, "the follow gave %d bytes" % len(out))
        finally:
            server.stop()

    def test_the_end_seen_or_missed_gives_every_byte_and_serve_streams_it_after(self):
        for finish in ("incoming", "incoming-unseen", "copy"):
            with self.subTest(finish=finish):
                shutil.rmtree(os.path.join(self.dir, "client", "Incoming"), ignore_errors=True)
                client = self.client("--first", "3", "--last", "1", "--finish", finish)
                server = Server("--wait", "30", self.temp)
                try:
                    follow = self.follow()
                    out, err = follow.communicate(timeout=120)
                    finished = self.finished(client)
                    self.assertEqual(follow.returncode, 0, err.decode())
                    self.assertEqual(len(out), len(self.whole))
                    self.assertTrue(out == finished == self.whole)
                    # After the move: listed complete, and its stream whole.
                    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
                    path = server.stream_url("001")[len(server.origin):]
                    connection.request("GET", path)
                    response = connection.getresponse()
                    self.assertEqual(response.status, 200)
                    self.assertEqual(response.read(), self.whole)
                    connection.close()
                finally:
                    server.stop()


def main():
    global KARVEL, MAKE
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    KARVEL, MAKE = sys.argv[1], sys.argv[2]
    if shutil.which("ffmpeg") is None:
        print("skipped: ffmpeg is not installed")
        return 77
    program = unittest.main(argv=[sys.argv[0], "-v", *sys.argv[3:]], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
