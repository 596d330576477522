#!/usr/bin/env python3
"""The page translator (extension/) in headless Chromium (or Firefox ESR,
--browser firefox) on real pages that Debian ships: man pages in four languages through groff's HTML output (into
English) and the HTML documentation of installed packages (into Spanish).

Each page is translated twice, the second run measured (the first loads
the pair's pipelines, as the direct run finds them loaded too). Per page it
prints: the units the extension sent, the time until the
viewport's units were all written and until the last unit was, units
failed, the longest task the page ran meanwhile (PerformanceObserver of
long tasks: with the page idle, these are the content script's) and the
longest animation frame (the task with the style, layout and paint after
it: what the reader waits for; shown, not a target), the
server's peak PSS and process count (lumaglot and its Apertium programs,
sampled every 20 ms; lumaglot keeps what the page's first run loaded), and
the direct time: the same units, as the
extension sent them, straight to the API in one run (one request per source
language and format). The ratio column is the extension's whole time over
the direct time. Targets: first viewport <= 300 ms, no task over 50 ms,
whole page <= 2 x direct + 100 ms, 0 failures, peak PSS <= 500 MB.

Usage: bench/pages/extension.py --lumaglot PATH [--browser chromium|firefox] [--large] [--pages NAME,...] [--phases]
--large adds Node's all.html (8 MB, about 267,000 text nodes). Firefox has
no long-task or long-frame entries: its columns say n/a. --phases also
prints, on stderr as each page is done, when the extension's phases ended
(the table is then the only other line per page).
"""

import argparse
import json
import os
import secrets
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'e2e'))

import browser_harness as h  # noqa: E402
import firefox_harness as f  # noqa: E402
import page_harness as p  # noqa: E402

WINDOW = (1280, 800)
DOCS = '/usr/share/doc'
NODE = DOCS + '/nodejs/api'
# (name, how to make it, target)
PAGES = [
    ('es man(1)', ('man', '/usr/share/man/es/man1/man.1.gz'), 'en'),
    ('es apt-cache(8)', ('man', '/usr/share/man/es/man8/apt-cache.8.gz'), 'en'),
    ('fr man(1)', ('man', '/usr/share/man/fr/man1/man.1.gz'), 'en'),
    ('pt apt-get(8)', ('man', '/usr/share/man/pt/man8/apt-get.8.gz'), 'en'),
    ('it man(1)', ('man', '/usr/share/man/it/man1/man.1.gz'), 'en'),
    ('valgrind dh-manual', ('file', '/usr/share/doc/valgrind/html/dh-manual.html'), 'es'),
    ('python policy', ('file', '/usr/share/doc/python3/python-policy.html'), 'es'),
    ('node path', ('file', NODE + '/path.html'), 'es'),
    ('node fs', ('file', NODE + '/fs.html'), 'es'),
]
LARGE = [('node all', ('file', NODE + '/all.html'), 'es')]

# Long tasks are the page's tasks (the content script's, the page being
# idle), not the browser's rendering after them; long animation frames hold
# both: a frame's task and the style, layout and paint that follow it.
LONG_TASKS = r'''(() => {
  window.benchLong = {};
  window.benchObservers = {};
  for (const type of ['longtask', 'long-animation-frame']) {
    if (!PerformanceObserver.supportedEntryTypes.includes(type)) continue;
    const seen = window.benchLong[type] = [];
    window.benchObservers[type] = new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) seen.push(entry.duration);
    });
    window.benchObservers[type].observe({type, buffered: false});
  }
  return true;
})()'''
# The observer's callback comes in a later task: the entries still queued
# are taken here, after the page had a moment to finish the frame it was on.
# Each kind's longest, or null where the browser has no such entries.
READ_LONG_TASKS = r'''new Promise((resolve) => setTimeout(resolve, 300)).then(() => {
  const longest = {};
  for (const type of ['longtask', 'long-animation-frame']) {
    const seen = window.benchLong[type];
    if (!seen) { longest[type] = null; continue; }
    for (const entry of window.benchObservers[type].takeRecords()) seen.push(entry.duration);
    longest[type] = Math.max(0, ...seen);
  }
  return longest;
})'''


def page_html(kind, source):
    if kind == 'man':
        with tempfile.TemporaryDirectory() as scratch:
            out = subprocess.run('zcat %s | groff -Thtml -man -Kutf8' % source, shell=True, cwd=scratch,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60, check=True)
        return out.stdout.decode('utf-8')
    with open(source, encoding='utf-8', errors='replace') as f:
        return f.read()


def descendants(pid):
    found, queue = [], [pid]
    while queue:
        current = queue.pop()
        found.append(current)
        try:
            threads = os.listdir('/proc/%d/task' % current)
        except OSError:
            continue
        for thread in threads:  # a child is listed under the thread that started it
            try:
                with open('/proc/%d/task/%s/children' % (current, thread)) as f:
                    queue.extend(int(c) for c in f.read().split())
            except OSError:
                pass
    return found


def pss_kb(pid):
    try:
        with open('/proc/%d/smaps_rollup' % pid) as f:
            for line in f:
                if line.startswith('Pss:'):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class MemorySampler:
    """The peak PSS (MB) and process count of a process and its descendants."""

    def __init__(self, pid):
        self.pid = pid
        self.peak_mb = 0.0
        self.peak_processes = 0
        self.running = False

    def __enter__(self):
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        return self

    def _run(self):
        while self.running:
            pids = descendants(self.pid)
            self.peak_processes = max(self.peak_processes, len(pids))
            self.peak_mb = max(self.peak_mb, sum(pss_kb(pid) for pid in pids) / 1024)
            time.sleep(0.02)

    def __exit__(self, *exc):
        self.running = False
        self.thread.join()


class ChromiumDriver:
    """The extension's service worker runs translateTab; pages are targets."""

    def __init__(self, workspace):
        extension_dir = p.copy_extension(workspace.path('extension'))
        with open(os.path.join(extension_dir, 'manifest.json'), encoding='utf-8') as f_:
            ext_id = h.extension_id(json.load(f_))
        self.browser = h.Browser(workspace, extension_dir, arguments=['--window-size=%d,%d' % WINDOW]).start()
        self.worker = self.browser.attach_worker(ext_id, 'translateTab')
        h.wait_until(lambda: self.browser.evaluate(
            self.worker, "chrome.storage.local.get('frontEnd').then((s) => !!s.frontEnd)"), 10, 'the defaults', 0.02)

    def configure(self, settings):
        self.browser.evaluate(self.worker, 'chrome.storage.local.set(%s).then(() => true)' % json.dumps(settings))

    def open(self, url):
        target = self.browser.devtools.call('Target.createTarget', {'url': url})['targetId']
        session = self.browser.devtools.call('Target.attachToTarget', {'targetId': target, 'flatten': True})['sessionId']
        h.wait_until(lambda: self.browser.evaluate(session, 'location.href === %s && document.readyState === "complete"'
                                                   % json.dumps(url), timeout=60), 120, url, 0.05)
        tab = h.wait_until(lambda: self.browser.evaluate(self.worker, '(async () => (await chrome.tabs.query({}))'
                                                         '.find((t) => t.url === %s)?.id ?? null)()' % json.dumps(url)),
                           10, 'the tab', 0.05)
        return (target, session, tab)

    def in_page(self, page, expression):
        return self.browser.evaluate(page[1], expression)

    def translate(self, page, to):
        return self.browser.evaluate(self.worker, 'translateTab(%d, {to: %s}).then((r) => r, (e) => ({error: e.message}))'
                                     % (page[2], json.dumps(to)), timeout=600)

    def close_page(self, page):
        self.browser.devtools.call('Target.closeTarget', {'targetId': page[0]})

    def close(self):
        self.browser.close()


class FirefoxDriver:
    """The add-on's options page, in a control tab, calls its background."""

    CALL = '''(async () => {
      const background = await browser.runtime.getBackgroundPage();
      const tab = (await browser.tabs.query({})).find((t) => t.url === %s);
      return JSON.stringify(await background.translateTab(tab.id, {to: %s}).then((r) => r, (e) => ({error: e.message})));
    })()'''

    def __init__(self, workspace, web):
        def open_to_loopback(manifest):
            manifest['web_accessible_resources'] = [{'resources': ['options.html'], 'matches': ['http://127.0.0.1/*']}]
        extension_dir = p.copy_extension(workspace.path('extension'), open_to_loopback)
        uuid_ = '6a1f5b5e-3d2c-4d8e-9a47-1c2b3d4e5f60'
        self.browser = f.Firefox(workspace, {p.FIREFOX_ID: uuid_})
        self.browser.start()
        self.browser.install_extension(extension_dir)
        self.control = self.browser.new_tab(web.url('/warm-en.html'))
        options_url = 'moz-extension://%s/options.html' % uuid_
        self.browser.evaluate(self.control, 'location.href = %s; true' % json.dumps(options_url))
        h.wait_until(lambda: self.browser.url_of(self.control) == options_url, 10, 'the options page', 0.05)
        h.wait_until(lambda: self.browser.evaluate(self.control, "document.readyState === 'complete'"), 10, 'it', 0.05)
        h.wait_until(lambda: self.browser.evaluate(self.control, "browser.storage.local.get('frontEnd')"
                                                   ".then((s) => !!s.frontEnd)"), 10, 'the defaults', 0.05)

    def configure(self, settings):
        self.browser.evaluate(self.control, 'browser.storage.local.set(%s).then(() => true)' % json.dumps(settings))

    def open(self, url):
        context = self.browser.new_tab(url)
        self.browser.bidi.call('browsingContext.setViewport', {'context': context, 'viewport': {
            'width': WINDOW[0], 'height': WINDOW[1]}})
        return (context, url)

    def in_page(self, page, expression):
        value = self.browser.evaluate(page[0], 'Promise.resolve(%s).then((v) => JSON.stringify(v))' % expression)
        return json.loads(value) if value is not None else None

    def translate(self, page, to):
        return json.loads(self.browser.evaluate(self.control, self.CALL % (json.dumps(page[1]), json.dumps(to)),
                                                timeout=600))

    def close_page(self, page):
        self.browser.close_tab(page[0])

    def close(self):
        self.browser.close()


def direct_time(port, token, requests):
    """The same units, grouped by source and format, in one run: seconds."""
    groups = {}
    for body in requests:
        key = (body['from'], body.get('format', 'text'), body['to'])
        groups.setdefault(key, []).extend(body['texts'])
    started = time.monotonic()
    for (source, form, to), texts in groups.items():
        payload = {'texts': texts, 'from': source, 'to': to}
        if form != 'text':
            payload['format'] = form
        status, _, reply = h.raw_http(port, 'POST', '/translate', {'Authorization': 'Bearer ' + token},
                                      json.dumps(payload).encode('utf-8'), timeout=300)
        if status != 200:
            raise h.HarnessError('direct run: %d %r' % (status, reply[:200]))
    return time.monotonic() - started


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--lumaglot', required=True)
    parser.add_argument('--large', action='store_true')
    parser.add_argument('--browser', choices=['chromium', 'firefox'], default='chromium')
    parser.add_argument('--pages', default='')
    parser.add_argument('--phases', action='store_true')
    options = parser.parse_args()
    pages = PAGES + (LARGE if options.large else [])
    if options.pages:
        wanted = options.pages.split(',')
        pages = [page for page in pages if page[0] in wanted]
    pages = [page for page in pages if os.path.exists(page[1][1])]

    token = secrets.token_hex(16)
    workspace = h.Workspace('lumaglot-bench-pages-')
    # A documentation page is served from its own folder, so that its style
    # sheets load as they do for a reader (Node's all.html lays out its
    # sections only when near the screen: content-visibility); a man page is
    # groff's output.
    def path_of(i, source):
        return source[1][len(DOCS):] if source[0] == 'file' else '/page%d.html' % i
    served = {path_of(i, source): page_html(*source) for i, (_, source, _) in enumerate(pages) if source[0] == 'man'}
    served['/warm-es.html'] = page_html('file', NODE + '/path.html')
    served['/warm-en.html'] = p.SPANISH_PAGE
    web = p.PageServer(served, DOCS)
    driver = None
    rows = []
    server = proxy = None
    try:
        driver = FirefoxDriver(workspace, web) if options.browser == 'firefox' else ChromiumDriver(workspace)

        def run(path, to):
            page = driver.open(web.url(path))
            driver.in_page(page, LONG_TASKS)
            time.sleep(0.3)  # the page's own load work is over
            proxy.clear()
            with MemorySampler(server.process.pid) as memory:
                result = driver.translate(page, to)
            longest = driver.in_page(page, READ_LONG_TASKS)
            requests = [json.loads(e['body']) for e in proxy.requests() if e['request'].startswith('POST ')]
            driver.close_page(page)
            return result, longest, requests, memory

        for i, (name, source, to) in enumerate(pages):
            # A fresh lumaglot per page, so that its memory is this page's.
            server = h.LumaglotServer(os.path.abspath(options.lumaglot), token).start()
            proxy = h.RecordingProxy(server.port, record_bodies=True)
            driver.configure({'server': 'http://127.0.0.1:%d' % proxy.port, 'token': token})
            # The first run loads the pair's pipelines (a large page is warmed
            # by a small one of the same pair); the second is measured, like
            # the direct run after it.
            run('/warm-%s.html' % to if (name, source, to) in LARGE else path_of(i, source), to)
            result, longest, requests, memory = run(path_of(i, source), to)
            if 'error' in result:
                print('%s: %s' % (name, result['error']), file=sys.stderr)
            else:
                if options.phases:
                    print('%s: phases %r' % (name, result.get('phases')), file=sys.stderr)
                direct = direct_time(server.port, token, requests)
                rows.append((name, to, result, longest, memory, direct, len(requests)))
            proxy.close()
            server.stop()
            server = proxy = None
    finally:
        if driver:
            driver.close()
        for closable in (proxy, web):
            if closable:
                closable.close()
        if server:
            server.stop()
        workspace.remove()

    head = ('page', 'to', 'units', 'reqs', 'first view ms', 'last unit ms', 'failed', 'longest task ms',
            'longest frame ms',
            'peak PSS MB', 'procs', 'direct ms', 'whole/direct', 'targets')
    print('| ' + ' | '.join(head) + ' |')
    print('|' + '---|' * len(head))
    for name, to, result, longest, memory, direct, count in rows:
        direct_ms = direct * 1000
        task, frame = longest['longtask'], longest['long-animation-frame']
        met = [result['firstViewportMs'] <= 300, task is None or task <= 50, result['ms'] <= 2 * direct_ms + 100,
               result['failed'] == 0, memory.peak_mb <= 500]
        missed = [label for label, ok in zip(['view', 'task', 'whole', 'failed', 'pss'], met) if not ok]
        print('| %s | %s | %d | %d | %d | %d | %d | %s | %s | %.0f | %d | %.0f | %.2f | %s |' % (
            name, to, result['units'], count, result['firstViewportMs'], result['ms'], result['failed'],
            'n/a' if task is None else '%.0f' % task, 'n/a' if frame is None else '%.0f' % frame,
            memory.peak_mb, memory.peak_processes, direct_ms, result['ms'] / max(direct_ms, 1),
            'met' if not missed else 'missed: ' + ', '.join(missed)))


if __name__ == '__main__':
    main()
