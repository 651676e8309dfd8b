// The only door to the application: the framework injects window.__webview.
function webview() {
  const w = window.__webview;
  if (!w) throw new Error('bridge non disponibile');
  return w;
}

function promised(fn) {
  try {
    return Promise.resolve(fn());
  } catch (e) {
    return Promise.reject(e);
  }
}

export const invoke = (cmd, args = {}) => promised(() => webview().invoke(cmd, args));
export const call = (cmd, args = {}) => promised(() => webview().call(cmd, args));
export const listen = (event, handler) => promised(() => webview().listen(event, handler));
// An ordered channel to pass as a command argument; its onmessage gets each message.
export const newChannel = () => new (webview().Channel)();
export const closeWindow = () => call('window.close').catch(() => {});
export const windowLabel = () => window.__webview?.label ?? '';

// Rejections carry the command's text; anything else is shown as its string form.
export const errorText = (e) => (typeof e === 'string' ? e : e?.message ?? String(e));
