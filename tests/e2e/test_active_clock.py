"""Active checks when the system clock is set back: the agent runs under
libfaketime, whose offset a file gives and the test rewrites while the agent
runs.  The monotonic clock stays real, as it does when an administrator sets
the time."""

import glob
import os
import time
import unittest
from unittest import mock

from proc_util import wait_for
from test_active import ActiveTestCase, item

LIBFAKETIME = sorted(glob.glob("/usr/lib/*/faketime/libfaketime.so.1")
                     + glob.glob("/usr/lib/faketime/libfaketime.so.1"))

HOUR = 3600


@unittest.skipUnless(LIBFAKETIME, "libfaketime is not installed")
class ClockSetBack(ActiveTestCase):
    def set_offset(self, seconds):
        # written beside and renamed, so that a read in the agent never sees
        # an empty file
        tmp = self.offset_file + ".new"
        with open(tmp, "w") as f:
            f.write("%+d\n" % seconds)
        os.replace(tmp, self.offset_file)

    def test_schedule_follows_the_clock_back(self):
        self.offset_file = os.path.join(self.work, "faketime")
        self.set_offset(0)
        env = {"LD_PRELOAD": LIBFAKETIME[0], "FAKETIME_TIMESTAMP_FILE": self.offset_file,
               "FAKETIME_NO_CACHE": "1", "FAKETIME_DONT_FAKE_MONOTONIC": "1", "NO_FAKE_STAT": "1"}
        self.server.items = [item("agent.ping")]
        with mock.patch.dict(os.environ, env):
            a = self.agent()
        wait_for(lambda: len(self.server.values("agent.ping")) >= 3, 30, "values before the clock goes back")

        before = len(self.server.values("agent.ping"))
        back = time.time()
        self.set_offset(-HOUR)

        # an hour behind, with a minute of slack for a loaded machine
        def set_back():
            return [v for v in self.server.values("agent.ping")[before:] if v["clock"] < back - HOUR + 60]

        wait_for(lambda: len(set_back()) >= 3, 60, "three values stamped an hour back")
        a.wait_log("the system time has been pushed back, adjusting active check schedule", 10)
        for v in set_back():
            self.assertGreaterEqual(v["clock"], back - HOUR - 1)
        late = self.server.values("agent.ping")[before:]
        self.assertEqual(sorted(v["id"] for v in late), [v["id"] for v in late])


if __name__ == "__main__":
    unittest.main()
