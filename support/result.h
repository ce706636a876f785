// A value or an error text: how every fallible step in the program reports.
// Exceptions never cross a toolkit callback, a task boundary or the command table.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tovrana {

// The text is wrapped in its own type so that Result's two constructors stay distinct even when T
// is std::string: a bare string could otherwise mean either a value or an error.
struct Error {
    std::string text;
};

// Holds a T at variant index 0 or an Error at index 1; value() and take_error() reach the other
// side through std::get, which throws std::bad_variant_access, so check ok() first.
template <class T>
class [[nodiscard]] Result {
  public:
    // in_place_index picks the alternative by position, so a T that converts from or to Error
    // still lands on the value side.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    // The rvalue overload moves the value out; TRY uses it on its temporary so the unwrapped value
    // is not copied.
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const { return std::get<1>(v_).text; }
    Error take_error() && { return std::get<1>(std::move(v_)); }

  private:
    std::variant<T, Error> v_;
};

// The void case keeps a separate flag, so an Error with empty text still counts as a failure; a
// default-constructed Result<void> is success.
template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error.text)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return error_; }
    // On a success this returns an Error with empty text rather than throwing, unlike the general
    // case.
    Error take_error() && { return Error{std::move(error_)}; }

  private:
    std::string error_;
    bool failed_ = false;
};

inline Error make_error(std::string text) {
    return Error{std::move(text)};
}

}  // namespace tovrana

// Unwraps a Result or returns its error from the enclosing function (GNU statement expression).
#define TRY(expr)                                                          \
    ({                                                                     \
        auto _try_result = (expr);                                         \
        if (!_try_result.ok()) return std::move(_try_result).take_error(); \
        std::move(_try_result).value();                                    \
    })

// The do-while(0) makes the macro one statement, so it works as the body of an unbraced if; expr
// is evaluated exactly once.
#define TRY_VOID(expr)                                                     \
    do {                                                                   \
        auto _try_result = (expr);                                         \
        if (!_try_result.ok()) return std::move(_try_result).take_error(); \
    } while (0)
