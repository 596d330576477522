// The background half of the page translator: it keeps the settings, talks
// to lumaglot over HTTP or native messaging, and shows progress on the
// action's badge. The content script (content.js) owns the page's text nodes
// and asks this side for one batch at a time.
//
// Chromium runs this file as the service worker, Firefox as the background
// script; both offer the promise-based API under one of the two names.
'use strict';

const api = globalThis.browser ?? globalThis.chrome;

const HOST_NAME = 'io.lumaglot.bridge';
const DEFAULT_SERVER = 'http://127.0.0.1:41289';
const DEFAULTS = {to: '', token: '', frontEnd: 'http', server: DEFAULT_SERVER};
const FRONT_ENDS = ['http', 'native'];
// A batch is at most 16 KB of text, so an answer that takes this long means
// lumaglot is stuck rather than busy; native messaging is tried instead.
const HTTP_TIMEOUT_MS = 60000;
// One host process serves a page's batches; it is let go once idle.
const NATIVE_IDLE_MS = 10000;
const START_COMMAND = 'systemctl --user start lumaglot';

const TITLE_TRANSLATE = 'Translate page';
const TITLE_RESTORE = 'Show original';

async function settings() {
  const stored = await api.storage.local.get(DEFAULTS);
  return {...stored, to: stored.to || api.i18n.getUILanguage()};
}

// The server could not be reached at all (as opposed to lumaglot refusing
// the request): the one case in which HTTP falls back to native messaging.
class Unreachable extends Error {}

async function httpTranslate(server, token, texts, to) {
  const headers = {'Content-Type': 'application/json'};
  if (token) headers.Authorization = 'Bearer ' + token;
  let response;
  try {
    response = await fetch(server.replace(/\/+$/, '') + '/translate', {
      method: 'POST',
      headers,
      body: JSON.stringify({texts, from: 'auto', to}),
      signal: AbortSignal.timeout(HTTP_TIMEOUT_MS),
    });
  } catch (e) {
    throw new Unreachable(String(e));
  }
  let body = null;
  try {
    body = await response.json();
  } catch (e) {
    // Not lumaglot, or a proxy's error page: reported by status below.
  }
  if (!response.ok || !body || !Array.isArray(body.translations)) {
    throw new Error(body && typeof body.error === 'string'
      ? body.error : `${server} answered with status ${response.status}`);
  }
  return {translations: body.translations, detected: body.detected};
}

// One connectNative port for as long as batches keep coming: the host
// answers its requests one at a time, in order, so replies are matched to
// requests by position.
class NativeChannel {
  constructor() {
    this.port = null;
    this.waiting = [];
    this.idleTimer = null;
    this.closeWhenIdle = false;
  }

  request(message) {
    return new Promise((resolve, reject) => {
      clearTimeout(this.idleTimer);
      this.closeWhenIdle = false;
      if (!this.port) this.open();
      this.waiting.push({resolve, reject});
      this.port.postMessage(message);
    });
  }

  open() {
    const port = api.runtime.connectNative(HOST_NAME);
    port.onMessage.addListener((reply) => {
      const waiter = this.waiting.shift();
      if (this.waiting.length === 0) {
        if (this.closeWhenIdle) this.close();
        else this.idleTimer = setTimeout(() => this.close(), NATIVE_IDLE_MS);
      }
      if (waiter) waiter.resolve(reply);
    });
    port.onDisconnect.addListener((gone) => {
      // Chromium reports the reason in runtime.lastError, Firefox on the port.
      const reason = (gone.error && gone.error.message) ||
        (api.runtime.lastError && api.runtime.lastError.message) || 'Native host has exited.';
      if (this.port === port) this.port = null;
      for (const waiter of this.waiting.splice(0)) waiter.reject(new Error(reason));
    });
    this.port = port;
  }

  close() {
    clearTimeout(this.idleTimer);
    if (this.port) this.port.disconnect();
    this.port = null;
  }

  // Called when a page is done: its host goes as soon as no answer is
  // awaited any more. Text added to the page later starts a new one.
  release() {
    if (this.waiting.length === 0) this.close();
    else this.closeWhenIdle = true;
  }
}

const native = new NativeChannel();

async function nativeTranslate(texts, to) {
  const reply = await native.request({texts, from: 'auto', to});
  if (reply.ok === false || !Array.isArray(reply.translations)) {
    throw new Error(typeof reply.error === 'string' ? reply.error : 'lumaglot sent no translations');
  }
  return {translations: reply.translations, detected: reply.detected};
}

function serverDownMessage(server, nativeError) {
  return `lumaglot does not answer at ${server}. Start it with: ${START_COMMAND} ` +
    `(or run lumaglot in a terminal). Native messaging did not work either: ${nativeError}`;
}

async function translateTexts(texts, to, frontEnd) {
  const current = await settings();
  if (frontEnd === 'native') return nativeTranslate(texts, to);
  try {
    return await httpTranslate(current.server, current.token, texts, to);
  } catch (e) {
    if (!(e instanceof Unreachable)) throw e;
    try {
      return await nativeTranslate(texts, to);
    } catch (nativeError) {
      throw new Error(serverDownMessage(current.server, nativeError.message));
    }
  }
}

async function setBadge(tabId, text, color) {
  try {
    await api.action.setBadgeText({tabId, text});
    if (color) await api.action.setBadgeBackgroundColor({tabId, color});
  } catch (e) {
    // The tab was closed meanwhile: there is no badge left to update.
  }
}

async function setTitle(tabId, title) {
  try {
    await api.action.setTitle({tabId, title});
  } catch (e) {
    // As above: the tab is gone.
  }
}

async function injectPageScript(tabId) {
  await api.scripting.executeScript({target: {tabId}, files: ['content.js']});
}

async function askPage(tabId, message) {
  const reply = await api.tabs.sendMessage(tabId, message);
  if (!reply) throw new Error('the page did not answer');
  return reply;
}

// Translates the page in tab tabId in place. options: {to, frontEnd}, each
// taken from the settings when absent. Resolves to {texts, changed, failed,
// ms}; rejects with lumaglot's error text.
async function translateTab(tabId, options = {}) {
  const current = await settings();
  const to = options.to || current.to;
  const frontEnd = options.frontEnd || current.frontEnd;
  if (!FRONT_ENDS.includes(frontEnd)) {
    throw new Error(`frontEnd must be "http" or "native", not ${JSON.stringify(frontEnd)}`);
  }
  await injectPageScript(tabId);
  await setBadge(tabId, '0%', '#3367d6');
  const reply = await askPage(tabId, {type: 'lumaglot:translate', to, frontEnd});
  native.release();
  if (reply.error) {
    await setBadge(tabId, '!', '#c5221f');
    throw new Error(reply.error);
  }
  if (!reply.leftAlone) {
    await setBadge(tabId, to.split('-')[0].toUpperCase(), '#188038');
    await setTitle(tabId, TITLE_RESTORE);
  } else {
    await setBadge(tabId, '');  // already in that language
  }
  return {texts: reply.texts, changed: reply.changed, failed: reply.failed, ms: reply.ms};
}

// Puts back every text that translateTab replaced. Resolves to the number
// of texts restored.
async function showOriginal(tabId) {
  await injectPageScript(tabId);
  const reply = await askPage(tabId, {type: 'lumaglot:restore'});
  await setBadge(tabId, '');
  await setTitle(tabId, TITLE_TRANSLATE);
  return reply.restored;
}

globalThis.translateTab = translateTab;
globalThis.showOriginal = showOriginal;

// The toolbar button translates, or restores a page it has translated.
async function toggle(tab) {
  await injectPageScript(tab.id);
  const state = await askPage(tab.id, {type: 'lumaglot:state'});
  if (state.translated) await showOriginal(tab.id);
  else await translateTab(tab.id);
}

function reportFailure(e) {
  // The page shows the error itself; this is only for the extension's log.
  console.warn('lumaglot:', e.message);
}

api.action.onClicked.addListener((tab) => {
  toggle(tab).catch(reportFailure);
});

api.runtime.onInstalled.addListener(() => {
  api.contextMenus.removeAll(() => {
    api.contextMenus.create({id: 'translate', title: TITLE_TRANSLATE, contexts: ['action']});
    api.contextMenus.create({id: 'restore', title: TITLE_RESTORE, contexts: ['action']});
  });
});

api.contextMenus.onClicked.addListener((info, tab) => {
  const work = info.menuItemId === 'restore' ? showOriginal(tab.id) : translateTab(tab.id);
  work.catch(reportFailure);
});

api.runtime.onMessage.addListener((message, sender, sendResponse) => {
  if (!sender.tab || sender.id !== api.runtime.id) return false;
  if (message.type === 'lumaglot:batch') {
    translateTexts(message.texts, message.to, message.frontEnd).then(
      sendResponse, (e) => sendResponse({error: e.message}));
    return true;  // answered asynchronously
  }
  if (message.type === 'lumaglot:progress') {
    // Answered once the badge is set, so that the page's final reply (and
    // the badge translateTab sets then) cannot overtake it.
    const share = Math.floor((100 * message.done) / Math.max(message.total, 1));
    setBadge(sender.tab.id, share + '%').then(() => sendResponse({}));
    return true;
  }
  return false;
});
