// The ONNX Runtime engine as the program uses it: the library opened at run time (so the
// program starts and every other command works without it), one process-wide environment, a
// session per model file, and a run with one float input and one float output. Each C call
// goes through one wrapper that turns its OrtStatus into the engine's error text; every Ort
// handle is owned by a unique_ptr with the matching release function.
#pragma once

#include "shell/handle.h"
#include "support/result.h"

#include <onnxruntime_c_api.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovrana::ort {

inline constexpr std::string_view kLibraryName = "libonnxruntime.so.1";

// The library in the resource directory (resources/onnxruntime/) when it is there, else the
// bare name, which the system's library search resolves.
std::filesystem::path library_path(const std::filesystem::path& resource_dir);
// The same for the program's resource directory.
std::filesystem::path library_for(const shell::AppHandle& app);

// A model file the user downloaded: <app data>/models/<name> ("./models/<name>" while the data
// folder is unknown).
std::filesystem::path model_file(const shell::AppHandle& app, std::string_view name);

// The API table of the library, opened on the first successful call and kept for the life of
// the process; a failure is not kept, so a later call tries again. A library that cannot be
// opened gives "ONNX Runtime is not available: <the loader's text>". Once one library is open,
// another path is only checked for being loadable: the process keeps one engine.
Result<const OrtApi*> load_api(const std::filesystem::path& library);

// The API table; valid only after a successful `load_api`.
const OrtApi& api();

// The one wrapper around a C call's status: null is success, else the engine's message.
Result<void> check(OrtStatus* status);

template <class T, void (*OrtApi::*Release)(T*)>
struct Releaser {
    void operator()(T* p) const {
        if (p) (api().*Release)(p);
    }
};
template <class T, void (*OrtApi::*Release)(T*)>
using Owned = std::unique_ptr<T, Releaser<T, Release>>;

// Releases a name the engine allocated with the given allocator.
struct NameFree {
    OrtAllocator* allocator;
    void operator()(char* p) const {
        // Freeing a name the engine just gave cannot fail in a way worth reporting.
        if (p) static_cast<void>(check(api().AllocatorFree(allocator, p)));
    }
};
using NamePtr = std::unique_ptr<char, NameFree>;

using SessionPtr = Owned<OrtSession, &OrtApi::ReleaseSession>;
using SessionOptionsPtr = Owned<OrtSessionOptions, &OrtApi::ReleaseSessionOptions>;
using ValuePtr = Owned<OrtValue, &OrtApi::ReleaseValue>;
using MemoryInfoPtr = Owned<OrtMemoryInfo, &OrtApi::ReleaseMemoryInfo>;
using ShapeInfoPtr = Owned<OrtTensorTypeAndShapeInfo, &OrtApi::ReleaseTensorTypeAndShapeInfo>;

// A model made runnable, with the names of its first input and first output.
struct Session {
    SessionPtr session;
    MemoryInfoPtr cpu;
    std::string input_name;
    std::string output_name;
};

// Where a session could not be made.
enum class SessionStep { load, optimise, runnable };
struct SessionError {
    SessionStep step;
    std::string text;
};

// The process-wide environment (no global thread pools), made on the first call and kept for
// the life of the process; every session of the program shares it. Needs a successful
// `load_api`.
Result<OrtEnv*> shared_environment();

// Loads the ONNX file with full graph optimisation and reads its input and output names.
// Needs a successful `load_api`.
std::variant<Session, SessionError> create_session(const std::filesystem::path& model);

// A float tensor that a run answered: its shape and its elements (kept alive by `value`).
struct FloatTensor {
    ValuePtr value;
    std::vector<std::int64_t> shape;
    std::span<const float> data;
};

// Where a run failed: running, or reading output 0 as 32-bit floats.
enum class RunStep { run, extract };
struct RunError {
    RunStep step;
    std::string text;
};

// Runs the session on one float input of the given shape (the data is not copied) and
// answers output 0.
std::variant<FloatTensor, RunError> run_float(const Session& session, std::span<float> input,
                                              std::span<const std::int64_t> shape);

// "[1, 200]": a shape as the error texts show it.
std::string shape_text(std::span<const std::int64_t> shape);

}  // namespace tovrana::ort
