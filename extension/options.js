// The options page: every change is stored at once in storage.local (the
// token is a secret, so nothing goes to synced storage).
'use strict';

const api = globalThis.browser ?? globalThis.chrome;
const DEFAULTS = {to: '', token: '', frontEnd: 'http', server: 'http://127.0.0.1:41289'};

const form = document.getElementById('options');
const status = document.getElementById('status');

async function load() {
  const stored = await api.storage.local.get(DEFAULTS);
  document.getElementById('ui-language').textContent = api.i18n.getUILanguage();
  form.querySelector('#to').value = stored.to;
  form.querySelector('#token').value = stored.token;
  form.querySelector('#server').value = stored.server;
  form.querySelector(`input[name=frontEnd][value=${stored.frontEnd}]`).checked = true;
}

async function save() {
  await api.storage.local.set({
    to: form.querySelector('#to').value.trim(),
    token: form.querySelector('#token').value.trim(),
    server: form.querySelector('#server').value.trim() || DEFAULTS.server,
    frontEnd: form.querySelector('input[name=frontEnd]:checked').value,
  });
  status.textContent = 'Saved.';
  setTimeout(() => { status.textContent = ''; }, 1500);
}

form.addEventListener('change', save);
form.addEventListener('submit', (event) => event.preventDefault());
load();
