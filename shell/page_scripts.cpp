#include "shell/page_scripts.h"

#include "support/json.h"

namespace shell {

std::string bridge_script(std::string_view secret) {
    std::string s = "(function () {\n  var secret = " + tovrana::json::string(secret) + ";\n";
    s +=
        R"JS(  var mh = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__tovrana_ipc__;
  if (!mh) return;
  // Taken before any page script runs, so the page cannot intercept the secret.
  var post = mh.postMessage.bind(mh);
  var stringify = JSON.stringify, parse = JSON.parse, doFetch = window.fetch.bind(window);
  var callbacks = Object.create(null);
  var nextId = 1;
  function toBase64(u8) {
    var s = '';
    for (var i = 0; i < u8.length; i += 0x8000) s += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
    return btoa(s);
  }
  function invoke(cmd, args) {
    var msg = { s: secret, c: String(cmd) };
    if (args instanceof ArrayBuffer) msg.b = toBase64(new Uint8Array(args));
    else if (ArrayBuffer.isView(args)) msg.b = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
    else msg.a = args === undefined ? {} : args;
    var text;
    try { text = stringify(msg); } catch (e) { return Promise.reject(String(e)); }
    return post(text).then(function (reply) {
      var r = parse(reply);
      if ('e' in r) throw r.e;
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
    return s;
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
