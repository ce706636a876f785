// The asset protocol's rules: the scope with its hidden-component rule, links and "..",
// asset URLs, and byte ranges.
#include "shell/asset.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace fs = std::filesystem;
using shell::AssetStatus;

namespace {

// Builds a fake home in a temp folder: visible and hidden folders, an app data folder below the
// hidden .local, a folder outside home, two links, and a user-dirs file.
struct Home {
    // Declared before root, so it is initialised first and root can use its path.
    tovrana::test::TempDir temp{"tovrana-asset"};
    // canonical makes root a resolved path, so paths built from it can be compared with the
    // scope's resolved forms.
    fs::path root = fs::canonical(temp.path());
    Home() {
        for (const char* d : {"home/Music", "home/.secret", "home/docs",
                              "home/.local/share/app.id/reading", "outside"})
            fs::create_directories(root / d);
        for (const char* f :
             {"home/docs/a.pdf", "home/.hidden.txt", "home/.secret/key.txt", "home/Music/song.mp3",
              "home/.local/share/app.id/reading/book.pdf", "outside/x.txt"})
            std::ofstream(root / f) << "data";
        // link-out sits inside docs but points out of home; link-in points at a file inside home.
        fs::create_symlink(root / "outside/x.txt", root / "home/docs/link-out.txt");
        fs::create_symlink(root / "home/docs/a.pdf", root / "home/docs/link-in.pdf");
        fs::create_directories(root / "home/.config");
        // Only the music folder is named, and relative to $HOME, so $AUDIO resolves while
        // download, documents and desktop do not.
        std::ofstream(root / "home/.config/user-dirs.dirs") << "XDG_MUSIC_DIR=\"$HOME/Music\"\n";
    }
    std::string p(const char* rel) const { return (root / rel).string(); }
};

// Builds the scope the way the app would, from an environment where only HOME is known and whose
// bundle id "app.id" matches the data folder Home creates.
shell::AssetScope scope_for(const Home& h) {
    shell::AppHandle app;
    // Static, so the pointers placed into app stay valid after this returns; every call sets them
    // to the same values.
    static shell::AppConfig config;
    static shell::AppContext ctx;
    config.bundle_identifier = "app.id";
    ctx.config = &config;
    app.context = &ctx;
    const std::string home = h.p("home");
    // Any other variable reads as empty, so the result does not depend on the machine running the
    // test.
    app.path_env.getenv = [home](const char* name) -> std::string {
        return std::string(name) == "HOME" ? home : "";
    };
    const std::string_view entries[] = {"$HOME/**",     "$AUDIO/**",   "$DOWNLOAD/**",
                                        "$DOCUMENT/**", "$DESKTOP/**", "$APPLOCALDATA/**"};
    // Six entries go in; those whose variable cannot be resolved drop out (next test: 6 become 3).
    return shell::build_asset_scope(entries, app);
}

}  // namespace

TEST(AssetScope, UnresolvedDirectoriesAreLeftOut) {
    Home h;
    const auto scope = scope_for(h);
    // No download, documents or desktop folders are configured: home, music and app data remain.
    EXPECT_EQ(scope.dirs.size(), 3u);
}

// ".." is resolved before the scope check, so docs/../.secret is still hidden and
// docs/../../outside has left home. Links are judged by their target, so link-out is refused and
// link-in allowed.
TEST(AssetScope, HiddenComponentsLinksAndDotDot) {
    Home h;
    const auto scope = scope_for(h);
    const struct {
        const char* rel;
        AssetStatus status;
    } cases[] = {
        {"home/docs/a.pdf", AssetStatus::ok},
        {"home/Music/song.mp3", AssetStatus::ok},
        {"home/.hidden.txt", AssetStatus::forbidden},
        {"home/.secret/key.txt", AssetStatus::forbidden},
        {"home/docs/../.secret/key.txt", AssetStatus::forbidden},
        {"home/docs/../../outside/x.txt", AssetStatus::forbidden},
        {"home/docs/link-out.txt", AssetStatus::forbidden},
        {"home/docs/link-in.pdf", AssetStatus::ok},
        {"home/docs/missing.pdf", AssetStatus::not_found},
        {"home/docs", AssetStatus::not_found},  // a folder is not a file
        // The data folder lies under a hidden folder, but that folder is part of its own entry.
        {"home/.local/share/app.id/reading/book.pdf", AssetStatus::ok},
        {"outside/x.txt", AssetStatus::forbidden},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell::lookup_asset(scope, h.p(c.rel)).status, c.status) << c.rel;
}

TEST(AssetScope, DirectoryPartIsLiteral) {
    // The folder part of an entry is taken as written: '*' is not a wildcard, the prefix must end
    // at a path separator ("app.idx" fails), and only paths below the folder pass, not the folder
    // itself. A hidden name within it is allowed.
    shell::AssetScope scope{{"/home/u/.local/share/app.id", "/home/a*b"}};
    EXPECT_TRUE(shell::scope_allows(scope, "/home/u/.local/share/app.id/x"));
    EXPECT_FALSE(shell::scope_allows(scope, "/home/u/.local/share/app.idx/x"));
    EXPECT_TRUE(shell::scope_allows(scope, "/home/a*b/x"));
    EXPECT_FALSE(shell::scope_allows(scope, "/home/axxb/x"));
    EXPECT_FALSE(shell::scope_allows(scope, "/home/u/.local/share/app.id"));
}

// Everything but unreserved bytes is encoded, '/' included, while "(", ")", "~", "!", "*" and "'"
// are kept; the two UTF-8 bytes of é become %C3%A9.
TEST(AssetUrl, EncodesEveryByteButTheUnreservedOnes) {
    EXPECT_EQ(shell::asset_url("/home/u/My Song (1).mp3"),
              "asset://localhost/%2Fhome%2Fu%2FMy%20Song%20(1).mp3");
    EXPECT_EQ(shell::asset_url("/a/\xC3\xA9~!*'"), "asset://localhost/%2Fa%2F%C3%A9~!*'");
    const std::string path = "/home/u/\xC3\xA9 x%y.txt";
    // Decoding the encoded URL must give back the exact path, including the '%' in it.
    EXPECT_EQ(shell::asset_url_path(shell::asset_url(path)), path);
}

// An encoded NUL and a byte that is not valid UTF-8 are refused, as is any host other than
// localhost. A query is dropped, and an unencoded path is accepted as it is.
TEST(AssetUrl, RefusesNulAndUndecodableNames) {
    EXPECT_EQ(shell::asset_url_path("asset://localhost/%2Fhome%2Fa%00b"), std::nullopt);
    EXPECT_EQ(shell::asset_url_path("asset://localhost/%2Fhome%2F%FF"), std::nullopt);
    EXPECT_EQ(shell::asset_url_path("asset://elsewhere/%2Fx"), std::nullopt);
    EXPECT_EQ(shell::asset_url_path("asset://localhost/home/u/a.mp3?t=1"), "/home/u/a.mp3");
}

// Only a single range is honoured. The end is clamped to size-1 (bytes=50-500 on 100 gives
// 50..99), and a suffix counts from the end (-10 gives 90..99, -500 gives 0..99). A start at or
// past the size, a zero suffix, or an empty file is unsatisfiable. Reversed bounds, several
// ranges, another unit or non-digits fall back to the whole file.
TEST(ByteRanges, OneRangeOrTheWholeFile) {
    using shell::RangeKind;
    const struct {
        const char* header;
        std::uint64_t size;
        RangeKind kind;
        std::uint64_t first, last;
    } cases[] = {
        {"", 100, RangeKind::whole, 0, 0},
        {"bytes=0-9", 100, RangeKind::partial, 0, 9},
        {"bytes=90-", 100, RangeKind::partial, 90, 99},
        {"bytes=-10", 100, RangeKind::partial, 90, 99},
        {"bytes=-500", 100, RangeKind::partial, 0, 99},
        {"bytes=50-500", 100, RangeKind::partial, 50, 99},
        {"bytes=100-", 100, RangeKind::unsatisfiable, 0, 0},
        {"bytes=-0", 100, RangeKind::unsatisfiable, 0, 0},
        {"bytes=0-", 0, RangeKind::unsatisfiable, 0, 0},
        {"bytes=9-2", 100, RangeKind::whole, 0, 0},
        {"bytes=0-1,5-6", 100, RangeKind::whole, 0, 0},
        {"items=0-1", 100, RangeKind::whole, 0, 0},
        {"bytes=x-1", 100, RangeKind::whole, 0, 0},
    };
    for (const auto& c : cases) {
        const auto r = shell::parse_range(c.header, c.size);
        EXPECT_EQ(r.kind, c.kind) << c.header;
        // first and last carry meaning only for a partial range.
        if (c.kind == RangeKind::partial) {
            EXPECT_EQ(r.range.first, c.first) << c.header;
            EXPECT_EQ(r.range.last, c.last) << c.header;
        }
    }
}
