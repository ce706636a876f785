// The sign-in landing page: the backend sends the window here with the outcome in the
// address fragment (#id_token=…&access_token=…&email=… or #error=…), after reporting the same
// outcome to the Account area, which records it for this page in the window's session.
(function () {
  "use strict";

  const { TovranaPage: P, TovranaBridge: B, TovranaSession: S } = window;
  const $ = P.$;

  function parseFragment(hash) {
    const params = new URLSearchParams(hash.replace(/^#/, ""));
    return {
      error: params.get("error"),
      idToken: params.get("id_token") || "",
      accessToken: params.get("access_token") || "",
      email: params.get("email") || "",
    };
  }

  function render(state, badge, title, message, detail) {
    $("auth").dataset.state = state;
    const b = $("auth-badge");
    b.textContent = badge;
    b.className = "badge" + (state === "error" ? " failed" : state === "empty" ? " waiting" : "");
    $("auth-title").textContent = title;
    $("auth-message").textContent = message;
    $("auth-detail").textContent = detail || "";
    $("auth-detail").hidden = !detail;
  }

  const result = parseFragment(location.hash);

  // The fragment holds live tokens: take it out of the address and the history at once.
  if (location.hash) history.replaceState(null, "", location.pathname + location.search);

  // Only the outcome of the sign-in this window started counts: the Account area recorded
  // what the backend reported for it. An address made up elsewhere carries nothing of that.
  const attempt = B.signin.load();
  const ours = (() => {
    if (!attempt || (!attempt.result && typeof attempt.error !== "string")) return false;
    if (result.error !== null) return typeof attempt.error === "string" && attempt.error === result.error;
    const r = attempt.result;
    return !!r && r.id_token === result.idToken && r.access_token === result.accessToken && r.email === result.email;
  })();
  // Taken once; a result that is not ours leaves a waiting attempt as it was.
  if (ours) B.signin.clear();

  // Whatever the outcome of our own attempt, it is over: the Account area may start another.
  if (ours) S.signInEnded();
  if ((result.error !== null || result.idToken || result.accessToken) && !ours) {
    render("empty", "?", "No sign-in result", "This page shows the outcome of a sign-in started from the Account area.");
    B.log("warn", "sign-in landing: a result this window did not ask for was ignored");
  } else if (result.error !== null) {
    // A failed attempt (a stale one included) must not sign out a user who is signed in.
    render("error", "!", "Sign-in failed", result.error || "The sign-in did not complete.", "You can try again from the Account area.");
    B.log("warn", "sign-in landing: sign-in failed");
  } else if (result.idToken || result.accessToken) {
    S.signIn({ id_token: result.idToken, access_token: result.accessToken, email: result.email }).then(() => {
      render("signed-in", "✓", "Signed in",
        result.email ? "You are signed in as " + result.email + "." : "You are signed in.",
        "Token " + B.mask(result.idToken || result.accessToken));
      B.log("info", "sign-in landing: signed in");
    }, (e) => {
      render("error", "!", "Sign-in failed", B.errorText(e), "You can try again from the Account area.");
    });
  } else {
    render("empty", "?", "No sign-in result", "This page shows the outcome of a sign-in started from the Account area.");
  }

  $("auth-runtime").hidden = B.isDesktop();
  $("auth-return").focus();
})();
