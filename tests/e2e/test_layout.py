"""The main page's layout in the real window: every side-navigation link lands its card with the
title in sight below the sticky top bar, at the window's first size and at its smallest
(800 x 600), where the navigation stays beside the areas and on screen however far the page is
scrolled; a file played from far down a long audio list brings the player and its status into
view."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import areas  # noqa: E402
import peers  # noqa: E402
from areas import click, type_into, wait, wait_text  # noqa: E402
from app import check  # noqa: E402

# Where a thing lies against the window and the top bar that covers the window's top.
PLACE = """
const r = arguments[0].getBoundingClientRect();
const bar = document.querySelector('.topbar').getBoundingClientRect().bottom;
return {top: r.top, bottom: r.bottom, left: r.left, right: r.right, bar: bar, height: innerHeight, width: innerWidth};
"""


def place(wd, element):
    return wd.execute_script(PLACE, element)


def in_sight(p):
    return p["top"] >= p["bar"] - 1 and p["bottom"] <= p["height"] + 1 and p["right"] <= p["width"] + 1


def check_links(wd, size):
    links = wd.find_elements("css selector", "nav.side a[href^='#']")
    for link in links:
        target = link.get_attribute("href").split("#", 1)[1]
        link.click()
        title = wd.find_element("css selector", f"#{target} h1, #{target} h2")
        wait(wd, lambda: in_sight(place(wd, title)), 5, f"the {target} title in sight at {size} ({place(wd, title)})")
        # However far the page went, every link is still on screen to go elsewhere.
        hidden = [a.text for a in links if not in_sight(place(wd, a))]
        check(not hidden, f"at {size}: {link.text} shows its title below the top bar, the navigation stays on screen ({hidden})")
    return len(links)


def main(exe):
    work = tempfile.mkdtemp(prefix="tovrana-layout-")
    music = os.path.join(work, "home", "Music", "Podcasts")
    os.makedirs(music)
    for n in range(40):
        peers.make_wav(os.path.join(music, f"episode {n + 1:02}.wav"), 1, 300 + n * 10)
    cert, _ = peers.make_cert(work)
    env = areas.program_env(work, peers.write_settings(work, cert))

    with areas.Program(exe, "layout", work, env) as program:
        wd = program.window()
        areas.on_main_page(wd)
        check_links(wd, "the first size")

        wd.set_window_size(800, 600)
        wait(wd, lambda: wd.execute_script("return innerHeight") <= 600, 10, "the smallest window")
        nav = place(wd, wd.find_element("css selector", "nav.side"))
        main_area = place(wd, wd.find_element("css selector", "main"))
        check(nav["right"] <= main_area["left"], f"at 800 x 600 the navigation stays beside the areas ({nav}, {main_area})")
        check_links(wd, "800 x 600")
        program.screenshot("smallest-window")

        # A long audio list: the file played last lies far below the player.
        areas.show_area(wd, "media")
        type_into(wd, "media-dir", music)
        click(wd, "media-dir-list")
        wait_text(wd, "media-out", "40 audio files.")
        button = wd.find_element("css selector", "#media-files li:last-child button")
        check(button.get_attribute("aria-label") == "Play episode 40.wav", "each Play button names its file")
        wd.execute_script("arguments[0].scrollIntoView({block: 'end'})", button)
        player = wd.find_element("id", "player")
        check(not in_sight(place(wd, player)), "before playing, the player is out of sight")
        button.click()
        wait_text(wd, "player-status", "episode 40.wav")
        check(in_sight(place(wd, player)), f"the player and its status come into view ({place(wd, player)})")
        program.screenshot("player-in-view")
    print("ok: layout")


main(sys.argv[1])
