// Local files played by the window's media element, streamed over loopback HTTP.
//
// The web view's media player takes only its own list of URL schemes, and GStreamer has no
// source element for the asset scheme: an <audio> element cannot play an asset URL. It plays
// and seeks HTTP by ranges. So the asset protocol, for the main page and a path inside the
// asset scope, hands out an address on this server that names the file by an unguessable
// token; the server answers nothing else, and checks the path against the scope again at
// every request (a link may have changed since).
#pragma once

#include "shell/asset.h"
#include "support/result.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace shell {

struct MediaStreams;

struct MediaStreamOptions {
    std::string allow_origin;     // the page's origin, for a fetch of a stream address
    std::size_t max_tokens = 32;  // the oldest is forgotten beyond this many
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
};

using AssetResolver = std::function<AssetLookup(const std::string& path)>;

// Listens on 127.0.0.1, on a port the system picks; the server lives as long as the process.
tovrana::Result<std::shared_ptr<MediaStreams>> start_media_streams(MediaStreamOptions options,
                                                                   AssetResolver resolve);

// "http://127.0.0.1:<port>/<token>": the same path gets the same address while it is kept,
// and the address asked for last is kept longest (the oldest goes beyond `max_tokens`).
std::string media_stream_url(MediaStreams& streams, const std::string& path);

}  // namespace shell
