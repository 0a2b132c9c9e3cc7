#!/usr/bin/python3
"""karvel serve and karvel play with real clients on 127.0.0.1: Python's
HTTP client, raw sockets, ffprobe and ffmpeg. Every byte served is checked
against what `karvel cat` gives for the same download in the same mode.

    serve_test.py KARVEL MAKE_DOWNLOAD [unittest options]
"""

import http.client
import json
import os
import re
import resource
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unicodedata
import unittest
import urllib.request

KARVEL = MAKE = None
MODES = ("remove", "skip", "zero")


def make(layout, directory, base, *args):
    subprocess.run([MAKE, layout, directory, base, *(a if isinstance(a, bytes) else str(a) for a in args)],
                   check=True)


def cat(path, mode):
    return subprocess.run([KARVEL, "cat", "--gap-mode", mode, path], check=True, capture_output=True).stdout


def ask_until(ask, done, seconds=10):
    """Asks again, a few milliseconds apart, until done(answer) holds or the
    seconds have passed; the last answer."""
    deadline = time.monotonic() + seconds
    answer = ask()
    while not done(answer) and time.monotonic() < deadline:
        time.sleep(0.01)
        answer = ask()
    return answer


def at_rest(*paths, seconds=60):
    """The files as a client left them a while ago: settled, so that serve
    keeps what it reads of them between requests."""
    then = time.time() - seconds
    for path in paths:
        os.utime(path, (then, then), follow_symlinks=False)


class Server:
    """A `karvel serve` on a free port: the lines of what it found, then the page's URL."""

    def __init__(self, *args, files=None, env=None):
        def limit_files():  # at most this many descriptors open at once
            resource.setrlimit(resource.RLIMIT_NOFILE, (files, files))
        self.process = subprocess.Popen([KARVEL, "serve", "--port", "0", *(() if "--wait" in args else ("--wait", "0")), *args],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        preexec_fn=limit_files if files else None,
                                        env=dict(os.environ, **env) if env else None)
        # A line for each download found, then the one that begins with the page's URL.
        self.found = []
        line = self.process.stdout.readline().decode()
        while line and not line.startswith("http://"):
            self.found.append(line.rstrip("\n"))
            line = self.process.stdout.readline().decode()
        self.url = line.split()[0] if line else ""
        self.page_line = line.rstrip("\n")
        assert self.url.startswith("http://127.0.0.1:"), self.url
        self.port = int(self.url.rsplit(":", 1)[1].strip("/"))
        self.host = b"127.0.0.1:%d" % self.port

    def raw(self, request, timeout=10):
        """The whole answer to a request's bytes, read until the server closes."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as client:
            client.sendall(request)
            answer = b""
            while True:
                data = client.recv(65536)
                if not data:
                    return answer
                answer += data

    def request(self, method, target, headers=None, timeout=30):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        connection.request(method, target, headers=headers or {})
        response = connection.getresponse()
        body = response.read()
        connection.close()
        return response, body

    def downloads(self):
        response, body = self.request("GET", "/api/downloads")
        assert response.status == 200
        return json.loads(body)

    def stop(self):
        self.process.terminate()
        _, err = self.process.communicate(timeout=10)
        return err.decode()


class ServeTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="karvel-serve-test-")
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            if server.process.poll() is None:
                server.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def serve(self, *args, files=None, env=None):
        server = Server(*args, files=files, env=env)
        self.servers.append(server)
        return server

    def test_serve_and_play_say_what_they_found_and_do(self):
        make("amule", self.dir, "001", "--size", 100000, "--name", "Film.mkv", "50000-100000")
        make("emule", self.dir, "002", "--size", 1000, "--name", "Done.avi")
        make("amule", self.dir, "003", "--size", 1000, "--name", "Later.mkv", "--received", 0, "0-1000")
        with open(os.path.join(self.dir, "004.part.met"), "wb") as broken:
            broken.write(b"not one")
        server = self.serve(self.dir)
        self.assertEqual(server.found[0], "Serving 4 downloads in auto mode:")
        rows = server.found[1:]
        cases = (
            ("001", "Film.mkv", "50.0%  " + server.url + "stream/001"),
            ("002", "Done.avi", "100.0%  " + server.url + "stream/002"),
            ("003", "Later.mkv", "0.0%  " + server.url + "stream/003  (nothing received yet)"),
            ("004", "004.part.met", "cannot be played: "),
        )
        self.assertEqual(len(rows), len(cases))
        for row, (download_id, name, rest) in zip(rows, cases):
            with self.subTest(download=download_id):
                words = row.split(None, 2)
                self.assertEqual(words[:2], [download_id, name])
                self.assertTrue(words[2].startswith(rest), row)
        self.assertEqual(server.page_line, server.url + "  the page of them all; Ctrl-C stops serving")

        # play of the folder names them and how to name one.
        several = subprocess.run([KARVEL, "play", "--player", "true", self.dir], capture_output=True, timeout=60)
        self.assertEqual(several.returncode, 1)
        err = several.stderr.decode().splitlines()
        self.assertEqual(err[0], "karvel: %s holds 4 downloads:" % self.dir)
        self.assertEqual([line.split()[0] for line in err[1:5]], ["001", "002", "003", "004"])
        self.assertEqual(err[-1], "karvel: name one by its part.met, as in: karvel play " +
                         os.path.join(self.dir, "001.part.met"))
        # play says what it plays, with what, in which mode.
        fetch = self.player_script("urllib.request.urlopen(sys.argv[-1]).read()\n")
        one = subprocess.run([KARVEL, "play", "--wait", "0", "--player", shlex.quote(fetch),
                              os.path.join(self.dir, "002.part")], capture_output=True, timeout=60)
        self.assertEqual(one.returncode, 0, one.stderr)
        self.assertRegex(one.stdout.decode(), r"^Playing Done\.avi with .*player in auto mode: "
                                              r"http://127\.0\.0\.1:\d+/[0-9a-f]{32}/stream/002\n$")

    def test_without_a_path_it_serves_the_clients_folders_it_finds(self):
        home = os.path.join(self.dir, "home")
        temp = os.path.join(home, ".aMule", "Temp")
        configured = os.path.join(home, "Downloads", "Temp")
        os.makedirs(temp)
        os.makedirs(configured)
        make("amule", temp, "001", "--size", 10000, "--name", "Film.mkv", "5000-10000")
        make("amule", configured, "002", "--size", 1000, "--name", "Other.mkv")
        with open(os.path.join(home, ".aMule", "amule.conf"), "w") as conf:
            conf.write("[eMule]\nNick=me\nTempDir=%s\n" % configured)
        server = self.serve(env={"HOME": home})
        self.assertEqual(server.found[:3], [
            "Found aMule's download folder %s (TempDir of %s)" % (configured, os.path.join(home, ".aMule", "amule.conf")),
            "Found aMule's download folder %s (aMule's own Temp folder)" % temp,
            "Serving 2 downloads in auto mode:"])
        self.assertEqual(sorted(item["name"] for item in server.downloads()), ["Film.mkv", "Other.mkv"])

        # None found: one line, and nothing served.
        nobody = subprocess.run([KARVEL, "serve", "--port", "0"], capture_output=True, timeout=30,
                                env=dict(os.environ, HOME=os.path.join(self.dir, "nobody")))
        self.assertEqual(nobody.returncode, 2)
        self.assertEqual(nobody.stdout, b"")
        self.assertEqual(nobody.stderr.decode().splitlines(), [
            "karvel serve: no PATH given, and no client's download folder found (aMule's ~/.aMule/Temp or the "
            "TempDir of its amule.conf; eMule's of its preferences.ini): name one"])

    def test_info_json_gives_the_fields_of_the_servers_list(self):
        make("amule", self.dir, "001", "--size", 100000, "--name", "Film.mkv", "50000-100000")
        make("emule", self.dir, "002", "--size", 1000, "--name", "Done.avi")
        make("amule", self.dir, "003", "--size", 1000, "--name", "Later.mkv", "--received", 0, "0-1000")
        with open(os.path.join(self.dir, "004.part.met"), "wb") as broken:
            broken.write(b"not one")
        at_rest(*(os.path.join(self.dir, name) for name in os.listdir(self.dir)))
        info = subprocess.run([KARVEL, "info", "--json", self.dir], capture_output=True, timeout=60)
        self.assertEqual(info.returncode, 0, info.stderr)
        self.assertEqual(info.stderr, b"")
        self.assertTrue(info.stdout.endswith(b"]\n"))
        listed = json.loads(info.stdout)
        served = self.serve(self.dir).downloads()
        self.assertEqual([item["id"] for item in listed], ["001", "002", "003", "004"])
        for mine, theirs in zip(listed, served):
            with self.subTest(download=mine["id"]):
                # The server's own: where its stream is, and what its watcher saw come.
                self.assertEqual(mine, {key: value for key, value in theirs.items()
                                        if key not in ("url", "mode", "ranges", "rate", "receiving")})
        self.assertEqual(listed[0]["stream_size"], 100000)
        self.assertIn("error", listed[3])
        # One download by its path: a list of one, as serve of it lists it.
        (one,) = json.loads(subprocess.run([KARVEL, "info", "--json", os.path.join(self.dir, "002.part")],
                                           capture_output=True, check=True).stdout)
        self.assertEqual((one["name"], one["state"], one["gaps"]), ("Done.avi", "complete", []))

    def test_a_path_that_does_not_exist_is_refused(self):
        make("amule", self.dir, "001", "--size", 1000)
        typo = os.path.join(self.dir, "nope")
        result = subprocess.run([KARVEL, "serve", "--port", "0", self.dir, typo], capture_output=True, timeout=30)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.stderr.decode(), "karvel serve: %s does not exist\n" % typo)

    def test_a_finished_file_is_served_as_a_complete_download(self):
        video = os.path.join(self.dir, "testsrc.mkv")
        with open(video, "wb") as out:
            out.write(bytes(range(256)) * 300)
        server = self.serve(video)
        self.assertEqual(server.found[1].split(None, 2), ["testsrc.mkv", "testsrc.mkv",
                                                          "100.0%  " + server.url + "stream/testsrc.mkv"])
        (item,) = server.downloads()
        self.assertEqual((item["state"], item["gaps"], item["size"]), ("complete", [], 76800))
        response, body = server.request("GET", "/stream/testsrc.mkv", {"Range": "bytes=1000-"})
        self.assertEqual(response.status, 206)
        self.assertEqual(body, (bytes(range(256)) * 300)[1000:])
        self.assertEqual(server.stop(), "")

    def test_a_download_past_four_gibibytes_is_served_whole_in_zero_and_auto(self):
        made = subprocess.run([MAKE, "large", self.dir], capture_output=True)
        if made.returncode != 0:
            self.skipTest("this file system takes no sparse file of 6 GiB")
        edges = [int(line) for line in made.stdout.split()]
        met = os.path.join(self.dir, "001.part.met")
        # A live stream of a download at rest: nothing to wait for.
        for name in ("001.part", "001.part.met"):
            os.utime(os.path.join(self.dir, name), (time.time() - 3600, time.time() - 3600))
        server = self.serve("--wait", "30", self.dir)
        for mode in ("zero", "auto"):
            response, body = server.request("HEAD", "/stream/001?mode=" + mode)
            self.assertEqual(int(response.getheader("Content-Length")), 6 << 30)  # the download's full size
            for edge in edges:
                with self.subTest(mode=mode, edge=edge):
                    first = edge - 3000
                    response, body = server.request("GET", "/stream/001?mode=" + mode,
                                                    {"Range": "bytes=%d-%d" % (first, first + 5999)})
                    self.assertEqual(response.status, 206)
                    expected = subprocess.run([KARVEL, "cat", "--gap-mode", mode, "--offset", str(first), "--length",
                                               "6000", met], check=True, capture_output=True).stdout
                    # Past the part file the download's own zeros, up to its end.
                    want = min(6000, (6 << 30) - first)
                    self.assertEqual(body, expected + bytes(want - len(expected)))
        downloads = json.loads(server.request("GET", "/api/downloads")[1])
        self.assertEqual(downloads[0]["size"], 6 << 30)

    def test_the_listings_of_serve_and_play_line_up_in_a_terminals_cells(self):
        # Wide characters take two cells, combining marks none; a name too
        # long is cut in its middle, its extension kept.
        names = ["Film.mkv", "東京 夜景.mkv", "ｆｕｌｌ ｗｉｄｔｈ.avi", "Cafe\u0301 de\u0301ja\u0300 vu.mp4",
                 "千と千尋の神隠し 二〇〇一年 スタジオジブリ 完全版.mkv"]
        for number, name in enumerate(names, 1):
            make("amule", self.dir, "%03d" % number, "--size", 1000, "--name", name)

        def cells(text):
            return sum(0 if unicodedata.combining(c) else 2 if unicodedata.east_asian_width(c) in "WF" else 1
                       for c in text)

        def check(rows):
            self.assertEqual(len(rows), len(names), rows)
            shares = set()
            for row, name in zip(rows, names):
                head, share = re.match(r"^(  \d{3}  .*?)(100\.0%.*)$", row).groups()
                shown = head[7:].rstrip(" ")
                self.assertLessEqual(cells(shown), 40, row)
                if cells(name) <= 40:
                    self.assertEqual(shown, name)
                else:
                    self.assertRegex(shown, r"^千と千尋の.*….*完全版\.mkv$")
                shares.add(cells(head))
            self.assertEqual(len(shares), 1, "\n".join(rows))

        server = self.serve(self.dir)
        check(server.found[1:])
        several = subprocess.run([KARVEL, "play", "--player", "true", self.dir], capture_output=True, timeout=60)
        self.assertEqual(several.returncode, 1)
        check(several.stderr.decode().splitlines()[1:-1])

    def test_serve_open_starts_the_browser_on_the_page_or_says_it_cannot(self):
        make("amule", self.dir, "001", "--size", 1000, "--name", "Film.mkv")
        tools = os.path.join(self.dir, "tools")
        os.mkdir(tools)
        record = os.path.join(self.dir, "opened")
        # A stand-in for xdg-open that records what it was given and what it holds.
        browser = ('echo "$1" > "%s.new"\n'
                   'for fd in /proc/$$/fd/*; do readlink "$fd"; done >> "%s.new"\n'
                   'cut -d" " -f5 /proc/$$/stat >> "%s.new"\n'
                   'echo "stand-in on standard output"\n'
                   'mv "%s.new" "%s"\n') % (record, record, record, record, record)
        failing = 'echo "xdg-open: no method available for opening $1" >&2\nexit 3\n'
        for case, script, said in (
                ("a browser", browser, None),
                ("no browser found", failing, "(xdg-open exited with status 3)"),
                ("no xdg-open", None, "(xdg-open: No such file or directory)")):
            with self.subTest(case=case):
                if os.path.exists(os.path.join(tools, "xdg-open")):
                    os.remove(os.path.join(tools, "xdg-open"))
                if script:
                    with open(os.path.join(tools, "xdg-open"), "w") as out:
                        out.write("#!/bin/sh\n" + script)
                    os.chmod(os.path.join(tools, "xdg-open"), 0o755)
                errors = os.path.join(self.dir, "errors")
                with open(errors, "wb") as err:
                    process = subprocess.Popen([KARVEL, "serve", "--open", "--port", "0", self.dir],
                                               stdout=subprocess.PIPE, stderr=err,
                                               # The system's own xdg-open out of reach.
                                               env=dict(os.environ, PATH=tools + (":/usr/bin:/bin" if script else "")))
                try:
                    line = process.stdout.readline().decode()
                    while line and not line.startswith("http://"):
                        line = process.stdout.readline().decode()
                    self.assertTrue(line.startswith("http://"), line)
                    url = line.split()[0]
                    if said is None:
                        ask_until(lambda: os.path.exists(record), bool, seconds=30)
                        with open(record) as recorded:
                            given, *held, group = recorded.read().splitlines()
                        os.remove(record)
                        self.assertEqual(given, url)
                        # Not the server's socket (the port stays its own), nor its Ctrl-C.
                        self.assertEqual([fd for fd in held if fd.startswith("socket:")], [], held)
                        self.assertNotEqual(int(group), os.getpgid(process.pid))
                    else:
                        want = "karvel: cannot start a browser on the page %s: open %s in one\n" % (said, url)
                        self.assertIn(want, ask_until(lambda: open(errors).read(), lambda text: want in text,
                                                      seconds=30))
                    # Serving goes on all the same.
                    with urllib.request.urlopen(url + "api/downloads", timeout=30) as answer:
                        self.assertEqual([d["name"] for d in json.load(answer)], ["Film.mkv"])
                finally:
                    process.terminate()
                    out, _ = process.communicate(timeout=30)
                self.assertNotIn(b"stand-in", out)
                self.assertEqual("stand-in on standard output" in open(errors).read(), script == browser)
                self.assertEqual("cannot start a browser" in open(errors).read(), said is not None)

    def test_ranges_in_every_mode_are_the_bytes_of_cat(self):
        make("amule", self.dir, "001", "--size", 300000, "--name", "Film.mkv", "--received", 290000,
             "1000-1500", "70000-140000", "250000-300000")
        part = os.path.join(self.dir, "001.part")
        server = self.serve(self.dir)
        for mode in MODES:
            with self.subTest(mode=mode):
                expected = cat(part, mode)
                target = "/stream/001?mode=" + mode
                response, body = server.request("GET", target)
                self.assertEqual(response.status, 200)
                self.assertEqual(body, expected)
                self.assertEqual(response.getheader("Content-Type"), "video/x-matroska")
                if mode in ("remove", "skip"):
                    # Their offsets move as gaps fill and jump over what they
                    # never deliver: whole, from the start, no ranges.
                    self.assertEqual(response.getheader("Accept-Ranges"), "none")
                    continue
                self.assertEqual(response.getheader("Accept-Ranges"), "bytes")
                size = len(expected)
                head, head_body = server.request("HEAD", target)
                self.assertEqual((head.status, head_body), (200, b""))
                self.assertEqual(int(head.getheader("Content-Length")), size)
                for header, first, last in (("bytes=0-0", 0, 0), ("bytes=100-199", 100, 199),
                                            ("bytes=%d-" % (size - 10), size - 10, size - 1),
                                            ("bytes=-500", size - 500, size - 1),
                                            ("bytes=1000-999999999", 1000, size - 1),
                                            ("bytes=-999999999", 0, size - 1),
                                            ("Bytes=100-199", 100, 199), ("BYTES=-500", size - 500, size - 1)):
                    response, body = server.request("GET", target, {"Range": header})
                    self.assertEqual(response.status, 206, header)
                    self.assertEqual(response.getheader("Content-Range"), "bytes %d-%d/%d" % (first, last, size))
                    self.assertEqual(body, expected[first:last + 1], header)
                for header in ("bytes=%d-" % size, "bytes=-0", "bytes=%d-%d" % (size + 5, size + 9)):
                    response, _ = server.request("GET", target, {"Range": header})
                    self.assertEqual(response.status, 416, header)
                    self.assertEqual(response.getheader("Content-Range"), "bytes */%d" % size)
                # Ranges that cannot be answered as one are served whole.
                for header in ("bytes=0-1,5-9", "items=0-1", "bytes=9-1"):
                    response, body = server.request("GET", target, {"Range": header})
                    self.assertEqual((response.status, body), (200, expected), header)

    def test_auto_mode_fills_a_transport_streams_gaps_with_null_packets_by_default(self):
        source = os.path.join(self.dir, "source.ts")
        with open(source, "wb") as ts:
            for k in range(3000):
                ts.write(bytes([0x47, 0x01, 0x00, 0x10 | (k % 16)]) + bytes([k % 251]) * 184)
        gaps = ["5000-9000", "100000-100100", "300000-350000"]
        make("amule", self.dir, "007", "--from", source, "--name", "live.ts", *gaps)
        part = os.path.join(self.dir, "007.part")
        auto = cat_auto = subprocess.run([KARVEL, "cat", "--gap-mode", "auto", part], check=True,
                                         capture_output=True).stdout
        zero = cat(part, "zero")
        server = self.serve(self.dir)
        response, body = server.request("GET", "/stream/007")
        self.assertEqual(body, cat_auto)
        self.assertEqual(response.getheader("Content-Type"), "video/mp2t")
        # The offsets of zero mode, every received byte where it is; null packets in the gaps.
        self.assertEqual(len(auto), len(zero))
        for gap in gaps:
            start, end = map(int, gap.split("-"))
            self.assertEqual(auto[:start][-1000:], zero[:start][-1000:])
            whole = (start + 187) // 188 * 188
            if whole + 188 <= end:
                self.assertEqual(auto[whole:whole + 4], b"\x47\x1f\xff\x10", gap)
                self.assertEqual(auto[start:whole], b"\xff" * (whole - start))
            else:  # no whole packet fits: padding only
                self.assertEqual(auto[start:end], b"\xff" * (end - start))
        self.assertEqual(server.request("GET", "/stream/007?mode=zero")[1], zero)
        for first, last in ((0, 9999), (4990, 5300), (299999, 360000), (len(auto) - 100, len(auto) - 1)):
            response, body = server.request("GET", "/stream/007", {"Range": "bytes=%d-%d" % (first, last)})
            self.assertEqual((response.status, body), (206, auto[first:last + 1]))
        self.assertEqual(server.downloads()[0]["stream_size"], len(zero))

    def test_fifty_range_requests_at_once(self):
        make("emule", self.dir, "002", "--size", 2000000, "--name", "f.avi", "100000-200000", "1500000-1600000")
        expected = cat(os.path.join(self.dir, "002.part"), "zero")
        server = self.serve(self.dir)
        failures = []

        def fetch(index):
            first = (index * 37813) % (len(expected) - 70000)
            try:
                response, body = server.request("GET", "/stream/002",
                                                {"Range": "bytes=%d-%d" % (first, first + 65535)})
                if response.status != 206 or body != expected[first:first + 65536]:
                    failures.append((index, response.status, len(body)))
            except Exception as error:  # noqa: BLE001 - every failure counts
                failures.append((index, repr(error)))

        threads = [threading.Thread(target=fetch, args=(i,)) for i in range(50)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(failures, [])

    def test_the_list_of_a_folder_with_an_unreadable_download(self):
        make("amule", self.dir, "001", "--size", 10000, "--name", "one.avi", "5000-10000", "--received", 5000)
        make("module", self.dir, "002", "--size", 4000, "0-100")
        with open(os.path.join(self.dir, "003.part.met"), "wb") as damaged:
            damaged.write(b"\xe0" + b"\0" * 22 + b"\x01\0\0\0" + b"\x02\x01")
        server = self.serve(self.dir)
        downloads = {d["id"]: d for d in server.downloads()}
        self.assertEqual(sorted(downloads), ["001", "002", "003"])
        one = downloads["001"]
        self.assertEqual((one["name"], one["size"], one["gaps"], one["url"]), ("one.avi", 10000, [[5000, 10000]],
                                                                                "/stream/001"))
        self.assertAlmostEqual(one["present"], 0.5)
        self.assertEqual(one["stream_size"], 5000)
        self.assertEqual(downloads["002"]["stream_size"], 4000)
        self.assertIn("003.part.met", downloads["003"]["part_met"])
        self.assertIn("cut short", downloads["003"]["error_detail"])
        self.assertEqual(downloads["003"]["state"], "unreadable")
        self.assertNotIn("url", downloads["003"])
        self.assertEqual(server.request("GET", "/stream/003")[0].status, 404)
        # A download that appears is listed at the next look.
        make("module", self.dir, "004", "--size", 100)
        self.assertIn("004", {d["id"] for d in server.downloads()})

    def test_a_part_file_turned_into_a_link_out_of_the_folder_is_refused_as_at_the_start(self):
        # What a request keeps of a part.met at rest covers the part file it
        # found inside the folder, not another the same name reaches later.
        make("amule", self.dir, "001", "--size", 100000, "--name", "Film.mkv", "50000-60000")
        met, part = os.path.join(self.dir, "001.part.met"), os.path.join(self.dir, "001.part")
        at_rest(met, part)
        elsewhere = tempfile.mkdtemp(prefix="karvel-serve-elsewhere-")
        self.addCleanup(shutil.rmtree, elsewhere, True)
        outside = os.path.join(elsewhere, "secret")
        with open(outside, "wb") as secret:
            secret.write(b"S" * 100000)
        server = self.serve(self.dir)
        self.assertEqual(server.request("GET", "/stream/001")[0].status, 200)
        os.rename(part, part + ".moved")
        os.symlink(outside, part)
        response, body = server.request("GET", "/stream/001")
        self.assertEqual(response.status, 404, "served %d bytes, %d of them the outside file's"
                         % (len(body), body.count(b"S")))
        self.assertEqual(self.serve(self.dir).request("GET", "/stream/001")[0].status, 404)

    def start_waiting(self, wait):
        """A live stream of a download at 50000-60000 missing, asked from
        there: the server's answer, and the client whose request waits."""
        make("amule", self.dir, "001", "--size", 100000, "--name", "F.mkv", "50000-60000")
        server = self.serve("--gap-mode", "zero", "--wait", str(wait), self.dir)
        client = socket.create_connection(("127.0.0.1", server.port), timeout=wait + 30)
        self.addCleanup(client.close)
        client.sendall(b"GET /stream/001 HTTP/1.1\r\nHost: %s\r\nRange: bytes=50000-99999\r\n"
                       b"Connection: close\r\n\r\n" % server.host)
        heads = ask_until(lambda: server.downloads()[0]["playheads"],
                          lambda heads: any(h["waiting"] for h in heads))
        self.assertTrue(any(h["waiting"] for h in heads), "the request never waited")
        return server, client

    def save_whole_part_met(self):
        """The client saves its part.met (by rename): the gap has come."""
        later = tempfile.mkdtemp(prefix="karvel-serve-later-")
        self.addCleanup(shutil.rmtree, later, True)
        make("amule", later, "001", "--size", 100000, "--name", "F.mkv")
        met = os.path.join(self.dir, "001.part.met")
        shutil.copy(os.path.join(later, "001.part.met"), met + ".new")
        os.rename(met + ".new", met)

    def test_a_waiting_stream_does_not_go_on_in_a_part_file_put_outside_the_folder(self):
        server, client = self.start_waiting(30)
        elsewhere = tempfile.mkdtemp(prefix="karvel-serve-elsewhere-")
        self.addCleanup(shutil.rmtree, elsewhere, True)
        outside = os.path.join(elsewhere, "secret")
        with open(outside, "wb") as secret:
            secret.write(b"S" * 100000)
        part = os.path.join(self.dir, "001.part")
        os.rename(part, part + ".moved")
        os.symlink(outside, part)
        self.save_whole_part_met()
        answer = b""
        while True:
            more = client.recv(65536)
            if not more:
                break
            answer += more
        body = answer.split(b"\r\n\r\n", 1)[-1]
        self.assertEqual(body.count(b"S"), 0, "%d of %d bytes served are the outside file's"
                         % (body.count(b"S"), len(body)))
        self.assertEqual(server.request("GET", "/stream/001")[0].status, 404)

    def test_a_waiting_stream_whose_part_file_becomes_a_fifo_ends(self):
        wait = 3
        server, client = self.start_waiting(wait)
        part = os.path.join(self.dir, "001.part")
        os.rename(part, part + ".moved")
        os.mkfifo(part)
        self.save_whole_part_met()
        client.settimeout(wait + 10)  # the wait, and then some
        try:
            while client.recv(65536):
                pass
        except socket.timeout:
            self.fail("the answer has not ended 10 s past its wait: its thread is held in the open of the FIFO")

    def test_a_rewrite_that_keeps_the_part_mets_size_and_time_is_seen(self):
        # A part.met rewritten in place whose time of last write was put
        # back (a copy that keeps times, another machine's clock).
        make("amule", self.dir, "001", "--size", 300000, "--name", "F.mkv", "100000-200000")
        later = tempfile.mkdtemp(prefix="karvel-serve-later-")
        self.addCleanup(shutil.rmtree, later, True)
        make("amule", later, "001", "--size", 300000, "--name", "F.mkv", "150000-200000")
        met, part = os.path.join(self.dir, "001.part.met"), os.path.join(self.dir, "001.part")
        at_rest(met, part)
        server = self.serve("--gap-mode", "zero", self.dir)
        self.assertEqual(server.request("GET", "/stream/001")[1], cat(met, "zero"))
        before = os.stat(met)
        for name in ("001.part", "001.part.met"):
            with open(os.path.join(later, name), "rb") as source, open(os.path.join(self.dir, name), "r+b") as to:
                to.write(source.read())
                to.truncate()
        os.utime(met, ns=(before.st_atime_ns, before.st_mtime_ns))
        self.assertEqual(server.downloads()[0]["gaps"], [[150000, 200000]])
        self.assertEqual(server.request("GET", "/stream/001")[1], cat(met, "zero"))

    def test_a_finished_live_response_leaves_no_playhead_while_the_page_polls(self):
        make("amule", self.dir, "001", "--size", 3000000, "--name", "Film.mkv", "1000000-2000000")
        at_rest(os.path.join(self.dir, "001.part.met"), os.path.join(self.dir, "001.part"))
        server = self.serve("--gap-mode", "zero", "--wait", "30", self.dir)
        response, body = server.request("GET", "/stream/001", {"Range": "bytes=0-99999"})
        self.assertEqual((response.status, len(body)), (206, 100000))
        heads = ask_until(lambda: server.downloads()[0]["playheads"], lambda heads: heads == [], seconds=8)
        self.assertEqual(heads, [], "no stream is open, yet the list shows one playing")

    def test_a_stream_waiting_when_its_download_completes_and_moves_at_once_ends_whole(self):
        # A download that begins empty; its data comes in two halves, the
        # second in one instant with the end: the part.met that lists no gap
        # (or none), the move to Incoming (or a copy there) and the removal
        # of the part.met. A full answer asked for from the start waits at
        # each half.
        half = 3 << 20
        whole = os.urandom(2 * half)
        source = os.path.join(self.dir, "film.bin")
        with open(source, "wb") as out:
            out.write(whole)
        for finish in ("incoming", "incoming-unseen", "copy"):
            with self.subTest(finish=finish):
                client_dir = os.path.join(self.dir, finish)
                temp = os.path.join(client_dir, "Temp")
                os.makedirs(temp)
                client = subprocess.Popen([MAKE, "simulate", "amule", temp, "001", "--from", source, "--name",
                                           "film.bin", "--chunk", str(half), "--first", "0", "--last", "0",
                                           "--order", "amule", "--part-size", str(2 * half), "--seconds", "4",
                                           "--finish", finish, "--with-the-end", "1"], stdout=subprocess.PIPE)
                try:
                    self.assertEqual(client.stdout.readline().strip(), b"started")
                    server = self.serve("--wait", "30", temp)
                    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
                    connection.request("GET", "/stream/001")
                    response = connection.getresponse()
                    self.assertEqual(response.status, 200)
                    self.assertEqual(response.getheader("Content-Length"), str(len(whole)))
                    try:
                        body = response.read()
                    except http.client.IncompleteRead as cut:
                        body = cut.partial
                    connection.close()
                    self.assertEqual(client.stdout.readline().strip(), b"finished")
                finally:
                    client.wait(timeout=60)
                    client.stdout.close()
                self.assertTrue(os.path.exists(os.path.join(client_dir, "Incoming", "film.bin")))
                self.assertEqual(len(body), len(whole), "the answer ended at %d bytes of %d" % (len(body), len(whole)))
                self.assertTrue(body == whole, "the bytes served are not the file's")
                server.stop()

    def test_a_live_stream_sends_its_header_before_it_waits(self):
        # A download at rest when its stream was last read, written since
        # (its part file, the part.met not yet): the next request of the
        # missing range waits, and its client has the header first.
        wait = 5
        make("amule", self.dir, "001", "--size", 3000000, "--name", "Film.mkv", "1000000-2000000")
        part = os.path.join(self.dir, "001.part")
        at_rest(os.path.join(self.dir, "001.part.met"), part)
        server = self.serve("--gap-mode", "zero", "--wait", str(wait), self.dir)
        self.assertEqual(server.request("GET", "/stream/001", {"Range": "bytes=0-99999"})[0].status, 206)
        with open(part, "r+b") as written:  # the client at work again
            written.seek(2500000)
            written.write(b"x" * 1000)
        # Asked until a request waits: the stream looks at the files again
        # once its poll has passed.
        deadline = time.monotonic() + 20
        header_after = None
        while header_after is None and time.monotonic() < deadline:
            with socket.create_connection(("127.0.0.1", server.port), timeout=wait + 10) as client:
                asked = time.monotonic()
                client.sendall(b"GET /stream/001 HTTP/1.1\r\nHost: %s\r\n"
                               b"Range: bytes=1500000-1500999\r\nConnection: close\r\n\r\n" % server.host)
                answer = client.recv(65536)
                header = time.monotonic() - asked
                while True:
                    more = client.recv(65536)
                    if not more:
                        break
                    answer += more
                whole = time.monotonic() - asked
            self.assertTrue(answer.startswith(b"HTTP/1.1 206 "), answer[:100])
            if whole >= wait / 2:
                header_after = header
        self.assertIsNotNone(header_after, "no request waited")
        self.assertLess(header_after, 1.0, "the header came only after the wait")

    def test_a_part_met_written_anew_between_two_requests(self):
        make("amule", self.dir, "001", "--size", 100000, "--name", "f.ts", "20000-30000", "60000-100000",
             "--received", 60000)
        server = self.serve("--gap-mode", "remove", os.path.join(self.dir, "001.part"))
        first = server.request("GET", "/stream/001")[1]
        self.assertEqual(len(first), 50000)
        # The client has filled the first gap and received up to 80000.
        make("amule", self.dir, "001", "--size", 100000, "--name", "f.ts", "80000-100000", "--received", 80000)
        second = server.request("GET", "/stream/001")[1]
        self.assertEqual(second, cat(os.path.join(self.dir, "001.part"), "remove"))
        self.assertEqual(len(second), 80000)

    def test_bad_requests_are_answered_and_the_server_goes_on(self):
        make("module", self.dir, "001", "--size", 100000, "10-20")
        server = self.serve(self.dir)
        for raw in (b"garbage\r\n\r\n", b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\nabc",
                    b"GET /" + b"a" * 100000 + b" HTTP/1.1\r\n\r\n", b"GET / HTTP/1.1\r\n" + b"X: y\r\n" * 5000 + b"\r\n",
                    b"GET /stream/001 HTTP/1.1\r\nHost: x\r\n", b"\x00\xff\x16\x03\x01" * 100):
            with socket.create_connection(("127.0.0.1", server.port), timeout=10) as client:
                try:
                    client.sendall(raw)
                    client.shutdown(socket.SHUT_WR)
                    answer = client.recv(65536)
                except OSError:
                    answer = b""
                if answer:
                    self.assertRegex(answer, rb"^HTTP/1\.1 (400|413|431) ", raw[:40])
        statuses = {target: server.request(method, target)[0].status for method, target in (
            ("GET", "/nothing"), ("GET", "/stream/zzz"), ("GET", "/stream/..%2f..%2fetc%2fpasswd"),
            ("GET", "/stream/%2e%2e"), ("GET", "/stream/../001"), ("GET", "/stream/001?mode=fast"))}
        self.assertEqual(statuses, {"/nothing": 404, "/stream/zzz": 404, "/stream/..%2f..%2fetc%2fpasswd": 404,
                                    "/stream/%2e%2e": 404, "/stream/../001": 404, "/stream/001?mode=fast": 400})
        self.assertEqual(server.request("DELETE", "/stream/001")[0].status, 405)
        self.assertEqual(server.request("POST", "/")[0].getheader("Allow"), "GET, HEAD")
        # A client that goes away in the middle of a body.
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as client:
            client.sendall(b"GET /stream/001 HTTP/1.1\r\nHost: %s\r\n\r\n" % server.host)
            client.recv(1000)
        response, body = server.request("GET", "/stream/001", {"Range": "bytes=0-9"})
        self.assertEqual((response.status, len(body)), (206, 10))
        self.assertIsNone(server.process.poll())

    def test_idle_connections_at_the_limit_give_way_and_stalled_senders_after_a_while(self):
        make("module", self.dir, "001", "--size", 1000)
        make("module", self.dir, "002", "--size", 64 << 20)
        server = self.serve("--max-clients", "2", self.dir)
        # Two clients, each answered once on a connection that it keeps open:
        # at the limit, the older gives way to a third.
        held = [http.client.HTTPConnection("127.0.0.1", server.port, timeout=10) for _ in range(2)]
        for connection in held:
            connection.request("GET", "/api/downloads")
            response = connection.getresponse()
            response.read()
            self.assertEqual(response.status, 200)
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as third:
            third.sendall(b"GET /api/downloads HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % server.host)
            self.assertTrue(third.recv(100).startswith(b"HTTP/1.1 200 "))
        self.assertEqual(held[0].sock.recv(1), b"")  # closed by the server
        for connection in held:
            connection.close()
        # Two clients that stop reading a stream hold no slot the page needs:
        # once they have taken nothing for a while, the one stalled longest
        # gives way to it (until then the page is told to come back).
        busy = []
        for _ in range(2):
            client = socket.socket()
            client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            client.connect(("127.0.0.1", server.port))
            client.sendall(b"GET /stream/002?mode=zero HTTP/1.1\r\nHost: %s\r\n\r\n" % server.host)
            self.assertTrue(client.recv(100).startswith(b"HTTP/1.1 200 "))
            busy.append(client)

        def page():
            with socket.create_connection(("127.0.0.1", server.port), timeout=10) as third:
                third.sendall(b"GET / HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % server.host)
                return third.recv(100)
        answer = ask_until(page, lambda got: not got.startswith(b"HTTP/1.1 503 "))
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer)
        for client in busy:
            client.close()
        status = ask_until(lambda: server.request("GET", "/api/downloads")[0].status, lambda status: status != 503)
        self.assertEqual(status, 200)

    # The sanitizers' own checks open descriptors (UndefinedBehaviorSanitizer
    # tests memory through a pipe) and take a failure for a fault.
    @unittest.skipIf("ASAN_OPTIONS" in os.environ or "TSAN_OPTIONS" in os.environ,
                     "a sanitizer's checks need descriptors of their own")
    def test_a_server_short_of_descriptors_lowers_its_limit_and_goes_on(self):
        make("amule", self.dir, "001", "--size", 300000, "--name", "F.mkv", "100000-200000")
        # Too few to serve at all: said at the start.
        refused = subprocess.run(["sh", "-c", 'ulimit -n 48 && exec "$@"', "sh", KARVEL, "serve", "--port", "0",
                                  self.dir], capture_output=True, timeout=30)
        self.assertEqual(refused.returncode, 1)
        self.assertRegex(refused.stderr.decode(), r"the system lets this process open 48 files; serving needs \d+ "
                                                  r"at least \(ulimit -n\)")
        server = self.serve("--max-clients", "1000", self.dir, files=300)
        # More clients than it may hold at once: the limit was lowered at
        # the start, with a line, and the idle clients give way to the next.
        clients = [socket.create_connection(("127.0.0.1", server.port), timeout=10) for _ in range(30)]
        status = ask_until(lambda: server.request("GET", "/api/downloads", timeout=10)[0].status,
                           lambda status: status == 200)
        self.assertEqual(status, 200)
        for client in clients:
            client.close()
        self.assertIsNone(server.process.poll())
        self.assertIn("--max-clients 1000 lowered to", server.stop())

    def test_a_loopback_bind_is_not_warned_of_and_a_bad_one_is_refused(self):
        # Which addresses are warned of is decided in-process, by a table (no
        # test listens off this machine).
        make("module", self.dir, "001", "--size", 1000)
        server = self.serve("--bind", "127.0.0.1", self.dir)
        self.assertEqual(server.downloads()[0]["size"], 1000)
        self.assertNotIn("warning", server.stop())
        result = subprocess.run([KARVEL, "serve", "--bind", "nowhere", self.dir], capture_output=True)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"--bind takes an IP address", result.stderr)

    @unittest.skipUnless(shutil.which("ffmpeg") and shutil.which("ffprobe"), "needs ffmpeg")
    def test_players_read_and_seek_a_video_by_its_url(self):
        video = os.path.join(self.dir, "source.mp4")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                        "testsrc=duration=10:size=320x240:rate=25", "-c:v", "libx264", "-g", "25",
                        "-movflags", "+faststart", video], check=True)
        size = os.path.getsize(video)
        # A gap in the middle of the file; the moov atom comes first.
        make("emule", self.dir, "005", "--from", video, "--name", "clip.mp4", "%d-%d" % (size // 2, size // 2 + 4000))
        server = self.serve(self.dir)
        url = server.url + "stream/005"
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", url],
                               capture_output=True, check=True)
        self.assertAlmostEqual(float(probe.stdout), 10.0, delta=0.2)
        frame = os.path.join(self.dir, "frame.png")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-ss", "7.5", "-i", url, "-frames:v", "1", frame],
                       check=True)
        self.assertGreater(os.path.getsize(frame), 1000)

    def test_play_starts_the_player_on_the_url_and_ends_with_it(self):
        make("amule", self.dir, "001", "--size", 200000, "--name", "f.avi", "5000-6000")
        fetched = os.path.join(self.dir, "fetched")
        player = os.path.join(self.dir, "player")
        with open(player, "w") as script:
            script.write("#!/usr/bin/python3\nimport sys, urllib.request\n"
                         "open(%r, 'wb').write(urllib.request.urlopen(sys.argv[-1]).read())\n" % fetched)
        os.chmod(player, 0o755)
        result = subprocess.run([KARVEL, "play", "--wait", "0", "--player", player, os.path.join(self.dir, "001.part")],
                                capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(fetched, "rb") as got:
            self.assertEqual(got.read(), cat(os.path.join(self.dir, "001.part"), "zero"))
        # A player that takes nothing but the URL gets it on its command line, and the user is told.
        self.assertEqual(result.stderr.decode().splitlines(), [
            "karvel: the stream's URL is on the command line of %s, where every user of this machine can read it; "
            "{playlist} in --player gives it a playlist file instead" % player])
        missing = subprocess.run([KARVEL, "play", "--wait", "0", "--player", "/nonexistent/player", os.path.join(self.dir, "001.part")],
                                 capture_output=True, timeout=60)
        self.assertEqual(missing.returncode, 1)
        self.assertIn(b"cannot start the player", missing.stderr)

    def test_only_requests_that_name_the_server_are_answered(self):
        make("amule", self.dir, "001", "--size", 5000, "--name", "f.avi", "100-200")
        server = self.serve("--allow-host", "media.lan", "--allow-host", "box:9000", self.dir)
        port = server.port
        for host, status in (("127.0.0.1:%d" % port, 200), ("localhost:%d" % port, 200),
                             ("LOCALHOST:%d" % port, 200), ("[::1]:%d" % port, 200),
                             ("media.lan:%d" % port, 200), ("box:9000", 200),
                             ("attacker.example", 421), ("attacker.example:%d" % port, 421),
                             ("127.0.0.1:%d" % (port + 1), 421), ("media.lan", 421), ("box:%d" % port, 421)):
            for target in ("/api/downloads", "/stream/001", "/"):
                with self.subTest(host=host, target=target):
                    response, body = server.request("GET", target, {"Host": host})
                    self.assertEqual(response.status, status)
                    self.assertIsNone(response.getheader("Access-Control-Allow-Origin"))
                    if status == 421:
                        self.assertEqual(body.count(b"\n"), 1, body)
                        self.assertNotIn(b"f.avi", body)
        # A whole URL as the target is served; its authority is what counts.
        for target, status in ((b"http://127.0.0.1:%d/api/downloads" % port, b"200"),
                               (b"http://localhost:%d/stream/001?mode=zero" % port, b"200"),
                               (b"http://attacker.example/api/downloads", b"421")):
            answer = server.raw(b"GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (target, server.host))
            self.assertTrue(answer.startswith(b"HTTP/1.1 " + status + b" "), answer[:100])
            if status == b"200" and b"stream" in target:
                self.assertTrue(answer.endswith(cat(os.path.join(self.dir, "001.part"), "zero")))

    def test_a_server_on_every_address_answers_clients_that_name_the_address_they_reached(self):
        # A listener on "::" takes IPv4 clients too; each names the address
        # it connected to (127.0.0.2 stands for one of the machine's others).
        make("module", self.dir, "001", "--size", 1000)
        server = self.serve("--bind", "::", self.dir)
        addresses = [(socket.AF_INET, "127.0.0.1", "127.0.0.1"), (socket.AF_INET, "127.0.0.2", "127.0.0.2")]
        if socket.has_ipv6:
            try:
                socket.create_connection(("::1", server.port), timeout=10).close()
                addresses.append((socket.AF_INET6, "::1", "[::1]"))
            except OSError:
                pass  # no ::1 on this machine
        for family, address, named in addresses:
            with self.subTest(address=address):
                with socket.socket(family, socket.SOCK_STREAM) as client:
                    client.settimeout(10)
                    client.connect((address, server.port))
                    client.sendall(b"GET /api/downloads HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n\r\n"
                                   % (named.encode(), server.port))
                    answer = b""
                    while data := client.recv(65536):
                        answer += data
                self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer[:200])
                self.assertEqual(json.loads(answer.split(b"\r\n\r\n", 1)[1])[0]["size"], 1000)
        server.stop()

    def test_a_fifo_in_a_folder_holds_up_no_request(self):
        make("amule", self.dir, "001", "--size", 5000, "--name", "one.avi", "100-200")
        make("amule", self.dir, "002", "--size", 5000, "--name", "two.avi", "100-200")
        os.remove(os.path.join(self.dir, "002.part"))
        os.mkfifo(os.path.join(self.dir, "002.part"))       # a FIFO as the part file
        os.mkfifo(os.path.join(self.dir, "003.part.met"))   # and as a part.met
        for args in ((self.dir,), (os.path.join(self.dir, "003.part.met"), os.path.join(self.dir, "002.part"),
                                   os.path.join(self.dir, "001.part"))):
            server = self.serve(*args)
            for _ in range(3):  # a page refreshed
                downloads = {d["id"]: d for d in server.downloads()}
                self.assertEqual(sorted(downloads), ["001", "002", "003"])
                self.assertEqual(downloads["001"]["url"], "/stream/001")
                self.assertIn("is not a regular file", downloads["002"]["error_detail"])
                self.assertIn("002.part", downloads["002"]["error_detail"])
                self.assertIn("003.part.met is not a regular file", downloads["003"]["error_detail"])
                for id in ("002", "003"):
                    self.assertNotIn("url", downloads[id])
                    self.assertEqual(server.request("GET", "/stream/" + id)[0].status, 404)
            response, body = server.request("GET", "/stream/001")
            self.assertEqual((response.status, len(body)), (200, 5000))
            server.stop()
        info = subprocess.run([KARVEL, "info", self.dir], capture_output=True, timeout=30)
        self.assertIn(b"003.part.met", info.stdout + info.stderr)

    def test_an_id_is_the_downloads_whichever_file_its_part_met_was_read_from(self):
        make("amule", self.dir, "001", "--size", 100000, "--name", "f.mkv", "20000-30000")
        met = os.path.join(self.dir, "001.part.met")
        part = os.path.join(self.dir, "001.part")
        with open(met, "rb") as whole:
            good = whole.read()
        with open(met + ".bak", "wb") as copy:
            copy.write(good)
        expected = cat(part, "zero")
        with open(met, "wb") as damaged:
            damaged.write(good[:-5])
        server = self.serve(part)
        listed = server.downloads()
        self.assertEqual([(d["id"], d["part_met"]) for d in listed], [("001", met + ".bak")])
        response, body = server.request("GET", "/stream/001")
        self.assertEqual((response.status, body), (200, expected))
        with open(met, "wb") as mended:
            mended.write(good)
        self.assertEqual([(d["id"], d["part_met"]) for d in server.downloads()], [("001", met)])
        self.assertEqual(server.request("GET", "/stream/001")[0].status, 200)

    def test_a_name_that_is_no_utf8_is_listed_as_strict_json(self):
        make("amule", self.dir, "001", "--size", 5000, "--name", b"Fr\xe9re \xc3\xa9t\xe9.avi", "100-200")
        make("amule", self.dir, "002", "--size", 5000, "--name", "ok.mkv")
        server = self.serve(self.dir)
        response, body = server.request("GET", "/api/downloads")
        body.decode("utf-8", errors="strict")
        downloads = json.loads(body)
        self.assertEqual([d["name"] for d in downloads], ["Fr\ufffdre \u00e9t\ufffd.avi", "ok.mkv"])
        response, body = server.request("GET", "/stream/001")
        self.assertEqual(response.status, 200)
        self.assertEqual(response.getheader("Content-Type"), "video/x-msvideo")
        self.assertEqual(response.getheader("Content-Disposition"),
                         "inline; filename=\"Fr_re __t_.avi\"; filename*=UTF-8''Fr%E9re%20%C3%A9t%E9.avi")

    def test_a_part_file_outside_the_folder_is_refused_unless_allowed(self):
        outside = tempfile.mkdtemp(prefix="karvel-outside-")
        self.addCleanup(shutil.rmtree, outside, True)
        served = os.path.join(self.dir, "served")
        os.mkdir(served)
        make("module", served, "001", "--size", 3000, "--part-name", os.path.join(outside, "secret.part"))
        make("module", served, "002", "--size", 3000, "--part-name", "../../" + os.path.basename(outside) + "/other")
        make("module", served, "003", "--size", 3000, "0-100")
        for args in ((served,), (os.path.join(served, "001.part.met"), os.path.join(served, "002.part.met"),
                                 os.path.join(served, "003.part.met"))):
            server = self.serve(*args)
            downloads = {d["id"]: d for d in server.downloads()}
            for id in ("001", "002"):
                self.assertIn("its part file lies outside " + served, downloads[id]["error_detail"])
                self.assertNotIn("url", downloads[id])
                self.assertEqual(server.request("GET", "/stream/" + id)[0].status, 404)
            self.assertEqual(server.request("GET", "/stream/003")[0].status, 200)
            server.stop()
        server = self.serve("--allow-outside", served)
        response, body = server.request("GET", "/stream/001")
        self.assertEqual((response.status, body), (200, cat(os.path.join(served, "001.part.met"), "zero")))

    def test_streams_carry_validators_and_if_range_holds_only_for_the_same(self):
        make("amule", self.dir, "001", "--size", 100000, "--name", "f.mp4", "20000-30000")
        server = self.serve(self.dir)
        head, _ = server.request("HEAD", "/stream/001")
        etag, date = head.getheader("ETag"), head.getheader("Last-Modified")
        self.assertRegex(etag, r'^"[0-9a-f-]+-auto"$')
        self.assertRegex(date, r"^[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT$")
        self.assertEqual(head.getheader("Content-Type"), "video/mp4")
        for condition, status, length in ((etag, 206, 100), (date, 206, 100), ('"other"', 200, 100000),
                                          ("W/" + etag, 200, 100000)):
            with self.subTest(condition=condition):
                response, body = server.request("GET", "/stream/001", {"Range": "bytes=0-99", "If-Range": condition})
                self.assertEqual((response.status, len(body)), (status, length))
        # The client fills a gap and writes its part.met anew: another stream.
        make("amule", self.dir, "001", "--size", 100000, "--name", "f.mp4", "25000-30000")
        later = os.stat(os.path.join(self.dir, "001.part.met")).st_mtime + 5
        os.utime(os.path.join(self.dir, "001.part.met"), (later, later))
        response, body = server.request("GET", "/stream/001", {"Range": "bytes=0-99", "If-Range": etag})
        self.assertEqual((response.status, len(body)), (200, 100000))
        self.assertNotEqual(response.getheader("ETag"), etag)

    def player_script(self, body, directory=None):
        """A player: a Python script in a directory whose name has a space."""
        directory = directory or os.path.join(self.dir, "my player")
        os.makedirs(directory, exist_ok=True)
        path = os.path.join(directory, "player")
        with open(path, "w") as script:
            script.write("#!/usr/bin/python3\nimport json, os, signal, subprocess, sys, time, urllib.error,"
                         " urllib.request\n" + body)
        os.chmod(path, 0o755)
        return path

    def test_play_gives_the_player_its_words_and_ends_with_its_status(self):
        make("amule", self.dir, "001", "--size", 200000, "--name", "f.avi", "5000-6000")
        expected = cat(os.path.join(self.dir, "001.part"), "zero")
        record = os.path.join(self.dir, "record")
        player = self.player_script(
            "playlist = sys.argv[-1]\n"
            "lines = open(playlist).read().splitlines()\n"
            "url = lines[1]\n"
            "body = urllib.request.urlopen(url).read()\n"
            "try:\n"
            "    urllib.request.urlopen(url.rsplit('/', 3)[0] + '/stream/001')\n"
            "    without = 200\n"
            "except urllib.error.HTTPError as error:\n"
            "    without = error.code\n"
            "json.dump({'args': sys.argv[1:-1], 'url': url, 'size': len(body), 'ok': body == open(%r, 'rb').read(),"
            " 'without': without, 'lines': lines, 'playlist': playlist, 'mode': os.stat(playlist).st_mode & 0o777,"
            " 'folder': os.stat(os.path.dirname(playlist)).st_mode & 0o777}, open(%r, 'w'))\n"
            "sys.exit(int(sys.argv[2]))\n" % (os.path.join(self.dir, "expected"), record))
        with open(os.path.join(self.dir, "expected"), "wb") as out:
            out.write(expected)
        for status in (0, 3):
            with self.subTest(status=status):
                command = "'%s' --exit %d 'a b' \"c \\\"d\\\"\" e\\ f {playlist}" % (player, status)
                result = subprocess.run([KARVEL, "play", "--wait", "0", "--player", command, os.path.join(self.dir, "001.part")],
                                        capture_output=True, timeout=60)
                self.assertEqual(result.returncode, status, result.stderr)
                with open(record) as got:
                    seen = json.load(got)
                self.assertEqual(seen["args"], ["--exit", str(status), "a b", 'c "d"', "e f"])
                self.assertRegex(seen["url"], r"^http://127\.0\.0\.1:\d+/[0-9a-f]{32}/stream/001$")
                # The URL in a playlist that only this user can read, gone with play.
                self.assertEqual(seen["lines"][0], "#EXTM3U")
                self.assertEqual((seen["mode"], seen["folder"]), (0o600, 0o700))
                self.assertFalse(os.path.exists(seen["playlist"]))
                self.assertTrue(seen["ok"])
                self.assertEqual(seen["without"], 404)  # without the token: nothing
                if status:
                    self.assertIn(b"exited with status 3", result.stderr)
                else:
                    self.assertEqual(result.stderr, b"")
        unmatched = subprocess.run([KARVEL, "play", "--wait", "0", "--player", "'%s" % player, os.path.join(self.dir, "001.part")],
                                   capture_output=True, timeout=60)
        self.assertEqual(unmatched.returncode, 2)
        self.assertIn(b"left open", unmatched.stderr)

    def test_play_ends_with_its_player_whatever_clients_without_the_token_keep_doing(self):
        make("amule", self.dir, "001", "--size", 200000, "--name", "f.avi", "5000-6000")
        go = os.path.join(self.dir, "go")
        player = self.player_script(
            "deadline = time.time() + 30\n"
            "while not os.path.exists(%r) and time.time() < deadline:\n"
            "    time.sleep(0.02)\n"
            "urllib.request.urlopen(sys.argv[-1]).read()\n" % go)
        play = subprocess.Popen([KARVEL, "play", "--wait", "0", "--player", shlex.quote(player),
                                 os.path.join(self.dir, "001.part")], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            port = int(play.stdout.readline().decode().split("http://127.0.0.1:")[1].split("/")[0])
            # Clients without the token: one that asks on and on over one
            # connection, one that keeps a connection open and asks nothing.
            silent = socket.create_connection(("127.0.0.1", port), timeout=10)
            stop = threading.Event()
            answers = []

            def ask_on():
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                try:
                    while not stop.is_set():
                        connection.request("GET", "/api/downloads")
                        response = connection.getresponse()
                        response.read()
                        answers.append(response.status)
                        stop.wait(0.5)
                except OSError:
                    pass  # play has ended
                connection.close()
            asking = threading.Thread(target=ask_on)
            asking.start()
            ask_until(lambda: len(answers), lambda n: n >= 2)
            with open(go, "w"):
                pass
            # Its player gone, play ends at once, the others connected still.
            self.assertEqual(play.wait(timeout=8), 0, play.stderr.read())
            stop.set()
            asking.join()
            silent.close()
            self.assertTrue(answers)
            self.assertEqual(set(answers), {404})
        finally:
            if play.poll() is None:
                play.kill()
                play.wait()
            play.stdout.close()
            play.stderr.close()

    @unittest.skipUnless(shutil.which("mpv") and shutil.which("ffmpeg"), "needs mpv and ffmpeg")
    def test_mpv_gets_the_url_in_a_playlist_that_no_command_line_shows(self):
        video = os.path.join(self.dir, "source.avi")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                        "testsrc=duration=4:size=160x120:rate=25", "-c:v", "mpeg4", video], check=True)
        make("amule", self.dir, "001", "--from", video, "--name", "clip.avi")
        play = subprocess.Popen([KARVEL, "play", "--player", "mpv --no-config --vo=null --ao=null --really-quiet",
                                 os.path.join(self.dir, "001.part.met")], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        try:
            line = play.stdout.readline().decode()
            self.assertRegex(line, r"^Playing clip\.avi with mpv in auto mode: http://127\.0\.0\.1:\d+/[0-9a-f]{32}/")
            token = line.split("/")[3]

            def command_lines():
                """Every process's command line, with whether play started it."""
                lines = []
                for pid in filter(str.isdigit, os.listdir("/proc")):
                    try:
                        with open("/proc/%s/cmdline" % pid, "rb") as cmdline:
                            words = cmdline.read().split(b"\0")
                        with open("/proc/%s/stat" % pid) as stat:
                            parent = int(stat.read().rsplit(")", 1)[1].split()[1])
                    except (OSError, IndexError, ValueError):
                        continue  # ended meanwhile
                    lines.append((parent == play.pid, words))
                return lines

            def players(lines):  # another mpv on the machine is none of this test's
                return [words for ours, words in lines if ours and words[0].endswith(b"mpv")]
            seen = ask_until(command_lines, players)
            mpv = players(seen)
            self.assertTrue(mpv, "mpv never ran")
            self.assertFalse([words for _, words in seen if any(token.encode() in word for word in words)])
            playlist = [word for word in mpv[0] if word.startswith(b"--playlist=")]
            self.assertEqual(len(playlist), 1, mpv[0])
            self.assertEqual(play.wait(timeout=60), 0, play.stderr.read())
            self.assertFalse(os.path.exists(playlist[0][len(b"--playlist="):]))
            self.assertEqual(play.stderr.read(), b"")
        finally:
            if play.poll() is None:
                play.kill()
                play.wait()
            play.stdout.close()
            play.stderr.close()

    def test_play_tells_of_a_player_ended_by_a_signal(self):
        make("amule", self.dir, "001", "--size", 20000, "--name", "f.avi")
        player = self.player_script("urllib.request.urlopen(sys.argv[-1]).read()\nos.kill(os.getpid(), signal.SIGKILL)\n")
        result = subprocess.run([KARVEL, "play", "--wait", "0", "--player", shlex.quote(player), os.path.join(self.dir, "001.part")],
                                capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 128 + 9, result.stderr)
        self.assertIn(b"the player " + player.encode() + b" was ended by SIGKILL", result.stderr)
        self.assertNotIn(b"cannot start", result.stderr)

    def test_play_serves_on_for_a_player_that_hands_the_url_on_and_exits(self):
        make("amule", self.dir, "001", "--size", 300000, "--name", "f.avi", "5000-6000")
        fetched = os.path.join(self.dir, "fetched")
        # The player already running: it asks for the stream only once the
        # one started has exited.
        running = self.player_script(
            "parent, url = int(sys.argv[1]), sys.argv[2]\n"
            "deadline = time.time() + 30\n"
            "while time.time() < deadline:\n"
            "    try:\n"
            "        os.kill(parent, 0)\n"
            "    except ProcessLookupError:\n"
            "        break\n"
            "    time.sleep(0.02)\n"
            "open(%r, 'wb').write(urllib.request.urlopen(url).read())\n" % fetched,
            os.path.join(self.dir, "running"))
        player = self.player_script(
            "subprocess.Popen([%r, str(os.getpid()), sys.argv[-1]], start_new_session=True,"
            " stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n" % running)
        started = time.time()
        result = subprocess.run([KARVEL, "play", "--wait", "0", "--player", shlex.quote(player), os.path.join(self.dir, "001.part")],
                                capture_output=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"ended without asking for the stream", result.stderr)
        self.assertIn(b"10 seconds", result.stderr)
        with open(fetched, "rb") as got:
            self.assertEqual(got.read(), cat(os.path.join(self.dir, "001.part"), "zero"))
        self.assertGreaterEqual(time.time() - started, 10)


if __name__ == "__main__":
    KARVEL, MAKE = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
