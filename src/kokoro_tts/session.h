// The neural voice model in process: where its file lives, the one process-wide slot that keeps
// the loaded model, the loading routine every caller goes through, and one inference with the
// model's inputs found by name.
#pragma once

#include "shell/handle.h"
#include "src/onnx/ort.h"
#include "support/result.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovrana::kokoro_tts {

inline constexpr std::string_view kTarget = "tovrana_lib::kokoro_tts";
inline constexpr std::string_view kModelFileName = "kokoro_v1_fp16.onnx";
inline constexpr int kSampleRate = 24000;
inline constexpr std::size_t kStyleSize = 256;
inline constexpr int kIntraOpThreads = 4;

using TypeInfoPtr = ort::Owned<OrtTypeInfo, &OrtApi::ReleaseTypeInfo>;

// One input or output of the model, as the model lists it.
struct ModelPort {
    std::string name;
    TypeInfoPtr type;
};

struct KokoroSession {
    ort::SessionPtr session;
    OrtEnv* env = nullptr;              // shared by every session, never released
    OrtAllocator* allocator = nullptr;  // the engine's default allocator, not owned
    const OrtMemoryInfo* allocator_info = nullptr;
    std::vector<ModelPort> inputs;
    std::vector<ModelPort> outputs;
};

// Empty until the first successful load; once loaded it stays loaded. The mutex also
// serialises loading with every inference.
struct KokoroSessionSlot {
    std::mutex mutex;
    std::optional<KokoroSession> session;
};

// The process-wide slot, present from start.
KokoroSessionSlot& kokoro_session_slot();

// Holds the slot's lock for as long as it lives.
class KokoroSessionGuard {
  public:
    explicit KokoroSessionGuard(KokoroSessionSlot& slot) : lock_(slot.mutex), slot_(&slot) {}
    std::optional<KokoroSession>& session() { return slot_->session; }

  private:
    std::unique_lock<std::mutex> lock_;
    KokoroSessionSlot* slot_;
};

KokoroSessionGuard lock_kokoro_session(KokoroSessionSlot& slot);

// <application data>/models/kokoro_v1_fp16.onnx, or ./models/kokoro_v1_fp16.onnx when the data
// directory cannot be resolved. Recomputed on every call; creates nothing.
std::filesystem::path kokoro_model_path(const shell::AppHandle& app);

// The engine library this application handle's resource directory offers.
std::filesystem::path kokoro_engine_library(const shell::AppHandle& app);

// Loads the model into the slot unless it is loaded already (then nothing is read or logged).
// "Model not found at {}. Download first.", "Create SessionBuilder failed: {}",
// "Set intra threads failed: {}", "Load ONNX failed: {}". A failure leaves the slot empty.
Result<void> ensure_kokoro_session(KokoroSessionSlot& slot, const std::filesystem::path& model,
                                   const std::filesystem::path& library);

// The model input names chosen for one call.
struct KokoroInputBinding {
    std::string token;
    std::string style;
    std::vector<std::int64_t> style_shape;  // [1, 256] or [1, 1, 256]
    std::optional<std::string> speed;
};

KokoroInputBinding bind_kokoro_inputs(const std::vector<std::string>& names);

// Runs the model on exactly these ids (the caller adds any boundary ids) and answers every
// element of output 0. The caller holds the slot's lock for the whole call.
Result<std::vector<float>> run_kokoro_inference(const KokoroSession& session,
                                                std::span<const float> style,
                                                std::span<const std::int64_t> ids, float speed);

// `run_kokoro_inference` with an exception inside it turned into "ORT inference panicked: {}".
Result<std::vector<float>> guarded_kokoro_inference(const KokoroSession& session,
                                                    std::span<const float> style,
                                                    std::span<const std::int64_t> ids, float speed);

// ["a", "b"]: names as the log lines show them.
std::string quoted_list(const std::vector<std::string>& names);

}  // namespace tovrana::kokoro_tts
