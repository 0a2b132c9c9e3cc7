#!/usr/bin/python3
"""karvel mount through a real FUSE mount in a temporary directory: the
listing of a folder, bytes read at random offsets (by several readers at
once) against `karvel cat`, ffprobe and a seeking ffmpeg on the mounted
file, a read that waits at a gap until the client writes it, downloads
that appear, finish or are removed, and the unmount by signal and from
outside, which leaves no mount and no temporary file behind; a mountpoint
that is a link, and names with format characters. Every mount is
unmounted in the cleanup, whatever happened.

    mount_test.py KARVEL MAKE_DOWNLOAD [unittest options]

Exit status 77 (a skip), with the reason, where this machine has no FUSE
or the program was built without it.
"""

import errno
import mmap
import os
import queue
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

KARVEL = MAKE = None
DEADLINE = 20  # seconds, for anything the tests wait on
ANSWER_DEADLINE = 5  # seconds, for what the mount answers at once


def make(layout, directory, base, *args):
    subprocess.run([MAKE, layout, directory, base, *map(str, args)], check=True)


def cat(path, mode):
    return subprocess.run([KARVEL, "cat", "--gap-mode", mode, path], check=True, capture_output=True).stdout


def mounted(mountpoint):
    with open("/proc/self/mountinfo") as mounts:
        return any(line.split()[4] == mountpoint for line in mounts)


def within(condition, seconds=DEADLINE):
    """Asks condition until it holds, or the deadline has passed."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.01)
    return False


def rewrite_part_met(directory, layout, base, size, name, gaps):
    """The client's new part.met, renamed into place as eMule does."""
    scratch = tempfile.mkdtemp(dir=directory)
    try:
        make(layout, scratch, base, "--size", size, "--name", name, *("%d-%d" % gap for gap in gaps))
        os.replace(os.path.join(scratch, base + ".part.met"), os.path.join(directory, base + ".part.met"))
    finally:
        shutil.rmtree(scratch)


class Mount:
    """A `karvel mount` running; its lines of output and error collected as they come."""

    def __init__(self, mountpoint, *args, env=None):
        self.mountpoint = mountpoint
        self.process = subprocess.Popen([KARVEL, "mount", *args, mountpoint], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=env)
        self.out, self.err = queue.Queue(), []
        self.readers = [threading.Thread(target=self._collect, args=(self.process.stdout, self.out.put)),
                        threading.Thread(target=self._collect, args=(self.process.stderr, self.err.append))]
        for reader in self.readers:
            reader.start()
        self.first_line = self.line()

    @staticmethod
    def _collect(stream, put):
        for line in stream:
            put(line.decode(errors="replace").rstrip("\n"))

    def line(self):
        try:
            return self.out.get(timeout=DEADLINE)
        except queue.Empty:
            return None

    def error_line(self, text):
        """The first line of standard error that holds text, waited for."""
        found = []
        within(lambda: found.extend(line for line in list(self.err) if text in line) or found)
        return found[0] if found else None

    def path(self, name):
        return os.path.join(self.mountpoint, name)

    def wait(self, seconds=DEADLINE):
        try:
            status = self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return None
        for reader in self.readers:
            reader.join()
        self.process.stdout.close()
        self.process.stderr.close()
        return status

    def lines(self):
        lines = []
        while not self.out.empty():
            lines.append(self.out.get())
        return lines

    def end(self):
        """Whatever happened: the program ended and nothing left mounted."""
        if self.process.poll() is None:
            self.process.terminate()
            if self.wait() is None:
                self.process.kill()
                self.wait()
        if mounted(self.mountpoint):
            subprocess.run(["fusermount3", "-u", "-z", self.mountpoint], check=False)


def why_no_fuse():
    """Why mounts cannot be tried here, or None."""
    help_text = subprocess.run([KARVEL, "mount", "--help"], capture_output=True, text=True).stdout
    if "This karvel was built without FUSE" in help_text:
        return "karvel was built without FUSE (scripts/install-deps fuse, then build again)"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse on this machine"
    if not shutil.which("fusermount3"):
        return "no fusermount3 on this machine (Debian's package fuse3)"
    if not os.access("/dev/fuse", os.R_OK | os.W_OK) and os.geteuid() != 0:
        return "/dev/fuse is not open to this user"
    # Allowed on paper; one mount of an empty folder tells whether the kernel lets it be.
    scratch = tempfile.mkdtemp(prefix="karvel-mount-probe-")
    mountpoint = os.path.join(scratch, "mnt")
    os.mkdir(mountpoint)
    probe = Mount(mountpoint, scratch)
    probe.end()
    shutil.rmtree(scratch, ignore_errors=True)
    if probe.first_line is None:
        refusal = [line for line in probe.err if "not permitted" in line or "Permission denied" in line]
        if refusal:
            return "this machine does not let FUSE mount: " + refusal[0]
    return None


class MountTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="karvel-mount-test-")
        self.downloads = os.path.join(self.dir, "Temp")
        self.mountpoint = os.path.join(self.dir, "mnt")
        self.tmp = os.path.join(self.dir, "tmp")
        for directory in (self.downloads, self.mountpoint, self.tmp):
            os.mkdir(directory)
        # The program's private files go here, to be found if left behind.
        self.env = dict(os.environ, TMPDIR=self.tmp)
        self.mounts = []

    def tearDown(self):
        for mount in self.mounts:
            mount.end()
        shutil.rmtree(self.dir, ignore_errors=True)

    def mount(self, *args):
        mount = Mount(self.mountpoint, *args, env=self.env)
        self.mounts.append(mount)
        self.assertIsNotNone(mount.first_line, "no line from karvel mount: %s" % "\n".join(mount.err))
        self.assertTrue(mount.first_line.startswith("mounted at %s: " % self.mountpoint), mount.first_line)
        self.assertTrue(mounted(self.mountpoint))
        return mount

    def assert_unmounted_cleanly(self, mount):
        self.assertEqual(mount.wait(), 0, "\n".join(mount.err))
        self.assertIn("unmounted " + self.mountpoint, mount.lines())
        self.assertFalse(mounted(self.mountpoint))
        self.assertEqual(os.listdir(self.tmp), [])

    def test_the_listing_of_a_folder_has_each_download_with_its_name_size_and_time(self):
        make("amule", self.downloads, "001", "--size", 300000, "--name", "Film.mkv", "--received", 290000,
             "1000-1500", "70000-140000")
        make("emule", self.downloads, "002", "--size", 100000, "--name", "AC/DC - Live.mp3")
        make("module", self.downloads, "003", "--size", 5000, "100-200")
        make("emule", self.downloads, "004", "--size", 1000, "--name", "Same.avi")
        make("amule", self.downloads, "005", "--size", 2000, "--name", "Same.avi")
        os.utime(os.path.join(self.downloads, "002.part.met"), ns=(1, 1234567890123456789))
        mount = self.mount(self.downloads)
        self.assertIn(": 5 downloads, gap mode auto;", mount.first_line)
        printed = [mount.line() for _ in range(5)]
        self.assertIn("  Film.mkv (300000 bytes)", printed)
        expected = {"Film.mkv": ("001", 300000), "AC%2FDC - Live.mp3": ("002", 100000), "003": ("003", 5000),
                    "004 Same.avi": ("004", 1000), "005 Same.avi": ("005", 2000)}
        self.assertEqual(sorted(os.listdir(self.mountpoint)), sorted(expected))
        for name, (base, size) in expected.items():
            with self.subTest(name=name):
                st = os.stat(mount.path(name))
                met = os.stat(os.path.join(self.downloads, base + ".part.met"))
                self.assertEqual(st.st_size, size)
                self.assertEqual(st.st_mtime_ns, met.st_mtime_ns)
                self.assertEqual(oct(st.st_mode), oct(0o100444))
                self.assertEqual((st.st_uid, st.st_gid), (os.getuid(), os.getgid()))
        self.assertEqual(os.stat(mount.path("AC%2FDC - Live.mp3")).st_mtime_ns, 1234567890123456789)
        with self.assertRaises(OSError) as refused:
            open(mount.path("Film.mkv"), "r+b")
        self.assertIn(refused.exception.errno, (errno.EROFS, errno.EACCES))
        with self.assertRaises(FileNotFoundError):
            os.stat(mount.path("nothing.mkv"))

    def test_a_finished_file_is_mounted_as_a_complete_download(self):
        video = os.path.join(self.dir, "testsrc.mkv")
        data = bytes(range(256)) * 400
        with open(video, "wb") as out:
            out.write(data)
        mount = self.mount(video)
        self.assertIn(": 1 download, gap mode auto;", mount.first_line)
        self.assertEqual(mount.line(), "  testsrc.mkv (102400 bytes)")
        with open(mount.path("testsrc.mkv"), "rb") as mounted_file:
            self.assertEqual(mounted_file.read(), data)
        self.assertEqual(mount.err, [])
        mount.process.terminate()
        self.assert_unmounted_cleanly(mount)

    def test_only_the_user_who_mounted_reads_the_mount(self):
        make("emule", self.downloads, "001", "--size", 1000, "--name", "Film.mkv")
        self.mount(self.downloads)
        with open("/proc/self/mountinfo") as mounts:
            options = [line for line in mounts if line.split()[4] == self.mountpoint][0]
        self.assertNotIn("allow_other", options)
        self.assertIn("user_id=%d" % os.getuid(), options)
        if os.geteuid() != 0:
            return
        # Another user, even with the directory's permissions: refused by FUSE itself.
        other = os.fork()
        if other == 0:
            os.setgid(65534)
            os.setuid(65534)
            try:
                os.listdir(self.mountpoint)
                os._exit(1)
            except PermissionError:
                os._exit(0)
            except BaseException:
                os._exit(2)
        _, status = os.waitpid(other, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)

    def test_bytes_at_random_offsets_and_sizes_are_those_of_cat_by_many_readers_at_once(self):
        make("amule", self.downloads, "001", "--size", 3000000, "--name", "Film.mkv",
             "1000-1500", "70000-140000", "1000000-1300000", "2999000-3000000")
        make("emule", self.downloads, "002", "--size", 1000000, "--name", "clip.ts", "188-4000", "500000-600000")
        for mode in ("auto", "zero"):
            with self.subTest(mode=mode):
                mount = self.mount("--wait", "0", "--gap-mode", mode, self.downloads)
                for name, base in (("Film.mkv", "001"), ("clip.ts", "002")):
                    expected = cat(os.path.join(self.downloads, base + ".part"), mode)
                    self.assertEqual(os.path.getsize(mount.path(name)), len(expected))
                    failures = []

                    def reader(seed):
                        chance = random.Random(seed)
                        with open(mount.path(name), "rb", buffering=0) as file:
                            for _ in range(60):
                                offset = chance.randrange(len(expected) + 100)
                                count = chance.choice((1, 100, 4096, 65536, chance.randrange(1, 300000)))
                                got = os.pread(file.fileno(), count, offset)
                                if got != expected[offset:offset + count]:
                                    failures.append((name, offset, count, len(got)))

                    readers = [threading.Thread(target=reader, args=(seed,)) for seed in range(6)]
                    for thread in readers:
                        thread.start()
                    for thread in readers:
                        thread.join(timeout=120)
                    self.assertEqual(failures, [])
                    with open(mount.path(name), "rb") as file:
                        self.assertEqual(file.read(), expected)
                        # A private mapping reads the same bytes.
                        with mmap.mmap(file.fileno(), 0, flags=mmap.MAP_PRIVATE, prot=mmap.PROT_READ) as mapped:
                            self.assertEqual(mapped[:], expected)
                mount.process.send_signal(signal.SIGINT)
                self.assert_unmounted_cleanly(mount)

    @unittest.skipUnless(shutil.which("ffmpeg") and shutil.which("ffprobe"), "needs ffmpeg")
    def test_ffprobe_and_a_seeking_ffmpeg_read_the_mounted_file(self):
        video = os.path.join(self.dir, "source.mp4")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                        "testsrc=duration=10:size=320x240:rate=25", "-c:v", "libx264", "-g", "25", video], check=True)
        size = os.path.getsize(video)
        # A gap in the middle; the index (moov) at the end, where a reader must seek to find it.
        make("emule", self.downloads, "001", "--from", video, "--name", "clip.mp4",
             "%d-%d" % (size // 2, size // 2 + 4000))
        mount = self.mount("--wait", "0", self.downloads)
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                                mount.path("clip.mp4")], capture_output=True, check=True, timeout=60)
        self.assertAlmostEqual(float(probe.stdout), 10.0, delta=0.2)
        # The frame at 7.5 s, from the mount and from the same bytes in a plain file.
        same = os.path.join(self.dir, "same.mp4")
        with open(same, "wb") as copy:
            copy.write(cat(os.path.join(self.downloads, "001.part"), "auto"))
        frames = []
        for source in (mount.path("clip.mp4"), same):
            frame = os.path.join(self.dir, "frame-%d.png" % len(frames))
            subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-ss", "7.5", "-i", source, "-frames:v", "1", frame],
                           check=True, timeout=60)
            with open(frame, "rb") as png:
                frames.append(png.read())
        self.assertGreater(len(frames[0]), 1000)
        self.assertEqual(frames[0], frames[1])

    def test_a_read_that_waits_at_a_gap_gets_the_real_bytes_after_the_rewrite(self):
        size, gap = 400000, (100000, 200000)
        make("emule", self.downloads, "001", "--size", size, "--name", "Film.mkv", "%d-%d" % gap)
        whole = os.path.join(self.dir, "whole")
        os.mkdir(whole)
        make("emule", whole, "001", "--size", size, "--name", "Film.mkv")
        with open(os.path.join(whole, "001.part"), "rb") as source:
            real = source.read()
        mount = self.mount("-v", "--wait", "60", self.downloads)
        got = {}
        with open(mount.path("Film.mkv"), "rb", buffering=0) as file:
            waiter = threading.Thread(target=lambda: got.update(gap=os.pread(file.fileno(), 5000, gap[0] + 300)))
            waiter.start()
            self.assertIsNotNone(mount.error_line("Film.mkv: a read at offset %d waits" % (gap[0] + 300)),
                                 "\n".join(mount.err))
            # Meanwhile another reader of the same file is served.
            self.assertEqual(os.pread(file.fileno(), 1000, 0), real[:1000])
            self.assertTrue(waiter.is_alive())
            # The client writes the range, then its part.met anew.
            with open(os.path.join(self.downloads, "001.part"), "r+b") as part:
                part.seek(gap[0])
                part.write(real[gap[0]:gap[1]])
            rewrite_part_met(self.downloads, "emule", "001", size, "Film.mkv", [])
            waiter.join(timeout=DEADLINE)
            self.assertFalse(waiter.is_alive())
        self.assertEqual(got["gap"], real[gap[0] + 300:gap[0] + 5300])

    def test_the_listing_attributes_and_present_bytes_answer_while_many_reads_wait(self):
        # Nothing received yet: a read at its start waits the whole limit.
        make("emule", self.downloads, "001", "--size", 3000000, "--name", "Film.mkv", "0-3000000")
        make("emule", self.downloads, "002", "--size", 100000, "--name", "Other.mkv", "50000-100000")
        with open(os.path.join(self.downloads, "002.part"), "rb") as part:
            present = part.read(50000)
        mount = self.mount("-v", "--wait", "600", self.downloads)
        waiting = 100  # more than a file system keeps threads for by default
        film = os.open(mount.path("Film.mkv"), os.O_RDONLY)
        try:
            readers = [threading.Thread(target=self.read_quietly, args=(film, 0), daemon=True)
                       for _ in range(waiting)]
            for reader in readers:
                reader.start()
            self.assertTrue(within(lambda: sum("Film.mkv: a read at offset 0 waits" in line
                                               for line in list(mount.err)) >= waiting),
                            "%d reads wait" % sum("waits" in line for line in list(mount.err)))
            answers = queue.Queue()

            def ask():
                answers.put(("listing", sorted(os.listdir(self.mountpoint))))
                answers.put(("size", os.stat(mount.path("Film.mkv")).st_size))
                with open(mount.path("Other.mkv"), "rb", buffering=0) as other:
                    answers.put(("present", os.pread(other.fileno(), 50000, 0) == present))

            threading.Thread(target=ask, daemon=True).start()
            expected = [("listing", ["Film.mkv", "Other.mkv"]), ("size", 3000000), ("present", True)]
            for answer in expected:
                try:
                    self.assertEqual(answers.get(timeout=ANSWER_DEADLINE), answer)
                except queue.Empty:
                    self.fail("no answer for %s within %d s while %d reads wait" % (answer[0], ANSWER_DEADLINE,
                                                                                     waiting))
            self.assertTrue(all(reader.is_alive() for reader in readers))
        finally:
            mount.end()
            self.read_quietly(film, None)

    def test_a_download_that_appears_in_the_folder_appears_in_the_mount(self):
        make("emule", self.downloads, "001", "--size", 1000, "--name", "First.mkv")
        mount = self.mount("--wait", "0", self.downloads)
        self.assertEqual(os.listdir(self.mountpoint), ["First.mkv"])
        make("amule", self.downloads, "002", "--size", 50000, "--name", "Second.avi", "100-2000")
        self.assertTrue(within(lambda: sorted(os.listdir(self.mountpoint)) == ["First.mkv", "Second.avi"]))
        with open(mount.path("Second.avi"), "rb") as file:
            self.assertEqual(file.read(), cat(os.path.join(self.downloads, "002.part"), "auto"))

    def test_a_finished_download_leaves_the_listing_and_its_reader_reads_on_to_its_end(self):
        size, gap = 300000, (200000, 250000)
        make("amule", self.downloads, "001", "--size", size, "--name", "Film.mkv", "%d-%d" % gap)
        whole = os.path.join(self.dir, "whole")
        os.mkdir(whole)
        make("amule", whole, "001", "--size", size, "--name", "Film.mkv")
        with open(os.path.join(whole, "001.part"), "rb") as source:
            real = source.read()
        mount = self.mount("-v", "--wait", "60", self.downloads)
        with open(mount.path("Film.mkv"), "rb", buffering=0) as file:
            got = {}
            waiter = threading.Thread(target=lambda: got.update(gap=os.pread(file.fileno(), 1000, gap[0])))
            waiter.start()
            self.assertIsNotNone(mount.error_line("a read at offset %d waits" % gap[0]), "\n".join(mount.err))
            with open(os.path.join(self.downloads, "001.part"), "r+b") as part:
                part.seek(gap[0])
                part.write(real[gap[0]:gap[1]])
            rewrite_part_met(self.downloads, "amule", "001", size, "Film.mkv", [])
            waiter.join(timeout=DEADLINE)
            self.assertEqual(got.get("gap"), real[gap[0]:gap[0] + 1000])
            # The client moves the finished file away and removes its part.met.
            done = os.path.join(self.dir, "Incoming")
            os.mkdir(done)
            os.replace(os.path.join(self.downloads, "001.part"), os.path.join(done, "Film.mkv"))
            for leftover in ("001.part.met", "001.part.met.bak"):
                if os.path.exists(os.path.join(self.downloads, leftover)):
                    os.remove(os.path.join(self.downloads, leftover))
            self.assertTrue(within(lambda: os.listdir(self.mountpoint) == []))
            self.assertEqual(os.pread(file.fileno(), size + 10, 0), real)
            self.assertEqual(os.fstat(file.fileno()).st_size, size)

    def test_a_download_removed_unfinished_leaves_the_listing_and_fails_its_reads(self):
        make("amule", self.downloads, "001", "--size", 300000, "--name", "Film.mkv", "200000-250000")
        mount = self.mount("-v", "--wait", "60", self.downloads)
        with open(mount.path("Film.mkv"), "rb", buffering=0) as file:
            failed = {}

            def wait_at_the_gap():
                try:
                    os.pread(file.fileno(), 1000, 200000)
                except OSError as error:
                    failed["errno"] = error.errno

            waiter = threading.Thread(target=wait_at_the_gap)
            waiter.start()
            self.assertIsNotNone(mount.error_line("a read at offset 200000 waits"), "\n".join(mount.err))
            for leftover in ("001.part", "001.part.met", "001.part.met.bak"):
                if os.path.exists(os.path.join(self.downloads, leftover)):
                    os.remove(os.path.join(self.downloads, leftover))
            waiter.join(timeout=DEADLINE)
            self.assertEqual(failed.get("errno"), errno.EIO)
            self.assertTrue(within(lambda: os.listdir(self.mountpoint) == []))
        self.assertIsNotNone(mount.error_line("Film.mkv: the download was removed before it was complete"))

    def test_a_part_file_cut_short_under_a_reader_fails_its_reads_past_the_cut(self):
        size, cut = 400000, 100000
        make("emule", self.downloads, "001", "--size", size, "--name", "Film.mkv", "390000-400000")
        part = os.path.join(self.downloads, "001.part")
        with open(part, "rb") as source:
            real = source.read()
        mount = self.mount("-v", "--wait", "60", self.downloads)
        with open(mount.path("Film.mkv"), "rb", buffering=0) as file:
            self.assertEqual(os.pread(file.fileno(), 1000, 0), real[:1000])
            os.truncate(part, cut)
            self.assertEqual(os.pread(file.fileno(), 1000, cut - 500), real[cut - 500:cut])
            for offset in (cut, 200000):
                with self.subTest(offset=offset):
                    with self.assertRaises(OSError) as failed:
                        os.pread(file.fileno(), 1000, offset)
                    self.assertEqual(failed.exception.errno, errno.EIO)
        self.assertIsNotNone(mount.error_line("Film.mkv: its part file was cut short to %d bytes: " % cut),
                             "\n".join(mount.err))

    def test_a_signal_unmounts_it_even_while_a_read_waits(self):
        for number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=number.name):
                make("emule", self.downloads, "001", "--size", 300000, "--name", "Film.mkv", "200000-250000")
                mount = self.mount("-v", "--wait", "600", self.downloads)
                descriptor = os.open(mount.path("Film.mkv"), os.O_RDONLY)
                waiter = threading.Thread(target=self.read_quietly, args=(descriptor, 200000))
                waiter.start()
                self.assertIsNotNone(mount.error_line("a read at offset 200000 waits"), "\n".join(mount.err))
                mount.process.send_signal(number)
                self.assert_unmounted_cleanly(mount)
                waiter.join(timeout=DEADLINE)
                self.assertFalse(waiter.is_alive())
                # Its file system has gone from under it.
                self.read_quietly(descriptor, None)

    @staticmethod
    def read_quietly(descriptor, offset):
        try:
            if offset is None:
                os.close(descriptor)
            else:
                os.pread(descriptor, 1000, offset)
        except OSError:
            pass

    def test_fusermount3_from_outside_unmounts_it(self):
        make("emule", self.downloads, "001", "--size", 1000, "--name", "Film.mkv")
        mount = self.mount(self.downloads)
        with open(mount.path("Film.mkv"), "rb") as file:
            self.assertEqual(len(file.read()), 1000)
        subprocess.run(["fusermount3", "-u", self.mountpoint], check=True)
        self.assert_unmounted_cleanly(mount)

    def test_a_link_to_an_empty_directory_is_mounted_on_the_directory(self):
        make("emule", self.downloads, "001", "--size", 1000, "--name", "Film.mkv")
        make("emule", self.downloads, "002", "--size", 1000, "--name", "\u202evkm.exe")  # reads as "exe.mkv"
        link = os.path.join(self.dir, "link")
        os.symlink("mnt", link)
        mount = Mount(link, self.downloads, env=self.env)
        self.mounts.append(mount)
        self.assertEqual(mount.first_line, "mounted at %s: 2 downloads, gap mode auto; Ctrl-C or fusermount3 -u %s "
                                           "unmounts" % (self.mountpoint, self.mountpoint), "\n".join(mount.err))
        self.assertTrue(mounted(self.mountpoint))
        # A format character of a name is replaced in its file name.
        self.assertEqual(sorted(os.listdir(link)), ["Film.mkv", "\ufffdvkm.exe"])
        self.assertEqual(sorted([mount.line(), mount.line()]), ["  Film.mkv (1000 bytes)", "  \ufffdvkm.exe (1000 bytes)"])
        with open(os.path.join(link, "Film.mkv"), "rb") as film:
            self.assertEqual(len(film.read()), 1000)
        mount.process.send_signal(signal.SIGINT)
        self.assert_unmounted_cleanly(mount)

    def test_what_cannot_be_mounted_is_refused_in_one_line(self):
        make("emule", self.downloads, "001", "--size", 1000, "--name", "Film.mkv")
        full = os.path.join(self.dir, "full")
        os.mkdir(full)
        open(os.path.join(full, "something"), "w").close()
        no_tools = os.path.join(self.dir, "no-tools")
        os.mkdir(no_tools)
        cases = [
            (["--gap-mode", "remove", self.downloads, self.mountpoint], 2,
             "karvel mount: --gap-mode remove moves bytes from their offsets"),
            (["--gap-mode", "skip", self.downloads, self.mountpoint], 2,
             "karvel mount: --gap-mode skip moves bytes from their offsets"),
            ([self.downloads], 2, "karvel mount: no MOUNTPOINT given"),
            ([self.downloads, full], 2, "karvel mount: cannot mount at %s: it is not empty" % full),
            ([self.downloads, os.path.join(self.dir, "nowhere")], 2, "it does not exist"),
            ([os.path.join(self.downloads, "001.part"), os.path.join(self.downloads, "001.part")], 2,
             "it is not a directory"),
            ([os.path.join(self.dir, "nothing.part"), self.mountpoint], 1, "karvel: %s does not exist" %
             os.path.join(self.dir, "nothing.part")),
        ]
        for args, status, line in cases:
            with self.subTest(args=args):
                result = subprocess.run([KARVEL, "mount", *args], capture_output=True, text=True, timeout=60,
                                        env=self.env)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn(line, result.stderr)
                self.assertFalse(mounted(self.mountpoint))
        missing = subprocess.run([KARVEL, "mount", self.downloads, self.mountpoint], capture_output=True, text=True,
                                 timeout=60, env=dict(self.env, PATH=no_tools))
        self.assertEqual(missing.returncode, 1)
        self.assertEqual(missing.stderr.splitlines(),
                         ["karvel: cannot mount: FUSE is missing here: there is no fusermount3 on the PATH "
                          "(Debian's package fuse3: scripts/install-deps fuse)"])


if __name__ == "__main__":
    KARVEL, MAKE = sys.argv[1], sys.argv[2]
    reason = why_no_fuse()
    if reason:
        print("skipped: " + reason)
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
