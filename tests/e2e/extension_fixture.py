"""The class fixture of the page-translation tests, whichever browser runs
them: one lumaglot server behind a recording relay, one page server, the
native host's counting launcher, and one browser with the extension, made
once for all of a class's tests and ended after them; and the command line
that names the lumaglot under test. A browser's class says how its browser
starts and where the extension's settings are written from."""

import json
import os
import secrets

import browser_harness as h
import page_harness as p
from e2e_command_line import parse_command_line

LUMAGLOT = None   # set by main() from the command line
ARTEFACTS = None


class ExtensionFixture(p.PageChecks):
    """Mixed in before unittest.TestCase. A subclass sets WORKSPACE_PREFIX,
    may add PAGES, and defines start_browser(), which sets cls.browser and
    cls.settings_context (where STORAGE_API's storage is reachable)."""

    WORKSPACE_PREFIX = 'lumaglot-extension-'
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
            cls.proxy = h.RecordingProxy(cls.server.port, record_bodies=True)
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
    def use_server(cls, port):
        cls.browser.evaluate(cls.settings_context, '%s.storage.local.set(%s).then(() => true)' % (
            cls.STORAGE_API, json.dumps({'server': 'http://127.0.0.1:%d' % port, 'token': cls.token})))

    def next_tab_url(self, path):
        """The page's URL with a query of its own, to find its tab by."""
        type(self).tabs_opened += 1
        return self.pages.url('%s?tab=%d' % (path, self.tabs_opened))

    def read(self, context):
        return json.loads(self.browser.evaluate(context, p.READ_PAGE))

    def starts(self):
        return len(h.host_starts(self.start_log))

    def posts(self):
        return [e for e in self.proxy.requests() if e['request'].startswith('POST ')]


def main(budget_seconds, name):
    """Runs the __main__ module's tests for the lumaglot the command line
    names, within budget_seconds."""
    global LUMAGLOT, ARTEFACTS
    LUMAGLOT, ARTEFACTS, unittest_argv = parse_command_line(artefacts=True)
    h.run_bounded(unittest_argv, budget_seconds, name)
