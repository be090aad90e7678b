"""The disk I/O items through tarvik_agentd -t against /proc/diskstats:
a loop device the test attaches and reads and writes with O_DIRECT, a file
read with O_DIRECT on the disk under the test's directory, and the sum over
the whole disks (those /sys/block shows with a device of their own), which
leaves partitions and devices stacked on disks out."""

import os
import shutil
import subprocess
import tempfile
import unittest

from test_system_items import test_line, value

NAP = "[m|TVK_NOTSUPPORTED] [%s]"


def diskstats():
    """{device: (reads, bytes read, writes, bytes written)} of /proc/diskstats"""
    out = {}
    with open("/proc/diskstats") as f:
        for line in f:
            fields = line.split()
            out[fields[2]] = (int(fields[3]), int(fields[5]) * 512, int(fields[7]), int(fields[9]) * 512)
    return out


def whole_disks():
    return [d for d in os.listdir("/sys/block") if os.path.exists("/sys/block/%s/device" % d)]


KEYS = [("vfs.dev.read[%s,operations]", 0), ("vfs.dev.read[%s]", 1), ("vfs.dev.read[%s,bytes]", 1),
        ("vfs.dev.write[%s,operations]", 2), ("vfs.dev.write[%s,bytes]", 3), ("vfs.dev.write[%s,]", 3)]


def dd(*args):
    subprocess.run(["dd", "status=none"] + list(args), check=True, timeout=120)


class DiskItems(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tvk_disk_e2e.")
        self.loop = None

    def tearDown(self):
        if self.loop is not None:
            subprocess.run(["losetup", "-d", self.loop], capture_output=True)
        shutil.rmtree(self.work, ignore_errors=True)

    def between(self, device, moves=None):
        """each key of the device between two readings of /proc/diskstats;
        moves: the least each counter grew by since then"""
        for pattern, index in KEYS:
            key = pattern % device
            with self.subTest(key=key):
                before = diskstats()[device][index]
                got = value(key)
                after = diskstats()[device][index]
                self.assertLessEqual(before, got)
                self.assertGreaterEqual(after, got)
                if moves is not None:
                    self.assertLessEqual(moves[0][index] + moves[1][index], got)

    def test_messages_as_a_table(self):
        cases = [
            ("vfs.dev.read[sda,sectors]", "Invalid second parameter."),
            ("vfs.dev.write[all,Bytes]", "Invalid second parameter."),
            ("vfs.dev.read[sda,bytes,x]", "Too many parameters."),
            ("vfs.dev.write[,,]", "Too many parameters."),
            ("vfs.dev.read[cpu_stat0]", "Information looked up in kernel statistics facility is of the wrong type."),
            ("vfs.dev.read[lo]", "Information looked up in kernel statistics facility is of the wrong type."),
            ("vfs.dev.read[tvk-no-such-disk]",
             "Cannot look up in kernel statistics facility: [2] No such file or directory"),
            ("vfs.dev.write[/dev/null]", "Cannot look up in kernel statistics facility: [2] No such file or directory"),
        ]
        for key, message in cases:
            with self.subTest(key=key):
                self.assertEqual(NAP % message, test_line(key))

    def test_loop_device_read_and_written_directly(self):
        image = os.path.join(self.work, "image")
        with open(image, "wb") as f:
            f.truncate(4 << 20)
        proc = subprocess.run(["losetup", "-f", "--show", image], capture_output=True)
        if proc.returncode != 0:
            self.skipTest("no loop device for this test: %s" % proc.stderr.decode().strip())
        self.loop = proc.stdout.decode().strip()
        name = os.path.basename(self.loop)
        start = diskstats()[name]
        dd("if=" + self.loop, "of=/dev/null", "iflag=direct", "bs=4096", "count=16")
        dd("if=/dev/zero", "of=" + self.loop, "oflag=direct", "bs=4096", "count=8")
        # at least those, whatever else reads the device
        self.between(name, (start, (16, 16 * 4096, 8, 8 * 4096)))
        # a loop device is no whole disk: the sum leaves it out
        self.assertNotIn(name, whole_disks())

    def test_file_read_directly_on_a_real_disk(self):
        source = subprocess.run(["findmnt", "-no", "SOURCE", "-T", self.work], capture_output=True).stdout
        device = os.path.basename(source.decode().strip())
        if device not in diskstats():
            self.skipTest("the test's directory is on no device of /proc/diskstats (%s)" % device)
        path = os.path.join(self.work, "data")
        dd("if=/dev/urandom", "of=" + path, "bs=65536", "count=16", "conv=fsync")
        start = diskstats()[device]
        dd("if=" + path, "of=/dev/null", "iflag=direct", "bs=65536")
        self.between(device, (start, (1, 16 * 65536, 0, 0)))

    def test_all_counts_whole_disks_only(self):
        disks = whole_disks()
        for key, index in [("vfs.dev.read", 1), ("vfs.dev.read[all,operations]", 0), ("vfs.dev.write[,bytes]", 3),
                           ("vfs.dev.write[all,operations]", 2)]:
            with self.subTest(key=key):
                before = diskstats()
                got = value(key)
                after = diskstats()
                self.assertLessEqual(sum(before[d][index] for d in disks if d in before), got)
                self.assertGreaterEqual(sum(after[d][index] for d in disks if d in after), got)


if __name__ == "__main__":
    unittest.main()
