#include "support/download.h"

#include "support/fs.h"
#include "support/http.h"
#include "support/http_status.h"
#include "support/json.h"

#include <fmt/format.h>

#include <utility>

namespace tovrana::http {

std::optional<std::uint64_t> DownloadProgress::add(std::uint64_t bytes) {
    received_ += bytes;
    if (received_ - reported_ < step_) return std::nullopt;
    reported_ = received_;
    return received_;
}

Result<Downloaded> download_file(const FileDownload& download) {
    ClientOptions options;
    options.ca_bundle = download.ca_bundle;
    auto client = make_client(std::move(options));
    if (!client) return make_error(fmt::format("Download failed: {}", client.error()));

    DownloadProgress progress(download.progress_step);
    std::optional<long> status;  // set once the status has arrived
    Request request;
    request.url = download.url;
    request.on_head = read_success_only(status);
    request.on_chunk = [&](std::string_view chunk,
                           std::optional<std::uint64_t> total) -> Result<void> {
        if (auto due = progress.add(chunk.size()); due && download.on_progress)
            download.on_progress(json::Object()
                                     .num("downloaded_bytes", *due)
                                     .num("total_bytes", total.value_or(0))
                                     .sorted());
        return {};
    };
    auto response = send(*client, request);
    if (status && !is_success(*status))
        return make_error(fmt::format("HTTP {}", status_text(*status)));
    if (!response) {
        // A failure once the status is in is the body's; before, the request's.
        if (status) return make_error(fmt::format("Chunk error: {}", response.error()));
        return make_error(fmt::format("Download failed: {}", response.error()));
    }

    // A temporary name of its own per download: two downloads at once never mix their bytes,
    // and a failed write leaves nothing at the target's name.
    auto file = AtomicFile::create(download.target, download.mode);
    if (!file) return make_error(fmt::format("Create file: {}", file.error()));
    if (auto written = file->write(response->body); !written)
        return make_error(fmt::format("Write: {}", written.error()));
    if (auto committed = file->commit(Overwrite::replace); !committed)
        return make_error(fmt::format("Write: {}", committed.error()));
    return Downloaded{progress.received(), response->content_length};
}

}  // namespace tovrana::http
