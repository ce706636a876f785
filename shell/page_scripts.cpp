#include "shell/page_scripts.h"

#include "support/json.h"

namespace shell {

std::string bridge_script() {
    return R"JS((function () {
  var mh = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__tovrana_ipc__;
  if (!mh) return;
  // Taken before any page script runs, so the page cannot intercept the secret.
  var post = mh.postMessage.bind(mh);
  var stringify = JSON.stringify, parse = JSON.parse, doFetch = window.fetch.bind(window);
  var callbacks = Object.create(null);
  var nextId = 1;
  function answer(reply) {
    var r = parse(reply);
    if ('e' in r) throw r.e;
    return r;
  }
  // Asked at once: the shell hands the document's secret to the first asker after it commits,
  // which is this script, before any page script or sub-frame of the document can ask.
  var secret = post(stringify({ h: 1 })).then(function (reply) { return answer(reply).s; });
  secret.catch(function () {});
  function toBase64(u8) {
    var s = '';
    for (var i = 0; i < u8.length; i += 0x8000) s += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
    return btoa(s);
  }
  function invoke(cmd, args) {
    var msg = { c: String(cmd) };
    try {
      if (args instanceof ArrayBuffer) msg.b = toBase64(new Uint8Array(args));
      else if (ArrayBuffer.isView(args)) msg.b = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
      else msg.a = stringify(args === undefined ? {} : args);
    } catch (e) { return Promise.reject(String(e)); }
    return secret.then(function (s) {
      msg.s = s;
      return post(stringify(msg));
    }).then(function (reply) {
      var r = answer(reply);
      if ('t' in r) {
        return doFetch('/__bytes/' + r.t, { cache: 'no-store' }).then(function (res) {
          if (!res.ok) throw 'the answer is no longer available';
          return res.arrayBuffer();
        });
      }
      return r.v;
    });
  }
  function listen(event, handler) {
    var id = nextId++;
    (callbacks[event] = callbacks[event] || Object.create(null))[id] = handler;
    return invoke('plugin:event|listen', { event: event, handler: id }).then(function () {
      return function () {
        if (callbacks[event]) delete callbacks[event][id];
        return invoke('plugin:event|unlisten', { event: event, eventId: id });
      };
    });
  }
  function emit(event, payload) { return invoke('plugin:event|emit', { event: event, payload: payload }); }
  function dispatch(event, payload) {
    var c = callbacks[event];
    if (!c) return;
    Object.keys(c).forEach(function (k) {
      try { c[k]({ event: event, id: Number(k), payload: payload }); }
      catch (e) { setTimeout(function () { throw e; }); }
    });
  }
  Object.defineProperty(window, '__TOVRANA__', {
    value: Object.freeze({ invoke: invoke, listen: listen, emit: emit }), writable: false, configurable: false
  });
  Object.defineProperty(window, '__TOVRANA_IPC_DISPATCH__', { value: dispatch, writable: false, configurable: false });
})();
)JS";
}

std::string link_opener_script() {
    return R"JS((function () {
  function onClick(e) {
    var a = e.target && e.target.closest ? e.target.closest('a') : null;
    if (!a || a.target !== '_blank' || !window.__TOVRANA__) return;
    var href = a.href || '';
    if (!/^(https?:\/\/|mailto:|tel:)/.test(href)) return;
    e.preventDefault();
    window.__TOVRANA__.invoke('plugin:shell|open', { path: href }).catch(function () {});
  }
  function install() { document.addEventListener('click', onClick, true); }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', install);
  else install();
})();
)JS";
}

std::string dialog_script() {
    return R"JS((function () {
  window.alert = function (message) {
    if (window.__TOVRANA__)
      window.__TOVRANA__.invoke('plugin:dialog|message', { message: String(message) }).catch(function () {});
  };
  window.confirm = function (message) {
    if (window.__TOVRANA__)
      return window.__TOVRANA__.invoke('plugin:dialog|confirm', { message: String(message) });
    return Promise.resolve(false);
  };
})();
)JS";
}

}  // namespace shell
