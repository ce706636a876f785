"""The Account area in the real window against a loopback sign-in provider: signing in through
the system browser lands on the sign-in page and back, the page shows who is signed in, signing
out forgets it, and a sign-in cancelled at the provider is reported without signing anyone out."""
import json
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
    # The maker's backend and the cloud's speech-to-text, for online practice once signed in.
    seen = []

    def score(h):
        seen.append((h.headers.get("Authorization"), json.loads(h.body())))
        h.reply(200, {"overall_score": 87.5, "words": []})

    def transcribe(h):
        seen.append((h.headers.get("Authorization"), json.loads(h.body())))
        h.reply(200, {"success": True, "result": {"text": "  the quick brown fox  "}})

    services = peers.TlsServer(cert, key, {
        ("POST", "/api/v1/pronunciation/score"): score,
        ("POST", "/client/v4/accounts/acct/ai/run/@cf/openai/whisper-large-v3-turbo"): transcribe,
    })
    env = areas.signed_in_env(work, cert, provider, maker_api_base=services.base, cloud_api_base=services.base,
                              cloud_account_id="acct", cloud_api_token="cloud-token")
    recording = os.path.join(work, "home", "Music", "fox.wav")
    os.makedirs(os.path.dirname(recording))
    peers.make_wav(recording, 1, 220)

    with areas.Program(exe, "account", work, env) as program:
        wd = program.window()
        areas.on_main_page(wd)
        show_area(wd, "account")
        check(text(wd, "account-status") == "Not signed in.", "a new user is not signed in")
        check(not areas.node(wd, "online").is_displayed(), "online practice waits for a sign-in")

        # A landing address this window did not ask for, with a made-up unsigned token or an
        # error, before any attempt and again while one is waiting: nobody is signed in.
        forged = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJtYWxsb3J5In0."
        for pending in (False, True):
            for fragment in (f"#id_token={forged}&access_token=x&email=mallory%40example.com", "#error=forged"):
                if pending:
                    wd.execute_script("window.TovranaBridge.signin.save({pending: true})")
                wd.execute_script("location.href = '/desktop-auth' + arguments[0]", fragment)
                wait(wd, lambda: wd.execute_script("return document.getElementById('auth').dataset.state") == "empty", 30,
                     f"the landing page to ignore {fragment} (attempt waiting: {pending})")
                check(wd.execute_script("return window.TovranaSession.userId()") == "",
                      f"{fragment[:12]}… signs nobody in (attempt waiting: {pending})")
                click(wd, "auth-return")
                areas.on_main_page(wd)
        check("a result this window did not ask for was ignored" in program.session.log_text(), "the refusal is logged")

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
        # Online practice with a recording on disk: the user's token goes to the maker's backend.
        program.choose(recording)
        click(wd, "online-choose")
        wait_text(wd, "online-file", "fox.wav")
        click(wd, "online-score")
        wait_text(wd, "online-out", "Score 87.5")
        bearer, body = seen[-1]
        id_token = wd.execute_script("return window.TovranaSession.authToken()")
        check(bearer == "Bearer " + id_token and id_token.count(".") == 2, "scored with the user's ID token")
        check(body["expected_text"] == "The quick brown fox jumps over the lazy dog." and body["audio_mime_type"] == "audio/wav",
              "with the text and the recording's type")
        click(wd, "online-transcribe")
        wait_text(wd, "online-out", "“the quick brown fox”")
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
    services.close()
    print("ok: account")


main(sys.argv[1])
