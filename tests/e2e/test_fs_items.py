"""The file-system items through tarvik_agentd -t, inside a mount namespace
of the test's own (so nothing it mounts leaks out), against df -B1, df -i
and findmnt: tmpfs mounts with inodes and without (nr_inodes=0), one with a
blank in its name, one whose mount point is longer than 2047 characters,
and the root file system."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

from test_system_items import AGENTD, WIDTH

NAP = "[m|TVK_NOTSUPPORTED] [%s]"
MARK = "--tvk-mark--"

# Inside the namespace: mount, fill a little, then one section per command
# of the arguments (a command is its words up to a ";" argument).
SCRIPT = r"""
set -e
work="$1"; shift
mount -t tmpfs -o size=16m,nr_inodes=1000 tvk-a "$work/with blank"
mount -t tmpfs -o size=8m,nr_inodes=0 tvk-n "$work/no inodes"
mount -t tmpfs -o size=4m tvk-l "$LONG"
head -c 1048576 /dev/zero > "$work/with blank/data"
touch "$work/with blank/a" "$work/with blank/b"
while [ $# -gt 0 ]; do
    cmd=""
    while [ $# -gt 0 ] && [ "$1" != ";" ]; do cmd="$cmd '$1'"; shift; done
    [ $# -gt 0 ] && shift
    echo "%s"
    eval "$cmd"
done
""" % MARK


def answer(key, line):
    """the bracketed part of the -t line of key (a key may be wider than
    its column)"""
    prefix = key.ljust(WIDTH) + " "
    if not line.startswith(prefix):
        raise AssertionError("%r is no line of %r" % (line, key))
    return line[len(prefix):].rstrip("\n")


class FileSystems(unittest.TestCase):
    def setUp(self):
        if subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True).returncode:
            self.skipTest("no mount namespace for this test")
        self.work = tempfile.mkdtemp(prefix="tvk_fs_e2e.")
        self.blank = os.path.join(self.work, "with blank")
        self.noinodes = os.path.join(self.work, "no inodes")
        self.long = self.work
        while len(self.long) <= 2100:
            self.long = os.path.join(self.long, "l" * 200)
        for d in (self.blank, self.noinodes, self.long):
            os.makedirs(d)

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def run_inside(self, commands):
        """the outputs of the commands, run after the mounts are made"""
        args = []
        for cmd in commands:
            args += cmd + [";"]
        proc = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", SCRIPT, "sh", self.work] +
                              args, capture_output=True, timeout=300, env=dict(os.environ, LONG=self.long))
        self.assertEqual(0, proc.returncode, proc.stderr)
        sections = proc.stdout.decode().split(MARK + "\n")
        self.assertEqual(len(commands) + 1, len(sections), sections)
        return sections[1:]

    def item(self, key):
        return [AGENTD, "-t", key]

    def test_size_and_inodes_against_df(self):
        cases = []
        for path in (self.blank, self.noinodes, self.long, "/"):
            quoted = '"%s"' % path
            cases.append((path, [("vfs.fs.size[%s]" % quoted, "size"), ("vfs.fs.size[%s,total]" % quoted, "size"),
                                 ("vfs.fs.size[%s,used]" % quoted, "used"), ("vfs.fs.size[%s,free]" % quoted, "avail"),
                                 ("vfs.fs.inode[%s]" % quoted, "itotal"), ("vfs.fs.inode[%s,used]" % quoted, "iused"),
                                 ("vfs.fs.inode[%s,free]" % quoted, "iavail")]))
        commands = []
        for path, keys in cases:
            commands.append(["df", "-B1", "--output=size,used,avail", path])
            commands.append(["df", "--output=itotal,iused,iavail", path])
            commands += [self.item(key) for key, _ in keys]
            commands.append(["df", "-B1", "--output=size,used,avail", path])
            commands.append(["df", "--output=itotal,iused,iavail", path])
        out = iter(self.run_inside(commands))
        for path, keys in cases:
            def df(text, names):
                return dict(zip(names, (int(x) for x in text.splitlines()[1].split())))
            before = df(next(out), ["size", "used", "avail"])
            before.update(df(next(out), ["itotal", "iused", "iavail"]))
            lines = [next(out) for _ in keys]
            after = df(next(out), ["size", "used", "avail"])
            after.update(df(next(out), ["itotal", "iused", "iavail"]))
            for (key, field), line in zip(keys, lines):
                with self.subTest(key=key):
                    text = answer(key, line)
                    self.assertRegex(text, r"^\[u\|\d+\]$")
                    got = int(text[3:-1])
                    if path == "/":
                        # the root file system moves with the machine
                        self.assertLessEqual(min(before[field], after[field]) - (64 << 20), got)
                        self.assertGreaterEqual(max(before[field], after[field]) + (64 << 20), got)
                    else:
                        self.assertEqual(before[field], got)
                        self.assertEqual(after[field], got)

    def test_percentages_and_their_messages(self):
        keys = ['vfs.fs.size["%s",pfree]' % self.blank, 'vfs.fs.size["%s",pused]' % self.blank,
                'vfs.fs.inode["%s",pfree]' % self.blank, 'vfs.fs.inode["%s",pused]' % self.noinodes,
                'vfs.fs.inode["%s",total]' % self.noinodes, 'vfs.fs.inode["%s",bad]' % self.noinodes,
                'vfs.fs.inode["%s/none",bad]' % self.work]
        commands = [["stat", "-f", "-c", "%b %f %a %c %d", self.blank]] + [self.item(k) for k in keys]
        out = self.run_inside(commands)
        blocks, bfree, bavail, files, ffree = (int(x) for x in out[0].split())
        d = blocks - bfree + bavail
        expect = [100.0 * bavail / d, 100.0 - 100.0 * bavail / d, 100.0 * ffree / files,
                  NAP % "Cannot calculate percentage because total is zero.", "[u|0]",
                  NAP % "Invalid second parameter.",
                  NAP % "Cannot obtain filesystem information: [2] No such file or directory"]
        for key, line, value in zip(keys, out[1:], expect):
            with self.subTest(key=key):
                text = answer(key, line)
                if isinstance(value, float):
                    self.assertRegex(text, r"^\[d\|[0-9.]+\]$")
                    self.assertAlmostEqual(value, float(text[3:-1]), places=5)
                else:
                    self.assertEqual(value, text)

    def test_discovery_and_get_against_findmnt(self):
        out = self.run_inside([["findmnt", "-J", "-l", "-o", "TARGET,FSTYPE"], self.item("vfs.fs.discovery"),
                               self.item("vfs.fs.get"), ["df", "-B1", "--output=size,used,avail", self.blank],
                               ["df", "--output=itotal,iused,iavail", self.blank]])
        mounts = [(m["target"], m["fstype"]) for m in json.loads(out[0])["filesystems"]]
        self.assertIn((self.blank, "tmpfs"), mounts)
        self.assertIn((self.long, "tmpfs"), mounts)

        found = [(m["{#FSNAME}"], m["{#FSTYPE}"]) for m in json.loads(answer("vfs.fs.discovery", out[1])[3:-1])]
        self.assertEqual(mounts, found)

        listed = json.loads(answer("vfs.fs.get", out[2])[3:-1])
        names = [m["fsname"] for m in listed]
        self.assertNotIn(self.noinodes, names, "a file system without inodes is left out")
        self.assertIn(self.long[:2047], names, "a long mount point is listed under its first 2047 characters")
        self.assertNotIn(self.long, names)
        for m in listed:
            self.assertEqual(["fsname", "fstype", "bytes", "inodes"], list(m))
            for part in ("bytes", "inodes"):
                self.assertEqual(["total", "free", "used", "pfree", "pused"], list(m[part]))
        entry = listed[names.index(self.blank)]
        size, used, avail = (int(x) for x in out[3].splitlines()[1].split())
        itotal, iused, iavail = (int(x) for x in out[4].splitlines()[1].split())
        self.assertEqual("tmpfs", entry["fstype"])
        self.assertEqual({"total": size, "used": used, "free": avail},
                         {k: entry["bytes"][k] for k in ("total", "used", "free")})
        self.assertEqual({"total": itotal, "used": iused, "free": iavail},
                         {k: entry["inodes"][k] for k in ("total", "used", "free")})
        # the percentages with six decimals
        self.assertRegex(out[2], r'"pfree":\d+\.\d{6},"pused":\d+\.\d{6}')

    def test_messages_as_a_table(self):
        keys = [("vfs.fs.size[]", "Invalid first parameter."), ("vfs.fs.size[,free]", "Invalid first parameter."),
                ("vfs.fs.size[/,free,x]", "Too many parameters."), ("vfs.fs.size[/,avail]", "Invalid second parameter."),
                ("vfs.fs.inode[]", "Invalid first parameter."), ("vfs.fs.inode[/,x,y]", "Too many parameters."),
                ("vfs.fs.inode[/,bad]", "Invalid second parameter."),
                ("vfs.fs.discovery[x]", "Item does not allow parameters."),
                ("vfs.fs.get[]", "Item does not allow parameters.")]
        out = self.run_inside([self.item(k) for k, _ in keys])
        for (key, message), line in zip(keys, out):
            with self.subTest(key=key):
                self.assertEqual(NAP % message, answer(key, line))


if __name__ == "__main__":
    unittest.main()
