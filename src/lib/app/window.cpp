/*
 * Sets up the program's main window. setup_main_window checks that the local UI address parses as
 * an absolute URI, then fills a WindowDesc with label, title, user agent, size and minimum size,
 * and returns what shell::create_window gives. Each page in the window runs desktop_init_script.
 * The script sets two window flags and wraps console.error and console.warn, so each message still
 * reaches the previous console and is also sent to the js_log command when the bridge exists;
 * failures while forwarding are swallowed.
 */
#include "src/lib/app/window.h"

#include "shell/app.h"
#include "shell/window.h"

#include <boost/url/parse.hpp>

namespace tovrana::lib {

std::string desktop_init_script() {
    return R"JS((function () {
  window.__TOVRANA_DESKTOP__ = true;
  window.__PARLIMO_ERRORS__ = [];
  var prevError = console.error.bind(console);
  var prevWarn = console.warn.bind(console);
  function forward(level, args) {
    try {
      var parts = [];
      for (var i = 0; i < args.length; i++) {
        var a = args[i];
        parts.push(a instanceof Error ? a.message + ' ' + a.stack : String(a));
      }
      var bridge = window.__TOVRANA__;
      if (bridge && typeof bridge.invoke === 'function') {
        var p = bridge.invoke('js_log', { level: level, msg: parts.join(' ') });
        if (p && typeof p.catch === 'function') p.catch(function () {});
      }
    } catch (e) {}
  }
  console.error = function () { prevError.apply(null, arguments); forward('error', arguments); };
  console.warn = function () { prevWarn.apply(null, arguments); forward('warn', arguments); };
  console.log('[Quenwick Tovrana] v0.1.0 desktop runtime active');
})();
)JS";
}

Result<void> setup_main_window(shell::AppHandle&) {
    auto url = boost::urls::parse_absolute_uri(kLocalhostUrl);
    // An address that does not parse ends the process instead of returning an error.
    if (!url) shell::die("invalid localhost url", url.error().message());

    shell::WindowDesc desc;
    desc.label = "main";
    desc.url = std::string(url->buffer());
    desc.title = "Quenwick Tovrana";
    desc.user_agent = kUserAgent;
    desc.init_scripts = {desktop_init_script()};
    desc.width = 1100;
    desc.height = 780;
    desc.min_width = 800;
    desc.min_height = 600;
    return shell::create_window(desc);
}

}  // namespace tovrana::lib
