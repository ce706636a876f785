// Opening ONNX Runtime at run time and the few engine calls the models need.
#include "src/onnx/ort.h"

#include "support/fs.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <mutex>
#include <system_error>

namespace tovrana::ort {

namespace fs = std::filesystem;

namespace {

// The one API table of the process and the library path it came from; the mutex serialises
// `load_api`, while `api()` reads the atomic without taking it.
struct Engine {
    std::mutex mutex;
    std::atomic<const OrtApi*> api{nullptr};
    fs::path library;
};

// Never destroyed: the library stays open, and sessions may still be released at exit.
Engine& engine() {
    // A function-local static is initialised once even when several threads call first, so every
    // caller shares the same Engine.
    static auto* e = new Engine();
    return *e;
}

// `dlerror` holds the last loader failure since it was last read, and `load_api` clears it just
// before `dlopen`, so the text belongs to this open; when it is null the message names the path
// instead.
std::string loader_error(const fs::path& library) {
    const char* text = ::dlerror();
    return fmt::format("ONNX Runtime is not available: {}",
                       text ? text : fmt::format("{}: cannot be opened", library.string()));
}

// The name of input or output 0, copied out of the engine's allocation.
template <class GetName>
Result<std::string> session_name(GetName get, const OrtSession* session, OrtAllocator* allocator) {
    char* name = nullptr;
    OrtStatus* status = get(session, 0, allocator, &name);
    // The name is owned before its status is checked, so a name handed back together with an error
    // is still freed; a null name gives "".
    NamePtr owned(name, NameFree{allocator});
    TRY_VOID(check(status));
    return std::string(owned ? owned.get() : "");
}

}  // namespace

fs::path library_path(const fs::path& resource_dir) {
    return bundled_library(resource_dir, "onnxruntime", kLibraryName);
}

fs::path library_for(const shell::AppHandle& app) {
    auto resources = app.path(shell::BaseDir::resource);
    // An unknown resource folder becomes an empty path, which leaves the choice to `library_path`.
    return library_path(resources ? *resources : fs::path());
}

fs::path model_file(const shell::AppHandle& app, std::string_view name) {
    auto data = app.path(shell::BaseDir::app_data);
    const fs::path base = data ? *data : fs::path(".");
    return base / "models" / name;
}

Result<const OrtApi*> load_api(const fs::path& library) {
    Engine& e = engine();
    std::lock_guard lock(e.mutex);
    // Same path already loaded: answered without touching the loader. A different path goes on to
    // be opened, so it is at least checked for being loadable.
    if (const OrtApi* ready = e.api.load(); ready && library == e.library) return ready;

    ::dlerror();
    // RTLD_NOW resolves every symbol at open, so a library with a missing dependency fails here
    // rather than at its first call; RTLD_LOCAL keeps its symbols out of the global namespace.
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return make_error(loader_error(library));
    // Another library won earlier: this handle only proved the path opens, so it is closed and the
    // kept table is answered.
    if (const OrtApi* ready = e.api.load()) {
        ::dlclose(handle);  // loadable, but the process keeps the engine it has
        return ready;
    }
    using GetApiBase = const OrtApiBase* (*)();
    // A missing `OrtGetApiBase` leaves `get_base` null, then `base` and `table` null, and it ends
    // in the error branch below.
    auto get_base = reinterpret_cast<GetApiBase>(::dlsym(handle, "OrtGetApiBase"));
    const OrtApiBase* base = get_base ? get_base() : nullptr;
    // The headers may be older than the library; the C API serves every older version.
    const OrtApi* table = base ? base->GetApi(ORT_API_VERSION) : nullptr;
    // The handle is closed and nothing is stored, so the failure is not kept and the next call
    // tries again.
    if (!table) {
        ::dlclose(handle);
        return make_error(fmt::format(
            "ONNX Runtime is not available: {} does not offer the engine's C API version {}",
            library.string(), ORT_API_VERSION));
    }
    // Both are written under the lock and the handle is never closed after this, so the table
    // stays valid for the life of the process.
    e.library = library;
    e.api.store(table);
    return table;
}

const OrtApi& api() {
    // No check here: the pointer is null until a `load_api` succeeds.
    return *engine().api.load();
}

Result<void> check(OrtStatus* status) {
    if (!status) return {};
    // The message is copied into a std::string before the status is released, because its text
    // lives inside the status.
    std::string text = api().GetErrorMessage(status);
    api().ReleaseStatus(status);
    return make_error(std::move(text));
}

namespace {

// The process-wide environment, made once after the library is open and never released.
Result<OrtEnv*> environment() {
    // The lock keeps two first callers from making two environments; a failed `CreateEnv` leaves
    // `env` null, so a later call tries again.
    static std::mutex mutex;
    static OrtEnv* env = nullptr;
    std::lock_guard lock(mutex);
    if (!env) TRY_VOID(check(api().CreateEnv(ORT_LOGGING_LEVEL_ERROR, "tovrana", &env)));
    return env;
}

}  // namespace

Result<OrtEnv*> shared_environment() {
    return environment();
}

std::variant<Session, SessionError> create_session(const fs::path& model) {
    const OrtApi& a = api();
    auto fail = [](SessionStep step, std::string text) {
        return SessionError{step, std::move(text)};
    };

    auto env = environment();
    // A missing environment counts as a failed load.
    if (!env) return fail(SessionStep::load, env.error());

    OrtSessionOptions* raw_options = nullptr;
    if (auto r = check(a.CreateSessionOptions(&raw_options)); !r)
        return fail(SessionStep::optimise, r.error());
    // Owned right after creation, so each early return below releases the options.
    SessionOptionsPtr options(raw_options);
    if (auto r = check(a.SetSessionGraphOptimizationLevel(options.get(), ORT_ENABLE_ALL)); !r)
        return fail(SessionStep::optimise, r.error());

    // Loading, optimising and planning are one call in this engine; its failures are loads.
    OrtSession* raw_session = nullptr;
    if (auto r = check(a.CreateSession(*env, model.c_str(), options.get(), &raw_session)); !r)
        return fail(SessionStep::load, r.error());
    Session s;
    // Owned before the names are read, so a failure there releases the session.
    s.session.reset(raw_session);

    OrtAllocator* allocator = nullptr;
    if (auto r = check(a.GetAllocatorWithDefaultOptions(&allocator)); !r)
        return fail(SessionStep::runnable, r.error());
    std::size_t inputs = 0, outputs = 0;
    if (auto r = check(a.SessionGetInputCount(s.session.get(), &inputs)); !r)
        return fail(SessionStep::runnable, r.error());
    if (auto r = check(a.SessionGetOutputCount(s.session.get(), &outputs)); !r)
        return fail(SessionStep::runnable, r.error());
    // Index 0 is read below, so zero inputs or zero outputs are refused; a model with more is
    // accepted and only the first of each is used.
    if (inputs == 0 || outputs == 0)
        return fail(SessionStep::runnable,
                    fmt::format("the model has {} inputs and {} outputs; it needs one of each",
                                inputs, outputs));
    auto input = session_name(a.SessionGetInputName, s.session.get(), allocator);
    if (!input) return fail(SessionStep::runnable, input.error());
    auto output = session_name(a.SessionGetOutputName, s.session.get(), allocator);
    if (!output) return fail(SessionStep::runnable, output.error());
    s.input_name = std::move(*input);
    s.output_name = std::move(*output);

    OrtMemoryInfo* cpu = nullptr;
    // The CPU memory description that `run_float` uses to wrap the caller's buffer.
    if (auto r = check(a.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &cpu)); !r)
        return fail(SessionStep::runnable, r.error());
    s.cpu.reset(cpu);
    return s;
}

std::variant<FloatTensor, RunError> run_float(const Session& s, std::span<float> input,
                                              std::span<const std::int64_t> shape) {
    const OrtApi& a = api();
    auto fail = [](RunStep step, std::string text) { return RunError{step, std::move(text)}; };

    OrtValue* raw_input = nullptr;
    // The tensor points at the caller's memory, so `input` must outlive `in`; both live until this
    // function returns, after `Run` has finished.
    if (auto r = check(a.CreateTensorWithDataAsOrtValue(
            s.cpu.get(), input.data(), input.size_bytes(), shape.data(), shape.size(),
            ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &raw_input));
        !r)
        return fail(RunStep::run, r.error());
    ValuePtr in(raw_input);

    // Pointers into the Session's strings, valid while `s` lives.
    const char* input_names[] = {s.input_name.c_str()};
    const char* output_names[] = {s.output_name.c_str()};
    const OrtValue* inputs[] = {in.get()};
    OrtValue* raw_output = nullptr;
    // No run options; one named input and one named output, and the engine allocates the output
    // value.
    if (auto r = check(
            a.Run(s.session.get(), nullptr, input_names, inputs, 1, output_names, 1, &raw_output));
        !r)
        return fail(RunStep::run, r.error());
    FloatTensor out;
    // Owned at once, so every extract failure below releases the output.
    out.value.reset(raw_output);

    int is_tensor = 0;
    if (auto r = check(a.IsTensor(out.value.get(), &is_tensor)); !r)
        return fail(RunStep::extract, r.error());
    if (!is_tensor) return fail(RunStep::extract, "output 0 is not a tensor");
    OrtTensorTypeAndShapeInfo* raw_info = nullptr;
    if (auto r = check(a.GetTensorTypeAndShape(out.value.get(), &raw_info)); !r)
        return fail(RunStep::extract, r.error());
    ShapeInfoPtr info(raw_info);
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    if (auto r = check(a.GetTensorElementType(info.get(), &type)); !r)
        return fail(RunStep::extract, r.error());
    // For example, an int64 output is refused here with its numeric ONNX type code in the text.
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        return fail(RunStep::extract,
                    fmt::format("output 0 holds elements of ONNX type {}, not 32-bit floats",
                                static_cast<int>(type)));
    std::size_t rank = 0;
    if (auto r = check(a.GetDimensionsCount(info.get(), &rank)); !r)
        return fail(RunStep::extract, r.error());
    // A scalar has rank 0 and gives an empty shape.
    out.shape.resize(rank);
    if (auto r = check(a.GetDimensions(info.get(), out.shape.data(), rank)); !r)
        return fail(RunStep::extract, r.error());
    std::size_t count = 0;
    // The product of the dimensions: a shape [1, 200] gives 200.
    if (auto r = check(a.GetTensorShapeElementCount(info.get(), &count)); !r)
        return fail(RunStep::extract, r.error());
    void* data = nullptr;
    // With zero elements the data pointer stays null and the span below is empty.
    if (count > 0) {
        if (auto r = check(a.GetTensorMutableData(out.value.get(), &data)); !r)
            return fail(RunStep::extract, r.error());
    }
    // The span points into the engine's buffer, which `out.value` owns, so it stays valid as long
    // as the FloatTensor does, moves included.
    out.data = std::span<const float>(static_cast<const float*>(data), count);
    return out;
}

std::string shape_text(std::span<const std::int64_t> shape) {
    // An empty shape gives "[]".
    return fmt::format("[{}]", fmt::join(shape, ", "));
}

}  // namespace tovrana::ort
