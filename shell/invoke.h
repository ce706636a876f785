// A page call as the command table receives it, and the one answer it gets.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace shell {

struct AppHandle;

using Bytes = std::vector<std::uint8_t>;

// Arguments the JSON reader refused as a whole; every key read from them fails with `detail`.
struct UnreadablePayload {
    std::string detail;
};

struct Payload {
    std::variant<boost::json::value, Bytes, UnreadablePayload> data;
    bool is_bytes() const { return data.index() == 1; }
    const boost::json::value* json() const { return std::get_if<0>(&data); }
    const UnreadablePayload* unreadable() const { return std::get_if<2>(&data); }
};

struct Answer {
    enum class Kind { json, bytes, error };
    Kind kind = Kind::json;
    std::string text;  // written JSON for `json`, the error text for `error`
    Bytes bytes;

    static Answer json_text(std::string written) { return {Kind::json, std::move(written), {}}; }
    static Answer null() { return json_text("null"); }
    static Answer raw(Bytes b) { return {Kind::bytes, {}, std::move(b)}; }
    static Answer error(std::string text) { return {Kind::error, std::move(text), {}}; }
    bool is_error() const { return kind == Kind::error; }
};

// Delivers exactly one answer; later calls do nothing. Copies share the same call.
class Responder {
  public:
    Responder() = default;
    explicit Responder(std::function<void(Answer)> deliver);
    void respond(Answer answer) const;
    bool answered() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

struct CommandGrant {
    std::string context;  // "local" or a remote URL pattern
    std::string window;
};

struct Invoke {
    std::string command;
    Payload payload;
    Responder responder;
    std::shared_ptr<const AppHandle> app;
    std::vector<CommandGrant> acl;
};

// Returns true when the name is a command of the table (answered now or by its task);
// false leaves the call unanswered for the shell.
using InvokeHandler = std::function<bool(Invoke&)>;

std::string not_found_text(std::string_view command);

}  // namespace shell
