#!/usr/bin/env python3
"""The layering check on the real tree and on a tree with a wrong include, and
the test build lists: no test source is built into two executables (it would
run twice)."""
import pathlib
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check-layering.py"


def run_check(root):
    return subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True, timeout=60)


class LayeringCheck(unittest.TestCase):
    def test_the_tree_passes(self):
        result = run_check(ROOT)
        self.assertEqual(result.returncode, 0, result.stderr)

    def make_tree(self, files):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        for name, text in files.items():
            path = pathlib.Path(directory.name) / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        return pathlib.Path(directory.name)

    def test_wrong_includes_fail_naming_file_and_line(self):
        cases = [
            ("engine/translation_engine.cpp", "apertium/apertium_engine.h", 3),  # interface naming its implementation
            ("sessions/session_factory.cpp", "service/bridge_error.h", 2),  # a lower folder reaching up
            ("base/config.h", "app/run_mode.h", 4),
            ("lang/language_detection.h", "apertium/mode_index.h", 1),  # beside, not below
            ("selftest/self_test.cpp", "native/native_framing.h", 2),
        ]
        for file, include, line in cases:
            with self.subTest(file=file, include=include):
                text = "// a unit\n" * (line - 1) + f'#include "{include}"\n'
                tree = self.make_tree({file: text, "wire/payloads.h": "#pragma once\n"})
                result = run_check(tree)
                self.assertEqual(result.returncode, 1)
                self.assertIn(f"{file}:{line}:", result.stderr)
                self.assertIn(include, result.stderr)

    def test_downward_own_and_outside_includes_pass(self):
        tree = self.make_tree({
            "app/main.cpp": '#include "apertium/apertium_engine.h"\n#include "http/router.h"\n',
            "service/batch_translation.cpp": '#include "sessions/session_cache.h"\n#include "lang/language_codes.h"\n'
                                             '#include "service/batch_translation.h"\n#include <asio.hpp>\n',
            "apertium/apertium_engine.h": '#include "engine/translation_engine.h"\n#include "base/config.h"\n',
            "wire/payloads.cpp": '#include "wire/payloads.h"\n#include "tests/only/elsewhere.h"\n',
        })
        result = run_check(tree)
        self.assertEqual(result.returncode, 0, result.stderr)


class TestBuildLists(unittest.TestCase):
    def test_no_test_source_is_built_twice(self):
        seen = {}
        for cmake in sorted((ROOT / "tests").rglob("CMakeLists.txt")):
            text = re.sub(r"#[^\n]*", "", cmake.read_text())
            for source in re.findall(r"(?<![}\w./-])[\w./-]+\.cpp\b", text):
                path = (cmake.parent / source).resolve()
                with self.subTest(source=str(path.relative_to(ROOT))):
                    self.assertFalse(path in seen, f"listed in {seen.get(path)} and {cmake.relative_to(ROOT)}")
                seen[path] = cmake.relative_to(ROOT)


class TestReadmeLayout(unittest.TestCase):
    """The README's code layout table names every unit of every product folder."""

    def rows(self):
        readme = (ROOT / "README.md").read_text()
        section = readme.split("## Code layout", 1)[1].split("\n## ", 1)[0]
        rows = {}
        for line in section.splitlines():
            match = re.match(r"\| `(\w+)/` \| (.*?) \|", line)
            if match:
                rows[match.group(1)] = set(re.findall(r"`([\w.-]+)`", match.group(2)))
        return rows

    def test_every_unit_is_listed_in_its_folders_row(self):
        rows = self.rows()
        folders = [p for p in sorted(ROOT.iterdir()) if (p / "CMakeLists.txt").exists()
                   and p.name not in ("tests", "bench", "fuzz", "extension")]
        self.assertTrue(folders)
        for folder in folders:
            with self.subTest(folder=folder.name):
                self.assertIn(folder.name, rows, "no row in the README's code layout table")
                for header in sorted(folder.glob("*.h")):
                    self.assertIn(header.stem, rows[folder.name], f"{header.relative_to(ROOT)} is not listed")


if __name__ == "__main__":
    unittest.main()
