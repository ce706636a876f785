/*
 * Writes typed number arrays, sent beside a page message as Base64 text, back into that message's
 * JSON arguments. The layout is a JSON array with one entry per encoded string, matched by index,
 * each giving a place path "p" and an element type "t". Each decoded buffer is cut into elements
 * of that type, turned into JSON numbers and stored in the null its place leads to. The first
 * failure returns its message, and arrays placed before it stay written.
 */
#include "shell/bridge_binary.h"

#include "support/encoding.h"
#include "support/json_read.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstring>

namespace shell {

namespace {

enum class NumberKind { f32, f64, i8, i16, i32, u8, u16, u32 };

// Names must match exactly; an unknown type makes the entry unreadable.
std::optional<NumberKind> kind_named(std::string_view t) {
    static const std::pair<std::string_view, NumberKind> kinds[] = {
        {"f32", NumberKind::f32}, {"f64", NumberKind::f64}, {"i8", NumberKind::i8},
        {"i16", NumberKind::i16}, {"i32", NumberKind::i32}, {"u8", NumberKind::u8},
        {"u16", NumberKind::u16}, {"u32", NumberKind::u32}};
    for (const auto& [name, kind] : kinds)
        if (t == name) return kind;
    return std::nullopt;
}

// memcpy reads each element at any alignment, in the machine's byte order. Integers widen to
// int64, which holds every u32 value, and n drops a partial element, which the caller has already
// refused.
template <typename T>
void append_all(boost::json::array& out, std::span<const std::uint8_t> bytes) {
    const std::size_t n = bytes.size() / sizeof(T);
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        T v;
        std::memcpy(&v, bytes.data() + i * sizeof(T), sizeof(T));
        // A float widens to the very double that JSON text of it would have given.
        if constexpr (std::is_floating_point_v<T>)
            out.emplace_back(static_cast<double>(v));
        else
            out.emplace_back(static_cast<std::int64_t>(v));
    }
}

std::size_t element_size(NumberKind kind) {
    switch (kind) {
        case NumberKind::f64:
            return 8;
        case NumberKind::f32:
        case NumberKind::i32:
        case NumberKind::u32:
            return 4;
        case NumberKind::i16:
        case NumberKind::u16:
            return 2;
        case NumberKind::i8:
        case NumberKind::u8:
            return 1;
    }
    // Reached only by a value outside the enumerators.
    return 1;
}

boost::json::array numbers_of(NumberKind kind, std::span<const std::uint8_t> bytes) {
    boost::json::array out;
    switch (kind) {
        case NumberKind::f32:
            append_all<float>(out, bytes);
            break;
        case NumberKind::f64:
            append_all<double>(out, bytes);
            break;
        case NumberKind::i8:
            append_all<std::int8_t>(out, bytes);
            break;
        case NumberKind::i16:
            append_all<std::int16_t>(out, bytes);
            break;
        case NumberKind::i32:
            append_all<std::int32_t>(out, bytes);
            break;
        case NumberKind::u8:
            append_all<std::uint8_t>(out, bytes);
            break;
        case NumberKind::u16:
            append_all<std::uint16_t>(out, bytes);
            break;
        case NumberKind::u32:
            append_all<std::uint32_t>(out, bytes);
            break;
    }
    return out;
}

// The null that a place leads to, or nothing when it leads elsewhere.
boost::json::value* slot(boost::json::value& root, const boost::json::array& place) {
    // A string step selects an object member and a non-negative integer step an array index; any
    // other step type refuses the place. Only a null is returned, so an array never overwrites a
    // value the page sent. Example: ["a", 0] in {"a":[null]} finds that null, and an empty place
    // finds the root only if the root is null.
    boost::json::value* at = &root;
    for (const auto& step : place) {
        if (const auto* key = step.if_string()) {
            auto* o = at->if_object();
            at = o ? o->if_contains(*key) : nullptr;
        } else if (step.is_int64() && step.get_int64() >= 0) {
            auto* a = at->if_array();
            const auto i = static_cast<std::size_t>(step.get_int64());
            at = a && i < a->size() ? &(*a)[i] : nullptr;
        } else {
            return nullptr;
        }
        if (!at) return nullptr;
    }
    return at->is_null() ? at : nullptr;
}

}  // namespace

std::optional<std::string> place_number_arrays(Payload& payload, std::string_view layout,
                                               std::span<const std::string> encoded) {
    boost::system::error_code ec;
    const boost::json::value entries = tovrana::json::parse(layout, ec);
    const auto* list = ec ? nullptr : entries.if_array();
    // The layout must be readable and pair up with the encoded strings before the payload is
    // looked at.
    if (!list || list->size() != encoded.size()) return "the number arrays' places are unreadable";
    if (payload.unreadable()) return std::nullopt;
    auto* root = std::get_if<boost::json::value>(&payload.data);
    if (!root) return "number arrays beside a bytes argument";
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const auto* entry = (*list)[i].if_object();
        const auto* place = entry && entry->contains("p") ? entry->at("p").if_array() : nullptr;
        const auto* type = entry && entry->contains("t") ? entry->at("t").if_string() : nullptr;
        const auto kind = type ? kind_named(*type) : std::nullopt;
        if (!place || !kind) return "a number array's entry is unreadable";
        const auto bytes = tovrana::base64_decode(encoded[i]);
        if (!bytes) return "a number array is not Base64";
        if (bytes->size() % element_size(*kind) != 0)
            return "a number array ends inside an element";
        // Elements are taken only after the length is checked to be a whole number of elements.
        boost::json::value* target = slot(*root, *place);
        if (!target) return "a number array has no place in the arguments";
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
        *target = numbers_of(*kind, {data, bytes->size()});
    }
    return std::nullopt;
}

}  // namespace shell
