// OCR through the `tesseract` program. The program takes a name for more than a file: an
// address it downloads, "stdin", or a text that lists further files to open. So it is only ever
// given a private copy of an image, and only of a regular file whose first bytes are an image
// format's signature. Its working files live in the shared temporary folder, so each is claimed
// exclusively by this process before the program sees its name: nobody else can plant a link
// there or read what we wrote.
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
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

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

std::uint64_t epoch_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// A working file "{dir}/{prefix}{ms}{suffix}", claimed (see ClaimedFile). When the name is
// taken (another run in the same millisecond, or a stale or planted file) "_1", "_2", ... go
// after the milliseconds.
Result<ClaimedFile> claim_temp(const std::string& dir, std::string_view prefix,
                               std::string_view suffix) {
    const std::uint64_t ms = epoch_millis();
    return ClaimedFile::claim(
        [&](int attempt) {
            std::string name = fmt::format("{}{}", prefix, ms);
            if (attempt > 0) name += fmt::format("_{}", attempt);
            return stdfs::path(dir) / (name + std::string(suffix));
        },
        kClaimAttempts);
}

// Absolute, so that no working file's name can read as an option, as "stdin" or as an address.
std::string temp_dir_text(const shell::AppHandle& app) {
    auto dir = app.path(shell::BaseDir::temp);
    stdfs::path path = dir.ok() ? *dir : stdfs::path("/tmp");
    std::error_code ec;
    if (path.is_relative()) path = stdfs::absolute(path, ec);
    return path_text(path);
}

constexpr std::size_t kSignatureBytes = 12;

// The formats the program reads, by the signatures it knows them by; a file of any other start
// it would take for a list of file names.
std::optional<std::string_view> image_suffix(std::string_view head) {
    const auto at = [&](std::size_t offset, std::string_view magic) {
        return head.size() >= offset + magic.size() && head.substr(offset, magic.size()) == magic;
    };
    using namespace std::string_view_literals;
    if (at(0, "\x89PNG\r\n\x1a\n"sv)) return ".png";
    if (at(0, "\xff\xd8\xff"sv)) return ".jpg";
    if (at(0, "GIF87a"sv) || at(0, "GIF89a"sv)) return ".gif";
    if (at(0, "II*\0"sv) || at(0, "MM\0*"sv)) return ".tif";
    if (at(0, "RIFF"sv) && at(8, "WEBP"sv)) return ".webp";
    if (at(0, "\0\0\0\x0cjP  \r\n\x87\n"sv) || at(0, "\xff\x4f\xff\x51"sv)) return ".jp2";
    if (at(0, "BM"sv)) return ".bmp";
    if (head.size() >= 3 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7' &&
        (head[2] == ' ' || head[2] == '\t' || head[2] == '\n' || head[2] == '\r'))
        return ".pnm";
    return std::nullopt;
}

constexpr const char* kNotImageData =
    "Not an image: the data is none of PNG, JPEG, GIF, TIFF, WebP, JPEG 2000, BMP or PNM";

// Reads up to `size` bytes, fewer only at the end of the file.
Result<std::size_t> read_some(int fd, char* into, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, into + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return make_error(io_error_text(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// The program on an image file of our own, which it may read and nothing else.
Result<std::string> recognise(const shell::AppHandle& app, const std::string& image_file) {
    // The program writes "{base}.txt"; claiming that file first makes it ours, so the program
    // opens our empty file instead of whatever might otherwise sit at the name.
    auto claimed = claim_temp(temp_dir_text(app), "tv_ocr_tess_", ".txt");
    if (!claimed) return make_error(fmt::format("read output: {}", claimed.error()));
    (void)claimed->close();  // the program writes it by its name
    const std::string& result_file = claimed->path().native();
    const std::string base = stdfs::path(result_file).replace_extension().native();

    ProcessSpec spec;
    spec.argv = {"tesseract", image_file, base, "-l", "eng+vie", "--psm", "6"};
    spec.capture_stdout = true;
    spec.capture_stderr = true;
    spec.time_limit = kTimeLimit;
    auto run = run_process(spec);
    if (run && run->timed_out) return make_error(timed_out_text("The OCR program", kTimeLimit));
    if (!run)
        return make_error(fmt::format(
            "Tesseract not found. Install with: sudo apt install tesseract-ocr tesseract-ocr-vie "
            "\u2014 error: {}",
            run.error()));
    if (!run->status.success())
        return make_error(std::string(tovrana::trim_white_space(lossy_utf8(run->stderr_bytes))));
    // The claim removes the file afterwards, also when it cannot be read: a working file is of
    // no use to anyone then.
    auto text = read_text_file(result_file);
    if (!text) return make_error(fmt::format("read output: {}", text.error()));
    const std::string_view trimmed = tovrana::trim_white_space(*text);
    if (trimmed.empty()) return make_error("OCR returned no text");
    return std::string(trimmed);
}

// Writes the bytes to a new private image file and recognises it; the file goes afterwards.
template <class Fill>
Result<std::string> recognise_copy(const shell::AppHandle& app, std::string_view prefix,
                                   std::string_view suffix, Fill fill) {
    auto claimed = claim_temp(temp_dir_text(app), prefix, suffix);
    if (!claimed) return make_error(fmt::format("write tmp: {}", claimed.error()));
    // The image is ours alone, and useless half-written: the claim removes it however this ends.
    Result<void> written = fill(claimed->fd());
    if (written) written = claimed->close();
    if (!written) return make_error(fmt::format("write tmp: {}", written.error()));
    return recognise(app, claimed->path().native());
}

}  // namespace

Result<std::string> run_tesseract(const shell::AppHandle& app, const std::string& image_path) {
    // O_NONBLOCK: opening a pipe must not wait for a writer; it is refused below.
    const UniqueFd in(::open(image_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (in.fd < 0)
        return make_error(
            fmt::format("Cannot open the image file {}: {}", image_path, io_error_text(errno)));
    // A device or a pipe is no image: /dev/zero would feed the program without end, and a pipe
    // without a writer would hold it for ever.
    struct stat st {};
    if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return make_error(fmt::format("Not an image file: {}", image_path));
    const int flags = ::fcntl(in.fd, F_GETFL);
    if (flags >= 0) ::fcntl(in.fd, F_SETFL, flags & ~O_NONBLOCK);

    std::array<char, kSignatureBytes> head{};
    auto got = read_some(in.fd, head.data(), head.size());
    if (!got)
        return make_error(
            fmt::format("Cannot read the image file {}: {}", image_path, got.error()));
    const auto suffix = image_suffix(std::string_view(head.data(), *got));
    if (!suffix) return make_error(fmt::format("Not an image file: {}", image_path));

    // The copy is of the bytes checked: the file cannot change into something else between
    // the check and the program's reading.
    return recognise_copy(app, "tv_ocr_image_", *suffix, [&](int out) -> Result<void> {
        TRY_VOID(write_all(out, std::string_view(head.data(), *got)));
        std::vector<char> chunk(1 << 20);
        for (;;) {
            auto n = TRY(read_some(in.fd, chunk.data(), chunk.size()));
            if (n == 0) return {};
            TRY_VOID(write_all(out, std::string_view(chunk.data(), n)));
        }
    });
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
        if (!image_suffix(image)) return make_error(kNotImageData);
        return recognise_copy(app, "tv_ocr_region_", ".png",
                              [&](int out) -> Result<void> { return write_all(out, image); });
    };
    auto work = [&] { return text_answer(ocr_region()); };
    co_return co_await shell::run_blocking(work);
}

}  // namespace tovrana::ocr
