// Opening whisper.cpp at run time, its context slot, loading and transcription.
#include "src/sentence_local/engine.h"

#include "src/lib/cloud/cloud.h"
#include "src/sentence_local/sentence.h"
#include "support/fs.h"
#include "support/log.h"
#include "support/text.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <system_error>

namespace tovrana::sentence_local {

namespace fs = std::filesystem;

namespace {

// Each library file opened once, by path. Never destroyed: a library stays open while a context
// of it may still be freed at exit, and the map's nodes hold still for the pointers handed out.
struct Libraries {
    // Guards `opened`, which is both looked up and filled under it.
    std::mutex mutex;
    // Keyed by the path's native string, so the same file under two spellings is opened twice.
    std::map<std::string, WhisperApi> opened;
};

Libraries& libraries() {
    static auto* l = new Libraries();
    return *l;
}

template <class F>
bool resolve(void* handle, const char* name, F& out) {
    // A null `dlsym` result, meaning the symbol is absent, gives false.
    out = reinterpret_cast<F>(::dlsym(handle, name));
    return out != nullptr;
}

// The name of the first function the library lacks, or null when it has them all.
const char* resolve_all(void* handle, WhisperApi& a) {
    // Symbols are tried in this order and the first absent one is named; a partly filled `a` is
    // left for the caller to discard.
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
    if (!resolve(handle, "ggml_type_size", a.type_size)) return "ggml_type_size";
    if (!resolve(handle, "ggml_blck_size", a.block_size)) return "ggml_blck_size";
    return nullptr;
}

struct StateFree {
    const WhisperApi* api;
    void operator()(whisper_state* s) const {
        // `api` points into a node of `Libraries::opened`, which neither moves nor is freed.
        if (s) api->free_state(s);
    }
};

// Shared by every failure to obtain a context or state, so a truncated model file and a refused
// one read the same.
constexpr std::string_view kNoContext = "Failed to create a new whisper context.";

// ggml built with one CPU library per instruction-set level registers none by itself: the best
// one this processor runs is loaded from the library's own folder. A library without that split
// (a system build) has its CPU code registered already.
Result<void> load_cpu_backend(void* handle, const fs::path& library) {
    // Both functions are optional. If either is absent, the library is taken to have its CPU code
    // built in, and this succeeds without loading anything.
    std::size_t (*device_count)() = nullptr;
    void (*load_all_from)(const char*) = nullptr;
    if (!resolve(handle, "ggml_backend_dev_count", device_count) ||
        !resolve(handle, "ggml_backend_load_all_from_path", load_all_from))
        return {};
    // If a device is already registered, the library's folder is not searched.
    if (device_count() > 0) return {};
    const fs::path folder = library.parent_path();
    // A bare file name has no parent folder; null is passed then, never an empty string.
    load_all_from(folder.empty() ? nullptr : folder.c_str());
    // Counting again tells whether the folder held a usable CPU library.
    if (device_count() > 0) return {};
    return make_error(fmt::format("Whisper is not available: no ggml CPU library for {} in {}",
                                  kLibraryName, path_text(folder)));
}

}  // namespace

fs::path whisper_library_path(const fs::path& resource_dir) {
    return bundled_library(resource_dir, "whisper", kLibraryName);
}

Result<const WhisperApi*> load_whisper_api(const fs::path& path) {
    Libraries& l = libraries();
    std::lock_guard lock(l.mutex);
    // A cached library returns the same pointer without reopening or rechecking its version.
    if (auto it = l.opened.find(path.string()); it != l.opened.end()) return &it->second;
    const std::string shown = path_text(path);
    ::dlerror();
    // RTLD_NOW resolves every symbol at open, so a missing dependency fails here and not during
    // transcription.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* text = ::dlerror();
        return make_error(fmt::format("Whisper is not available: {}",
                                      text ? lossy_utf8(text) : shown + ": cannot be opened"));
    }
    // The parameter structures are passed by value and change between versions: a library of
    // another version must not be called with ours, so only its version is asked for.
    const char* (*version)() = nullptr;
    if (!resolve(handle, "whisper_version", version)) {
        ::dlclose(handle);
        return make_error(fmt::format(
            "Failed to load Whisper model: {} does not tell its whisper.cpp version, and the "
            "program was built for whisper.cpp {}",
            shown, kHeadersVersion));
    }
    // A null version string reads as "unknown".
    const std::string found = version() ? lossy_utf8(version()) : std::string("unknown");
    if (found != kHeadersVersion) {
        ::dlclose(handle);
        return make_error(fmt::format(
            "Failed to load Whisper model: {} is whisper.cpp {}, but the program was built "
            "for whisper.cpp {}",
            shown, found, kHeadersVersion));
    }
    // Zeroed first, so every function pointer is null until resolved.
    WhisperApi api{};
    // Each failure below closes the handle and caches nothing, so a later call tries the file
    // again.
    if (const char* missing = resolve_all(handle, api)) {
        ::dlclose(handle);
        return make_error(
            fmt::format("Whisper is not available: {} does not offer {}", shown, missing));
    }
    if (auto loaded = load_cpu_backend(handle, path); !loaded) {
        ::dlclose(handle);
        return make_error(loaded.error());
    }
    // The pointer stays valid for the process's life: map nodes never move and the map is never
    // destroyed.
    return &l.opened.emplace(path.string(), api).first->second;
}

// Walks the model file's layout and only checks that each part fits inside the file. The values
// are not otherwise checked. False on any shortfall, on an out-of-range field or when no tensor
// follows the vocabulary.
bool is_whole_model_file(const WhisperApi& api, const fs::path& model) {
    std::ifstream in(model, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    // A failed `tellg` (-1) is clamped to size 0, and every read then fails.
    const auto size = static_cast<std::uint64_t>(std::max<std::streamoff>(in.tellg(), 0));
    in.seekg(0);
    std::uint64_t at = 0;
    auto skip = [&](std::uint64_t n) {
        // Compared with the bytes left, `size - at`, which cannot underflow because `at` never
        // passes `size`.
        if (n > size - at) return false;
        at += n;
        in.seekg(static_cast<std::streamoff>(at));
        return true;
    };
    auto read_i32 = [&](std::int32_t& v) {
        unsigned char b[4];
        // Little-endian whatever the host's byte order is.
        if (size - at < 4 || !in.read(reinterpret_cast<char*>(b), 4)) return false;
        at += 4;
        v = static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0]) | (b[1] << 8) |
                                      (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24));
        return true;
    };
    std::int32_t v = 0;
    // The magic number and eleven numbers of hyperparameters.
    for (int i = 0; i < 12; ++i)
        if (!read_i32(v)) return false;
    std::int32_t mels = 0, bins = 0;
    if (!read_i32(mels) || !read_i32(bins) || mels < 0 || bins < 0) return false;
    // A table of `mels × bins` four-byte values; for example, 2 × 3 is 24 bytes.
    if (!skip(4 * static_cast<std::uint64_t>(mels) * static_cast<std::uint64_t>(bins)))
        return false;
    std::int32_t words = 0;
    if (!read_i32(words) || words < 0) return false;
    for (std::int32_t i = 0; i < words; ++i)
        if (!read_i32(v) || !skip(static_cast<std::uint32_t>(v))) return false;
    std::size_t tensors = 0;
    // Tensor records must end exactly at the end of the file; one that runs past it fails.
    while (at < size) {
        std::int32_t dims = 0, name = 0, type = 0;
        if (!read_i32(dims) || !read_i32(name) || !read_i32(type)) return false;
        // `type` is kept inside the enum's range before it is passed to the library.
        if (dims < 1 || dims > 4 || name < 0 || type < 0 || type >= GGML_TYPE_COUNT) return false;
        const std::int64_t block = api.block_size(static_cast<ggml_type>(type));
        if (block <= 0) return false;
        std::uint64_t elements = 1;
        for (std::int32_t d = 0; d < dims; ++d) {
            if (!read_i32(v) || v < 0) return false;
            // Guards the product against overflow and against exceeding the file. With size 1000,
            // elements 100 and v 20, 100 > 50 fails. A zero dimension makes the count 0 and skips
            // the check.
            if (v != 0 && elements > size / static_cast<std::uint64_t>(v)) return false;
            elements *= static_cast<std::uint64_t>(v);
        }
        // Bytes per block times the number of blocks; for example, 64 elements, block 32 and a
        // type size of 18 give 36 bytes.
        const std::uint64_t bytes = elements * api.type_size(static_cast<ggml_type>(type)) /
                                    static_cast<std::uint64_t>(block);
        // The name's bytes come before the tensor's data.
        if (!skip(static_cast<std::uint64_t>(name)) || !skip(bytes)) return false;
        ++tensors;
    }
    return tensors > 0;
}

WhisperContextSlot& whisper_slot() {
    // Created under the one-time guard of a function-local static; never destroyed, like the
    // library its context belongs to.
    static auto* slot = new WhisperContextSlot();
    return *slot;
}

std::unique_lock<std::mutex> lock_whisper_slot(WhisperContextSlot& slot) {
    // A movable lock, so callers can hold it across their own scope.
    return std::unique_lock(slot.mutex);
}

Result<void> load_whisper_model(WhisperContextSlot& slot, const fs::path& library_file,
                                const std::string& model_path) {
    // Held for the whole load, so a concurrent caller waits, then finds the context and returns at
    // once.
    auto lock = lock_whisper_slot(slot);
    if (slot.context) return {};
    log::info(kTarget, "[WhisperSTT] Loading model from: {}", model_path);
    // A NUL would cut the path short at `c_str()`; its index is reported.
    if (const auto nul = model_path.find('\0'); nul != std::string::npos)
        return make_error(fmt::format(
            "Failed to load Whisper model: A null byte was detected in a user-provided string. "
            "Index: {}",
            nul));
    auto api = load_whisper_api(library_file);
    if (!api) return make_error(api.error());

    // The library's own defaults are not asked for: the context starts from all zero fields.
    if (!is_whole_model_file(**api, model_path))
        return make_error(fmt::format("Failed to load Whisper model: {}", kNoContext));

    whisper_context_params params{};
    // Every other field stays zero.
    params.use_gpu = true;
    // The deleter carries the API, and transcription later takes its functions from it.
    ContextPtr context((*api)->init_from_file_no_state(model_path.c_str(), params),
                       ContextFree{*api});
    if (!context) return make_error(fmt::format("Failed to load Whisper model: {}", kNoContext));
    // Stored only on success. Every earlier return leaves the slot empty, so the next call
    // retries.
    slot.context = std::move(context);
    log::info(kTarget, "[WhisperSTT] Model loaded successfully");
    return {};
}

float token_score(float probability_sum, std::size_t tokens) {
    // Zero tokens gives a neutral 0.5. Otherwise the result is the mean probability clamped to [0,
    // 1]; for example, a sum of 2.7 over 3 tokens gives 0.9.
    if (tokens == 0) return 0.5f;
    return std::clamp(probability_sum / static_cast<float>(tokens), 0.0f, 1.0f);
}

// Codes -1, 7 and 8 have their own text; any other code is shown as a number.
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

whisper_full_params transcription_params(const WhisperApi& api) {
    // Starts from the library's greedy defaults. Each run is then one segment, ignores earlier
    // text and is read as English.
    whisper_full_params params = api.full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 1;
    params.no_context = true;
    params.single_segment = true;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.token_timestamps = false;
    params.language = "en";
    return params;
}

Result<WhisperTranscription> transcribe_with_whisper(WhisperContextSlot& slot,
                                                     std::span<const float> samples) {
    // Held through inference, so one transcription runs at a time per slot, and a load waits for
    // it.
    auto lock = lock_whisper_slot(slot);
    if (!slot.context) return make_error("Whisper model not loaded");
    // Taken from the context's deleter, so the state is made and freed by the library that made
    // the context.
    const WhisperApi& api = *slot.context.get_deleter().api;
    whisper_context* context = slot.context.get();

    // A fresh state per call, freed on every return path.
    std::unique_ptr<whisper_state, StateFree> state(api.init_state(context), StateFree{&api});
    if (!state) return make_error(fmt::format("Whisper state error: {}", kNoContext));

    whisper_full_params params = transcription_params(api);
    if (samples.empty())
        return make_error("Whisper inference error: Input sample buffer was empty.");
    // The library takes a 32-bit count; a longer recording (over 37 hours) is not recognised.
    if (samples.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return make_error(
            fmt::format("Whisper inference error: {}", "Input sample buffer is too long."));
    const int code = api.full_with_state(context, state.get(), params, samples.data(),
                                         static_cast<int>(samples.size()));
    // Nonzero codes become text through `whisper_error_text`.
    if (code != 0)
        return make_error(fmt::format("Whisper inference error: {}", whisper_error_text(code)));

    std::string text;
    float sum = 0.0f;
    std::size_t tokens = 0;
    // A negative count is treated as no segments.
    const int segments = std::max(api.n_segments(state.get()), 0);
    for (int s = 0; s < segments; ++s) {
        const char* segment = api.segment_text(state.get(), s);
        // Segment text that is not UTF-8 is dropped, but its tokens still count toward the score.
        if (segment && is_valid_utf8(segment)) text += segment;
        const int count = std::max(api.n_tokens(state.get(), s), 0);
        for (int t = 0; t < count; ++t) {
            // Adds the probability `p` of each token.
            sum += api.token_data(state.get(), s, t).p;
            ++tokens;
        }
    }
    WhisperTranscription out;
    // Surrounding white space is removed from the joined segments.
    out.transcript = std::string(tovrana::trim_white_space(text));
    out.token_score = token_score(sum, tokens);
    return out;
}

}  // namespace tovrana::sentence_local
