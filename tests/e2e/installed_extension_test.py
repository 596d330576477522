"""The page translator as the Debian package installs it, in headless
Chromium: the unpacked extension from /usr/share/lumaglot/extension/ reaches
/usr/bin/lumaglot through the system-wide host manifest in
/etc/chromium/native-messaging-hosts/, which allows it by its fixed ID.
Nothing of the checkout is used. Run by scripts/test.sh's packaging stage
while the package is installed:

    python3 tests/e2e/installed_extension_test.py [unittest options]
"""

import json
import os
import subprocess
import unittest

import browser_harness as h

UNPACKED = '/usr/share/lumaglot/extension/unpacked'
HOST_NAME = 'io.lumaglot.bridge'


class InstalledExtension(unittest.TestCase):
    def setUp(self):
        if not os.path.isfile('/etc/chromium/native-messaging-hosts/%s.json' % HOST_NAME):
            self.skipTest('the lumaglot package is not installed')
        with open(os.path.join(UNPACKED, 'manifest.json')) as f:
            self.ext_id = h.extension_id(json.load(f))
        self.workspace = h.Workspace('lumaglot-installed-')
        self.browser = h.Browser(self.workspace, UNPACKED).start()

    def tearDown(self):
        self.browser.close()
        self.workspace.remove()

    def test_extension_translates_through_the_installed_host(self):
        self.assertEqual(self.ext_id, 'keoolloehklbpmomlglcgjoklinifado')
        worker = self.browser.attach_worker(self.ext_id, 'chrome.runtime.sendNativeMessage')
        text = 'The house is red.'
        reference = json.loads(subprocess.run(['/usr/bin/lumaglot', '--test', text, 'en', 'es'],
                                              capture_output=True, check=True, timeout=60).stdout)
        request = {'texts': [text], 'from': 'en', 'to': 'es'}
        reply = self.browser.evaluate(
            worker, 'chrome.runtime.sendNativeMessage(%s, %s)' % (json.dumps(HOST_NAME), json.dumps(request)),
            timeout=60)
        self.assertEqual(reply['translations'], reference['translations'])
        self.assertEqual(reply['engine'], 'apple-translation')


if __name__ == '__main__':
    h.run_bounded(None, 90, 'installed_extension_test')
