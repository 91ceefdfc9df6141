"""python3 -m torvik_report: the command line of tools/torvik-report, run
from the directory that holds the package."""

import sys

from .cli import main

sys.exit(main(prog="torvik-report"))
