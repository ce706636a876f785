// Version rules of the update commands, the installation detection and the in-place file swap.
#include "src/lib/update/update.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <filesystem>

namespace fs = std::filesystem;
using tovrana::lib::compare_precedence;
using tovrana::lib::InstallEnv;
using tovrana::lib::InstallKind;
using tovrana::lib::parse_semantic_version;
using tovrana::lib::parse_version_triple;
using tovrana::lib::VersionTriple;
using tovrana::test::read_file;
using tovrana::test::TempDir;
using tovrana::test::write_file;

namespace {

struct TripleCase {
    const char* text;
    VersionTriple want;
};

class VersionTripleTest : public testing::TestWithParam<TripleCase> {};

// Compares the three fields one at a time rather than whole triples, so a failure names the field
// that differs and the text that produced it.
TEST_P(VersionTripleTest, KeepsOnlyTheNumberPieces) {
    const auto& c = GetParam();
    const VersionTriple got = parse_version_triple(c.text);
    EXPECT_EQ(got.major, c.want.major) << c.text;
    EXPECT_EQ(got.minor, c.want.minor) << c.text;
    EXPECT_EQ(got.patch, c.want.patch) << c.text;
}

// The cases show the rule: the text is split at '.', a piece that is not wholly a number is
// dropped, the first three kept pieces fill major, minor and patch, and missing ones are 0. So
// "1.2.3-beta.1" drops "3-beta" and gives 1.2.1, "v2.0.0" drops "v2" and gives 0.0.0, and " 1.2.3"
// drops " 1". One leading '+' is accepted ("+1" is 1, "++1" is dropped) but '-' is not, leading
// zeros read as decimal, and a piece above 4294967295 is dropped.
INSTANTIATE_TEST_SUITE_P(
    Examples, VersionTripleTest,
    testing::Values(TripleCase{"1.3.82", {1, 3, 82}}, TripleCase{"1.x.3", {1, 3, 0}},
                    TripleCase{"1.4", {1, 4, 0}}, TripleCase{"1.3.82.7", {1, 3, 82}},
                    TripleCase{"2.0.0-beta", {2, 0, 0}}, TripleCase{"1.2.3-beta.1", {1, 2, 1}},
                    TripleCase{"v1.4.0", {4, 0, 0}}, TripleCase{"v2.0.0", {0, 0, 0}},
                    TripleCase{"+1.2.3", {1, 2, 3}}, TripleCase{" 1.2.3", {2, 3, 0}},
                    TripleCase{"", {0, 0, 0}},
                    // Edges of the number rule.
                    TripleCase{"4294967295.1.2", {4294967295u, 1, 2}},
                    TripleCase{"4294967296.1.2", {1, 2, 0}}, TripleCase{"++1.-2.3", {3, 0, 0}},
                    TripleCase{"+.1..2", {1, 2, 0}}, TripleCase{"007.8.9", {7, 8, 9}}));

TEST(VersionTriple, ComparesMajorThenMinorThenPatch) {
    EXPECT_GT(parse_version_triple("1.3.83"), parse_version_triple("1.3.82"));
    EXPECT_GT(parse_version_triple("1.4"), parse_version_triple("1.3.82"));
    EXPECT_GT(parse_version_triple("2.0.0"), parse_version_triple("1.99.99"));
    EXPECT_EQ(parse_version_triple("1.3.82.9"), parse_version_triple("1.3.82"));
}

TEST(SemanticVersion, RanksByPrecedence) {
    // Each ranks below the next.
    const char* chain[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                           "1.0.1",        "1.2.0",         "1.10.0",           "2.0.0"};
    // Each neighbouring pair is checked in both directions, which catches a comparison that
    // ignores argument order. The chain shows that a release ranks above its pre-releases, more
    // pre-release fields rank higher when the shared ones are equal, numeric fields compare as
    // numbers (beta.2 below beta.11) and rank below text fields, and text fields compare by
    // characters.
    for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
        const auto a = parse_semantic_version(chain[i]);
        const auto b = parse_semantic_version(chain[i + 1]);
        ASSERT_TRUE(a && b) << chain[i] << " " << chain[i + 1];
        EXPECT_LT(compare_precedence(*a, *b), 0) << chain[i] << " < " << chain[i + 1];
        EXPECT_GT(compare_precedence(*b, *a), 0) << chain[i + 1] << " > " << chain[i];
    }
    // Build metadata after '+' takes no part in precedence.
    EXPECT_EQ(compare_precedence(*parse_semantic_version("1.3.82+build.7"),
                                 *parse_semantic_version("1.3.82")),
              0);
}

TEST(SemanticVersion, RefusesTextsThatAreNotSemanticVersions) {
    // Refused: fewer or more than three core numbers, a 'v', sign or space in front, a leading
    // zero in a core or numeric pre-release field, an empty pre-release or build part, an empty
    // field between dots, and a core number that is not numeric.
    for (const char* text : {"", "1.4", "1.3.82.7", "v1.4.0", "01.2.3", "1.2.3-", "1.2.3-01",
                             "1.2.3+", "1.2.3-a..b", " 1.2.3", "1.2.x", "-1.2.3"})
        EXPECT_FALSE(parse_semantic_version(text)) << text;
    // The build part is accepted and then dropped, while the pre-release is kept split into its
    // dot-separated fields.
    const auto v = parse_semantic_version("1.2.3-rc.1+sha.5");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->patch, 3u);
    EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1"}));
}

TEST(Signature, MalformedKeysAndSignaturesAreErrorsNotCrashes) {
    // A well-formed public key file (the shipped default), and garbage in each position.
    const std::string key =
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgN0REMjE5MENBM0JGRDNFMwpSV1RqMDcrakRCb"
        "lNmVnUyTitZbmNqcTNUOEx0MVZWOEt5Q1FXT0d5b1I5NGxkYlZuUk1mcUJqZAo=";
    // Each pair is a signature and a public key. Every one must come back as an error result
    // carrying a message, whether the signature is empty or not base64, or the key is not base64
    // or is empty.
    for (const auto& [sig, pub] : std::vector<std::pair<std::string, std::string>>{
             {"", key},
             {"!!!!", key},
             {"dW50cnVzdGVkIGNvbW1lbnQ6IHgK", key},  // "untrusted comment: x\n" alone
             {"dW50cnVzdGVkIGNvbW1lbnQ6IHgK", "not base64"},
             {"dW50cnVzdGVkIGNvbW1lbnQ6IHgK", ""}}) {
        const auto r = tovrana::lib::verify_signature("data", sig, pub);
        EXPECT_FALSE(r.ok());
        EXPECT_FALSE(r.error().empty());
    }
}

TEST(InstallKindDetection, TellsAppImageDebAndUnknownApart) {
    TempDir dir;
    const fs::path info = dir / "info";
    fs::create_directories(info);
    // The fake package database lists the executable by its exact path; "/usr/lib/tovrana" on its
    // own is not listed, which the last case below relies on.
    write_file(info / "tovrana.list", "/.\n/usr\n/usr/lib/tovrana/tovrana\n");
    write_file(info / "other.md5sums", "/opt/app/app\n");  // not a file list

    struct Case {
        std::string appimage;
        fs::path exe;
        fs::path temp;
        InstallKind want;
    };
    // Each case gives the AppImage variable, the executable path, the temporary folder and the
    // expected kind. An AppImage needs the variable set and the executable inside a ".mount_"
    // folder under the temporary folder ("/var/tmp/" with its trailing slash still matches).
    // Otherwise the dpkg file lists decide by exact path, so a listed executable is deb and
    // anything else is unknown.
    const std::vector<Case> cases = {
        {"/home/u/Tovrana.AppImage", "/tmp/.mount_AbC123/usr/bin/tovrana", "/tmp",
         InstallKind::appimage},
        {"/home/u/Tovrana.AppImage", "/var/tmp/.mount_x/tovrana", "/var/tmp/",
         InstallKind::appimage},
        // A leftover variable in a program started otherwise is not an AppImage run.
        {"/home/u/Tovrana.AppImage", "/usr/lib/tovrana/tovrana", "/tmp", InstallKind::deb},
        {"/home/u/Tovrana.AppImage", "/opt/.mount_x/tovrana", "/tmp", InstallKind::unknown},
        {"", "/tmp/.mount_AbC123/usr/bin/tovrana", "/tmp", InstallKind::unknown},
        {"", "/usr/lib/tovrana/tovrana", "/tmp", InstallKind::deb},
        {"", "/opt/app/app", "/tmp", InstallKind::unknown},
        {"", "/usr/lib/tovrana", "/tmp", InstallKind::unknown},
    };
    for (const auto& c : cases) {
        // InstallEnv takes the AppImage variable, executable, temporary folder, dpkg info folder
        // and package record path in that order; the record path does not exist here, so only the
        // other rules apply.
        InstallEnv env{c.appimage, c.exe, c.temp, info, dir / "no-record"};
        EXPECT_EQ(tovrana::lib::detect_install_kind(env), c.want) << c.exe << " " << c.appimage;
    }
    // Without a dpkg info folder, even an executable at the packaged path is unknown.
    InstallEnv no_db{"", "/usr/lib/tovrana/tovrana", "/tmp", dir / "missing", dir / "no-record"};
    EXPECT_EQ(tovrana::lib::detect_install_kind(no_db), InstallKind::unknown);
}

TEST(InstallKind, ThePackagesOwnRecordComesFirst) {
    TempDir dir;
    const fs::path record = dir / "package-kind";
    struct Case {
        std::string text;
        InstallKind want;
    };
    // The executable is listed by no package here: only the record can tell.
    const std::vector<Case> cases = {{"deb\n", InstallKind::deb},
                                     {"rpm", InstallKind::rpm},
                                     {"appimage\n", InstallKind::unknown},
                                     {"", InstallKind::unknown}};
    // "deb\n" giving deb shows a trailing newline is trimmed. Only "deb" and "rpm" are taken from
    // the record; "appimage" and an empty record give unknown, and with the dpkg folder missing
    // nothing else can name a kind.
    for (const auto& c : cases) {
        write_file(record, c.text);
        InstallEnv env{"", "/usr/bin/tovrana", "/tmp", dir / "no-dpkg", record};
        EXPECT_EQ(tovrana::lib::detect_install_kind(env), c.want) << c.text;
    }
    // The record sits in the library folder beside the executable's folder.
    fs::create_directories(dir / "usr" / "bin");
    fs::create_directories(dir / "usr" / "lib" / "tovrana");
    write_file(dir / "usr" / "lib" / "tovrana" / "package-kind", "rpm\n");
    // With an empty record path, the record is looked up at lib/tovrana/package-kind in the parent
    // of the executable's folder, here dir/usr/lib/tovrana/package-kind.
    InstallEnv beside{"", dir / "usr" / "bin" / "tovrana", "/tmp", dir / "no-dpkg", {}};
    EXPECT_EQ(tovrana::lib::detect_install_kind(beside), InstallKind::rpm);
}

TEST(ReplaceFile, SwapsTheFileAtomicallyAndKeepsItsMode) {
    TempDir dir;
    const fs::path target = dir / "Tovrana.AppImage";
    write_file(target, "old program");
    // The uncommon mode 0751 shows that the mode is copied from the old file rather than set from
    // a default.
    ASSERT_EQ(::chmod(target.c_str(), 0751), 0);
    const int old_fd = ::open(target.c_str(), O_RDONLY);
    ASSERT_GE(old_fd, 0);

    ASSERT_TRUE(tovrana::lib::replace_file_atomically(target, "new program").ok());

    EXPECT_EQ(read_file(target), "new program");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    // The running copy (an open descriptor) still sees the old file: it was renamed over,
    // never rewritten in place.
    char buf[32] = {};
    // buf was zeroed and is larger than the 11 bytes read, so it stays a terminated string for
    // EXPECT_STREQ.
    EXPECT_EQ(::pread(old_fd, buf, sizeof buf, 0), 11);
    EXPECT_STREQ(buf, "old program");
    ::close(old_fd);
    // Exactly one entry left in the folder means the swap left no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ReplaceFile, AMissingTargetIsAnErrorAndLeavesNothingBehind) {
    TempDir dir;
    const auto r = tovrana::lib::replace_file_atomically(dir / "absent.AppImage", "x");
    ASSERT_FALSE(r.ok());
    // Error number 2 is ENOENT, the missing-file error; the empty folder then shows that the
    // failed swap left no temporary file.
    EXPECT_NE(r.error().find("(os error 2)"), std::string::npos) << r.error();
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
