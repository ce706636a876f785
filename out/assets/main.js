// The main page: build information and one small area per feature. Each area calls the
// command that naturally backs it and shows the answer, or the error text as it came.
(function () {
  "use strict";

  const { TovranaPage: P, TovranaBridge: B } = window;
  const $ = P.$;

  const { onClick } = window.TovranaUI;

  // ---- build information -----------------------------------------------------------

  async function loadBuildInfo() {
    const desktop = B.isDesktop();
    const pill = $("runtime");
    pill.textContent = desktop ? "Desktop app" : "Web browser";
    pill.classList.add(desktop ? "on" : "off");
    $("app-runtime").textContent = desktop ? "Desktop app" : "Web browser";
    $("not-desktop").hidden = desktop;

    if (!desktop) {
      $("build-line").textContent = B.NOT_DESKTOP;
      document.documentElement.dataset.ready = "";
      return;
    }
    const [info, platform] = await Promise.allSettled([
      B.call("get_app_build_info"),
      B.call("get_platform"),
    ]);
    const version = info.status === "fulfilled" ? info.value.version : "unknown";
    const build = info.status === "fulfilled" ? info.value.build : "unknown";
    const os = platform.status === "fulfilled" ? platform.value : "unknown";
    $("app-version").textContent = version;
    $("app-build").textContent = build;
    $("app-platform").textContent = os;
    $("updates-current").textContent = version;
    $("build-line").textContent = "Version " + version + " · build " + build + " · " + os;
    document.documentElement.dataset.ready = "";
  }

  // ---- wiring ------------------------------------------------------------------------

  function wireFooter() {
    // A modal alert would stall the window, so the outcome is a line in the footer.
    onClick("open-privacy-browser", async () => {
      const status = $("foot-status");
      try {
        await B.call("open_url", { url: location.origin + "/privacy" });
        status.textContent = "Opened in your browser.";
      } catch (e) {
        status.textContent = B.errorText(e);
      }
    });
  }

  // Uncaught failures are not console calls, so the desktop log would never see them.
  window.addEventListener("error", (e) => B.log("error", "uncaught: " + e.message + " at " + e.filename + ":" + e.lineno));
  window.addEventListener("unhandledrejection", (e) => B.log("error", "unhandled rejection: " + B.errorText(e.reason)));

  wireFooter();
  loadBuildInfo().then(() => B.log("info", "main page ready"));
})();
