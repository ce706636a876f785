// Reading a command's arguments from its payload, with the kinds of the command table and
// the one error form "invalid args `key` for command `name`: detail".
#pragma once

#include "shell/invoke.h"
#include "support/result.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

class Args {
  public:
    Args(std::string_view command, shell::Payload payload,
         std::shared_ptr<const shell::AppHandle> app)
        : command_(command), payload_(std::move(payload)), app_(std::move(app)) {}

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

  private:
    // The key's value; absent, null-for-optional and bytes payloads are told apart here.
    Result<const boost::json::value*> lookup(std::string_view key, bool optional) const;
    Error invalid(std::string_view key, std::string_view detail) const;

    std::string_view command_;
    shell::Payload payload_;
    std::shared_ptr<const shell::AppHandle> app_;
};

// The JSON reader's words for a refused value, e.g. "invalid type: string \"x\", expected u32".
std::string describe_unexpected(const boost::json::value& v, std::string_view expected);

}  // namespace tovrana::lib
