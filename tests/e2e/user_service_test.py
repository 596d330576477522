#!/usr/bin/env python3
"""packaging/install-user-service.sh in a scratch home folder, without
systemctl: the files it installs, the token file's permissions, that a
second run keeps the token, and that --remove takes everything away.

Usage: user_service_test.py --lumaglot PATH [unittest options]
"""

import filecmp
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

from e2e_command_line import SOURCE_DIR, parse_command_line

INSTALLER = os.path.join(SOURCE_DIR, 'packaging', 'install-user-service.sh')
UNIT = os.path.join(SOURCE_DIR, 'packaging', 'lumaglot.service')
LUMAGLOT = None


class UserServiceInstaller(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix='lumaglot-home-')
        self.env = {k: v for k, v in os.environ.items() if k != 'XDG_CONFIG_HOME'}
        self.env['HOME'] = self.home
        self.binary = os.path.join(self.home, '.local', 'bin', 'lumaglot')
        self.env_file = os.path.join(self.home, '.config', 'lumaglot', 'lumaglot.env')
        self.unit = os.path.join(self.home, '.config', 'systemd', 'user', 'lumaglot.service')

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def installer(self, *arguments):
        return subprocess.run([INSTALLER, '--no-start', *arguments], env=self.env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)

    def run_installer(self, *arguments):
        result = self.installer(*arguments)
        self.assertEqual(result.returncode, 0, result.stderr.decode('utf-8', 'replace'))
        return result.stderr.decode('utf-8', 'replace')

    def token(self):
        with open(self.env_file, encoding='utf-8') as f:
            content = f.read()
        match = re.fullmatch(r'QUORVANE_BRIDGE_TOKEN=([0-9a-f]{64})\n', content)
        self.assertIsNotNone(match, 'unexpected token file: %d bytes' % len(content))
        return match.group(1)

    def test_install_update_and_remove(self):
        message = self.run_installer('--binary', LUMAGLOT)
        self.assertTrue(filecmp.cmp(self.binary, LUMAGLOT, shallow=False))
        self.assertTrue(os.access(self.binary, os.X_OK))
        self.assertTrue(filecmp.cmp(self.unit, UNIT, shallow=False))
        self.assertEqual(stat.S_IMODE(os.stat(self.env_file).st_mode), 0o600)
        token = self.token()
        self.assertNotIn(token, message)  # the token is pointed to, never printed

        # A second run keeps the token and makes the file private again.
        os.chmod(self.env_file, 0o644)
        self.run_installer('--binary', LUMAGLOT)
        self.assertEqual(self.token(), token)
        self.assertEqual(stat.S_IMODE(os.stat(self.env_file).st_mode), 0o600)

        self.run_installer('--remove')
        for path in (self.binary, self.env_file, self.unit):
            self.assertFalse(os.path.exists(path), path)

    def test_two_installations_get_different_tokens(self):
        self.run_installer('--binary', LUMAGLOT)
        first = self.token()
        self.run_installer('--remove')
        self.run_installer('--binary', LUMAGLOT)
        self.assertNotEqual(self.token(), first)

    def test_missing_binary_is_refused(self):
        result = self.installer('--binary', os.path.join(self.home, 'none'))
        self.assertEqual(result.returncode, 1)
        self.assertIn(b'no lumaglot binary', result.stderr)
        self.assertFalse(os.path.exists(self.unit))

    def test_unit_restarts_on_failure_and_reads_the_token_file(self):
        with open(UNIT, encoding='utf-8') as f:
            lines = [line.strip() for line in f if line.strip() and not line.startswith('#')]
        self.assertIn('Restart=on-failure', lines)
        self.assertIn('EnvironmentFile=%E/lumaglot/lumaglot.env', lines)
        self.assertIn('ExecStart=%h/.local/bin/lumaglot --host 127.0.0.1 --port 41289', lines)
        self.assertIn('WantedBy=default.target', lines)
        self.assertFalse(any('QUORVANE_BRIDGE_TOKEN=' in line or '--token' in line for line in lines))


def main():
    global LUMAGLOT
    LUMAGLOT, unittest_argv = parse_command_line()
    unittest.main(argv=unittest_argv, verbosity=2)


if __name__ == '__main__':
    main()
