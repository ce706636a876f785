// OCR with the real `tesseract` program on images drawn at test time by ImageMagick's
// `convert`: recognised text, the program's own errors, a missing program, Base64 input, names
// and contents that would make the program fetch or open something else, and the temporary
// folder left as it was found.
#include "shell/handle.h"
#include "shell/runtime.h"
#include "src/ocr/ocr.h"
#include "support/encoding.h"
#include "support/fs.h"
#include "support/process.h"
#include "support/text.h"
#include "tests/support/app.h"
#include "tests/support/env.h"
#include "tests/support/loopback_http.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace fs = std::filesystem;
namespace bj = boost::json;
using shell::Answer;
using testing::HasSubstr;
using testing::StartsWith;
using tovrana::lib::Args;
using namespace tovrana::ocr;

using namespace tovrana::test;

namespace {

// The exact answer when the program cannot be started: the install hint, then the OS start error.
constexpr const char* kNotFound =
    "Tesseract not found. Install with: sudo apt install tesseract-ocr tesseract-ocr-vie "
    "\u2014 error: No such file or directory (os error 2)";

using AsyncBody = shell::asio::awaitable<Answer> (*)(Args);

// Each test has a temporary root with a "tmp" folder passed to the commands as TMPDIR. leftovers()
// lists what remains in that folder, so a test can check that working files were removed.
class Ocr : public ::testing::Test {
  protected:
    void SetUp() override {
        tmp = root / "tmp";
        fs::create_directories(tmp);
        set_tmpdir(tmp.string());
    }

    // Replaces the app handle with a fresh one whose environment sets HOME to the root and TMPDIR
    // to `dir`. This runs at setup and again when a test points TMPDIR at a missing folder.
    void set_tmpdir(const std::string& dir) {
        app = std::make_shared<shell::AppHandle>();
        const std::map<std::string, std::string> vars = {{"HOME", root.string()}, {"TMPDIR", dir}};
        app->path_env = path_env_with(vars);
    }

    // Wraps the value as a one-key JSON payload and runs the command coroutine on the runtime's
    // worker pool. It blocks on the future until the command answers.
    Answer run(AsyncBody body, const char* key, const std::string& value) const {
        shell::Payload p;
        p.data = bj::object{{key, value}};
        auto future =
            shell::asio::co_spawn(shell::runtime().workers(), body(Args("ocr", std::move(p), app)),
                                  shell::asio::use_future);
        return future.get();
    }
    Answer from_path(const std::string& path) const {
        return run(ocr_extract_text, "imagePath", path);
    }
    Answer from_base64(const std::string& text) const {
        return run(ocr_extract_text_base64, "imageBase64", text);
    }

    // A white PNG with the text drawn in large black letters ("\n" starts a new line).
    fs::path draw(const std::string& name, const std::string& text, const char* size = "600x120") {
        const fs::path out = root / name;
        tovrana::ProcessSpec spec;
        spec.argv = {"convert", "-size", size, "xc:white"};
        if (!text.empty())
            for (const char* a : {"-font", "DejaVu-Sans", "-pointsize", "48", "-fill", "black",
                                  "-annotate", "+20+80"})
                spec.argv.emplace_back(a);
        if (!text.empty()) spec.argv.push_back(text);
        spec.argv.push_back(out.string());
        spec.capture_stderr = true;
        const auto r = tovrana::run_process(spec);
        // A failed convert is recorded, but the path is still returned, so later steps fail on the
        // missing image.
        EXPECT_TRUE(r.ok() && r->status.success())
            << "ImageMagick's convert is needed: " << (r.ok() ? r->stderr_bytes : r.error());
        return out;
    }

    std::vector<std::string> leftovers() const { return entries(tmp); }

    // Members are built in declaration order, so `temp` exists before `root` binds to its path.
    // `tmp` and `app` are filled in SetUp.
    TempDir temp{"tovrana-ocr"};
    const fs::path& root = temp.path();
    fs::path tmp;
    std::shared_ptr<shell::AppHandle> app;
};

}  // namespace

TEST_F(Ocr, RecognisesTextFromAFileAndFromBase64) {
    const fs::path image = draw("hello.png", "HELLO WORLD");
    const Answer a = from_path(image.string());
    ASSERT_FALSE(a.is_error()) << a.text;
    // A successful answer is a JSON string, so it is parsed before comparing the text.
    EXPECT_EQ(bj::parse(a.text).as_string(), "HELLO WORLD");

    const std::string encoded = tovrana::base64_encode(*tovrana::read_file(image));
    // White space around the Base64 text is dropped before decoding.
    const Answer b = from_base64(" \n\t" + encoded + "\r\n ");
    ASSERT_FALSE(b.is_error()) << b.text;
    EXPECT_EQ(bj::parse(b.text).as_string(), "HELLO WORLD");
    // Both commands remove every working file they wrote in TMPDIR, including on success.
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Ocr, KeepsInnerLineBreaksAndDropsTheOuterOnes) {
    const Answer a = from_path(draw("two.png", "HELLO\nWORLD", "600x220").string());
    ASSERT_FALSE(a.is_error()) << a.text;
    EXPECT_EQ(bj::parse(a.text).as_string(), "HELLO\nWORLD");
}

TEST_F(Ocr, AnImageWithoutTextAnswersNoText) {
    const fs::path blank = draw("blank.png", "", "200x100");
    // Unlike success, an image with no text answers plain, unquoted text.
    EXPECT_EQ(from_path(blank.string()).text, "OCR returned no text");
    EXPECT_EQ(from_base64(tovrana::base64_encode(*tovrana::read_file(blank))).text,
              "OCR returned no text");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Ocr, TheProgramsOwnErrorIsAnsweredTrimmed) {
    // An image's signature before bytes that are no image, through both commands.
    const std::string broken = "\x89PNG\r\n\x1a\n\x01\x02broken";
    write_file(root / "broken.png", broken);
    for (const Answer& a :
         {from_path((root / "broken.png").string()), from_base64(tovrana::base64_encode(broken))}) {
        EXPECT_TRUE(a.is_error());
        EXPECT_FALSE(a.text.empty());
        // Trimming the answer changes nothing: the program's error text has no surrounding white
        // space.
        EXPECT_EQ(std::string(tovrana::trim_white_space(a.text)), a.text);
    }
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Ocr, AMissingFileIsNamedWithTheOpenError) {
    const std::string missing = (root / "missing.png").string();
    EXPECT_EQ(from_path(missing).text,
              "Cannot open the image file " + missing + ": No such file or directory (os error 2)");
    EXPECT_TRUE(leftovers().empty());
}

// The URL is treated as a local file name that does not exist. A hit count of zero shows nothing
// was fetched from the server.
TEST_F(Ocr, AnAddressIsNoImagePath) {
    // The program would download it itself, for as long as the server sends.
    const std::string png = *tovrana::read_file(draw("hello.png", "HELLO WORLD"));
    LoopbackServer server(always(response(200, png, "image/png")));
    for (const std::string target : {"/hello.png", "/x.png"}) {
        const std::string url = server.url(target);
        EXPECT_EQ(from_path(url).text,
                  "Cannot open the image file " + url + ": No such file or directory (os error 2)");
    }
    EXPECT_EQ(server.hits(), 0u);
    EXPECT_TRUE(leftovers().empty());
}

// The writer thread blocks in open() until some reader opens the pipe. It records whether that
// reader came before `released` was set, which would mean the command or the program opened it.
TEST_F(Ocr, AListOfFilesIsNoImage) {
    // The program reads a file that is no image as a list of further files, and would wait for
    // ever on the pipe listed. Whoever opens the pipe for reading wakes the writer here.
    const fs::path fifo = root / "pipe.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> released{false};
    std::atomic<bool> opened_by_other{false};
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        opened_by_other = !released;
        if (fd >= 0) ::close(fd);
    });
    const fs::path image = draw("hello.png", "HELLO WORLD");
    // Each line names a file: the pipe first, then a real image.
    const std::string list = fifo.string() + "\n" + image.string() + "\n";
    write_file(root / "list.png", list);

    EXPECT_EQ(from_path((root / "list.png").string()).text,
              "Not an image file: " + (root / "list.png").string());
    // Decoded Base64 data is checked against the listed image formats, so the list text is refused
    // before it is written anywhere.
    EXPECT_EQ(
        from_base64(tovrana::base64_encode(list)).text,
        "Not an image: the data is none of PNG, JPEG, GIF, TIFF, WebP, JPEG 2000, BMP or PNM");

    // Only now does the test open its own non-blocking reader, which lets the writer's open()
    // return so the thread can be joined.
    released = true;
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    writer.join();
    if (reader >= 0) ::close(reader);
    EXPECT_FALSE(opened_by_other);
    EXPECT_TRUE(leftovers().empty());
}

// /dev/zero, a pipe, a folder and a link to /dev/zero are all refused with "Not an image file".
TEST_F(Ocr, OnlyRegularFilesReachTheProgram) {
    // A device feeds the program without end and a pipe without a writer holds it for ever.
    const fs::path fifo = root / "pipe.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path folder = root / "folder.png";
    fs::create_directories(folder);
    const fs::path link = root / "zero.png";
    fs::create_symlink("/dev/zero", link);
    for (const fs::path& p : {fs::path("/dev/zero"), fifo, folder, link})
        EXPECT_EQ(from_path(p.string()).text, "Not an image file: " + p.string());
    EXPECT_TRUE(leftovers().empty());

    // A link to an image is an image.
    const fs::path image = draw("hello.png", "Hello");
    fs::create_symlink(image, root / "via-link.png");
    // A link to a regular image is followed, and its answer matches the image's own.
    EXPECT_EQ(from_path((root / "via-link.png").string()).text, from_path(image.string()).text);
}

TEST_F(Ocr, PathsThatLookLikeOptionsOrStandardInputStayFileNames) {
    // Names that look like program options or standard input are looked up as ordinary files. None
    // exists, so each gets the open error.
    for (const std::string path : {"-l", "--psm", "stdin", "-"}) {
        const Answer a = from_path(path);
        EXPECT_EQ(a.text, "Cannot open the image file " + path +
                              ": No such file or directory (os error 2)");
    }
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Ocr, BadBase64IsRefusedBeforeAnyFileIsWritten) {
    // Each case gives the decoder's exact message. The first character outside the alphabet is
    // reported by byte value and offset, so the data-URL prefix, a line break inside the text, and
    // the URL-safe '-' and '_' are all refused. A 7-character input fails on padding and a
    // 5-character one on length.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"data:image/png;base64,iVBORw0KGgo=", "base64 decode: Invalid symbol 58, offset 4."},
        {"iVBORw0", "base64 decode: Invalid padding"},
        {"iVBOR", "base64 decode: Invalid input length: 5"},
        {"iVBO\nRw0K", "base64 decode: Invalid symbol 10, offset 4."},
        {"iVBO-_==", "base64 decode: Invalid symbol 45, offset 4."},
    };
    for (const auto& c : cases) EXPECT_EQ(from_base64(c.text).text, c.error) << c.text;
    // Decoding fails before anything is written, so TMPDIR stays empty.
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Ocr, AMissingProgramIsNamedWithTheStartError) {
    const fs::path image = draw("hello.png", "HELLO WORLD");
    const std::string encoded = tovrana::base64_encode(*tovrana::read_file(image));
    fs::create_directories(root / "empty-bin");
    {
        // For this block PATH names only an empty folder, so the program cannot be found, for a
        // file path and for Base64 alike.
        const ScopedEnv path("PATH", (root / "empty-bin").string());
        EXPECT_EQ(from_path(image.string()).text, kNotFound);
        EXPECT_EQ(from_base64(encoded).text, kNotFound);
    }
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Ocr, AMissingTemporaryFolderIsAnsweredNotRun) {
    // TMPDIR now names a folder that does not exist. The image itself is drawn under the root, not
    // under TMPDIR.
    set_tmpdir((root / "no-such-dir").string());
    const fs::path image = draw("hello.png", "HELLO WORLD");
    EXPECT_EQ(from_base64(tovrana::base64_encode(*tovrana::read_file(image))).text,
              "write tmp: No such file or directory (os error 2)");
    // The image's private copy is the first working file either command writes.
    EXPECT_EQ(from_path(image.string()).text, "write tmp: No such file or directory (os error 2)");
}

TEST_F(Ocr, APlantedLinkIsNeverWrittenThrough) {
    // Whatever sits at a working file's name beforehand, ours are new files of our own.
    const fs::path victim = root / "victim.txt";
    std::ofstream(victim) << "keep me";
    const fs::path image = draw("hello.png", "HELLO WORLD");
    // Links to the victim are planted under working-file-like names for each millisecond count
    // from now through the next 3000. Any of these names a command might pick in that window is
    // already taken.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    for (long long ms = now; ms < now + 3000; ++ms) {
        fs::create_symlink(victim, tmp / ("tv_ocr_tess_" + std::to_string(ms) + ".txt"));
        fs::create_symlink(victim, tmp / ("tv_ocr_region_" + std::to_string(ms) + ".png"));
        fs::create_symlink(victim, tmp / ("tv_ocr_image_" + std::to_string(ms) + ".png"));
    }
    const Answer a = from_base64(tovrana::base64_encode(*tovrana::read_file(image)));
    ASSERT_FALSE(a.is_error()) << a.text;
    EXPECT_EQ(bj::parse(a.text).as_string(), "HELLO WORLD");
    const Answer b = from_path(image.string());
    ASSERT_FALSE(b.is_error()) << b.text;
    EXPECT_EQ(bj::parse(b.text).as_string(), "HELLO WORLD");
    // The victim's content is unchanged, so no write went through a planted link.
    EXPECT_EQ(*tovrana::read_file(victim), "keep me");
    // Only the planted links remain: every file the commands created was removed, and none of the
    // links was replaced.
    for (const auto& name : leftovers()) EXPECT_TRUE(fs::is_symlink(tmp / name)) << name;
}
