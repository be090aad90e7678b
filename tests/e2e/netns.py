"""DNS isolation for the end-to-end tests: commands run in a private network
and mount namespace whose only interface is its own loopback, with a
resolver file naming 127.0.0.1 bind-mounted on /etc/resolv.conf, so nothing
a test starts can reach the machine's resolver.  With nothing listening on
port 53 there, a query fails at once; a test that wants answers starts its
own server in the namespace (Namespace, start_unbound).

    run(argv)            one command in a fresh namespace (subprocess.run)
    Namespace()          a namespace kept open until close(); command(argv)
                         gives the argv that runs inside it
"""

import atexit
import os
import shutil
import subprocess
import tempfile
import time

_resolv_dir = tempfile.mkdtemp(prefix="tvk_netns.")
RESOLV_CONF = os.path.join(_resolv_dir, "resolv.conf")
with open(RESOLV_CONF, "w") as f:
    f.write("nameserver 127.0.0.1\n")
atexit.register(shutil.rmtree, _resolv_dir, True)

_SETUP = 'ip link set lo up && mount --bind "$0" /etc/resolv.conf && exec "$@"'


def isolated(argv):
    """argv run in a fresh namespace"""
    return ["unshare", "-m", "-n", "--", "sh", "-c", _SETUP, RESOLV_CONF] + list(argv)


def run(argv, **kwargs):
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("timeout", 60)
    return subprocess.run(isolated(argv), **kwargs)


class Namespace:
    """A namespace held open by a sleeping process; every process started in
    it through command() or popen() is stopped by close()."""

    def __init__(self):
        self.holder = subprocess.Popen(isolated(["sh", "-c", "echo ready; exec sleep 3600"]),
                                       stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        if self.holder.stdout.readline() != b"ready\n":
            self.holder.kill()
            self.holder.wait()
            raise AssertionError("cannot set up the network namespace")
        self.procs = []
        self.dirs = []

    def command(self, argv):
        return ["nsenter", "-t", str(self.holder.pid), "-m", "-n", "--"] + list(argv)

    def run(self, argv, **kwargs):
        kwargs.setdefault("capture_output", True)
        kwargs.setdefault("timeout", 60)
        return subprocess.run(self.command(argv), **kwargs)

    def popen(self, argv, **kwargs):
        proc = subprocess.Popen(self.command(argv), **kwargs)
        self.procs.append(proc)
        return proc

    def start_unbound(self, server_lines, probe="localhost.", timeout=20.0):
        """unbound on port 53 of 127.0.0.1 and ::1 with the given lines added
        to its server section; returns once it answers"""
        work = tempfile.mkdtemp(prefix="tvk_unbound.")
        self.dirs.append(work)
        conf = os.path.join(work, "unbound.conf")
        with open(conf, "w") as f:
            f.write("server:\n")
            for line in ["interface: 127.0.0.1", "interface: ::1", "port: 53", "do-daemonize: no",
                         'username: ""', 'chroot: ""', 'directory: "%s"' % work, 'pidfile: ""',
                         "use-syslog: no", 'logfile: ""', "verbosity: 0", "do-ip6: yes",
                         "access-control: 127.0.0.0/8 allow", "access-control: ::1 allow",
                         'module-config: "iterator"', "num-threads: 1"] + list(server_lines):
                f.write("  %s\n" % line)
            f.write("remote-control:\n  control-enable: no\n")
        proc = self.popen(["unbound", "-d", "-c", conf], stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.time() + timeout
        while time.time() < deadline:
            if proc.poll() is not None:
                raise AssertionError("unbound ended: %r" % proc.stderr.read())
            if self.run(["dig", "@127.0.0.1", "+time=1", "+tries=1", probe]).returncode == 0:
                return proc
            time.sleep(0.05)
        raise AssertionError("unbound does not answer")

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            for stream in (proc.stdout, proc.stderr):
                if stream is not None:
                    stream.close()
        self.holder.kill()
        self.holder.wait()
        self.holder.stdout.close()
        for work in self.dirs:
            shutil.rmtree(work, True)
