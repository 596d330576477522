// The options page: each change is stored at once in storage.local (the
// token is a secret, so nothing goes to synced storage). The defaults come
// from settings.js and are in storage since install.
'use strict';

const api = lumaglotApi;
const t = (name, ...subs) => api.i18n.getMessage(name, subs.map(String)) || name;
const form = document.getElementById('options');
const $ = (id) => document.getElementById(id);

function fillTargets(languages, chosen) {
  const select = $('to');
  select.replaceChildren();
  const ui = browserLanguage();
  const browser = document.createElement('option');
  browser.value = '';
  browser.textContent = t('optionsToDefault', languageName(ui));
  select.appendChild(browser);
  const codes = [...languages];
  if (chosen && !codes.includes(chosen)) codes.push(chosen);
  for (const code of codes) {
    const option = document.createElement('option');
    option.value = code;
    option.textContent = languageName(code);
    select.appendChild(option);
  }
  select.value = chosen || '';
}

async function load() {
  localizePage(document);
  const stored = await api.storage.local.get(Object.keys(LUMAGLOT_DEFAULTS));
  const settings = {...LUMAGLOT_DEFAULTS, ...stored};
  const {probeResult} = await api.storage.local.get('probeResult');
  fillTargets((probeResult && probeResult.languages) || [], settings.to);
  $('token').value = settings.token;
  $('server').value = settings.server;
  form.querySelector(`input[name=frontEnd][value=${settings.frontEnd}]`).checked = true;
  $('always').textContent = settings.alwaysTranslate.map((c) => languageName(c)).join(', ') || t('optionsAlwaysNone');
}

async function save() {
  const token = normalizeToken($('token').value);
  $('token').value = token;
  await api.storage.local.set({
    to: $('to').value,
    token,
    server: $('server').value.trim() || LUMAGLOT_DEFAULTS.server,
    frontEnd: form.querySelector('input[name=frontEnd]:checked').value,
  });
  $('saved').textContent = t('optionsSaved');
  setTimeout(() => { $('saved').textContent = ''; }, 1500);
}

// Asks lumaglot afresh: health, then which languages translate.
async function test() {
  const result = $('test-result');
  result.className = '';
  result.textContent = t('optionsTesting');
  $('test-detail').textContent = '';
  await save();
  const probe = await api.runtime.sendMessage({type: 'lumaglot:probe', force: true});
  if (!probe.ok) {
    result.className = 'failed';
    result.textContent = probe.error ? probe.error.message : t('popupNotConnected');
    $('test-detail').textContent = probe.error && probe.error.detail ? t('details', probe.error.detail) : '';
    return probe;
  }
  const connected = probe.via === 'native' ? t('popupConnectedNative', 'io.lumaglot.bridge')
    : t('popupConnectedHTTP', probe.address);
  result.textContent = connected + '\n' + (probe.languages.length
    ? t('optionsInstalled', probe.languages.map((c) => languageName(c)).join(', ')) : t('optionsNoLanguages'));
  fillTargets(probe.languages, $('to').value);
  return probe;
}

form.addEventListener('change', save);
form.addEventListener('submit', (event) => event.preventDefault());
$('test').addEventListener('click', () => test());
globalThis.testConnection = test;
load();
