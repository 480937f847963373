// The shell bridge object, installed at document start in the application's top frame, before
// any script of the page runs. The bridge's rules (framing, answers as rejections, exactly once,
// UTF-8) are written once, beside Reply in shell/call.hpp; this is the page's half of them.
(() => {
  'use strict';
  if (window.__velmorin) return;
  const channel = window.webkit.messageHandlers.velmorin;
  const callbacks = new Map(); // callback id -> { callback, once }
  const listeners = new Map(); // event name + NUL + event id -> callback id
  let nextCallback = 1;

  const transformCallback = (callback, once = false) => {
    const id = nextCallback++;
    callbacks.set(id, { callback, once: Boolean(once) });
    return id;
  };

  const invoke = (cmd, args = {}) => {
    let message;
    try {
      message = JSON.stringify({ cmd, args });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return channel.postMessage(message).then(
      () => {
        throw 'the shell gave no answer';
      },
      (error) => {
        // An error of WebKit's own (the handler is gone) is not JSON: its text is the failure.
        const text = error && error.message !== undefined ? error.message : String(error);
        let reply;
        try {
          reply = JSON.parse(text);
        } catch {
          throw text;
        }
        if (reply === null || typeof reply !== 'object') throw text;
        if (Object.prototype.hasOwnProperty.call(reply, 'err')) throw reply.err;
        if (cmd === 'event:listen' && args && typeof args.handler === 'number') {
          listeners.set(`${args.event}\u0000${reply.ok}`, args.handler);
        }
        return reply.ok;
      },
    );
  };

  // Drops the page-side listener at once: no later delivery reaches its callback.
  const unregisterListener = (event, eventId) => {
    const key = `${event}\u0000${eventId}`;
    const handler = listeners.get(key);
    listeners.delete(key);
    if (handler !== undefined) callbacks.delete(handler);
  };

  // Called by the shell with one JSON text: {"handler": callback id, "record": value}.
  const deliver = (text) => {
    const { handler, record } = JSON.parse(text);
    const entry = callbacks.get(handler);
    if (!entry) return;
    if (entry.once) callbacks.delete(handler);
    entry.callback(record);
  };

  Object.defineProperty(window, '__velmorin', {
    value: Object.freeze({
      invoke,
      transformCallback,
      event: Object.freeze({ unregisterListener }),
      __deliver: deliver,
    }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
