"""The Account area in the real window against a loopback sign-in provider: signing in through
the system browser lands on the sign-in page and back, the page shows who is signed in, signing
out forgets it, and a sign-in cancelled at the provider is reported without signing anyone out."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import areas  # noqa: E402
import peers  # noqa: E402
from areas import click, show_area, text, wait, wait_text  # noqa: E402
from app import check  # noqa: E402

EMAIL = "lan+test@example.com"


def main(exe):
    work = tempfile.mkdtemp(prefix="tovrana-account-")
    cert, key = peers.make_cert(work)
    provider = peers.SignInProvider(cert, key, subject="118000042", email=EMAIL)
    env = areas.signed_in_env(work, cert, provider)

    with areas.Program(exe, "account", work, env) as program:
        wd = program.window()
        areas.on_main_page(wd)
        show_area(wd, "account")
        check(text(wd, "account-status") == "Not signed in.", "a new user is not signed in")
        check(not areas.node(wd, "online").is_displayed(), "online practice waits for a sign-in")

        landing = areas.sign_in(wd, EMAIL)
        check(landing == "You are signed in as " + EMAIL + ".", f"the landing page names the user ({landing})")
        auth = provider.authorisations[0]
        check(auth["code_challenge_method"] == ["S256"] and auth["redirect_uri"][0].startswith("http://127.0.0.1:"),
              "the provider was asked with PKCE and the loopback address")
        form = provider.token_forms[0]
        check(form["code"] == [provider.CODE] and len(form["code_verifier"][0]) == 86, "the code was exchanged")
        check(wd.execute_script("return window.TovranaSession.userId()") == "118000042",
              "the user id is the account's subject")
        check(wd.execute_script("return location.hash") == "", "no token is left in the address")
        show_area(wd, "account")
        check(areas.node(wd, "online").is_displayed(), "online practice is offered once signed in")
        program.screenshot("account")

        click(wd, "account-signout")
        wait_text(wd, "account-status", "Not signed in.")
        check(wd.execute_script("return window.TovranaSession.userId()") == "", "signing out forgets the user")

        # Cancelled at the provider: the failure is shown, nobody is signed in.
        provider.deny = True
        click(wd, "account-signin")
        wait(wd, lambda: wd.execute_script("return location.pathname") == "/desktop-auth", 60, "the landing page")
        wait(wd, lambda: wd.execute_script("return document.getElementById('auth').dataset.state") == "error", 30,
             "the failure on the landing page")
        check(text(wd, "auth-message") == "Google OAuth denied: access_denied", f"worded ({text(wd, 'auth-message')})")
        click(wd, "auth-return")
        areas.on_main_page(wd)
        check(text(wd, "account-status") == "Not signed in.", "still signed out")
    provider.close()
    print("ok: account")


main(sys.argv[1])
