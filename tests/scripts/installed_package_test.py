"""Checks the installed Debian package (scripts/test.sh's packaging stage runs
it between `apt-get install ./dist/...deb` and `apt-get purge`): the program
from /usr/bin, the browsers' host manifests, the packed extension, the user
unit and its token file, the man page, and a real translation.

    python3 tests/scripts/installed_package_test.py [unittest options]

Standard library, openssl, systemd-analyze, man and apertium only. Every
process it starts is bounded in time.
"""

import base64
import glob
import hashlib
import json
import os
import re
import stat
import struct
import subprocess
import tempfile
import unittest
import zipfile

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINARY = '/usr/bin/lumaglot'
HOST_NAME = 'io.lumaglot.bridge'
FIXED_CHROME_ID = 'keoolloehklbpmomlglcgjoklinifado'
FIREFOX_ID = 'extension@lumaglot.io'
UNIT = '/usr/lib/systemd/user/lumaglot.service'
SHARE = '/usr/share/lumaglot'
UNPACKED = SHARE + '/extension/unpacked'


def run(command, timeout=60, **kwargs):
    return subprocess.run(command, capture_output=True, timeout=timeout, **kwargs)


def package_files():
    return run(['dpkg', '-L', 'lumaglot']).stdout.decode().split('\n')


def extension_id(public_key):
    digest = hashlib.sha256(public_key).hexdigest()[:32]
    return ''.join(chr(ord('a') + int(c, 16)) for c in digest)


def packed_ids():
    """The IDs of the Chromium external-extension files the package installs."""
    return [os.path.basename(p)[:-len('.json')] for p in package_files()
            if p.startswith('/usr/share/chromium/extensions/') and p.endswith('.json')]


def read_protobuf(data):
    """The length-delimited fields of one protobuf message: field -> [bytes]."""
    fields, i = {}, 0

    def varint():
        nonlocal i
        value, shift = 0, 0
        while True:
            byte = data[i]
            i += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                return value
    while i < len(data):
        key = varint()
        if key & 7 != 2:
            raise ValueError('unexpected wire type %d' % (key & 7))
        length = varint()
        fields.setdefault(key >> 3, []).append(data[i:i + length])
        i += length
    return fields


def native_exchange(command, message):
    """Sends one framed message to a native-messaging host and reads one reply."""
    body = json.dumps(message).encode()
    result = run(command, input=struct.pack('<I', len(body)) + body, timeout=30)
    out = result.stdout
    if len(out) < 4:
        raise AssertionError('no reply from %s: %r' % (command, result.stderr))
    (length,) = struct.unpack('<I', out[:4])
    return json.loads(out[4:4 + length])


def tree_files(root):
    found = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, 'rb') as f:
                found[os.path.relpath(path, root)] = f.read()
    return found


class InstalledProgram(unittest.TestCase):
    def test_version_is_the_build_version(self):
        with open(os.path.join(SOURCE_DIR, 'CMakeLists.txt')) as f:
            version = re.search(r'project\(lumaglot VERSION ([^ )]+)', f.read()).group(1)
        self.assertEqual(run([BINARY, '--version']).stdout.decode(), 'lumaglot %s\n' % version)
        status = run(['dpkg-query', '-W', '-f=${Version}', 'lumaglot']).stdout.decode()
        self.assertEqual(status, version)

    def test_selftest_passes(self):
        result = run([BINARY, '--selftest'])
        self.assertEqual(result.returncode, 0, result.stdout.decode() + result.stderr.decode())

    def test_translates_as_apertium_does(self):
        text = 'Hello, my friend.'
        reference = run(['apertium', '-u', 'eng-spa'], input=text.encode()).stdout.decode().strip()
        self.assertTrue(reference)
        result = run([BINARY, '--test', text, 'en', 'es'])
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(json.loads(result.stdout)['translations'], [reference])

    def test_man_page_renders_without_warnings(self):
        env = dict(os.environ, LC_ALL='C.UTF-8', MANWIDTH='80', MAN_KEEP_FORMATTING='')
        result = run(['man', '--warnings', '-E', 'UTF-8', 'lumaglot'], env=env)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr.decode(), '')
        page = result.stdout.decode()
        for name in ('QUORVANE_BRIDGE_TOKEN', 'LUMAGLOT_PIPELINES', 'LUMAGLOT_IDLE_SECONDS',
                     'LUMAGLOT_APERTIUM_MODES', 'EXIT STATUS', 'EXAMPLES', '--native-messaging'):
            self.assertIn(name, page)


class HostManifests(unittest.TestCase):
    def test_each_manifest_names_an_executable_host_and_the_extension(self):
        chrome_ids = sorted({FIXED_CHROME_ID, *packed_ids()})
        chrome_origins = ['chrome-extension://%s/' % i for i in chrome_ids]
        cases = [
            ('/etc/chromium/native-messaging-hosts', 'allowed_origins', chrome_origins),
            ('/etc/opt/chrome/native-messaging-hosts', 'allowed_origins', chrome_origins),
            ('/usr/lib/mozilla/native-messaging-hosts', 'allowed_extensions', [FIREFOX_ID]),
        ]
        for folder, key, allowed in cases:
            with self.subTest(folder=folder):
                path = os.path.join(folder, HOST_NAME + '.json')
                with open(path) as f:
                    manifest = json.load(f)
                self.assertEqual(manifest['name'], HOST_NAME)
                self.assertEqual(manifest['type'], 'stdio')
                self.assertEqual(sorted(manifest[key]), allowed)
                host = manifest['path']
                self.assertTrue(os.path.isabs(host))
                self.assertTrue(os.path.isfile(host) and os.access(host, os.X_OK), host)
                # Started as that browser starts it, the host answers.
                argument = allowed[0] if key == 'allowed_origins' else path
                reply = native_exchange([host, argument], {'action': 'health', 'oneShot': True})
                self.assertIs(reply['ok'], True)


def zip_entries(archive):
    with zipfile.ZipFile(archive) as packed:
        return {name: packed.read(name) for name in packed.namelist()}


class PackedExtension(unittest.TestCase):
    """The package ships what scripts/package-extension.sh builds from the
    same sources: its archives are reproducible, so a fresh build of the
    checkout must give the same bytes."""

    @classmethod
    def setUpClass(cls):
        scratch = tempfile.TemporaryDirectory()
        cls.addClassCleanup(scratch.cleanup)
        run([os.path.join(SOURCE_DIR, 'scripts/package-extension.sh'), '--out', scratch.name], check=True)
        cls.built = scratch.name
        cls.chromium = zip_entries(os.path.join(scratch.name, 'lumaglot-chromium.zip'))

    def test_xpi_is_the_firefox_package(self):
        with open(SHARE + '/extension/lumaglot.xpi', 'rb') as installed, \
                open(os.path.join(self.built, 'lumaglot-firefox.xpi'), 'rb') as built:
            self.assertEqual(installed.read(), built.read())

    def test_unpacked_copy_is_the_chromium_package_with_the_full_manifest(self):
        # The full manifest is the one both browsers load by hand.
        with open(os.path.join(SOURCE_DIR, 'extension', 'manifest.json'), 'rb') as f:
            expected = dict(self.chromium, **{'manifest.json': f.read()})
        self.assertEqual(tree_files(UNPACKED), expected)

    def test_crx_is_signed_for_the_id_chromium_is_told(self):
        ids = packed_ids()
        self.assertEqual(len(ids), 1, ids)
        with open('/usr/share/chromium/extensions/%s.json' % ids[0]) as f:
            external = json.load(f)
        with open(UNPACKED + '/manifest.json') as f:
            self.assertEqual(external['external_version'], json.load(f)['version'])
        with open(external['external_crx'], 'rb') as f:
            crx = f.read()
        self.assertEqual(crx[:4], b'Cr24')
        version, header_length = struct.unpack('<II', crx[4:12])
        self.assertEqual(version, 3)
        header = read_protobuf(crx[12:12 + header_length])
        archive = crx[12 + header_length:]
        proof = read_protobuf(header[2][0])
        public_key, signature = proof[1][0], proof[2][0]
        signed_data = header[10000][0]
        crx_id = read_protobuf(signed_data)[1][0]
        self.assertEqual(crx_id, hashlib.sha256(public_key).digest()[:16])
        self.assertEqual(extension_id(public_key), ids[0])
        with tempfile.TemporaryDirectory() as scratch:
            key_path, signature_path = os.path.join(scratch, 'key.der'), os.path.join(scratch, 'sig')
            with open(key_path, 'wb') as f:
                f.write(public_key)
            with open(signature_path, 'wb') as f:
                f.write(signature)
            signed = b'CRX3 SignedData\x00' + struct.pack('<I', len(signed_data)) + signed_data + archive
            result = run(['openssl', 'dgst', '-sha256', '-verify', key_path, '-keyform', 'DER',
                          '-signature', signature_path], input=signed)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        # The Chromium package, but for the manifest's "key": the signing key's.
        with tempfile.TemporaryFile() as f:
            f.write(archive)
            packed = zip_entries(f)
        manifest = json.loads(packed.pop('manifest.json'))
        chromium = dict(self.chromium)
        chromium_manifest = json.loads(chromium.pop('manifest.json'))
        self.assertEqual(packed, chromium)
        self.assertEqual(manifest, dict(chromium_manifest, key=base64.b64encode(public_key).decode()))


class UserUnit(unittest.TestCase):
    def test_systemd_accepts_the_unit(self):
        with tempfile.TemporaryDirectory() as runtime:
            result = run(['systemd-analyze', '--user', 'verify', UNIT],
                         env=dict(os.environ, XDG_RUNTIME_DIR=runtime))
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(result.stderr.decode(), '')

    def test_not_enabled_for_anyone_by_the_package(self):
        self.assertEqual(glob.glob('/etc/systemd/user/*/lumaglot.service'), [])

    def unit_lines(self, key):
        with open(UNIT) as f:
            return [line.split('=', 1)[1].strip() for line in f if line.startswith(key + '=')]

    def test_first_start_makes_a_private_token_that_later_starts_keep(self):
        (pre,) = self.unit_lines('ExecStartPre')
        (environment_file,) = self.unit_lines('EnvironmentFile')
        with tempfile.TemporaryDirectory() as config:
            command = pre.replace('%E', config).split()
            env_file = environment_file.replace('%E', config)
            cases = [('missing', None), ('empty', ''), ('kept and made private', 'QUORVANE_BRIDGE_TOKEN=mine\n')]
            for what, content in cases:
                with self.subTest(what):
                    if os.path.exists(env_file):
                        os.remove(env_file)
                    if content is not None:
                        with open(env_file, 'w') as f:
                            f.write(content)
                        os.chmod(env_file, 0o644)
                    for _ in range(2):  # a second start changes nothing
                        result = run(command)
                        self.assertEqual(result.returncode, 0, result.stderr.decode())
                        with open(env_file) as f:
                            token_line = f.read()
                        if content:
                            self.assertEqual(token_line, content)
                        else:
                            self.assertRegex(token_line, r'^QUORVANE_BRIDGE_TOKEN=[0-9a-f]{64}\n$')
                            content = token_line
                        self.assertEqual(stat.S_IMODE(os.stat(env_file).st_mode), 0o600)

    def test_package_ships_no_token(self):
        for path in package_files():
            if os.path.isfile(path) and not os.path.islink(path) and path.startswith('/etc/'):
                with open(path, 'rb') as f:
                    self.assertNotIn(b'QUORVANE_BRIDGE_TOKEN', f.read(), path)
        self.assertEqual([p for p in package_files() if p.endswith('.env')], [])


if __name__ == '__main__':
    unittest.main(verbosity=2)
