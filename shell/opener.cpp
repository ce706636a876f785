#include "shell/opener.h"

namespace shell {

bool opener_accepts(std::string_view url) {
    auto word_char = [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
               ch == '_';
    };
    for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
        if (url.starts_with(prefix) && url.size() > prefix.size() + 1 &&
            word_char(url[prefix.size()]))
            return true;
    }
    return false;
}

}  // namespace shell
