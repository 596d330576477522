#!/usr/bin/env python3
"""A hostile mixed load on one lumaglot server and its native-messaging hosts,
with every answer checked. Started by bench/soak/run.sh; standard library only.

What runs at once, on loopback only:
  - CLIENTS threads of HTTP clients (default 32): translation batches of 1-50
    texts en->es (also lowLatency), es->en, en->ca, auto->es and auto->en, the
    health report, preflights, unknown routes, bad JSON, wrong origins, wrong
    tokens, heads and bodies over the limits, slow senders that trickle a byte
    a second, and clients that vanish mid-body or right after their request;
  - HOSTS native-messaging hosts (default 4), long-lived processes fed good
    and broken frames; a frame that legitimately ends a host (length 0 or over
    8 MiB, input cut mid-frame, oneShot) is checked to end it quietly with exit
    status 0, and the host is started again (a restart, not a crash);
  - a killer that strikes a random pipeline program every few seconds, a
    child of the server or of one of our hosts, never anything else: it sends
    SIGKILL, or (HANG_SHARE of the strikes, default half, --hang-share) hangs
    it with SIGSTOP and sends SIGCONT after a random 0-40 s, if the program
    is still there by then (the server kills a pipeline whose reply is late);
  - a monitor that samples the server's RSS and descriptors every second and
    looks for zombies among the children of the server and the hosts.

The load runs for a warm-up (WARMUP seconds, default 120, --warmup) and then
for the given minutes; answers are checked throughout, the warm-up included.

Known answers come from a quiet run first: each distinct text is translated
alone, with no load and no killer, and every later answer must match it
exactly (auto texts whose answer depends on the rest of the batch, which
detection allows for texts too short to recognise, are left out and listed).
Error answers are checked by status line, headers in order and body; the
decoder's descriptions for bad JSON are also taken from the quiet run.

A good request (a translation) that gets an error counts as "failed after
two kills" when the killer struck that process (the server or that host) at
least twice while the request was open (or just before, KILL_NOTICE; a stop
counts from when it is sent until the program goes on or is gone, as texts
sent later to a stopped program meet it too), in
programs of the request's pair (any pair for auto), and its error says that
a program of a name it struck then was killed by signal 9, or that no
translation came in time while one of those strikes was a stop: the session
sends the texts of a dead or hung pipeline again once (it kills a hung one),
so a text caught in two faults fails its request, as it should, and its
error names the last of them. A hang counts as a strike like a kill. Any other failure, one after a
single kill or hang included, is a failed good request. Both are
printed apart; SOAK_STRICT=1 (or --strict) counts failures after two kills
as failed good requests too.

Must be zero (else exit status 1): wrong answers, failed good requests, hung
requests (no answer within the client's timeout), zombies (a child in state
Z for longer than ZOMBIE_GRACE seconds), crashes (the server or a host dying
other than by a frame that ends it), orphaned programs (a child still alive
after its server or host ended), output on the server's or the hosts'
standard error after start, and errors of the driver itself.

Printed beside them, not in the exit status: whether the server's RSS and
descriptors stay steady. Both move with the load, not only with a leak: RSS
with the bodies in flight at the moment of a sample (up to 4 MiB each) and
with the allocator's arenas (each 4 MiB body leaves its buffers with the arena
of the thread that read it); descriptors with the running pipeline programs
(each has a pidfd, and each pipeline its stdin, stdout and error pipes; a
session starts its pipelines on demand, stops idle ones and replaces killed
ones, and the load uses more pairs and strategies than the session cache
keeps, so sessions come and go) and with the connections in flight. So the
monitor splits the server's descriptors: "for programs" are pipes whose other
end a child of the server holds and pidfds that name a child not yet reaped;
the rest (sockets among them) is where a descriptor the server fails to close
ends up, once its program has gone. For the warm-up and then each minute it
prints the last sample and the floor (minimum) of the 1 s samples: RSS, the
descriptors, those for programs, the rest, the sockets, the running programs,
the threads. Steady means: the floors of RSS and of the rest in each minute of
the last half at most 10% above those of minute 1 after the warm-up (the
reference: by then the load's sessions run their pipelines and every pool
thread's arena has held a large body), and idle once the load is over, the
rest and the sockets no more than idle before it. The raw samples are printed
beside the verdict.

Answers depend on the installed language pairs: install none while it runs.
Every detail (each wrong answer, failure with its full message, kill) goes to
a log whose path is printed when the run fails or is interrupted.
"""

import argparse
import collections
import json
import os
import random
import re
import secrets
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

REASONS = {200: 'OK', 204: 'No Content', 400: 'Bad Request', 401: 'Unauthorized', 403: 'Forbidden',
           404: 'Not Found', 413: 'Payload Too Large', 431: 'Request Header Fields Too Large'}
FIXED_LINES = ['Access-Control-Allow-Methods: GET, POST, OPTIONS',
               'Access-Control-Allow-Headers: Content-Type, Authorization',
               'Access-Control-Max-Age: 600',
               'X-Content-Type-Options: nosniff',
               'Connection: close']
ORIGIN_MESSAGE = '허용되지 않은 Origin입니다.'
TOKEN_MESSAGE = '인증 토큰이 올바르지 않습니다.'
NOT_FOUND_MESSAGE = '지원하지 않는 경로입니다: '
UNSUPPORTED_EN_KO = 'Apple 번역이 en → ko 언어 조합을 지원하지 않습니다.'
MAX_HTTP_HEADER_BYTES = 16384
MAX_HTTP_BODY_BYTES = 4194304
HTTP_IDLE_TIMEOUT_SECS = 15.0
MAX_NATIVE_MESSAGE_BYTES = 8388608
ENGINE = 'apple-translation'

GOOD_TIMEOUT = 90.0     # beyond the session's own 30 s reply deadline
OTHER_TIMEOUT = 25.0    # beyond the 15 s request deadline
ZOMBIE_GRACE = 5.0
# A kill this long before a request counts as in its life: under the soak's
# load the server may take that long to see the death, and a text placed in
# the dying pipeline meanwhile goes through it.
KILL_NOTICE = 1.0

EXTENSION_ORIGINS = ['chrome-extension://soakabcdefghijklmnopabcdefghijk',
                     'moz-extension://5b1f0e6c-2f4e-4c61-9a1e-1d8b1c0e7a42']
WEB_ORIGINS = ['https://example.com', 'http://127.0.0.1:8080', '', 'null', 'Chrome-Extension://abc',
               'chrome-extension://a b', 'moz-extension://caf\u00e9', 'file://']


# ---------------------------------------------------------------- the texts

def english_texts(rng):
    subjects = ['The house', 'My friend', 'The old man', 'Our teacher', 'The little dog', 'The government',
                'A young woman', 'The train', 'My brother', 'The children']
    predicates = ['is very big.', 'reads a book every evening.', 'went to the market yesterday.',
                  'will arrive tomorrow morning.', 'does not like cold weather.', 'has painted the door red.',
                  'is looking for a new job in the city.', 'sang a beautiful song at the party.',
                  'wants to buy some fresh bread.', 'was sleeping when the phone rang.']
    combos = [s + ' ' + p for s in subjects for p in predicates]
    rng.shuffle(combos)
    texts = combos[:40]
    texts += [
        'Hello, my friend.', 'Hello', 'Open the file', 'Save', '',
        '   ', 'First line.\nSecond line.\r\nThird line.', 'Tab\tseparated\twords here.',
        'Price: [50$] ^up^ /down/ @home * \\back\\ {braces} <b>bold</b> &amp; done.',
        'He said "hi" and left \u2014 quickly!', 'I love pizza \U0001F355 and coffee \u2615.',
        'Visit https://example.com/a?b=c&d=e at 10:30, or mail me@example.org.',
        'Null\u0000inside a sentence.', 'Numbers: 1, 2.5, 3,000 and -4.',
        ' '.join(combos[i % len(combos)] for i in range(300)),            # about 15 KB
        '\n\n'.join(combos[i % len(combos)] for i in range(1200)),        # about 60 KB
    ]
    return texts


def spanish_texts(rng):
    subjects = ['La casa', 'Mi amigo', 'El viejo', 'Nuestra profesora', 'El perro pequeño', 'El gobierno',
                'Una mujer joven', 'El tren', 'Mi hermano', 'Los niños']
    predicates = ['es muy grande.', 'lee un libro cada noche.', 'fue al mercado ayer.',
                  'llegará mañana por la mañana.', 'no le gusta el tiempo frío.', 'ha pintado la puerta de rojo.',
                  'busca un trabajo nuevo en la ciudad.', 'cantó una canción bonita en la fiesta.',
                  'quiere comprar pan fresco.', 'dormía cuando sonó el teléfono.']
    combos = [s + ' ' + p for s in subjects for p in predicates]
    rng.shuffle(combos)
    texts = combos[:40]
    texts += ['Hoy hace muy buen tiempo y vamos a la playa.', 'Hola', '¿Dónde está la estación de tren?',
              '¡Qué bonito día! Añoramos el verano.', 'Línea uno.\nLínea dos.', '',
              'Precio: [50$] ^arriba^ /abajo/ @casa \\barra\\ <i>cursiva</i>.',
              ' '.join(combos[i % len(combos)] for i in range(200))]
    return texts


CATALAN = ['Avui fa molt bon temps i anem a la platja amb els amics.',
           'La meva germana treballa en una botiga del centre de la ciutat.',
           'Els nens juguen al parc cada tarda després de l\'escola.',
           'El tren surt de l\'estació a les nou del matí.',
           'M\'agrada molt llegir llibres d\'història a la biblioteca.']
FRENCH = ['Aujourd\'hui il fait très beau et nous allons à la plage avec nos amis.',
          'Ma sœur travaille dans un magasin au centre de la ville.',
          'Les enfants jouent dans le parc tous les après-midi après l\'école.',
          'Le train part de la gare à neuf heures du matin.',
          'J\'aime beaucoup lire des livres d\'histoire à la bibliothèque.']
PORTUGUESE = ['Hoje está muito bom tempo e vamos à praia com os nossos amigos.',
              'A minha irmã trabalha numa loja no centro da cidade.',
              'As crianças brincam no parque todas as tardes depois da escola.',
              'O comboio parte da estação às nove horas da manhã.',
              'Gosto muito de ler livros de história na biblioteca.']
AUTO_SHORT = ['12345', 'OK', 'Hello', 'Hola', '', '?!', 'Paris', 'Thanks a lot']

# (source, target, strategy or None for absent): the translation modes.
MODES = [('en', 'es', None), ('en', 'es', 'lowLatency'), ('es', 'en', None), ('en', 'ca', None),
         ('auto', 'es', None), ('auto', 'en', None)]
MODE_WEIGHTS = [30, 6, 20, 18, 14, 12]


def mode_name(mode):
    source, target, strategy = mode
    return '%s->%s%s' % (source, target, '' if strategy is None else ' ' + strategy)


def pools_for(rng):
    english = english_texts(rng)
    spanish = spanish_texts(rng)
    return {
        MODES[0]: english, MODES[1]: english, MODES[2]: spanish, MODES[3]: english,
        MODES[4]: english[:15] + spanish[:10] + CATALAN + FRENCH + PORTUGUESE + AUTO_SHORT + english[-4:-2],
        MODES[5]: spanish[:15] + english[:10] + CATALAN + FRENCH + PORTUGUESE + AUTO_SHORT,
    }


def translate_body(mode, texts, rng, extra=None):
    source, target, strategy = mode
    request = {'texts': texts, 'to': target}
    if source != 'auto' or rng.random() < 0.5:
        request['from'] = source
    if strategy is not None:
        request['strategy'] = strategy
    elif rng.random() < 0.3:
        request['strategy'] = 'highFidelity'
    if extra:
        request.update(extra)
    items = list(request.items())
    rng.shuffle(items)  # member order in a request carries no meaning
    return json.dumps(dict(items), ensure_ascii=rng.random() < 0.5).encode('utf-8')


# Request bodies that are not valid translation requests: the answer is a 400
# whose description the quiet run records.
BAD_BODIES = [b'', b'{', b'[1,2]', b'"texts"', b'{"texts":"Hello","to":"es"}', b'{"texts":["a"]}',
              b'{"texts":null,"to":"es"}', b'{"texts":["a"],"to":5}', b'{"texts":["a",3],"to":"es"}',
              b'{"texts":["\xff\xfe"],"to":"es"}', b'{"texts":["\\ud800"],"to":"es"}',
              b'{"texts":["a"],"to":"es",}', b'nul\x00l', b'{"texts":["a"],"to":"es","strategy":7}',
              b'{"texts":["Hello"],"from":"en","to":"ko"}',
              b'{"texts":["a"],"to":"es"} trailing']

NATIVE_BAD = [b'{', b'[1]', b'{"texts":"Hello"}', b'{"texts":["a"],"to":5}', b'\xff\xfe',
              b'{"texts":["\\ud800"]}', b'{"action":7}', b'{"texts":"x","oneShot":true}',
              b'{"texts":["Hello"],"from":"en","to":"ko"}', b'{"texts":["Hello"],"from":"en","to":"ko","oneShot":false}']


# ------------------------------------------------------------ JSON compare

def canon(data):
    """Nested tuples that keep member order and duplicates; raises ValueError
    (invalid UTF-8 included)."""
    return json.loads(data, object_pairs_hook=lambda pairs: ('{}', tuple(pairs)))


def canon_value(value):
    return canon(json.dumps(value))


def error_message_of(value):
    """The message of an {"error": text} body in canonical form, or None."""
    if isinstance(value, tuple) and value[0] == '{}' and len(value[1]) == 1:
        name, message = value[1][0]
        if name == 'error' and isinstance(message, str):
            return message
    return None


def native_error_of(value):
    if isinstance(value, tuple) and value[0] == '{}' and len(value[1]) == 2:
        (ok_name, ok), (error_name, message) = value[1]
        if ok_name == 'ok' and ok is False and error_name == 'error' and isinstance(message, str):
            return message
    return None


def short(value, limit=300):
    text = value if isinstance(value, str) else repr(value)
    return text if len(text) <= limit else text[:limit] + '...(%d more)' % (len(text) - limit)


# -------------------------------------------------------------------- HTTP

def http_request(port, method, path, headers=(), body=None, content_length=None):
    lines = ['%s %s HTTP/1.1' % (method, path), 'Host: 127.0.0.1:%d' % port]
    lines += ['%s: %s' % header for header in headers]
    if body is not None or content_length is not None:
        lines.append('Content-Length: %d' % (len(body) if content_length is None else content_length))
    return ('\r\n'.join(lines) + '\r\n\r\n').encode('utf-8') + (body or b'')


def connect(port, timeout):
    return socket.create_connection(('127.0.0.1', port), timeout=timeout)


def read_answer(sock, deadline):
    """(bytes, how it ended: 'closed', 'reset' or 'timeout')."""
    chunks = []
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return b''.join(chunks), 'timeout'
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            return b''.join(chunks), 'timeout'
        except ConnectionResetError:
            return b''.join(chunks), 'reset'
        if not chunk:
            return b''.join(chunks), 'closed'
        chunks.append(chunk)


def exchange(port, data, timeout):
    deadline = time.monotonic() + timeout
    try:
        sock = connect(port, timeout)
    except OSError as error:
        return b'', 'connect failed: %s' % error
    with sock:
        try:
            sock.sendall(data)
        except OSError:
            pass  # the server may answer and close before it has read everything
        return read_answer(sock, deadline)


def expected_head(status, origin, body_length):
    lines = ['HTTP/1.1 %d %s' % (status, REASONS[status])]
    if origin is not None:
        lines += ['Access-Control-Allow-Origin: ' + origin, 'Vary: Origin']
    lines += FIXED_LINES
    if status != 204:
        lines += ['Content-Type: application/json; charset=utf-8', 'Content-Length: %d' % body_length]
    return lines


def split_answer(raw):
    """(status, head lines, body bytes), or raises ValueError."""
    head, separator, body = raw.partition(b'\r\n\r\n')
    if not separator:
        raise ValueError('no end of head in %r' % raw[:200])
    lines = head.decode('utf-8').split('\r\n')
    parts = lines[0].split(' ')
    if len(parts) < 3 or not parts[1].isdigit():
        raise ValueError('bad status line %r' % lines[0])
    return int(parts[1]), lines, body


def check_fixed(raw, ended, status, body, origin):
    """None when the answer is exactly status/body (canonical, or None for no
    body) with origin echoed or not; else the problem."""
    if ended == 'timeout':
        return 'hung'
    if not raw:
        return 'no answer (%s)' % ended
    try:
        got_status, lines, got_body = split_answer(raw)
    except ValueError as error:
        return 'unreadable answer: %s' % error
    want = expected_head(status, origin, len(got_body))
    if lines != want:
        return 'head %r, expected %r' % (lines, want)
    if status == 204:
        return None if got_body == b'' else 'a 204 with a body %r' % got_body[:100]
    try:
        value = canon(got_body)
    except ValueError as error:
        return 'body is not JSON (%s): %r' % (error, got_body[:200])
    if value != body:
        return 'body %s, expected %s' % (short(got_body.decode('utf-8', 'replace')), short(body))
    return None


# ------------------------------------------------------------- the record

class Record:
    """Counters by kind, the examples of what went wrong, kills and events.
    Shared by every thread."""

    COLUMNS = ('sent', 'ok', 'wrong', 'failed', 'after_kill', 'hung')

    def __init__(self, log_path):
        self.lock = threading.Lock()
        self.log_path = log_path
        self.frozen = False
        self.begun = time.monotonic()
        self.counts = collections.OrderedDict()
        self.examples = collections.defaultdict(list)
        self.failure_messages = collections.Counter()
        # parent pid -> [Strike]
        self.kills = collections.defaultdict(list)
        self.kill_counts = collections.Counter()    # 'server' / 'hosts'
        self.events = collections.Counter()         # restarts, crashes, orphans, ...
        self.event_examples = collections.defaultdict(list)

    def note(self, text):
        """A line in the run's log, which keeps every detail."""
        with self.lock:
            with open(self.log_path, 'a', encoding='utf-8') as f:
                f.write('%8.1f %s\n' % (time.monotonic() - self.begun, text))

    def count(self, kind, column, example=None):
        if self.frozen:  # the run is being torn down: answers no longer count
            return
        with self.lock:
            row = self.counts.setdefault(kind, dict.fromkeys(self.COLUMNS, 0))
            row['sent'] += 1
            row[column] += 1
            if example is not None and len(self.examples[column]) < 12:
                self.examples[column].append('%s: %s' % (kind, short(example, 600)))
        if example is not None:
            self.note('%s %s: %s' % (column, kind, example))

    def event(self, name, example=None):
        with self.lock:
            self.events[name] += 1
            if example is not None and len(self.event_examples[name]) < 8:
                self.event_examples[name].append(example)
        if example is not None:
            self.note('%s: %s' % (name, example))

    def killed(self, parent, which, victim, name, how='kill', languages=None):
        """Records a strike and returns it (a stop's end is set later)."""
        self.note('%s %s (pid %d) of %s %d' % (how, name, victim, which, parent))
        now = time.monotonic()
        strike = Strike(now, name, how, languages, now if how == 'kill' else None)
        with self.lock:
            self.kills[parent].append(strike)
            self.kill_counts[which] += 1
        return strike

    def stop_ended(self, strike):
        with self.lock:
            if strike.end is None:
                strike.end = time.monotonic()

    def kills_between(self, parent, start, end, mode=None):
        """The strikes of that process in effect in the window, as (name,
        how): with a mode of a given source, only those of programs of its
        pair."""
        wanted = None if mode is None or mode[0] == 'auto' else {mode[0], mode[1]}
        now = time.monotonic()
        with self.lock:
            return [(k.name, k.how) for k in self.kills.get(parent, ())
                    if k.at <= end and (now if k.end is None else k.end) >= start
                    and (wanted is None or k.languages is None or wanted <= k.languages)]

    def failure(self, kind, parent, message, started, ended_at, detail, mode=None):
        """A good request that got an error: after two kills or not."""
        strikes = self.kills_between(parent, started - KILL_NOTICE, ended_at, mode)
        kills = len(strikes)
        # The kernel cuts a program's name to 15 characters; the message has it whole.
        killed = [m.group(1) for m in re.finditer(r'([\w-]+) was killed by signal 9\b', message)]
        named = any(full.startswith(name) for full in killed for name, how in strikes if how == 'kill')
        hung = HANG_MESSAGE.search(message) is not None and any(how == 'stop' for _, how in strikes)
        after_kills = kills >= 2 and (named or hung)
        with self.lock:
            self.failure_messages[strip_numbers(message)[:160]] += 1
        self.count(kind, 'after_kill' if after_kills else 'failed', None if after_kills else detail)
        self.note('%s %s after %.2f s (%d kills of its process meanwhile): %s' % (
            'failed after two kills' if after_kills else 'failed', kind, ended_at - started, kills,
            message or detail))

    def total(self, column):
        with self.lock:
            return sum(row[column] for row in self.counts.values())


def strip_numbers(text):
    return ''.join('#' if c.isdigit() else c for c in text)


# ------------------------------------------------------------- processes

def proc_stat(pid):
    """(state, ppid, start time) from /proc/<pid>/stat, or None."""
    try:
        with open('/proc/%d/stat' % pid, encoding='ascii', errors='replace') as f:
            fields = f.read().rsplit(')', 1)[1].split()
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None
    return fields[0], int(fields[1]), int(fields[19])


def children_of(pid):
    found = set()
    try:
        tasks = os.listdir('/proc/%d/task' % pid)
    except FileNotFoundError:
        return []
    for task in tasks:
        try:
            with open('/proc/%d/task/%s/children' % (pid, task)) as f:
                found.update(int(p) for p in f.read().split())
        except FileNotFoundError:
            pass
    return sorted(found)


class Strike:
    """One kill or stop: when, of which program, and (for a stop) when it
    ended, by SIGCONT or because the program was gone; None while it lasts."""
    __slots__ = ('at', 'name', 'how', 'languages', 'end')

    def __init__(self, at, name, how, languages, end):
        self.at, self.name, self.how, self.languages, self.end = at, name, how, languages, end


# What a request gets when a pipeline it was in hung (and was killed for it).
HANG_MESSAGE = re.compile(r'gave no translation within [0-9.]+ seconds')

# The two-letter codes of the soak's languages for the three-letter ones of
# Apertium's pair directories.
PAIR_CODES = {'eng': 'en', 'spa': 'es', 'cat': 'ca'}


def pair_in_command_line(pid):
    """The languages of the apertium-xx-yy directory a program's command line
    names, or None."""
    try:
        with open('/proc/%d/cmdline' % pid, 'rb') as f:
            line = f.read().decode('utf-8', 'replace')
    except OSError:
        return None
    found = re.search(r'apertium-([a-z]{2,3})-([a-z]{2,3})\b', line)
    if found is None:
        return None
    return {PAIR_CODES.get(code, code) for code in found.groups()}


def program_languages(pid, siblings):
    """The languages of the pair whose pipeline a program is in, or None.
    Programs that read no data of their own (apertium-pretransfer, the
    wblank ones) are known by their pipeline: all of its programs share one
    pipe as standard error."""
    own = pair_in_command_line(pid)
    if own is not None:
        return own
    try:
        errors = os.readlink('/proc/%d/fd/2' % pid)
    except OSError:
        return None
    for sibling in siblings:
        try:
            if sibling != pid and os.readlink('/proc/%d/fd/2' % sibling) == errors:
                found = pair_in_command_line(sibling)
                if found is not None:
                    return found
        except OSError:
            continue
    return None


def process_name(pid):
    try:
        with open('/proc/%d/comm' % pid) as f:
            return f.read().strip()
    except FileNotFoundError:
        return '?'


class Parents:
    """The processes whose children the killer may strike: the server and the
    hosts currently running, by pid."""

    def __init__(self):
        self.lock = threading.Lock()
        self.labels = {}

    def add(self, pid, label):
        with self.lock:
            self.labels[pid] = label

    def remove(self, pid):
        with self.lock:
            self.labels.pop(pid, None)

    def snapshot(self):
        with self.lock:
            return dict(self.labels)


class Server:
    def __init__(self, binary, token, work):
        self.binary = binary
        self.token = token
        self.work = work
        self.process = None
        self.port = None
        self.lines = []
        self.ready_at = None

    def start(self, timeout=20):
        for _ in range(3):  # the free port may be taken before lumaglot binds it
            with socket.socket() as s:
                s.bind(('127.0.0.1', 0))
                self.port = s.getsockname()[1]
            env = dict(os.environ, QUORVANE_BRIDGE_TOKEN=self.token)
            self.lines = []
            # A session of its own: a Ctrl-C reaches the driver only, which
            # then stops the server by its pid.
            self.process = subprocess.Popen([self.binary, '--host', '127.0.0.1', '--port', str(self.port)],
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.PIPE, env=env, start_new_session=True)
            threading.Thread(target=self._read_stderr, daemon=True).start()
            expected = 'lumaglot listening on http://127.0.0.1:%d' % self.port
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline and self.process.poll() is None:
                if expected in self.lines:
                    self.ready_at = len(self.lines)
                    return
                time.sleep(0.05)
            self.stop()
            if not any('Failed to start listener' in line for line in self.lines):
                break
        raise SystemExit('lumaglot did not start: %r' % self.lines)

    def _read_stderr(self):
        for raw in self.process.stderr:
            self.lines.append(raw.decode('utf-8', 'replace').rstrip('\n'))

    def later_output(self):
        return self.lines[self.ready_at:] if self.ready_at is not None else []

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)


# ----------------------------------------------------------- native hosts

class HostEnded(Exception):
    pass


class Host:
    """One `lumaglot --native-messaging` process on pipes, as a browser runs it."""

    def __init__(self, binary, index, work):
        self.binary = binary
        self.index = index
        self.work = work
        self.process = None
        self.starts = 0
        self.stderr_paths = []

    def start(self):
        self.starts += 1
        path = os.path.join(self.work, 'host%d-%d.err' % (self.index, self.starts))
        self.stderr_paths.append(path)
        env = {k: v for k, v in os.environ.items() if k != 'QUORVANE_BRIDGE_TOKEN'}
        # Chromium passes the caller's origin, which selects the mode by itself.
        argument = '--native-messaging' if self.index % 2 else EXTENSION_ORIGINS[0] + '/'
        with open(path, 'wb') as err:
            self.process = subprocess.Popen([self.binary, argument], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                            stderr=err, env=env, bufsize=0, start_new_session=True)
        return self.process.pid

    def send(self, data):
        view = memoryview(data)
        while view:
            try:
                written = os.write(self.process.stdin.fileno(), view)
            except (BrokenPipeError, ValueError, OSError) as error:
                raise HostEnded('write failed: %s' % error)
            view = view[written:]

    def close_input(self):
        try:
            self.process.stdin.close()
        except OSError:
            pass

    def read_exact(self, count, deadline):
        """Up to count bytes: fewer when the output ended; raises TimeoutError."""
        fd = self.process.stdout.fileno()
        chunks, have = [], 0
        while have < count:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError()
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(fd, min(count - have, 1 << 20))
            if not chunk:
                break
            chunks.append(chunk)
            have += len(chunk)
        return b''.join(chunks)

    def reply(self, timeout):
        """The next message, or None when the output ended cleanly before a
        length field; raises HostEnded for a cut frame, TimeoutError."""
        deadline = time.monotonic() + timeout
        field = self.read_exact(4, deadline)
        if not field:
            return None
        if len(field) < 4:
            raise HostEnded('output ended inside a length field')
        length = struct.unpack('<I', field)[0]
        message = self.read_exact(length, deadline)
        if len(message) < length:
            raise HostEnded('output ended inside a message of %d bytes' % length)
        return message

    def wait_exit(self, timeout):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.process is None:
            return
        self.close_input()
        if self.wait_exit(5) is None:
            self.process.kill()
            self.process.wait(5)
        self.process.stdout.close()

    def stderr_output(self):
        out = []
        for path in self.stderr_paths:
            try:
                with open(path, 'rb') as f:
                    data = f.read()
            except FileNotFoundError:
                continue
            if data:
                out.append('%s: %s' % (os.path.basename(path), short(data.decode('utf-8', 'replace'), 200)))
        return out


def frame(message):
    return struct.pack('<I', len(message)) + message


# ----------------------------------------------------------- quiet run

class Known:
    """The answers of the quiet run."""

    def __init__(self):
        self.translations = {}   # (mode, text) -> (translation, detected)
        self.strategy = {}       # mode -> the strategy the answers name
        self.pools = {}          # mode -> texts the load draws from
        self.health = None       # canonical health body
        self.limit_body = None   # the answer to a body of exactly 4 MiB
        self.bad_bodies = []     # (body, canonical answer body)
        self.native_bad = []     # (message, canonical reply)
        self.native_health = None
        self.excluded = []       # (mode, text, why)

    def pick_mode(self, rng):
        modes = [m for m in MODES if self.pools.get(m)]
        return rng.choices(modes, [w for m, w in zip(MODES, MODE_WEIGHTS) if self.pools.get(m)])[0]

    def batch_answer(self, mode, texts):
        translations, detected = [], []
        for text in texts:
            t, d = self.translations[(mode, text)]
            translations.append(t)
            detected.append(d)
        return canon_value({'translations': translations, 'detected': detected,
                            'strategy': self.strategy[mode], 'engine': ENGINE})


def limit_body_request(port, token, origin):
    """A valid empty batch padded with white space to exactly 4 MiB."""
    body = b'{"texts":[],"to":"es"}'
    body += b' ' * (MAX_HTTP_BODY_BYTES - len(body))
    headers = [('Authorization', 'Bearer ' + token)] + ([('Origin', origin)] if origin else [])
    return http_request(port, 'POST', '/translate', headers, body)


def batch_difference(known, mode, texts, got):
    """Which texts of a batch came back other than alone in the quiet run."""
    if not isinstance(got, dict) or not isinstance(got.get('translations'), list):
        return 'not a translation answer'
    translations, detected = got['translations'], got.get('detected') or []
    if len(translations) != len(texts) or len(detected) != len(texts):
        return '%d translations and %d detected for %d texts' % (len(translations), len(detected), len(texts))
    wrong = []
    for i, text in enumerate(texts):
        want = known.translations[(mode, text)]
        if (translations[i], detected[i]) != want:
            wrong.append('#%d %r: got %r (%s), alone %r (%s)' % (i, short(text, 60), short(translations[i], 80),
                                                                 detected[i], short(want[0], 80), want[1]))
    if not wrong:
        return 'every translation as alone; members differ: %s' % short(
            {k: v for k, v in got.items() if k not in ('translations', 'detected')})
    return '%d of %d texts differ: %s' % (len(wrong), len(texts), '; '.join(wrong[:4]))


def auth_header(token, rng):
    return ('Authorization', ('Bearer ' + token) if rng.random() < 0.7 else token)


def quiet_run(server, seed, rng, log):
    pools = pools_for(random.Random(seed))
    known = Known()
    port, token = server.port, server.token
    started = time.monotonic()
    raw, ended = exchange(port, http_request(port, 'GET', '/health'), OTHER_TIMEOUT)
    status, _, body = split_answer(raw)
    if status != 200:
        raise SystemExit('health: %r' % raw[:300])
    known.health = canon(body)
    raw, ended = exchange(port, limit_body_request(port, token, None), GOOD_TIMEOUT)
    status, _, body = split_answer(raw)
    if status != 200:
        raise SystemExit('a body of 4 MiB: %r' % raw[:300])
    known.limit_body = canon(body)
    requests = 2
    for mode, pool in pools.items():
        keep = []
        for text in dict.fromkeys(pool):
            data = http_request(port, 'POST', '/translate', [('Authorization', 'Bearer ' + token)],
                                translate_body(mode, [text], random.Random(0)))
            raw, ended = exchange(port, data, GOOD_TIMEOUT)
            requests += 1
            status, lines, body = split_answer(raw)
            value = json.loads(body)
            if status != 200:
                known.excluded.append((mode, text, 'quiet answer %d %s' % (status, short(value, 120))))
                continue
            known.translations[(mode, text)] = (value['translations'][0], value['detected'][0])
            known.strategy.setdefault(mode, value['strategy'])
            rebuilt = known.batch_answer(mode, [text])
            if canon(body) != rebuilt or len(value['translations']) != 1:
                raise SystemExit('unexpected answer shape for %s: %r' % (mode_name(mode), body[:300]))
            keep.append(text)
        known.pools[mode] = keep
    # A text that detection cannot place takes the language of the batch's
    # first 20 texts: keep only auto texts that come back as alone after 20
    # sentences of each language of the pools (the fallbacks a load batch
    # can have).
    languages = [english_texts(random.Random(seed))[:3], spanish_texts(random.Random(seed))[:3],
                 CATALAN[:3], FRENCH[:3], PORTUGUESE[:3]]
    for mode in (m for m in MODES if m[0] == 'auto'):
        # Only sentences the mode translates alone: a batch fails together.
        groups = [g for g in ([t for t in group if t in known.pools[mode]] for group in languages) if g]
        unstable = {}
        for text in known.pools[mode]:
            for group in groups:
                texts = (group * 7)[:20] + [text]
                data = http_request(port, 'POST', '/translate', [('Authorization', token)],
                                    translate_body(mode, texts, rng))
                raw, ended = exchange(port, data, GOOD_TIMEOUT)
                requests += 1
                status, lines, body = split_answer(raw)
                value = json.loads(body)
                if status != 200:  # a batch fails together: the text took a fallback with no pair
                    unstable[text] = 'amid %s sentences: %s' % (group[0][:12], short(value, 100))
                    break
                got = (value['translations'][-1], value['detected'][-1])
                if got != known.translations[(mode, text)]:
                    unstable[text] = 'amid %s sentences detected %s, alone %s' % (
                        value['detected'][0], got[1], known.translations[(mode, text)][1])
                    break
        for text, why in unstable.items():
            known.excluded.append((mode, text, 'answer depends on the batch: ' + why))
        known.pools[mode] = [t for t in known.pools[mode] if t not in unstable]
    for body in BAD_BODIES:
        raw, ended = exchange(port, http_request(port, 'POST', '/translate', [('Authorization', token)], body),
                              OTHER_TIMEOUT)
        requests += 1
        status, lines, answer = split_answer(raw)
        value = canon(answer)
        if status != 400 or error_message_of(value) is None:
            known.excluded.append(('bad-json', body, 'answered %d, not a rejection' % status))
            continue
        if body.endswith(b'"to":"ko"}') and error_message_of(value) != UNSUPPORTED_EN_KO:
            raise SystemExit('en->ko answered %r' % answer)
        known.bad_bodies.append((body, value))
    log('quiet run: %d requests in %.1f s; pools %s' % (
        requests, time.monotonic() - started,
        ', '.join('%s %d' % (mode_name(m), len(p)) for m, p in known.pools.items())))
    return known


def quiet_native(binary, work, known, log):
    host = Host(binary, 0, work)
    host.start()
    try:
        host.send(frame(b'{"action":"health"}'))
        known.native_health = canon(host.reply(OTHER_TIMEOUT))
        for message in NATIVE_BAD:
            host.send(frame(message))
            value = canon(host.reply(GOOD_TIMEOUT))
            if native_error_of(value) is None:
                raise SystemExit('native %r answered %r' % (message, value))
            if message.endswith(b'"to":"ko"}') and native_error_of(value) != UNSUPPORTED_EN_KO:
                raise SystemExit('native en->ko answered %r' % (value,))
            known.native_bad.append((message, value))
        # The hosts translate like the server: a sample through the same engine.
        for mode in MODES:
            texts = known.pools[mode][:3]
            host.send(frame(translate_body(mode, texts, random.Random(1))))
            value = canon(host.reply(GOOD_TIMEOUT))
            if value != known.batch_answer(mode, texts):
                raise SystemExit('native host and server differ on %s: %r' % (mode_name(mode), value))
        host.close_input()
        if host.reply(OTHER_TIMEOUT) is not None or host.wait_exit(10) != 0:
            raise SystemExit('the quiet native host did not end cleanly at the end of its input')
    finally:
        host.stop()
    log('quiet native host: health, %d broken frames, %d modes checked' % (len(NATIVE_BAD), len(MODES)))


# ----------------------------------------------------------- HTTP clients

class Load:
    def __init__(self, server, known, record, stop, clients):
        self.server = server
        self.known = known
        self.record = record
        self.stop = stop
        self.clients = clients
        kinds = [('translate', 55), ('health', 4), ('preflight', 3), ('not-found', 3), ('bad-json', 7),
                 ('wrong-origin', 6), ('wrong-token', 6), ('over-limit', 4), ('vanish', 6),
                 ('slow-complete', 0.5), ('slow-timeout', 0.5)]
        self.kinds = [k for k, _ in kinds]
        self.weights = [w for _, w in kinds]

    def run(self, seed):
        rng = random.Random(seed)
        while not self.stop.is_set():
            kind = rng.choices(self.kinds, self.weights)[0]
            try:
                getattr(self, kind.replace('-', '_'))(rng)
            except Exception as error:  # the driver's own fault: counted, and the client goes on
                self.record.event('driver errors', '%s: %r' % (kind, error))

    def origin(self, rng, chance=0.4):
        return rng.choice(EXTENSION_ORIGINS) if rng.random() < chance else None

    def headers(self, origin, auth=None, content_type=True):
        headers = []
        if origin is not None:
            headers.append(('Origin', origin))
        if auth is not None:
            headers.append(auth)
        if content_type:
            headers.append(('Content-Type', 'application/json'))
        return headers

    def fixed(self, kind, data, status, body, origin, timeout=OTHER_TIMEOUT):
        raw, ended = exchange(self.server.port, data, timeout)
        problem = check_fixed(raw, ended, status, body, origin)
        if problem == 'hung':
            self.record.count(kind, 'hung', 'no answer within %.0f s to %r' % (timeout, data[:120]))
        elif problem:
            self.record.count(kind, 'wrong', '%s; request %r' % (problem, data[:160]))
        else:
            self.record.count(kind, 'ok')

    def translate(self, rng):
        mode = self.known.pick_mode(rng)
        pool = self.known.pools[mode]
        size = rng.randint(1, 5) if rng.random() < 0.5 else rng.randint(1, 50)
        texts = [rng.choice(pool) for _ in range(size)]
        origin = self.origin(rng)
        path = rng.choice(['/translate', '/v1/translate'])
        data = http_request(self.server.port, 'POST', path, self.headers(origin, auth_header(self.server.token, rng)),
                            translate_body(mode, texts, rng))
        kind = 'translate ' + mode_name(mode)
        started = time.monotonic()
        raw, ended = exchange(self.server.port, data, GOOD_TIMEOUT)
        finished = time.monotonic()
        expected = self.known.batch_answer(mode, texts)
        problem = check_fixed(raw, ended, 200, expected, origin)
        if problem is None:
            self.record.count(kind, 'ok')
            return
        if problem == 'hung':
            self.record.count(kind, 'hung', 'no answer within %.0f s (%d texts)' % (GOOD_TIMEOUT, size))
            return
        if not raw:
            self.record.failure(kind, self.server.process.pid, '', started, finished, problem, mode)
            return
        # An error answer well formed in every other respect is a failure;
        # anything else is a wrong answer.
        try:
            status, _, body = split_answer(raw)
            message = error_message_of(canon(body)) if status == 400 else None
        except ValueError:
            message = None
        if message is not None and check_fixed(raw, ended, 400, canon_value({'error': message}), origin) is None:
            self.record.failure(kind, self.server.process.pid, message, started, finished, short(message, 200),
                                mode)
        else:
            try:
                got = json.loads(split_answer(raw)[2])
            except (ValueError, UnicodeDecodeError):
                got = None
            self.record.count(kind, 'wrong', '%s; %s' % (
                short(problem, 200), batch_difference(self.known, mode, texts, got)))
            self.record.note('  the request: %s' % data.decode('utf-8', 'replace'))

    def health(self, rng):
        origin = self.origin(rng)
        path = rng.choice(['/health', '/', '/health?x=1&y=2', '/?'])
        auth = rng.choice([None, ('Authorization', 'Bearer wrong'), auth_header(self.server.token, rng)])
        self.fixed('health', http_request(self.server.port, 'GET', path, self.headers(origin, auth, False)),
                   200, self.known.health, origin)

    def preflight(self, rng):
        origin = self.origin(rng, 0.8)
        path = rng.choice(['/translate', '/v1/translate', '/anything/at/all'])
        headers = self.headers(origin, None, False) + [('Access-Control-Request-Method', 'POST'),
                                                       ('Access-Control-Request-Headers', 'authorization,content-type')]
        self.fixed('preflight', http_request(self.server.port, 'OPTIONS', path, headers), 204, None, origin)

    def not_found(self, rng):
        origin = self.origin(rng)
        method, path, route = rng.choice([('GET', '/translate', '/translate'), ('POST', '/health', '/health'),
                                          ('GET', '/nope?x=1', '/nope'), ('POST', '/translate/', '/translate/'),
                                          ('PUT', '/translate', '/translate'), ('GET', '/Health', '/Health')])
        body = b'{}' if method != 'GET' else None
        data = http_request(self.server.port, method, path,
                            self.headers(origin, auth_header(self.server.token, rng)), body)
        self.fixed('not-found', data, 404, canon_value({'error': NOT_FOUND_MESSAGE + route}), origin)

    def bad_json(self, rng):
        body, answer = rng.choice(self.known.bad_bodies)
        origin = self.origin(rng)
        data = http_request(self.server.port, 'POST', '/translate',
                            self.headers(origin, auth_header(self.server.token, rng)), body)
        self.fixed('bad-json', data, 400, answer, origin)

    def wrong_origin(self, rng):
        origin = rng.choice(WEB_ORIGINS)
        headers = [('Origin', origin), auth_header(self.server.token, rng)]
        method, path, body = rng.choice([('GET', '/health', None), ('OPTIONS', '/translate', None),
                                         ('POST', '/translate', translate_body(MODES[0], ['Hello'], rng))])
        self.fixed('wrong-origin', http_request(self.server.port, method, path, headers, body),
                   403, canon_value({'error': ORIGIN_MESSAGE}), None)

    def wrong_token(self, rng):
        token = self.server.token
        auth = rng.choice([None, 'Bearer wrong', 'bearer ' + token, 'Bearer  ' + token, 'Bearer ' + token[:-1],
                           token + 'x', 'Basic ' + token, 'Bearer', token.upper(), 'Bearer ' + token + ' x'])
        origin = self.origin(rng)
        headers = self.headers(origin, None if auth is None else ('Authorization', auth))
        method, path, body = rng.choice([('POST', '/translate', translate_body(MODES[2], ['Hola'], rng)),
                                         ('GET', '/nope', None), ('POST', '/health', b'{}')])
        self.fixed('wrong-token', http_request(self.server.port, method, path, headers, body),
                   401, canon_value({'error': TOKEN_MESSAGE}), origin)

    def over_limit(self, rng):
        """The limits and their boundaries. Each request is exactly as many
        bytes as the server must read to decide: bytes left unread at its
        close would reset the connection and could cost the answer."""
        port = self.server.port
        origin = self.origin(rng, 0.6)
        how = rng.choice(['413', '431', 'head of 16384 bytes', 'body of 4 MiB'])
        if how == '413':
            length = rng.choice([MAX_HTTP_BODY_BYTES + 1, 10 ** 9, 2 ** 62])
            data = http_request(port, 'POST', '/translate', self.headers(origin, auth_header(self.server.token, rng)),
                                None, length)
            self.fixed('limit: body over 4 MiB', data, 413, canon_value({'error': 'Payload Too Large'}), None)
        elif how == 'body of 4 MiB':
            self.fixed('limit: body of 4 MiB', limit_body_request(port, self.server.token, origin), 200,
                       self.known.limit_body, origin, GOOD_TIMEOUT)
        else:
            start = http_request(port, 'GET', '/health', self.headers(origin, None, False))[:-2]
            if how == '431':  # 16385 bytes and no end of head yet
                data = start + b'X-Pad: ' + b'a' * (MAX_HTTP_HEADER_BYTES + 1 - len(start) - 7)
                self.fixed('limit: head over 16 KiB', data, 431,
                           canon_value({'error': 'Request Header Fields Too Large'}), None)
            else:  # the longest head allowed
                data = start + b'X-Pad: ' + b'a' * (MAX_HTTP_HEADER_BYTES - len(start) - 7) + b'\r\n\r\n'
                self.fixed('limit: head of 16384 bytes', data, 200, self.known.health, origin)

    def vanish(self, rng):
        port = self.server.port
        how = rng.choice(['reset mid-body', 'half-close mid-body', 'close after the request'])
        headers = self.headers(None, auth_header(self.server.token, rng))
        body = translate_body(MODES[0], [rng.choice(self.known.pools[MODES[0]]) for _ in range(rng.randint(1, 20))],
                              rng)
        try:
            sock = connect(port, OTHER_TIMEOUT)
        except OSError as error:
            self.record.count('vanish ' + how, 'wrong', 'connect failed: %s' % error)
            return
        with sock:
            if how == 'close after the request':
                sock.sendall(http_request(port, 'POST', '/translate', headers, body))
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
                self.record.count('vanish ' + how, 'ok')
                return
            data = http_request(port, 'POST', '/translate', headers, body, len(body) + 500)
            sock.sendall(data[:len(data) - rng.randint(1, len(body))])
            if how == 'reset mid-body':
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
                self.record.count('vanish ' + how, 'ok')
                return
            sock.shutdown(socket.SHUT_WR)
            raw, ended = read_answer(sock, time.monotonic() + 10)
        if ended == 'timeout':
            self.record.count('vanish ' + how, 'hung', 'not closed within 10 s of the half-close')
        elif raw:
            self.record.count('vanish ' + how, 'wrong', 'answered %r' % raw[:200])
        else:
            self.record.count('vanish ' + how, 'ok')

    def trickle(self, data, until):
        """Sends data a byte a second; returns (seconds from connect to the
        server's close or to the answer's end, bytes received, how it ended)."""
        try:
            sock = connect(self.server.port, OTHER_TIMEOUT)
        except OSError as error:
            return None, b'', 'connect failed: %s' % error
        with sock:
            begun = time.monotonic()
            deadline = begun + until
            for i in range(len(data)):
                wait = begun + i - time.monotonic()
                readable, _, _ = select.select([sock], [], [], max(0.0, wait))
                if readable:
                    break  # the server answered or closed: read it below
                try:
                    sock.send(data[i:i + 1])
                except OSError:
                    break
            raw, ended = read_answer(sock, deadline)
            return time.monotonic() - begun, raw, ended

    def slow_complete(self, rng):
        # "GET /" is a complete request line: nine bytes, done after 8 s.
        origin = None
        data = b'GET /\r\n\r\n'
        took, raw, ended = self.trickle(data, OTHER_TIMEOUT)
        problem = check_fixed(raw, ended, 200, self.known.health, origin)
        if problem == 'hung':
            self.record.count('slow-complete', 'hung', 'no answer after %.1f s' % took)
        elif problem:
            self.record.count('slow-complete', 'wrong', '%s after %.1f s' % (problem, took or 0))
        else:
            self.record.count('slow-complete', 'ok')

    def slow_timeout(self, rng):
        body = translate_body(MODES[0], ['Hello'], rng)
        data = http_request(self.server.port, 'POST', '/translate',
                            self.headers(None, auth_header(self.server.token, rng)), body)
        took, raw, ended = self.trickle(data, OTHER_TIMEOUT)
        if ended == 'timeout':
            self.record.count('slow-timeout', 'hung', 'still open after %.0f s' % OTHER_TIMEOUT)
        elif raw:
            self.record.count('slow-timeout', 'wrong', 'answered %r' % raw[:200])
        elif took is None or not HTTP_IDLE_TIMEOUT_SECS - 0.5 <= took <= HTTP_IDLE_TIMEOUT_SECS + 3:
            self.record.count('slow-timeout', 'wrong', 'closed after %s s (%s), expected %.0f' % (
                took if took is None else round(took, 1), ended, HTTP_IDLE_TIMEOUT_SECS))
        else:
            self.record.count('slow-timeout', 'ok')


# ----------------------------------------------------------- native load

class NativeLoad:
    def __init__(self, binary, work, known, record, stop, parents, monitor):
        self.binary = binary
        self.work = work
        self.known = known
        self.record = record
        self.stop = stop
        self.parents = parents
        self.monitor = monitor
        self.hosts = []
        kinds = [('translate', 62), ('health', 6), ('empty', 4), ('broken', 20), ('ending', 8)]
        self.kinds = [k for k, _ in kinds]
        self.weights = [w for _, w in kinds]

    def start_host(self, host):
        pid = host.start()
        self.parents.add(pid, 'host%d' % host.index)

    def retire(self, host, why):
        """The host has ended (or must): reap it, check its programs went with
        it, and start it again."""
        pid = host.process.pid
        host.stop()
        self.parents.remove(pid)
        self.monitor.parent_ended(pid)
        if not self.stop.is_set():
            self.start_host(host)

    def run(self, index, seed):
        rng = random.Random(seed)
        host = Host(self.binary, index, self.work)
        self.hosts.append(host)
        self.start_host(host)
        while not self.stop.is_set():
            kind = rng.choices(self.kinds, self.weights)[0]
            try:
                getattr(self, kind)(host, rng)
            except HostEnded as error:
                code = host.wait_exit(5)
                self.record.event('crashes', 'host%d (pid %d) ended during a %s frame: %s; exit %s' % (
                    index, host.process.pid, kind, error, code))
                self.retire(host, 'crash')
            except TimeoutError:
                self.record.count('native ' + kind, 'hung', 'host%d gave no reply in time' % index)
                self.record.event('hosts killed after a hang')
                host.process.kill()
                self.retire(host, 'hang')
            except Exception as error:
                self.record.event('driver errors', 'native %s: %r' % (kind, error))
                host.process.kill()
                self.retire(host, 'driver error')
        self.retire(host, 'end of the run')

    def expect_reply(self, host, timeout):
        message = host.reply(timeout)
        if message is None:
            raise HostEnded('output ended instead of a reply')
        return message

    def translate(self, host, rng, one_shot=False):
        mode = self.known.pick_mode(rng)
        texts = [rng.choice(self.known.pools[mode]) for _ in range(rng.randint(1, 20))]
        kind = 'native translate' + (' oneShot' if one_shot else '')
        extra = {'oneShot': True} if one_shot else ({'oneShot': False} if rng.random() < 0.1 else None)
        if rng.random() < 0.2:
            extra = dict(extra or {}, action='translate')
        started = time.monotonic()
        host.send(frame(translate_body(mode, texts, rng, extra)))
        message = self.expect_reply(host, GOOD_TIMEOUT)
        finished = time.monotonic()
        try:
            value = canon(message)
        except ValueError:
            value = None
        if value is not None and value == self.known.batch_answer(mode, texts):
            self.record.count(kind, 'ok')
        elif native_error_of(value) is not None:
            self.record.failure(kind, host.process.pid, native_error_of(value), started, finished,
                                short(native_error_of(value), 200), mode)
        else:
            try:
                got = json.loads(message)
            except ValueError:
                got = None
            self.record.count(kind, 'wrong', 'host%d %s: %s; %s' % (
                host.index, mode_name(mode), short(message.decode('utf-8', 'replace'), 200),
                batch_difference(self.known, mode, texts, got)))
            self.record.note('  the request: %s' % json.dumps({'texts': texts, 'mode': mode}, ensure_ascii=False))

    def compare(self, kind, host, message, expected, timeout=OTHER_TIMEOUT):
        host.send(frame(message))
        reply = self.expect_reply(host, timeout)
        try:
            value = canon(reply)
        except ValueError:
            value = None
        if value == expected:
            self.record.count(kind, 'ok')
        else:
            self.record.count(kind, 'wrong', 'reply %s to %r, expected %s' % (
                short(reply.decode('utf-8', 'replace')), message[:100], short(expected)))

    def health(self, host, rng):
        self.compare('native health', host, b'{"action":"health"}', self.known.native_health)

    def empty(self, host, rng):
        message = rng.choice([b'{}', b'{"action":"Health"}', b'{"action":"status","from":"en","to":"es"}',
                              b'{"texts":[],"to":"en"}'])
        strategy = 'highFidelity'
        self.compare('native empty batch', host, message, canon_value(
            {'translations': [], 'detected': [], 'strategy': strategy, 'engine': ENGINE}))

    def broken(self, host, rng):
        message, reply = rng.choice(self.known.native_bad)
        self.compare('native broken frame', host, message, reply, GOOD_TIMEOUT)

    def ending(self, host, rng):
        how = rng.choice(['length 0', 'length over 8 MiB', 'cut mid-message', 'cut mid-length',
                          'oneShot translate', 'oneShot health'])
        kind = 'native ends: ' + how
        if how == 'oneShot translate':
            self.translate(host, rng, one_shot=True)
        elif how == 'oneShot health':
            self.compare(kind, host, b'{"action":"health","oneShot":true}', self.known.native_health)
        else:
            data = {'length 0': struct.pack('<I', 0),
                    'length over 8 MiB': struct.pack('<I', MAX_NATIVE_MESSAGE_BYTES + 1),
                    'cut mid-message': struct.pack('<I', 100) + b'{"texts":["Hello"],',
                    'cut mid-length': b'\x07\x00'}[how]
            host.send(data)
            if how.startswith('cut'):
                host.close_input()
        # Then nothing more, and a clean exit by itself.
        try:
            extra = host.read_exact(1, time.monotonic() + 10)
        except TimeoutError:
            extra = None
        code = host.wait_exit(10)
        if extra is None or code is None:
            self.record.count(kind + ' (end)', 'hung', 'host%d still running 10 s after the frame' % host.index)
            host.process.kill()
        elif extra or code != 0:
            self.record.count(kind + ' (end)', 'wrong', 'host%d wrote %r and exited with %s' % (
                host.index, extra, code))
        elif not how.startswith('oneShot'):
            self.record.count(kind, 'ok')
        self.record.event('host restarts after an ending frame')
        self.retire(host, how)


# ----------------------------------------------------------- the killer

class Killer:
    HANG_LONGEST = 40.0  # seconds a hung program stays stopped at most

    def __init__(self, server_pid, parents, record, stop, interval, rng, hang_share):
        self.server_pid = server_pid
        self.parents = parents
        self.record = record
        self.stop = stop
        self.interval = interval
        self.rng = rng
        self.hang_share = hang_share
        self.stopped = []  # (pid, stat, Strike) of the stops that may still last; under record.lock

    def run(self):
        while not self.stop.wait(self.rng.uniform(*self.interval)):
            self.strike()

    def strike(self):
        parents = self.parents.snapshot()
        with_children = {pid: label for pid, label in parents.items() if children_of(pid)}
        if not with_children:
            return
        # Half the kills for the server, half for the hosts (when they have programs).
        hosts = [pid for pid in with_children if pid != self.server_pid]
        if self.server_pid in with_children and (not hosts or self.rng.random() < 0.5):
            parent = self.server_pid
        else:
            parent = self.rng.choice(hosts)
        candidates = [pid for pid in children_of(parent) if (proc_stat(pid) or ('Z',))[0] != 'Z']
        if not candidates:
            return
        victim = self.rng.choice(candidates)
        stat = proc_stat(victim)
        if stat is None or stat[1] != parent or stat[0] == 'Z':
            return  # gone or reused since it was listed
        name = process_name(victim)
        languages = program_languages(victim, candidates)
        hang = self.rng.random() < self.hang_share
        try:
            os.kill(victim, signal.SIGSTOP if hang else signal.SIGKILL)
        except ProcessLookupError:
            return
        strike = self.record.killed(parent, 'server' if parent == self.server_pid else 'hosts', victim, name,
                                    'stop' if hang else 'kill', languages)
        with self.record.lock:
            self.record.kill_counts['program ' + name] += 1
            if hang:
                self.record.kill_counts['hangs'] += 1
        if hang:
            resume = threading.Timer(self.rng.uniform(0.0, self.HANG_LONGEST), self.resume, (victim, stat, strike))
            resume.daemon = True
            resume.start()
            with self.record.lock:
                self.stopped.append((victim, stat, strike))

    @staticmethod
    def same_process(victim, stat):
        # Same parent and start time, not a pid reused since, and not ended.
        now = proc_stat(victim)
        return now is not None and now[1] == stat[1] and now[2] == stat[2] and now[0] != 'Z'

    def watch_stops(self):
        """Ends the strikes of stopped programs that are gone (the server
        killed them), a few times a second."""
        while not self.stop.wait(0.2):
            with self.record.lock:
                stopped = list(self.stopped)
            for victim, stat, strike in stopped:
                if strike.end is None and not self.same_process(victim, stat):
                    self.record.stop_ended(strike)
            with self.record.lock:
                self.stopped = [entry for entry in self.stopped if entry[2].end is None]

    def resume(self, victim, stat, strike):
        if not self.same_process(victim, stat):
            self.record.stop_ended(strike)
            return
        try:
            os.kill(victim, signal.SIGCONT)
        except ProcessLookupError:
            pass
        self.record.stop_ended(strike)
        self.record.note('continued %d' % victim)


# ----------------------------------------------------------- the monitor

# One look at the server. fds = for_programs + rest; sockets are part of rest.
Sample = collections.namedtuple('Sample', 'seconds rss fds for_programs rest sockets programs threads')


def fd_targets(pid):
    """{descriptor: link target} of a process, or None once it is gone."""
    try:
        names = os.listdir('/proc/%d/fd' % pid)
    except (FileNotFoundError, PermissionError):
        return None
    targets = {}
    for name in names:
        try:
            targets[name] = os.readlink('/proc/%d/fd/%s' % (pid, name))
        except OSError:
            continue  # closed since it was listed
    return targets


def pidfd_pid(pid, fd):
    """The process a pidfd of pid's names (-1 once it is reaped), or None."""
    try:
        with open('/proc/%d/fdinfo/%s' % (pid, fd)) as f:
            for line in f:
                if line.startswith('Pid:'):
                    return int(line.split()[1])
    except (OSError, ValueError):
        return None
    return None


def rss_kb(pid):
    try:
        with open('/proc/%d/status' % pid) as f:
            for line in f:
                if line.startswith('VmRSS:'):
                    return int(line.split()[1])
    except FileNotFoundError:
        return None
    return None


def server_sample(pid, elapsed):
    """A Sample of the server, or None once it is gone. A descriptor is for
    programs while a child of the server holds the other end of its pipe
    (stdin, stdout and the shared error pipe of a pipeline) or while its pidfd
    names a child not yet reaped. A descriptor the server fails to close
    outlives its program and so counts in the rest, which is where a leak of
    descriptors shows."""
    targets = fd_targets(pid)
    rss = rss_kb(pid)
    if targets is None or rss is None:
        return None
    try:
        threads = len(os.listdir('/proc/%d/task' % pid))
    except FileNotFoundError:
        return None
    children = set()
    running = 0
    held = set()   # pipes open in a child
    for child in children_of(pid):
        stat = proc_stat(child)
        if stat is None or stat[1] != pid:
            continue
        children.add(child)
        if stat[0] != 'Z':
            running += 1
        held.update(t for t in (fd_targets(child) or {}).values() if t.startswith('pipe:'))
    for_programs = sockets = 0
    for fd, target in targets.items():
        if target.startswith('pipe:'):
            for_programs += target in held
        elif target == 'anon_inode:[pidfd]':
            for_programs += pidfd_pid(pid, fd) in children
        elif target.startswith('socket:'):
            sockets += 1
    return Sample(elapsed, rss, len(targets), for_programs, len(targets) - for_programs, sockets, running, threads)


def floor_of(samples):
    """The minimum of each figure (the time: that of the last sample)."""
    return Sample(samples[-1].seconds, *(min(column) for column in list(zip(*samples))[1:]))


class Monitor:
    """Zombies every second; the server sampled every second while the load
    runs, a line per window (the warm-up, then each minute) with the window's
    last sample and its floor; children of ended parents that live on
    (orphans)."""

    def __init__(self, server, parents, record, stop, begun, warmup, load_seconds, log):
        self.server = server
        self.parents = parents
        self.record = record
        self.stop = stop
        self.begun = begun
        self.warmup = warmup
        self.load_seconds = load_seconds   # warm-up included
        self.log = log
        self.window = []           # the samples of the window still open
        self.windows = []          # (label, last sample, floor, samples) of those closed
        self.load_over = False
        self.sampling_time = 0.0   # seconds spent sampling, and how many samples
        self.sample_count = 0
        self.before = None         # idle, before the load and after it
        self.after = None
        self.zombie_seen = {}      # (pid, start) -> first seen
        self.zombies = set()       # those past the grace
        self.zombie_max_age = 0.0
        self.known_children = collections.defaultdict(dict)  # parent -> {pid: start}
        self.ended = []            # (parent pid, when)
        self.orphans = []
        self.lock = threading.Lock()

    def run(self):
        while not self.stop.wait(1.0):
            self.tick()

    def tick(self):
        now = time.monotonic()
        alive = set()
        for parent, label in self.parents.snapshot().items():
            for pid in children_of(parent):
                stat = proc_stat(pid)
                if stat is None or stat[1] != parent:
                    continue
                key = (pid, stat[2])
                with self.lock:
                    self.known_children[parent][pid] = stat[2]
                if stat[0] == 'Z':
                    alive.add(key)
                    first = self.zombie_seen.setdefault(key, now)
                    self.zombie_max_age = max(self.zombie_max_age, now - first)
                    if now - first > ZOMBIE_GRACE and key not in self.zombies:
                        self.zombies.add(key)
                        self.record.event('zombies', '%s pid %d (%s) in state Z for over %.0f s' % (
                            label, pid, process_name(pid), ZOMBIE_GRACE))
        for key in [k for k in self.zombie_seen if k not in alive]:
            del self.zombie_seen[key]
        self.check_orphans(now)
        elapsed = time.monotonic() - self.begun
        # The last window is closed by end_of_load, so that no stub of a
        # minute follows it.
        if elapsed < self.load_seconds and not self.stop.is_set():
            self.add(self.take(elapsed))

    def take(self, elapsed):
        started = time.monotonic()
        taken = server_sample(self.server.process.pid, elapsed)
        with self.lock:
            self.sampling_time += time.monotonic() - started
            self.sample_count += 1
        return taken

    def window_of(self, elapsed):
        """(label, end) of the window that elapsed falls in."""
        if elapsed < self.warmup:
            return 'warm-up', self.warmup
        minute = int((elapsed - self.warmup) // 60) + 1
        return 'minute %d' % minute, self.warmup + 60 * minute

    def add(self, taken, last=False):
        with self.lock:
            if self.load_over:
                return
            if taken is not None:
                if self.window and not last and \
                        self.window_of(taken.seconds)[0] != self.window_of(self.window[0].seconds)[0]:
                    self.close_window()
                self.window.append(taken)
            if last:
                if self.window:
                    self.close_window('  (end of the load)')
                self.load_over = True

    def close_window(self, note=''):
        """On the lock."""
        label = self.window_of(self.window[0].seconds)[0]
        entry = (label, self.window[-1], floor_of(self.window), self.window)
        self.windows.append(entry)
        self.window = []
        self.log(self.window_line(label, entry[1], entry[2]) + note)

    def end_of_load(self):
        self.add(self.take(time.monotonic() - self.begun), last=True)

    def idle_after(self, seconds=5):
        """The floor of a few samples once the load is over: a connection the
        server is still closing is not a leak."""
        taken = []
        for _ in range(seconds):
            one = self.take(time.monotonic() - self.begun)
            if one is not None:
                taken.append(one)
            time.sleep(1.0)
        self.after = floor_of(taken) if taken else None
        return self.after

    HEADER = ('  %-10s %5s  %-16s %-11s %-14s %-9s %-9s %-11s %s' % (
        'window', 'at s', 'RSS KB (floor)', 'fds (floor)', 'for programs', 'rest', 'sockets', 'programs', 'threads'))

    @staticmethod
    def window_line(label, raw, floor=None):
        def pair(a, b, width):
            return ('%d (%d)' % (a, b) if floor is not None else '%d' % a).ljust(width)
        f = floor or raw
        return '  %-10s %5.0f  %s %s %s %s %s %s %d' % (
            label, raw.seconds, pair(raw.rss, f.rss, 16), pair(raw.fds, f.fds, 11),
            pair(raw.for_programs, f.for_programs, 14), pair(raw.rest, f.rest, 9),
            pair(raw.sockets, f.sockets, 9), pair(raw.programs, f.programs, 11), raw.threads)

    def parent_ended(self, pid):
        with self.lock:
            self.ended.append((pid, time.monotonic()))

    def check_orphans(self, now, grace=3.0, force=False):
        with self.lock:
            due = [(p, t) for p, t in self.ended if force or now - t >= grace]
            self.ended = [(p, t) for p, t in self.ended if not (force or now - t >= grace)]
            children = {p: self.known_children.pop(p, {}) for p, _ in due}
        for parent, kids in children.items():
            for pid, start in kids.items():
                stat = proc_stat(pid)
                if stat is not None and stat[2] == start and stat[0] != 'Z':
                    self.orphans.append((pid, start))
                    self.record.event('orphaned programs', 'pid %d (%s), child of ended pid %d' % (
                        pid, process_name(pid), parent))

    def end_orphans(self):
        """Our runs' descendants that outlived their parent: ended by pid once
        their identity (start time) is confirmed."""
        for pid, start in self.orphans:
            stat = proc_stat(pid)
            if stat is not None and stat[2] == start:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass

    def resource_verdict(self):
        """(met, lines). The reference is the floor of the first minute after
        the warm-up; over the last half of the minutes after it, each minute's
        floor of RSS and of the descriptors not for programs may be at most
        10% above it; idle after the load, the descriptors not for programs
        and the sockets no more than idle before it. The raw samples go
        beside them."""
        minutes = [w for w in self.windows if w[0].startswith('minute')]
        if len(minutes) < 2:
            return True, ['too few minutes after the warm-up for a verdict (%d)' % len(minutes)]
        _, ref_raw, ref, _ = minutes[0]
        last = minutes[len(minutes) // 2:]
        rss_floors = [w[2].rss for w in last]
        rest_floors = [w[2].rest for w in last]
        rss_ok = max(rss_floors) <= 1.1 * ref.rss
        rest_ok = max(rest_floors) <= 1.1 * ref.rest
        span = '%s to %s' % (last[0][0], last[-1][0].split()[-1]) if len(last) > 1 else last[0][0]
        lines = [
            'reference, the floors of minute 1 after a %.0f s warm-up: RSS %d KB, descriptors not for '
            'programs %d' % (self.warmup, ref.rss, ref.rest),
            '  last half (%s), floors per minute: RSS %d..%d KB (%s), descriptors not for programs %d..%d (%s)' % (
                span, min(rss_floors), max(rss_floors), 'within 10%' if rss_ok else 'NOT within 10%',
                min(rest_floors), max(rest_floors), 'within 10%' if rest_ok else 'NOT within 10%'),
            '  raw beside them, the per-minute samples of the last half against minute 1\'s: RSS %d..%d KB '
            'against %d, descriptors %d..%d against %d (for programs %d..%d against %d, programs running '
            '%d..%d against %d)' % (
                min(w[1].rss for w in last), max(w[1].rss for w in last), ref_raw.rss,
                min(w[1].fds for w in last), max(w[1].fds for w in last), ref_raw.fds,
                min(w[1].for_programs for w in last), max(w[1].for_programs for w in last), ref_raw.for_programs,
                min(w[1].programs for w in last), max(w[1].programs for w in last), ref_raw.programs),
            '  and every 1 s sample of the last half: RSS %d..%d KB, descriptors %d..%d' % (
                min(s.rss for w in last for s in w[3]), max(s.rss for w in last for s in w[3]),
                min(s.fds for w in last for s in w[3]), max(s.fds for w in last for s in w[3])),
        ]
        quiet_ok = True
        before, after = self.before, self.after
        if before and after:
            quiet_ok = after.rest <= before.rest and after.sockets <= before.sockets
            lines.append('idle before and after the load: descriptors not for programs %d and %d, sockets %d and '
                         '%d (%s); all descriptors %d and %d, for %d and %d programs' % (
                             before.rest, after.rest, before.sockets, after.sockets,
                             'no more' if quiet_ok else 'MORE', before.fds, after.fds, before.programs,
                             after.programs))
        if self.sample_count:
            lines.append('%d samples of the server, %.0f ms each on average' % (
                self.sample_count, 1000 * self.sampling_time / self.sample_count))
        return rss_ok and rest_ok and quiet_ok, lines


# ----------------------------------------------------------- main

def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--binary', required=True)
    parser.add_argument('--minutes', type=float, default=10.0)
    parser.add_argument('--warmup', type=float, default=float(os.environ.get('WARMUP', 120)),
                        help='seconds of load before the minutes that are measured')
    parser.add_argument('--clients', type=int, default=int(os.environ.get('CLIENTS', 32)))
    parser.add_argument('--hosts', type=int, default=int(os.environ.get('HOSTS', 4)))
    parser.add_argument('--kill-every', default=os.environ.get('KILL_EVERY', '2-5'),
                        help='seconds between kills, a range: 2-5')
    parser.add_argument('--hang-share', type=float, default=float(os.environ.get('HANG_SHARE', 0.5)),
                        help='the share of strikes that stop a program (SIGSTOP, SIGCONT after 0-40 s) '
                             'instead of killing it')
    parser.add_argument('--seed', type=int, default=int(os.environ.get('SEED', 0)) or None)
    parser.add_argument('--strict', action='store_true', default=os.environ.get('SOAK_STRICT') == '1',
                        help='failures after two kills count as failed good requests')
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else secrets.randbits(31)
    interval = tuple(float(x) for x in args.kill_every.split('-')) if '-' in args.kill_every else (
        float(args.kill_every), float(args.kill_every))

    def log(text):
        print(text, flush=True)

    # SIGTERM ends the run like a Ctrl-C: everything started here is stopped.
    def terminated(*_):
        raise KeyboardInterrupt()
    signal.signal(signal.SIGTERM, terminated)
    work = tempfile.mkdtemp(prefix='lumaglot-soak-')
    record = Record(os.path.join(work, 'soak.log'))
    stop = threading.Event()
    parents = Parents()
    server = Server(args.binary, secrets.token_hex(16), work)
    native = None
    monitor = None
    threads = []
    interrupted = False
    rng = random.Random(seed)
    try:
        log('== soak: %.0f s warm-up and %.1f min, %d HTTP clients, %d native hosts, a kill every %g-%g s, '
            'seed %d; %d cores, load average %s' % (
                args.warmup, args.minutes, args.clients, args.hosts, interval[0], interval[1], seed,
                len(os.sched_getaffinity(0)), ' '.join(open('/proc/loadavg').read().split()[:3])))
        server.start()
        parents.add(server.process.pid, 'server')
        log('server pid %d on 127.0.0.1:%d' % (server.process.pid, server.port))
        known = quiet_run(server, seed, rng, log)
        quiet_native(args.binary, work, known, log)
        for mode, text, why in known.excluded:
            shown = text.decode('utf-8', 'replace') if isinstance(text, bytes) else text
            log('  left out (%s): %s: %s' % (mode if isinstance(mode, str) else mode_name(mode),
                                             short(json.dumps(shown, ensure_ascii=False), 60), why))

        begun = time.monotonic()
        monitor = Monitor(server, parents, record, stop, begun, args.warmup, args.warmup + args.minutes * 60, log)
        log('== load: the server sampled every second; per window its last sample and, in brackets, the floor '
            '(minimum) of its samples; descriptors = for programs (pipes to running pipeline programs, their '
            'pidfds) + rest (sockets among them)')
        log(Monitor.HEADER)
        monitor.before = monitor.take(0.0)
        if monitor.before:
            log(Monitor.window_line('idle', monitor.before) + '  (before the load)')
        load = Load(server, known, record, stop, args.clients)
        native = NativeLoad(args.binary, work, known, record, stop, parents, monitor)
        threads = [threading.Thread(target=load.run, args=(rng.randrange(1 << 30),), daemon=True)
                   for _ in range(args.clients)]
        threads += [threading.Thread(target=native.run, args=(i + 1, rng.randrange(1 << 30)), daemon=True)
                    for i in range(args.hosts)]
        killer = Killer(server.process.pid, parents, record, stop, interval, random.Random(rng.randrange(1 << 30)),
                        args.hang_share)
        threads += [threading.Thread(target=killer.run, daemon=True), threading.Thread(target=killer.watch_stops, daemon=True),
                    threading.Thread(target=monitor.run, daemon=True)]
        for thread in threads:
            thread.start()
        deadline = begun + args.warmup + args.minutes * 60
        while time.monotonic() < deadline:
            time.sleep(min(1.0, max(0.0, deadline - time.monotonic())))
            if server.process.poll() is not None:
                record.event('crashes', 'the server ended with %s during the load' % server.process.returncode)
                break
        if server.process.poll() is None:
            monitor.end_of_load()
        stop.set()
        for thread in threads:
            thread.join(OTHER_TIMEOUT + GOOD_TIMEOUT if thread is not threads[-1] else 5)
        stuck = sum(1 for t in threads if t.is_alive())
        if stuck:
            record.event('clients still waiting at the end', '%d threads' % stuck)
        if server.process.poll() is None:
            time.sleep(2)
            monitor.tick()
            if monitor.idle_after():
                log(Monitor.window_line('idle', monitor.after) + '  (after the load: the floor of 5 samples)')
    except KeyboardInterrupt:
        interrupted = True
        stop.set()
        log('interrupted: stopping everything started here')
    finally:
        stop.set()
        record.frozen = interrupted
        if native is not None:
            for host in native.hosts:
                try:
                    host.stop()
                except Exception:
                    pass
        server_pid = server.process.pid if server.process else None
        if server.process and server.process.poll() is None:
            server.stop()
            if monitor is not None:
                monitor.parent_ended(server_pid)
        elif server.process and server.process.returncode is not None and not interrupted and \
                monitor is not None and 'crashes' not in record.events:
            record.event('crashes', 'the server ended with %s' % server.process.returncode)
        if monitor is not None:
            time.sleep(3)
            monitor.check_orphans(time.monotonic(), force=True)
            monitor.end_orphans()
    status = report(args, record, monitor, server, native, log)
    if status == 0 and not interrupted:
        shutil.rmtree(work, ignore_errors=True)
    else:
        log('details of the run (every wrong answer, failure and kill): %s' % record.log_path)
    return 130 if interrupted else status


def report(args, record, monitor, server, native, log):
    log('')
    log('%-36s %7s %7s %6s %7s %11s %5s' % ('kind', 'sent', 'ok', 'wrong', 'failed', 'after kills', 'hung'))
    for kind in sorted(record.counts):
        row = record.counts[kind]
        log('%-36s %7d %7d %6d %7d %11d %5d' % (kind, row['sent'], row['ok'], row['wrong'], row['failed'],
                                                row['after_kill'], row['hung']))
    log('%-36s %7d %7d %6d %7d %11d %5d' % ('all', *(record.total(c) for c in Record.COLUMNS)))
    log('')
    log('strikes: %d of the server\'s programs, %d of the hosts\', %d of them hangs (%s)' % (
        record.kill_counts['server'], record.kill_counts['hosts'], record.kill_counts['hangs'],
        ', '.join('%s %d' % (k[8:], v) for k, v in sorted(record.kill_counts.items()) if k.startswith('program '))))
    log('host restarts after an ending frame: %d' % record.events['host restarts after an ending frame'])
    if record.failure_messages:
        log('error messages of failed good requests (digits as #):')
        for message, n in record.failure_messages.most_common(6):
            log('  %5d  %s' % (n, message))
    if monitor is not None:
        verdict, lines = monitor.resource_verdict()
        log('server resources:')
        for line in lines:
            log('  ' + line)
        log('zombies seen: longest in state Z %.1f s' % monitor.zombie_max_age)
    else:
        verdict = True
    later = server.later_output()
    stderr_lines = len(later) + sum(len(h.stderr_output()) for h in (native.hosts if native else []))
    figures = [
        ('wrong answers', record.total('wrong')),
        ('failed good requests', record.total('failed') + (record.total('after_kill') if args.strict else 0)),
        ('hung requests', record.total('hung')),
        ('zombies (over %.0f s in state Z)' % ZOMBIE_GRACE, record.events['zombies']),
        ('crashes', record.events['crashes']),
        ('orphaned programs', record.events['orphaned programs']),
        ('standard error output', stderr_lines),
        ('driver errors', record.events['driver errors']),
    ]
    log('')
    log('failed after two kills: %d%s' % (record.total('after_kill'),
                                          ' (counted as failed good requests: --strict)' if args.strict else
                                          ' (texts caught in two deaths or hangs; not counted as failed)'))
    for name, value in figures:
        log('%-36s %d%s' % (name, value, '' if value == 0 else '   <-- must be 0'))
    log('%-36s %s' % ('RSS and descriptors steady', 'yes' if verdict else 'NO'))
    for column in ('wrong', 'failed', 'hung'):
        for example in record.examples[column]:
            log('  %s: %s' % (column, short(example, 600)))
    for name, examples in record.event_examples.items():
        for example in examples:
            log('  %s: %s' % (name, example))
    for line in later[:8]:
        log('  server stderr: %s' % short(line, 200))
    for host in (native.hosts if native else []):
        for line in host.stderr_output()[:4]:
            log('  host stderr: %s' % line)
    return 1 if any(value for _, value in figures) else 0


if __name__ == '__main__':
    sys.exit(main())
