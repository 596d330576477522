// Test functions that the harness runs in this service worker through the
// DevTools protocol. Each one resolves to a plain record and never rejects, so
// that whatever the browser says (a status, a TypeError, a native-messaging
// error) reaches the harness as data it can assert on.

async function httpRequest(url, options = {}) {
  try {
    const response = await fetch(url, {
      method: options.method || 'GET',
      headers: options.headers || {},
      body: options.body,
    });
    const text = await response.text();
    let json = null;
    try {
      json = JSON.parse(text);
    } catch (e) {
      // Left null: the harness reports the raw text.
    }
    return {ok: true, status: response.status, type: response.type, text, json,
            headers: Object.fromEntries(response.headers.entries())};
  } catch (e) {
    return {ok: false, error: String(e)};
  }
}

function translateRequest(url, token, payload) {
  const headers = {'Content-Type': 'application/json'};
  if (token !== null) headers['Authorization'] = 'Bearer ' + token;
  return httpRequest(url, {method: 'POST', headers, body: JSON.stringify(payload)});
}

async function nativeSend(host, message) {
  try {
    const reply = await chrome.runtime.sendNativeMessage(host, message);
    return {ok: true, reply};
  } catch (e) {
    return {ok: false, error: e.message};
  }
}

// A reply far above the browser's limit for one message from the host: many
// texts already in the target language come back unchanged.
function nativeSendBatch(host, text, count, from, to) {
  return nativeSend(host, {texts: new Array(count).fill(text), from, to});
}

// Posts every message at once on one port and collects the replies in the
// order they arrive; the port is closed when all have come or the host goes.
function nativeConnect(host, messages) {
  return new Promise((resolve) => {
    const replies = [];
    let port;
    try {
      port = chrome.runtime.connectNative(host);
    } catch (e) {
      resolve({ok: false, replies, error: String(e)});
      return;
    }
    port.onMessage.addListener((message) => {
      replies.push(message);
      if (replies.length === messages.length) {
        port.disconnect();
        resolve({ok: true, replies});
      }
    });
    port.onDisconnect.addListener(() => {
      const error = chrome.runtime.lastError ? chrome.runtime.lastError.message : 'disconnected';
      resolve({ok: false, replies, error});
    });
    for (const message of messages) port.postMessage(message);
  });
}
