// The program's one JSON writer. Numbers follow our own rules (shortest digits that read
// back, plain decimal in [1e-5, 1e16) with ".0" on whole numbers, exponent form outside,
// null for non-finite values), strings escape U+2028/U+2029 so that the text can be placed
// into evaluated script. Nothing else in the program formats numbers for JSON.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrana::json {

std::string number(float x);
std::string number(double x);
std::string number(std::int64_t x);
std::string number(std::uint64_t x);
inline std::string number(int x) {
    return number(static_cast<std::int64_t>(x));
}
inline std::string number(unsigned x) {
    return number(static_cast<std::uint64_t>(x));
}

void append_string(std::string& out, std::string_view utf8);
std::string string(std::string_view utf8);

// A parsed value written back with our number rules; object members keep their order.
std::string write(const boost::json::value& v);
void append(std::string& out, const boost::json::value& v);

// An object whose members are already-written JSON texts. `sorted()` orders the keys by
// their bytes (objects built ad hoc); `ordered()` keeps insertion order (records).
class Object {
  public:
    Object& raw(std::string_view key, std::string json_text);
    Object& str(std::string_view key, std::string_view text) { return raw(key, string(text)); }
    template <class N>
    Object& num(std::string_view key, N n) {
        return raw(key, number(n));
    }
    Object& boolean(std::string_view key, bool b) { return raw(key, b ? "true" : "false"); }
    Object& null(std::string_view key) { return raw(key, "null"); }

    std::string sorted() const;
    std::string ordered() const;

  private:
    std::vector<std::pair<std::string, std::string>> members_;
};

// Joins already-written JSON texts into an array.
std::string array(const std::vector<std::string>& items);

}  // namespace tovrana::json
