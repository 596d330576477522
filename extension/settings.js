// What the background, the popup and the options page share: the settings
// and their defaults (kept here only, and written to storage once, at
// install), the access token as a person pastes it, and language names.
// Loaded as a classic script everywhere: it only defines globals.
'use strict';

const lumaglotApi = globalThis.browser ?? globalThis.chrome;

const LUMAGLOT_DEFAULTS = Object.freeze({
  to: '',                 // empty: the browser's language
  token: '',
  frontEnd: 'http',       // 'http' (native messaging when the server does not answer) or 'native'
  server: 'http://127.0.0.1:41289',
  alwaysTranslate: [],    // page languages translated without a click
  offered: [],            // languages for which "always translate" was offered once
  timeoutSeconds: 60,     // how long one request may take, over HTTP or native messaging
});

// The token field takes the bare token or the line of lumaglot.env that
// holds it (QUORVANE_BRIDGE_TOKEN=…, perhaps quoted or after "export").
function normalizeToken(text) {
  let token = String(text || '').trim();
  const line = /^(?:export\s+)?QUORVANE_BRIDGE_TOKEN\s*=\s*(.*)$/s.exec(token);
  if (line) token = line[1].trim();
  const quoted = /^(["'])(.*)\1$/s.exec(token);
  if (quoted) token = quoted[2];
  return token.trim();
}

async function lumaglotSettings() {
  const stored = await lumaglotApi.storage.local.get(Object.keys(LUMAGLOT_DEFAULTS));
  const settings = {...LUMAGLOT_DEFAULTS, ...stored};
  return {...settings, to: settings.to || browserLanguage()};
}

// The reader's language: the first of the browser's languages for web
// pages (its UI language by default, but the one the reader chose).
function browserLanguage() {
  return (globalThis.navigator && navigator.languages && navigator.languages[0]) ||
    lumaglotApi.i18n.getUILanguage();
}

function languageName(code, uiLanguage) {
  try {
    const name = new Intl.DisplayNames([uiLanguage || messageLanguage()], {type: 'language'}).of(code);
    return name && name !== code ? name : code;
  } catch (e) {
    return code;  // not a code Intl knows
  }
}

// The language the extension's own messages are in.
function messageLanguage() {
  return lumaglotApi.i18n.getMessage('extensionLocale') || lumaglotApi.i18n.getUILanguage();
}

function sameLanguage(a, b) {
  const [langA, ...restA] = String(a).toLowerCase().split(/[-_]/);
  const [langB, ...restB] = String(b).toLowerCase().split(/[-_]/);
  const script = (rest) => rest.find((tag) => tag.length === 4) || '';
  return langA === langB && (!script(restA) || !script(restB) || script(restA) === script(restB));
}

// The strings of a page that carry data-i18n (text) or data-i18n-title.
function localizePage(root) {
  const t = (name) => lumaglotApi.i18n.getMessage(name) || name;
  for (const element of root.querySelectorAll('[data-i18n]')) element.textContent = t(element.dataset.i18n);
  for (const element of root.querySelectorAll('[data-i18n-placeholder]')) {
    element.placeholder = t(element.dataset.i18nPlaceholder);
  }
  document.documentElement.lang = messageLanguage();
}
