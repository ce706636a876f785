// The phoneme-recognition model: where its file lives, the process-wide slot that holds the
// loaded model, the loading routine every user goes through, one inference, and the progress
// accounting of its download.
#pragma once

#include "shell/handle.h"
#include "src/onnx/ort.h"
#include "src/pronunciation_local/scoring.h"
#include "support/result.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

namespace tovrana::pronunciation_local {

inline constexpr std::string_view kModelFileName = "charsiu_int8.onnx";
inline constexpr unsigned kModelSizeMb = 116;  // announced to the page, not measured
inline constexpr std::uint64_t kProgressStep = 5'000'000;
inline constexpr std::string_view kProgressEvent = "whisper-download-progress";
inline constexpr std::string_view kDoneEvent = "whisper-download-done";

struct PhonemeModel {
    ort::Session session;
};

// Empty until the first successful load; once filled it stays filled. The mutex also
// serialises loading with inference.
struct PhonemeModelSlot {
    std::mutex mutex;
    std::shared_ptr<const PhonemeModel> model;
};

// The process-wide slot, present from start.
PhonemeModelSlot& phoneme_model_slot();

std::unique_lock<std::mutex> lock_phoneme_model(PhonemeModelSlot& slot);

// <application data>/models/charsiu_int8.onnx, or ./models/charsiu_int8.onnx when the data
// directory cannot be resolved. Creates nothing.
std::filesystem::path phoneme_model_path(const shell::AppHandle& app);

// The engine library this application handle's resource directory offers.
std::filesystem::path onnxruntime_library(const shell::AppHandle& app);

// Fills the slot from the model file unless it is filled already (then nothing is read).
// "Model not found at {}. Download first.", "Load ONNX failed: {}", "Optimize failed: {}",
// "Runnable failed: {}"; a failure leaves the slot empty.
Result<void> load_phoneme_model(PhonemeModelSlot& slot, const std::filesystem::path& model,
                                const std::filesystem::path& library);

// Runs the model on [1, n] samples and answers its output 0 as a T x V matrix (element
// [0, t, v]; zeros when the output is not exactly three-dimensional). "Inference failed: {}",
// "Extract failed: {}", "Unexpected logits shape: {}". The caller holds the slot's lock.
Result<FrameMatrix> infer_logits(const PhonemeModel& model, std::span<float> samples);

}  // namespace tovrana::pronunciation_local
