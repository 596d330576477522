#!/usr/bin/env python3
"""The page translator (extension/) in headless Firefox ESR, as a temporary
add-on through WebDriver BiDi, against the built lumaglot: the same real
pages as in Chromium into English and into Spanish, the probe pages for
markup, attributes, a frame and a shadow root, content that comes later, a
page already in the target and a language without a pair, and a second
click half way. The add-on's console must stay free of errors.

The harness cannot evaluate in the add-on's background, so it opens the
add-on's options page in a tab (the test copy of the manifest makes that
page reachable from a loopback page) and calls the background from there.

Usage: page_translator_firefox_test.py --lumaglot PATH [--artefacts DIR] [unittest options]
"""

import json
import os
import time
import unittest
import uuid

import browser_harness as h
import extension_fixture as x
import firefox_harness as f
import page_harness as p
import page_translator_pages as pt
from e2e_command_line import SOURCE_DIR

RUN_BUDGET_SECONDS = 100
START_PAGE = '<!doctype html><html><head><meta charset="utf-8"><title>start</title></head><body></body></html>'
VIEWPORT = {'width': 1000, 'height': 680}

# Runs in the options page: the add-on's background, called as its popup would.
IN_BACKGROUND = '''(async () => {
  const background = await browser.runtime.getBackgroundPage();
  const tab = (await browser.tabs.query({})).find((t) => t.url === %s);
  const badge = async () => [await browser.action.getBadgeText({tabId: tab.id}),
                             await browser.action.getTitle({tabId: tab.id})];
  try {
    return JSON.stringify(await (%s));
  } catch (e) {
    return JSON.stringify({error: e.message, detail: e.detail});
  }
})()'''
CONSOLE_ERRORS = '''(() => {
  const serious = ~(Ci.nsIScriptError.warningFlag | Ci.nsIScriptError.infoFlag);
  return JSON.stringify(Services.console.getMessageArray()
    .filter((m) => m instanceof Ci.nsIScriptError && m.sourceName.startsWith(%s) && (m.flags & serious) === m.flags)
    .map((m) => m.errorMessage + ' (' + m.sourceName + ':' + m.lineNumber + ')'));
})()'''
# In the browser's own window: what Firefox made of the add-on's manifest.
MANIFEST_NOTES = '''(() => {
  const {ExtensionParent} = ChromeUtils.importESModule('resource://gre/modules/ExtensionParent.sys.mjs');
  const extension = ExtensionParent.GlobalManager.getExtension(%s);
  return JSON.stringify({warnings: extension.warnings, errors: extension.errors,
                         scripts: extension.manifest.background.scripts});
})()'''
# In the browser's window: the keys Firefox bound for the add-on's commands,
# and a press of the one for toggle-translation.
SHORTCUT_KEYS = '''JSON.stringify([...document.querySelectorAll('keyset[id="ext-keyset-id-extension_lumaglot_io"] key')]
  .map((k) => [k.getAttribute('key'), k.getAttribute('modifiers')]))'''
PRESS_SHORTCUT = '''(document.querySelector('keyset[id="ext-keyset-id-extension_lumaglot_io"] key').doCommand(), true)'''
OFFER = ("document.getElementById('always').hidden ? '' : document.getElementById('always-text').textContent")
KEY_WARNING = ('Reading manifest: Warning processing key: '
               'An unexpected property was found in the WebExtension manifest.')


def open_to_loopback(manifest):
    # Also: every site granted at install, as accepting "always translate"
    # asks for it and a headless browser cannot show the prompt.
    manifest['web_accessible_resources'] = [{'resources': ['options.html', 'popup.html'],
                                             'matches': ['http://127.0.0.1/*']}]
    manifest['host_permissions'].append('<all_urls>')


class FirefoxPageTranslator(x.ExtensionFixture, pt.TranslatorChecks, unittest.TestCase):
    """The add-on's options page, open in the control tab, is where its
    settings are written and its background is called."""

    WORKSPACE_PREFIX = 'lumaglot-translator-firefox-'
    BROWSER = 'firefox'
    PAGES = {**pt.real_pages(), **pt.PROBE_PAGES, '/start.html': START_PAGE}
    STORAGE_API = 'browser'

    @classmethod
    def start_browser(cls):
        extension_dir = p.copy_extension(cls.workspace.path('extension'), open_to_loopback)
        cls.uuid = str(uuid.uuid4())
        cls.browser = f.Firefox(cls.workspace, {p.FIREFOX_ID: cls.uuid})
        # The one folder this Firefox reads host manifests from.
        p.run_installer('--binary', cls.launcher, '--firefox-dir',
                        os.path.join(cls.browser.home, '.mozilla', 'native-messaging-hosts'), p.FIREFOX_ID)
        cls.browser.start()
        if cls.browser.install_extension(extension_dir) != p.FIREFOX_ID:
            raise h.HarnessError('the add-on was installed under another ID')
        cls.control = cls.settings_context = cls.browser.new_tab(cls.pages.url('/start.html'))
        options_url = 'moz-extension://%s/options.html' % cls.uuid
        cls.browser.evaluate(cls.control, 'location.href = %s; true' % json.dumps(options_url))
        h.wait_until(lambda: cls.browser.url_of(cls.control) == options_url, 10, 'the options page', 0.05)
        h.wait_until(lambda: cls.browser.evaluate(
            cls.control, "document.readyState === 'complete' && typeof testConnection === 'function'"),
            10, 'the options page to load', 0.05)
        # The add-on writes its defaults once, at install: not over the test's.
        h.wait_until(lambda: cls.browser.evaluate(cls.control, "browser.storage.local.get('frontEnd')"
                                                  ".then((s) => s.frontEnd === 'http')"), 10, 'the defaults', 0.05)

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

    def in_page(self, context, expression):
        return self.browser.evaluate(context, expression)

    def snapshot(self, context):
        return json.loads(self.in_page(context, pt.READ))

    def background(self, url, call, timeout=120):
        """call, evaluated with background and tab (url's) at hand."""
        return json.loads(self.browser.evaluate(self.control, IN_BACKGROUND % (json.dumps(url), call), timeout=timeout))

    def translate(self, url, options):
        return self.background(url, 'background.translateTab(tab.id, %s)' % json.dumps(options))

    def show_original(self, url):
        return self.background(url, 'background.showOriginal(tab.id)')

    def badge(self, url):
        return self.background(url, 'badge()')

    def screenshot(self, context, name):
        self.browser.screenshot(context, os.path.join(x.ARTEFACTS, name))

    def test_manifest_is_read_as_written(self):
        # Chromium's "key" is the one member Firefox does not know; it runs
        # background.scripts, where Chromium runs the service worker.
        notes = json.loads(self.browser.chrome_evaluate(MANIFEST_NOTES % json.dumps(p.FIREFOX_ID)))
        self.assertEqual(notes, {'warnings': [KEY_WARNING], 'errors': [], 'scripts': [
            'moz-extension://%s/%s' % (self.uuid, name) for name in ('settings.js', 'background.js')]})

    def test_native_messaging(self):
        context, url = self.open_tab('/man-es.html')
        self.proxy.clear()
        starts = self.starts()
        result = self.translate(url, {'to': 'en', 'frontEnd': 'native'})
        self.assertEveryUnitTranslated(result)
        self.assertEqual((self.posts(), self.starts()), ([], starts + 1))

    def test_real_pages(self):
        self.check_real_pages()

    def test_inline_markup(self):
        context, url = self.open_tab('/inline.html')
        before = self.snapshot(context)
        self.in_page(context, pt.MARK_ATOM)
        self.proxy.clear()
        result = self.translate(url, {'to': 'es'})
        self.assertEveryUnitTranslated(result)
        after = self.snapshot(context)
        self.assertEqual(json.loads(self.in_page(context, pt.READ_MOVED_ATOM)), [pt.MOVED_ATOM_WRITTEN, True],
                         'the <code> the translation put inside the <b>')
        self.assertStructureKept(before, after)
        positions = [self.in_page(context, "[...document.querySelectorAll('p, li, h1, h2, h3, h4, dt, dd, td, th')]"
                                  ".indexOf(document.getElementById(%s))" % json.dumps(s)) for s in pt.INLINE_SENTENCES]
        self.assertSameWordsAsWhole(self.whole('en', 'es'), before, after, positions)
        sent = json.dumps(self.posts(), ensure_ascii=False)
        for secret in ('s3cr3t', 'href', 'class', 'valgrind --tool'):
            self.assertNotIn(secret, sent)
        self.assertEqual(self.show_original(url), result['changed'])
        self.assertEqual(self.snapshot(context)['html'], before['html'])

    def test_everything_a_reader_sees(self):
        for path, readings in [('/attributes.html', pt.ATTRIBUTES), ('/frames.html', pt.FRAMES),
                               ('/later.html', pt.LATER)]:
            context, url = self.open_tab(path)
            before = self.snapshot(context)
            self.assertEveryUnitTranslated(self.translate(url, {'to': 'es'}))
            spanish = self.whole('en', 'es')([english for _, _, english in readings])
            for (what, expression, english), expected in zip(readings, spanish):
                with self.subTest(what=what):
                    self.assertEqual(self.in_page(context, expression), expected)
            self.show_original(url)
            self.assertEqual(self.snapshot(context)['html'], before['html'])

    def test_content_that_comes_later(self):
        context, url = self.open_tab('/later.html')
        self.assertNotIn('error', self.translate(url, {'to': 'es'}))
        self.in_page(context, pt.CHANGE_CLOCK)
        self.in_page(context, pt.ADD_STORY)
        self.in_page(context, pt.SCROLL)
        expected = dict(zip([pt.READ_CLOCK_BLOCK, pt.READ_ADDED, pt.READ_MORE], self.whole('en', 'es')([
            'The clock says the day is long.', 'The second story is about a bird.', 'The new story is about a horse.'])))
        for expression, spanish in expected.items():
            with self.subTest(expression=expression):
                h.wait_until(lambda: pt.words(self.in_page(context, expression)) == pt.words(spanish), 10,
                             '%s to read %r' % (expression, spanish), 0.05)
        self.show_original(url)
        self.assertEqual(self.in_page(context, pt.READ_CLOCK), 'the day is long')

    def test_page_language(self):
        for i, (name, _, to, language, _) in enumerate(pt.ALREADY):
            with self.subTest(page=name):
                context, url = self.open_tab('/already-%d.html' % i)
                result = self.translate(url, {'to': to})
                message = 'This page is already in %s.' % language
                self.assertEqual((result.get('alreadyInTarget'), result.get('message')), (True, message))
                self.assertEqual(self.snapshot(context)['notice'], message)
                self.assertEqual(self.badge(url), ['', message])
        context, url = self.open_tab('/eo.html')
        result = self.translate(url, {'to': 'en'})
        self.assertIn('Esperanto', result['error'])
        self.assertIn('apertium-eo-en', result['error'])
        self.assertNoKorean(result['error'], self.snapshot(context)['notice'])
        self.assertEqual(self.badge(url)[0], '!')

    def test_shortcut_and_always_translate(self):
        # The manifest's shortcut is the one Firefox binds; fired, it
        # translates the page in the selected tab, and fired again restores it.
        context, url = self.open_tab('/man-es.html')
        before = self.snapshot(context)
        with open(os.path.join(SOURCE_DIR, 'extension', 'manifest.json'), encoding='utf-8') as f:
            *modifiers, key = json.load(f)['commands']['toggle-translation']['suggested_key']['default'].split('+')
        keys = json.loads(self.browser.chrome_evaluate(SHORTCUT_KEYS))
        self.assertEqual(keys, [[key, ','.join(m.lower() for m in modifiers)]])
        self.browser.bidi.call('browsingContext.activate', {'context': context})
        self.browser.chrome_evaluate(PRESS_SHORTCUT)
        h.wait_until(lambda: self.badge(url)[0] == 'EN', 30, 'the shortcut to translate the page', 0.05)
        self.assertBlocksChanged(before, self.snapshot(context), 0.8)
        self.browser.chrome_evaluate(PRESS_SHORTCUT)
        h.wait_until(lambda: self.badge(url) == ['', 'Translate page'], 10, 'the shortcut to restore the page', 0.05)
        self.assertEqual(self.snapshot(context)['html'], before['html'])

        # "Always translate pages in Spanish": offered once, accepted, and
        # the next Spanish page translates itself.
        self.addCleanup(self.configure, alwaysTranslate=[], offered=[])
        self.assertEveryUnitTranslated(self.translate(url, {'to': 'en'}))
        popup = self.open_popup(url)
        h.wait_until(lambda: self.in_page(popup, OFFER) == 'Always translate pages in Spanish', 10, 'the offer', 0.05)
        self.click(popup, 'always-yes')  # a real click: Firefox asks for a permission only in one
        h.wait_until(lambda: self.in_page(self.control, "browser.storage.local.get(['alwaysTranslate', 'offered'])"
                                          '.then((s) => JSON.stringify(s))') ==
                     '{"alwaysTranslate":["es"],"offered":["es"]}', 10, 'Spanish to be always translated', 0.05)
        self.assertEqual(self.in_page(popup, OFFER), '')
        context, url = self.open_tab('/man-es.html')
        h.wait_until(lambda: self.badge(url)[0] == 'EN', 30, 'the next Spanish page to translate itself', 0.05)
        self.assertEqual(self.in_page(self.open_popup(url), OFFER), '')

    def click(self, context, element_id):
        x_, y_ = json.loads(self.in_page(context, '(() => { const r = document.getElementById(%s)'
                                         '.getBoundingClientRect(); return JSON.stringify([r.x + r.width / 2, '
                                         'r.y + r.height / 2]); })()' % json.dumps(element_id)))
        self.browser.bidi.call('browsingContext.activate', {'context': context})
        self.browser.bidi.call('input.performActions', {'context': context, 'actions': [{
            'type': 'pointer', 'id': 'mouse', 'actions': [
                {'type': 'pointerMove', 'x': round(x_), 'y': round(y_)},
                {'type': 'pointerDown', 'button': 0}, {'type': 'pointerUp', 'button': 0}]}]})

    def open_popup(self, url):
        """The toolbar button's popup for url's tab, in a tab of its own."""
        tab = self.background(url, 'tab.id')
        popup, _ = self.open_tab('/start.html')
        popup_url = 'moz-extension://%s/popup.html?tab=%d' % (self.uuid, tab)
        self.browser.evaluate(popup, 'location.href = %s; true' % json.dumps(popup_url))
        h.wait_until(lambda: self.browser.url_of(popup) == popup_url, 10, 'the popup', 0.05)
        h.wait_until(lambda: (self.in_page(popup, "document.getElementById('connection').textContent") or '')
                     .startswith('Connected'), 30, 'the popup to show the connection', 0.05)
        return popup

    def test_second_click_half_way(self):
        relay = pt.HoldingRelay(self.server.port, 0.4)
        self.addCleanup(relay.close)
        self.configure(server='http://127.0.0.1:%d' % relay.port)
        self.addCleanup(self.configure, server='http://127.0.0.1:%d' % self.proxy.port)
        context, url = self.open_tab('/man-es.html')
        before = self.snapshot(context)
        self.background(url, "(globalThis.testRun = background.translateTab(tab.id, {to: 'en'}), true)")
        h.wait_until(lambda: self.badge(url)[0].endswith('%'), 10, 'the run to start', 0.02)
        self.background(url, 'background.toggleTab(tab.id)')
        outcome = self.background(url, 'globalThis.testRun')
        self.assertEqual(outcome.get('cancelled'), True, outcome)
        time.sleep(1)  # answers still on their way must not reach the page
        self.assertEqual(self.badge(url), ['', 'Translate page'])
        self.assertEqual(self.snapshot(context)['html'], before['html'])


if __name__ == '__main__':
    x.main(RUN_BUDGET_SECONDS, 'page translator tests (firefox)')
