#!/usr/bin/env python3
"""packaging/install-user-service.sh without a systemd user manager to talk
to: installing and removing each stop before changing a file, say what is
missing and name --no-start; with --no-start both complete. The user manager
is kept out of reach by an empty runtime folder and a bus address that leads
nowhere, so the outcome is the same on a desktop and in CI."""
import os
import pathlib
import subprocess
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
INSTALLER = ROOT / "packaging" / "install-user-service.sh"


class WithoutUserSession(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.home = pathlib.Path(scratch.name) / "home"
        runtime = pathlib.Path(scratch.name) / "runtime"
        self.home.mkdir()
        runtime.mkdir(mode=0o700)
        self.env = {k: v for k, v in os.environ.items() if k not in ("XDG_CONFIG_HOME", "DBUS_SESSION_BUS_ADDRESS")}
        self.env.update(HOME=str(self.home), XDG_RUNTIME_DIR=str(runtime),
                        DBUS_SESSION_BUS_ADDRESS="unix:path=%s/no-bus" % runtime)
        # Any executable will do as the binary: it is only copied.
        self.binary = pathlib.Path(scratch.name) / "lumaglot"
        self.binary.write_text("#!/bin/sh\n")
        self.binary.chmod(0o755)

    def run_installer(self, *arguments):
        return subprocess.run([str(INSTALLER), *arguments], env=self.env, capture_output=True, text=True, timeout=30)

    def files(self):
        return sorted(str(p.relative_to(self.home)) for p in self.home.rglob("*") if not p.is_dir())

    def test_each_action_stops_before_changing_anything_and_names_the_way_on(self):
        installed = self.run_installer("--no-start", "--binary", str(self.binary))
        self.assertEqual(installed.returncode, 0, installed.stderr)
        after_install = self.files()
        self.assertIn(".config/systemd/user/lumaglot.service", after_install)
        cases = [
            ("install", ["--binary", str(self.binary)], "systemctl --user enable --now lumaglot"),
            ("remove", ["--remove"], "systemctl --user daemon-reload"),
        ]
        for action, arguments, next_step in cases:
            with self.subTest(action):
                result = self.run_installer(*arguments)
                self.assertEqual(result.returncode, 1)
                self.assertIn("cannot reach your systemd user manager", result.stderr)
                self.assertIn("Nothing was changed", result.stderr)
                self.assertIn("--no-start", result.stderr)
                self.assertIn(next_step, result.stderr)
                self.assertEqual(self.files(), after_install)
        removed = self.run_installer("--remove", "--no-start")
        self.assertEqual(removed.returncode, 0, removed.stderr)
        self.assertEqual(self.files(), [])

    def test_remove_without_systemctl_also_deletes_the_enabling_link(self):
        self.assertEqual(self.run_installer("--no-start", "--binary", str(self.binary)).returncode, 0)
        wants = self.home / ".config/systemd/user/default.target.wants"
        wants.mkdir(parents=True)
        (wants / "lumaglot.service").symlink_to("../lumaglot.service")
        self.assertEqual(self.run_installer("--remove", "--no-start").returncode, 0)
        self.assertFalse(os.path.lexists(wants / "lumaglot.service"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
