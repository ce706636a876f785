#include "src/lib/app/environment.h"

#include "support/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace tovrana::lib {

void prepare_process_environment() {
    // Descriptors 0-2 closed at exec would be handed to the first files we open.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1) {
            const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (opened >= 0 && opened != fd) {
                ::dup2(opened, fd);
                ::close(opened);
            }
        }
    }
    // A write to a closed socket or pipe must fail with an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    const char* backend = std::getenv("GDK_BACKEND");
    if (!backend || !is_valid_utf8(backend)) ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("GTK_MODULES", "", 1);
}

}  // namespace tovrana::lib
