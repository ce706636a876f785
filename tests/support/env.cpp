/*
 * Sets an environment variable for one scope and keeps any earlier value so the destructor
 * restores it, or unsets the variable when none existed.
 */
#include "tests/support/env.h"

#include <stdlib.h>

namespace tovrana::test {

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* v = ::getenv(name_.c_str())) saved_ = v;
    ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (saved_)
        ::setenv(name_.c_str(), saved_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

}  // namespace tovrana::test
