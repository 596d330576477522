#!/usr/bin/env python3
"""The page translator (extension/) in headless Firefox ESR, installed as a
temporary add-on through WebDriver BiDi: the same real Debian page as in
Chromium, translated into Spanish through native messaging (host manifest
and launcher from the project's installer, in the test's own home folder)
and through HTTP, then restored; what is page text; a page already in
Spanish; text added later; the server not running. The add-on's console
must stay free of errors throughout.

The harness cannot evaluate in the add-on's background page, so it opens the
add-on's options page in a tab (the test copy of the manifest makes that
page reachable from a loopback page) and calls translateTab from there,
through runtime.getBackgroundPage().

Usage: extension_firefox_test.py --lumaglot PATH [--artefacts DIR] [unittest options]
Firefox is taken from $LUMAGLOT_FIREFOX or PATH (firefox-esr).
"""

import json
import os
import sys
import time
import unittest
import uuid

import browser_harness as h
import extension_fixture as x
import firefox_harness as f
import page_harness as p

RUN_BUDGET_SECONDS = 120
START_PAGE = '<!doctype html><html><head><meta charset="utf-8"><title>start</title></head><body></body></html>'
VIEWPORT = {'width': 1000, 'height': 680}

# Runs in the options page: the add-on's own call of translateTab, as any
# caller in the add-on would make it.
TRANSLATE_TAB = '''(async () => {
  const background = await browser.runtime.getBackgroundPage();
  const tab = (await browser.tabs.query({})).find((t) => t.url === %s);
  try {
    return JSON.stringify(await background.translateTab(tab.id, %s));
  } catch (e) {
    return JSON.stringify({error: e.message});
  }
})()'''
# In the browser's own window: what Firefox made of the add-on's manifest.
MANIFEST_NOTES = '''(() => {
  const {ExtensionParent} = ChromeUtils.importESModule('resource://gre/modules/ExtensionParent.sys.mjs');
  const extension = ExtensionParent.GlobalManager.getExtension(%s);
  return JSON.stringify({warnings: extension.warnings, errors: extension.errors,
                         scripts: extension.manifest.background.scripts});
})()'''
# Errors (uncaught exceptions and rejections) from the add-on's own files,
# its background script and content script included.
CONSOLE_ERRORS = '''(() => {
  const serious = ~(Ci.nsIScriptError.warningFlag | Ci.nsIScriptError.infoFlag);
  return JSON.stringify(Services.console.getMessageArray()
    .filter((m) => m instanceof Ci.nsIScriptError && m.sourceName.startsWith(%s) && (m.flags & serious) === m.flags)
    .map((m) => m.errorMessage + ' (' + m.sourceName + ':' + m.lineNumber + ')'));
})()'''
KEY_WARNING = ('Reading manifest: Warning processing key: '
               'An unexpected property was found in the WebExtension manifest.')
BADGE = '''(async () => {
  const tab = (await browser.tabs.query({})).find((t) => t.url === %s);
  return browser.action.getBadgeText({tabId: tab.id});
})()'''
SHOW_ORIGINAL = '''(async () => {
  const background = await browser.runtime.getBackgroundPage();
  const tab = (await browser.tabs.query({})).find((t) => t.url === %s);
  return JSON.stringify({restored: await background.showOriginal(tab.id),
                         badge: await browser.action.getBadgeText({tabId: tab.id})});
})()'''


def open_to_loopback(manifest):
    manifest['web_accessible_resources'] = [
        {'resources': ['options.html'], 'matches': ['http://127.0.0.1/*']}]


class FirefoxPageTranslation(x.ExtensionFixture, unittest.TestCase):
    """The add-on's options page, open in the control tab, is where its
    settings are written and translateTab is called."""

    WORKSPACE_PREFIX = 'lumaglot-firefox-'
    PAGES = {'/start.html': START_PAGE}
    STORAGE_API = 'browser'

    @classmethod
    def start_browser(cls):
        extension_dir = p.copy_extension(cls.workspace.path('extension'), open_to_loopback)
        cls.uuid = str(uuid.uuid4())
        cls.browser = f.Firefox(cls.workspace, {p.FIREFOX_ID: cls.uuid})
        # The one folder this Firefox reads host manifests from.
        p.run_installer('--binary', cls.launcher, '--firefox-dir',
                        os.path.join(cls.browser.home, '.mozilla', 'native-messaging-hosts'),
                        p.FIREFOX_ID)
        cls.browser.start()
        installed = cls.browser.install_extension(extension_dir)
        if installed != p.FIREFOX_ID:
            raise h.HarnessError('the add-on was installed as %s' % installed)
        cls.control = cls.settings_context = cls.browser.new_tab(cls.pages.url('/start.html'))
        options_url = 'moz-extension://%s/options.html' % cls.uuid
        cls.browser.evaluate(cls.control, 'location.href = %s; true' % json.dumps(options_url))
        h.wait_until(lambda: cls.browser.url_of(cls.control) == options_url, 10,
                     'the options page', 0.05)
        h.wait_until(lambda: cls.browser.evaluate(cls.control, "document.readyState === 'complete'"),
                     10, 'the options page to load', 0.05)

    def tearDown(self):
        prefix = 'moz-extension://%s/' % self.uuid
        self.assertEqual(json.loads(self.browser.chrome_evaluate(CONSOLE_ERRORS % json.dumps(prefix))), [],
                         'errors in the add-on\'s console')

    def open_tab(self, path):
        url = self.next_tab_url(path)
        context = self.browser.new_tab(url)
        self.addCleanup(self.browser.close_tab, context)
        self.browser.bidi.call('browsingContext.setViewport', {'context': context, 'viewport': VIEWPORT})
        return context, url

    def translate(self, url, options):
        return json.loads(self.browser.evaluate(
            self.control, TRANSLATE_TAB % (json.dumps(url), json.dumps(options)), timeout=120))

    def test_real_page_through_each_front_end(self):
        for front_end in ('native', 'http'):
            with self.subTest(front_end=front_end):
                context, url = self.open_tab('/' + p.DOC_PAGE)
                self.browser.evaluate(context, p.RECORD_CHANGES)
                before = self.read(context)
                self.proxy.clear()
                starts = self.starts()
                started = time.monotonic()
                result = self.translate(url, {'to': 'es', 'frontEnd': front_end})
                seconds = time.monotonic() - started
                self.assertNotIn('error', result)
                after = self.read(context)

                changed = self.assertTranslated(before, after, result)
                self.assertInDocumentOrder(json.loads(self.browser.evaluate(context, p.READ_CHANGES)), changed)
                self.assertSpanish(before, after, changed)
                if front_end == 'http':
                    batches = self.assertBatches([e['body'] for e in self.posts()], before)
                    self.assertEqual(self.starts(), starts)
                else:
                    self.assertEqual(self.posts(), [])
                    self.assertEqual(self.starts(), starts + 1, 'one host serves the whole page')
                    batches = None
                self.browser.screenshot(context, os.path.join(x.ARTEFACTS, 'translated-firefox-%s.png' % front_end))
                print('\nfirefox %s: %d texts in %d ms (%.0f texts/s)%s; %.2f s around the call'
                      % (front_end, result['texts'], result['ms'], result['texts'] / (result['ms'] / 1000),
                         ', %d batches' % batches if batches else '', seconds), file=sys.stderr)

                restored = json.loads(self.browser.evaluate(self.control, SHOW_ORIGINAL % json.dumps(url)))
                self.assertEqual(restored, {'restored': len(changed), 'badge': ''})
                self.assertEqual(self.read(context)['texts'], before['texts'])

    def test_text_added_later_is_translated(self):
        context, url = self.open_tab('/' + p.DOC_PAGE)
        result = self.translate(url, {'to': 'es', 'frontEnd': 'http'})
        self.assertNotIn('error', result)
        self.assertEqual(self.browser.evaluate(self.control, BADGE % json.dumps(url)), 'ES')
        self.proxy.clear()
        self.browser.evaluate(context, p.ADD_LATER % json.dumps(p.ADDED))
        expected = [p.spanish_keeping_edges(text) for text in p.ADDED]
        h.wait_until(lambda: json.loads(self.browser.evaluate(context, p.READ_ADDED)) == expected,
                     10, 'the added paragraphs to be translated', 0.1)
        (post,) = self.posts()
        self.assertEqual(json.loads(post['body'])['texts'], [text.strip() for text in p.ADDED])
        restored = json.loads(self.browser.evaluate(self.control, SHOW_ORIGINAL % json.dumps(url)))
        self.assertEqual(restored, {'restored': result['changed'] + len(p.ADDED), 'badge': ''})
        self.assertEqual(json.loads(self.browser.evaluate(context, p.READ_ADDED)), p.ADDED)

    def test_manifest_is_read_as_written(self):
        # Chromium's "key" is the one member Firefox does not know; it runs
        # background.scripts, where Chromium runs the service worker.
        notes = json.loads(self.browser.chrome_evaluate(MANIFEST_NOTES % json.dumps(p.FIREFOX_ID)))
        self.assertEqual(notes, {'warnings': [KEY_WARNING], 'errors': [],
                                 'scripts': ['moz-extension://%s/background.js' % self.uuid]})

    def test_only_page_text_is_sent(self):
        context, url = self.open_tab('/rules.html')
        self.proxy.clear()
        result = self.translate(url, {'to': 'es', 'frontEnd': 'http'})
        (post,) = self.posts()
        self.assertEqual(json.loads(post['body'])['texts'], p.RULES_SENT)
        self.assertEqual(result['texts'], len(p.RULES_SENT))

    def test_page_in_the_target_language_is_left_alone(self):
        context, url = self.open_tab('/es.html')
        before = self.read(context)
        result = self.translate(url, {'to': 'es', 'frontEnd': 'native'})
        self.assertEqual((result['texts'], result['changed'], result['failed']),
                         (len(before['candidates']), 0, 0))
        self.assertEqual(self.read(context), before)

    def test_server_not_running_falls_back_to_native(self):
        self.use_server(h.free_port())  # nothing listens there
        self.addCleanup(self.use_server, self.proxy.port)
        context, url = self.open_tab('/' + p.DOC_PAGE)
        before = self.read(context)
        starts = self.starts()
        result = self.translate(url, {'to': 'es', 'frontEnd': 'http'})
        self.assertNotIn('error', result)
        self.assertTranslated(before, self.read(context), result)
        self.assertEqual(self.starts(), starts + 1)


if __name__ == '__main__':
    x.main(RUN_BUDGET_SECONDS, 'extension tests (firefox)')
