// Text out of images through the OCR program: a file named by the page, or image bytes the page
// sends as Base64 (a region cut out of a document, for example).
#pragma once

#include "shell/handle.h"
#include "shell/invoke.h"
#include "shell/runtime.h"
#include "src/lib/args.h"
#include "support/result.h"

#include <string>
#include <string_view>

namespace tovrana::ocr {

// Runs the OCR program on the image and gives its text, trimmed, or the error text the page
// shows. Blocks until the program ends.
Result<std::string> run_tesseract(const shell::AppHandle& app, const std::string& image_path);

shell::asio::awaitable<shell::Answer> ocr_extract_text(tovrana::lib::Args args);
shell::asio::awaitable<shell::Answer> ocr_extract_text_base64(tovrana::lib::Args args);

}  // namespace tovrana::ocr
