#include "src/lib/args.h"

#include "support/json.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace tovrana::lib {

namespace json = boost::json;

std::string describe_unexpected(const json::value& v, std::string_view expected) {
    switch (v.kind()) {
        case json::kind::null:
            return fmt::format("invalid type: null, expected {}", expected);
        case json::kind::bool_:
            return fmt::format("invalid type: boolean `{}`, expected {}", v.get_bool(), expected);
        case json::kind::int64:
            return fmt::format("invalid value: integer `{}`, expected {}", v.get_int64(), expected);
        case json::kind::uint64:
            return fmt::format("invalid value: integer `{}`, expected {}", v.get_uint64(),
                               expected);
        case json::kind::double_:
            return fmt::format("invalid type: floating point `{}`, expected {}",
                               tovrana::json::number(v.get_double()), expected);
        case json::kind::string:
            return fmt::format("invalid type: string {}, expected {}",
                               tovrana::json::string(v.get_string()), expected);
        case json::kind::array:
            return fmt::format("invalid type: sequence, expected {}", expected);
        case json::kind::object:
            return fmt::format("invalid type: map, expected {}", expected);
    }
    return fmt::format("invalid value, expected {}", expected);
}

namespace {

// Integer kinds accept only numbers written without a fraction or exponent; the parser
// keeps those as int64/uint64 and everything else as double.
std::optional<std::int64_t> as_i64(const json::value& v) {
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64() &&
        v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v.get_uint64());
    return std::nullopt;
}

std::string integer_detail(const json::value& v, std::string_view expected) {
    if (v.is_int64() || v.is_uint64()) return describe_unexpected(v, expected);
    if (v.is_double())
        return fmt::format("invalid type: floating point `{}`, expected {}",
                           tovrana::json::number(v.get_double()), expected);
    return describe_unexpected(v, expected);
}

std::optional<double> as_number(const json::value& v) {
    if (v.is_double()) return v.get_double();
    if (v.is_int64()) return static_cast<double>(v.get_int64());
    if (v.is_uint64()) return static_cast<double>(v.get_uint64());
    return std::nullopt;
}

// The parser reads a number too large for a double (1e400) as infinity. Such a value would be
// written back as null, where every reader expects a number, so no number kind takes it; nor a
// value that overflows the 32-bit float a command converts it to.
template <class Float>
bool fits(double n) {
    return std::isfinite(static_cast<Float>(n));
}

std::string out_of_range(std::string_view expected) {
    return fmt::format("invalid value: number out of range, expected {}", expected);
}

}  // namespace

Error Args::invalid(std::string_view key, std::string_view detail) const {
    return make_error(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail));
}

Result<const json::value*> Args::lookup(std::string_view key, bool optional) const {
    if (const auto* unreadable = payload_.unreadable()) return invalid(key, unreadable->detail);
    if (payload_.is_bytes())
        return invalid(
            key, fmt::format(
                     "command {} expected a value for key {} but the IPC call used a bytes payload",
                     command_, key));
    const json::value* root = payload_.json();
    const json::value* v = nullptr;
    if (root && root->is_object()) v = root->get_object().if_contains(key);
    if (!v) {
        if (optional) return static_cast<const json::value*>(nullptr);
        return invalid(key, fmt::format("command {} missing required key {}", command_, key));
    }
    return v;
}

Result<std::string> Args::text(std::string_view key) const {
    const json::value* v = TRY(lookup(key, false));
    if (!v->is_string()) return invalid(key, describe_unexpected(*v, "a string"));
    return std::string(v->get_string());
}

Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
    const json::value* v = TRY(lookup(key, true));
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return invalid(key, describe_unexpected(*v, "a string"));
    return std::optional<std::string>(std::string(v->get_string()));
}

Result<std::optional<bool>> Args::optional_bool(std::string_view key) const {
    const json::value* v = TRY(lookup(key, true));
    if (!v || v->is_null()) return std::optional<bool>{};
    if (!v->is_bool()) return invalid(key, describe_unexpected(*v, "a boolean"));
    return std::optional<bool>(v->get_bool());
}

Result<double> Args::number_f64(std::string_view key) const {
    const json::value* v = TRY(lookup(key, false));
    const auto n = as_number(*v);
    if (!n) return invalid(key, describe_unexpected(*v, "f64"));
    if (!fits<double>(*n)) return invalid(key, out_of_range("f64"));
    return *n;
}

Result<float> Args::number_f32(std::string_view key) const {
    const json::value* v = TRY(lookup(key, false));
    const auto n = as_number(*v);
    if (!n) return invalid(key, describe_unexpected(*v, "f32"));
    if (!fits<float>(*n)) return invalid(key, out_of_range("f32"));
    return static_cast<float>(*n);
}

Result<std::uint32_t> Args::u32(std::string_view key) const {
    const json::value* v = TRY(lookup(key, false));
    if (v->is_int64() && v->get_int64() >= 0 && v->get_int64() <= 0xFFFFFFFFll)
        return static_cast<std::uint32_t>(v->get_int64());
    return invalid(key, integer_detail(*v, "u32"));
}

Result<std::vector<std::int64_t>> Args::integers(std::string_view key) const {
    const json::value* v = TRY(lookup(key, false));
    if (!v->is_array()) return invalid(key, describe_unexpected(*v, "a sequence"));
    std::vector<std::int64_t> out;
    out.reserve(v->get_array().size());
    for (const auto& e : v->get_array()) {
        const auto n = as_i64(e);
        if (!n) return invalid(key, integer_detail(e, "i64"));
        out.push_back(*n);
    }
    return out;
}

Result<std::vector<std::vector<std::int64_t>>> Args::integer_lists(std::string_view key) const {
    const json::value* v = TRY(lookup(key, false));
    if (!v->is_array()) return invalid(key, describe_unexpected(*v, "a sequence"));
    std::vector<std::vector<std::int64_t>> out;
    out.reserve(v->get_array().size());
    for (const auto& inner : v->get_array()) {
        if (!inner.is_array()) return invalid(key, describe_unexpected(inner, "a sequence"));
        auto& row = out.emplace_back();
        row.reserve(inner.get_array().size());
        for (const auto& e : inner.get_array()) {
            const auto n = as_i64(e);
            if (!n) return invalid(key, integer_detail(e, "i64"));
            row.push_back(*n);
        }
    }
    return out;
}

Result<std::vector<float>> Args::numbers(std::string_view key) const {
    const json::value* v = TRY(lookup(key, false));
    if (!v->is_array()) return invalid(key, describe_unexpected(*v, "a sequence"));
    const auto& arr = v->get_array();
    std::vector<float> out(arr.size());
    for (std::size_t i = 0; i < arr.size(); ++i) {
        const auto& e = arr[i];
        if (e.is_double()) {
            if (!fits<float>(e.get_double())) return invalid(key, out_of_range("f32"));
            out[i] = static_cast<float>(e.get_double());
        } else if (e.is_int64()) {
            out[i] = static_cast<float>(e.get_int64());
        } else if (e.is_uint64()) {
            out[i] = static_cast<float>(e.get_uint64());
        } else {
            return invalid(key, describe_unexpected(e, "f32"));
        }
    }
    return out;
}

Result<std::vector<std::string>> Args::texts(std::string_view key) const {
    const json::value* v = TRY(lookup(key, false));
    if (!v->is_array()) return invalid(key, describe_unexpected(*v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v->get_array().size());
    for (const auto& e : v->get_array()) {
        if (!e.is_string()) return invalid(key, describe_unexpected(e, "a string"));
        out.emplace_back(e.get_string());
    }
    return out;
}

Result<json::value> Args::any(std::string_view key) const {
    const json::value* v = TRY(lookup(key, false));
    return *v;
}

Result<void> Args::check(const ArgSpec& wanted) const {
    auto drop = [](auto r) -> Result<void> {
        if (!r.ok()) return std::move(r).take_error();
        return {};
    };
    switch (wanted.kind) {
        case ArgKind::text:
            return drop(text(wanted.key));
        case ArgKind::optional_text:
            return drop(optional_text(wanted.key));
        case ArgKind::optional_bool:
            return drop(optional_bool(wanted.key));
        case ArgKind::number_f32:
            return drop(number_f32(wanted.key));
        case ArgKind::number_f64:
            return drop(number_f64(wanted.key));
        case ArgKind::u32:
            return drop(u32(wanted.key));
        case ArgKind::integers:
            return drop(integers(wanted.key));
        case ArgKind::integer_lists:
            return drop(integer_lists(wanted.key));
        case ArgKind::numbers:
            return drop(numbers(wanted.key));
        case ArgKind::texts:
            return drop(texts(wanted.key));
        case ArgKind::any:
            return drop(any(wanted.key));
    }
    return {};
}

}  // namespace tovrana::lib
