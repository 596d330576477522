// The background half of the page translator: it talks to lumaglot over
// HTTP or native messaging, turns lumaglot's answers (whose error texts are
// fixed, and in Korean) into sentences in the reader's language, finds out
// which languages are installed, and keeps the toolbar button's badge and
// title equal to what the page reports about itself. The content script
// (content.js) owns the page; the popup and the options page ask here.
//
// Chromium runs this file as the service worker, Firefox as the background
// script (after settings.js, which Chromium's worker imports below).
'use strict';

if (typeof importScripts === 'function' && typeof LUMAGLOT_DEFAULTS === 'undefined') {
  importScripts('settings.js');
}

const api = lumaglotApi;
const t = (name, ...subs) => api.i18n.getMessage(name, subs.map(String)) || name;

const HOST_NAME = 'io.lumaglot.bridge';
// A batch is at most about 50 KB of text, so an answer that takes longer
// than the setting timeoutSeconds (60) means lumaglot is stuck rather than
// busy. Native requests get the same; probes a quarter of it.
// One host process serves a page's batches; it is let go once idle.
const NATIVE_IDLE_MS = 10000;
const START_COMMAND = 'systemctl --user start lumaglot';
// Languages offered in the popup when lumaglot can translate them (Debian's
// Apertium pairs between the languages browsers name with two letters).
const CANDIDATES = ['en', 'es', 'ca', 'fr', 'pt', 'it', 'gl', 'ro', 'oc', 'eo', 'eu', 'an', 'br',
  'cy', 'nb', 'nn', 'da', 'sv', 'is', 'nl', 'af', 'mk', 'bg', 'sl', 'ru', 'uk', 'be', 'pl'];
const PROBE_MAX_AGE_MS = 24 * 3600 * 1000;

api.runtime.onInstalled.addListener(async () => {
  // Defaults are written once; later versions add only what is missing.
  const stored = await api.storage.local.get(null);
  const missing = Object.fromEntries(Object.entries(LUMAGLOT_DEFAULTS).filter(([key]) => !(key in stored)));
  if (Object.keys(missing).length) await api.storage.local.set(missing);
  api.contextMenus.removeAll(() => {
    api.contextMenus.create({id: 'translate-selection', title: t('menuTranslateSelection'), contexts: ['selection']});
    api.contextMenus.create({id: 'translate', title: t('titleTranslate'), contexts: ['action']});
    api.contextMenus.create({id: 'restore', title: t('titleRestore'), contexts: ['action']});
  });
});

// ---- errors -----------------------------------------------------------

// An error a reader can act on: code, the sentence to show, the server's own
// text (shown as details) and whether it concerns the whole page (then the
// run stops at the first batch instead of failing each one alike).
class LumaglotError extends Error {
  constructor(code, message, detail = '', fatal = false) {
    super(message);
    this.code = code;
    this.detail = detail;
    this.fatal = fatal;
  }

  toJSON() {
    return {code: this.code, message: this.message, detail: this.detail, fatal: this.fatal};
  }
}

let pairPackages = null;
async function packageFor(from, to) {
  if (!pairPackages) {
    try {
      pairPackages = await (await fetch(api.runtime.getURL('pairs.json'))).json();
    } catch (e) {
      pairPackages = {};
    }
  }
  const base = (code) => String(code).toLowerCase().split(/[-_]/)[0];
  return pairPackages[base(from) + '-' + base(to)] || null;
}

// lumaglot's fixed messages for a pair it cannot translate name the pair.
const NOT_INSTALLED = /\(([^()\s]+) → ([^()\s]+)\)/;
const UNSUPPORTED = /Apple 번역이 (\S+) → (\S+) /;

async function serverError(status, text, address) {
  if (status === 401) return new LumaglotError('token', t('errorToken'), text, true);
  if (status === 403) return new LumaglotError('origin', t('errorOrigin', address), text, true);
  let m = NOT_INSTALLED.exec(text);
  if (m && text.includes('설치되지')) {
    const pkg = await packageFor(m[1], m[2]);
    const message = pkg ? t('errorNotInstalled', languageName(m[1]), languageName(m[2]), pkg)
      : t('errorNotInstalledNoPackage', languageName(m[1]), languageName(m[2]));
    return new LumaglotError('notInstalled', message, text, true);
  }
  m = UNSUPPORTED.exec(text);
  if (m) {
    const message = m[1] === 'ko' ? t('errorUnknownLanguage', languageName(m[2]))
      : t('errorUnsupported', languageName(m[1]), languageName(m[2]));
    return new LumaglotError('unsupported', message, text, true);
  }
  return new LumaglotError('server', t('errorServer'), text || (status ? 'HTTP ' + status : ''), false);
}

// ---- HTTP -------------------------------------------------------------

// The server could not be reached at all (as opposed to lumaglot refusing
// the request): the one case in which HTTP falls back to native messaging.
class Unreachable extends Error {}

function timeoutError(seconds, detail) {
  return new LumaglotError('timeout', t('errorTimeout', seconds), detail, true);
}

async function httpRequest(server, token, method, path, body, timeoutMs) {
  const headers = {};
  if (body) headers['Content-Type'] = 'application/json';
  if (token) headers.Authorization = 'Bearer ' + token;
  let response;
  try {
    response = await fetch(server.replace(/\/+$/, '') + path, {
      method, headers, body: body ? JSON.stringify(body) : undefined,
      signal: AbortSignal.timeout(timeoutMs),
    });
  } catch (e) {
    if (e && e.name === 'TimeoutError') throw timeoutError(Math.round(timeoutMs / 1000), String(e));
    throw new Unreachable(String(e));
  }
  let reply = null;
  try {
    reply = await response.json();
  } catch (e) {
    // Not lumaglot, or a proxy's error page: reported by status below.
  }
  if (!response.ok || !reply) {
    throw await serverError(response.status, reply && typeof reply.error === 'string' ? reply.error
      : `HTTP ${response.status}`, server);
  }
  return reply;
}

// ---- native messaging ----------------------------------------------------

// One connectNative port for as long as requests keep coming: the host
// answers one at a time, in order, so replies are matched by position. The
// browser never times a host out; a request that waits too long closes the
// port, failing what it carried, and the next request starts a new host.
class NativeChannel {
  constructor() {
    this.port = null;
    this.waiting = [];
    this.idleTimer = null;
  }

  request(message, timeoutMs) {
    return new Promise((resolve, reject) => {
      clearTimeout(this.idleTimer);
      if (!this.port) this.open();
      const waiter = {resolve, reject};
      waiter.timer = setTimeout(() => {
        this.fail(timeoutError(Math.round(timeoutMs / 1000), t('nativeHost', HOST_NAME)));
      }, timeoutMs);
      this.waiting.push(waiter);
      this.port.postMessage(message);
    });
  }

  open() {
    const port = api.runtime.connectNative(HOST_NAME);
    port.onMessage.addListener((reply) => {
      const waiter = this.waiting.shift();
      if (this.waiting.length === 0) this.idleTimer = setTimeout(() => this.close(), NATIVE_IDLE_MS);
      if (waiter) {
        clearTimeout(waiter.timer);
        waiter.resolve(reply);
      }
    });
    port.onDisconnect.addListener((gone) => {
      // Chromium reports the reason in runtime.lastError, Firefox on the port.
      const reason = (gone.error && gone.error.message) ||
        (api.runtime.lastError && api.runtime.lastError.message) || 'Native host has exited.';
      if (this.port === port) this.port = null;
      this.fail(new Unreachable(reason));
    });
    this.port = port;
  }

  fail(error) {
    const port = this.port;
    this.port = null;
    if (port) port.disconnect();
    for (const waiter of this.waiting.splice(0)) {
      clearTimeout(waiter.timer);
      waiter.reject(error);
    }
  }

  close() {
    clearTimeout(this.idleTimer);
    if (this.port && this.waiting.length === 0) {
      this.port.disconnect();
      this.port = null;
    }
  }

  // A page is done: its host goes as soon as no answer is awaited any more.
  // Text the page adds later starts a new one.
  release() {
    if (this.waiting.length === 0) this.close();
  }
}

const native = new NativeChannel();

async function nativeRequest(message, timeoutMs) {
  const reply = await native.request(message, timeoutMs);
  if (reply.ok === false) throw await serverError(0, String(reply.error || ''), HOST_NAME);
  return reply;
}

// ---- requests, whichever way they go ---------------------------------------

function unreachableError(current, httpError, nativeError) {
  if (current.frontEnd === 'native') {
    return new LumaglotError('nativeMissing', t('errorNative', api.runtime.id), nativeError, true);
  }
  return new LumaglotError('unreachable', t('errorUnreachable', current.server, START_COMMAND),
    t('errorUnreachableDetail', httpError, nativeError), true);
}

// Sends one request to lumaglot: over HTTP (native messaging when the server
// does not answer) or native messaging only. Resolves to lumaglot's reply;
// rejects with a LumaglotError.
async function lumaglotRequest(payload, {frontEnd, probing = false} = {}) {
  const current = await lumaglotSettings();
  if (frontEnd) current.frontEnd = frontEnd;
  const seconds = Number(current.timeoutSeconds) > 0 ? Number(current.timeoutSeconds) : 60;
  const timeoutMs = seconds * (probing ? 250 : 1000);
  const health = payload.action === 'health';
  const viaNative = async (httpError) => {
    try {
      return await nativeRequest(payload, timeoutMs);
    } catch (e) {
      if (e instanceof Unreachable) throw unreachableError(current, httpError, e.message);
      throw e;
    }
  };
  if (current.frontEnd === 'native') return viaNative('');
  try {
    return health ? await httpRequest(current.server, current.token, 'GET', '/health', null, timeoutMs)
      : await httpRequest(current.server, current.token, 'POST', '/translate', payload, timeoutMs);
  } catch (e) {
    if (!(e instanceof Unreachable)) throw e;
    return viaNative(e.message);
  }
}

async function translateTexts({texts, from, to, format, frontEnd}) {
  const payload = {texts, from: from || 'auto', to};
  if (format && format !== 'text') payload.format = format;
  const reply = await lumaglotRequest(payload, {frontEnd});
  if (!Array.isArray(reply.translations)) throw new LumaglotError('server', t('errorServer'), JSON.stringify(reply));
  return {translations: reply.translations, detected: reply.detected};
}

// ---- what is installed ---------------------------------------------------

// Health says whether lumaglot answers and how; a one-word translation from
// each candidate language into English (or from English) says whether that
// language is installed. Probes run one after another, so that lumaglot
// never starts more than one pair's pipeline at a time for them, and their
// answer is kept for a day (Test connection asks again).
async function probe(force = false) {
  const current = await lumaglotSettings();
  const address = current.frontEnd === 'native' ? HOST_NAME : current.server;
  if (!force) {
    const {probeResult} = await api.storage.local.get('probeResult');
    if (probeResult && probeResult.address === address && probeResult.ok &&
        Date.now() - probeResult.at < PROBE_MAX_AGE_MS) return probeResult;
  }
  const result = {address, frontEnd: current.frontEnd, at: Date.now(), ok: false, languages: []};
  try {
    const health = await lumaglotRequest({action: 'health'}, {probing: true});
    result.authRequired = Boolean(health.authRequired);
    result.via = health.port && current.frontEnd === 'http' ? 'http' : 'native';
  } catch (e) {
    result.error = e instanceof LumaglotError ? e.toJSON() : {code: 'server', message: String(e), detail: ''};
    return result;
  }
  // The token is checked by a translation, not by health.
  const installed = new Set();
  for (const code of CANDIDATES.filter((c) => c !== 'en')) {
    for (const [from, to] of [[code, 'en'], ['en', code]]) {
      try {
        await lumaglotRequest({texts: ['Test'], from, to}, {probing: true});
        installed.add(code);
        installed.add('en');
        break;
      } catch (e) {
        if (e instanceof LumaglotError && (e.code === 'token' || e.code === 'origin' ||
            e.code === 'unreachable' || e.code === 'nativeMissing')) {
          result.error = e.toJSON();
          return result;
        }
      }
    }
  }
  result.ok = true;
  result.languages = CANDIDATES.filter((c) => installed.has(c));
  await api.storage.local.set({probeResult: result});
  return result;
}

// ---- the button --------------------------------------------------------

const tabStates = new Map();   // tab id -> the page's last status
const badgeChains = new Map(); // tab id -> the last badge update, so that updates land in order

const COLORS = {translating: '#3367d6', translated: '#188038', failed: '#c5221f'};

function badgeFor(status) {
  switch (status.state) {
    case 'translating': {
      const share = Math.floor((100 * (status.done || 0)) / Math.max(status.total || 1, 1));
      return {text: Math.min(share, 99) + '%', title: t('titleTranslating', share)};
    }
    case 'translated':
      return {text: String(status.to).split('-')[0].toUpperCase(),
        title: t('titleTranslated', languageName(status.from), languageName(status.to))};
    case 'failed':
      return {text: '!', title: status.message || t('errorServer')};
    case 'already':
      return {text: '', title: status.message};
    default:
      return {text: '', title: t('titleTranslate')};
  }
}

function showStatus(tabId, status) {
  tabStates.set(tabId, status);
  const {text, title} = badgeFor(status);
  const previous = badgeChains.get(tabId) || Promise.resolve();
  const next = previous.then(async () => {
    try {
      await api.action.setBadgeText({tabId, text});
      if (COLORS[status.state]) await api.action.setBadgeBackgroundColor({tabId, color: COLORS[status.state]});
      await api.action.setTitle({tabId, title});
    } catch (e) {
      // The tab was closed meanwhile: there is no badge left to update.
    }
  });
  badgeChains.set(tabId, next);
  return next;
}

// A new document in the tab: its state is its own; the old one's is gone.
api.tabs.onUpdated.addListener((tabId, change, tab) => {
  if (change.status === 'loading') tabStates.delete(tabId);
  if (change.status === 'complete') maybeAlwaysTranslate(tab).catch(() => {});
});
api.tabs.onRemoved.addListener((tabId) => {
  tabStates.delete(tabId);
  badgeChains.delete(tabId);
});

async function injectPageScript(tabId) {
  await api.scripting.executeScript({target: {tabId}, files: ['content.js']});
}

async function askPage(tabId, message) {
  const reply = await api.tabs.sendMessage(tabId, message);
  if (!reply) throw new LumaglotError('noAnswer', t('errorNoAnswer'));
  return reply;
}

// Translates the page in tab tabId in place. options: {to, from, frontEnd},
// each from the settings (to), the page (from: its own language) or the
// settings when absent. Resolves to {units, changed, failed, ms,
// firstViewportMs, from, to} or {alreadyInTarget, message, from} (a page in
// the target language); rejects with an Error whose message is the sentence
// shown (its detail: lumaglot's own text) when nothing could be translated.
async function translateTab(tabId, options = {}) {
  const current = await lumaglotSettings();
  const to = options.to || current.to;
  const frontEnd = options.frontEnd || current.frontEnd;
  if (!['http', 'native'].includes(frontEnd)) {
    throw new Error(`frontEnd must be "http" or "native", not ${JSON.stringify(frontEnd)}`);
  }
  await injectPageScript(tabId);
  const reply = await askPage(tabId, {type: 'lumaglot:translate', to, from: options.from || 'auto', frontEnd});
  native.release();
  await (badgeChains.get(tabId) || Promise.resolve());
  if (reply.error && !reply.changed && !reply.cancelled) {
    const error = new Error(reply.error);
    error.detail = reply.detail || '';
    throw error;
  }
  return reply;
}

// Puts back every unit that translateTab replaced. Resolves to their number.
async function showOriginal(tabId) {
  await injectPageScript(tabId);
  const reply = await askPage(tabId, {type: 'lumaglot:restore'});
  await (badgeChains.get(tabId) || Promise.resolve());
  return reply.restored;
}

async function pageState(tabId, guess = false) {
  await injectPageScript(tabId);
  return askPage(tabId, {type: 'lumaglot:state', guess});
}

// The button, the shortcut and the menu translate a page, or restore one
// that is translated or on its way (a second click stops the run).
async function toggle(tabId) {
  const state = await pageState(tabId);
  if (state.translated || state.state === 'translating') return {restored: await showOriginal(tabId)};
  return translateTab(tabId);
}

globalThis.translateTab = translateTab;
globalThis.showOriginal = showOriginal;
globalThis.toggleTab = toggle;
globalThis.probeLanguages = probe;

function reportFailure(e) {
  // The page shows the error itself; this is only for the extension's log.
  console.warn('lumaglot:', e.message);
}

api.commands.onCommand.addListener((command, tab) => {
  if (command !== 'toggle-translation') return;
  const withTab = tab ? Promise.resolve(tab) : api.tabs.query({active: true, currentWindow: true}).then((t) => t[0]);
  withTab.then((active) => toggle(active.id)).catch(reportFailure);
});

async function translateSelection(text, tab) {
  await injectPageScript(tab.id);
  const state = await askPage(tab.id, {type: 'lumaglot:state'});
  const current = await lumaglotSettings();
  const from = state.from || state.declared || 'auto';
  let shown;
  try {
    const {translations} = await translateTexts({texts: [text.trim()], from, to: current.to});
    shown = {text: translations[0], isError: false};
  } catch (e) {
    shown = {text: e.message, isError: true};
  }
  await api.tabs.sendMessage(tab.id, {type: 'lumaglot:bubble', ...shown});
  return shown;
}
globalThis.translateSelection = translateSelection;

api.contextMenus.onClicked.addListener((info, tab) => {
  let work;
  if (info.menuItemId === 'translate-selection') work = translateSelection(info.selectionText || '', tab);
  else if (info.menuItemId === 'restore') work = showOriginal(tab.id);
  else work = translateTab(tab.id);
  work.catch(reportFailure);
});

// "Always translate pages in this language": a finished page load whose
// declared (or, failing that, detected) language is on the list is
// translated as if its button had been pressed. Needs the optional
// permission for every site, which the popup asks for when the reader opts in.
async function maybeAlwaysTranslate(tab) {
  const current = await lumaglotSettings();
  if (!current.alwaysTranslate.length || !/^https?:/.test(tab.url || '')) return;
  if (!(await api.permissions.contains({origins: ['<all_urls>']}))) return;
  await injectPageScript(tab.id);
  const state = await askPage(tab.id, {type: 'lumaglot:state', guess: true});
  if (state.translated || state.state === 'translating') return;
  const lang = state.declared || state.guessed;
  if (!lang || sameLanguage(lang, current.to)) return;
  if (current.alwaysTranslate.some((code) => sameLanguage(code, lang))) await translateTab(tab.id);
}

// ---- messages ---------------------------------------------------------

// Firefox's detector starts a worker on its first question: it is asked one
// now, so that a page's first question finds it running (content.js asks
// the background in Firefox).
api.i18n.detectLanguage('lumaglot').catch(() => {});

const fromPage = {
  'lumaglot:detect': (message) => api.i18n.detectLanguage(String(message.text || '')),
  'lumaglot:batch': (message) => translateTexts(message).then((r) => r,
    (e) => ({error: e instanceof LumaglotError ? e.toJSON()
      : {code: 'server', message: t('errorServer'), detail: String(e.message || e), fatal: false}})),
  'lumaglot:status': (message, sender) => showStatus(sender.tab.id, message.status).then(() => ({})),
};

// The popup and the options page (no tab of their own).
const fromExtension = {
  'lumaglot:popup': async (message) => {
    const current = await lumaglotSettings();
    let state = tabStates.get(message.tabId) || {state: 'original'};
    let page = null;
    try {
      page = await pageState(message.tabId, true);
      state = {...state, ...page};
    } catch (e) {
      page = {unavailable: true};  // a page the extension may not touch (the browser's own)
    }
    // What the last probe found, at once; the popup asks for a fresh one next.
    const {probeResult} = await api.storage.local.get('probeResult');
    return {state, page, settings: current, probe: probeResult || {pending: true, languages: []}};
  },
  'lumaglot:translate': (message) => translateTab(message.tabId, {to: message.to, from: message.from})
    .then((r) => r, (e) => ({error: e.message, detail: e.detail || ''})),
  'lumaglot:restore': (message) => showOriginal(message.tabId).then((restored) => ({restored})),
  'lumaglot:probe': (message) => probe(Boolean(message.force)),
};

api.runtime.onMessage.addListener((message, sender, sendResponse) => {
  if (sender.id !== api.runtime.id || !message || typeof message.type !== 'string') return false;
  const handler = sender.tab && fromPage[message.type] ? fromPage[message.type]
    : !sender.tab || sender.url?.startsWith(api.runtime.getURL('')) ? fromExtension[message.type] : null;
  if (!handler) return false;
  handler(message, sender).then(sendResponse, (e) => sendResponse({error: String(e && e.message || e)}));
  return true;  // answered asynchronously
});
