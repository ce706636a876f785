// The download cache for media the page plays from remote URLs: one file per URL in the
// application data directory, found again by a name derived from the URL alone.
#pragma once

#include "shell/handle.h"
#include "shell/invoke.h"
#include "shell/runtime.h"
#include "src/lib/args.h"
#include "support/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace tovrana::media_cache {

inline constexpr std::string_view kTarget = "tovrana_lib::media_cache";

// The application data directory joined with "media_cache" (not created here).
Result<std::filesystem::path> media_cache_dir(const shell::AppHandle& app);

// The SHA-256 of the URL in hexadecimal, '.', and the URL's extension: the text after the last
// '.' before any '?' when it is at most five ASCII letters or digits (empty included), else "mp4".
std::string media_cache_file_name(std::string_view url);

shell::asio::awaitable<shell::Answer> get_cached_media_url(tovrana::lib::Args args);
shell::asio::awaitable<shell::Answer> cache_media_url(tovrana::lib::Args args);
shell::asio::awaitable<shell::Answer> clear_media_cache(tovrana::lib::Args args);

}  // namespace tovrana::media_cache
