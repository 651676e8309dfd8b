#!/usr/bin/python3
"""The window tests' box users: a uid that no other box and no live process holds,
so that copies of one script running side by side (two CI runs on one machine) never
end each other's processes, which the program finds by uid."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desk  # noqa: E402


class ClaimUid(unittest.TestCase):
    def test_two_boxes_of_one_script_get_uids_of_their_own(self):
        # Each claim stands for one box of this script: the first still holds its uid.
        first, second = desk.claim_uid("ptgui"), desk.claim_uid("ptgui")
        self.assertNotEqual(first, second)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run a process on a free uid")
    def test_a_uid_that_a_live_process_holds_is_passed_over(self):
        uid = desk.claim_uid("ptleft")
        desk._held_uids.pop().close()
        # What a killed box leaves: its user's process, with no claim held.
        left = subprocess.Popen(["sleep", "30"], preexec_fn=lambda: os.setuid(uid))
        self.addCleanup(left.wait)
        self.addCleanup(left.kill)
        self.assertNotEqual(desk.claim_uid("ptleft"), uid)


if __name__ == "__main__":
    unittest.main(verbosity=2)
