// The toolbar button's popup: the page's language (as detected, and
// changeable), the target, translate or show original, the page's state and
// the connection in use. Everything it shows comes from the background,
// which asks the page; the popup keeps no state of its own.
'use strict';

const api = lumaglotApi;
const t = (name, ...subs) => api.i18n.getMessage(name, subs.map(String)) || name;
const $ = (id) => document.getElementById(id);
let tabId = null;
let view = null;
let fromChosen = false;  // the reader picked the source: it is sent instead of the page's own

function fill(select, codes, chosen, installed) {
  select.replaceChildren();
  for (const code of codes) {
    const option = document.createElement('option');
    option.value = code;
    const name = languageName(code);
    option.textContent = installed.has(code.split('-')[0]) ? name : t('popupNotInstalled', name);
    select.appendChild(option);
  }
  const match = codes.find((code) => sameLanguage(code, chosen));
  if (match) select.value = match;
}

function render(state) {
  view = state;
  const {probe, settings} = state;
  const installed = new Set(probe.languages || []);
  const pageLang = state.state.from || (state.page && (state.page.declared || state.page.guessed)) || '';
  const sources = [...(probe.languages || [])];
  if (pageLang && !sources.some((c) => sameLanguage(c, pageLang))) sources.unshift(pageLang);
  const targets = [...(probe.languages || [])];
  if (!targets.some((c) => sameLanguage(c, settings.to))) targets.unshift(settings.to);
  fill($('from'), sources, pageLang, installed);
  fill($('to'), targets, settings.to, installed);

  const translated = Boolean(state.state.translated) || state.state.state === 'translating';
  const button = $('action');
  button.textContent = t(translated ? 'titleRestore' : 'titleTranslate');
  button.className = translated ? 'restore' : '';
  button.disabled = Boolean(state.page && state.page.unavailable);

  const page = $('page');
  page.className = state.state.state === 'failed' ? 'failed' : '';
  page.textContent = state.page && state.page.unavailable ? t('popupCannot') : describe(state.state);
  $('detail').textContent = state.state.detail ? t('details', state.state.detail) : '';

  const connection = $('connection');
  if (probe.pending) {
    connection.className = '';
    connection.textContent = t('optionsTesting');
  } else if (probe.ok) {
    connection.className = '';
    connection.textContent = probe.frontEnd === 'native' || probe.via === 'native'
      ? t('popupConnectedNative', 'io.lumaglot.bridge') : t('popupConnectedHTTP', probe.address);
  } else {
    connection.className = 'down';
    connection.textContent = t('popupNotConnected');
    if (probe.error && !page.textContent) {
      page.className = 'failed';
      page.textContent = probe.error.message;
      $('detail').textContent = probe.error.detail ? t('details', probe.error.detail) : '';
    }
  }

  // Offered once per language, after a page in it was translated.
  const from = state.state.state === 'translated' ? state.state.from : null;
  const offer = from && !settings.offered.some((c) => sameLanguage(c, from)) &&
    !settings.alwaysTranslate.some((c) => sameLanguage(c, from));
  $('always').hidden = !offer;
  if (offer) $('always-text').textContent = t('popupAlways', languageName(from));
}

function describe(status) {
  switch (status.state) {
    case 'translating': return t('titleTranslating',
      Math.floor((100 * (status.done || 0)) / Math.max(status.total || 1, 1)));
    case 'translated': return t('titleTranslated', languageName(status.from), languageName(status.to));
    case 'already':
    case 'failed': return status.message || '';
    default: return '';
  }
}

async function refresh() {
  const state = await api.runtime.sendMessage({type: 'lumaglot:popup', tabId});
  render(state);
  return state;
}

// The installed languages: kept for a day, asked for again after that.
async function probeLanguages() {
  const probe = await api.runtime.sendMessage({type: 'lumaglot:probe', force: false});
  render({...view, probe});
}

async function act() {
  const translated = Boolean(view.state.translated) || view.state.state === 'translating';
  $('action').disabled = true;
  if (translated) {
    await api.runtime.sendMessage({type: 'lumaglot:restore', tabId});
  } else {
    const to = $('to').value;
    if (to && !sameLanguage(to, browserLanguage())) await api.storage.local.set({to});
    const running = api.runtime.sendMessage({type: 'lumaglot:translate', tabId, to, from: fromChosen ? $('from').value : 'auto'});
    // The button turns into "Show original" at once: a second click stops the run.
    setTimeout(() => refresh().catch(() => {}), 150);
    await running;
  }
  await refresh();
}

async function answerOffer(always) {
  const from = view.state.from;
  // The permission to run on every site is asked for only here, in the
  // click, and before anything is awaited: Firefox grants one only while
  // the click is being handled.
  const granted = always ? api.permissions.request({origins: ['<all_urls>']}) : Promise.resolve(false);
  const current = await lumaglotSettings();
  const update = {offered: [...current.offered, from]};
  if (await granted) update.alwaysTranslate = [...current.alwaysTranslate, from];
  await api.storage.local.set(update);
  $('always').hidden = true;
}

async function start() {
  localizePage(document);
  const [tab] = await api.tabs.query({active: true, currentWindow: true});
  tabId = Number(new URLSearchParams(location.search).get('tab')) || tab.id;
  $('action').addEventListener('click', () => act().catch((e) => { $('page').textContent = e.message; }));
  $('from').addEventListener('change', () => { fromChosen = true; });
  $('always-yes').addEventListener('click', () => answerOffer(true));
  $('always-no').addEventListener('click', () => answerOffer(false));
  $('options').addEventListener('click', (event) => {
    event.preventDefault();
    api.runtime.openOptionsPage();
  });
  await refresh();
  await probeLanguages();
}

start();
