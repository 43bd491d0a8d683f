// The page's side of the bridge to the native program, injected at document start into pages
// of the application's own origin. It offers, on window.__KARVESSA__:
//   invoke(name, args)       -> Promise: resolves with the JSON reply, rejects with the error
//                               value (a text for every command of this program, but for the
//                               secure store's {code, message} when its key store cannot be
//                               reached); `args` is a JSON object (default {}) or bytes
//                               (ArrayBuffer / typed array)
//   listen(event, callback)  -> Promise<unlisten function>; callback({event, payload})
//   emit(event, payload)     -> Promise: sends the event to every window
//   new Channel(onmessage)   -> a channel to pass inside args; the native side sends messages
// The members beginning with "_" are the native side's way in and not for the page.
(function () {
  'use strict';
  if (window.__KARVESSA__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.karvessa;
  if (!handler) return;
  // Filled in by the host when it injects this script into the page's main frame: every message
  // starts with it, so the host can refuse messages that other frames post to their own handler.
  const senderKey = '';
  const post = (text) => handler.postMessage(senderKey + text);

  let nextId = 1;
  const calls = new Map(); // call id -> { resolve, reject }
  const listeners = new Map(); // event name -> Map(listener id -> callback)
  const channels = new Map(); // channel id -> Channel

  function toBase64(bytes) {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      const message = { kind: 'invoke', id, cmd: String(cmd) };
      if (args instanceof ArrayBuffer) {
        message.raw = toBase64(new Uint8Array(args));
      } else if (ArrayBuffer.isView(args)) {
        message.raw = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
      } else {
        message.args = args === undefined ? {} : args;
      }
      let text;
      try {
        text = JSON.stringify(message);
      } catch (error) {
        reject(String(error));
        return;
      }
      calls.set(id, { resolve, reject });
      try {
        post(text);
      } catch (error) {
        calls.delete(id);
        reject(String(error));
      }
    });
  }

  class Channel {
    constructor(onmessage) {
      this.id = nextId++;
      this.onmessage = typeof onmessage === 'function' ? onmessage : () => {};
      channels.set(this.id, this);
    }
    close() {
      channels.delete(this.id);
    }
    toJSON() {
      return { __KARVESSA_CHANNEL__: this.id };
    }
  }

  function removeListener(event, id) {
    const forEvent = listeners.get(event);
    if (!forEvent) return;
    forEvent.delete(id);
    if (forEvent.size === 0) listeners.delete(event);
  }

  // The callback is in place at once, so an event that arrives while the registration is on its
  // way is not missed; a refused registration takes it out again.
  async function listen(event, callback) {
    const id = nextId++;
    let forEvent = listeners.get(event);
    if (!forEvent) listeners.set(event, (forEvent = new Map()));
    forEvent.set(id, callback);
    try {
      await invoke('plugin:event|listen', { event, handler: id });
    } catch (error) {
      removeListener(event, id);
      throw error;
    }
    let active = true;
    return () => {
      if (!active) return;
      active = false;
      removeListener(event, id);
      invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
    };
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event, payload: payload === undefined ? null : payload });
  }

  function settle(id, ok, value) {
    const call = calls.get(id);
    if (!call) return;
    calls.delete(id);
    (ok ? call.resolve : call.reject)(value);
  }

  function deliverEvent(event, payload) {
    const forEvent = listeners.get(event);
    if (!forEvent) return;
    for (const callback of Array.from(forEvent.values())) {
      try {
        callback({ event, payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  function deliverChannelMessage(id, message) {
    const channel = channels.get(id);
    if (!channel) return;
    try {
      channel.onmessage(message);
    } catch (error) {
      console.error(error);
    }
  }

  Object.defineProperty(window, '__KARVESSA__', {
    value: Object.freeze({
      invoke,
      listen,
      emit,
      Channel,
      _settle: settle,
      _event: deliverEvent,
      _channel: deliverChannelMessage,
    }),
    writable: false,
    configurable: false,
    enumerable: false,
  });

  post(JSON.stringify({ kind: 'ready' }));
})();
