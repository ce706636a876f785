/*
 * Each read_* method finds the key through lookup, checks the JSON kind and converts the value,
 * wording any refusal in the JSON reader's phrases. read_value maps an ArgSpec's kind to its
 * read_* method and wraps the result in the Value variant. read_declared uses read_value to fill
 * values_ in row order before a body runs. The public accessors go through take, which checks key
 * and kind against the declared row and hands over a value read_declared already holds, or
 * otherwise reads the payload afresh. A command without a row reads every key straight from the
 * payload.
 */
#include "src/lib/args.h"

#include "src/lib/app/commands.h"
#include "support/json.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

namespace tovrana::lib {

// Picks the wording by JSON kind: integers get "invalid value", every other kind "invalid type".
// For example, true sent where a string is wanted gives invalid type: boolean `true`, expected a
// string.
std::string describe_unexpected(const boost::json::value& v, std::string_view expected) {
    switch (v.kind()) {
        case boost::json::kind::null:
            return fmt::format("invalid type: null, expected {}", expected);
        case boost::json::kind::bool_:
            return fmt::format("invalid type: boolean `{}`, expected {}", v.get_bool(), expected);
        case boost::json::kind::int64:
            return fmt::format("invalid value: integer `{}`, expected {}", v.get_int64(), expected);
        case boost::json::kind::uint64:
            return fmt::format("invalid value: integer `{}`, expected {}", v.get_uint64(),
                               expected);
        case boost::json::kind::double_:
            return fmt::format("invalid type: floating point `{}`, expected {}",
                               tovrana::json::number(v.get_double()), expected);
        case boost::json::kind::string:
            return fmt::format("invalid type: string {}, expected {}",
                               tovrana::json::string(v.get_string()), expected);
        case boost::json::kind::array:
            return fmt::format("invalid type: sequence, expected {}", expected);
        case boost::json::kind::object:
            return fmt::format("invalid type: map, expected {}", expected);
    }
    // Each enumerator of the switch returns earlier; this line keeps every path of the function
    // returning.
    return fmt::format("invalid value, expected {}", expected);
}

namespace {

// Integer kinds accept only numbers written without a fraction or exponent; the parser
// keeps those as int64/uint64 and everything else as double.
std::optional<std::int64_t> as_i64(const boost::json::value& v) {
    if (v.is_int64()) return v.get_int64();
    // A uint64 is accepted only up to INT64_MAX: 9223372036854775807 passes, 9223372036854775808
    // is refused.
    if (v.is_uint64() &&
        v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v.get_uint64());
    return std::nullopt;
}

std::string integer_detail(const boost::json::value& v, std::string_view expected) {
    // A double read as i64 gets the floating point wording. An integer outside the range gets
    // describe_unexpected's text, e.g. -1 for u32 gives invalid value: integer `-1`, expected u32.
    if (v.is_int64() || v.is_uint64()) return describe_unexpected(v, expected);
    if (v.is_double())
        return fmt::format("invalid type: floating point `{}`, expected {}",
                           tovrana::json::number(v.get_double()), expected);
    return describe_unexpected(v, expected);
}

// Every JSON number kind becomes a double; integers beyond 2^53 are rounded in the conversion.
std::optional<double> as_number(const boost::json::value& v) {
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
    // The check runs on the value after conversion to Float, so fits<float> refuses 1e39, which
    // float cannot hold, while fits<double> accepts it.
    return std::isfinite(static_cast<Float>(n));
}

std::string out_of_range(std::string_view expected) {
    return fmt::format("invalid value: number out of range, expected {}", expected);
}

}  // namespace

// The name is looked up in the table. A name outside it leaves declared_ empty, so take reads any
// key straight from the payload.
Args::Args(std::string_view command, shell::Payload payload,
           std::shared_ptr<const shell::AppHandle> app)
    : command_(command), payload_(std::move(payload)), app_(std::move(app)) {
    if (const Command* row = find_command(command)) declared_ = std::span<const ArgSpec>(row->args);
}

// The span is kept as given. An empty span still counts as declared, so take refuses every key.
Args::Args(std::string_view command, shell::Payload payload,
           std::shared_ptr<const shell::AppHandle> app, std::span<const ArgSpec> declared)
    : command_(command), payload_(std::move(payload)), app_(std::move(app)), declared_(declared) {}

Error Args::invalid(std::string_view key, std::string_view detail) const {
    return make_error(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail));
}

Result<const boost::json::value*> Args::lookup(std::string_view key, bool optional) const {
    // An unreadable payload is reported before a bytes payload, and both before the key is
    // searched, so the refusal names the payload problem rather than a missing key.
    if (const auto* unreadable = payload_.unreadable()) return invalid(key, unreadable->detail);
    if (payload_.is_bytes())
        return invalid(
            key, fmt::format(
                     "command {} expected a value for key {} but the IPC call used a bytes payload",
                     command_, key));
    const boost::json::value* root = payload_.json();
    const boost::json::value* v = nullptr;
    // A payload that is not a JSON object is treated as having no keys, so a required key is
    // reported missing.
    if (root && root->is_object()) v = root->get_object().if_contains(key);
    if (!v) {
        // An absent optional key yields a null pointer, which the optional readers treat like an
        // explicit JSON null.
        if (optional) return static_cast<const boost::json::value*>(nullptr);
        return invalid(key, fmt::format("command {} missing required key {}", command_, key));
    }
    return v;
}

Result<std::string> Args::read_text(std::string_view key) const {
    const boost::json::value* v = TRY(lookup(key, false));
    if (!v->is_string()) return invalid(key, describe_unexpected(*v, "a string"));
    return std::string(v->get_string());
}

Result<std::optional<std::string>> Args::read_optional_text(std::string_view key) const {
    const boost::json::value* v = TRY(lookup(key, true));
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return invalid(key, describe_unexpected(*v, "a string"));
    return std::optional<std::string>(std::string(v->get_string()));
}

Result<std::optional<bool>> Args::read_optional_bool(std::string_view key) const {
    const boost::json::value* v = TRY(lookup(key, true));
    if (!v || v->is_null()) return std::optional<bool>{};
    if (!v->is_bool()) return invalid(key, describe_unexpected(*v, "a boolean"));
    return std::optional<bool>(v->get_bool());
}

Result<double> Args::read_number_f64(std::string_view key) const {
    const boost::json::value* v = TRY(lookup(key, false));
    const auto n = as_number(*v);
    if (!n) return invalid(key, describe_unexpected(*v, "f64"));
    if (!fits<double>(*n)) return invalid(key, out_of_range("f64"));
    return *n;
}

Result<float> Args::read_number_f32(std::string_view key) const {
    const boost::json::value* v = TRY(lookup(key, false));
    const auto n = as_number(*v);
    if (!n) return invalid(key, describe_unexpected(*v, "f32"));
    // The range check comes before the cast, so 1e39 is refused with "number out of range" instead
    // of becoming infinity.
    if (!fits<float>(*n)) return invalid(key, out_of_range("f32"));
    return static_cast<float>(*n);
}

Result<std::uint32_t> Args::read_u32(std::string_view key) const {
    const boost::json::value* v = TRY(lookup(key, false));
    // Only int64 values from 0 to 4294967295 pass. A uint64 value is refused whatever its size,
    // and a double such as 3.0 is refused with the floating point wording.
    if (v->is_int64() && v->get_int64() >= 0 && v->get_int64() <= 0xFFFFFFFFll)
        return static_cast<std::uint32_t>(v->get_int64());
    return invalid(key, integer_detail(*v, "u32"));
}

Result<std::vector<std::int64_t>> Args::read_integers(std::string_view key) const {
    const boost::json::value* v = TRY(lookup(key, false));
    if (!v->is_array()) return invalid(key, describe_unexpected(*v, "a sequence"));
    std::vector<std::int64_t> out;
    out.reserve(v->get_array().size());
    for (const auto& e : v->get_array()) {
        const auto n = as_i64(e);
        // The first bad element refuses the whole list. The detail names that element's kind but
        // not its position.
        if (!n) return invalid(key, integer_detail(e, "i64"));
        out.push_back(*n);
    }
    return out;
}

Result<std::vector<std::vector<std::int64_t>>> Args::read_integer_lists(
    std::string_view key) const {
    const boost::json::value* v = TRY(lookup(key, false));
    if (!v->is_array()) return invalid(key, describe_unexpected(*v, "a sequence"));
    std::vector<std::vector<std::int64_t>> out;
    out.reserve(v->get_array().size());
    for (const auto& inner : v->get_array()) {
        // Each element must itself be an array, so [[1,2],3] is refused at 3 with "expected a
        // sequence".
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

Result<std::vector<float>> Args::read_numbers(std::string_view key) const {
    const boost::json::value* v = TRY(lookup(key, false));
    if (!v->is_array()) return invalid(key, describe_unexpected(*v, "a sequence"));
    const auto& arr = v->get_array();
    // The vector is sized up front and filled by index, unlike the other list readers, which
    // append.
    std::vector<float> out(arr.size());
    for (std::size_t i = 0; i < arr.size(); ++i) {
        const auto& e = arr[i];
        if (e.is_double()) {
            // Only doubles are range-checked. Integers are converted directly: even 2^64-1 lies
            // within float's range and only loses precision.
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

Result<std::vector<std::string>> Args::read_texts(std::string_view key) const {
    const boost::json::value* v = TRY(lookup(key, false));
    if (!v->is_array()) return invalid(key, describe_unexpected(*v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v->get_array().size());
    for (const auto& e : v->get_array()) {
        if (!e.is_string()) return invalid(key, describe_unexpected(e, "a string"));
        out.emplace_back(e.get_string());
    }
    return out;
}

Result<boost::json::value> Args::read_any(std::string_view key) const {
    const boost::json::value* v = TRY(lookup(key, false));
    // Returns a copy of the JSON value; the payload itself is left as it was.
    return *v;
}

Result<Args::Value> Args::read_value(const ArgSpec& wanted) const {
    // Turns a Result<T> into a Result<Value> holding T, and passes an error through unchanged. T
    // is the read's own value type, so each kind lands in its own variant alternative; every
    // alternative type is distinct.
    auto value = [](auto r) -> Result<Value> {
        if (!r.ok()) return std::move(r).take_error();
        using T = std::decay_t<decltype(std::move(r).value())>;
        return Value(std::in_place_type<T>, std::move(r).value());
    };
    switch (wanted.kind) {
        case ArgKind::text:
            return value(read_text(wanted.key));
        case ArgKind::optional_text:
            return value(read_optional_text(wanted.key));
        case ArgKind::optional_bool:
            return value(read_optional_bool(wanted.key));
        case ArgKind::number_f32:
            return value(read_number_f32(wanted.key));
        case ArgKind::number_f64:
            return value(read_number_f64(wanted.key));
        case ArgKind::u32:
            return value(read_u32(wanted.key));
        case ArgKind::integers:
            return value(read_integers(wanted.key));
        case ArgKind::integer_lists:
            return value(read_integer_lists(wanted.key));
        case ArgKind::numbers:
            return value(read_numbers(wanted.key));
        case ArgKind::texts:
            return value(read_texts(wanted.key));
        case ArgKind::any:
            return value(read_any(wanted.key));
    }
    // Reached only for a kind outside the listed enumerators. It yields monostate, which take's
    // get_if never matches.
    return Value();
}

Result<void> Args::check(const ArgSpec& wanted) const {
    // check goes through read_value, so it bypasses take and values_: it neither consumes a held
    // value nor needs the key to be declared.
    auto read = read_value(wanted);
    if (!read.ok()) return std::move(read).take_error();
    return {};
}

Result<void> Args::read_declared() {
    // Without a declared row nothing is read ahead, and every accessor reads the payload when
    // called.
    if (!declared_) return {};
    values_.clear();
    values_.reserve(declared_->size());
    for (const auto& wanted : *declared_) {
        auto read = read_value(wanted);
        if (!read.ok()) {
            // On a refusal values_ is emptied, so take never hands out values from a partial read.
            values_.clear();
            return std::move(read).take_error();
        }
        values_.push_back(std::move(read).value());
    }
    return {};
}

template <class T>
Result<T> Args::take(std::string_view key, ArgKind kind,
                     Result<T> (Args::*read)(std::string_view) const) const {
    if (!declared_) return (this->*read)(key);
    for (std::size_t i = 0; i < declared_->size(); ++i) {
        const ArgSpec& row = (*declared_)[i];
        // Both key and kind must match. A key declared only as another kind falls through to the
        // refusal below.
        if (row.key != key || row.kind != kind) continue;
        // A body reads each argument once; a second read goes to the payload again.
        if (i < values_.size())
            if (T* held = std::get_if<T>(&values_[i])) {
                T out = std::move(*held);
                values_[i] = std::monostate();
                return out;
            }
        return (this->*read)(key);
    }
    // For example, text("path") on a row that declares path only as texts gives: the command table
    // declares no text argument of this name.
    return invalid(key, fmt::format("the command table declares no {} argument of this name",
                                    arg_kind_name(kind)));
}

Result<std::string> Args::text(std::string_view key) const {
    return take(key, ArgKind::text, &Args::read_text);
}
Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
    return take(key, ArgKind::optional_text, &Args::read_optional_text);
}
Result<std::optional<bool>> Args::optional_bool(std::string_view key) const {
    return take(key, ArgKind::optional_bool, &Args::read_optional_bool);
}
Result<float> Args::number_f32(std::string_view key) const {
    return take(key, ArgKind::number_f32, &Args::read_number_f32);
}
Result<double> Args::number_f64(std::string_view key) const {
    return take(key, ArgKind::number_f64, &Args::read_number_f64);
}
Result<std::uint32_t> Args::u32(std::string_view key) const {
    return take(key, ArgKind::u32, &Args::read_u32);
}
Result<std::vector<std::int64_t>> Args::integers(std::string_view key) const {
    return take(key, ArgKind::integers, &Args::read_integers);
}
Result<std::vector<std::vector<std::int64_t>>> Args::integer_lists(std::string_view key) const {
    return take(key, ArgKind::integer_lists, &Args::read_integer_lists);
}
Result<std::vector<float>> Args::numbers(std::string_view key) const {
    return take(key, ArgKind::numbers, &Args::read_numbers);
}
Result<std::vector<std::string>> Args::texts(std::string_view key) const {
    return take(key, ArgKind::texts, &Args::read_texts);
}
Result<boost::json::value> Args::any(std::string_view key) const {
    return take(key, ArgKind::any, &Args::read_any);
}

// These names appear in take's refusal. They differ from the expected words the readers pass to
// describe_unexpected, such as "a sequence" or "a string".
std::string_view arg_kind_name(ArgKind kind) {
    switch (kind) {
        case ArgKind::text:
            return "text";
        case ArgKind::optional_text:
            return "optional text";
        case ArgKind::optional_bool:
            return "optional boolean";
        case ArgKind::number_f32:
            return "f32";
        case ArgKind::number_f64:
            return "f64";
        case ArgKind::u32:
            return "u32";
        case ArgKind::integers:
            return "integer list";
        case ArgKind::integer_lists:
            return "list of integer lists";
        case ArgKind::numbers:
            return "number list";
        case ArgKind::texts:
            return "text list";
        case ArgKind::any:
            return "JSON";
    }
    return "unknown";
}

}  // namespace tovrana::lib
