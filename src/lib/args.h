// Reading a command's arguments from its payload, with the kinds of the command table and
// the one error form "invalid args `key` for command `name`: detail".
#pragma once

#include "shell/invoke.h"
#include "support/result.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovrana::lib {

enum class ArgKind {
    text,
    optional_text,
    optional_bool,
    number_f32,
    number_f64,
    u32,
    integers,
    integer_lists,
    numbers,
    texts,
    any,
};

struct ArgSpec {
    std::string_view key;
    ArgKind kind;
};

// A command's arguments. For a command of the table they are the arguments its row declares:
// asking for a key the row does not declare, or as another kind, is refused with
// "invalid args `key` for command `name`: the command table declares no <kind> argument of this
// name", so that a body and its row cannot drift apart unnoticed.
class Args {
  public:
    // The declared arguments are those of the table row of this name (none for a name outside
    // the table: then every key may be read).
    Args(std::string_view command, shell::Payload payload,
         std::shared_ptr<const shell::AppHandle> app);
    Args(std::string_view command, shell::Payload payload,
         std::shared_ptr<const shell::AppHandle> app, std::span<const ArgSpec> declared);

    std::string_view command() const { return command_; }
    const shell::AppHandle& app() const { return *app_; }
    std::shared_ptr<const shell::AppHandle> app_ptr() const { return app_; }

    Result<std::string> text(std::string_view key) const;
    Result<std::optional<std::string>> optional_text(std::string_view key) const;
    Result<std::optional<bool>> optional_bool(std::string_view key) const;
    Result<float> number_f32(std::string_view key) const;
    Result<double> number_f64(std::string_view key) const;
    Result<std::uint32_t> u32(std::string_view key) const;
    Result<std::vector<std::int64_t>> integers(std::string_view key) const;
    Result<std::vector<std::vector<std::int64_t>>> integer_lists(std::string_view key) const;
    Result<std::vector<float>> numbers(std::string_view key) const;
    Result<std::vector<std::string>> texts(std::string_view key) const;
    Result<boost::json::value> any(std::string_view key) const;

    // Reads an argument of the given kind and drops its value.
    Result<void> check(const ArgSpec& wanted) const;

    // Reads every declared argument in the row's order, before the body runs; the first
    // refusal is the answer. The values read are handed to the body's accessors as they are,
    // not read a second time.
    Result<void> read_declared();

  private:
    using Value = std::variant<std::monostate, std::string, std::optional<std::string>,
                               std::optional<bool>, float, double, std::uint32_t,
                               std::vector<std::int64_t>, std::vector<std::vector<std::int64_t>>,
                               std::vector<float>, std::vector<std::string>, boost::json::value>;

    template <class T>
    Result<T> take(std::string_view key, ArgKind kind,
                   Result<T> (Args::*read)(std::string_view) const) const;
    Result<Value> read_value(const ArgSpec& wanted) const;

    Result<std::string> read_text(std::string_view key) const;
    Result<std::optional<std::string>> read_optional_text(std::string_view key) const;
    Result<std::optional<bool>> read_optional_bool(std::string_view key) const;
    Result<float> read_number_f32(std::string_view key) const;
    Result<double> read_number_f64(std::string_view key) const;
    Result<std::uint32_t> read_u32(std::string_view key) const;
    Result<std::vector<std::int64_t>> read_integers(std::string_view key) const;
    Result<std::vector<std::vector<std::int64_t>>> read_integer_lists(std::string_view key) const;
    Result<std::vector<float>> read_numbers(std::string_view key) const;
    Result<std::vector<std::string>> read_texts(std::string_view key) const;
    Result<boost::json::value> read_any(std::string_view key) const;

    // The key's value; absent, null-for-optional and bytes payloads are told apart here.
    Result<const boost::json::value*> lookup(std::string_view key, bool optional) const;
    Error invalid(std::string_view key, std::string_view detail) const;

    std::string_view command_;
    shell::Payload payload_;
    std::shared_ptr<const shell::AppHandle> app_;
    std::optional<std::span<const ArgSpec>> declared_;  // none: a name outside the table
    mutable std::vector<Value> values_;  // by declared position, once read_declared has run
};

// The name of a kind as the refusal of an undeclared argument says it ("text", "u32", ...).
std::string_view arg_kind_name(ArgKind kind);

// The JSON reader's words for a refused value, e.g. "invalid type: string \"x\", expected u32".
std::string describe_unexpected(const boost::json::value& v, std::string_view expected);

}  // namespace tovrana::lib
