"""The class fixture of the page-translation tests, whichever browser runs
them: one lumaglot server behind a recording relay (which gives the
scripted answers of page_translator_pages instead of lumaglot's), one page
server, the native host's counting launcher, and one browser with the
extension, made once for all of a class's tests and ended after them; the
check of the real pages that both browsers make; and the command line that
names the lumaglot under test. A browser's class says how its browser starts
and where the extension's settings are written from."""

import json
import os
import secrets
import sys

import browser_harness as h
import page_harness as p
import page_translator_pages as pt
from e2e_command_line import parse_command_line

LUMAGLOT = None   # set by main() from the command line
ARTEFACTS = None


class ExtensionFixture(p.PageChecks):
    """Mixed in before pt.TranslatorChecks and unittest.TestCase. A subclass
    sets WORKSPACE_PREFIX and BROWSER, may add PAGES, and defines
    start_browser(), which sets cls.browser and cls.settings_context (where
    STORAGE_API's storage is reachable). For check_real_pages it defines, on
    a page (whatever its browser names a page and its tab by): open_tab(path)
    -> (page, tab), snapshot(page), in_page(page, expression),
    screenshot(page, name), translate(tab, options), badge(tab) and
    show_original(tab)."""

    WORKSPACE_PREFIX = 'lumaglot-extension-'
    BROWSER = None    # 'chromium' or 'firefox': in the screenshots' names and the figures printed
    PAGES = {}
    STORAGE_API = 'chrome'
    tabs_opened = 0

    @classmethod
    def setUpClass(cls):
        cls.token = secrets.token_hex(16)
        cls.workspace = h.Workspace(cls.WORKSPACE_PREFIX)
        cls.server = cls.browser = cls.proxy = cls.pages = None
        try:
            cls.server = h.LumaglotServer(LUMAGLOT, cls.token).start()
            cls.proxy = h.RecordingProxy(cls.server.port, record_bodies=True, answers=pt.SCRIPTED_ANSWERS)
            cls.pages = p.PageServer({'/es.html': p.SPANISH_PAGE, '/rules.html': p.RULES_PAGE, **cls.PAGES})
            host_dir = cls.workspace.path('host')
            os.makedirs(host_dir)
            cls.launcher, cls.start_log = h.counting_launcher(host_dir, LUMAGLOT)
            cls.start_browser()
            cls.use_server(cls.proxy.port)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.browser:
            cls.browser.close()
        for closable in (cls.proxy, cls.pages):
            if closable:
                closable.close()
        if cls.server:
            cls.server.stop()
        for pid in h.host_starts(getattr(cls, 'start_log', '')):
            if h.process_state(pid) == 'running':
                os.kill(pid, 9)
        cls.workspace.remove()

    @classmethod
    def start_browser(cls):
        raise NotImplementedError

    @classmethod
    def configure(cls, **settings):
        cls.browser.evaluate(cls.settings_context, '%s.storage.local.set(%s).then(() => true)' % (
            cls.STORAGE_API, json.dumps(settings)))

    @classmethod
    def use_server(cls, port):
        cls.configure(server='http://127.0.0.1:%d' % port, token=cls.token)

    @classmethod
    def whole(cls, source, to):
        """Texts translated whole by lumaglot itself, as plain text in one
        request: the reference for the same texts cut by markup."""
        def translate(texts):
            body = json.dumps({'texts': texts, 'from': source, 'to': to}).encode('utf-8')
            status, _, reply = h.raw_http(cls.server.port, 'POST', '/translate',
                                          {'Authorization': 'Bearer ' + cls.token}, body, timeout=60)
            if status != 200:
                raise h.HarnessError('lumaglot answered %d: %r' % (status, reply))
            return json.loads(reply)['translations']
        return translate

    def next_tab_url(self, path):
        """The page's URL with a query of its own, to find its tab by."""
        type(self).tabs_opened += 1
        return self.pages.url('%s?tab=%d' % (path, self.tabs_opened))

    def read(self, context):
        return json.loads(self.browser.evaluate(context, p.READ_PAGE))

    def starts(self):
        return len(h.host_starts(self.start_log))

    def posts(self):
        """The bodies of the requests that reached lumaglot, in order."""
        return [json.loads(e['body']) for e in self.proxy.requests() if e['request'].startswith('POST ')]

    def check_real_pages(self):
        """Each real page into its target: every unit translated, elements
        and links unchanged, the page's language found once (at most one
        request asks for detection), blocks cut by markup reading as their
        text translated whole, the badge, and Show original byte for byte.
        A screenshot of each is left in ARTEFACTS for the README."""
        for name, path, source, to in pt.REAL:
            with self.subTest(page=name):
                page, tab = self.open_tab(path)
                before = self.snapshot(page)
                inline = json.loads(self.in_page(page, pt.INLINE_BLOCKS))
                self.proxy.clear()
                result = self.translate(tab, {'to': to})
                self.assertEveryUnitTranslated(result)
                self.assertEqual(result['from'], source)
                after = self.snapshot(page)
                self.assertStructureKept(before, after)
                self.assertBlocksChanged(before, after, 0.8)
                self.assertEqual(self.badge(tab)[0], to.upper())
                requests = self.posts()
                self.assertNotIn('"html"', json.dumps([r['texts'] for r in requests]))
                self.assertLessEqual({r['from'] for r in requests}, {'auto', source})
                self.assertLessEqual(len([r for r in requests if r['from'] == 'auto']), 1)
                matching, checked = self.assertSameWordsAsWhole(self.whole(source, to), before, after, inline,
                                                                share=0.85)
                self.screenshot(page, 'translated-%s-%s.png' % (self.BROWSER, to))
                print('\n%s %s -> %s: %d units in %d ms, first viewport %d ms, %d requests, '
                      '%d of %d blocks with markup word for word as whole' % (
                          self.BROWSER, name, to, result['units'], result['ms'], result['firstViewportMs'],
                          len(requests), matching, checked), file=sys.stderr)
                self.assertEqual(self.show_original(tab), result['changed'])
                self.assertEqual(self.snapshot(page)['html'], before['html'])
                self.assertEqual(self.badge(tab), ['', 'Translate page'])


def main(budget_seconds, name):
    """Runs the __main__ module's tests for the lumaglot the command line
    names, within budget_seconds."""
    global LUMAGLOT, ARTEFACTS
    LUMAGLOT, ARTEFACTS, unittest_argv = parse_command_line(artefacts=True)
    h.run_bounded(unittest_argv, budget_seconds, name)
