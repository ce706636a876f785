// An environment variable of this process set for one scope and put back afterwards (child
// programs and path lookups read the real environment).
#pragma once

#include <optional>
#include <string>

namespace tovrana::test {

class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> saved_;
};

}  // namespace tovrana::test
