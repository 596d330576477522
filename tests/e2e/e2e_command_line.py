"""What every end-to-end test script shares: the source tree's root, and the
command line `--lumaglot PATH [unittest options]`."""

import argparse
import os
import sys

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def parse_command_line():
    """The built lumaglot's absolute path, and the arguments left for
    unittest.main (the program name first)."""
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument('--lumaglot', required=True)
    options, rest = parser.parse_known_args()
    return os.path.abspath(options.lumaglot), [sys.argv[0]] + rest
