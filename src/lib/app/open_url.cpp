// The `open_url` command.
#include "src/lib/app/open_url.h"

namespace tovrana::lib {

shell::asio::awaitable<shell::Answer> open_url(Args args) {
    auto url = args.text("url");
    if (!url) co_return shell::Answer::error(url.error());
    // Only references go into the blocking task: GCC 12 destroys a value captured by the
    // task's closure twice. `url` lives in this frame until the task is done.
    const std::string& text = *url;
    auto work = [&text] {
        auto opened = open_with_desktop(text);
        return opened ? shell::Answer::null() : shell::Answer::error(opened.error());
    };
    shell::Answer answer = co_await shell::run_blocking(work);
    co_return answer;
}

}  // namespace tovrana::lib
