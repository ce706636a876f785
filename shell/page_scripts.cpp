/*
 * Returns three scripts as JavaScript source text. The bridge builds window.__TOVRANA__ with
 * invoke, listen and emit on top of the __tovrana_ipc__ message handler, and installs the dispatch
 * function the shell calls for events. The link opener and dialog scripts call
 * window.__TOVRANA__.invoke; they look for it only when a click or a dialog call happens, and do
 * nothing or answer false if it is absent.
 */
#include "shell/page_scripts.h"

#include "support/json.h"

namespace shell {

// Each invoke waits for the secret from the first {h: 1} message, adds it as s and posts the
// command; a postMessage that fulfils counts as an error, since the shell answers through the
// rejection text. {data: new Uint8Array([1, 2])} is sent as the parts [message with "data": null,
// layout [{"p": ["data"], "t": "u8"}], "AQI="]. A reply with e rejects, one with t is fetched from
// /__bytes/<t> as an ArrayBuffer, and any other resolves to v. A throwing event handler is
// rethrown from a timer, so the other handlers still run.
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
    var r;
    try { r = parse(reply); } catch (e) { throw String(reply); }
    if ('e' in r) throw r.e;
    return r;
  }
  // The shell's answer comes as the text of the reply's rejection (its only way to answer
  // without making a JavaScript value of its own); a reply that resolves is not the shell's.
  function carried(e) { return typeof e === 'string' ? e : String(e && e.message); }
  function send(m) { return post(m).then(function () { throw 'the shell did not answer'; }, carried); }
  // Asked at once: the shell hands the document's secret to the first asker after it commits,
  // which is this script, before any page script or sub-frame of the document can ask.
  var secret = send(stringify({ h: 1 })).then(function (reply) { return answer(reply).s; });
  secret.catch(function () {});
  var nativeBase64 = Uint8Array.prototype.toBase64;
  function toBase64(u8) {
    if (nativeBase64) return nativeBase64.call(u8);
    var s = '';
    for (var i = 0; i < u8.length; i += 0x8000) s += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
    return btoa(s);
  }
  var numberTypes = [[Float32Array, 'f32'], [Float64Array, 'f64'], [Int8Array, 'i8'], [Int16Array, 'i16'],
    [Int32Array, 'i32'], [Uint8Array, 'u8'], [Uint8ClampedArray, 'u8'], [Uint16Array, 'u16'], [Uint32Array, 'u32']];
  function numberType(v) {
    for (var i = 0; i < numberTypes.length; i++) if (v instanceof numberTypes[i][0]) return numberTypes[i][1];
    return null;
  }
  // Typed arrays of numbers inside the arguments travel as the Base64 of their bytes beside
  // the JSON text, which holds a null in their place; the shell puts their numbers back
  // there. Only plain objects and arrays are searched, and copied where something was taken.
  var isArray = Array.isArray, protoOf = Object.getPrototypeOf, keysOf = Object.keys;
  function lift(v, place, found) {
    var t = ArrayBuffer.isView(v) ? numberType(v) : null;
    if (t) {
      found.push({ p: place.slice(), t: t, b: toBase64(new Uint8Array(v.buffer, v.byteOffset, v.byteLength)) });
      return null;
    }
    var out = null, i, k, x, keys;
    if (isArray(v)) {
      for (i = 0; i < v.length; i++) {
        place.push(i);
        x = lift(v[i], place, found);
        place.pop();
        if (x !== v[i]) { if (!out) out = v.slice(); out[i] = x; }
      }
      return out || v;
    }
    if (v !== null && typeof v === 'object' && protoOf(v) === Object.prototype) {
      keys = keysOf(v);
      for (i = 0; i < keys.length; i++) {
        k = keys[i];
        place.push(k);
        x = lift(v[k], place, found);
        place.pop();
        if (x !== v[k]) { if (!out) out = Object.assign({}, v); out[k] = x; }
      }
      return out || v;
    }
    return v;
  }
  function invoke(cmd, args) {
    var msg = { c: String(cmd) }, found = [];
    try {
      if (args instanceof ArrayBuffer) msg.b = toBase64(new Uint8Array(args));
      else if (ArrayBuffer.isView(args)) msg.b = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
      else msg.a = stringify(lift(args === undefined ? {} : args, [], found));
    } catch (e) { return Promise.reject(String(e)); }
    return secret.then(function (s) {
      msg.s = s;
      if (!found.length) return send(stringify(msg));
      var layout = [], parts = [stringify(msg), ''], i;
      for (i = 0; i < found.length; i++) {
        layout[i] = { p: found[i].p, t: found[i].t };
        parts[i + 2] = found[i].b;
      }
      parts[1] = stringify(layout);
      return send(parts);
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

// A capturing document listener, added at DOMContentLoaded while the page is still loading, sends
// plugin:shell|open with the href as path when a click lands inside an <a target="_blank"> with an
// http, https, mailto or tel address, and cancels the navigation; other links behave as usual, and
// a failed call is swallowed.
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

// alert sends its message to plugin:dialog|message and returns at once; confirm returns a Promise
// of the command's answer, or of false without the bridge, so callers must await it instead of
// reading a boolean.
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
