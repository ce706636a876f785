// The neural voice model's file, slot, loading and inference.
#include "src/kokoro_tts/session.h"

#include "support/fs.h"
#include "support/log.h"
#include "support/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <system_error>

namespace tovrana::kokoro_tts {

namespace fs = std::filesystem;

namespace {

using GetName = OrtStatus* (*)(const OrtSession*, size_t, OrtAllocator*, char**);
using GetTypeInfo = OrtStatus* (*)(const OrtSession*, size_t, OrtTypeInfo**);

// Collects each port's name and type info by index; the name goes into its freeing holder before
// the status is checked, so an allocated name is freed even when the call fails, and a null name
// is stored as an empty string.
Result<std::vector<ModelPort>> read_ports(const OrtSession* session, OrtAllocator* allocator,
                                          std::size_t count, GetName get_name,
                                          GetTypeInfo get_type) {
    std::vector<ModelPort> ports;
    ports.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        char* raw_name = nullptr;
        OrtStatus* status = get_name(session, i, allocator, &raw_name);
        ort::NamePtr name(raw_name, ort::NameFree{allocator});
        TRY_VOID(ort::check(status));
        OrtTypeInfo* raw_type = nullptr;
        // If the type lookup fails the function returns, and the ports gathered so far are
        // released with the vector.
        TRY_VOID(ort::check(get_type(session, i, &raw_type)));
        ports.push_back(
            ModelPort{name ? std::string(name.get()) : std::string(), TypeInfoPtr(raw_type)});
    }
    return ports;
}

// Builds a session from the model file and reads its allocator and its input and output ports; any
// failing call returns its error, and a session already created is released with s.
Result<KokoroSession> create_session(OrtEnv* env, const OrtSessionOptions* options,
                                     const fs::path& model) {
    const OrtApi& a = ort::api();
    if (!path_exists(model))
        return make_error(fmt::format("File at `{}` does not exist", path_text(model)));
    KokoroSession s;
    s.env = env;
    OrtSession* raw_session = nullptr;
    TRY_VOID(ort::check(a.CreateSession(env, model.c_str(), options, &raw_session)));
    s.session.reset(raw_session);
    // The default allocator is the one read_ports uses to allocate the port names.
    TRY_VOID(ort::check(a.GetAllocatorWithDefaultOptions(&s.allocator)));
    TRY_VOID(ort::check(a.AllocatorGetInfo(s.allocator, &s.allocator_info)));
    std::size_t inputs = 0, outputs = 0;
    TRY_VOID(ort::check(a.SessionGetInputCount(s.session.get(), &inputs)));
    TRY_VOID(ort::check(a.SessionGetOutputCount(s.session.get(), &outputs)));
    s.inputs = TRY(read_ports(s.session.get(), s.allocator, inputs, a.SessionGetInputName,
                              a.SessionGetInputTypeInfo));
    s.outputs = TRY(read_ports(s.session.get(), s.allocator, outputs, a.SessionGetOutputName,
                               a.SessionGetOutputTypeInfo));
    return s;
}

bool contains(std::string_view name, std::string_view part) {
    return name.find(part) != std::string_view::npos;
}

// Short names for element types, used in the extraction error; an unlisted type shows its enum
// number.
std::string element_type_name(ONNXTensorElementDataType t) {
    switch (t) {
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
            return "f32";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
            return "u8";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8:
            return "i8";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16:
            return "u16";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16:
            return "i16";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
            return "i32";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
            return "i64";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING:
            return "String";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
            return "bool";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
            return "f16";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
            return "f64";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32:
            return "u32";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64:
            return "u64";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16:
            return "bf16";
        default:
            return fmt::format("ONNX type {}", static_cast<int>(t));
    }
}

std::string value_type_name(ONNXType t) {
    switch (t) {
        case ONNX_TYPE_TENSOR:
            return "Tensor";
        case ONNX_TYPE_SEQUENCE:
            return "Sequence";
        case ONNX_TYPE_MAP:
            return "Map";
        case ONNX_TYPE_OPTIONAL:
            return "Optional";
        case ONNX_TYPE_SPARSETENSOR:
            return "SparseTensor";
        default:
            return "an unknown value";
    }
}

// A tensor over `data`, which must outlive it; refuses a shape larger than the data.
template <class T>
Result<ort::ValuePtr> tensor_over(const OrtMemoryInfo* cpu, std::vector<T>& data,
                                  std::span<const std::int64_t> shape,
                                  ONNXTensorElementDataType type) {
    // Negative dimensions count as zero, so shape {1, 3} needs at least three values while {2, -1}
    // needs none.
    std::size_t elements = 1;
    for (std::int64_t d : shape) elements *= static_cast<std::size_t>(std::max<std::int64_t>(d, 0));
    if (elements > data.size())
        return make_error(fmt::format(
            "Cannot create a tensor from raw data; shape {} ({} elements) is larger than the "
            "length of the data provided ({} elements)",
            ort::shape_text(shape), elements, data.size()));
    OrtValue* raw = nullptr;
    // The tensor is given the byte length of the whole vector, not just the elements the shape
    // covers.
    TRY_VOID(ort::check(ort::api().CreateTensorWithDataAsOrtValue(
        cpu, data.data(), data.size() * sizeof(T), shape.data(), shape.size(), type, &raw)));
    return ort::ValuePtr(raw);
}

// Copies a value into floats after checking, in order, that it is a tensor, lives in CPU memory
// and holds f32 elements; each failed check names what it found.
Result<std::vector<float>> extract_samples(const OrtValue* value) {
    const OrtApi& a = ort::api();
    int is_tensor = 0;
    TRY_VOID(ort::check(a.IsTensor(value, &is_tensor)));
    if (!is_tensor) {
        ONNXType type = ONNX_TYPE_UNKNOWN;
        TRY_VOID(ort::check(a.GetValueType(value, &type)));
        return make_error(
            fmt::format("Cannot extract a Tensor<f32> from {}", value_type_name(type)));
    }
    const OrtMemoryInfo* memory = nullptr;
    TRY_VOID(ort::check(a.GetTensorMemoryInfo(value, &memory)));
    OrtMemoryInfoDeviceType device = OrtMemoryInfoDeviceType_CPU;
    a.MemoryInfoGetDeviceType(memory, &device);
    if (device != OrtMemoryInfoDeviceType_CPU) {
        const char* name = nullptr;
        TRY_VOID(ort::check(a.MemoryInfoGetName(memory, &name)));
        return make_error(
            fmt::format("Cannot extract from value on device `{}`, which is not CPU accessible",
                        name ? name : ""));
    }
    OrtTensorTypeAndShapeInfo* raw_info = nullptr;
    TRY_VOID(ort::check(a.GetTensorTypeAndShape(value, &raw_info)));
    ort::ShapeInfoPtr info(raw_info);
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    TRY_VOID(ort::check(a.GetTensorElementType(info.get(), &type)));
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        return make_error(
            fmt::format("Cannot extract Tensor<f32> from Tensor<{}>", element_type_name(type)));
    std::size_t count = 0;
    TRY_VOID(ort::check(a.GetTensorShapeElementCount(info.get(), &count)));
    // An empty tensor gives an empty vector without reading its data pointer.
    if (count == 0) return std::vector<float>();
    void* data = nullptr;
    // const is cast away only to reach the buffer; the values are only read.
    TRY_VOID(ort::check(a.GetTensorMutableData(const_cast<OrtValue*>(value), &data)));
    const auto* first = static_cast<const float*>(data);
    return std::vector<float>(first, first + count);
}

}  // namespace

KokoroSessionSlot& kokoro_session_slot() {
    // Never destroyed: a session must not be released after the engine's own statics are gone.
    static auto* slot = new KokoroSessionSlot();
    return *slot;
}

KokoroSessionGuard lock_kokoro_session(KokoroSessionSlot& slot) {
    return KokoroSessionGuard(slot);
}

fs::path kokoro_model_path(const shell::AppHandle& app) {
    return ort::model_file(app, kModelFileName);
}

fs::path kokoro_engine_library(const shell::AppHandle& app) {
    return ort::library_for(app);
}

// Loads the model into the slot once: the guard is held throughout, so two callers cannot both
// load, and a slot that already holds a session returns at once without looking at the file.
Result<void> ensure_kokoro_session(KokoroSessionSlot& slot, const fs::path& model,
                                   const fs::path& library) {
    auto guard = lock_kokoro_session(slot);
    if (guard.session()) return {};
    if (!path_exists(model))
        return make_error(fmt::format("Model not found at {}. Download first.", path_text(model)));
    log::info(kTarget, "[KokoroTTS] Loading ONNX model from {}", path_text(model));

    // The engine library is opened with the environment: both are the session builder's.
    if (auto opened = ort::load_api(library); !opened)
        return make_error(fmt::format("Create SessionBuilder failed: {}", opened.error()));
    auto env = ort::shared_environment();
    if (!env) return make_error(fmt::format("Create SessionBuilder failed: {}", env.error()));
    const OrtApi& a = ort::api();
    OrtSessionOptions* raw_options = nullptr;
    if (auto r = ort::check(a.CreateSessionOptions(&raw_options)); !r)
        return make_error(fmt::format("Create SessionBuilder failed: {}", r.error()));
    ort::SessionOptionsPtr options(raw_options);
    if (auto r = ort::check(a.SetIntraOpNumThreads(options.get(), kIntraOpThreads)); !r)
        return make_error(fmt::format("Set intra threads failed: {}", r.error()));

    auto made = create_session(*env, options.get(), model);
    // The options are freed as soon as creation is tried, whether it succeeded or not.
    options.reset();
    if (!made) return make_error(fmt::format("Load ONNX failed: {}", made.error()));
    // Only a fully built session is stored; on any earlier failure the slot stays empty, so the
    // next call tries again.
    guard.session() = std::move(made).value();
    log::info(kTarget, "[KokoroTTS] Model loaded and cached.");
    return {};
}

// Token input: the first name containing "input_ids" or "tokens", else the first name, else
// "input_ids". Style: a name exactly "ref_s" gets shape {1, 1, kStyleSize}; otherwise the first
// name containing "style", or "style" itself, gets {1, kStyleSize}. Speed is bound only when some
// name contains "speed". Example: {"tokens", "style", "speed"} binds all three by name with the
// 2-D style shape.
KokoroInputBinding bind_kokoro_inputs(const std::vector<std::string>& names) {
    KokoroInputBinding b;
    auto first = [&](auto pred) -> const std::string* {
        auto it = std::find_if(names.begin(), names.end(), pred);
        return it == names.end() ? nullptr : &*it;
    };
    if (auto* n = first(
            [](const std::string& s) { return contains(s, "input_ids") || contains(s, "tokens"); }))
        b.token = *n;
    else
        b.token = names.empty() ? "input_ids" : names.front();

    if (std::find(names.begin(), names.end(), "ref_s") != names.end()) {
        b.style = "ref_s";
        b.style_shape = {1, 1, static_cast<std::int64_t>(kStyleSize)};
    } else {
        auto* n = first([](const std::string& s) { return contains(s, "style"); });
        b.style = n ? *n : "style";
        b.style_shape = {1, static_cast<std::int64_t>(kStyleSize)};
    }
    if (auto* n = first([](const std::string& s) { return contains(s, "speed"); })) b.speed = *n;
    return b;
}

// Names go through quoted_form and are joined by ", "; an empty list gives "[]".
std::string quoted_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += quoted_form(names[i]);
    }
    return out + "]";
}

// Runs one synthesis: inputs are bound by name on each call, copied into local buffers that the
// tensors point into, run against every model output, and the first output is read as f32 samples.
Result<std::vector<float>> run_kokoro_inference(const KokoroSession& session,
                                                std::span<const float> style,
                                                std::span<const std::int64_t> ids, float speed) {
    const OrtApi& a = ort::api();
    std::vector<std::string> names;
    names.reserve(session.inputs.size());
    for (const auto& in : session.inputs) names.push_back(in.name);
    log::info(kTarget, "[KokoroTTS] Model input names: {}", quoted_list(names));

    const KokoroInputBinding binding = bind_kokoro_inputs(names);
    log::info(kTarget,
              "[KokoroTTS] Resolved token input: '{}', style input: '{}' (shape: {}), speed "
              "input: {}",
              binding.token, binding.style, ort::shape_text(binding.style_shape),
              binding.speed ? fmt::format("Some({})", quoted_form(*binding.speed)) : "None");

    OrtMemoryInfo* raw_cpu = nullptr;
    if (auto r = ort::check(a.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &raw_cpu));
        !r)
        return make_error(fmt::format("Create token tensor failed: {}", r.error()));
    ort::MemoryInfoPtr cpu(raw_cpu);

    // tensor_over takes mutable vectors whose data its tensors point into, so the spans are copied
    // into locals that last until the run is over.
    std::vector<std::int64_t> id_data(ids.begin(), ids.end());
    // The token tensor is one batch row: shape {1, n} for n ids.
    const std::int64_t token_shape[] = {1, static_cast<std::int64_t>(id_data.size())};
    auto tokens = tensor_over(cpu.get(), id_data, token_shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
    if (!tokens) return make_error(fmt::format("Create token tensor failed: {}", tokens.error()));

    std::vector<float> style_data(style.begin(), style.end());
    // A style with fewer values than the bound shape covers is refused here by tensor_over.
    auto style_value = tensor_over(cpu.get(), style_data, binding.style_shape,
                                   ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    if (!style_value)
        return make_error(
            binding.style_shape.size() == 3
                ? fmt::format("Create style 3D tensor failed: {}", style_value.error())
                : fmt::format("Create style 2D tensor failed: {}", style_value.error()));

    std::vector<const char*> input_names = {binding.token.c_str(), binding.style.c_str()};
    std::vector<const OrtValue*> inputs = {tokens->get(), style_value->get()};
    // speed_data is declared outside the branch so it outlives the speed tensor that points into
    // it.
    std::vector<float> speed_data = {speed};
    ort::ValuePtr speed_value;
    if (binding.speed) {
        const std::int64_t speed_shape[] = {1};
        auto made =
            tensor_over(cpu.get(), speed_data, speed_shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
        if (!made) return make_error(fmt::format("Create speed tensor failed: {}", made.error()));
        speed_value = std::move(*made);
        input_names.push_back(binding.speed->c_str());
        inputs.push_back(speed_value.get());
    }

    // Every output the session lists is requested, though only the first is read.
    std::vector<const char*> output_names;
    for (const auto& out : session.outputs) output_names.push_back(out.name.c_str());
    std::vector<OrtValue*> raw_outputs(output_names.size(), nullptr);
    OrtStatus* status =
        a.Run(session.session.get(), nullptr, input_names.data(), inputs.data(), inputs.size(),
              output_names.data(), output_names.size(), raw_outputs.data());
    std::vector<ort::ValuePtr> outputs;
    outputs.reserve(raw_outputs.size());
    // Outputs are wrapped before the status is checked, so any values produced are freed on the
    // failure path too.
    for (OrtValue* v : raw_outputs) outputs.emplace_back(v);
    if (auto r = ort::check(status); !r)
        return make_error(binding.speed
                              ? fmt::format("Inference failed with speed: {}", r.error())
                              : fmt::format("Inference failed without speed: {}", r.error()));
    // A model with no outputs, or a null first output, is an error rather than an empty result.
    if (outputs.empty() || !outputs.front())
        return make_error("Extract output failed: the model has no output 0");

    auto samples = extract_samples(outputs.front().get());
    if (!samples) return make_error(fmt::format("Extract output failed: {}", samples.error()));
    // The duration in seconds is the sample count divided by kSampleRate.
    log::info(kTarget, "[KokoroTTS] Generated {} audio samples ({:.2f}s)", samples->size(),
              static_cast<float>(samples->size()) / static_cast<float>(kSampleRate));
    return samples;
}

// Turns any exception from the run into an error result, so a caller such as prewarm can drop or
// report the outcome without a throw escaping.
Result<std::vector<float>> guarded_kokoro_inference(const KokoroSession& session,
                                                    std::span<const float> style,
                                                    std::span<const std::int64_t> ids,
                                                    float speed) {
    try {
        return run_kokoro_inference(session, style, ids, speed);
    } catch (const std::exception& e) {
        return make_error(fmt::format("ORT inference panicked: {}", e.what()));
    } catch (...) {
        return make_error("ORT inference panicked: unknown panic");
    }
}

}  // namespace tovrana::kokoro_tts
