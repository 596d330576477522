"""What every end-to-end test script shares: the source tree's root, and the
command line `--lumaglot PATH [--artefacts DIR] [unittest options]`."""

import argparse
import os
import sys

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def parse_command_line(artefacts=False):
    """The built lumaglot's absolute path, and the arguments left for
    unittest.main (the program name first). With artefacts, also the folder
    for what a test leaves behind to be looked at (screenshots), created if
    missing: --artefacts, or the current folder."""
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument('--lumaglot', required=True)
    if artefacts:
        parser.add_argument('--artefacts', default='.')
    options, rest = parser.parse_known_args()
    binary, unittest_argv = os.path.abspath(options.lumaglot), [sys.argv[0]] + rest
    if not artefacts:
        return binary, unittest_argv
    os.makedirs(options.artefacts, exist_ok=True)
    return binary, os.path.abspath(options.artefacts), unittest_argv
