// The Account area: sign-in with Google in the system browser, who is signed in, sign-out.
(function () {
  "use strict";

  const { TovranaPage: P, TovranaBridge: B, TovranaUI: U, TovranaSession: S } = window;
  const $ = P.$;

  const out = $("account-out");
  const status = $("account-status");
  const signin = $("account-signin");
  const signout = $("account-signout");

  function render() {
    const u = S.user();
    status.textContent = u ? "Signed in as " + (u.email || u.id) + "." : "Not signed in.";
    status.className = u ? "ok" : "muted";
    status.dataset.user = u ? u.id : "";
    signout.hidden = !u;
    signin.textContent = u ? "Sign in with another account" : "Sign in with Google";
    document.documentElement.dataset.signedIn = u ? "yes" : "no";
  }

  // What this window's own attempt got from the backend, for the landing page that the
  // backend sends the window to next: it takes a result only when it matches this record.
  function recordOutcome(outcome) {
    const attempt = B.signin.load();
    if (attempt && attempt.pending) B.signin.save(outcome);
  }

  B.listen("google-auth-result", (e) => {
    S.signInEnded();
    const r = e.payload || {};
    recordOutcome({ result: { id_token: r.id_token || "", access_token: r.access_token || "", email: r.email || "" } });
    S.signIn(e.payload || {}).then(
      () => P.show(out, "Signed in.", "ok"),
      (err) => P.show(out, "Sign-in failed: " + B.errorText(err), "err"));
  });
  // An attempt that the user gave up on reports its time-out later: a user who is signed in
  // by then stays signed in, and is only told when no attempt is pending.
  B.listen("google-auth-error", (e) => {
    const waiting = S.signInWaiting() > 0;
    S.signInEnded();
    recordOutcome({ error: String(e.payload) });
    if (!waiting && S.user()) return;
    P.show(out, "Sign-in failed: " + B.errorText(e.payload), "err");
  });

  // One attempt at a time: a second one would open another browser page and leave the first
  // to time out.
  U.onClick("account-signin", async (btn) => {
    const left = S.signInWaiting();
    if (left > 0) {
      P.show(out, "A sign-in is already waiting for your browser: finish it there. If you closed that browser " +
        "page, you can start again in " + left + (left === 1 ? " second." : " seconds."), "warn");
      return;
    }
    S.signInStarted();
    B.signin.save({ pending: true });
    const r = await U.run(btn, out, "open_google_auth", {},
      () => "Continue in your browser. This window updates when you are done.");
    if (!r.ok) S.signInEnded();
  });
  U.onClick("account-signout", () => {
    S.signOut().then(() => P.show(out, "Signed out.", "muted"));
  });

  window.addEventListener(S.EVENT, render);
  render();
})();
