"""Headless Firefox ESR driven through WebDriver BiDi, without geckodriver:
Firefox opens the BiDi WebSocket itself (--remote-debugging-port), and a
small WebSocket client here speaks to it. Standard library only.

Firefox runs in a process group of its own, registered with browser_harness
so that its watchdog ends it too; its home folder is the test's, since
Firefox reads native-messaging host manifests from $HOME/.mozilla only.
"""

import base64
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import struct
import threading
import time

import browser_harness as h

WEBSOCKET_GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11'


class WebSocket:
    """A client end of RFC 6455 for text messages: masked frames out,
    fragmented or whole frames in, pings answered."""

    def __init__(self, host, port, path, timeout=10):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode('ascii')
        self.sock.sendall(('GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\n'
                           'Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n'
                           'Sec-WebSocket-Version: 13\r\n\r\n' % (path, host, port, key)).encode('ascii'))
        self.buffer = b''
        while b'\r\n\r\n' not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise h.HarnessError('the WebSocket server closed during the handshake')
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b'\r\n\r\n', 1)
        lines = head.decode('latin-1').split('\r\n')
        if ' 101 ' not in lines[0] + ' ':
            raise h.HarnessError('WebSocket handshake refused: %s' % lines[0])
        accept = base64.b64encode(hashlib.sha1((key + WEBSOCKET_GUID).encode()).digest()).decode()
        if not any(line.lower() == 'sec-websocket-accept: ' + accept.lower() for line in lines[1:]):
            raise h.HarnessError('WebSocket handshake without the right Sec-WebSocket-Accept')
        self.sock.settimeout(None)
        self.send_lock = threading.Lock()

    def _frame(self, opcode, payload):
        length = len(payload)
        if length < 126:
            head = struct.pack('!BB', 0x80 | opcode, 0x80 | length)
        elif length < 1 << 16:
            head = struct.pack('!BBH', 0x80 | opcode, 0x80 | 126, length)
        else:
            head = struct.pack('!BBQ', 0x80 | opcode, 0x80 | 127, length)
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        with self.send_lock:
            self.sock.sendall(head + mask + masked)

    def send(self, text):
        self._frame(0x1, text.encode('utf-8'))

    def _read(self, count):
        while len(self.buffer) < count:
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                raise EOFError
            self.buffer += chunk
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def receive(self):
        """The next text message, or None once the connection is closed."""
        message = b''
        try:
            while True:
                first, second = self._read(2)
                length = second & 0x7f
                if length == 126:
                    length = struct.unpack('!H', self._read(2))[0]
                elif length == 127:
                    length = struct.unpack('!Q', self._read(8))[0]
                mask = self._read(4) if second & 0x80 else None
                payload = self._read(length)
                if mask:
                    payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
                opcode = first & 0x0f
                if opcode == 0x8:
                    return None
                if opcode == 0x9:
                    self._frame(0xA, payload)
                    continue
                if opcode in (0x0, 0x1, 0x2):
                    message += payload
                    if first & 0x80:
                        return message.decode('utf-8')
        except (EOFError, OSError):
            return None

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class BiDiError(h.HarnessError):
    pass


class BiDi:
    """Commands and their replies, matched by id; events are kept in order."""

    def __init__(self, websocket):
        self.websocket = websocket
        self.condition = threading.Condition()
        self.replies = {}
        self.events = []
        self.closed = False
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            text = self.websocket.receive()
            with self.condition:
                if text is None:
                    self.closed = True
                    self.condition.notify_all()
                    return
                message = json.loads(text)
                if 'id' in message and message.get('type') in ('success', 'error'):
                    self.replies[message['id']] = message
                else:
                    self.events.append(message)
                self.condition.notify_all()

    def call(self, method, params=None, timeout=30):
        with self.condition:
            self.next_id += 1
            call_id = self.next_id
        self.websocket.send(json.dumps({'id': call_id, 'method': method, 'params': params or {}}))
        deadline = time.monotonic() + timeout
        with self.condition:
            while call_id not in self.replies:
                remaining = deadline - time.monotonic()
                if self.closed:
                    raise BiDiError('Firefox closed the connection during %s' % method)
                if remaining <= 0:
                    raise BiDiError('no reply to %s within %.0f s' % (method, timeout))
                self.condition.wait(remaining)
            reply = self.replies.pop(call_id)
        if reply['type'] == 'error':
            raise BiDiError('%s failed: %s: %s' % (method, reply.get('error'), reply.get('message')))
        return reply.get('result', {})


def find_firefox():
    candidate = (os.environ.get('LUMAGLOT_FIREFOX') or shutil.which('firefox-esr')
                 or shutil.which('firefox'))
    if not candidate or not os.access(candidate, os.X_OK):
        raise h.HarnessError('firefox-esr not found: install it (scripts/setup.sh does) '
                             'or set LUMAGLOT_FIREFOX to its path')
    return candidate


# Firefox calls Mozilla's services by itself; a dead proxy for everything but
# loopback keeps it on this machine.
OFFLINE_PREFS = {
    'network.proxy.type': 1,
    'network.proxy.http': '127.0.0.1',
    'network.proxy.http_port': 9,
    'network.proxy.ssl': '127.0.0.1',
    'network.proxy.ssl_port': 9,
    'network.proxy.no_proxies_on': '127.0.0.1,localhost',
    'network.proxy.allow_hijacking_localhost': False,
}


class Firefox:
    """Headless Firefox in a fresh profile and home folder of the workspace.
    extension_uuids maps add-on IDs to the UUIDs of their moz-extension://
    origins, fixed before start. Started with --remote-allow-system-access,
    so that the harness can also evaluate in the browser's own window
    (chrome_evaluate): what Firefox noted about an add-on's manifest, and the
    errors in its console, are read there."""

    def __init__(self, workspace, extension_uuids=None):
        self.workspace = workspace
        self.home = workspace.path('home')
        self.profile = workspace.path('firefox-profile')
        self.log_path = workspace.path('firefox.log')
        os.makedirs(self.home, exist_ok=True)
        os.makedirs(self.profile, exist_ok=True)
        prefs = dict(OFFLINE_PREFS)
        if extension_uuids:
            prefs['extensions.webextensions.uuids'] = json.dumps(extension_uuids)
        with open(os.path.join(self.profile, 'user.js'), 'w', encoding='utf-8') as f:
            for name, value in prefs.items():
                f.write('user_pref(%s, %s);\n' % (json.dumps(name), json.dumps(value)))
        self.pid = None
        self.websocket = None
        self.bidi = None

    def start(self, timeout=40):
        firefox = find_firefox()
        env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, '.config'),
                   XDG_CACHE_HOME=os.path.join(self.home, '.cache'), MOZ_CRASHREPORTER_DISABLE='1')
        arguments = [firefox, '--headless', '--no-remote', '--remote-debugging-port', '0',
                     '--remote-allow-system-access', '--profile', self.profile]
        self.pid = os.posix_spawn(firefox, arguments, env, file_actions=[
            (os.POSIX_SPAWN_OPEN, 0, '/dev/null', os.O_RDONLY, 0),
            (os.POSIX_SPAWN_OPEN, 1, self.log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600),
            (os.POSIX_SPAWN_DUP2, 1, 2),
        ], setpgroup=0)
        h._register(self.pid, True)

        def listening():
            match = re.search(r'WebDriver BiDi listening on ws://127\.0\.0\.1:(\d+)', self.log())
            return int(match.group(1)) if match else None

        try:
            port = h.wait_until(listening, timeout, 'Firefox to open WebDriver BiDi', 0.1)
        except h.HarnessError as e:
            raise h.HarnessError('%s; log:\n%s' % (e, self.log()[-3000:])) from None
        self.websocket = WebSocket('127.0.0.1', port, '/session')
        self.bidi = BiDi(self.websocket)
        self.bidi.call('session.new', {'capabilities': {}})
        return self

    def log(self):
        try:
            with open(self.log_path, encoding='utf-8', errors='replace') as f:
                return f.read()
        except OSError:
            return ''

    def install_extension(self, directory):
        return self.bidi.call('webExtension.install',
                              {'extensionData': {'type': 'path', 'path': directory}})['extension']

    def new_tab(self, url):
        context = self.bidi.call('browsingContext.create', {'type': 'tab'})['context']
        self.bidi.call('browsingContext.navigate', {'context': context, 'url': url, 'wait': 'complete'})
        return context

    def url_of(self, context):
        for tree in self.bidi.call('browsingContext.getTree', {})['contexts']:
            if tree['context'] == context:
                return tree['url']
        return None

    def close_tab(self, context):
        self.bidi.call('browsingContext.close', {'context': context})

    def evaluate(self, context, expression, timeout=60):
        """The value of expression (awaited) in the context's page; strings,
        numbers, booleans and null only: anything richer is passed as JSON."""
        reply = self.bidi.call('script.evaluate', {
            'expression': expression, 'target': {'context': context}, 'awaitPromise': True,
            'resultOwnership': 'none'}, timeout=timeout)
        if reply['type'] == 'exception':
            raise BiDiError('%s threw: %s' % (expression[:200], reply['exceptionDetails'].get('text')))
        result = reply['result']
        if result['type'] in ('undefined', 'null'):
            return None
        if result['type'] in ('string', 'number', 'boolean'):
            return result['value']
        raise BiDiError('%s gave a %s, not a primitive value' % (expression[:200], result['type']))

    def chrome_evaluate(self, expression, timeout=30):
        """Like evaluate, in the browser window's privileged context."""
        tree = self.bidi.call('browsingContext.getTree', {'moz:scope': 'chrome'})['contexts']
        return self.evaluate(tree[0]['context'], expression, timeout)

    def screenshot(self, context, path):
        data = self.bidi.call('browsingContext.captureScreenshot', {'context': context})['data']
        with open(path, 'wb') as f:
            f.write(base64.b64decode(data))

    def close(self):
        if self.pid is None:
            return
        if self.bidi and not self.bidi.closed:
            try:
                self.bidi.call('browser.close', timeout=5)
            except h.HarnessError:
                pass  # the connection may close before the reply comes
        if self.websocket:
            self.websocket.close()
        exited = h.wait_for_exit(self.pid, 10)
        try:
            os.killpg(self.pid, signal.SIGKILL)  # helpers of the browser are in its group
        except (ProcessLookupError, PermissionError):
            pass
        if not exited:
            h.wait_for_exit(self.pid, 5)
        h._unregister(self.pid)
        self.pid = None
