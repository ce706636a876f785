// Opening whisper.cpp at run time, its context slot, loading and transcription.
#include "src/sentence_local/engine.h"

#include "src/lib/cloud.h"
#include "src/sentence_local/sentence.h"
#include "support/log.h"
#include "support/text.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <system_error>

namespace tovrana::sentence_local {

namespace fs = std::filesystem;

namespace {

struct Library {
    std::mutex mutex;
    bool ready = false;
    WhisperApi api{};
};

// Never destroyed: the library stays open while a context may still be freed at exit.
Library& library() {
    static auto* l = new Library();
    return *l;
}

template <class F>
bool resolve(void* handle, const char* name, F& out) {
    out = reinterpret_cast<F>(::dlsym(handle, name));
    return out != nullptr;
}

// The name of the first function the library lacks, or null when it has them all.
const char* resolve_all(void* handle, WhisperApi& a) {
    if (!resolve(handle, "whisper_init_from_file_with_params_no_state", a.init_from_file_no_state))
        return "whisper_init_from_file_with_params_no_state";
    if (!resolve(handle, "whisper_free", a.free)) return "whisper_free";
    if (!resolve(handle, "whisper_init_state", a.init_state)) return "whisper_init_state";
    if (!resolve(handle, "whisper_free_state", a.free_state)) return "whisper_free_state";
    if (!resolve(handle, "whisper_full_default_params", a.full_default_params))
        return "whisper_full_default_params";
    if (!resolve(handle, "whisper_full_with_state", a.full_with_state))
        return "whisper_full_with_state";
    if (!resolve(handle, "whisper_full_n_segments_from_state", a.n_segments))
        return "whisper_full_n_segments_from_state";
    if (!resolve(handle, "whisper_full_get_segment_text_from_state", a.segment_text))
        return "whisper_full_get_segment_text_from_state";
    if (!resolve(handle, "whisper_full_n_tokens_from_state", a.n_tokens))
        return "whisper_full_n_tokens_from_state";
    if (!resolve(handle, "whisper_full_get_token_data_from_state", a.token_data))
        return "whisper_full_get_token_data_from_state";
    return nullptr;
}

struct StateFree {
    const WhisperApi* api;
    void operator()(whisper_state* s) const {
        if (s) api->free_state(s);
    }
};

constexpr std::string_view kNoContext = "Failed to create a new whisper context.";

}  // namespace

fs::path whisper_library_path(const fs::path& resource_dir) {
    if (!resource_dir.empty()) {
        fs::path bundled = resource_dir / "resources" / "whisper" / kLibraryName;
        std::error_code ec;
        if (fs::exists(bundled, ec)) return bundled;
    }
    return fs::path(kLibraryName);
}

Result<const WhisperApi*> load_whisper_api(const fs::path& path) {
    Library& l = library();
    std::lock_guard lock(l.mutex);
    if (l.ready) return &l.api;
    ::dlerror();
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* text = ::dlerror();
        return make_error(fmt::format(
            "Whisper is not available: {}",
            text ? lossy_utf8(text) : fmt::format("{}: cannot be opened", path.string())));
    }
    WhisperApi api{};
    if (const char* missing = resolve_all(handle, api)) {
        ::dlclose(handle);
        return make_error(fmt::format("Whisper is not available: {} does not offer {}",
                                      lossy_utf8(path.string()), missing));
    }
    l.api = api;
    l.ready = true;
    return &l.api;
}

WhisperContextSlot& whisper_slot() {
    // Created under the one-time guard of a function-local static; never destroyed, like the
    // library its context belongs to.
    static auto* slot = new WhisperContextSlot();
    return *slot;
}

std::unique_lock<std::mutex> lock_whisper_slot(WhisperContextSlot& slot) {
    return std::unique_lock(slot.mutex);
}

Result<void> load_whisper_model(WhisperContextSlot& slot, const fs::path& library_file,
                                const std::string& model_path) {
    auto lock = lock_whisper_slot(slot);
    if (slot.context) return {};
    log::info(kTarget, "[WhisperSTT] Loading model from: {}", model_path);
    if (const auto nul = model_path.find('\0'); nul != std::string::npos)
        return make_error(fmt::format(
            "Failed to load Whisper model: A null byte was detected in a user-provided string. "
            "Index: {}",
            nul));
    auto api = load_whisper_api(library_file);
    if (!api) return make_error(api.error());

    // The library's own defaults are not asked for: the context starts from all zero fields.
    whisper_context_params params{};
    params.use_gpu = true;
    ContextPtr context((*api)->init_from_file_no_state(model_path.c_str(), params),
                       ContextFree{*api});
    if (!context) return make_error(fmt::format("Failed to load Whisper model: {}", kNoContext));
    slot.context = std::move(context);
    log::info(kTarget, "[WhisperSTT] Model loaded successfully");
    return {};
}

float token_score(float probability_sum, std::size_t tokens) {
    if (tokens == 0) return 0.5f;
    return std::clamp(probability_sum / static_cast<float>(tokens), 0.0f, 1.0f);
}

std::string whisper_error_text(int code) {
    switch (code) {
        case -1:
            return "Failed to calculate the spectrogram for some reason.";
        case 7:
            return "Failed to run the encoder.";
        case 8:
            return "Failed to run the decoder.";
        default:
            return fmt::format(
                "Generic whisper error. Varies depending on the function. Error code: {}", code);
    }
}

Result<WhisperTranscription> transcribe_with_whisper(WhisperContextSlot& slot,
                                                     std::span<const float> samples) {
    auto lock = lock_whisper_slot(slot);
    if (!slot.context) return make_error("Whisper model not loaded");
    const WhisperApi& api = *slot.context.get_deleter().api;
    whisper_context* context = slot.context.get();

    std::unique_ptr<whisper_state, StateFree> state(api.init_state(context), StateFree{&api});
    if (!state) return make_error(fmt::format("Whisper state error: {}", kNoContext));

    whisper_full_params params = api.full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 1;
    params.no_context = true;
    params.single_segment = true;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.token_timestamps = false;
    params.language = "en";
    if (samples.empty())
        return make_error("Whisper inference error: Input sample buffer was empty.");
    // The library takes a 32-bit count; a longer recording (over 37 hours) is not recognised.
    if (samples.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return make_error(
            fmt::format("Whisper inference error: {}", "Input sample buffer is too long."));
    const int code = api.full_with_state(context, state.get(), params, samples.data(),
                                         static_cast<int>(samples.size()));
    if (code != 0)
        return make_error(fmt::format("Whisper inference error: {}", whisper_error_text(code)));

    std::string text;
    float sum = 0.0f;
    std::size_t tokens = 0;
    const int segments = std::max(api.n_segments(state.get()), 0);
    for (int s = 0; s < segments; ++s) {
        const char* segment = api.segment_text(state.get(), s);
        if (segment && is_valid_utf8(segment)) text += segment;
        const int count = std::max(api.n_tokens(state.get(), s), 0);
        for (int t = 0; t < count; ++t) {
            sum += api.token_data(state.get(), s, t).p;
            ++tokens;
        }
    }
    WhisperTranscription out;
    out.transcript = std::string(tovrana::trim_white_space(text));
    out.token_score = token_score(sum, tokens);
    return out;
}

}  // namespace tovrana::sentence_local
