#!/usr/bin/env python3
"""lumaglot end to end from a real browser: the test extension in headless
Chromium talks to the built lumaglot over HTTP (with and without host
permissions) and through native messaging, and an ordinary web page is
refused.

Usage: browser_test.py --lumaglot PATH [unittest options]
Chromium is taken from $LUMAGLOT_CHROMIUM or PATH.
"""

import json
import os
import secrets
import subprocess
import unittest

import browser_harness as h
from e2e_command_line import SOURCE_DIR, parse_command_line

INSTALLER = os.path.join(SOURCE_DIR, 'scripts', 'install-native-host.sh')
LUMAGLOT = None  # set from the command line

HEALTH_LABELS = ['en->ko', 'ko->en', 'ja->ko', 'zh-Hans->ko', 'en->ja']
ENGLISH = ['Hello, my friend.', 'The house is red.', 'I like to read books.']
AUTO_BATCH = [
    ('The weather is very nice today and we are going to the beach with our friends.', 'en'),
    ('Hoy hace muy buen tiempo y vamos a la playa con nuestros amigos.', 'es'),
    ('My brother works in a big hospital in the city.', 'en'),
    ('Mi hermana vive en una casa grande cerca del río y trabaja todos los días en la ciudad.', 'es'),
]
ORIGIN_MESSAGE = '허용되지 않은 Origin입니다.'
TOKEN_MESSAGE = '인증 토큰이 올바르지 않습니다.'
BROWSER_LIMIT_MESSAGE = 'Error when communicating with the native messaging host.'
NATIVE_REPLY_LIMIT = 1024 * 1024
# The whole run must end well inside the ctest TIMEOUT (tests/e2e/CMakeLists.txt),
# so that whatever hangs is ended here, by id, rather than left behind.
RUN_BUDGET_SECONDS = 180


def apertium(pair, text):
    """What Apertium itself makes of text: the reference for lumaglot's
    translations."""
    result = subprocess.run(['apertium', '-u', '-f', 'txt', pair], input=text.encode('utf-8'),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, check=True)
    return result.stdout.decode('utf-8').rstrip('\n')


def header(head, name):
    """The values of one header field in a recorded head, by lower-case name."""
    values = []
    for line in head.split('\r\n')[1:]:
        field, _, value = line.partition(':')
        if field.strip().lower() == name:
            values.append(value.strip())
    return values


class BrowserTestCase(unittest.TestCase):
    """Starts a lumaglot server with a token and one browser with one variant
    of the test extension, shared by the tests of the class."""

    host_permissions = False
    browser_env = None

    @classmethod
    def setUpClass(cls):
        cls.token = secrets.token_hex(16)
        cls.workspace = h.Workspace('lumaglot-e2e-')
        cls.server = None
        cls.browser = None
        try:
            cls.server = h.LumaglotServer(LUMAGLOT, cls.token).start()
            cls.extension_dir = cls.workspace.path('extension')
            cls.ext_id = h.write_extension(cls.extension_dir, cls.host_permissions)
            cls.origin = 'chrome-extension://' + cls.ext_id
            cls.prepare_profile()
            cls.browser = h.Browser(cls.workspace, cls.extension_dir, cls.browser_env).start()
            cls.worker = cls.browser.attach_worker(cls.ext_id, 'nativeConnect')
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def prepare_profile(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        if cls.browser:
            cls.browser.close()
        if cls.server:
            cls.server.stop()
        cls.workspace.remove()

    def url(self, path, port=None):
        return 'http://127.0.0.1:%d%s' % (port or self.server.port, path)

    def in_worker(self, name, *arguments, timeout=60):
        return self.browser.call_function(self.worker, name, *arguments, timeout=timeout)

    def assertFetched(self, result, status):
        self.assertTrue(result['ok'], 'fetch failed in the extension: %s' % result)
        self.assertEqual(result['status'], status, result)
        return result['json']


class HTTPFromExtension:
    """The HTTP tests that both variants of the extension pass; the variant
    decides whether the browser sends a preflight."""

    def setUp(self):
        self.proxy = h.RecordingProxy(self.server.port)

    def tearDown(self):
        self.proxy.close()

    def test_health_report(self):
        report = self.assertFetched(
            self.in_worker('httpRequest', self.url('/health', self.proxy.port)), 200)
        (exchange,) = self.proxy.requests()
        self.assertEqual(header(exchange['request'], 'origin'), self.get_origin_sent())
        self.assertEqual(report['ok'], True)
        self.assertEqual(report['engine'], 'apple-translation')
        self.assertEqual(report['host'], '127.0.0.1')
        self.assertEqual(report['port'], self.server.port)
        self.assertIs(report['authRequired'], True)
        self.assertEqual(report['strategies'], ['highFidelity', 'lowLatency'])
        self.assertIsInstance(report['supportedCount'], int)
        self.assertGreater(report['supportedCount'], 1)
        # The labels of the fixed list that are installed, in the list's order.
        self.assertEqual(report['installedPairs'],
                         [label for label in HEALTH_LABELS if label in report['installedPairs']])
        self.assertNotIn(self.token, json.dumps(report))
        root = self.assertFetched(self.in_worker('httpRequest', self.url('/')), 200)
        self.assertEqual(root, report)

    def test_translate_batch_in_order(self):
        payload = {'texts': ENGLISH, 'from': 'en', 'to': 'es', 'strategy': 'highFidelity'}
        url = self.url('/translate', self.proxy.port)
        reply = self.assertFetched(self.in_worker('translateRequest', url, self.token, payload), 200)
        self.assertEqual(reply['translations'], [apertium('eng-spa', text) for text in ENGLISH])
        self.assertEqual(reply['detected'], ['en'] * len(ENGLISH))
        self.assertEqual(reply['engine'], 'apple-translation')
        self.assertEqual(reply['strategy'], 'highFidelity')
        self.check_preflight(self.proxy.requests(), '/translate')

        # The same request again: the answer's Access-Control-Max-Age spares
        # the browser a second preflight.
        self.proxy.clear()
        again = self.assertFetched(self.in_worker('translateRequest', url, self.token, payload), 200)
        self.assertEqual(again['translations'], reply['translations'])
        self.assertEqual([e['request'].split(' ')[0] for e in self.proxy.requests()], ['POST'])

    def test_versioned_route(self):
        payload = {'texts': ['Good morning'], 'from': 'en', 'to': 'es'}
        reply = self.assertFetched(
            self.in_worker('translateRequest', self.url('/v1/translate'), self.token, payload), 200)
        self.assertEqual(reply['translations'], [apertium('eng-spa', 'Good morning')])

    def test_wrong_token_is_a_readable_401(self):
        payload = {'texts': ['Hello'], 'from': 'en', 'to': 'es'}
        url = self.url('/translate', self.proxy.port)
        for token in ('not-' + self.token, None):
            with self.subTest(token=token):
                self.proxy.clear()
                error = self.assertFetched(self.in_worker('translateRequest', url, token, payload), 401)
                self.assertEqual(error, {'error': TOKEN_MESSAGE})
                posts = [e for e in self.proxy.requests() if e['request'].startswith('POST ')]
                self.assertEqual(len(posts), 1, self.proxy.requests())
                self.assertTrue(posts[0]['response'].startswith('HTTP/1.1 401 Unauthorized'), posts)
                self.assertEqual(header(posts[0]['response'], 'access-control-allow-origin'),
                                 [self.origin])

    def test_auto_batch_of_english_and_spanish(self):
        texts = [text for text, _ in AUTO_BATCH]
        payload = {'texts': texts, 'from': 'auto', 'to': 'es'}
        reply = self.assertFetched(
            self.in_worker('translateRequest', self.url('/translate'), self.token, payload), 200)
        expected = [apertium('eng-spa', text) if lang == 'en' else text for text, lang in AUTO_BATCH]
        self.assertEqual(reply['translations'], expected)
        self.assertEqual(reply['detected'], [lang for _, lang in AUTO_BATCH])

    def test_unknown_path_is_404_with_the_path(self):
        result = self.in_worker('httpRequest', self.url('/nope?x=1'),
                                {'headers': {'Authorization': 'Bearer ' + self.token}})
        self.assertEqual(self.assertFetched(result, 404), {'error': '지원하지 않는 경로입니다: /nope'})


class WithoutHostPermissions(HTTPFromExtension, BrowserTestCase):
    host_permissions = False

    def get_origin_sent(self):
        return [self.origin]

    def check_preflight(self, exchanges, path):
        methods = [e['request'].split(' ', 2)[:2] for e in exchanges]
        self.assertEqual(methods, [['OPTIONS', path], ['POST', path]], exchanges)
        preflight, post = exchanges
        self.assertEqual(header(preflight['request'], 'origin'), [self.origin])
        self.assertEqual(header(preflight['request'], 'access-control-request-method'), ['POST'])
        requested = header(preflight['request'], 'access-control-request-headers')[0].split(',')
        self.assertEqual(sorted(name.strip() for name in requested), ['authorization', 'content-type'])
        self.assertTrue(preflight['response'].startswith('HTTP/1.1 204 No Content'), preflight)
        self.assertEqual(header(preflight['response'], 'access-control-allow-origin'), [self.origin])
        self.assertEqual(header(preflight['response'], 'access-control-max-age'), ['600'])
        self.assertEqual(header(post['request'], 'origin'), [self.origin])
        self.assertEqual(header(post['request'], 'authorization'), ['Bearer ' + self.token])

    def test_post_waits_for_the_preflight(self):
        # When the preflight is refused, the POST never leaves the browser:
        # the success above depends on lumaglot's answer to it.
        refusing = h.RecordingProxy(self.server.port, refuse_preflight=True)
        try:
            payload = {'texts': ['Hello'], 'from': 'en', 'to': 'es'}
            result = self.in_worker('translateRequest', self.url('/translate', refusing.port),
                                    self.token, payload)
            self.assertEqual(result, {'ok': False, 'error': 'TypeError: Failed to fetch'})
            self.assertEqual([e['request'].split(' ')[0] for e in refusing.requests()], ['OPTIONS'])
        finally:
            refusing.close()


class WithHostPermissions(HTTPFromExtension, BrowserTestCase):
    host_permissions = True

    def get_origin_sent(self):
        return []  # host access makes the browser leave Origin out of a GET

    def check_preflight(self, exchanges, path):
        self.assertEqual([e['request'].split(' ', 2)[:2] for e in exchanges], [['POST', path]])
        self.assertEqual(header(exchanges[0]['request'], 'origin'), [self.origin])


class FromAWebPage(BrowserTestCase):
    """An ordinary web page on loopback must not reach the translator."""

    @classmethod
    def setUpClass(cls):
        cls.page_server = h.WebPageServer()
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.page_server.close()

    def test_translate_is_refused(self):
        proxy = h.RecordingProxy(self.server.port)
        try:
            page = self.browser.open_page(self.page_server.origin + '/page.html', 'tryFetch')
            body = json.dumps({'texts': ['Hello'], 'from': 'en', 'to': 'es'})
            init = {'method': 'POST', 'body': body,
                    'headers': {'Authorization': 'Bearer ' + self.token,
                                'Content-Type': 'application/json'}}
            result = self.browser.call_function(page, 'tryFetch', self.url('/translate', proxy.port), init)
            self.assertEqual(result, {'ok': False, 'error': 'TypeError: Failed to fetch'})
            exchanges = proxy.requests()
            self.assertEqual([e['request'].split(' ')[0] for e in exchanges], ['OPTIONS'], exchanges)
            self.assertEqual(header(exchanges[0]['request'], 'origin'), [self.page_server.origin])
            self.assertTrue(exchanges[0]['response'].startswith('HTTP/1.1 403 Forbidden'), exchanges)
            self.assertEqual(header(exchanges[0]['response'], 'access-control-allow-origin'), [])

            # A request that needs no preflight is answered, but not to the page.
            health = self.browser.call_function(page, 'tryFetch', self.url('/health'), {})
            self.assertEqual(health, {'ok': False, 'error': 'TypeError: Failed to fetch'})
        finally:
            proxy.close()

    def test_direct_request_with_the_page_origin_is_403(self):
        body = json.dumps({'texts': ['Hello'], 'from': 'en', 'to': 'es'}).encode('utf-8')
        status, fields, reply = h.raw_http(self.server.port, 'POST', '/translate', {
            'Origin': self.page_server.origin, 'Authorization': 'Bearer ' + self.token,
            'Content-Type': 'application/json'}, body)
        self.assertEqual(status, 403)
        self.assertEqual(json.loads(reply), {'error': ORIGIN_MESSAGE})
        self.assertNotIn('access-control-allow-origin', fields)
        # The same request from the extension's origin is served.
        status, fields, reply = h.raw_http(self.server.port, 'POST', '/translate', {
            'Origin': self.origin, 'Authorization': 'Bearer ' + self.token,
            'Content-Type': 'application/json'}, body)
        self.assertEqual(status, 200, reply)
        self.assertEqual(fields['access-control-allow-origin'], [self.origin])


class NativeMessaging(BrowserTestCase):
    """The host manifest written by the project's installer into this
    profile; the browser starts lumaglot through a launcher that notes every
    start and then becomes the real binary."""

    # A token in the browser's environment, which the host inherits: native
    # messaging must serve without one all the same.
    browser_env = dict(os.environ, QUORVANE_BRIDGE_TOKEN='native-token-is-not-asked-for')

    @classmethod
    def prepare_profile(cls):
        host_dir = cls.workspace.path('host')
        os.makedirs(host_dir)
        launcher, cls.start_log = h.counting_launcher(host_dir, LUMAGLOT)
        cls.manifest_dir = os.path.join(cls.workspace.user_data_dir, 'NativeMessagingHosts')
        cls.host_name = install_host_manifest(cls.manifest_dir, launcher, cls.origin + '/')

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        # Hosts are the browser's children; any left running are ended by pid.
        for pid in cls.host_pids():
            if h.process_state(pid) == 'running':
                try:
                    os.kill(pid, 9)
                except ProcessLookupError:
                    pass

    @classmethod
    def host_pids(cls):
        return h.host_starts(cls.start_log)

    def send(self, message):
        return self.in_worker('nativeSend', self.host_name, message)

    def test_health(self):
        result = self.send({'action': 'health'})
        self.assertTrue(result['ok'], result)
        report = result['reply']
        self.assertEqual(report['ok'], True)
        self.assertEqual(report['engine'], 'apple-translation')
        self.assertEqual(report['host'], '127.0.0.1')
        self.assertEqual(report['port'], 41289)
        self.assertIs(report['authRequired'], True)  # configured, yet never asked for
        self.assertEqual(report['strategies'], ['highFidelity', 'lowLatency'])
        self.assertEqual(report['installedPairs'],
                         [label for label in HEALTH_LABELS if label in report['installedPairs']])
        http_report = json.loads(h.raw_http(self.server.port, 'GET', '/health')[2])
        self.assertEqual(report['supportedCount'], http_report['supportedCount'])
        self.assertEqual(report['installedPairs'], http_report['installedPairs'])

    def test_translate_without_a_token(self):
        starts = len(self.host_pids())
        result = self.send({'texts': ENGLISH, 'from': 'en', 'to': 'es'})
        self.assertTrue(result['ok'], result)
        self.assertEqual(result['reply']['translations'], [apertium('eng-spa', t) for t in ENGLISH])
        self.assertEqual(result['reply']['detected'], ['en'] * len(ENGLISH))
        self.assertEqual(result['reply']['engine'], 'apple-translation')
        self.assertEqual(len(self.host_pids()), starts + 1)

    def test_one_port_is_one_host_answering_in_order(self):
        starts = len(self.host_pids())
        messages = [{'texts': [ENGLISH[0]], 'from': 'en', 'to': 'es'},
                    {'action': 'health'},
                    {'texts': [ENGLISH[1], ENGLISH[2]], 'from': 'en', 'to': 'es'}]
        result = self.in_worker('nativeConnect', self.host_name, messages)
        self.assertTrue(result['ok'], result)
        first, health, third = result['replies']
        self.assertEqual(first['translations'], [apertium('eng-spa', ENGLISH[0])])
        self.assertEqual(health['ok'], True)
        self.assertIn('supportedCount', health)
        self.assertEqual(third['translations'], [apertium('eng-spa', t) for t in ENGLISH[1:]])
        pids = self.host_pids()[starts:]
        self.assertEqual(len(pids), 1, 'host processes started for one port: %s' % pids)
        # Once the port is closed the host is gone: nothing is left running.
        h.wait_until(lambda: h.process_state(pids[0]) != 'running', 10, 'the host to exit')

    def test_reply_above_the_browser_limit(self):
        text = 'Hola amigo, esta frase ya está en español. ' * 25
        per_text = len(json.dumps(text, ensure_ascii=False).encode('utf-8')) + len('"es",') + 1
        below = (NATIVE_REPLY_LIMIT - 4096) // per_text
        above = NATIVE_REPLY_LIMIT // per_text + 50

        result = self.in_worker('nativeSendBatch', self.host_name, text, below, 'es', 'es')
        self.assertTrue(result['ok'], 'a reply just under 1 MiB must arrive: %s' % result.get('error'))
        self.assertEqual(result['reply']['translations'], [text] * below)
        self.assertLess(len(json.dumps(result['reply'], ensure_ascii=False).encode('utf-8')),
                        NATIVE_REPLY_LIMIT)

        result = self.in_worker('nativeSendBatch', self.host_name, text, above, 'es', 'es')
        self.assertEqual(result, {'ok': False, 'error': BROWSER_LIMIT_MESSAGE})


def install_host_manifest(directory, binary, origin):
    """Writes the host manifest with the project's installer and returns the
    host name it registered."""
    result = subprocess.run([INSTALLER, 'install', '--binary', binary, '--chromium-dir', directory, origin],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    if result.returncode != 0:
        raise h.HarnessError('%s failed: %s' % (INSTALLER, result.stderr.decode('utf-8', 'replace')))
    manifests = [name for name in os.listdir(directory) if name.endswith('.json')]
    if len(manifests) != 1:
        raise h.HarnessError('expected one host manifest in %s, found %s' % (directory, manifests))
    with open(os.path.join(directory, manifests[0]), encoding='utf-8') as f:
        manifest = json.load(f)
    if manifest.get('allowed_origins') != [origin]:
        raise h.HarnessError('the manifest does not allow %s: %s' % (origin, manifest))
    return manifest['name']


def main():
    global LUMAGLOT
    LUMAGLOT, unittest_argv = parse_command_line()
    h.run_bounded(unittest_argv, RUN_BUDGET_SECONDS, 'browser tests')


if __name__ == '__main__':
    main()
