// The phoneme model's file, slot, loading and inference.
#include "src/pronunciation_local/model.h"

#include "src/pronunciation_local/result.h"
#include "support/fs.h"
#include "support/log.h"
#include "support/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <system_error>
#include <variant>

namespace tovrana::pronunciation_local {

namespace fs = std::filesystem;

// A function-local static is initialised once even under concurrent first calls, so every caller
// gets the same slot.
PhonemeModelSlot& phoneme_model_slot() {
    // Never destroyed: the process leaves without running static destructors anyway, and
    // a session must not be released after the engine's own statics are gone.
    static auto* slot = new PhonemeModelSlot();
    return *slot;
}

std::unique_lock<std::mutex> lock_phoneme_model(PhonemeModelSlot& slot) {
    return std::unique_lock(slot.mutex);
}

fs::path phoneme_model_path(const shell::AppHandle& app) {
    return ort::model_file(app, kModelFileName);
}

fs::path onnxruntime_library(const shell::AppHandle& app) {
    return ort::library_for(app);
}

Result<void> load_phoneme_model(PhonemeModelSlot& slot, const fs::path& model,
                                const fs::path& library) {
    // The whole load runs under the lock. When two first calls race, one creates the session and
    // the other waits, then returns at the next check.
    auto lock = lock_phoneme_model(slot);
    if (slot.model) return {};
    if (!path_exists(model))
        return make_error(fmt::format("Model not found at {}. Download first.", path_text(model)));
    log::info(kTarget, "[charsiu] Loading ONNX model from {}", path_text(model));
    // The engine library is loaded before any session; its failure is also reported as "Load ONNX
    // failed".
    if (auto api = ort::load_api(library); !api)
        return make_error(fmt::format("Load ONNX failed: {}", api.error()));

    auto made = ort::create_session(model);
    if (auto* failed = std::get_if<ort::SessionError>(&made)) {
        switch (failed->step) {
            case ort::SessionStep::load:
                return make_error(fmt::format("Load ONNX failed: {}", failed->text));
            case ort::SessionStep::optimise:
                return make_error(fmt::format("Optimize failed: {}", failed->text));
            case ort::SessionStep::runnable:
                return make_error(fmt::format("Runnable failed: {}", failed->text));
        }
    }
    // The slot is assigned only after every step succeeded, which is why a failure leaves it
    // empty.
    auto loaded = std::make_shared<PhonemeModel>();
    loaded->session = std::move(std::get<ort::Session>(made));
    slot.model = std::move(loaded);
    log::info(kTarget, "[charsiu] Model loaded and cached");
    return {};
}

Result<FrameMatrix> infer_logits(const PhonemeModel& model, std::span<float> samples) {
    // One batch of n samples. For example, 16000 samples give the input shape [1, 16000].
    const std::int64_t shape[] = {1, static_cast<std::int64_t>(samples.size())};
    auto ran = ort::run_float(model.session, samples, shape);
    if (auto* failed = std::get_if<ort::RunError>(&ran)) {
        if (failed->step == ort::RunStep::run)
            return make_error(fmt::format("Inference failed: {}", failed->text));
        return make_error(fmt::format("Extract failed: {}", failed->text));
    }
    const ort::FloatTensor& out = std::get<ort::FloatTensor>(ran);
    // Rejecting two or fewer dimensions makes shape[1] and shape[2] below readable. For example,
    // [1, 50] is refused.
    if (out.shape.size() <= 2)
        return make_error(fmt::format("Unexpected logits shape: {}", ort::shape_text(out.shape)));

    FrameMatrix m;
    m.frames = static_cast<std::size_t>(out.shape[1]);
    m.width = static_cast<std::size_t>(out.shape[2]);
    // For example, [1, 50, 44] is readable and gives 50 frames of 44 values, copied from the first
    // 2200 floats. [1, 50, 44, 2] gives a zero-filled 50 x 44 matrix.
    const bool readable = out.shape.size() == 3 && out.shape[0] >= 1;
    // Only an output that is not [1, T, V] can announce more cells than it holds, and then they
    // all read as zero; refuse one that would need an absurd amount of memory for that.
    const std::size_t limit = std::numeric_limits<std::size_t>::max() / sizeof(float);
    // The first test stops frames times width from overflowing. The second caps a zero-filled
    // matrix at the larger of the data's size and 2^24 cells.
    if ((m.width != 0 && m.frames > limit / m.width) ||
        (!readable && m.frames * m.width > std::max<std::size_t>(out.data.size(), 1u << 24)))
        return make_error(fmt::format("Unexpected logits shape: {}", ort::shape_text(out.shape)));
    // Filled with zeros first, so an output that is not readable leaves every cell zero.
    m.values.assign(m.frames * m.width, 0.0f);
    if (readable) std::copy_n(out.data.begin(), m.values.size(), m.values.begin());
    return m;
}

}  // namespace tovrana::pronunciation_local
