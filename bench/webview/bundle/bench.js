// Measures the page bridge from the page: sequential trivial calls, a 10 MB raw-bytes answer,
// and for comparison the same bytes fetched from a plain HTTP server on loopback.
(function () {
  var bridge = window.__TOVRANA__;
  var PEER = 'http://127.0.0.1:3098/10mb.bin';
  var out = document.getElementById('out');
  function now() { return performance.now(); }
  async function trivial(n) {
    var t0 = now();
    for (var i = 0; i < n; i++) await bridge.invoke('get_platform');
    return (now() - t0) / n;
  }
  // The transport alone: a message the backend refuses at once, with no command behind it.
  async function rawHandler(n) {
    var mh = window.webkit.messageHandlers.__tovrana_ipc__;
    var t0 = now();
    for (var i = 0; i < n; i++) await mh.postMessage('x');
    return (now() - t0) / n;
  }
  async function bytesRate(reps, get) {
    var best = [];
    for (var i = 0; i < reps; i++) {
      var t0 = now();
      var buf = await get();
      var ms = now() - t0;
      if (buf.byteLength !== 10 * 1024 * 1024) throw 'wrong length ' + buf.byteLength;
      best.push(buf.byteLength / 1e6 / (ms / 1000));
    }
    best.sort(function (a, b) { return a - b; });
    return best[Math.floor(best.length / 2)];
  }
  (async function () {
    var r = {};
    try {
      await trivial(200);  // warm up
      r.trivial_mean_ms = await trivial(5000);
      r.raw_handler_mean_ms = await rawHandler(5000);
      r.bytes_mb_s = await bytesRate(7, function () { return bridge.invoke('bench_bytes', { size: 10485760 }); });
      r.peer_mb_s = await bytesRate(7, function () { return fetch(PEER, { cache: 'no-store' }).then(function (x) { return x.arrayBuffer(); }); });
      r.ratio = r.bytes_mb_s / r.peer_mb_s;
    } catch (e) { r.error = String(e); }
    out.textContent = JSON.stringify(r, null, 2);
    await bridge.invoke('js_log', { level: 'info', msg: 'BENCH ' + JSON.stringify(r) });
  })();
})();
