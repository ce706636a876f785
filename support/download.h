// A file fetched over HTTP(S) that appears at its name only whole: the body is read through the
// HTTP client (which judges whether it arrived complete) and written beside the target, then
// renamed over it, so a present file is always one whole download, also when two run at once.
#pragma once

#include "support/result.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tovrana::http {

// Counts the bytes a transfer received and tells when the next progress report is due: each
// time another `step` bytes have arrived since the last one.
class DownloadProgress {
  public:
    explicit DownloadProgress(std::uint64_t step) : step_(step) {}
    // The received count when a report is due.
    std::optional<std::uint64_t> add(std::uint64_t bytes);
    std::uint64_t received() const { return received_; }

  private:
    std::uint64_t step_;
    std::uint64_t received_ = 0;
    std::uint64_t reported_ = 0;
};

struct FileDownload {
    std::string url;
    std::string ca_bundle;  // a PEM file trusted besides the system store; empty: none
    std::filesystem::path target;
    mode_t mode = 0644;
    std::uint64_t progress_step = 0;
    // Each time a report is due by `progress_step`: the progress event's payload, the bytes
    // received so far and the announced length (0 when none) as
    // {"downloaded_bytes":N,"total_bytes":N}.
    std::function<void(const std::string& payload)> on_progress;
};

struct Downloaded {
    std::uint64_t received = 0;  // the bytes received and written
    std::optional<std::uint64_t> content_length;
};

// Errors: "Download failed: {}" (the client could not be made, or the request failed before
// its status arrived), "HTTP {status text}" for an answer other than 2xx, "Chunk error: {}"
// (the body failed), "Create file: {}" and "Write: {}" (the file work).
Result<Downloaded> download_file(const FileDownload& download);

}  // namespace tovrana::http
