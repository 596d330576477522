"""What the page-translation tests share, whichever browser runs them: the
pages and the loopback server that serves them, the copy of the extension a
test loads, the script that reads a page's state in its own world, and the
checks made on two such readings. Standard library only.
"""

import http.server
import json
import os
import shutil
import subprocess
import threading

from e2e_command_line import SOURCE_DIR

EXTENSION_SOURCE = os.path.join(SOURCE_DIR, 'extension')
INSTALLER = os.path.join(SOURCE_DIR, 'scripts', 'install-native-host.sh')
FIREFOX_ID = 'extension@lumaglot.io'

# A real English page that Debian installs: the DHAT chapter of the Valgrind
# manual (package valgrind, which scripts/setup.sh installs). Prose with
# program listings, inline code, tables and links.
DOC_FOLDER = '/usr/share/doc/valgrind/html'
DOC_PAGE = 'dh-manual.html'

SPANISH_PAGE = '''<!doctype html>
<html lang="es"><head><meta charset="utf-8"><title>Biblioteca municipal</title></head>
<body>
<header><h1>Biblioteca municipal de Villanueva</h1>
<nav><a href="/inicio">Inicio</a> | <a href="/horario">Horario y acceso</a> |
<a href="/contacto">Contacto</a></nav></header>
<main>
<h2>Bienvenidos a la biblioteca</h2>
<p>La biblioteca abre de lunes a viernes por la mañana y por la tarde, y los sábados
   solo por la mañana. El préstamo de libros es gratuito para todos los vecinos.</p>
<p>Para hacerse socio basta con traer un documento de identidad y rellenar una
   solicitud en el mostrador de la entrada. <a href="/socios">Más información sobre el carné</a>.</p>
<h2>Actividades de este mes</h2>
<ul>
  <li>Cuentacuentos para niños todos los miércoles a las seis de la tarde.</li>
  <li>Club de lectura: este mes leemos una novela sobre la historia del pueblo.</li>
  <li>Taller de escritura para adultos, con inscripción previa en la biblioteca.</li>
</ul>
<p>Durante el verano la biblioteca cierra por las tardes y amplía el horario de la
   sala de estudio, que permanece abierta hasta la medianoche.</p>
</main>
<footer><p>Plaza Mayor, número cuatro. Teléfono de atención al público por las mañanas.</p></footer>
</body></html>
'''

# What is page text and what is not: the texts a translation must send, in
# this order, and every other text left as it is.
RULES_PAGE = '''<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>What is read</title>
<style>p { margin: 4px }</style><script>var notText = 1;</script></head>
<body>
<h1>Reading the manual</h1>
<p>The first paragraph is <b>shown</b> to the reader.</p>
<div style="display: none">This hidden paragraph is not read.</div>
<p style="visibility: hidden">This invisible paragraph is not read either.</p>
<p><span style="display: contents">A sentence inside an element without a box is shown.</span></p>
<p>Run <code>valgrind --tool=dhat</code> to start the tool.</p>
<pre>int main(void) { return 0; }</pre>
<textarea>Text that the reader types.</textarea>
<input value="A value in a field.">
<noscript>Scripts are turned off.</noscript>
<p contenteditable="true">A note the reader is writing.</p>
<p> &nbsp; \t </p>
<script>var alsoNotText = 2;</script>
</body></html>
'''
RULES_SENT = ['Reading the manual', 'The first paragraph is', 'shown', 'to the reader.',
              'A sentence inside an element without a box is shown.', 'Run', 'to start the tool.']

# Runs in the page's own world (not the extension's), so that it sees only
# what the document holds: every text node of the body in document order,
# which of them are page text by the rules the extension must follow, and
# every element with its attributes. A second reading compares by position.
READ_PAGE = r'''(() => {
  const skipped = new Set(['SCRIPT', 'STYLE', 'CODE', 'PRE', 'TEXTAREA', 'INPUT', 'NOSCRIPT', 'TEMPLATE']);
  const texts = [];
  const candidates = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    let code = false;
    for (let e = node.parentElement; e; e = e.parentElement) code = code || skipped.has(e.tagName);
    if (!code && node.data.trim() !== '' &&
        node.parentElement.checkVisibility({visibilityProperty: true})) {
      candidates.push(texts.length);
    }
    texts.push(node.data);
  }
  const elements = [...document.querySelectorAll('*')]
    .filter((e) => e.localName !== 'lumaglot-notice')
    .map((e) => [e.localName, ...[...e.attributes].map((a) => a.name + '=' + a.value)].join(' '));
  const links = [...document.links].map((a) => a.href);
  const notice = document.querySelector('lumaglot-notice');
  return JSON.stringify({texts, candidates, elements, links,
    notice: notice ? notice.shadowRoot.querySelector('.message').textContent : null});
})()'''

# Installed in the page's world before a translation: notes, in the order the
# document changes, the position of each text node that changes.
RECORD_CHANGES = r'''(() => {
  const index = new Map();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(), i = 0; node; node = walker.nextNode(), i += 1) index.set(node, i);
  window.lumaglotTestChanges = [];
  new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === 'characterData' && index.has(r.target)) window.lumaglotTestChanges.push(index.get(r.target));
    }
  }).observe(document.body, {characterData: true, subtree: true});
  return true;
})()'''

READ_CHANGES = 'JSON.stringify(window.lumaglotTestChanges)'


# Text that a page adds after it has been translated, as an endless page
# does: one paragraph after another, a few moments apart.
ADDED = [
    '\n  The heap profiler shows where the memory of a program is allocated.  ',
    'Every block that is freed too early is reported with its stack trace.',
    ' The results are written to a file when the program ends.',
]
ADD_LATER = r'''(async (texts) => {
  const main = document.querySelector('div.chapter') || document.body;
  for (const text of texts) {
    const paragraph = document.createElement('p');
    paragraph.className = 'added';
    paragraph.appendChild(document.createTextNode(text));
    main.appendChild(paragraph);
    await new Promise((resolve) => setTimeout(resolve, 60));
  }
  return true;
})(%s)'''
READ_ADDED = "JSON.stringify([...document.querySelectorAll('p.added')].map((e) => e.firstChild.data))"


def edges(text):
    """The leading and trailing white space of a text, as JavaScript's
    trim() sees it."""
    core = text.strip()
    if not core:
        return text, ''
    start = text.index(core)
    return text[:start], text[start + len(core):]


def apertium(pair, text):
    """What Apertium itself makes of text: the reference for lumaglot's
    translations."""
    result = subprocess.run(['apertium', '-u', '-f', 'txt', pair], input=text.encode('utf-8'),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, check=True)
    return result.stdout.decode('utf-8').rstrip('\n')


def spanish_keeping_edges(text):
    """text as the extension should leave it: Apertium's Spanish between
    the text's own leading and trailing white space."""
    lead, trail = edges(text)
    return lead + apertium('eng-spa', text.strip()) + trail


def pair_installed(mode):
    return os.path.exists(os.path.join('/usr/share/apertium/modes', mode + '.mode'))


class PageServer:
    """A documentation folder (valgrind's by default) and the test's own
    pages, on loopback."""

    def __init__(self, pages=None, folder=DOC_FOLDER):
        pages = dict(pages or {})

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=folder, **kwargs)

            def do_GET(self):
                path = self.path.split('?', 1)[0]
                if path in pages:
                    body = pages[path].encode('utf-8')
                    self.send_response(200)
                    self.send_header('Content-Type', 'text/html; charset=utf-8')
                    self.send_header('Content-Length', str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    return
                super().do_GET()

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            def handle_error(self, request, client_address):
                pass  # a browser that gives up on a request (a favicon) is no fault

        self.server = Server(('127.0.0.1', 0), Handler)
        self.port = self.server.server_address[1]
        self.origin = 'http://127.0.0.1:%d' % self.port
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path):
        return self.origin + path

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def copy_extension(directory, change_manifest=None):
    """A copy of extension/ in directory, its manifest changed by the
    function given (Firefox's test copy opens a page to the harness)."""
    shutil.copytree(EXTENSION_SOURCE, directory)
    if change_manifest:
        path = os.path.join(directory, 'manifest.json')
        with open(path, encoding='utf-8') as f:
            manifest = json.load(f)
        change_manifest(manifest)
        with open(path, 'w', encoding='utf-8') as f:
            json.dump(manifest, f, indent=2)
    return directory


def run_installer(*arguments):
    result = subprocess.run([INSTALLER, 'install', *arguments],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    if result.returncode != 0:
        raise RuntimeError('%s failed: %s' % (INSTALLER, result.stderr.decode('utf-8', 'replace')))


class PageChecks:
    """Assertions on two readings of one page (READ_PAGE), for a
    unittest.TestCase."""

    def assertOnlyTextsChanged(self, before, after):
        self.assertEqual(len(after['texts']), len(before['texts']), 'text nodes added or removed')
        self.assertEqual(after['elements'], before['elements'])
        self.assertEqual(after['links'], before['links'])

    def assertTranslated(self, before, after, result=None, share=0.9):
        """At least share of the page's texts changed, white space kept at
        both ends of each, and nothing but page text touched; translateTab's
        result, when given, counts the same. Returns the positions of the
        changed texts."""
        self.assertOnlyTextsChanged(before, after)
        candidates = before['candidates']
        changed = [i for i in candidates if after['texts'][i] != before['texts'][i]]
        self.assertGreaterEqual(len(changed), share * len(candidates),
                                'only %d of %d texts changed' % (len(changed), len(candidates)))
        if result is not None:
            self.assertEqual(result['texts'], len(candidates), 'texts sent, against the page\'s text nodes')
            self.assertEqual(result['changed'], len(changed))
            self.assertEqual(result['failed'], 0)
        for i in changed:
            self.assertEqual(edges(after['texts'][i]), edges(before['texts'][i]),
                             'white space around %r' % before['texts'][i])
        untouched = set(range(len(before['texts']))) - set(candidates)
        self.assertTrue(any(before['texts'][i].strip() for i in untouched),
                        'the page has no code text to leave alone')
        for i in untouched:
            self.assertEqual(after['texts'][i], before['texts'][i], 'code or white space changed')
        return changed

    def assertInDocumentOrder(self, changes, changed):
        """Each changed node changed once, and in document order: the first
        part of the page is written first."""
        self.assertEqual(changes, sorted(changed))

    def assertSpanish(self, before, after, changed, samples=3):
        """The longest changed texts are what Apertium makes of them."""
        longest = sorted(changed, key=lambda i: -len(before['texts'][i]))[:samples]
        for i in longest:
            self.assertEqual(after['texts'][i].strip(), apertium('eng-spa', before['texts'][i].strip()))

    def assertBatches(self, bodies, before):
        """The requests carried the page's texts, trimmed, from "auto", in
        consecutive runs of the document's order, each run at most 50 texts
        or 16 KB and cut only where the next text would break a limit.
        (Requests overlap, so they may arrive in another order.)"""
        expected = [before['texts'][i].strip() for i in before['candidates']]
        runs = []
        for body in bodies:
            payload = json.loads(body)
            self.assertEqual(payload['from'], 'auto')
            runs.append(payload['texts'])
        position = 0
        while runs:
            following = [run for run in runs if run == expected[position:position + len(run)]]
            self.assertTrue(following, 'no request carries the texts from %d on: %r'
                            % (position, expected[position:position + 3]))
            run = following[0]
            runs.remove(run)
            position += len(run)
            size = sum(len(text.encode('utf-8')) for text in run)
            self.assertLessEqual(len(run), 50)
            self.assertTrue(size <= 16384 or len(run) == 1, 'a batch of %d bytes' % size)
            if position < len(expected):
                self.assertTrue(len(run) == 50 or size + len(expected[position].encode('utf-8')) > 16384,
                                'a batch of %d texts, %d bytes, cut early' % (len(run), size))
        self.assertEqual(position, len(expected), 'texts never sent')
        return len(bodies)
