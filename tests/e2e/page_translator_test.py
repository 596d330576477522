#!/usr/bin/env python3
"""The page translator (extension/) in headless Chromium against the built
lumaglot: real pages into English and into Spanish (every unit translated,
sentences cut by markup translated whole, elements and links unchanged,
Show original byte for byte), and a table of probe pages for the rest:
attributes and title, a frame and a shadow root, content that comes later,
a page already in the target, a language without a pair, lumaglot's errors
in the reader's words, a second click half way, the popup, the options
page and the selection bubble. The screenshots for the README are left in
the artefacts folder.

Usage: page_translator_test.py --lumaglot PATH [--artefacts DIR] [unittest options]
"""

import base64
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import browser_harness as h
import extension_fixture as x
import page_harness as p
import page_translator_pages as pt
from e2e_command_line import SOURCE_DIR

RUN_BUDGET_SECONDS = 100
WINDOW = (1000, 760)
START_COMMAND = 'systemctl --user start lumaglot'


class ChromiumBase(x.ExtensionFixture, pt.TranslatorChecks, unittest.TestCase):
    """The extension's service worker is where its settings are written and
    translateTab is called; the browser speaks LANGUAGE."""

    WORKSPACE_PREFIX = 'lumaglot-translator-'
    BROWSER = 'chromium'
    PAGES = {**pt.real_pages(), **pt.PROBE_PAGES}
    LANGUAGE = 'en-US'

    @classmethod
    def start_browser(cls):
        # Every site granted up front: accepting "always translate" asks for
        # it, and a headless browser cannot show the prompt.
        extension_dir = p.copy_extension(cls.workspace.path('extension'),
                                         lambda manifest: manifest['host_permissions'].append('<all_urls>'))
        with open(os.path.join(extension_dir, 'manifest.json'), encoding='utf-8') as f:
            cls.ext_id = h.extension_id(json.load(f))
        cls.host_manifests = os.path.join(cls.workspace.user_data_dir, 'NativeMessagingHosts')
        p.run_installer('--binary', cls.launcher, '--chromium-dir', cls.host_manifests, cls.ext_id)
        # Chromium on Linux takes its language from --lang; pages' from --accept-lang.
        cls.browser = h.Browser(cls.workspace, extension_dir, arguments=[
            '--window-size=%d,%d' % WINDOW, '--lang=' + cls.LANGUAGE, '--accept-lang=' + cls.LANGUAGE]).start()
        cls.worker = cls.settings_context = cls.browser.attach_worker(cls.ext_id, 'translateTab')
        cls.browser.devtools.call('Runtime.enable', session=cls.worker)
        # The extension writes its defaults once, at install: not over the test's.
        h.wait_until(lambda: cls.browser.evaluate(cls.worker, "chrome.storage.local.get('frontEnd')"
                                                  ".then((s) => s.frontEnd === 'http')"), 10, 'the defaults', 0.02)

    def setUp(self):
        self.target_of = {}

    def tearDown(self):
        self.assertEqual(self.worker_errors(), [], 'errors in the service worker console')

    def worker_errors(self):
        with self.browser.devtools.condition:
            events = [e for e in self.browser.devtools.events if e.get('sessionId') == self.worker]
        return [e['params']['exceptionDetails'].get('text') for e in events if e['method'] == 'Runtime.exceptionThrown'] + [
            [a.get('value', a.get('description')) for a in e['params']['args']] for e in events
            if e['method'] == 'Runtime.consoleAPICalled' and e['params']['type'] in ('error', 'assert')]

    def open_tab(self, path):
        url = self.next_tab_url(path)
        target = self.browser.devtools.call('Target.createTarget', {'url': url})['targetId']
        self.addCleanup(self.browser.devtools.call, 'Target.closeTarget', {'targetId': target})
        session = self.browser.devtools.call('Target.attachToTarget', {'targetId': target, 'flatten': True})['sessionId']
        self.target_of[session] = target
        loaded = 'location.href === %s && document.readyState === "complete"' % json.dumps(url)

        def ready():
            try:
                return self.browser.evaluate(session, loaded, timeout=5)
            except h.DevToolsError:
                return False  # between two documents
        h.wait_until(ready, 20, url + ' to load', 0.02)
        tab = h.wait_until(lambda: self.in_worker(
            '(await chrome.tabs.query({})).find((t) => t.url === %s)?.id ?? null' % json.dumps(url)),
            10, 'a tab for ' + url, 0.02)
        return session, tab

    def in_worker(self, expression, timeout=60):
        return self.browser.evaluate(self.worker, '(async () => %s)()' % expression, timeout)

    def in_page(self, session, expression):
        return self.browser.evaluate(session, expression)

    def snapshot(self, session):
        return json.loads(self.in_page(session, pt.READ))

    def translate(self, tab, options=None):
        """translateTab's result, or its error as {'error': text, 'detail': text}."""
        return self.in_worker('await translateTab(%d, %s).then((r) => r, (e) => ({error: e.message, '
                              'detail: e.detail}))' % (tab, json.dumps(options or {})), timeout=120)

    def show_original(self, tab):
        return self.in_worker('await showOriginal(%d)' % tab)

    def badge(self, tab):
        return self.in_worker('[await chrome.action.getBadgeText({tabId: %d}), '
                              'await chrome.action.getTitle({tabId: %d})]' % (tab, tab))

    def screenshot(self, session, name):
        data = self.browser.devtools.call('Page.captureScreenshot', {'format': 'png'}, session=session)['data']
        with open(os.path.join(x.ARTEFACTS, name), 'wb') as f:
            f.write(base64.b64decode(data))

    def open_popup(self, tab):
        popup = self.browser.open_page('chrome-extension://%s/popup.html?tab=%d' % (self.ext_id, tab), 'refresh')
        h.wait_until(lambda: self.browser.evaluate(popup, "document.getElementById('connection').textContent")
                     .startswith('Connected'), 30, 'the popup to show the connection', 0.05)
        return popup

    def offer(self, popup):
        return self.browser.evaluate(popup, "document.getElementById('always').hidden ? '' : "
                                     "document.getElementById('always-text').textContent")


class ChromiumPageTranslator(ChromiumBase):

    def test_real_pages(self):
        self.check_real_pages()

    def test_native_messaging(self):
        # Native messaging chosen: one host serves the whole page, nothing goes over HTTP.
        session, tab = self.open_tab('/man-es.html')
        before = self.snapshot(session)
        self.proxy.clear()
        starts = self.starts()
        result = self.translate(tab, {'to': 'en', 'frontEnd': 'native'})
        self.assertEveryUnitTranslated(result)
        self.assertStructureKept(before, self.snapshot(session))
        self.assertEqual((self.posts(), self.starts()), ([], starts + 1))
        # HTTP chosen and the server down: native messaging answers instead.
        dead = h.free_port()  # nothing listens there
        self.use_server(dead)
        self.addCleanup(self.use_server, self.proxy.port)
        session, tab = self.open_tab('/attributes.html')
        self.assertEveryUnitTranslated(self.translate(tab, {'to': 'es'}))
        # Neither: the reader is told how to start lumaglot.
        manifest = os.path.join(self.host_manifests, 'io.lumaglot.bridge.json')
        shutil.move(manifest, manifest + '.away')
        self.addCleanup(shutil.move, manifest + '.away', manifest)
        session, tab = self.open_tab('/attributes.html')
        result = self.translate(tab, {'to': 'es'})
        self.assertEqual(result['error'], 'lumaglot does not answer at http://127.0.0.1:%d. Start it with: %s '
                         '(or run lumaglot in a terminal), then try again.' % (dead, START_COMMAND))
        self.assertIn('Specified native messaging host not found.', result['detail'])
        self.assertEqual(self.snapshot(session)['notice'], result['error'])
        self.assertEqual(self.badge(tab)[0], '!')

    def test_native_host_that_never_answers(self):
        # The browser never times a host out: the extension does, like HTTP.
        silent = self.workspace.path('silent-host')
        with open(silent, 'w', encoding='utf-8') as f:
            f.write('#!/bin/sh\nexec sleep 30\n')
        os.chmod(silent, 0o755)
        manifest = os.path.join(self.host_manifests, 'io.lumaglot.bridge.json')
        with open(manifest, encoding='utf-8') as f:
            original = f.read()
        with open(manifest, 'w', encoding='utf-8') as f:
            json.dump(dict(json.loads(original), path=silent), f)

        def put_back():
            with open(manifest, 'w', encoding='utf-8') as f:
                f.write(original)
        self.addCleanup(put_back)
        self.configure(timeoutSeconds=1)
        self.addCleanup(self.configure, timeoutSeconds=60)
        session, tab = self.open_tab('/attributes.html')
        started = time.monotonic()
        result = self.translate(tab, {'to': 'es', 'frontEnd': 'native'})
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(result['error'], 'lumaglot did not answer within 1 seconds. It may be stuck: restart it '
                         'with systemctl --user restart lumaglot, then try again.')
        self.assertEqual(self.badge(tab)[0], '!')

    def test_inline_markup(self):
        session, tab = self.open_tab('/inline.html')
        before = self.snapshot(session)
        untouched = 'JSON.stringify(%s.map((s) => [...document.querySelectorAll(s)].map((e) => e.outerHTML)))' % (
            json.dumps(pt.INLINE_UNTOUCHED))
        code_before = self.in_page(session, untouched)
        self.in_page(session, pt.MARK_ATOM)
        self.proxy.clear()
        result = self.translate(tab, {'to': 'es'})
        self.assertEveryUnitTranslated(result)
        after = self.snapshot(session)
        self.assertEqual(json.loads(self.in_page(session, pt.READ_MOVED_ATOM)), [pt.MOVED_ATOM_WRITTEN, True],
                         'the <code> the translation put inside the <b>')
        self.assertStructureKept(before, after)
        self.assertEqual(self.in_page(session, untouched), code_before, 'code, fields or scripts changed')
        for sentence in pt.INLINE_SENTENCES:
            i = self.in_page(session, "[...document.querySelectorAll('p, li, h1, h2, h3, h4, dt, dd, td, th')]"
                             ".indexOf(document.getElementById(%s))" % json.dumps(sentence))
            self.assertSameWordsAsWhole(self.whole('en', 'es'), before, after, [i])
        sent = json.dumps(self.posts(), ensure_ascii=False)
        for secret in ('s3cr3t', 'href', 'class', 'red-link', 'valgrind --tool'):
            self.assertNotIn(secret, sent, 'the page\'s own markup left the tab')
        self.assertNotIn('(5), 42', sent, 'a text without letters was sent')
        self.assertIn('A line of the letter.', sent, 'a line break does not cut the block')
        self.assertEqual(self.show_original(tab), result['changed'])
        self.assertEqual(self.snapshot(session)['html'], before['html'])

    def test_everything_a_reader_sees(self):
        cases = [('/attributes.html', pt.ATTRIBUTES), ('/frames.html', pt.FRAMES), ('/later.html', pt.LATER)]
        for path, readings in cases:
            session, tab = self.open_tab(path)
            before = self.snapshot(session)
            result = self.translate(tab, {'to': 'es'})
            self.assertEveryUnitTranslated(result)
            spanish = self.whole('en', 'es')([english for _, _, english in readings])
            for (what, expression, english), expected in zip(readings, spanish):
                with self.subTest(what=what):
                    self.assertEqual(self.in_page(session, expression), expected)
            self.show_original(tab)
            for what, expression, english in readings:
                self.assertEqual(self.in_page(session, expression), english)
            self.assertEqual(self.snapshot(session)['html'], before['html'])

    def test_content_that_comes_later(self):
        session, tab = self.open_tab('/later.html')
        before = self.snapshot(session)
        self.assertNotIn('error', self.translate(tab, {'to': 'es'}))
        self.in_page(session, pt.CHANGE_CLOCK)  # the page rewrites a translated text node
        self.in_page(session, pt.ADD_STORY)
        self.in_page(session, pt.SCROLL)
        spanish = self.whole('en', 'es')
        expected = dict(zip([pt.READ_CLOCK_BLOCK, pt.READ_ADDED, pt.READ_MORE], spanish([
            'The clock says the day is long.', 'The second story is about a bird.', 'The new story is about a horse.'])))
        for expression, spanish in expected.items():
            with self.subTest(expression=expression):
                h.wait_until(lambda: pt.words(self.in_page(session, expression)) == pt.words(spanish), 10,
                             '%s to read %r' % (expression, spanish), 0.05)
        self.show_original(tab)
        after = self.snapshot(session)
        self.assertEqual(self.in_page(session, pt.READ_CLOCK), 'the day is long')
        self.assertEqual(self.in_page(session, pt.READ_ADDED), 'The second story is about a bird.')
        self.assertEqual(after['elements'], sorted(before['elements'] + [
            'p id=added', 'p id=more']))

    def test_page_language(self):
        # Already in the target: said so, and nothing written (nor sent, but the
        # one detection, when the page says what it is).
        for i, (name, html_page, to, language, truthful) in enumerate(pt.ALREADY):
            with self.subTest(page=name):
                session, tab = self.open_tab('/already-%d.html' % i)
                before = self.snapshot(session)
                self.proxy.clear()
                result = self.translate(tab, {'to': to})
                message = 'This page is already in %s.' % language
                self.assertEqual((result.get('alreadyInTarget'), result.get('message')), (True, message))
                after = self.snapshot(session)
                self.assertEqual(after['notice'], message)
                self.assertEqual(self.badge(tab), ['', message])
                if truthful:
                    self.assertLessEqual(len(self.posts()), 1)
                self.assertEqual(after['blocks'], before['blocks'])
        # A language without a pair: which, and what to install; no Korean.
        session, tab = self.open_tab('/eo.html')
        result = self.translate(tab, {'to': 'en'})
        self.assertIn('Esperanto', result['error'])
        self.assertIn('apertium-eo-en', result['error'])
        self.assertNoKorean(result['error'], self.snapshot(session)['notice'], self.badge(tab)[1])
        self.assertEqual(self.badge(tab)[0], '!')
        self.assertIn('설치되지', result['detail'])
        # A paragraph marked as another language goes from "auto" on its own.
        session, tab = self.open_tab('/marked.html')
        self.proxy.clear()
        self.assertNotIn('error', self.translate(tab, {'to': 'es'}))
        marked = [r for r in self.posts() if any('Hoy hace' in text for text in r['texts'])]
        self.assertEqual([(r['from'], len(r['texts'])) for r in marked], [('auto', 1)])
        self.assertEqual(self.in_page(session, "document.getElementById('marked').textContent"),
                         'Hoy hace muy buen tiempo y vamos a la playa.')

    def test_lumaglots_errors_in_the_readers_words(self):
        scripted = pt.ScriptedServer()
        self.addCleanup(scripted.close)
        server = 'http://127.0.0.1:%d' % scripted.port
        self.configure(server=server, timeoutSeconds=1)
        self.addCleanup(self.configure, server='http://127.0.0.1:%d' % self.proxy.port, token=self.token,
                        timeoutSeconds=60)
        for case, status, text, sentence in pt.SERVER_ERRORS:
            with self.subTest(case=case):
                scripted.answer = (status, text)
                session, tab = self.open_tab('/attributes.html')
                result = self.translate(tab, {'to': {'pair not installed': 'eo', 'unknown pair': 'ko'}.get(case, 'es')})
                self.assertEqual(result['error'], sentence.format(server=server))
                if text:
                    self.assertEqual(result['detail'], text)
                reading = self.snapshot(session)
                self.assertEqual(reading['notice'], result['error'])
                self.assertEqual(self.badge(tab), ['!', result['error']])

    def test_second_click_half_way(self):
        relay = pt.HoldingRelay(self.server.port, 0.4)
        self.addCleanup(relay.close)
        self.configure(server='http://127.0.0.1:%d' % relay.port)
        self.addCleanup(self.configure, server='http://127.0.0.1:%d' % self.proxy.port)
        session, tab = self.open_tab('/man-es.html')
        before = self.snapshot(session)
        self.in_worker("(globalThis.testRun = translateTab(%d, {to: 'en'}), true)" % tab)
        h.wait_until(lambda: self.badge(tab)[0].endswith('%'), 10, 'the run to start', 0.02)
        self.in_worker('await toggleTab(%d)' % tab)
        self.assertEqual(self.in_worker('await testRun').get('cancelled'), True)
        time.sleep(1)  # answers still on their way must not reach the page
        self.assertEqual(self.badge(tab), ['', 'Translate page'])
        self.assertEqual(self.snapshot(session)['html'], before['html'])

    def test_back_forward_cache(self):
        # Left half way and come back to from the back/forward cache: the
        # run goes on and the badge says what the page is.
        relay = pt.HoldingRelay(self.server.port, 0.3)
        self.addCleanup(relay.close)
        self.configure(server='http://127.0.0.1:%d' % relay.port)
        self.addCleanup(self.configure, server='http://127.0.0.1:%d' % self.proxy.port)
        session, tab = self.open_tab('/man-es.html')
        before = self.snapshot(session)
        self.in_page(session, "addEventListener('pageshow', (e) => { window.testRestored = e.persisted; }); true")
        # The page's answer is lost with the page: the call fails, the page carries on.
        self.in_worker("(globalThis.testRun = translateTab(%d, {to: 'en'}).catch((e) => e.message), true)" % tab)
        h.wait_until(lambda: self.badge(tab)[0].endswith('%'), 10, 'the run to start', 0.02)
        self.browser.devtools.call('Page.navigate', {'url': self.pages.url('/attributes.html')}, session=session)
        h.wait_until(lambda: self.in_page(session, 'location.pathname') == '/attributes.html', 10, 'the other page', 0.05)
        history = self.browser.devtools.call('Page.getNavigationHistory', session=session)
        self.browser.devtools.call('Page.navigateToHistoryEntry',
                                   {'entryId': history['entries'][history['currentIndex'] - 1]['id']}, session=session)
        h.wait_until(lambda: self.in_page(session, 'window.testRestored === true'), 10,
                     'the page to come back from the cache', 0.05)
        h.wait_until(lambda: self.badge(tab)[0] == 'EN', 30, 'the run to end', 0.1)
        self.assertEqual(self.badge(tab)[1], 'Translated from Spanish into English')
        self.assertIsInstance(self.in_worker('await testRun'), str)
        after = self.snapshot(session)
        self.assertBlocksChanged(before, after, 0.8)
        self.assertStructureKept(before, after)

    def test_popup_options_and_selection(self):
        session, tab = self.open_tab('/man-es.html')
        popup = self.open_popup(tab)
        self.browser.devtools.call('Emulation.setDeviceMetricsOverride',
                                   {'width': 360, 'height': 300, 'deviceScaleFactor': 1, 'mobile': False}, session=popup)
        shown = json.loads(self.browser.evaluate(popup, '''JSON.stringify({
          connection: document.getElementById('connection').textContent,
          from: document.getElementById('from').value, to: document.getElementById('to').value,
          targets: [...document.getElementById('to').options].map((o) => o.value)})'''))
        self.assertEqual(shown['connection'], 'Connected to lumaglot at http://127.0.0.1:%d' % self.proxy.port)
        self.assertEqual((shown['from'], shown['to']), ('es', 'en'))
        self.assertTrue({'en', 'es', 'ca'} <= set(shown['targets']), shown['targets'])
        self.browser.evaluate(popup, "document.getElementById('action').click(); true")
        h.wait_until(lambda: self.badge(tab)[0] == 'EN', 30, 'the page to be translated', 0.05)
        h.wait_until(lambda: self.browser.evaluate(popup, "document.getElementById('action').textContent")
                     == 'Show original', 10, 'the popup to offer the original', 0.05)
        h.wait_until(lambda: self.offer(popup) == 'Always translate pages in Spanish', 10,
                     'the offer to always translate Spanish', 0.05)
        self.screenshot(popup, 'popup-chromium.png')

        # The selection bubble, in the translated page's source language.
        self.in_page(session, "getSelection().selectAllChildren(document.querySelector('h1')); true")
        self.show_original(tab)
        shown = self.in_worker("await translateSelection('la casa es roja', await chrome.tabs.get(%d))" % tab)
        self.assertEqual(shown, {'text': self.whole('es', 'en')(['la casa es roja'])[0], 'isError': False})
        self.assertEqual(self.in_page(session, "document.querySelector('lumaglot-bubble').shadowRoot"
                                      ".querySelector('.text').textContent"), shown['text'])

        # Options: the whole line of lumaglot.env works as the token.
        options = self.browser.open_page('chrome-extension://%s/options.html' % self.ext_id, 'testConnection')
        self.browser.evaluate(options, '''(() => {
          const token = document.getElementById('token');
          token.value = 'QUORVANE_BRIDGE_TOKEN=%s';
          token.dispatchEvent(new Event('change', {bubbles: true}));
          return true;
        })()''' % self.token)
        h.wait_until(lambda: self.in_worker("(await chrome.storage.local.get('token')).token") == self.token,
                     10, 'the bare token to be stored', 0.05)
        probe = self.browser.evaluate(options, 'testConnection()', timeout=60)
        self.assertTrue(probe['ok'], probe)
        text = self.browser.evaluate(options, "document.getElementById('test-result').textContent")
        self.assertIn('Connected to lumaglot at http://127.0.0.1:%d' % self.proxy.port, text)
        self.assertIn('Installed: English, Spanish, Catalan', text)

    def test_shortcut_and_always_translate(self):
        # The manifest's shortcut, bound as on chrome://extensions/shortcuts
        # (this Chromium binds no suggested key to an extension loaded from
        # the command line) and pressed on the page: it translates the page,
        # and pressed again shows the original.
        with open(os.path.join(SOURCE_DIR, 'extension', 'manifest.json'), encoding='utf-8') as f:
            shortcut = json.load(f)['commands']['toggle-translation']['suggested_key']['default']
        shortcuts = self.browser.open_page('chrome://extensions/shortcuts', 'chrome.developerPrivate.updateExtensionCommand')
        self.browser.evaluate(shortcuts, 'chrome.developerPrivate.updateExtensionCommand({extensionId: %s, '
                              "commandName: 'toggle-translation', keybinding: %s}).then(() => true)" % (
                                  json.dumps(self.ext_id), json.dumps(shortcut)))
        session, tab = self.open_tab('/man-es.html')
        before = self.snapshot(session)
        self.press(session, shortcut)
        h.wait_until(lambda: self.badge(tab)[0] == 'EN', 30, 'the shortcut to translate the page', 0.05)
        self.assertBlocksChanged(before, self.snapshot(session), 0.8)
        self.press(session, shortcut)
        h.wait_until(lambda: self.badge(tab) == ['', 'Translate page'], 10, 'the shortcut to restore the page', 0.05)
        self.assertEqual(self.snapshot(session)['html'], before['html'])

        # "Always translate pages in Spanish", offered once Spanish is
        # translated and accepted: never offered again, and the next Spanish
        # page translates itself.
        self.addCleanup(self.configure, alwaysTranslate=[], offered=[])
        self.assertEveryUnitTranslated(self.translate(tab, {'to': 'en'}))
        popup = self.open_popup(tab)
        h.wait_until(lambda: self.offer(popup) == 'Always translate pages in Spanish', 10, 'the offer', 0.05)
        self.browser.devtools.call('Runtime.evaluate', {
            'expression': "document.getElementById('always-yes').click()", 'userGesture': True}, session=popup)
        h.wait_until(lambda: self.in_worker("JSON.stringify(await chrome.storage.local.get(['alwaysTranslate', "
                                            "'offered']))") == '{"alwaysTranslate":["es"],"offered":["es"]}',
                     10, 'Spanish to be always translated', 0.05)
        self.assertEqual(self.offer(popup), '')
        session, tab = self.open_tab('/man-es.html')
        h.wait_until(lambda: self.badge(tab)[0] == 'EN', 30, 'the next Spanish page to translate itself', 0.05)
        self.assertEqual(self.offer(self.open_popup(tab)), '')

    def press(self, session, shortcut):
        """Presses shortcut (such as Alt+Shift+T) on the page, as a reader would."""
        *modifiers, key = shortcut.split('+')
        bits = sum({'Alt': 1, 'Ctrl': 2, 'Command': 4, 'Shift': 8}[m] for m in modifiers)
        self.browser.devtools.call('Target.activateTarget', {'targetId': self.target_of[session]})
        for kind in ('rawKeyDown', 'keyUp'):
            self.browser.devtools.call('Input.dispatchKeyEvent', {
                'type': kind, 'modifiers': bits, 'key': key, 'code': 'Key' + key,
                'windowsVirtualKeyCode': ord(key), 'nativeVirtualKeyCode': ord(key)}, session=session)


class ChromiumInSpanish(ChromiumBase):
    """A reader whose browser speaks Spanish: the target is Spanish by
    default and the extension speaks Spanish."""
    LANGUAGE = 'es'

    def test_defaults_and_messages_in_spanish(self):
        session, tab = self.open_tab('/' + p.DOC_PAGE)
        result = self.translate(tab)
        self.assertEveryUnitTranslated(result)
        self.assertEqual((result['from'], result['to']), ('en', 'es'))
        self.assertEqual(self.badge(tab), ['ES', 'Traducida del inglés al español'])
        session, tab = self.open_tab('/already-1.html')
        self.assertEqual(self.translate(tab)['message'], 'Esta página ya está en español.')


class PairTable(unittest.TestCase):
    """The table that names the package of a missing pair is the pair
    catalogue's: regenerated, it is what the extension ships."""

    def test_matches_the_catalogue(self):
        with tempfile.TemporaryDirectory() as scratch:
            made = os.path.join(scratch, 'pairs.json')
            subprocess.run([os.path.join(SOURCE_DIR, 'scripts', 'package-extension.sh'), '--pairs', made],
                           check=True, timeout=30)
            with open(made, encoding='utf-8') as f:
                table = json.load(f)
        with open(os.path.join(SOURCE_DIR, 'extension', 'pairs.json'), encoding='utf-8') as f:
            self.assertEqual(json.load(f), table, 'run scripts/package-extension.sh --pairs extension/pairs.json')
        self.assertEqual((table['en-eo'], table['es-pt'], table['en-es']),
                         ('apertium-eo-en', 'apertium-es-pt', 'apertium-eng-spa'))


if __name__ == '__main__':
    x.main(RUN_BUDGET_SECONDS, 'page translator tests (chromium)')
