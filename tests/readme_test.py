#!/usr/bin/python3
"""The README as a new user follows it, on a fresh clone: its two commands
and every example of "Play a download", run as they are written on a
download in progress (a simulated aMule fetching it in ~/.aMule/Temp, HOME
being a folder of the test's). What the examples need from outside runs
with what the machine has: a stand-in for mpv on the PATH that reads what
it is given, FUSE and ffprobe where they are (else those lines are said to
be skipped). The program is the one of this build, through a build
directory of the test's own (KARVEL_BUILD_DIR) whose build does nothing, so
that bin/karvel's first-use build does not make the test take minutes and
nothing of this build is rebuilt while other tests run; the test workflow,
which runs this test among the others, is checked to be there, not run.

    readme_test.py SOURCE_DIR BUILD_DIR MAKE_DOWNLOAD
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

SOURCE = BUILD = MAKE = None
DEADLINE = 60  # seconds any one example may take


def examples(readme):
    """The indented command lines of the sections "Two commands" and
    "Play a download", and the commands quoted in their prose after "and,
    in another terminal,"."""
    lines, section = [], None
    for line in readme.splitlines():
        if line.startswith("## "):
            section = line[3:]
        elif section in ("Two commands", "Play a download") and line.startswith("    "):
            lines.append(line.strip())
    prose = re.findall(r"in another terminal, `([^`]+)`", readme)
    return lines, prose


class ReadmeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="karvel-readme-test-")
        cls.clone = os.path.join(cls.work, "karvel")
        subprocess.run(["git", "clone", "-q", "--no-hardlinks", SOURCE, cls.clone], check=True)
        # The README and completion as they stand in the tree under test.
        shutil.copy(os.path.join(SOURCE, "README.md"), os.path.join(cls.clone, "README.md"))
        shutil.copy(os.path.join(SOURCE, "completion", "karvel.bash"), os.path.join(cls.clone, "completion"))
        with open(os.path.join(cls.clone, "README.md"), encoding="utf-8") as readme:
            cls.lines, cls.prose = examples(readme.read())
        cls.home = os.path.join(cls.work, "home")
        cls.temp = os.path.join(cls.home, ".aMule", "Temp")
        os.makedirs(cls.temp)
        # A stand-in for mpv: what it is given to a file; of a URL (or the
        # URL of the playlist it is given), the first 64 KiB, as a player that
        # is quit, so that the download goes on.
        cls.bin = os.path.join(cls.work, "bin")
        os.mkdir(cls.bin)
        cls.played = os.path.join(cls.work, "played")
        with open(os.path.join(cls.bin, "mpv"), "w") as mpv:
            mpv.write("#!/usr/bin/python3\nimport shutil, sys, urllib.request\n"
                      "with open(%r, 'wb') as out:\n"
                      "    if sys.argv[-1] == '-':\n        shutil.copyfileobj(sys.stdin.buffer, out)\n"
                      "    else:\n        url = sys.argv[-1]\n"
                      "        if url.startswith('--playlist='):\n"
                      "            url = [line for line in open(url[len('--playlist='):]).read().splitlines()\n"
                      "                   if line and not line.startswith('#')][0]\n"
                      "        out.write(urllib.request.urlopen(url).read(65536))\n" % cls.played)
        os.chmod(os.path.join(cls.bin, "mpv"), 0o755)
        # A build directory that builds nothing, holding this build's program.
        stand_in = os.path.join(cls.work, "stand-in")
        built = os.path.join(cls.work, "built")
        os.mkdir(stand_in)
        with open(os.path.join(stand_in, "CMakeLists.txt"), "w") as lists:
            lists.write("cmake_minimum_required(VERSION 3.20)\nproject(stand_in NONE)\n")
        subprocess.run(["cmake", "-S", stand_in, "-B", built], check=True, capture_output=True)
        os.symlink(os.path.join(BUILD, "karvel"), os.path.join(built, "karvel"))
        cls.env = dict(os.environ, HOME=cls.home, KARVEL_BUILD_DIR=built, TMPDIR=cls.work,
                       PATH=cls.bin + os.pathsep + os.environ["PATH"])
        cls.video = os.path.join(cls.work, "film.mp4")
        if shutil.which("ffmpeg"):
            subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                            "testsrc=duration=8:size=320x240:rate=25", "-c:v", "libx264", "-preset", "veryfast",
                            "-pix_fmt", "yuv420p", "-movflags", "+faststart", cls.video], check=True)
        else:
            with open(cls.video, "wb") as out:
                out.write(os.urandom(300000))

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["fusermount3", "-u", "-z", os.path.join(cls.home, "karvel")], capture_output=True)
        shutil.rmtree(cls.work, ignore_errors=True)

    def example(self, start):
        found = [line for line in self.lines if line.startswith(start)]
        self.assertEqual(len(found), 1, "the README's examples: %s" % self.lines)
        return found[0]

    def start(self, line, *added):
        """A long-running example in the background, options added after its command."""
        before, _, last = line.rpartition("&& ")
        words = last.split(" ", 2)
        # The program in the shell's place, so that a signal reaches it alone.
        command = before + "&& exec " if before else "exec "
        command += " ".join(words[:2] + list(added) + words[2:])
        return subprocess.Popen(["bash", "-c", command], cwd=self.clone, env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def run_line(self, line, timeout=DEADLINE):
        return subprocess.run(["bash", "-c", line], cwd=self.clone, env=self.env, capture_output=True, text=True,
                              timeout=timeout)

    def stop(self, process):
        process.send_signal(signal.SIGTERM)
        out, err = process.communicate(timeout=DEADLINE)
        return process.returncode, out, err

    def test_the_two_commands(self):
        demo = self.run_line(self.example("bin/karvel demo"))
        self.assertEqual(demo.returncode, 0, demo.stderr)
        self.assertIn("The sample is kept in ", demo.stdout)
        # What to try, through the checkout's launcher (this build's checkout's).
        self.assertRegex(demo.stdout, r"\n  \S*bin/karvel'? serve ")
        # The test workflow is there (this test is one of its tests).
        workflow = self.example("cmake --workflow").split()
        listed = subprocess.run(["cmake", "--workflow", "--list-presets"], cwd=self.clone, capture_output=True,
                                text=True, check=True)
        self.assertIn('"%s"' % workflow[workflow.index("--preset") + 1], listed.stdout)

    def test_every_example_of_playing_works_on_a_download_in_progress(self):
        client = subprocess.Popen([MAKE, "simulate", "amule", self.temp, "001", "--from", self.video, "--name",
                                   "Film.mp4", "--chunk", "8192", "--seconds", "12", "--finish", "keep"], stdout=subprocess.PIPE, text=True)
        self.addCleanup(client.stdout.close)
        self.addCleanup(client.wait, 30)
        self.addCleanup(client.terminate)
        self.assertEqual(client.stdout.readline().strip(), "started")
        said = []

        # serve (on a free port): the clients' folder found, its download listed while it arrives.
        server = self.start(self.example("bin/karvel serve"), "--port", "0")
        lines = []
        while not lines or not lines[-1].startswith("http://"):
            line = server.stdout.readline()
            self.assertTrue(line, "serve ended: %s" % lines)
            lines.append(line.rstrip("\n"))
        self.assertEqual(lines[0], "Found aMule's download folder %s (aMule's own Temp folder)" % self.temp)
        url = lines[-1].split()[0]
        with urllib.request.urlopen(url) as page:
            self.assertIn(b"<html", page.read().lower())
        with urllib.request.urlopen(url + "api/downloads") as listing:
            (download,) = json.load(listing)
        self.assertEqual((download["name"], download["state"]), ("Film.mp4", "receiving"))
        request = urllib.request.Request(url + "stream/001", headers={"Range": "bytes=0-999"})
        with urllib.request.urlopen(request, timeout=DEADLINE) as stream:
            self.assertEqual(len(stream.read()), 1000)
        status, _, err = self.stop(server)
        self.assertIn(status, (0, -signal.SIGTERM), err)  # it stops serving at the signal

        # play, in "mpv": it reads the stream from the URL to its end.
        played = self.run_line(self.example("bin/karvel play"))
        self.assertEqual(played.returncode, 0, played.stderr)
        self.assertRegex(played.stdout, r"^Playing Film\.mp4 with mpv in auto mode: http://127\.0\.0\.1:")
        self.assertGreater(os.path.getsize(self.played), 0)
        self.assertIsNone(client.poll(), "the client has finished: the examples after play see no download in progress")

        # mount, then ffprobe on its file.
        if os.path.exists("/dev/fuse") and shutil.which("fusermount3"):
            mount = self.start(self.example("mkdir -p ~/karvel && bin/karvel mount"))
            first = mount.stdout.readline()
            if not first.startswith("mounted at %s/karvel: 1 download" % self.home):
                self.fail("mount said: " + first + self.stop(mount)[2])
            for line in self.prose:
                if line.startswith("ffprobe") and not shutil.which("ffprobe"):
                    said.append("skipped, no ffprobe: " + line)
                    continue
                probed = self.run_line(line)
                self.assertEqual(probed.returncode, 0, probed.stderr)
            status, _, err = self.stop(mount)
            self.assertEqual(status, 0, err)
        else:
            said.append("skipped, no FUSE: the mount example")

        # cat --follow into "mpv": the whole download, to its end, once the client has it all.
        os.remove(self.played)
        followed = self.run_line(self.example("bin/karvel cat --follow"))
        self.assertEqual(followed.returncode, 0, followed.stderr)
        with open(self.played, "rb") as got, open(self.video, "rb") as whole:
            self.assertTrue(got.read() == whole.read(), "not the download's bytes")
        self.assertEqual(client.stdout.readline().strip(), "finished")

        info = self.run_line(self.example("bin/karvel info"))
        self.assertEqual(info.returncode, 0, info.stderr)
        self.assertTrue(info.stdout.startswith(self.temp + ": 1 download\n"), info.stdout)
        self.assertIn("Film.mp4", info.stdout)

        completion = self.run_line(self.example("source completion/karvel.bash") + " && complete -p karvel")
        self.assertEqual(completion.stdout, "complete -o filenames -F _karvel karvel\n", completion.stderr)

        # Every example was run.
        self.assertEqual(len(self.lines), 8, self.lines)
        for line in said:
            print(line, file=sys.stderr)


if __name__ == "__main__":
    SOURCE, BUILD, MAKE = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
