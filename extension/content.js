// The page half of the translator: collects the page's visible text nodes,
// sends their texts to the background in batches and writes the
// translations back into the same nodes. Only node texts change: no element
// is added, moved or given other attributes (the one exception is the error
// notice, which lives in a shadow root of its own). The background injects
// this file on demand; a second injection finds the first one and stops.
'use strict';

(() => {
  if (globalThis.lumaglotPage) return;
  const api = globalThis.browser ?? globalThis.chrome;

  // Elements whose text is code, or not page text at all.
  const SKIPPED = new Set(['SCRIPT', 'STYLE', 'CODE', 'PRE', 'TEXTAREA', 'INPUT', 'NOSCRIPT', 'TEMPLATE']);
  const MAX_BATCH_TEXTS = 50;
  const MAX_BATCH_BYTES = 16 * 1024;
  // Requests in flight at once: the next batch is on its way while one is
  // being written into the page.
  const IN_FLIGHT = 2;
  // Added nodes are collected for this long after the last addition, but
  // never held longer than the second limit (an ever-growing page).
  const SETTLE_MS = 300;
  const MAX_HOLD_MS = 2000;
  const NOTICE_TAG = 'lumaglot-notice';

  const encoder = new TextEncoder();
  const EDGES = /^(\s*)([\s\S]*?)(\s*)$/;

  // Every node this page has replaced: {node, original, replaced}.
  let replacements = [];
  let seen = new WeakSet();  // nodes collected once, never sent twice
  let job = null;         // {to, frontEnd} of the current translation
  let generation = 0;     // bumped by a restore: answers for older work are dropped
  let observer = null;
  let pendingRoots = [];
  let settleTimer = null;
  let holdTimer = null;

  function skippedElement(element, visibility) {
    if (!visibility.has(element)) {
      let skip = false;
      for (let e = element; e && !skip; e = e.parentElement) {
        skip = SKIPPED.has(e.tagName) || e.tagName === NOTICE_TAG.toUpperCase() || e.isContentEditable;
      }
      visibility.set(element, skip || !shown(element));
    }
    return visibility.get(element);
  }

  // checkVisibility() is false for an element without a box of its own,
  // which a display: contents element is though its text shows: such an
  // element is as visible as its parent.
  function shown(element) {
    let box = element;
    while (box && !box.checkVisibility({visibilityProperty: true})) {
      if (getComputedStyle(box).display !== 'contents') return false;
      box = box.parentElement;
    }
    return true;
  }

  // The text nodes under root that are shown and hold more than white space,
  // in document order, each split into its edges and the text to send.
  function collect(root) {
    const found = [];
    const visibility = new Map();
    const consider = (node) => {
      if (seen.has(node) || !node.parentElement) return;
      const [, lead, core, trail] = EDGES.exec(node.data);
      if (!core || skippedElement(node.parentElement, visibility)) return;
      seen.add(node);
      found.push({node, original: node.data, lead, core, trail});
    };
    if (root.nodeType === Node.TEXT_NODE) {
      consider(root);
      return found;
    }
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) consider(node);
    return found;
  }

  function batches(entries) {
    const result = [];
    let current = [];
    let bytes = 0;
    for (const entry of entries) {
      const size = encoder.encode(entry.core).length;
      if (current.length === MAX_BATCH_TEXTS || (current.length > 0 && bytes + size > MAX_BATCH_BYTES)) {
        result.push(current);
        current = [];
        bytes = 0;
      }
      current.push(entry);
      bytes += size;
    }
    if (current.length > 0) result.push(current);
    return result;
  }

  // Writes one batch's translations into its nodes; returns how many
  // changed. A node the page has rewritten meanwhile is left alone.
  function apply(batch, translations) {
    let changed = 0;
    batch.forEach((entry, i) => {
      const translation = (translations[i] ?? '').trim();
      if (!translation || translation === entry.core || entry.node.data !== entry.original) return;
      const replaced = entry.lead + translation + entry.trail;
      entry.node.data = replaced;
      replacements.push({node: entry.node, original: entry.original, replaced});
      changed += 1;
    });
    return changed;
  }

  async function requestBatch(batch, options) {
    const reply = await api.runtime.sendMessage({
      type: 'lumaglot:batch', texts: batch.map((entry) => entry.core),
      to: options.to, frontEnd: options.frontEnd,
    });
    if (!reply || reply.error !== undefined) throw new Error(reply ? reply.error : 'no answer');
    return reply;
  }

  // Language codes name the same language when their first subtags match and
  // they do not name different scripts (zh-Hans and zh-Hant differ).
  function sameLanguage(a, b) {
    const [langA, ...restA] = String(a).toLowerCase().split('-');
    const [langB, ...restB] = String(b).toLowerCase().split('-');
    const script = (rest) => rest.find((tag) => tag.length === 4) || '';
    return langA === langB && (!script(restA) || !script(restB) || script(restA) === script(restB));
  }

  // Whether most of a batch's text (by length) is already in the target
  // language. Detection of a single short text can go wrong; that of the
  // first batch of a page as a whole does not, so a page in the target
  // language is left as it is rather than having a few of its texts
  // "translated" from a language they are not in.
  function mostlyInLanguage(batch, detected, to) {
    let inTarget = 0;
    let all = 0;
    batch.forEach((entry, i) => {
      all += entry.core.length;
      if (detected && sameLanguage(detected[i], to)) inTarget += entry.core.length;
    });
    return inTarget * 2 > all;
  }

  // Sends the batches in document order, a few in flight, and writes each
  // answer in that same order as soon as it and those before it are in.
  // Until one batch has succeeded, a failure ends the run: it is about the
  // whole page (no server, a missing pair), and the rest would fail alike.
  // With judgeLanguage, a first batch mostly in the target language ends the
  // run with the page untouched (outcome.leftAlone).
  async function translateEntries(entries, options, {onProgress = null, judgeLanguage = false} = {}) {
    const all = batches(entries);
    const mine = generation;
    const outcome = {changed: 0, failed: 0, error: null, leftAlone: false};
    let done = 0;
    let succeeded = false;
    const requests = [];
    const start = (i) => {
      if (i < all.length) requests[i] = requestBatch(all[i], options).then(
        (reply) => ({reply}), (error) => ({error}));
    };
    for (let i = 0; i < IN_FLIGHT; i += 1) start(i);
    for (let i = 0; i < all.length; i += 1) {
      const answer = await requests[i];
      if (mine !== generation) return outcome;  // restored meanwhile
      if (answer.error) {
        outcome.failed += all[i].length;
        outcome.error = outcome.error || answer.error.message;
        if (!succeeded) {
          for (let j = i + 1; j < all.length; j += 1) outcome.failed += all[j].length;
          return outcome;
        }
      } else if (i === 0 && judgeLanguage &&
                 mostlyInLanguage(all[i], answer.reply.detected, options.to)) {
        outcome.leftAlone = true;
        return outcome;
      } else {
        succeeded = true;
        outcome.changed += apply(all[i], answer.reply.translations);
      }
      start(i + IN_FLIGHT);
      done += all[i].length;
      if (onProgress) await onProgress(done, entries.length);
    }
    return outcome;
  }

  function showNotice(message) {
    let host = document.querySelector(NOTICE_TAG);
    if (!host) {
      host = document.createElement(NOTICE_TAG);
      const shadow = host.attachShadow({mode: 'open'});
      shadow.innerHTML = `<style>
        :host { all: initial; position: fixed; right: 16px; bottom: 16px; z-index: 2147483647; }
        div { max-width: 28em; padding: 12px 36px 12px 14px; border-left: 4px solid #c5221f;
              background: #fff; color: #202124; box-shadow: 0 2px 10px rgba(0,0,0,.25);
              font: 14px/1.4 system-ui, sans-serif; border-radius: 4px; }
        strong { display: block; margin-bottom: 4px; }
        button { position: absolute; top: 6px; right: 8px; border: 0; background: none;
                 font-size: 18px; cursor: pointer; color: #5f6368; }
      </style><div role="alert"><strong>lumaglot could not translate this page</strong>
      <span class="message"></span><button title="Close" aria-label="Close">×</button></div>`;
      shadow.querySelector('button').addEventListener('click', () => host.remove());
      document.documentElement.appendChild(host);
    }
    host.shadowRoot.querySelector('.message').textContent = message;
  }

  function removeNotice() {
    const host = document.querySelector(NOTICE_TAG);
    if (host) host.remove();
  }

  async function flushAdded() {
    clearTimeout(settleTimer);
    clearTimeout(holdTimer);
    settleTimer = holdTimer = null;
    const roots = pendingRoots;
    pendingRoots = [];
    if (!job) return;
    const entries = [];
    for (const root of roots) {
      if (root.isConnected) entries.push(...collect(root));
    }
    if (entries.length === 0) return;
    const outcome = await translateEntries(entries, job);
    if (outcome.error) showNotice(outcome.error);
  }

  function watchAdditions() {
    if (observer) return;
    observer = new MutationObserver((records) => {
      for (const record of records) {
        for (const node of record.addedNodes) {
          if (node.nodeName !== NOTICE_TAG.toUpperCase()) pendingRoots.push(node);
        }
      }
      if (pendingRoots.length === 0) return;
      clearTimeout(settleTimer);
      settleTimer = setTimeout(flushAdded, SETTLE_MS);
      if (!holdTimer) holdTimer = setTimeout(flushAdded, MAX_HOLD_MS);
    });
    observer.observe(document.body, {childList: true, subtree: true});
  }

  async function translatePage(options) {
    const started = performance.now();
    removeNotice();
    seen = new WeakSet();
    job = {to: options.to, frontEnd: options.frontEnd};
    watchAdditions();  // before collecting, so nothing added meanwhile is missed
    const entries = collect(document.body);
    const outcome = await translateEntries(entries, job, {
      judgeLanguage: true,
      onProgress: (done, total) => api.runtime.sendMessage({type: 'lumaglot:progress', done, total}),
    });
    const ms = Math.round(performance.now() - started);
    if (outcome.error) showNotice(outcome.error);
    if (outcome.error && outcome.failed === entries.length) {
      stopWatching();
      return {error: outcome.error};
    }
    if (outcome.leftAlone) stopWatching();
    return {texts: entries.length, changed: outcome.changed, failed: outcome.failed, ms,
            leftAlone: outcome.leftAlone};
  }

  function stopWatching() {
    if (observer) observer.disconnect();
    observer = null;
    clearTimeout(settleTimer);
    clearTimeout(holdTimer);
    settleTimer = holdTimer = null;
    pendingRoots = [];
    job = null;
  }

  // Puts every replaced text back, unless the page has changed it since.
  function restore() {
    generation += 1;
    stopWatching();
    removeNotice();
    let restored = 0;
    for (const {node, original, replaced} of replacements) {
      if (node.data === replaced) {
        node.data = original;
        restored += 1;
      }
    }
    replacements = [];
    seen = new WeakSet();
    return {restored};
  }

  api.runtime.onMessage.addListener((message, sender, sendResponse) => {
    if (sender.id !== api.runtime.id) return false;
    switch (message.type) {
      case 'lumaglot:translate':
        if (job) restore();  // a second run starts from the original texts
        translatePage(message).then(sendResponse, (e) => sendResponse({error: e.message}));
        return true;
      case 'lumaglot:restore':
        sendResponse(restore());
        return false;
      case 'lumaglot:state':
        sendResponse({translated: job !== null});
        return false;
      default:
        return false;
    }
  });

  globalThis.lumaglotPage = true;
})();
