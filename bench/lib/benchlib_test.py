"""Tests of what the bench/ scripts write, and of the order bench/overhead
runs its commands in: python3 -m unittest benchlib_test, from bench/lib
(CTest's benchlib)."""

import json
import os
import re
import tempfile
import unittest

import benchlib as bl
import overhead

DOCS_DIR = os.path.join(bl.REPO_DIR, "docs")
# A path of the machine a result ran on: a directory of a user, a checkout
# or a test, or a device, each followed by a name below it.
MACHINE_PATH = re.compile(r"(?<![\w.])/(work|home|root|mnt|media|srv|var/tmp|tmp|"
                          r"dev/(loop|sd|vd|nvme|xvd|mapper|nbd)[\w-]*|dev/disk)/?[\w.$-]")


class PublicNamesTest(unittest.TestCase):

    def setUp(self):
        saved = list(bl._public_names)
        self.addCleanup(bl._public_names.__setitem__, slice(None), saved)
        self.work = tempfile.mkdtemp(prefix="benchlib-test.")
        self.addCleanup(os.rmdir, self.work)

    def test_results_name_the_program_directory_and_drive_not_their_paths(self):
        test_dir = os.path.join(self.work, "t")
        bl.name_path(test_dir, "DIR")
        bl.name_path(os.path.join(test_dir, "drive-4096"), "DRIVE")
        bl.name_path("/opt/x/build/torvik", bl.program_name("/opt/x/build/torvik"))
        bl.name_path("/opt/torvik-1.0", bl.program_name("/opt/torvik-1.0"))
        argv = ["/opt/x/build/torvik", bl.torvik_dir_arg(test_dir + "/drive-4096"), "/D"]
        cases = [
            (bl.command_text(argv), "build/torvik DRIVE/ /D"),
            (bl.command_text(["fio", "--filename=%s/peer.dat" % test_dir]),
             "fio --filename=DIR/peer.dat"),
            ("%s/$$0$21$.$gh" % test_dir, "DIR/$$0$21$.$gh"),
            # A name that only begins like a named path is another path.
            ("%s2/x %s.old" % (test_dir, test_dir), "%s2/x %s.old" % (test_dir, test_dir)),
            ("/opt/torvik-1.0 /D", "TORVIK /D"),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                path = os.path.join(self.work, "result.md")
                bl.write_text(path, text)
                with open(path) as f:
                    self.assertEqual(f.read(), expected)
                bl.write_json(path, {"command": text})
                with open(path) as f:
                    self.assertEqual(json.load(f), {"command": expected})
                os.unlink(path)

    def test_file_system_fact_names_no_device(self):
        self.assertNotRegex(bl.filesystem_of("/"), r"/dev/")


class OverheadRoundOrderTest(unittest.TestCase):

    def test_each_run_with_the_progress_sits_beside_its_twin(self):
        # bench/overhead's runners, in the order it lists them.
        names = ["torvik", "torvik /D", "torvik /U", "dd", "fio", "torvik progress",
                 "torvik /D progress"]
        runners = [(name, None) for name in names]
        leaders = set()  # each group of runs comes first in some round
        for r in range(2 * len(names)):
            with self.subTest(round=r):
                order = [name for name, _ in overhead.round_order(runners, r)]
                self.assertEqual(sorted(order), sorted(names))
                for twin in ("torvik", "torvik /D"):
                    at = order.index(twin)
                    # The progress second in even rounds, first in odd ones,
                    # as the report's rows by order take it.
                    beside = at + 1 if r % 2 == 0 else at - 1
                    self.assertEqual(order[beside], twin + " progress", order)
                leaders.add(order[0].replace(" progress", ""))
        self.assertEqual(leaders, {"torvik", "torvik /D", "torvik /U", "dd", "fio"})


class CommittedResultsTest(unittest.TestCase):

    def test_results_name_no_path_of_the_machine_they_ran_on(self):
        for name in sorted(os.listdir(DOCS_DIR)):
            if not name.endswith((".md", ".json", ".csv")):
                continue
            with self.subTest(result=name), open(os.path.join(DOCS_DIR, name)) as f:
                for number, line in enumerate(f, 1):
                    self.assertIsNone(MACHINE_PATH.search(line),
                                      "docs/%s:%d: %s" % (name, number, line.strip()))


if __name__ == "__main__":
    unittest.main()
