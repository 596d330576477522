#!/usr/bin/env python3
"""The page translator (extension/) in headless Chromium: a real Debian
documentation page, served on loopback, translated into Spanish through each
of lumaglot's front ends and restored; a page already in Spanish; a pair
that is not installed; the server not running; text added to the page
later; the toolbar button; the options page. The service worker's console
must stay free of errors throughout.

Usage: extension_test.py --lumaglot PATH [--artefacts DIR] [unittest options]
The screenshots of the translated page go to DIR.
"""

import base64
import json
import os
import shutil
import sys
import time
import unittest

import browser_harness as h
import extension_fixture as x
import page_harness as p

RUN_BUDGET_SECONDS = 150
MISSING_TARGET = 'eo'  # Debian has en -> eo (apertium-eo-en); scripts/setup.sh does not install it
START_COMMAND = 'systemctl --user start lumaglot'
WINDOW = (1000, 760)

WRAP_BADGE = '''(() => {
  globalThis.testBadges = [];
  const set = chrome.action.setBadgeText;
  chrome.action.setBadgeText = function (details) {
    testBadges.push([details.tabId, details.text]);
    return set.call(this, details);
  };
  return true;
})()'''

class ChromiumPageTranslation(x.ExtensionFixture, unittest.TestCase):
    """The extension's service worker is where its settings are written and
    translateTab is called."""

    @classmethod
    def start_browser(cls):
        extension_dir = p.copy_extension(cls.workspace.path('extension'))
        with open(os.path.join(extension_dir, 'manifest.json'), encoding='utf-8') as f:
            cls.ext_id = h.extension_id(json.load(f))
        cls.host_manifests = os.path.join(cls.workspace.user_data_dir, 'NativeMessagingHosts')
        p.run_installer('--binary', cls.launcher, '--chromium-dir', cls.host_manifests, cls.ext_id)
        cls.browser = h.Browser(cls.workspace, extension_dir,
                                arguments=['--window-size=%d,%d' % WINDOW]).start()
        cls.worker = cls.settings_context = cls.browser.attach_worker(cls.ext_id, 'translateTab')
        cls.browser.devtools.call('Runtime.enable', session=cls.worker)
        cls.browser.devtools.call('Log.enable', session=cls.worker)
        cls.browser.evaluate(cls.worker, WRAP_BADGE)

    def tearDown(self):
        self.assertEqual(self.worker_errors(), [], 'errors in the service worker console')

    def worker_errors(self):
        errors = []
        with self.browser.devtools.condition:
            events = [e for e in self.browser.devtools.events if e.get('sessionId') == self.worker]
        for event in events:
            method, params = event['method'], event.get('params', {})
            if method == 'Runtime.exceptionThrown':
                errors.append(params['exceptionDetails'].get('text'))
            elif method == 'Runtime.consoleAPICalled' and params['type'] in ('error', 'assert'):
                errors.append([a.get('value', a.get('description')) for a in params['args']])
            elif method == 'Log.entryAdded' and params['entry']['level'] == 'error':
                errors.append(params['entry']['text'])
        return errors

    # The page, seen from the test.

    def open_tab(self, path):
        url = self.next_tab_url(path)
        target = self.browser.devtools.call('Target.createTarget', {'url': url})['targetId']
        self.addCleanup(self.browser.devtools.call, 'Target.closeTarget', {'targetId': target})
        session = self.browser.devtools.call('Target.attachToTarget',
                                             {'targetId': target, 'flatten': True})['sessionId']
        # The new target shows about:blank, complete, before the page comes.
        loaded = 'location.href === %s && document.readyState === "complete"' % json.dumps(url)

        def ready():
            try:
                return self.browser.evaluate(session, loaded, timeout=5)
            except h.DevToolsError:
                return False  # between two documents
        h.wait_until(ready, 20, url + ' to load', 0.05)
        tab = h.wait_until(lambda: self.in_worker(
            '(await chrome.tabs.query({})).find((t) => t.url === %s)?.id ?? null' % json.dumps(url)),
            10, 'a tab for ' + url, 0.05)
        return session, tab

    def in_worker(self, expression, timeout=60):
        return self.browser.evaluate(self.worker, '(async () => %s)()' % expression, timeout)

    def translate(self, tab, options=None):
        """translateTab's result, or its error as {'error': text}."""
        call = 'translateTab(%d%s)' % (tab, ', ' + json.dumps(options) if options is not None else '')
        return self.in_worker('await %s.then((r) => r, (e) => ({error: e.message}))' % call, timeout=120)

    def show_original(self, tab):
        return self.in_worker('await showOriginal(%d)' % tab)

    def badges(self, tab):
        return [text for tab_id, text in self.browser.evaluate(self.worker, 'testBadges') if tab_id == tab]

    def click_button(self, tab):
        """A click on the extension's toolbar button, as a person makes it."""
        url = self.in_worker('(await chrome.tabs.get(%d)).url' % tab)
        tabs = self.browser.devtools.call('Target.getTargets', {'filter': [{'type': 'tab'}]})['targetInfos']
        (target,) = [t['targetId'] for t in tabs if t['url'] == url]
        self.browser.devtools.call('Extensions.triggerAction', {'id': self.ext_id, 'targetId': target})

    def title(self, tab):
        return self.in_worker('await chrome.action.getTitle({tabId: %d})' % tab)

    def badge_now(self, tab):
        return self.in_worker('await chrome.action.getBadgeText({tabId: %d})' % tab)

    def screenshot(self, session, name):
        data = self.browser.devtools.call('Page.captureScreenshot', {'format': 'png'}, session=session)['data']
        path = os.path.join(x.ARTEFACTS, name)
        with open(path, 'wb') as f:
            f.write(base64.b64decode(data))
        return path

    # The tests.

    def test_real_page_through_each_front_end(self):
        for front_end in ('http', 'native'):
            with self.subTest(front_end=front_end):
                session, tab = self.open_tab('/' + p.DOC_PAGE)
                self.browser.evaluate(session, p.RECORD_CHANGES)
                before = self.read(session)
                self.proxy.clear()
                starts = self.starts()
                started = time.monotonic()
                result = self.translate(tab, {'to': 'es', 'frontEnd': front_end})
                seconds = time.monotonic() - started
                self.assertNotIn('error', result)
                after = self.read(session)

                changed = self.assertTranslated(before, after, result)
                changes = json.loads(self.browser.evaluate(session, p.READ_CHANGES))
                self.assertInDocumentOrder(changes, changed)
                self.assertSpanish(before, after, changed)
                if front_end == 'http':
                    batches = self.assertBatches([e['body'] for e in self.posts()], before)
                    self.assertEqual(self.starts(), starts)
                else:
                    self.assertEqual(self.posts(), [])
                    self.assertEqual(self.starts(), starts + 1, 'one host serves the whole page')
                    batches = None
                # The badge counts up to all, then names the language.
                shown = self.badges(tab)
                self.assertEqual(shown[0], '0%')
                self.assertEqual(shown[-2:], ['100%', 'ES'])
                shares = [int(text[:-1]) for text in shown[:-1]]
                self.assertEqual(shares, sorted(shares))
                self.assertGreater(len(shares), 2, 'progress shown batch by batch')
                self.screenshot(session, 'translated-chromium-%s.png' % front_end)
                print('\nchromium %s: %d texts in %d ms (%.0f texts/s)%s; %.2f s around the call'
                      % (front_end, result['texts'], result['ms'], result['texts'] / (result['ms'] / 1000),
                         ', %d batches' % batches if batches else '', seconds), file=sys.stderr)

                self.assertEqual(self.show_original(tab), len(changed))
                restored = self.read(session)
                self.assertEqual(restored['texts'], before['texts'])
                self.assertOnlyTextsChanged(before, restored)
                self.assertEqual(self.badge_now(tab), '')

    def test_page_in_the_target_language_is_left_alone(self):
        session, tab = self.open_tab('/es.html')
        before = self.read(session)
        self.proxy.clear()
        result = self.translate(tab, {'to': 'es', 'frontEnd': 'http'})
        self.assertEqual(result['texts'], len(before['candidates']))
        self.assertGreater(result['texts'], 10)
        self.assertEqual((result['changed'], result['failed']), (0, 0))
        self.assertEqual(self.read(session), before)
        self.assertEqual(len(self.posts()), 1, 'the page was sent')
        self.assertEqual(self.badge_now(tab), '')

    def test_only_page_text_is_sent(self):
        session, tab = self.open_tab('/rules.html')
        before = self.read(session)
        self.proxy.clear()
        result = self.translate(tab, {'to': 'es', 'frontEnd': 'http'})
        (post,) = self.posts()
        self.assertEqual(json.loads(post['body'])['texts'], p.RULES_SENT)
        self.assertEqual(result['texts'], len(p.RULES_SENT))
        after = self.read(session)
        self.assertOnlyTextsChanged(before, after)
        changed = {before['texts'][i].strip() for i in range(len(before['texts']))
                   if after['texts'][i] != before['texts'][i]}
        self.assertTrue(changed <= set(p.RULES_SENT), changed - set(p.RULES_SENT))
        self.assertEqual(result['changed'], len(changed))
        self.assertIn('A sentence inside an element without a box is shown.', changed)

    def test_missing_pair_shows_lumaglots_message(self):
        if p.pair_installed('en-' + MISSING_TARGET):
            self.skipTest('en -> %s is installed here' % MISSING_TARGET)
        body = json.dumps({'texts': ['The memory of a program.'], 'from': 'en', 'to': MISSING_TARGET})
        status, _, reply = h.raw_http(self.server.port, 'POST', '/translate',
                                      {'Authorization': 'Bearer ' + self.token}, body.encode('utf-8'))
        message = json.loads(reply)['error']
        self.assertEqual(status, 400)
        self.assertTrue(message.startswith('Apple 번역 언어 팩(en → %s)' % MISSING_TARGET), message)
        for front_end in ('http', 'native'):
            with self.subTest(front_end=front_end):
                session, tab = self.open_tab('/' + p.DOC_PAGE)
                before = self.read(session)
                self.assertEqual(self.translate(tab, {'to': MISSING_TARGET, 'frontEnd': front_end}),
                                 {'error': message})
                after = self.read(session)
                self.assertEqual(after['notice'], message)
                self.assertEqual(after['texts'], before['texts'])
                self.assertEqual(self.badge_now(tab), '!')

    def test_server_not_running(self):
        dead = h.free_port()  # nothing listens there
        self.use_server(dead)
        self.addCleanup(self.use_server, self.proxy.port)
        # HTTP is chosen, and native messaging answers instead.
        session, tab = self.open_tab('/' + p.DOC_PAGE)
        before = self.read(session)
        starts = self.starts()
        result = self.translate(tab, {'to': 'es', 'frontEnd': 'http'})
        self.assertNotIn('error', result)
        self.assertTranslated(before, self.read(session), result)
        self.assertEqual(self.starts(), starts + 1)

        # Without a native host either, the page says how to start the server.
        manifest = os.path.join(self.host_manifests, 'io.lumaglot.bridge.json')
        shutil.move(manifest, manifest + '.away')
        self.addCleanup(shutil.move, manifest + '.away', manifest)
        session, tab = self.open_tab('/' + p.DOC_PAGE)
        result = self.translate(tab, {'to': 'es', 'frontEnd': 'http'})
        self.assertEqual(set(result), {'error'})
        self.assertIn('lumaglot does not answer at http://127.0.0.1:%d' % dead, result['error'])
        self.assertIn(START_COMMAND, result['error'])
        self.assertIn('Specified native messaging host not found.', result['error'])
        self.assertEqual(self.read(session)['notice'], result['error'])

    def test_text_added_later_is_translated(self):
        session, tab = self.open_tab('/' + p.DOC_PAGE)
        result = self.translate(tab, {'to': 'es', 'frontEnd': 'http'})
        self.assertNotIn('error', result)
        self.proxy.clear()
        before = self.read(session)
        self.browser.evaluate(session, p.ADD_LATER % json.dumps(p.ADDED))
        expected = [p.spanish_keeping_edges(text) for text in p.ADDED]
        h.wait_until(lambda: json.loads(self.browser.evaluate(session, p.READ_ADDED)) == expected,
                     10, 'the added paragraphs to be translated', 0.1)
        # Added within moments of each other, they travel together.
        (post,) = self.posts()
        self.assertEqual(json.loads(post['body'])['texts'], [text.strip() for text in p.ADDED])
        added = [e for e in self.read(session)['elements'] if e == 'p class=added']
        others = [e for e in self.read(session)['elements'] if e != 'p class=added']
        self.assertEqual((len(added), others), (len(p.ADDED), before['elements']))

        restored = self.show_original(tab)
        self.assertEqual(restored, result['changed'] + len(p.ADDED))
        self.assertEqual(json.loads(self.browser.evaluate(session, p.READ_ADDED)), p.ADDED)

    def test_toolbar_button_translates_and_restores(self):
        self.in_worker("await chrome.storage.local.set({to: 'es', frontEnd: 'http'})")
        self.addCleanup(self.in_worker, "await chrome.storage.local.set({to: '', frontEnd: 'http'})")
        session, tab = self.open_tab('/' + p.DOC_PAGE)
        before = self.read(session)
        self.assertEqual(self.title(tab), 'Translate page')

        self.click_button(tab)
        h.wait_until(lambda: self.badge_now(tab) == 'ES', 30, 'the page to be translated', 0.05)
        self.assertTranslated(before, self.read(session))
        self.assertEqual(self.title(tab), 'Show original')

        self.click_button(tab)
        h.wait_until(lambda: self.read(session)['texts'] == before['texts'], 10, 'the original texts', 0.05)
        self.assertEqual((self.title(tab), self.badge_now(tab)), ('Translate page', ''))

    def test_options_page_settings_are_used(self):
        options = self.browser.open_page('chrome-extension://%s/options.html' % self.ext_id, 'save')
        ui_language = self.browser.evaluate(options, 'chrome.i18n.getUILanguage()')
        self.assertEqual(self.browser.evaluate(options, "document.getElementById('ui-language').textContent"),
                         ui_language)
        # Chosen as a person would: type a language, pick native messaging.
        self.browser.evaluate(options, '''(() => {
          document.getElementById('to').value = 'ca';
          document.querySelector('input[value=native]').click();
          document.getElementById('to').dispatchEvent(new Event('change', {bubbles: true}));
          return true;
        })()''')
        stored = h.wait_until(lambda: self.in_worker(
            "await chrome.storage.local.get(['to', 'frontEnd']).then((s) => s.to === 'ca' && s)"),
            10, 'the options to be stored', 0.05)
        self.assertEqual(stored, {'to': 'ca', 'frontEnd': 'native'})
        self.addCleanup(self.in_worker, "await chrome.storage.local.set({to: '', frontEnd: 'http'})")

        session, tab = self.open_tab('/' + p.DOC_PAGE)
        before = self.read(session)
        starts = self.starts()
        result = self.translate(tab)
        self.assertNotIn('error', result)
        after = self.read(session)
        self.assertEqual(self.starts(), starts + 1)
        longest = max(before['candidates'], key=lambda i: len(before['texts'][i]))
        self.assertEqual(after['texts'][longest].strip(), p.apertium('eng-cat', before['texts'][longest].strip()))
        self.assertEqual(self.badges(tab)[-1], 'CA')


if __name__ == '__main__':
    x.main(RUN_BUDGET_SECONDS, 'extension tests (chromium)')
