"""The pieces the browser tests are made of: the lumaglot server, a recording
proxy, a loopback web page, and headless Chromium driven through the DevTools
protocol over a pipe. Standard library only.

Every wait is bounded, and everything started here is ended by its own id: the
server by its pid, the browser by the process group it leads.
"""

import base64
import faulthandler
import fcntl
import hashlib
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
EXTENSION_SOURCE = os.path.join(HERE, 'extension')


class HarnessError(Exception):
    pass


# What to end if the run must be cut short: pid -> whether it leads a group,
# and the temporary folders to remove.
_started = {}
_workspaces = set()
_started_lock = threading.Lock()


def _register(pid, group):
    with _started_lock:
        _started[pid] = group


def _unregister(pid):
    with _started_lock:
        _started.pop(pid, None)


def end_everything_started():
    """Kills, by their own ids, the servers and browser groups still
    running: for a watchdog or a signal, when orderly teardown cannot run."""
    with _started_lock:
        started = list(_started.items())
    for pid, group in started:
        try:
            if group:
                os.killpg(pid, signal.SIGKILL)
            else:
                os.kill(pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
    with _started_lock:
        workspaces = list(_workspaces)
    for root in workspaces:
        shutil.rmtree(root, ignore_errors=True)


def wait_until(predicate, timeout, what, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise HarnessError('timed out after %.0f s waiting for %s' % (timeout, what))
        time.sleep(interval)


def extension_id(manifest):
    """The ID Chromium gives an extension whose manifest carries "key"."""
    der = base64.b64decode(manifest['key'])
    digest = hashlib.sha256(der).hexdigest()[:32]
    return ''.join(chr(ord('a') + int(c, 16)) for c in digest)


def load_manifest():
    with open(os.path.join(EXTENSION_SOURCE, 'manifest.json'), encoding='utf-8') as f:
        return json.load(f)


def write_extension(directory, host_permissions):
    """Writes one variant of the test extension into directory: the same
    worker and key, with or without host access to the loopback server."""
    os.makedirs(directory)
    manifest = load_manifest()
    if host_permissions:
        manifest['host_permissions'] = ['http://127.0.0.1/*']
    with open(os.path.join(directory, 'manifest.json'), 'w', encoding='utf-8') as f:
        json.dump(manifest, f, indent=2)
    shutil.copy(os.path.join(EXTENSION_SOURCE, 'worker.js'), directory)
    return extension_id(manifest)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def process_state(pid):
    """'gone', 'zombie' or 'running' for a pid we may not be the parent of."""
    try:
        with open('/proc/%d/stat' % pid, encoding='ascii', errors='replace') as f:
            stat = f.read()
    except FileNotFoundError:
        return 'gone'
    state = stat.rsplit(')', 1)[1].split()[0]
    return 'zombie' if state in ('Z', 'X') else 'running'


def counting_launcher(folder, binary):
    """A host program that notes the pid of every start in a log, then
    becomes lumaglot; returns (launcher path, log path)."""
    log = os.path.join(folder, 'starts.log')
    launcher = os.path.join(folder, 'lumaglot-counting')
    with open(launcher, 'w', encoding='utf-8') as f:
        f.write('#!/bin/sh\necho "$$" >> \'%s\'\nexec \'%s\' "$@"\n' % (log, binary))
    os.chmod(launcher, 0o755)
    return launcher, log


def host_starts(log):
    try:
        with open(log, encoding='ascii') as f:
            return [int(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def wait_for_exit(pid, timeout):
    """Reaps the child pid; whether it exited within timeout seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            reaped, _ = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return True
        if reaped:
            return True
        time.sleep(0.05)
    return False


class LumaglotServer:
    """The built lumaglot in server mode on a free loopback port, the token
    given through the environment as a service would give it."""

    def __init__(self, binary, token):
        self.binary = binary
        self.token = token
        self.process = None
        self.port = None
        self.stderr_lines = []

    def start(self, timeout=20):
        for _ in range(3):  # the free port may be taken before lumaglot binds it
            self.port = free_port()
            env = dict(os.environ, QUORVANE_BRIDGE_TOKEN=self.token)
            self.stderr_lines = []
            self.process = subprocess.Popen(
                [self.binary, '--host', '127.0.0.1', '--port', str(self.port)],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
            _register(self.process.pid, False)
            ready = threading.Event()
            threading.Thread(target=self._read_stderr, args=(self.process, ready), daemon=True).start()
            expected = 'lumaglot listening on http://127.0.0.1:%d' % self.port
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                if any(line == expected for line in self.stderr_lines):
                    return self
                if self.process.poll() is not None:
                    break
                ready.wait(0.05)
            self.stop()
            if not any('Failed to start listener' in line for line in self.stderr_lines):
                break
        raise HarnessError('lumaglot did not report "lumaglot listening on http://127.0.0.1:%s"; '
                           'stderr: %r' % (self.port, self.stderr_lines))

    def _read_stderr(self, process, ready):
        for raw in process.stderr:
            self.stderr_lines.append(raw.decode('utf-8', 'replace').rstrip('\n'))
            ready.set()

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)
        if self.process:
            _unregister(self.process.pid)


def raw_http(port, method, path, headers=None, body=b'', timeout=10):
    """One request on a fresh connection, exactly as given; returns
    (status, {lower-case name: [values]}, body bytes). The response is read
    to the end, since lumaglot closes every connection after answering."""
    lines = ['%s %s HTTP/1.1' % (method, path), 'Host: 127.0.0.1:%d' % port]
    for name, value in (headers or {}).items():
        lines.append('%s: %s' % (name, value))
    if body or method == 'POST':
        lines.append('Content-Length: %d' % len(body))
    data = ('\r\n'.join(lines) + '\r\n\r\n').encode('utf-8') + body
    with socket.create_connection(('127.0.0.1', port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    response = b''.join(chunks)
    head, _, rest = response.partition(b'\r\n\r\n')
    head_lines = head.decode('utf-8').split('\r\n')
    status = int(head_lines[0].split(' ')[1])
    fields = {}
    for line in head_lines[1:]:
        name, _, value = line.partition(':')
        fields.setdefault(name.strip().lower(), []).append(value.strip())
    return status, fields, rest


class RecordingProxy:
    """A TCP relay in front of lumaglot that notes the head of every request
    and of every answer, so a test can see what the browser really sent (a
    preflight, or none) and what it got back. With refuse_preflight it answers
    every OPTIONS itself with a bare 403 instead of relaying it; with
    record_bodies it also keeps each request's body, as 'body'. With answers
    (text sent -> translation), a translation lumaglot gives for one of
    those texts is replaced by the scripted one: what the engine will not
    reliably give (placeholders moved just so) comes back all the same."""

    REFUSAL = (b'HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n')

    def __init__(self, upstream_port, refuse_preflight=False, record_bodies=False, answers=None):
        self.upstream_port = upstream_port
        self.refuse_preflight = refuse_preflight
        self.answers = answers or {}
        self.record_bodies = record_bodies or bool(self.answers)  # a substitution reads the texts sent
        self.listener = socket.create_server(('127.0.0.1', 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.exchanges = []  # {'request': head text, 'response': head text}, in arrival order
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.listener.close()

    def clear(self):
        with self.lock:
            self.exchanges = []

    def requests(self):
        with self.lock:
            return [dict(e) for e in self.exchanges]

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._relay, args=(client,), daemon=True).start()

    def _relay(self, client):
        with client:
            client.settimeout(20)
            try:
                data = b''
                while b'\r\n\r\n' not in data and len(data) < 65536:
                    chunk = client.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                if not data:
                    return  # a speculative connection that never sent anything
                record = {'request': data.split(b'\r\n\r\n', 1)[0].decode('utf-8', 'replace'),
                          'response': ''}
                if self.record_bodies:
                    data = self._read_body(client, data, record)
                with self.lock:
                    self.exchanges.append(record)
                if self.refuse_preflight and data.startswith(b'OPTIONS '):
                    record['response'] = self.REFUSAL.split(b'\r\n\r\n')[0].decode()
                    client.sendall(self.REFUSAL)
                    return
                self.before_upstream(data)
                with socket.create_connection(('127.0.0.1', self.upstream_port), timeout=20) as upstream:
                    upstream.sendall(data)
                    threading.Thread(target=self._pump, args=(client, upstream), daemon=True).start()
                    if self.answers and data.startswith(b'POST '):
                        answer = self._substituted(record.get('body', ''), self._read_all(upstream))
                        record['response'] = answer.split(b'\r\n\r\n', 1)[0].decode('utf-8', 'replace')
                        client.sendall(answer)
                        return
                    answer = b''
                    while True:
                        chunk = upstream.recv(65536)
                        if not chunk:
                            break
                        if b'\r\n\r\n' not in answer:
                            answer += chunk
                            record['response'] = answer.split(b'\r\n\r\n', 1)[0].decode('utf-8', 'replace')
                        client.sendall(chunk)
            except OSError:
                pass

    def before_upstream(self, data):
        """Called with what was read of a request before it is passed on."""

    @staticmethod
    def _read_all(upstream):
        """lumaglot's whole answer: it closes the connection once it has answered."""
        chunks = []
        while True:
            chunk = upstream.recv(65536)
            if not chunk:
                return b''.join(chunks)
            chunks.append(chunk)

    def _substituted(self, body, answer):
        """answer, with the scripted translation of each text of body that
        has one (and its Content-Length to match)."""
        head, _, reply = answer.partition(b'\r\n\r\n')
        try:
            texts = json.loads(body)['texts']
            result = json.loads(reply)
        except (ValueError, KeyError, TypeError):
            return answer  # not a translation (an error answer, a health check)
        if not isinstance(result, dict) or not isinstance(result.get('translations'), list):
            return answer
        for i, text in enumerate(texts):
            if text in self.answers and i < len(result['translations']):
                result['translations'][i] = self.answers[text]
        reply = json.dumps(result, ensure_ascii=False).encode('utf-8')
        lines = [line for line in head.split(b'\r\n') if not line.lower().startswith(b'content-length:')]
        return b'\r\n'.join(lines + [b'Content-Length: %d' % len(reply)]) + b'\r\n\r\n' + reply

    @staticmethod
    def _read_body(client, data, record):
        """Reads the rest of the body announced by Content-Length; returns
        everything read so far."""
        head, _, body = data.partition(b'\r\n\r\n')
        length = 0
        for line in head.split(b'\r\n')[1:]:
            name, _, value = line.partition(b':')
            if name.strip().lower() == b'content-length':
                length = int(value.strip())
        while len(body) < length:
            chunk = client.recv(65536)
            if not chunk:
                break
            body += chunk
        record['body'] = body.decode('utf-8', 'replace')
        return head + b'\r\n\r\n' + body

    @staticmethod
    def _pump(source, sink):
        try:
            while True:
                chunk = source.recv(65536)
                if not chunk:
                    break
                sink.sendall(chunk)
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass


WEB_PAGE = b"""<!doctype html>
<html><head><meta charset="utf-8"><title>an ordinary web page</title>
<script>
async function tryFetch(url, init) {
  try {
    const response = await fetch(url, init);
    return {ok: true, status: response.status, text: await response.text()};
  } catch (e) {
    return {ok: false, error: String(e)};
  }
}
</script></head><body>web page</body></html>
"""


class WebPageServer:
    """An ordinary http:// page on loopback: the kind of origin lumaglot must
    refuse."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path != '/page.html':
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header('Content-Type', 'text/html; charset=utf-8')
                self.send_header('Content-Length', str(len(WEB_PAGE)))
                self.end_headers()
                self.wfile.write(WEB_PAGE)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        self.port = self.server.server_address[1]
        self.origin = 'http://127.0.0.1:%d' % self.port
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class DevToolsError(HarnessError):
    pass


class DevToolsPipe:
    """The browser's end of --remote-debugging-pipe: commands go to its
    descriptor 3 and replies come from its descriptor 4, each a JSON text
    followed by a NUL byte."""

    def __init__(self, command_fd, reply_fd):
        self.command_fd = command_fd
        self.reply_fd = reply_fd
        self.condition = threading.Condition()
        self.replies = {}
        self.events = []
        self.closed = False
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        buffer = b''
        while True:
            try:
                chunk = os.read(self.reply_fd, 1 << 16)
            except OSError:
                chunk = b''
            if not chunk:
                with self.condition:
                    self.closed = True
                    self.condition.notify_all()
                return
            buffer += chunk
            *messages, buffer = buffer.split(b'\0')
            with self.condition:
                for raw in messages:
                    message = json.loads(raw)
                    if 'id' in message:
                        self.replies[message['id']] = message
                    else:
                        self.events.append(message)
                self.condition.notify_all()

    def call(self, method, params=None, session=None, timeout=15):
        with self.condition:
            self.next_id += 1
            call_id = self.next_id
        message = {'id': call_id, 'method': method, 'params': params or {}}
        if session:
            message['sessionId'] = session
        data = json.dumps(message).encode('utf-8') + b'\0'
        while data:
            written = os.write(self.command_fd, data)
            data = data[written:]
        deadline = time.monotonic() + timeout
        with self.condition:
            while call_id not in self.replies:
                remaining = deadline - time.monotonic()
                if self.closed:
                    raise DevToolsError('the browser closed the pipe during %s' % method)
                if remaining <= 0:
                    raise DevToolsError('no reply to %s within %.0f s' % (method, timeout))
                self.condition.wait(remaining)
            reply = self.replies.pop(call_id)
        if 'error' in reply:
            raise DevToolsError('%s failed: %s' % (method, reply['error']))
        return reply.get('result', {})

    def close(self):
        for fd in (self.command_fd, self.reply_fd):
            try:
                os.close(fd)
            except OSError:
                pass


def find_chromium():
    candidate = os.environ.get('LUMAGLOT_CHROMIUM') or shutil.which('chromium')
    if not candidate or not os.access(candidate, os.X_OK):
        raise HarnessError('chromium not found: install it (scripts/setup.sh does) '
                           'or set LUMAGLOT_CHROMIUM to its path')
    return candidate


def _high_fd(fd):
    """A copy of fd numbered 10 or above, so that placing the copies on the
    browser's descriptors 3 and 4 can never overwrite one with the other."""
    copy = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
    os.close(fd)
    return copy


class Browser:
    """Headless Chromium with one unpacked extension, in a fresh user data
    directory, in a process group of its own."""

    def __init__(self, workspace, extension_dir, env=None, arguments=()):
        self.extension_dir = extension_dir
        self.arguments = list(arguments)
        self.user_data_dir = workspace.user_data_dir
        self.log_path = workspace.path('browser.log')
        # The browser writes crash-report settings and desktop settings under
        # the home folder: keep them in the workspace too.
        self.env = dict(env or os.environ)
        for name, folder in (('HOME', 'home'), ('XDG_CONFIG_HOME', 'home/.config'),
                             ('XDG_CACHE_HOME', 'home/.cache')):
            self.env[name] = workspace.path(folder)
            os.makedirs(self.env[name], exist_ok=True)
        self.pid = None
        self.devtools = None

    def start(self):
        chromium = find_chromium()
        arguments = [
            chromium, '--headless=new', '--disable-gpu', '--disable-quic', '--no-first-run',
            '--disable-background-networking', '--disable-component-update', '--disable-sync',
            '--user-data-dir=' + self.user_data_dir,
            '--load-extension=' + self.extension_dir,
            '--disable-extensions-except=' + self.extension_dir,
            '--remote-debugging-pipe',
        ] + self.arguments
        if os.geteuid() == 0:
            arguments.append('--no-sandbox')  # Chromium refuses to run its sandbox as root
        arguments.append('about:blank')
        command_read, command_write = (_high_fd(fd) for fd in os.pipe())
        reply_read, reply_write = (_high_fd(fd) for fd in os.pipe())
        try:
            self.pid = os.posix_spawn(chromium, arguments, self.env, file_actions=[
                (os.POSIX_SPAWN_OPEN, 0, '/dev/null', os.O_RDONLY, 0),
                (os.POSIX_SPAWN_OPEN, 1, self.log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600),
                (os.POSIX_SPAWN_DUP2, 1, 2),
                (os.POSIX_SPAWN_DUP2, command_read, 3),
                (os.POSIX_SPAWN_DUP2, reply_write, 4),
            ], setpgroup=0)
            _register(self.pid, True)
        finally:
            os.close(command_read)
            os.close(reply_write)
        self.devtools = DevToolsPipe(command_write, reply_read)
        self.devtools.call('Browser.getVersion', timeout=30)
        return self

    def log(self):
        try:
            with open(self.log_path, encoding='utf-8', errors='replace') as f:
                return f.read()[-4000:]
        except OSError:
            return ''

    def attach_worker(self, ext_id, ready_function, timeout=30):
        """Attaches to the extension's service worker once its script has run."""
        prefix = 'chrome-extension://%s/' % ext_id

        def worker_target():
            targets = self.devtools.call('Target.getTargets')['targetInfos']
            for target in targets:
                if target['type'] == 'service_worker' and target['url'].startswith(prefix):
                    return target
            return None

        try:
            target = wait_until(worker_target, timeout, 'the service worker of ' + prefix, 0.1)
        except HarnessError as e:
            raise HarnessError('%s; browser log:\n%s' % (e, self.log())) from None
        session = self.devtools.call('Target.attachToTarget',
                                     {'targetId': target['targetId'], 'flatten': True})['sessionId']
        self.wait_for_function(session, ready_function, timeout)
        return session

    def open_page(self, url, ready_function, timeout=30):
        target_id = self.devtools.call('Target.createTarget', {'url': url})['targetId']
        session = self.devtools.call('Target.attachToTarget',
                                     {'targetId': target_id, 'flatten': True})['sessionId']
        self.wait_for_function(session, ready_function, timeout)
        return session

    def wait_for_function(self, session, name, timeout):
        def defined():
            try:
                return self.evaluate(session, "typeof %s === 'function'" % name, timeout=5)
            except DevToolsError:
                return False  # the context may not exist yet
        wait_until(defined, timeout, name + ' to be defined', 0.1)

    def evaluate(self, session, expression, timeout=30):
        result = self.devtools.call('Runtime.evaluate', {
            'expression': expression, 'awaitPromise': True, 'returnByValue': True,
        }, session=session, timeout=timeout)
        if 'exceptionDetails' in result:
            raise DevToolsError('%s threw: %s' % (expression[:200], result['exceptionDetails']))
        return result['result'].get('value')

    def call_function(self, session, name, *arguments, timeout=30):
        """Runs name(...arguments) and returns the value it resolves to."""
        return self.evaluate(session, '%s(...%s)' % (name, json.dumps(list(arguments))), timeout)

    def close(self):
        if self.pid is None:
            return
        if self.devtools:
            try:
                self.devtools.call('Browser.close', timeout=5)
            except DevToolsError:
                pass  # the pipe may close before the reply comes
        exited = wait_for_exit(self.pid, 10)
        # Helpers of the browser may outlive it; they are in its group.
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        if not exited:
            wait_for_exit(self.pid, 5)
        if self.devtools:
            self.devtools.close()
        _unregister(self.pid)
        self.pid = None


class Workspace:
    """A fresh temporary directory for one browser: its user data, its
    extension variant and its log."""

    def __init__(self, prefix):
        self.root = tempfile.mkdtemp(prefix=prefix)
        with _started_lock:
            _workspaces.add(self.root)
        self.user_data_dir = os.path.join(self.root, 'profile')
        os.makedirs(self.user_data_dir)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)
        with _started_lock:
            _workspaces.discard(self.root)


def run_bounded(unittest_argv, budget_seconds, name):
    """Runs the tests of the __main__ module within budget_seconds: past it,
    or on SIGTERM or SIGINT, everything started here is ended by its id and
    the process exits with 1. Exits with the tests' outcome."""
    started = time.monotonic()

    def abort(reason):
        print('%s: %s; ending what they started' % (name, reason), file=sys.stderr)
        faulthandler.dump_traceback(all_threads=True)
        end_everything_started()
        os._exit(1)

    watchdog = threading.Timer(budget_seconds, abort, ['over %d s' % budget_seconds])
    watchdog.daemon = True
    watchdog.start()
    signal.signal(signal.SIGTERM, lambda *_: abort('terminated'))
    signal.signal(signal.SIGINT, lambda *_: abort('interrupted'))
    program = unittest.main(argv=unittest_argv, exit=False, verbosity=2)
    print('%s took %.1f s' % (name, time.monotonic() - started), file=sys.stderr)
    sys.exit(0 if program.result.wasSuccessful() else 1)
