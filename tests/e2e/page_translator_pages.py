"""What the page translator's tests share in both browsers: the real pages
(a Spanish man page through groff's HTML output, a chapter of the Valgrind
manual), the small probe pages for everything else, the scripts that read
a page from its own world, a relay that holds every request back (so that
a run lasts long enough to be interrupted), a scripted server that answers
with lumaglot's errors, and the checks made on two readings. Standard
library only.
"""

import http.server
import json
import re
import subprocess
import tempfile
import threading
import time

import browser_harness as h
import page_harness as p

# Real pages: (name, path, target). The Spanish man page is made here by
# groff (package groff), as Debian's man -Thtml would make it.
MAN_PAGE = '/usr/share/man/es/man1/man.1.gz'


def groff_html(man_page):
    with tempfile.TemporaryDirectory() as scratch:  # grohtml writes image files beside it
        result = subprocess.run('zcat %s | groff -Thtml -man -Kutf8' % man_page, shell=True, cwd=scratch,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60, check=True)
    return result.stdout.decode('utf-8')


def real_pages():
    """path -> HTML of the real pages that are not files of DOC_FOLDER."""
    return {'/man-es.html': groff_html(MAN_PAGE)}


# (kind, path, the page's language, target)
REAL = [('spanish man page', '/man-es.html', 'es', 'en'),
        ('valgrind manual', '/' + p.DOC_PAGE, 'en', 'es')]

# Whole sentences cut by inline markup, with attributes that must never
# leave the tab, and what is not page text.
INLINE_PAGE = '''<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>The garden</title>
<style>p { margin: 4px }</style><script>var notText = "The script is not text.";</script></head>
<body>
<h1>The house and the garden</h1>
<p id="s1">The house is <a href="/house?secret=s3cr3t" class="red-link" data-id="s3cr3t">red</a> and the garden
   is <b>very</b> big.</p>
<p id="s2">My brother <i>bought</i> a <span class="s3cr3t">new car</span> <em>yesterday</em>.</p>
<p id="s3">Run <code>valgrind --tool=dhat</code> to start the tool.</p>
<p id="s4">The <a href="/a">first <b>old</b> book</a> is on the table.</p>
<p id="s5">The <b>option</b> <code>--help</code> lists the others.</p>
<pre>int main(void) { return 0; }</pre>
<textarea>Text that the reader types.</textarea>
<p contenteditable="true">A note the reader is writing.</p>
<div>A line of the letter.<br>Another line of the letter.</div>
<p>(5), 42 &mdash; 7.</p>
</body></html>
'''
INLINE_SENTENCES = ['s1', 's2', 's4']
INLINE_UNTOUCHED = ['pre', 'textarea', 'p[contenteditable]', 'code', 'script', 'style']

# s5 as it goes out, and the answer the relay gives for it instead of
# lumaglot's: the translation puts the atomic <code> inside the <b>, as a
# reordering language may. The page must then read MOVED_ATOM_WRITTEN, with
# the page's own <code> element (marked by MARK_ATOM) inside the <b>.
MOVED_ATOM_SENT = 'The <x1>option</x1> <x2/> lists the others.'
SCRIPTED_ANSWERS = {MOVED_ATOM_SENT: 'La <x1>opción <x2/></x1> enumera las demás.'}
MOVED_ATOM_WRITTEN = 'La <b>opción <code>--help</code></b> enumera las demás.'
MARK_ATOM = "(window.testAtom = document.querySelector('#s5 code'), true)"
READ_MOVED_ATOM = ("JSON.stringify([document.getElementById('s5').innerHTML, "
                   "document.querySelector('#s5 b code') === window.testAtom])")

ATTRIBUTES_PAGE = '''<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>The blue house</title></head>
<body>
<p title="The small garden">The red car is in the street.</p>
<img src="data:image/gif;base64,R0lGODlhAQABAAAAACw=" alt="A white cat" width="20" height="20">
<input placeholder="Write your name" size="30">
<button aria-label="Close the window">X</button>
</body></html>
'''
# (what, JavaScript in the page that reads it, English)
ATTRIBUTES = [('title', 'document.title', 'The blue house'),
              ('title attribute', "document.querySelector('p').title", 'The small garden'),
              ('alt', "document.querySelector('img').alt", 'A white cat'),
              ('placeholder', "document.querySelector('input').placeholder", 'Write your name'),
              ('aria-label', "document.querySelector('button').ariaLabel", 'Close the window')]

FRAMES_PAGE = '''<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Frames</title></head>
<body>
<p id="top">The red car is in the street.</p>
<iframe id="frame" srcdoc="&lt;p&gt;The old man has a black dog.&lt;/p&gt;" width="400" height="80"></iframe>
<lumaglot-test-card id="card"></lumaglot-test-card>
<script>
customElements.define('lumaglot-test-card', class extends HTMLElement {
  constructor() {
    super();
    this.attachShadow({mode: 'open'}).innerHTML = '<p>The young woman reads a long book.</p>';
  }
});
</script>
</body></html>
'''
# (what, JavaScript in the page that reads it, English)
FRAMES = [('page', "document.getElementById('top').textContent", 'The red car is in the street.'),
          ('iframe', "document.getElementById('frame').contentDocument.querySelector('p').textContent",
           'The old man has a black dog.'),
          ('shadow root', "document.getElementById('card').shadowRoot.querySelector('p').textContent",
           'The young woman reads a long book.')]

# Content the reader meets later: a closed <details>, text the page
# rewrites, paragraphs it adds, and more as the reader scrolls.
LATER_PAGE = '''<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Later</title></head>
<body>
<p>The first paragraph is short.</p>
<details><summary>The small print</summary><p id="hidden">The black dog sleeps in the garden.</p></details>
<p>The clock says <span id="clock">the time is late</span>.</p>
<div id="feed"><p>The first story is about a cat.</p></div>
<div style="height: 3000px"></div>
<script>
addEventListener('scroll', () => {
  if (document.getElementById('more')) return;
  const p = document.createElement('p');
  p.id = 'more';
  p.textContent = 'The new story is about a horse.';
  document.getElementById('feed').appendChild(p);
});
</script>
</body></html>
'''
LATER = [('closed details', "document.getElementById('hidden').textContent", 'The black dog sleeps in the garden.')]
CHANGE_CLOCK = "document.getElementById('clock').firstChild.data = 'the day is long'; true"
READ_CLOCK = "document.getElementById('clock').textContent"
READ_CLOCK_BLOCK = "document.getElementById('clock').parentNode.textContent"
ADD_STORY = '''(() => {
  const p = document.createElement('p');
  p.id = 'added';
  p.appendChild(document.createTextNode('The second story is about a bird.'));
  document.getElementById('feed').appendChild(p);
  return true;
})()'''
READ_ADDED = "document.getElementById('added') ? document.getElementById('added').textContent : null"
READ_MORE = "document.getElementById('more') ? document.getElementById('more').textContent : null"
SCROLL = 'scrollTo(0, 2000); true'

# A page in the target language already, declared or not, or declared as
# another language (it goes out in that one at once, until the browser's
# detector says otherwise): (name, HTML, target, the target's name, whether
# the page's lang, if any, is true); each is served as /already-<index>.html.
ALREADY = [('english into english', '''<!doctype html><html lang="en"><head><meta charset="utf-8">
<title>Notes</title></head><body><h1>Notes about the garden</h1>
<p>The garden behind the house is full of flowers in the spring, and the children play there
every afternoon after school.</p><p>In the winter the trees lose their leaves and the paths are
covered with snow for many weeks.</p></body></html>''', 'en', 'English', True),
           ('undeclared spanish into spanish', p.SPANISH_PAGE.replace('<html lang="es">', '<html>'), 'es',
            'Spanish', True),
           ('english declared spanish into english', '''<!doctype html><html lang="es"><head><meta charset="utf-8">
<title>Notes</title></head><body><h1>Notes about the garden</h1>
<p>The garden behind the house is full of flowers in the spring, and the children play there
every afternoon after school.</p><p>In the winter the trees lose their leaves and the paths are
covered with snow for many weeks.</p></body></html>''', 'en', 'English', False)]

# A page in a language with no installed pair towards English.
ESPERANTO_PAGE = '''<!doctype html>
<html lang="eo"><head><meta charset="utf-8"><title>La domo</title></head>
<body><p>La domo estas granda kaj la ĝardeno estas tre bela. Mi loĝas en la urbo kun mia familio.</p>
<p>Ĉiun matenon mi iras al la laboro per biciklo, kaj vespere mi legas librojn.</p></body></html>
'''

# The page marks one paragraph as another language.
MARKED_PAGE = '''<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Two languages</title></head>
<body><p>The weather is good and we are going to the beach today.</p>
<p lang="es" id="marked">Hoy hace muy buen tiempo y vamos a la playa.</p></body></html>
'''

PROBE_PAGES = {'/inline.html': INLINE_PAGE, '/attributes.html': ATTRIBUTES_PAGE, '/frames.html': FRAMES_PAGE,
               '/later.html': LATER_PAGE, '/eo.html': ESPERANTO_PAGE, '/marked.html': MARKED_PAGE,
               **{'/already-%d.html' % i: page for i, (_, page, *_) in enumerate(ALREADY)}}

# Reads a page from its own world: the whole document's markup (for "Show
# original"), every element with its attributes (the translatable ones
# left out: they are checked on their own), the links, the text of each
# element that holds text of its own, and the extension's notice.
READ = r'''(() => {
  const translatable = new Set(['title', 'alt', 'placeholder', 'aria-label']);
  const ours = (e) => e.localName === 'lumaglot-notice' || e.localName === 'lumaglot-bubble';
  const elements = [...document.querySelectorAll('*')].filter((e) => !ours(e)).map((e) => [e.localName,
    ...[...e.attributes].filter((a) => !translatable.has(a.name)).map((a) => a.name + '=' + a.value)].join(' '));
  elements.sort();
  const notice = document.querySelector('lumaglot-notice');
  const clone = document.documentElement.cloneNode(true);
  for (const e of clone.querySelectorAll('lumaglot-notice, lumaglot-bubble')) e.remove();
  const blocks = [...document.querySelectorAll('p, li, h1, h2, h3, h4, dt, dd, td, th')].map((e) => e.textContent);
  return JSON.stringify({html: clone.outerHTML, elements, links: [...document.links].map((a) => a.href).sort(),
    blocks, title: document.title,
    notice: notice ? notice.shadowRoot.querySelector('.message').textContent : null,
    noticeDetail: notice ? notice.shadowRoot.querySelector('.detail').textContent : null});
})()'''

# The blocks of a page whose sentence inline markup cuts (a, b, i, em,
# span, strong; no code), by position among READ's blocks.
INLINE_BLOCKS = r'''(() => {
  const blocks = [...document.querySelectorAll('p, li, h1, h2, h3, h4, dt, dd, td, th')];
  const inline = 'a, b, i, em, strong, span, u, small';
  return JSON.stringify(blocks.map((e, i) => [i, e]).filter(([, e]) =>
    e.querySelector(inline) && !e.querySelector('code, pre, tt, kbd, br, p, div, li, ul, table, img') &&
    e.textContent.trim().length > 20).map(([i]) => i));
})()'''

WORD = re.compile(r'\w+', re.UNICODE)


def words(text):
    return WORD.findall(text.lower())


class HoldingRelay(h.RecordingProxy):
    """The recording relay in front of lumaglot, holding each request back
    for delay seconds before passing it on: a page's run then lasts long
    enough to be stopped half way."""

    def __init__(self, upstream_port, delay):
        self.delay = delay
        super().__init__(upstream_port)

    def before_upstream(self, data):
        time.sleep(self.delay)


# lumaglot's own error answers, as its fixed texts are: (case, status, error
# text or None for no answer at all, the message key the reader gets).
NOT_INSTALLED_TEXT = ('Apple 번역 언어 팩(en → eo)이 설치되지 않았습니다. macOS 시스템 설정 → 일반 → 언어 및 지역 → '
                      '번역 언어에서 다운로드해 주세요.')
SERVER_ERRORS = [
    ('wrong token', 401, '인증 토큰이 올바르지 않습니다.',
     "lumaglot refused the access token. Open the extension's options and paste the token from "
     '~/.config/lumaglot/lumaglot.env (the whole QUORVANE_BRIDGE_TOKEN=… line will do).'),
    ('refused origin', 403, '허용되지 않은 Origin입니다.',
     'The server at {server} refused this extension. Check the server address in the options: it must be '
     'lumaglot, started by you.'),
    ('pair not installed', 400, NOT_INSTALLED_TEXT,
     'Translating from English into Esperanto needs an Apertium language pair that is not installed. '
     'Install it with: sudo apt-get install apertium-eo-en (or scripts/pairs.sh add apertium-eo-en), then try again.'),
    ('unknown pair', 400, 'Apple 번역이 en → ko 언어 조합을 지원하지 않습니다.',
     'lumaglot cannot translate from English into Korean: Apertium has no pair for them. '
     'Choose another target language in the toolbar button.'),
    ('timeout', 200, None,
     'lumaglot did not answer within 1 seconds. It may be stuck: restart it with systemctl --user restart '
     'lumaglot, then try again.'),
]


class ScriptedServer:
    """Answers every POST with one scripted status and error text (or not at
    all, until the connection closes), like lumaglot's own error answers."""

    def __init__(self):
        self.answer = (200, None)
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get('Content-Length', 0)))
                status, text = outer.answer
                if text is None:
                    time.sleep(3)  # longer than the test's timeout setting
                    return
                body = json.dumps({'error': text}, ensure_ascii=False).encode('utf-8')
                self.send_response(status)
                self.send_header('Content-Type', 'application/json')
                self.send_header('Content-Length', str(len(body)))
                self.send_header('Connection', 'close')
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass  # the extension gave up waiting: expected in the timeout case

        self.server = Server(('127.0.0.1', 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


HANGUL = re.compile('[\uac00-\ud7a3]')


class TranslatorChecks:
    """Assertions on readings (READ) of one page, for a unittest.TestCase."""

    def assertStructureKept(self, before, after):
        self.assertEqual(after['elements'], before['elements'], 'elements or their attributes changed')
        self.assertEqual(after['links'], before['links'])

    def assertEveryUnitTranslated(self, result):
        self.assertNotIn('error', result)
        self.assertEqual(result['failed'], 0)
        self.assertGreater(result['units'], 0)
        self.assertEqual(result['changed'], result['units'], 'units written against units collected')

    def assertBlocksChanged(self, before, after, share):
        with_letters = [i for i, text in enumerate(before['blocks']) if re.search(r'[^\W\d_]{3}', text)]
        changed = [i for i in with_letters if after['blocks'][i] != before['blocks'][i]]
        self.assertGreaterEqual(len(changed), share * len(with_letters),
                                '%d of %d blocks changed' % (len(changed), len(with_letters)))

    def assertSameWordsAsWhole(self, whole_texts, before, after, positions, share=1.0):
        """Blocks cut by inline markup read, word for word, as their text
        translated whole (whole_texts: texts -> their plain translations).
        Returns (matching, checked)."""
        wholes = whole_texts([' '.join(before['blocks'][i].split()) for i in positions])
        matching = [i for i, w in zip(positions, wholes) if words(after['blocks'][i]) == words(w)]
        self.assertGreaterEqual(len(matching), share * len(positions),
                                'blocks with markup that differ from their text translated whole: %r' %
                                [(before['blocks'][i], after['blocks'][i], w)
                                 for i, w in zip(positions, wholes) if i not in matching][:3])
        return len(matching), len(positions)

    def assertNoKorean(self, *texts):
        for text in texts:
            self.assertIsNone(HANGUL.search(text or ''), 'Korean reached the reader: %r' % text)
