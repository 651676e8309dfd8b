#include "gtk_internal.h"

namespace webview::gtk {

// The page side of the bridge. It is frozen so that a page script cannot swap
// the functions other scripts of the page rely on.
const char* const kBridgeScript = R"JS((() => {
  if (window.__webview) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__webview;
  const pending = new Map();
  const channels = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextChannel = 1;
  // Names this document in every message; what the application sends back for an
  // earlier document of the view carries another name and is dropped here.
  const doc = Array.from(crypto.getRandomValues(new Uint8Array(12)), (b) => b.toString(16).padStart(2, '0')).join('');
  function send(cmd, args, fw) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      try {
        handler.postMessage(JSON.stringify({ id, cmd, args: args === undefined ? {} : args, fw, doc }));
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }
  class Channel {
    constructor() {
      this.id = nextChannel++;
      this.onmessage = () => {};
      this.reuse = false;
      channels.set(this.id, this);
    }
    toJSON() { return { __channel: this.id }; }
  }
  function deliver(id, message) {
    const c = channels.get(id);
    if (!c) return;
    try { c.onmessage(message); } catch (e) { console.error(e); }
  }
  // The extension's call is no task of the page: delivering from an event
  // listener makes the engine run the page's microtasks (promise reactions, a
  // painter's queued put) as the batch ends instead of with some later task.
  const pump = new EventTarget();
  let batch = null;
  // A channel with reuse set gets its bytes in a buffer kept for the next
  // message of the same length: its onmessage copies what it keeps.
  const reused = new Map();
  function deliverBytes(id, data, offset, length) {
    const c = channels.get(id);
    if (!c) return;
    if (!c.reuse) return deliver(id, data.buffer.slice(data.byteOffset + offset, data.byteOffset + offset + length));
    let buffer = reused.get(length);
    if (!buffer) {
      if (reused.size >= 64) reused.clear();
      buffer = new ArrayBuffer(length);
      reused.set(length, buffer);
    }
    new Uint8Array(buffer).set(data.subarray(offset, offset + length));
    deliver(id, buffer);
  }
  pump.addEventListener('batch', () => {
    const { count, meta, data, json } = batch;
    batch = null;
    for (let i = 0, j = 0; i < count; i++) {
      const at = 4 * i;
      if (meta[at + 1] === 1) deliver(meta[at], json[j++]);
      else deliverBytes(meta[at], data, meta[at + 2], meta[at + 3]);
    }
  });
  const api = {
    label: __LABEL__,
    Channel,
    invoke: (cmd, args = {}) => send(cmd, args, false),
    call: (cmd, args = {}) => send(cmd, args, true),
    async listen(event, fn) {
      const id = await send('event.listen', { event }, true);
      listeners.set(id, { event, fn });
      return () => {
        if (!listeners.delete(id)) return Promise.resolve(null);
        return send('event.unlisten', { event, id }, true);
      };
    },
    __answer(d, id, ok, value) {
      if (d !== doc) return;
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(value);
    },
    __event(d, event, payload) {
      if (d !== doc) return;
      for (const l of [...listeners.values()]) {
        if (l.event !== event) continue;
        try { l.fn(payload); } catch (e) { console.error(e); }
      }
    },
    __channel(d, id, message) { if (d === doc) deliver(id, message); },
    __channel_bytes(d, id, base64) {
      if (d !== doc) return;
      const text = atob(base64);
      const bytes = new Uint8Array(text.length);
      for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
      deliver(id, bytes.buffer);
    },
    // From the page extension: count messages in the order sent, per message in
    // meta its channel, kind (1 JSON, 2 bytes), offset in data and length; json
    // holds the JSON ones in order.
    __batch(d, count, meta, data, json) {
      if (d !== doc) return;
      batch = { count, meta, data, json };
      pump.dispatchEvent(new Event('batch'));
    },
  };
  // A primary press in an element marked data-webview-drag-region moves the window,
  // unless it lands on a control inside it.
  const noDrag = 'button, input, textarea, select, a[href], [contenteditable=""], [contenteditable="true"], [role="button"], [data-webview-no-drag]';
  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || e.detail > 1 || !(e.target instanceof Element)) return;
    if (!e.target.closest('[data-webview-drag-region]') || e.target.closest(noDrag)) return;
    e.preventDefault();
    send('window.drag_region', {}, true).catch(() => {});
  }, true);
  Object.freeze(api);
  Object.defineProperty(window, '__webview', { value: api, writable: false, configurable: false });
})();)JS";

// alert returns at once; confirm is a promise, so the page waits for the answer
// without blocking the web process while the dialog is open.
const char* const kDialogScript = R"JS((() => {
  const w = window.__webview;
  if (!w) return;
  const text = (t) => (t === undefined ? '' : String(t));
  const alert = (message) => {
    w.call('dialog.alert', { text: text(message) }).catch(() => {});
  };
  const confirm = async (message) => {
    try {
      return (await w.call('dialog.confirm', { text: text(message) })) === true;
    } catch (e) {
      return false;
    }
  };
  Object.defineProperty(window, 'alert', { value: alert, writable: false, configurable: false });
  Object.defineProperty(window, 'confirm', { value: confirm, writable: false, configurable: false });
})();)JS";

}  // namespace webview::gtk
