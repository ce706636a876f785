// OCR through the `tesseract` program. Its working files live in the shared temporary folder,
// so each is claimed exclusively by this process before the program sees its name: nobody else
// can plant a link there or read what we wrote.
#include "src/ocr/ocr.h"

#include "support/encoding.h"
#include "support/fs.h"
#include "support/io_error.h"
#include "support/json.h"
#include "support/process.h"
#include "support/text.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>

namespace tovrana::ocr {

namespace stdfs = std::filesystem;
using shell::Answer;

namespace {

constexpr int kClaimAttempts = 100;
// A page takes the OCR program seconds; a run past this has hung or met an endless input.
constexpr std::chrono::minutes kTimeLimit{5};

Answer text_answer(const Result<std::string>& r) {
    return r ? Answer::json_text(json::string(*r)) : Answer::error(r.error());
}

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }
    int close() {
        const int rc = fd >= 0 ? ::close(fd) : 0;
        fd = -1;
        return rc;
    }
};

std::uint64_t epoch_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

struct Claimed {
    std::string stem;  // the name without `suffix`, as text
    std::string path;  // stem + suffix
    Fd file;
};

// A new file "{dir}/{prefix}{ms}{suffix}", created exclusively, mode 0600, never through a
// link. When the name is taken (another run in the same millisecond, or a stale or planted
// file) "_1", "_2", ... go after the milliseconds.
Result<Claimed> claim_temp(const std::string& dir, std::string_view prefix,
                           std::string_view suffix) {
    const std::uint64_t ms = epoch_millis();
    for (int attempt = 0;; ++attempt) {
        std::string stem = (stdfs::path(dir) / fmt::format("{}{}", prefix, ms)).string();
        if (attempt > 0) stem += fmt::format("_{}", attempt);
        std::string path = stem + std::string(suffix);
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return Claimed{std::move(stem), std::move(path), Fd(fd)};
        if (errno != EEXIST || attempt + 1 >= kClaimAttempts)
            return make_error(io_error_text(errno));
    }
}

std::string temp_dir_text(const shell::AppHandle& app) {
    auto dir = app.path(shell::BaseDir::temp);
    return lossy_utf8(dir.ok() ? dir->string() : std::string("/tmp"));
}

}  // namespace

Result<std::string> run_tesseract(const shell::AppHandle& app, const std::string& image_path) {
    // A device or a pipe is no image: /dev/zero would feed the program without end, and a pipe
    // without a writer would hold it for ever. A missing path is left to the program to report.
    struct stat st {};
    if (::stat(image_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return make_error(fmt::format("Not an image file: {}", image_path));

    // The program writes "{base}.txt"; claiming that file first makes it ours, so the program
    // opens our empty file instead of whatever might otherwise sit at the name.
    auto claimed = claim_temp(temp_dir_text(app), "tv_ocr_tess_", ".txt");
    if (!claimed) return make_error(fmt::format("read output: {}", claimed.error()));
    claimed->file.close();
    const std::string& result_file = claimed->path;

    // A leading '-' would be read as an option, and "stdin" as "read the image from standard
    // input".
    std::string image_arg = image_path;
    if (image_arg.starts_with('-') || image_arg == "stdin") image_arg = "./" + image_arg;

    ProcessSpec spec;
    spec.argv = {"tesseract", image_arg, claimed->stem, "-l", "eng+vie", "--psm", "6"};
    spec.capture_stdout = true;
    spec.capture_stderr = true;
    spec.time_limit = kTimeLimit;
    auto run = run_process(spec);
    if (run && run->timed_out) {
        ::unlink(result_file.c_str());
        return make_error(timed_out_text("The OCR program", kTimeLimit));
    }
    if (!run) {
        ::unlink(result_file.c_str());
        return make_error(fmt::format(
            "Tesseract not found. Install with: sudo apt install tesseract-ocr tesseract-ocr-vie "
            "\u2014 error: {}",
            run.error()));
    }
    if (!run->status.success()) {
        ::unlink(result_file.c_str());
        return make_error(std::string(tovrana::trim_white_space(lossy_utf8(run->stderr_bytes))));
    }
    auto text = read_text_file(result_file);
    // Removed even when it cannot be read: a working file is of no use to anyone afterwards.
    ::unlink(result_file.c_str());
    if (!text) return make_error(fmt::format("read output: {}", text.error()));
    const std::string_view trimmed = tovrana::trim_white_space(*text);
    if (trimmed.empty()) return make_error("OCR returned no text");
    return std::string(trimmed);
}

shell::asio::awaitable<Answer> ocr_extract_text(tovrana::lib::Args args) {
    auto image_path = args.text("imagePath");
    if (!image_path) co_return Answer::error(image_path.error());
    const shell::AppHandle& app = args.app();
    const std::string path = std::move(image_path).value();
    auto work = [&] { return text_answer(run_tesseract(app, path)); };
    co_return co_await shell::run_blocking(work);
}

shell::asio::awaitable<Answer> ocr_extract_text_base64(tovrana::lib::Args args) {
    auto encoded = args.text("imageBase64");
    if (!encoded) co_return Answer::error(encoded.error());
    auto bytes = base64_decode(tovrana::trim_white_space(*encoded));
    if (!bytes) co_return Answer::error(fmt::format("base64 decode: {}", bytes.error()));
    const shell::AppHandle& app = args.app();
    const std::string& image = *bytes;
    auto ocr_region = [&]() -> Result<std::string> {
        auto claimed = claim_temp(temp_dir_text(app), "tv_ocr_region_", ".png");
        if (!claimed) return make_error(fmt::format("write tmp: {}", claimed.error()));
        auto written = write_all(claimed->file.fd, image);
        if (written && claimed->file.close() != 0) written = make_error(io_error_text(errno));
        if (!written) {
            // The image is ours alone and useless half-written.
            ::unlink(claimed->path.c_str());
            return make_error(fmt::format("write tmp: {}", written.error()));
        }
        auto text = run_tesseract(app, claimed->path);
        ::unlink(claimed->path.c_str());
        return text;
    };
    auto work = [&] { return text_answer(ocr_region()); };
    co_return co_await shell::run_blocking(work);
}

}  // namespace tovrana::ocr
