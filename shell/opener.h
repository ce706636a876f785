// The link opener: which addresses the shell's own open operation accepts.
#pragma once

#include <string_view>

namespace shell {

// Web, mail and telephone addresses whose first character after the scheme is a word character.
bool opener_accepts(std::string_view url);

}  // namespace shell
