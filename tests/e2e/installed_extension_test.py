"""The page translator as the Debian package installs it, in headless
Chromium: the unpacked extension from /usr/share/lumaglot/extension/ reaches
/usr/bin/lumaglot through the system-wide host manifest in
/etc/chromium/native-messaging-hosts/, which allows it by its fixed ID, and
Chromium takes the packed extension that /usr/share/chromium/extensions/
offers into the fresh profile. Headless Firefox ESR takes the same unpacked
folder and the package's .xpi as temporary add-ons. Nothing of the checkout is
used. Run by scripts/test.sh's packaging stage while the package is installed:

    python3 tests/e2e/installed_extension_test.py [unittest options]
"""

import glob
import json
import os
import signal
import subprocess
import unittest

import browser_harness as h
import firefox_harness as f

UNPACKED = '/usr/share/lumaglot/extension/unpacked'
XPI = '/usr/share/lumaglot/extension/lumaglot.xpi'
HOST_NAME = 'io.lumaglot.bridge'
FIREFOX_ID = 'extension@lumaglot.io'
# In the browser's own window: what Firefox made of the add-on's manifest.
MANIFEST_NOTES = '''(() => {
  const {ExtensionParent} = ChromeUtils.importESModule('resource://gre/modules/ExtensionParent.sys.mjs');
  const extension = ExtensionParent.GlobalManager.getExtension(%s);
  return JSON.stringify({warnings: extension.warnings, errors: extension.errors,
                         scripts: extension.manifest.background.scripts.map((s) => s.replace(extension.baseURL, ''))});
})()'''
KEY_WARNING = ('Reading manifest: Warning processing key: '
               'An unexpected property was found in the WebExtension manifest.')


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

    def test_chromium_takes_the_offered_packed_extension(self):
        # Chromium unpacks an offered CRX into the profile only when its
        # signature holds and its ID is the one the external file is named
        # by. A browser of its own: the harness's lets no other extension in.
        (offered,) = glob.glob('/usr/share/chromium/extensions/*.json')
        packed_id = os.path.basename(offered)[:-len('.json')]
        profile = self.workspace.path('offered-profile')
        arguments = [h.find_chromium(), '--headless=new', '--disable-gpu', '--disable-quic', '--no-first-run',
                     '--disable-background-networking', '--disable-component-update', '--disable-sync',
                     '--user-data-dir=' + profile]
        if os.geteuid() == 0:
            arguments.append('--no-sandbox')
        browser = subprocess.Popen(arguments + ['about:blank'], env=self.browser.env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        h._register(browser.pid, True)
        try:
            h.wait_until(lambda: glob.glob(os.path.join(
                profile, 'Default', 'Extensions', packed_id, '*', 'manifest.json')),
                30, 'Chromium to install the offered extension ' + packed_id, 0.2)
        finally:
            os.killpg(browser.pid, signal.SIGKILL)
            browser.wait(timeout=10)
            h._unregister(browser.pid)


class InstalledExtensionInFirefox(unittest.TestCase):
    """What a user loads by hand: Firefox reads the manifest without an
    error and runs the background scripts, under the fixed add-on ID."""

    def setUp(self):
        if not os.path.isfile(XPI):
            self.skipTest('the lumaglot package is not installed')
        self.workspace = h.Workspace('lumaglot-installed-firefox-')
        self.addCleanup(self.workspace.remove)
        self.browser = f.Firefox(self.workspace).start()
        self.addCleanup(self.browser.close)

    def test_firefox_takes_the_unpacked_folder_and_the_xpi(self):
        # Only the unpacked folder's full manifest carries Chromium's "key".
        cases = [(UNPACKED, 'path', [KEY_WARNING]), (XPI, 'archivePath', [])]
        for path, kind, warnings in cases:
            with self.subTest(path=path):
                installed = self.browser.bidi.call('webExtension.install',
                                                   {'extensionData': {'type': kind, 'path': path}})
                self.assertEqual(installed['extension'], FIREFOX_ID)
                notes = json.loads(self.browser.chrome_evaluate(MANIFEST_NOTES % json.dumps(FIREFOX_ID)))
                self.assertEqual(notes, {'warnings': warnings, 'errors': [],
                                         'scripts': ['settings.js', 'background.js']})
                self.browser.bidi.call('webExtension.uninstall', {'extension': FIREFOX_ID})


if __name__ == '__main__':
    h.run_bounded(None, 90, 'installed_extension_test')
